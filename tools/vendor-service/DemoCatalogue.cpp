#include "DemoCatalogue.h"

#include "ApiClient.h"
#include "AppInfo.h"
#include "ProductArt.h"
#include "StandInPackage.h"

#include <juce_cryptography/juce_cryptography.h>

#include <map>

namespace vsk
{

namespace
{
    const char* const vst3Folder = "Library/Audio/Plug-Ins/VST3";
    const char* const componentFolder = "Library/Audio/Plug-Ins/Components";
    const char* const contentFolder = "Library/Application Support/Vesk Audio";
    const char* const companionApp = "VESK Preset Browser";

    // JSON array of strings for manifest and summary fields.
    juce::var list (const juce::StringArray& items)
    {
        juce::Array<juce::var> values;
        for (const auto& item : items)
            values.add (item);
        return values;
    }

    // The text's UTF-8 bytes without a terminating zero, as stored in a package file.
    juce::MemoryBlock bytesOf (const juce::String& text)
    {
        return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
    }

    // A minimal Info.plist with only bundle id, name and short version; the values are inserted as
    // given.
    juce::String infoPlist (const juce::String& bundleId, const juce::String& name, const juce::String& version)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "  <key>CFBundleIdentifier</key><string>" + bundleId + "</string>\n"
               "  <key>CFBundleName</key><string>" + name + "</string>\n"
               "  <key>CFBundleShortVersionString</key><string>" + version + "</string>\n"
               "</dict>\n</plist>\n";
    }

    juce::String aboutText (const juce::String& name, const juce::String& version)
    {
        return name + " " + version + "\n\nA stand-in installed by the VESK License Manager demo. It holds no "
               "audio code and runs nowhere; it shows where a real plug-in would land.\n";
    }

    // Spaces are dropped from the name: "Aurora Reverb" and "2.3.1" give "AuroraReverb-2.3.1.pkg".
    juce::String packageName (const juce::String& name, const juce::String& version)
    {
        return name.removeCharacters (" ") + "-" + version + ".pkg";
    }

    // The grant's and the manifest's account of who signed the demo's packages.
    juce::var expectedSigner()
    {
        // Every installer entry and the manager release carry this same object, whichever key
        // actually signed the package.
        return ApiClient::object ({ { "type", "developer_id" }, { "team_id", DemoState::teamId }, { "notarized", true } });
    }

    // Bundles id, version, install location and (path, bytes) pairs into one package component;
    // file paths are relative to the location.
    standin::PackageComponent component (const juce::String& id, const juce::String& version, const juce::String& location,
                                         std::initializer_list<std::pair<juce::String, juce::MemoryBlock>> files)
    {
        standin::PackageComponent result { id, version, location, {} };
        for (const auto& [path, content] : files)
            result.files.add ({ path, content });
        return result;
    }

    // Signs with key and returns what write returns, with error holding its text on failure.
    bool writePackage (const juce::File& file, const juce::String& title, const juce::Array<standin::PackageComponent>& components,
                       const standin::SigningKey& key, juce::String& error)
    {
        standin::StandInPackage package;
        package.title = title;
        package.components = components;
        return package.write (file, &key, error);
    }

    juce::MemoryBlock sampleData (const juce::String& seed, int kib)
    {
        // Noise does not compress, so the package really is this large; the fixed seed keeps
        // the package the same from one start to the next.
        juce::MemoryBlock data ((size_t) kib * 1024);
        // Seeding with the product id gives each product its own bytes, the same on every run;
        // Glacier's 6144 KiB make 6291456 bytes.
        juce::Random random (seed.hashCode64());
        random.fillBitsRandomly (data.getData(), data.getSize());
        return data;
    }
} // namespace

