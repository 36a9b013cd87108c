// Stand-in for macOS pkgutil: receipts from the stand-ins' state folder, and signature checks of
// the stand-ins' packages against its trust store.
#include "StandInPackage.h"
#include "StandInState.h"

#include <iostream>

#include <sys/stat.h>

using namespace vsk::standin;

namespace
{
    // Writes one line to standard output; err does the same on standard error, which carries the
    // usage and failure messages.
    void out (const juce::String& line) { std::cout << line << "\n"; }
    void err (const juce::String& line) { std::cerr << line << "\n"; }

    // Shared by --pkg-info, --files and --forget when the id names no receipt: the message goes to
    // standard error and the exit status is 1.
    int noReceipt (const juce::String& id)
    {
        err ("No receipt for '" + id + "' found at '/'.");
        return 1;
    }

    // One entry of the certificate chain, laid out as the real tool prints it: only the signer's
    // own entry names a team; the issuers' entries follow it.
    void certificate (int position, const juce::String& subject, const juce::String& sha256Hex)
    {
        // Splits the hex digest into upper-case byte pairs, so "ab01" prints as "AB 01"; the loop
        // stops once fewer than two characters remain.
        juce::StringArray pairs;
        for (int i = 0; i + 1 < sha256Hex.length(); i += 2)
            pairs.add (sha256Hex.substring (i, i + 2).toUpperCase());

        out ("    " + juce::String (position) + ". " + subject);
        out ("       Expires: 2035-02-09 21:40:36 +0000");
        out ("       SHA256 Fingerprint:");
        out ("           " + pairs.joinIntoString (" "));
        // Entries 1 and 2 end with a dashed rule; entry 3, the last that checkSignature prints,
        // does not.
        if (position < 3)
            out ("       " + juce::String::repeatedString ("-", 72));
    }

    // Prints the package name and then one status line; the exit status is 0 only when the package
    // reads, carries a signature that verifies, and its key is in the trust store. The checks run
    // in that order, so an unreadable package reports its read error rather than a signature
    // status.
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
        // A signature that verifies with a key absent from the state's trust store is still
        // rejected here.
        const auto signer = state.trustedKey (package->signerPublicKeyHex);
        if (! signer)
        {
            out ("   Status: signed by an untrusted key");
            return 1;
        }

        out ("   Status: signed by a developer certificate issued by Apple for distribution");
        // The notarization line appears only for keys the trust store marks as notarized; the exit
        // status is 0 either way.
        if (signer->notarized)
            out ("   Notarization: trusted by the Apple notary service");
        out ("   Certificate Chain:");
        // Only the first entry comes from the signer: its name, team id and the SHA-256
        // fingerprint of its public key. The other two entries print fixed text and fixed digests.
        certificate (1, "Developer ID Installer: " + signer->name + " (" + signer->teamId + ")",
                     SigningKey::fingerprint (signer->publicKeyHex));
        certificate (2, "Developer ID Certification Authority", juce::String::repeatedString ("7a", 32));
        certificate (3, "Apple Root CA", juce::String::repeatedString ("b0", 32));
        return 0;
    }

    // Builds base-8 digits, most significant first, by taking the low three bits each round; the
    // do-while makes zero print as "0", and 420 gives "644".
    juce::String octal (unsigned value)
    {
        juce::String digits;
        do
        {
            digits = juce::String::charToString ((juce::juce_wchar) ('0' + (value & 7u))) + digits;
            value >>= 3;
        } while (value != 0);
        return digits;
    }

    // The path as a receipt's file list would spell it: repeated slashes folded, none at the end.
    juce::String plainPath (const juce::String& path)
    {
        // Splitting on "/" leaves empty tokens for doubled, leading or trailing slashes; dropping
        // them and rejoining behind one "/" turns "//a//b/" into "/a/b", and an empty or all-slash
        // path into "/".
        auto parts = juce::StringArray::fromTokens (path, "/", "");
        parts.removeEmptyStrings (false);
        return "/" + parts.joinIntoString ("/");
    }

    // Which receipts list the path, laid out as the real tool prints it: the volume and the path,
    // then one block per package. The stand-ins keep no owner or mode per file, so those lines
    // give root's and the file's own mode on the volume (octal, as a bill of materials holds it).
    int fileInfo (StandInState& state, const juce::String& path)
    {
        // A relative path is refused with status 1 before anything goes to standard output.
        if (! path.startsWithChar ('/'))
        {
            err ("pkgutil: the path must be absolute: " + path);
            return 1;
        }
        const auto wanted = plainPath (path);

        out ("volume: /");
        out ("path: " + path);
        for (const auto& receipt : state.receipts())
        {
            // The location loses its outer slashes so that volume "/" plus location "Library/X/"
            // folds to "/Library/X"; inside then gets one trailing slash unless base is the root,
            // so prefix matching stops at whole path parts.
            const auto location = receipt.location.trimCharactersAtStart ("/").trimCharactersAtEnd ("/");
            const auto base = plainPath (receipt.volume + "/" + location);
            const auto inside = base == "/" ? base : base + "/";
            // A receipt matches only when the wanted path lies under its base and the remainder,
            // e.g. "Foo.vst3/Contents/Info.plist", appears verbatim in the receipt's file list.
            if (! wanted.startsWith (inside) || ! receipt.files.contains (wanted.substring (inside.length())))
                continue;

            struct stat info {};
            // lstat reports on the path itself rather than on what a link names; when the path is
            // absent, the mode falls back to the fixed 0100644, a regular file with mode 644.
            const bool there = ::lstat (wanted.toRawUTF8(), &info) == 0;
            out ("");
            out ("pkgid: " + receipt.id);
            out ("pkg-version: " + receipt.version);
            out ("install-time: " + juce::String (receipt.installTime));
            out ("uid: 0");
            out ("gid: 0");
            out ("mode: " + octal (there ? (unsigned) info.st_mode : 0100644u));
        }
        // Status 0 even when no receipt lists the path; then only the volume and path lines
        // appear.
        return 0;
    }

    int run (StandInState& state, const juce::StringArray& args)
    {
        // With no arguments args[0] is an empty string, which fails the --pkgs test and then the
        // two-argument check, so the usage message is printed.
        const auto option = args[0];

        // --pkgs takes no value; every other option needs exactly one, checked next.
        if (option == "--pkgs" && args.size() == 1)
        {
            for (const auto& receipt : state.receipts())
                out (receipt.id);
            return 0;
        }

        if (args.size() != 2)
        {
            err ("usage: pkgutil --pkgs | --pkg-info ID | --files ID | --forget ID | --file-info PATH | --check-signature PKG");
            return 1;
        }
        const auto value = args[1];

        if (option == "--pkg-info")
        {
            const auto receipt = state.receipt (value);
            if (! receipt)
                return noReceipt (value);
            out ("package-id: " + receipt->id);
            // The version line is left out when the version is empty; the other fields print even
            // when empty.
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
            // A false result from forgetReceipt is reported as an unknown id; the confirmation is
            // printed only when it succeeds.
            if (! state.forgetReceipt (value))
                return noReceipt (value);
            out ("Forgot package '" + value + "' on '/'.");
            return 0;
        }
        if (option == "--file-info")
            return fileInfo (state, value);
        if (option == "--check-signature")
            return checkSignature (state, value);

        err ("pkgutil: unknown option " + option);
        return 1;
    }
} // namespace

int main (int argc, char** argv)
{
    // run receives the state and arguments from runTool, and whatever runTool returns becomes the
    // process exit status.
    return StandInState::runTool ("pkgutil", argc, argv, run);
}
