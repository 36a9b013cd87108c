#pragma once

#include "Platform.h"

namespace vsk
{

// Drives the macOS command-line tools as child processes: plain runs with a time-out for the
// tools whose output is read, and runs with administrator rights through an AppleScript
// "do shell script" for the installer and for removals. Stateless.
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
    bool verifyInstallerSignature (const juce::File& package, const SignatureInfo& expected, juce::String& detail) override;
    InstalledState detectInstalled (const Manifest& manifest) override;
    bool uninstall (const Manifest& manifest, const InstalledState& state, juce::String& error,
                    juce::StringArray* skipped = nullptr) override;
    juce::String installerArguments (const Manifest& manifest, juce::StringArray* dropped = nullptr) override;
    juce::StringArray runningApplications (const juce::StringArray& names) override;

    static juce::String shellQuote (const juce::String& text);
    ProcessResult runAdminShell (const juce::String& command);
    juce::StringArray receiptsForProduct (const juce::String& productIdPrefix);
    juce::StringArray bundlePathsOfReceipt (const juce::String& packageId);
};

} // namespace vsk
