#include "DemoState.h"

namespace vsk
{

juce::File DemoState::defaultFolder()
{
    auto base = juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {});
    if (! juce::File::isAbsolutePath (base) || base.startsWithChar ('~'))
        base = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/state").getFullPathName();
    return juce::File (base).getChildFile ("vesk-license-manager-demo");
}

DemoState::DemoState (const juce::File& stateFolder) : folder (stateFolder) {}

bool DemoState::open (bool fresh, juce::String& error)
{
    const bool ours = marker().existsAsFile();
    if (folder.exists() && ! ours && ! (folder.isDirectory() && folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories) == 0))
    {
        error = folder.getFullPathName() + " exists but was not made by the demo vendor service; it is left alone.";
        return false;
    }
    if (fresh && ours && ! folder.deleteRecursively())
    {
        error = "cannot remove " + folder.getFullPathName();
        return false;
    }

    if (! folder.createDirectory() || ! (marker().existsAsFile() || marker().replaceWithText ("VESK License Manager demo state\n", false, false, "\n"))
        || ! packagesFolder().createDirectory())
    {
        error = "cannot create " + folder.getFullPathName();
        return false;
    }

    const auto keyFile = vendorFolder().getChildFile ("demo-signing-key.pem");
    if (keyFile.existsAsFile())
        trustedKey = standin::SigningKey::load (keyFile, error);
    else if ((trustedKey = standin::SigningKey::generate()).isValid() && ! trustedKey.save (keyFile, error))
        trustedKey = {};
    if (! trustedKey.isValid())
        return false;

    strangerKey = standin::SigningKey::generate();

    standin::TrustedKey trusted;
    trusted.name = signerName;
    trusted.teamId = teamId;
    trusted.publicKeyHex = trustedKey.publicKeyHex();
    trusted.notarized = true;
    if (! standIns().addTrustedKey (trusted))
    {
        error = "cannot write the trust store in " + folder.getFullPathName();
        return false;
    }
    return true;
}

bool DemoState::isSeeded() const
{
    return vendorFolder().getChildFile ("seeded").existsAsFile();
}

void DemoState::markSeeded() const
{
    vendorFolder().getChildFile ("seeded").replaceWithText ("an older version of one product was installed at first use\n", false, false, "\n");
}

} // namespace vsk
