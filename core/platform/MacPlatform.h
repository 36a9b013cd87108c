#pragma once

#include "Platform.h"

#include <vector>

namespace vsk
{

// The operating system as the system's own tools see it. Reading tools (receipts, signatures)
// run directly with a time limit, so a hung tool cannot stall a worker for ever; the steps
// that need administrator rights go through one AppleScript prompt each, with every outside
// word quoted, because that text reaches a root shell. Keeps no state between calls.
class MacPlatform : public IPlatform
{
public:
    juce::String getName() const override;
    juce::String getComputerName() const override;
    bool isElevated() const override;
    ProcessResult runElevatedAndWait (const juce::File& package, const juce::String& extraArguments) override;
    ProcessResult runElevatedDetached (const juce::File& package, const juce::String& extraArguments) override;
    ProcessResult runAndWait (const juce::StringArray& command, int timeoutMs) override;
    bool openUrl (const juce::String& url) override;
    [[nodiscard]] bool verifyInstallerSignature (const juce::File& package, const SignatureInfo& expected, juce::String& detail) override;
    InstalledState detectInstalled (const Manifest& manifest, const juce::StringArray& accountProductIds) override;
    juce::Array<InstalledState> detectInstalledAll (const juce::Array<Manifest>& manifests,
                                                    const juce::StringArray& accountProductIds,
                                                    const std::atomic<bool>* stop = nullptr) override;
    [[nodiscard]] bool uninstall (const Manifest& manifest, const juce::StringArray& accountProductIds,
                    const InstalledState& state, juce::String& error,
                    juce::StringArray* skipped = nullptr, juce::StringArray* keptReceipts = nullptr,
                    juce::String* logDetail = nullptr) override;
    juce::String installerArguments (const Manifest& manifest, juce::StringArray* dropped = nullptr) override;
    juce::StringArray runningApplications (const juce::StringArray& names) override;

    // How many paths one uninstall may ask pkgutil about, to learn whether another package
    // installed part of what the manifest names for removal. Each is a run of its own; an entry
    // that would take more stays in place, unchecked, rather than hold up the uninstall.
    static constexpr int maxPathsCheckedPerUninstall = 1000;

    static juce::String shellQuote (const juce::String& text);
    ProcessResult runAdminShell (const juce::String& command);
    juce::StringArray receiptsForProduct (const juce::String& productIdPrefix);
    juce::StringArray bundlePathsOfReceipt (const juce::String& packageId);

protected:
    // The removal helper that the uninstall runs as root: the one whose place was fixed when the
    // program was built (SystemTools). Only a test, through a subclass, puts another in its
    // place; nothing outside the program can.
    virtual juce::String removalHelper() const;

    // The vendor's namespaces of package ids, outside which no receipt is ever a product's: the
    // ones this program was built with (BuildConfig). Likewise only a test puts others in place.
    virtual juce::StringArray receiptNamespaces() const;

private:
    // "pkgutil --pkg-info" of each id, a few at once; the results in the order of the ids. Once
    // *stop is raised the ids not yet asked for keep a result that did not start.
    std::vector<ProcessResult> queryReceipts (const juce::StringArray& ids, const std::atomic<bool>* stop);
};

} // namespace vsk
