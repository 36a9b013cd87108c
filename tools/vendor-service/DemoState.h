#pragma once

#include "SigningKey.h"
#include "StandInState.h"

#include <juce_core/juce_core.h>

namespace vsk
{

// The demo's own corner of this computer: one folder outside the repository that is at the
// same time the stand-ins' state folder (VESK_STANDIN_ROOT: receipts, trust store, install
// volume) and the home of the demo vendor's signing key and packages (sub-folder "vendor").
// It is kept across runs, so what the demo installed stays installed; a fresh start removes it
// first, but only when the marker file shows that this program made it.
class DemoState
{
public:
    static constexpr const char* signerName = "VESK Audio (demo)";
    static constexpr const char* teamId = "VSKDEMO001";

    // ${XDG_STATE_HOME:-~/.local/state}/vesk-license-manager-demo
    static juce::File defaultFolder();

    explicit DemoState (const juce::File& folder);

    // Creates (after removing it when fresh) the folder, loads or makes the demo signing key
    // and trusts it in the stand-ins' trust store as notarized. False and a text on failure.
    [[nodiscard]] bool open (bool fresh, juce::String& error);

    const juce::File& root() const { return folder; }
    juce::File vendorFolder() const { return folder.getChildFile ("vendor"); }
    juce::File packagesFolder() const { return vendorFolder().getChildFile ("packages"); }
    standin::StandInState standIns() const { return standin::StandInState (folder); }

    // The key the trust store trusts, and one it never does (made anew at every start).
    const standin::SigningKey& signingKey() const { return trustedKey; }
    const standin::SigningKey& untrustedKey() const { return strangerKey; }

    // Whether the first-use setup (an older product already installed) has been done.
    bool isSeeded() const;
    void markSeeded() const;

private:
    juce::File marker() const { return folder.getChildFile (".vesk-license-manager-demo"); }

    juce::File folder;
    standin::SigningKey trustedKey;
    standin::SigningKey strangerKey;
};

} // namespace vsk
