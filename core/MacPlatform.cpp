#include "MacPlatform.h"

#include <unistd.h>

// Placeholder bodies: the child-process runner, receipts, signature checks and removal
// arrive with the platform layer.
namespace vsk
{

juce::String MacPlatform::getName() const { return "macos"; }
juce::String MacPlatform::getComputerName() const { return juce::SystemStats::getComputerName(); }
bool MacPlatform::isElevated() const { return geteuid() == 0; }
ProcessResult MacPlatform::runElevatedAndWait (const juce::File&, const juce::String&) { return {}; }
ProcessResult MacPlatform::runElevatedDetached (const juce::File& p, const juce::String& a) { return runElevatedAndWait (p, a); }
ProcessResult MacPlatform::runAndWait (const juce::StringArray&, int) { return {}; }
bool MacPlatform::openUrl (const juce::String& url) { return juce::URL (url).launchInDefaultBrowser(); }
bool MacPlatform::verifyInstallerSignature (const juce::File&, const SignatureInfo&, juce::String&) { return false; }
InstalledState MacPlatform::detectInstalled (const Manifest&) { return {}; }
bool MacPlatform::uninstall (const Manifest&, const InstalledState&, juce::String&) { return false; }
juce::String MacPlatform::installerArguments (const Manifest& manifest) { return manifest.installMacos.silentArgs; }
juce::StringArray MacPlatform::runningApplications (const juce::StringArray&) { return {}; }
juce::String MacPlatform::shellQuote (const juce::String& text) { return "'" + text.replace ("'", "'\\''") + "'"; }
ProcessResult MacPlatform::runAdminShell (const juce::String&) { return {}; }
juce::StringArray MacPlatform::receiptsForProduct (const juce::String&) { return {}; }
juce::StringArray MacPlatform::bundlePathsOfReceipt (const juce::String&) { return {}; }

} // namespace vsk
