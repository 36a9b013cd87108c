#pragma once

#include "DemoState.h"
#include "VendorModel.h"

#include <vector>

namespace vsk
{

// What the demo vendor sells: one account that owns eight products, each with its versions,
// release notes, install and uninstall rules and (all but one) a picture, and a newer release
// of the manager itself. Publishing builds every package in the stand-ins' format, signs it
// (one product with a key nobody trusts), draws the pictures and hands it all to the vendor
// model.
//
// For measuring the manager with long lists, the account can own any number of products
// instead: the eight again and again, numbered from the second round on ("Aurora Reverb 2",
// "com.vesk.aurora-2"), every one with a picture and none with the large sample payload, so the
// first round keeps the demo's ids and its seeded install is still found.
class DemoCatalogue
{
public:
    static constexpr const char* email = "demo@vesk-audio.example";
    static constexpr const char* password = "vesk-demo";
    static constexpr const char* displayName = "Demo Customer";

    struct Release
    {
        const char* version;
        const char* releasedAt;
        const char* notes;
    };

    struct Product
    {
        juce::String id;
        juce::String name;
        juce::String shortName;
        juce::uint32 colour;            // of its picture; 0: the product has no picture
        std::vector<Release> releases;  // oldest first; the last is current
        bool trustedSigner = true;      // false: signed by a key the trust store does not know
        int sampleDataKiB = 0;          // extra payload, so a throttled download lasts a while
    };

    static const std::vector<Product>& products();
    // That many products, made from the demo's as described above.
    static std::vector<Product> numberedProducts (int count);
    static constexpr int maxProducts = 1000;
    // The product that the first use installs in its older release, so an update is waiting.
    static const Product& seededProduct();
    static const Release& managerRelease();

    // Sells the demo's own products, or those of numberedProducts (productCount) when above 0.
    explicit DemoCatalogue (const DemoState& state, int productCount = 0);

    const std::vector<Product>& offered() const { return sold; }

    // Pictures are served below origin ("http://127.0.0.1:PORT"). False and a text on failure.
    [[nodiscard]] bool publish (VendorModel& model, const juce::String& origin, juce::String& error) const;

    // A product release's package as publish built it.
    juce::File packageFile (const Product& product, const Release& release) const;

private:
    juce::var manifestOf (const Product& product, const juce::String& imageUrl, const juce::var& installers) const;
    juce::String volumePath (const juce::String& relative) const;

    const DemoState& state;
    std::vector<Product> sold;
};

} // namespace vsk