// Built on first call and kept for the program's life. The order matters: seededProduct takes the
// first entry and numberedProducts cycles through them. Fjord has colour 0 and so no picture,
// Glacier carries 6144 KiB of sample data, and Harbor is signed with the untrusted key.
const std::vector<DemoCatalogue::Product>& DemoCatalogue::products()
{
    static const std::vector<Product> all {
        { "com.vesk.aurora", "Aurora Reverb", "aurora", 0xff1f8a8a,
          { { "2.2.0", "2023-11-14T10:00:00Z", "Shimmer mode with an octave-up tail.\nLower CPU use at high sample rates." },
            { "2.3.1", "2024-04-02T10:00:00Z", "New \"Cathedral\" and \"Plate 70\" factory presets.\nThe decay knob no longer jumps when automated." } } },
        { "com.vesk.basalt", "Basalt Compressor", "basalt", 0xff4a5568,
          { { "1.4.0", "2024-02-20T10:00:00Z", "Side-chain high-pass filter.\nGain reduction meter redrawn for high-resolution displays." } } },
        { "com.vesk.cinder", "Cinder Saturator", "cinder", 0xffd9622b,
          { { "3.0.0", "2023-09-05T10:00:00Z", "Three saturation stages instead of one.\nOversampling up to 8x." },
            { "3.0.2", "2024-01-18T10:00:00Z", "Fixes a click when switching stages during playback." } } },
        { "com.vesk.drift", "Drift Delay", "drift", 0xff5a4fcf,
          { { "1.1.0", "2024-03-11T10:00:00Z", "Tempo-synced ping-pong mode.\nTape wow and flutter can be set per channel." } } },
        { "com.vesk.ember", "Ember EQ", "ember", 0xffb83245,
          { { "2.0.0", "2024-05-06T10:00:00Z", "Dynamic bands.\nA new analyser with adjustable slope." } } },
        { "com.vesk.fjord", "Fjord Chorus", "fjord", 0,
          { { "1.0.3", "2023-12-01T10:00:00Z", "Stereo width control.\nThis product has no picture, so the manager shows its initials." } } },
        { "com.vesk.glacier", "Glacier Limiter", "glacier", 0xff3b82c4,
          { { "1.2.0", "2024-04-22T10:00:00Z", "True-peak mode.\nShips with 6 MB of impulse data, so its download takes a moment." } },
          true, 6 * 1024 },
        { "com.vesk.harbor", "Harbor Tape", "harbor", 0xff7a7a2e,
          { { "0.9.5", "2024-05-20T10:00:00Z", "Public beta. This build is signed with a key this computer does not trust, "
                                               "so the manager refuses to install it." } },
          false },
    };
    return all;
}

// A count of 0 or less yields an empty list.
std::vector<DemoCatalogue::Product> DemoCatalogue::numberedProducts (int count)
{
    // Fjord Chorus shows the initials in the demo; in a long list every row has a picture.
    const juce::uint32 pictureForFjord = 0xff2f8f5b;

    std::vector<Product> made;
    const auto& demo = products();
    for (int i = 0; i < count; ++i)
    {
        auto product = demo[(size_t) i % demo.size()];
        // Round 0 keeps the demo ids; later rounds append round + 1. Example with eight demo
        // products: i = 8 gives round 1, so Aurora becomes "com.vesk.aurora-2", "Aurora Reverb 2"
        // and short name "aurora2", which also keeps its picture path and package file apart.
        if (const auto round = i / (int) demo.size(); round > 0)
        {
            const juce::String number (round + 1);
            product.id << "-" << number;
            product.name << " " << number;
            product.shortName << number;
        }
        // Gives the colourless product a picture colour, so every row in a long list has one.
        if (product.colour == 0)
            product.colour = pictureForFjord;
        // Drops Glacier's payload so that publishing hundreds of products stays small.
        product.sampleDataKiB = 0;
        made.push_back (std::move (product));
    }
    return made;
}

// Aurora Reverb, the first entry in products().
const DemoCatalogue::Product& DemoCatalogue::seededProduct()
{
    return products().front();
}

const DemoCatalogue::Release& DemoCatalogue::managerRelease()
{
    static const Release release { "1.1.0", "2024-06-03T10:00:00Z",
                                   "A faster product list.\nDownloads resume after a dropped connection." };
    return release;
}

// state is held by reference and must outlive this object; sold is this object's own list,
// returned by offered().
DemoCatalogue::DemoCatalogue (const DemoState& demoState, int productCount)
    : state (demoState), sold (productCount > 0 ? numberedProducts (productCount) : products())
{
}

