// Stand-in for macOS spctl, only the assessment of an installer package: accepted exactly when
// the package's signature verifies against a key that the trust store marks as notarized.
#include "StandInPackage.h"
#include "StandInState.h"

#include <iostream>

using namespace vsk::standin;

namespace
{
    void out (const juce::String& line) { std::cout << line << "\n"; }

    // Only -a together with -t install is accepted; -v forms are skipped, and every other
    // argument, including a -t with no value after it, is taken as a path. Exactly one path must
    // remain, else status 2.
    int run (StandInState& state, const juce::StringArray& args)
    {
        bool assess = false, installType = false;
        juce::StringArray paths;
        for (int i = 0; i < args.size(); ++i)
        {
            const auto& arg = args[i];
            if (arg == "-a" || arg == "--assess")
                assess = true;
            else if ((arg == "-t" || arg == "--type") && i + 1 < args.size())
                installType = args[++i] == "install";
            else if (arg == "-v" || arg == "-vv" || arg == "--verbose")
                continue;
            else
                paths.add (arg);
        }
        if (! assess || ! installType || paths.size() != 1)
        {
            std::cerr << "usage: spctl -a -t install [-v[v]] PKG (the only form this stand-in knows)\n";
            return 2;
        }

        const auto& path = paths[0];
        juce::String error;
        const auto package = StandInPackage::read (juce::File (path), error);
        // An unreadable package, a missing or invalid signature and an untrusted key all end in
        // the same rejection with status 3.
        const auto signer = package && package->signature == StandInPackage::Signature::valid
                                ? state.trustedKey (package->signerPublicKeyHex)
                                : std::nullopt;
        if (! signer)
        {
            out (path + ": rejected");
            out ("source=no usable signature");
            return 3;
        }

        const auto origin = "origin=Developer ID Installer: " + signer->name + " (" + signer->teamId + ")";
        // A trusted but unnotarized signer is also rejected with status 3, yet its origin line is
        // still printed; only a notarized signer gives status 0.
        if (! signer->notarized)
        {
            out (path + ": rejected");
            out ("source=Unnotarized Developer ID");
            out (origin);
            return 3;
        }
        out (path + ": accepted");
        out ("source=Notarized Developer ID");
        out (origin);
        return 0;
    }
} // namespace

int main (int argc, char** argv)
{
    return StandInState::runTool ("spctl", argc, argv, run);
}
