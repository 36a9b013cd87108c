#include "MacPlatform.h"

#include "DesktopOpener.h"

#include "AppInfo.h"
#include "BuildConfig.h"
#include "ProcessRunner.h"
#include "RemovalGuard.h"
#include "SystemTools.h"
#include "Utf8.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vsk
{

namespace
{
    constexpr int receiptQueryTimeoutMs = 20000;
    constexpr int signatureCheckTimeoutMs = 60000;
    constexpr int maxReceiptQueriesAtOnce = 4;
    // As deep as the remover itself goes into a folder.
    constexpr int maxFolderDepth = 128;
    // One argument may be at most 128 KiB on Linux; macOS allows more in all. Well below both.
    constexpr int maxAdminScriptLength = 96 * 1024;

    const char* const adminPermissionRequired = "Administrator permission is required.";

    bool succeeded (const ProcessResult& result)
    {
        return result.started && result.exitCode == 0;
    }

    bool promptWasCancelled (const ProcessResult& result)
    {
        return result.output.containsIgnoreCase ("User canceled");
    }

    // A tool's path as one shell word: left as it is when it holds only characters the shell
    // takes literally (so the real tools' command lines read as usual), quoted otherwise.
    juce::String toolWord (const juce::String& path)
    {
        return path.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-")
                   ? path
                   : MacPlatform::shellQuote (path);
    }

    // The words of an argument text, split at white space.
    juce::StringArray words (const juce::String& text)
    {
        auto list = juce::StringArray::fromTokens (text, " \t\r\n\v\f", "");
        list.removeEmptyStrings();
        return list;
    }

    // The value of a "key: value" line: the text after the first colon, trimmed.
    juce::String valueOf (const juce::String& line)
    {
        return line.fromFirstOccurrenceOf (":", false, false).trim();
    }

    // A manifest path as a file: absolute, or starting with "~" for the user's home folder.
    // Anything else names no file here (a relative path would depend on the working folder).
    std::optional<juce::File> fileOfManifestPath (const juce::String& text)
    {
        if (text.isEmpty() || ! juce::File::isAbsolutePath (text))
            return std::nullopt;
        return juce::File (text);
    }

    // The team id of the certificate that signed the package, as pkgutil --check-signature
    // prints it: the first entry of the certificate chain, "1. <kind>: <name> (<team>)". Only
    // the chain is read, and its last header, because the first line names the package file,
    // whose name the server chose.
    juce::String signerTeamOf (const juce::String& output)
    {
        const auto lines = juce::StringArray::fromLines (output);
        int chain = -1;
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].trim() == "Certificate Chain:")
                chain = i;
        if (chain < 0)
            return {};

        for (int i = chain + 1; i < lines.size(); ++i)
        {
            const auto line = lines[i].trim();
            if (line.isEmpty() || ! juce::CharacterFunctions::isDigit (line[0]))
                continue;
            if (! line.startsWith ("1. ") || ! line.endsWithChar (')'))
                return {};
            return line.fromLastOccurrenceOf ("(", false, false).dropLastCharacters (1);
        }
        return {};
    }

    // The AppleScript that runs a shell command with administrator rights.
    juce::String adminScriptOf (const juce::String& command)
    {
        // Backslashes first, or the backslashes added before the quotes would be doubled again.
        const auto escaped = command.replace ("\\", "\\\\").replace ("\"", "\\\"");
        return "do shell script \"" + escaped + "\" with administrator privileges";
    }

    // Which receipts are a product's. Both the product ids and the receipt ids come from the
    // vendor's server, and root forgets the receipts and removes their files, so a receipt is a
    // product's only when it lies inside one of the vendor's namespaces, fixed when the program
    // was built, and is either installed by the manifest or named under the product's id. By
    // its id alone a product claims only one label more ("com.vesk.x.vst3"): "com.vesk.x.pro.vst3"
    // may be another product's that the account no longer lists, so a deeper id is the product's
    // only when its manifest names it. Even then, a receipt equal to or under another product of
    // the account with a longer id is that product's, whichever way it was reached.
    class ReceiptOwnership
    {
    public:
        enum class Claim
        {
            own,
            notClaimed,     // outside the namespaces, or neither under the product's id nor installed by it
            deeperUnnamed,  // more than one label under the product's id, and its manifest does not name it
            anotherProducts // equal to or under a longer product id of the account
        };

        ReceiptOwnership (const juce::StringArray& vendorNamespaces, const juce::StringArray& accountProductIds)
            : namespaces (vendorNamespaces)
        {
            // The account listing is the server's text: " com.vesk.x.pro" and "COM.VESK.X.PRO"
            // name X Pro all the same.
            for (const auto& listed : accountProductIds)
                if (const auto id = folded (listed.trim()); insideVendorNamespace (id, true))
                    accountProducts.insert (id);
        }

        // Whether the ids under a product id are that product's. A product "com" would
        // otherwise claim every receipt under com, the system's among them.
        bool claimsItsPrefix (const juce::String& productId) const { return insideVendorNamespace (productId, false); }

        bool claimsItsPrefix (const Manifest& manifest) const { return claimsItsPrefix (manifest.productId); }

        Claim claimOf (const Manifest& manifest, const juce::String& id) const
        {
            if (! insideVendorNamespace (id, false))
                return Claim::notClaimed;

            const auto& named = manifest.installMacos.pkgIds;
            const auto under = manifest.productId + ".";
            const bool byPrefix = claimsItsPrefix (manifest) && id.startsWith (under);
            if (! byPrefix && ! named.contains (id))
                return Claim::notClaimed;
            if (belongsToAnotherProduct (manifest, id))
                return Claim::anotherProducts;
            if (byPrefix && id.substring (under.length()).containsChar ('.') && ! named.contains (id)
                && ! manifest.uninstallMacos.forgetPkgIds.contains (id))
                return Claim::deeperUnnamed;
            return Claim::own;
        }

        bool isOwnReceipt (const Manifest& manifest, const juce::String& id) const
        {
            return claimOf (manifest, id) == Claim::own;
        }

    private:
        static juce::String folded (const juce::String& id) { return id.toLowerCase(); }

        // Inside one of the namespaces, with at least one label of its own after it.
        bool insideVendorNamespace (const juce::String& id, bool inAnyCase) const
        {
            for (const auto& vendorNamespace : namespaces)
            {
                if (vendorNamespace.isEmpty()
                    || ! (inAnyCase ? id.startsWithIgnoreCase (vendorNamespace) : id.startsWith (vendorNamespace)))
                    continue;
                const auto labels = id.substring (vendorNamespace.length());
                if (labels.isNotEmpty() && ! labels.startsWithChar ('.') && ! labels.endsWithChar ('.')
                    && ! labels.contains (".."))
                    return true;
            }
            return false;
        }

        // Whether the most specific product id that the id equals or lies under, label by label,
        // is another product's than this one's. Compared in every letter case: pkgutil on a Mac
        // may find a receipt written in another. One look-up per label, so a long account costs little.
        bool belongsToAnotherProduct (const Manifest& manifest, const juce::String& id) const
        {
            const auto own = claimsItsPrefix (manifest) ? folded (manifest.productId) : juce::String();
            for (auto above = folded (id);;)
            {
                if (own.isNotEmpty() && above == own)
                    return false;
                if (accountProducts.count (above) > 0)
                    return true;
                const int dot = above.lastIndexOfChar ('.');
                if (dot <= 0)
                    return false;
                above = above.substring (0, dot);
            }
        }

        juce::StringArray namespaces;
        std::set<juce::String> accountProducts; // trimmed and folded, only those inside a namespace
    };

    // Runs task (i) for every i below count, a few at once: each task mostly waits for a child
    // process to start and end, so a few side by side cost little more than one. Once *stop is
    // raised, or a task answers false, no further task starts; those under way run to their end.
    void runFewAtOnce (int count, const std::function<bool (int)>& task, const std::atomic<bool>* stop)
    {
        std::atomic<int> next { 0 };
        std::atomic<bool> enough { false };
        const auto work = [&]
        {
            for (int i = next++; i < count && ! enough && ! (stop != nullptr && *stop); i = next++)
                if (! task (i))
                    enough = true;
        };

        std::vector<std::thread> helpers;
        for (int i = 1; i < std::min (count, maxReceiptQueriesAtOnce); ++i)
        {
            try
            {
                helpers.emplace_back (work);
            }
            catch (const std::system_error&)
            {
                break; // fewer threads, same answers
            }
        }
        work();
        for (auto& helper : helpers)
            helper.join();
    }

    // The system's words for an errno value.
    juce::String describe (int error)
    {
        return Utf8::decode (std::strerror (error));
    }

    // Every path inside a folder, at every level, as text for pkgutil. Walked by descriptors,
    // never through a link: a link is a path of its own, not a way in. JUCE's own listing would
    // read a name that is no valid UTF-8 past its end; here such a name is a problem, because
    // no text would name that file to pkgutil.
    struct Contents
    {
        juce::StringArray paths;
        juce::String problem; // why not every path inside could be listed; empty when all were
    };

    void listInside (int folder, const juce::String& path, int depth, int& budget, Contents& contents)
    {
        const auto names = Utf8::namesIn (folder);
        if (! names)
        {
            contents.problem = "could not be looked into: " + path + ": " + describe (errno);
            return;
        }

        for (const auto& raw : *names)
        {
            const auto name = Utf8::decode (raw);
            const auto child = path + "/" + name;
            if (! Utf8::isValid (raw.data(), raw.size()))
            {
                contents.problem = "holds a name that is no valid UTF-8: " + child;
                return;
            }
            if (--budget < 0)
            {
                contents.problem = "holds more paths than can be checked (" + juce::String (MacPlatform::maxPathsCheckedPerUninstall)
                                 + " in one uninstall)";
                return;
            }
            if ((int) child.getNumBytesAsUTF8() >= PATH_MAX)
            {
                contents.problem = "holds a path too long to be asked about";
                return;
            }
            contents.paths.add (child);

            struct stat info {};
            if (::fstatat (folder, raw.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            {
                const int error = errno;
                if (error == ENOENT)
                    continue; // gone meanwhile
                contents.problem = "could not be looked at: " + child + ": " + describe (error);
                return;
            }
            if (! S_ISDIR (info.st_mode))
                continue;
            if (depth >= maxFolderDepth)
            {
                contents.problem = "holds folders deeper than " + juce::String (maxFolderDepth) + " levels";
                return;
            }
            const int inner = ::openat (folder, raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0)
            {
                const int error = errno;
                contents.problem = "could not be looked into: " + child + ": " + describe (error);
                return;
            }
            listInside (inner, child, depth + 1, budget, contents);
            ::close (inner);
            if (contents.problem.isNotEmpty())
                return;
        }
    }

    // The package ids of a "pkgutil --file-info" answer: one "pkgid:" line per package whose
    // receipt lists the path, after the lines that name the volume and the path.
    juce::StringArray packagesListed (const juce::String& output)
    {
        juce::StringArray ids;
        for (const auto& line : juce::StringArray::fromLines (output))
            if (line.trimStart().startsWith ("pkgid:"))
                ids.addIfNotAlreadyThere (valueOf (line));
        return ids;
    }

    struct OthersListing
    {
        juce::String package; // a package other than the product's own that lists part of the entry
        juce::String problem; // why that could not be found out
    };

    // Whether another package than the product's own installed the entry, a folder it lies in
    // below the folder of the table, or anything inside it, as pkgutil knows. A manifest may name
    // any bundle in the shared plug-in folders, so its text proves nothing. Every path costs one
    // run, a few at once, from a budget shared by the whole uninstall; the first other package
    // found ends the asking.
    OthersListing othersListing (MacPlatform& platform, const RemovalGuard::Verdict& verdict,
                                 const std::function<bool (const juce::String&)>& isOwn, int& budget)
    {
        juce::StringArray paths (verdict.path);
        for (auto folder = verdict.path.upToLastOccurrenceOf ("/", false, false); folder.length() > verdict.folder.length();
             folder = folder.upToLastOccurrenceOf ("/", false, false))
            paths.add (folder);
        const int foldersAbove = paths.size() - 1;
        budget -= paths.size();
        if (budget < 0)
            return { {}, "holds more paths than can be checked (" + juce::String (MacPlatform::maxPathsCheckedPerUninstall)
                             + " in one uninstall)" };

        struct stat info {};
        if (::lstat (verdict.path.toRawUTF8(), &info) != 0)
        {
            const int error = errno;
            if (error == ENOENT)
                return {}; // nothing there to remove
            return { {}, "could not be looked at: " + describe (error) };
        }
        if (S_ISDIR (info.st_mode))
        {
            const int folder = ::open (verdict.path.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (folder < 0)
            {
                const int error = errno;
                return { {}, "could not be looked into: " + describe (error) };
            }
            Contents contents;
            listInside (folder, verdict.path, 0, budget, contents);
            ::close (folder);
            if (contents.problem.isNotEmpty())
                return { {}, contents.problem };
            paths.addArray (contents.paths);
        }

        std::vector<juce::String> others ((size_t) paths.size());
        std::vector<juce::String> failures ((size_t) paths.size());
        runFewAtOnce (paths.size(), [&] (int i)
        {
            const auto& path = paths[i];
            const auto answer = platform.runAndWait ({ SystemTools::paths().pkgutil, "--file-info", path }, receiptQueryTimeoutMs);
            if (! succeeded (answer))
            {
                failures[(size_t) i] = "pkgutil could not say which packages list " + path
                                     + (answer.error.isNotEmpty() ? ": " + answer.error : juce::String());
                return false;
            }
            juce::StringArray theirs;
            bool ownToo = false;
            for (const auto& id : packagesListed (answer.output))
            {
                if (isOwn (id))
                    ownToo = true;
                else
                    theirs.add (id);
            }
            // A folder above the entry that the product's own receipts list too is one they
            // share, such as a vendor's folder among the plug-ins: the entry is not the other's.
            const bool sharedFolderAbove = i >= 1 && i <= foldersAbove && ownToo;
            if (theirs.isEmpty() || sharedFolderAbove)
                return true;
            others[(size_t) i] = theirs[0];
            return false;
        }, nullptr);

        for (const auto& other : others)
            if (other.isNotEmpty())
                return { other, {} };
        for (const auto& failure : failures)
            if (failure.isNotEmpty())
                return { {}, failure };
        return {};
    }

    // Why the removal helper cannot be trusted to run, or empty when it can. It runs as root, so
    // on macOS it must also be the administrator's own and writable by no one else; the build
    // tree's helper elsewhere belongs to whoever built it.
    juce::String removalHelperProblem (const juce::String& path)
    {
        struct stat info {};
        if (::lstat (path.toRawUTF8(), &info) != 0)
        {
            const int error = errno;
            return error == ENOENT || error == ENOTDIR ? juce::String ("missing")
                                                       : "not readable: " + juce::String (std::strerror (error));
        }
        if (! S_ISREG (info.st_mode))
            return "not a regular file";
        if ((info.st_mode & S_IXUSR) == 0)
            return "not executable";
       #if defined(__APPLE__)
        if (info.st_uid != 0)
            return "not owned by root";
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return "writable by others than root";
       #endif
        return {};
    }
} // namespace

juce::String MacPlatform::getName() const
{
    return "macos";
}

juce::String MacPlatform::getComputerName() const
{
    return juce::SystemStats::getComputerName();
}

bool MacPlatform::isElevated() const
{
    return geteuid() == 0;
}

ProcessResult MacPlatform::runAndWait (const juce::StringArray& command, int timeoutMs)
{
    return ProcessRunner::run (command, timeoutMs);
}

juce::String MacPlatform::shellQuote (const juce::String& text)
{
    return "'" + text.replace ("'", "'\\''") + "'";
}

ProcessResult MacPlatform::runAdminShell (const juce::String& command)
{
    return runAndWait ({ SystemTools::paths().osascript, "-e", adminScriptOf (command) }, 0);
}

ProcessResult MacPlatform::runElevatedAndWait (const juce::File& package, const juce::String& extraArguments)
{
    juce::StringArray quotedWords;
    for (const auto& word : words (extraArguments))
        quotedWords.add (shellQuote (word));

    const auto line = toolWord (SystemTools::paths().installer) + " -pkg " + shellQuote (package.getFullPathName())
                    + " -target / " + quotedWords.joinIntoString (" ");

    auto result = runAdminShell (line);
    if (result.started && result.exitCode != 0 && promptWasCancelled (result))
        result.error = adminPermissionRequired;
    return result;
}

ProcessResult MacPlatform::runElevatedDetached (const juce::File& package, const juce::String& extraArguments)
{
    return runElevatedAndWait (package, extraArguments);
}

bool MacPlatform::openUrl (const juce::String& url)
{
    // Not juce::URL::launchInDefaultBrowser, which hands the address to a shell.
    return DesktopOpener::openUrl (juce::URL (url));
}

juce::String MacPlatform::installerArguments (const Manifest& manifest, juce::StringArray* dropped)
{
    // The installer runs with administrator rights: "-pkg", "-target", "-allowUntrusted" and the
    // choice files could install another, unchecked package or put it elsewhere. Only options
    // that change what it prints are let through.
    static const juce::StringArray harmless { "-verbose", "-verboseR", "-dumplog" };

    juce::StringArray kept;
    for (const auto& word : words (manifest.installMacos.silentArgs))
    {
        if (harmless.contains (word))
            kept.add (word);
        else if (dropped != nullptr)
            dropped->add (word);
    }
    return kept.joinIntoString (" ");
}

juce::StringArray MacPlatform::runningApplications (const juce::StringArray&)
{
    return {};
}

juce::StringArray MacPlatform::receiptsForProduct (const juce::String& productIdPrefix)
{
    juce::StringArray ids;
    if (productIdPrefix.isEmpty())
        return ids;

    const auto listing = runAndWait ({ SystemTools::paths().pkgutil, "--pkgs" }, receiptQueryTimeoutMs);
    if (! succeeded (listing))
        return ids;

    const auto wanted = productIdPrefix + ".";
    for (const auto& rawLine : juce::StringArray::fromLines (listing.output))
    {
        const auto id = rawLine.trim();
        if (id.startsWith (wanted))
            ids.addIfNotAlreadyThere (id);
    }
    return ids;
}

juce::StringArray MacPlatform::bundlePathsOfReceipt (const juce::String& packageId)
{
    juce::StringArray paths;
    const auto& tools = SystemTools::paths();

    const auto info = runAndWait ({ tools.pkgutil, "--pkg-info", packageId }, receiptQueryTimeoutMs);
    if (! succeeded (info))
        return paths;

    juce::String volume ("/"), location;
    for (const auto& line : juce::StringArray::fromLines (info.output))
    {
        if (line.startsWith ("volume:"))
            volume = valueOf (line);
        else if (line.startsWith ("location:"))
            location = valueOf (line);
    }

    const auto files = runAndWait ({ tools.pkgutil, "--files", packageId }, receiptQueryTimeoutMs);
    if (! succeeded (files))
        return paths;

    auto base = volume;
    if (! base.endsWithChar ('/'))
        base << "/";
    if (location.isNotEmpty())
        base << location.trimCharactersAtStart ("/").trimCharactersAtEnd ("/") << "/";

    for (const auto& rawLine : juce::StringArray::fromLines (files.output))
    {
        const auto entry = rawLine.trim();
        if (entry.isEmpty() || entry.containsChar ('/'))
            continue;
        if (entry.endsWith (".vst3") || entry.endsWith (".component") || entry.endsWith (".aaxplugin")
            || entry.endsWith (".pdf"))
            paths.addIfNotAlreadyThere (base + entry);
    }
    return paths;
}

InstalledState MacPlatform::detectInstalled (const Manifest& manifest, const juce::StringArray& accountProductIds)
{
    return detectInstalledAll ({ manifest }, accountProductIds)[0];
}

juce::Array<InstalledState> MacPlatform::detectInstalledAll (const juce::Array<Manifest>& manifests,
                                                           const juce::StringArray& accountProductIds,
                                                           const std::atomic<bool>* stop)
{
    const auto& tools = SystemTools::paths();
    const ReceiptOwnership ownership (receiptNamespaces(), accountProductIds);

    // The receipts do not change while the products are looked at, so one listing serves them
    // all, and an id that it does not hold has no receipt to read. Should pkgutil fail to list
    // them, every id the manifests name is still asked for, as it would be one by one.
    bool anyIds = false;
    for (const auto& manifest : manifests)
        anyIds = anyIds || ownership.claimsItsPrefix (manifest)
                 || std::any_of (manifest.installMacos.pkgIds.begin(), manifest.installMacos.pkgIds.end(),
                                 [&] (const juce::String& id) { return ownership.isOwnReceipt (manifest, id); });

    std::optional<juce::StringArray> listed;
    std::set<juce::String> listedFolded; // pkgutil may find an id written in other letter case
    if (anyIds && ! (stop != nullptr && *stop))
    {
        const auto listing = runAndWait ({ tools.pkgutil, "--pkgs" }, receiptQueryTimeoutMs);
        if (succeeded (listing))
        {
            listed.emplace();
            for (const auto& line : juce::StringArray::fromLines (listing.output))
            {
                const auto id = line.trim();
                listed->addIfNotAlreadyThere (id);
                listedFolded.insert (id.toLowerCase());
            }
        }
    }

    std::vector<juce::StringArray> idsOf;
    juce::StringArray queries;
    for (const auto& manifest : manifests)
    {
        // A receipt that the uninstall would not own does not make the product installed
        // either: a product "com" would otherwise show every system receipt as its own.
        juce::StringArray ids;
        for (const auto& id : manifest.installMacos.pkgIds)
            if (ownership.isOwnReceipt (manifest, id))
                ids.addIfNotAlreadyThere (id);
        if (listed)
            for (const auto& id : *listed)
                if (ownership.isOwnReceipt (manifest, id))
                    ids.addIfNotAlreadyThere (id);

        juce::StringArray asked;
        for (const auto& id : ids)
            if (! listed || listedFolded.count (id.toLowerCase()) > 0)
                asked.add (id);
        queries.addArray (asked);
        idsOf.push_back (asked);
    }
    queries.removeDuplicates (false);

    const auto infos = queryReceipts (queries, stop);

    juce::Array<InstalledState> states;
    for (int p = 0; p < manifests.size(); ++p)
    {
        const auto& manifest = manifests.getReference (p);
        InstalledState state;
        for (const auto& id : idsOf[(size_t) p])
        {
            const auto& info = infos[(size_t) queries.indexOf (id)];
            if (! succeeded (info))
                continue;

            state.installed = true;
            for (const auto& line : juce::StringArray::fromLines (info.output))
                if (line.startsWith ("version:"))
                    state.version = valueOf (line);
            state.detail = "receipt " + id;
        }

        for (const auto& marker : manifest.installMacos.markers)
            if (const auto file = fileOfManifestPath (marker); file && file->exists())
                state.paths.add (marker);

        if (! state.installed && ! state.paths.isEmpty())
            state.installed = true;
        if (state.installed && state.version.isEmpty())
            state.version = "unknown";
        states.add (state);
    }
    return states;
}

std::vector<ProcessResult> MacPlatform::queryReceipts (const juce::StringArray& ids, const std::atomic<bool>* stop)
{
    // Each query may take up to its time-out: a caller that gives up waits only for those
    // already under way.
    std::vector<ProcessResult> results ((size_t) ids.size());
    runFewAtOnce (ids.size(), [&] (int i)
    {
        results[(size_t) i] = runAndWait ({ SystemTools::paths().pkgutil, "--pkg-info", ids[i] }, receiptQueryTimeoutMs);
        return true;
    }, stop);
    return results;
}

bool MacPlatform::verifyInstallerSignature (const juce::File& package, const SignatureInfo& expected, juce::String& detail)
{
    const auto& tools = SystemTools::paths();
    const auto path = package.getFullPathName();

    const auto check = runAndWait ({ tools.pkgutil, "--check-signature", path }, signatureCheckTimeoutMs);
    if (! succeeded (check))
    {
        detail = "pkgutil: the package is not signed or the signature is invalid";
        return false;
    }

    // A grant without a team still gets a signer check: the vendor's own team.
    const auto team = expected.teamId.isNotEmpty() ? expected.teamId : juce::String (BuildConfig::vendorTeamId);
    if (team.isNotEmpty() && signerTeamOf (check.output) != team)
    {
        detail = "signed by an unexpected team";
        return false;
    }

    const auto assessment = runAndWait ({ tools.spctl, "-a", "-t", "install", "-vv", path }, signatureCheckTimeoutMs);
    const bool ok = succeeded (assessment);
    detail = (ok ? "pkgutil + spctl accepted: " : "Gatekeeper rejected the package: ") + assessment.output.trim();
    return ok;
}

juce::String MacPlatform::removalHelper() const
{
    return SystemTools::paths().remover;
}

juce::StringArray MacPlatform::receiptNamespaces() const
{
    juce::StringArray namespaces;
    for (const auto* vendorNamespace : BuildConfig::vendorReceiptNamespaces)
        namespaces.add (vendorNamespace);
    return namespaces;
}

bool MacPlatform::uninstall (const Manifest& manifest, const juce::StringArray& accountProductIds, const InstalledState&,
                             juce::String& error, juce::StringArray* skipped, juce::StringArray* keptReceipts,
                             juce::String* logDetail)
{
    const auto& tools = SystemTools::paths();
    const ReceiptOwnership ownership (receiptNamespaces(), accountProductIds);
    auto paths = manifest.uninstallMacos.removePaths;
    auto candidates = manifest.uninstallMacos.forgetPkgIds;

    // The files of a receipt are removed only when the receipt is provably the product's. An id
    // under the product's that belongs to a longer product id of the account is left alone
    // without a word: the manifest never named it. A deeper one that no product of the account
    // owns may be a product the account no longer lists: it stays, and the log says so.
    const auto listed = ownership.claimsItsPrefix (manifest) ? receiptsForProduct (manifest.productId) : juce::StringArray();
    for (const auto& id : listed)
    {
        const auto claim = ownership.claimOf (manifest, id);
        if (claim == ReceiptOwnership::Claim::deeperUnnamed && keptReceipts != nullptr)
            keptReceipts->add (id + " (more than one label under the product's id, and its manifest does not name it)");
        if (claim != ReceiptOwnership::Claim::own)
            continue;
        candidates.addIfNotAlreadyThere (id);
        for (const auto& path : bundlePathsOfReceipt (id))
            paths.addIfNotAlreadyThere (path);
    }

    // pkgutil --forget runs as root: an id from the manifest that is not the product's own
    // would make the system forget another vendor's, or its own, packages, or another
    // product's of the same vendor.
    juce::StringArray forget;
    for (const auto& id : candidates)
    {
        if (ownership.isOwnReceipt (manifest, id))
            forget.add (id);
        else if (keptReceipts != nullptr)
            keptReceipts->add (id + " (not one of the product's receipts)");
    }

    // Manifest entries and receipt paths alike pass the one guard here, to leave out what is
    // refused at once, and again in the remover at the moment of removal.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
    const auto guard = RemovalGuard::forThisComputer (home);
    juce::StringArray removals, left;
    const auto leave = [&] (const juce::String& entry, const juce::String& reason)
    {
        left.add (entry);
        if (skipped != nullptr)
            skipped->add (entry + " (" + reason + ")");
    };
    // Only an entry that provably names nothing may be passed over; one that could not be
    // looked at goes to the remover, or, when refused, counts as left in place.
    juce::StringArray refused, refusedFor;
    juce::StringArray removalEntries;                 // as the manifest or the receipt wrote them
    std::vector<std::optional<RemovalGuard::Verdict>> namedByManifest; // the verdicts of the manifest's own entries
    for (int i = 0; i < paths.size(); ++i)
    {
        const auto& entry = paths[i];
        const auto verdict = guard.check (entry);
        if (verdict.allowed)
        {
            if (! guard.provablyAbsent (verdict.path))
            {
                removals.add (verdict.path);
                removalEntries.add (entry);
                namedByManifest.push_back (i < manifest.uninstallMacos.removePaths.size() ? std::optional (verdict) : std::nullopt);
            }
        }
        else if (! verdict.absent && ! guard.provablyAbsent (entry))
        {
            refused.add (entry);
            refusedFor.add (verdict.reason);
        }
    }

    // A helper that is missing or not the administrator's own is found out before the password
    // is asked for, rather than by a failed command after it. Nothing runs then, so this is the
    // one thing to say.
    const auto helper = removalHelper();
    if (! removals.isEmpty())
    {
        if (const auto problem = removalHelperProblem (helper); problem.isNotEmpty())
        {
            error = juce::String ("The removal helper of ") + AppInfo::productName
                    + " is missing or damaged, so nothing was removed; reinstalling " + AppInfo::productName + " mends it.";
            if (logDetail != nullptr)
                *logDetail = "removal helper " + helper + ": " + problem;
            return false;
        }
    }

    for (int i = 0; i < refused.size(); ++i)
        leave (refused[i], refusedFor[i]);

    // A manifest may name any bundle in the shared folders, another vendor's among them. What
    // another package's receipt lists is not the product's: it stays and is reported, and the
    // product's own files and receipts go all the same. An entry whose packages could not be
    // asked about may still be the product's alone, so it counts as left in place.
    juce::StringArray keptForOthers;
    {
        const auto isOwn = [&] (const juce::String& id) { return ownership.isOwnReceipt (manifest, id); };
        int budget = maxPathsCheckedPerUninstall;
        juce::StringArray checked;
        for (int i = 0; i < removals.size(); ++i)
        {
            const auto& verdict = namedByManifest[(size_t) i];
            const auto others = verdict ? othersListing (*this, *verdict, isOwn, budget) : OthersListing();
            if (others.package.isNotEmpty())
            {
                keptForOthers.add (removalEntries[i] + " (listed by another package's receipt: " + others.package + ")");
            }
            else if (others.problem.isNotEmpty())
            {
                leave (removalEntries[i], others.problem);
            }
            else
            {
                checked.add (removals[i]);
            }
        }
        removals = checked;
    }

    // Files left in place keep their receipts, so the product still shows as installed.
    if (! left.isEmpty())
        forget.clear();

    // Joined once: appending to one long text copies it every time.
    juce::StringArray removeWords, forgetLines;
    if (! removals.isEmpty())
    {
        removeWords.addArray ({ toolWord (helper), "--home", shellQuote (home) });
        for (const auto& path : removals)
            removeWords.add (shellQuote (path));
    }
    for (const auto& id : forget)
        forgetLines.add (toolWord (tools.pkgutil) + " --forget " + shellQuote (id) + " >/dev/null 2>&1; ");
    if (! forgetLines.isEmpty())
        forgetLines.add ("true");
    const auto removeCommand = removeWords.joinIntoString (" ");
    const auto forgetCommands = forgetLines.joinIntoString ("");

    // The receipts are forgotten only once every file is gone.
    const auto script = removeCommand.isEmpty() ? forgetCommands
                      : forgetCommands.isEmpty() ? removeCommand
                                                 : removeCommand + " && { " + forgetCommands + "; }";

    // What stayed for another package is reported once the uninstall has gone ahead: after a
    // cancelled prompt or a failed command nothing was removed, and that is the thing to say.
    const auto wentAhead = [&]
    {
        if (skipped != nullptr)
            skipped->addArray (keptForOthers);
        if (left.isEmpty())
            return true;
        error = "Some files were left in place: " + left.joinIntoString (", ");
        return false;
    };

    if (script.isEmpty())
        return wentAhead();

    // One administrator request carries it all, or none is made: half an uninstall would leave
    // files without receipts, or receipts without files.
    if ((int) adminScriptOf (script).getNumBytesAsUTF8() > maxAdminScriptLength)
    {
        error = "The product has too many files and receipts to remove in one step ("
                + juce::String (removals.size()) + " paths, " + juce::String (forget.size())
                + " receipts). Nothing was removed.";
        return false;
    }

    const auto result = runAdminShell (script);
    if (result.exitCode == 0 && result.started)
        return wentAhead();

    if (logDetail != nullptr)
        *logDetail = result.started ? "the administrator command ended with code " + juce::String (result.exitCode)
                                          + result.printedForLog()
                                    : "the administrator command did not start: " + result.error;
    if (! result.started)
    {
        error = result.error;
        return false;
    }
    if (promptWasCancelled (result))
    {
        error = adminPermissionRequired;
        return false;
    }

    // The remover names each entry it had to leave, with its reason.
    for (const auto& path : removals)
    {
        const auto mark = "left: " + path + " (";
        const int at = result.output.indexOf (mark);
        if (at >= 0)
            leave (path, result.output.substring (at + mark.length()).upToFirstOccurrenceOf (")", false, false));
    }
    if (! left.isEmpty())
        return wentAhead();

    error = "The uninstall command failed.";
    return false;
}

} // namespace vsk
