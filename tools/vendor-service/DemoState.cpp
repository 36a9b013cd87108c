#include "DemoState.h"

#include "Utf8.h"

#include <cerrno>
#include <cstdio>

#include <ftw.h>

namespace vsk
{

namespace
{
    // The state folder is walked by its names' bytes: below "volume" lie what packages and the
    // user put there, and JUCE's own folder listing reads a name that is no valid UTF-8 past
    // its end.
    bool holdsAnything (const juce::File& folder)
    {
        const auto names = Utf8::namesIn (folder);
        return ! names || ! names->empty(); // what cannot be read is not known to be empty
    }

    int removeEntry (const char* path, const struct stat*, int, struct FTW*)
    {
        return ::remove (path) == 0 || errno == ENOENT ? 0 : -1;
    }

    // The folder and everything in it, never following a link.
    bool removeTree (const juce::File& folder)
    {
        return ::nftw (folder.getFullPathName().toRawUTF8(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
    }
} // namespace

juce::File DemoState::defaultFolder()
{
    auto base = Utf8::environmentValue ("XDG_STATE_HOME");
    if (! juce::File::isAbsolutePath (base) || base.startsWithChar ('~'))
        base = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/state").getFullPathName();
    return juce::File (base).getChildFile ("vesk-license-manager-demo");
}

DemoState::DemoState (const juce::File& stateFolder) : folder (stateFolder) {}

bool DemoState::open (bool fresh, juce::String& error)
{
    const bool ours = marker().existsAsFile();
    if (folder.exists() && ! ours && ! (folder.isDirectory() && ! holdsAnything (folder)))
    {
        error = folder.getFullPathName() + " exists but was not made by the demo vendor service; it is left alone.";
        return false;
    }
    if (fresh && ours && ! removeTree (folder))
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
