// Stand-in for macOS pkgutil: receipts from the stand-ins' state folder, and signature checks of
// the stand-ins' packages against its trust store.
#include "StandInPackage.h"
#include "StandInState.h"

#include <iostream>

using namespace vsk::standin;

namespace
{
    void out (const juce::String& line) { std::cout << line << "\n"; }
    void err (const juce::String& line) { std::cerr << line << "\n"; }

    int noReceipt (const juce::String& id)
    {
        err ("No receipt for '" + id + "' found at '/'.");
        return 1;
    }

    // One entry of the certificate chain, laid out as the real tool prints it: only the signer's
    // own entry names a team; the issuers' entries follow it.
    void certificate (int position, const juce::String& subject, const juce::String& sha256Hex)
    {
        juce::StringArray pairs;
        for (int i = 0; i + 1 < sha256Hex.length(); i += 2)
            pairs.add (sha256Hex.substring (i, i + 2).toUpperCase());

        out ("    " + juce::String (position) + ". " + subject);
        out ("       Expires: 2035-02-09 21:40:36 +0000");
        out ("       SHA256 Fingerprint:");
        out ("           " + pairs.joinIntoString (" "));
        if (position < 3)
            out ("       " + juce::String::repeatedString ("-", 72));
    }

    int checkSignature (StandInState& state, const juce::String& path)
    {
        out ("Package \"" + juce::File (path).getFileName() + "\":");

        juce::String error;
        const auto package = StandInPackage::read (juce::File (path), error);
        if (! package)
        {
            out ("   Status: package is invalid (" + error + ")");
            return 1;
        }
        if (package->signature == StandInPackage::Signature::none)
        {
            out ("   Status: no signature");
            return 1;
        }
        if (package->signature == StandInPackage::Signature::invalid)
        {
            out ("   Status: signature is invalid");
            return 1;
        }
        const auto signer = state.trustedKey (package->signerPublicKeyHex);
        if (! signer)
        {
            out ("   Status: signed by an untrusted key");
            return 1;
        }

        out ("   Status: signed by a developer certificate issued by Apple for distribution");
        if (signer->notarized)
            out ("   Notarization: trusted by the Apple notary service");
        out ("   Certificate Chain:");
        certificate (1, "Developer ID Installer: " + signer->name + " (" + signer->teamId + ")",
                     SigningKey::fingerprint (signer->publicKeyHex));
        certificate (2, "Developer ID Certification Authority", juce::String::repeatedString ("7a", 32));
        certificate (3, "Apple Root CA", juce::String::repeatedString ("b0", 32));
        return 0;
    }

    int run (StandInState& state, const juce::StringArray& args)
    {
        const auto option = args[0];

        if (option == "--pkgs" && args.size() == 1)
        {
            for (const auto& receipt : state.receipts())
                out (receipt.id);
            return 0;
        }

        if (args.size() != 2)
        {
            err ("usage: pkgutil --pkgs | --pkg-info ID | --files ID | --forget ID | --check-signature PKG");
            return 1;
        }
        const auto value = args[1];

        if (option == "--pkg-info")
        {
            const auto receipt = state.receipt (value);
            if (! receipt)
                return noReceipt (value);
            out ("package-id: " + receipt->id);
            if (receipt->version.isNotEmpty())
                out ("version: " + receipt->version);
            out ("volume: " + receipt->volume);
            out ("location: " + receipt->location);
            out ("install-time: " + juce::String (receipt->installTime));
            return 0;
        }
        if (option == "--files")
        {
            const auto receipt = state.receipt (value);
            if (! receipt)
                return noReceipt (value);
            for (const auto& file : receipt->files)
                out (file);
            return 0;
        }
        if (option == "--forget")
        {
            if (! state.forgetReceipt (value))
                return noReceipt (value);
            out ("Forgot package '" + value + "' on '/'.");
            return 0;
        }
        if (option == "--check-signature")
            return checkSignature (state, value);

        err ("pkgutil: unknown option " + option);
        return 1;
    }
} // namespace

int main (int argc, char** argv)
{
    return StandInState::runTool ("pkgutil", argc, argv, run);
}