// The name depends only on product name and version, and publish writes to this same path, so
// callers find the package it built.
juce::File DemoCatalogue::packageFile (const Product& product, const Release& release) const
{
    return state.packagesFolder().getChildFile (packageName (product.name, release.version));
}

juce::String DemoCatalogue::volumePath (const juce::String& relative) const
{
    return state.standIns().volume().getChildFile (relative).getFullPathName();
}

// current_version is the last release's version, so releases must not be empty. The three pkg_ids
// are the component ids publish gives each package, so the uninstall rule forgets the receipts an
// install made; image_url is left out when empty.
juce::var DemoCatalogue::manifestOf (const Product& product, const juce::String& imageUrl, const juce::var& versions) const
{
    const juce::String id (product.id), name (product.name);
    const juce::StringArray receipts { id + ".vst3", id + ".component", id + ".content" };

    auto manifest = ApiClient::object ({ { "product_id", id }, { "name", name }, { "short_name", product.shortName } });
    auto* fields = manifest.getDynamicObject();
    if (imageUrl.isNotEmpty())
        fields->setProperty ("image_url", imageUrl);
    fields->setProperty ("current_version", product.releases.back().version);
    fields->setProperty ("formats", list ({ "VST3", "AU" }));
    fields->setProperty ("min_os", ApiClient::object ({ { "macos", "11.0" } }));
    fields->setProperty ("versions", versions);
    // Paths on the stand-ins' volume, which is where "/" lies for this demo.
    fields->setProperty ("install", ApiClient::object ({ { "macos", ApiClient::object ({
        { "markers", list ({ volumePath (juce::String (vst3Folder) + "/" + name + ".vst3") }) },
        { "pkg_ids", list (receipts) },
        { "silent_args", "" } }) } }));
    fields->setProperty ("uninstall", ApiClient::object ({ { "macos", ApiClient::object ({
        { "method", "pkgutil" },
        { "remove_paths", list ({ volumePath (juce::String (contentFolder) + "/" + name + "/Factory Presets") }) },
        { "forget_pkg_ids", list (receipts) },
        { "close_apps", list ({ companionApp }) } }) } }));
    return manifest;
}

// Works through sold in order and returns false at the first package that cannot be written or
// read back; calls already made on the model stay made.
bool DemoCatalogue::publish (VendorModel& model, const juce::String& origin, juce::String& error) const
{
    juce::Array<juce::var> owned;
    int licence = 0;
    // Drawing is most of a start with hundreds of products, and the numbered copies of a demo
    // product share its colour: one picture per colour serves them all.
    std::map<juce::uint32, juce::MemoryBlock> pictures;

    for (const auto& product : sold)
    {
        const juce::String id (product.id), name (product.name);
        // A product marked untrusted is signed with the key the trust store does not hold.
        const auto& key = product.trustedSigner ? state.signingKey() : state.untrustedKey();

        juce::Array<juce::var> versions;
        for (const auto& release : product.releases)
        {
            const juce::String version (release.version);
            auto vst3 = component (id + ".vst3", version, vst3Folder,
                                   { { name + ".vst3/Contents/Info.plist", bytesOf (infoPlist (id + ".vst3", name, version)) },
                                     { name + ".vst3/Contents/Resources/About.txt", bytesOf (aboutText (name, version)) } });
            // The payload sits inside the VST3 bundle, so only that component grows.
            if (product.sampleDataKiB > 0)
                vst3.files.add ({ name + ".vst3/Contents/Resources/Impulses.bin", sampleData (id, product.sampleDataKiB) });

            const auto file = packageFile (product, release);
            if (! writePackage (file, name + " " + version,
                                { vst3,
                                  component (id + ".component", version, componentFolder,
                                             { { name + ".component/Contents/Info.plist", bytesOf (infoPlist (id + ".component", name, version)) } }),
                                  component (id + ".content", version, juce::String (contentFolder) + "/" + name,
                                             { { "Factory Presets/Init.vskpreset", bytesOf ("{\"name\": \"Init\"}\n") },
                                               { "Factory Presets/" + name + " Classic.vskpreset", bytesOf ("{\"name\": \"Classic\"}\n") } }) },
                                key, error))
                return false;

            VendorModel::Package package { file.getFileName(), version, {}, expectedSigner() };
            // Reading the written file back means the hash and size published below describe
            // exactly the bytes the model serves.
            if (! file.loadFileAsData (package.bytes))
            {
                error = "cannot read " + file.getFullPathName();
                return false;
            }
            model.offerPackage (id, package);

            const auto installer = ApiClient::object ({ { "platform", "macos" },
                                                        { "arch", "x64" },
                                                        { "filename", package.filename },
                                                        { "sha256", juce::SHA256 (package.bytes).toHexString() },
                                                        { "size", (juce::int64) package.bytes.getSize() },
                                                        { "signature", expectedSigner() } });
            // Versions are appended in release order, oldest first.
            versions.add (ApiClient::object ({ { "version", version },
                                               { "released_at", release.releasedAt },
                                               { "release_notes", release.notes },
                                               { "published", true },
                                               { "installers", juce::Array<juce::var> { installer } } }));
        }

        juce::String imageUrl;
        // Colour 0 leaves imageUrl empty, so neither manifest nor summary gets image_url.
        if (product.colour != 0)
        {
            const auto path = juce::String ("/static/images/") + product.shortName + ".png";
            // The tile is drawn only for the first product of each colour, with that product's
            // name, and reused for later ones, each still served at its own path.
            auto picture = pictures.find (product.colour);
            if (picture == pictures.end())
                picture = pictures.emplace (product.colour, ProductArt::tile (name, juce::Colour (product.colour))).first;
            model.serveFile (path, picture->second, "image/png");
            imageUrl = origin + path;
        }

        model.setManifest (id, manifestOf (product, imageUrl, versions));

        auto summary = ApiClient::object ({ { "name", name }, { "short_name", product.shortName } });
        if (imageUrl.isNotEmpty())
            summary.getDynamicObject()->setProperty ("image_url", imageUrl);
        summary.getDynamicObject()->setProperty ("current_version", product.releases.back().version);
        summary.getDynamicObject()->setProperty ("formats", list ({ "VST3", "AU" }));
        // ++licence numbers from 1, padded to four digits: the first product gets "VSK-DEMO-0001".
        owned.add (ApiClient::object ({ { "license_id", "VSK-DEMO-" + juce::String (++licence).paddedLeft ('0', 4) },
                                        { "product_id", id },
                                        { "product", summary },
                                        { "status", "active" } }));
    }
    // The owned list is set once, only after every product was published.
    model.setProducts (owned);

    const auto& release = managerRelease();
    const juce::String version (release.version);
    // The manager's package is always signed with the trusted key and installs a single app bundle
    // into Applications.
    const auto file = state.packagesFolder().getChildFile (juce::String (AppInfo::clientName) + "-" + version + ".pkg");
    const juce::String app = juce::String (AppInfo::productName) + ".app";
    if (! writePackage (file, juce::String (AppInfo::productName) + " " + version,
                        { component ("com.vesk.licensemanager", version, "Applications",
                                     { { app + "/Contents/Info.plist", bytesOf (infoPlist ("com.vesk.licensemanager", AppInfo::productName, version)) },
                                       { app + "/Contents/Resources/About.txt", bytesOf (aboutText (AppInfo::productName, version)) } }) },
                        state.signingKey(), error))
        return false;

    // Read back for the same reason as the product packages.
    VendorModel::Package package { file.getFileName(), version, {}, expectedSigner() };
    if (! file.loadFileAsData (package.bytes))
    {
        error = "cannot read " + file.getFullPathName();
        return false;
    }
    model.offerReleasePackage (package);
    model.setRelease (ApiClient::object ({ { "version", version },
                                           { "filename", package.filename },
                                           { "sha256", juce::SHA256 (package.bytes).toHexString() },
                                           { "release_notes", release.notes },
                                           { "size", (juce::int64) package.bytes.getSize() },
                                           { "mandatory", false },
                                           { "signature_info", expectedSigner() } }));

    // Set last, so it happens only when every package before it was written and read.
    model.setAccount (email, password, displayName);
    return true;
}

} // namespace vsk
