#include "MacPlatform.h"

#include "DesktopOpener.h"

#include "BuildConfig.h"
#include "ProcessRunner.h"
#include "RemovalGuard.h"
#include "SystemTools.h"

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace vsk
{

namespace
{
    constexpr int receiptQueryTimeoutMs = 20000;
    constexpr int signatureCheckTimeoutMs = 60000;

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

    // Whether anything, also a dangling link, is at the path; links are not followed.
    bool somethingAt (const juce::String& path)
    {
        struct stat info {};
        return ::lstat (path.toRawUTF8(), &info) == 0;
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
    // Backslashes first, or the backslashes added before the quotes would be doubled again.
    const auto escaped = command.replace ("\\", "\\\\").replace ("\"", "\\\"");
    const auto script = "do shell script \"" + escaped + "\" with administrator privileges";
    return runAndWait ({ SystemTools::paths().osascript, "-e", script }, 0);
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

InstalledState MacPlatform::detectInstalled (const Manifest& manifest)
{
    InstalledState state;

    auto ids = manifest.installMacos.pkgIds;
    for (const auto& id : receiptsForProduct (manifest.productId))
        ids.addIfNotAlreadyThere (id);

    for (const auto& id : ids)
    {
        const auto info = runAndWait ({ SystemTools::paths().pkgutil, "--pkg-info", id }, receiptQueryTimeoutMs);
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
    return state;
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

bool MacPlatform::uninstall (const Manifest& manifest, const InstalledState&, juce::String& error,
                             juce::StringArray* skipped)
{
    const auto& tools = SystemTools::paths();
    auto paths = manifest.uninstallMacos.removePaths;
    auto forget = manifest.uninstallMacos.forgetPkgIds;

    for (const auto& id : receiptsForProduct (manifest.productId))
    {
        forget.addIfNotAlreadyThere (id);
        for (const auto& path : bundlePathsOfReceipt (id))
            paths.addIfNotAlreadyThere (path);
    }

    // Manifest entries and receipt paths alike pass the one guard.
    const auto guard = RemovalGuard::forThisComputer();
    juce::String script;
    for (const auto& entry : paths)
    {
        const auto verdict = guard.check (entry);
        if (! verdict.allowed)
        {
            if (skipped != nullptr && ! verdict.absent)
                skipped->add (entry + " (" + verdict.reason + ")");
            continue;
        }
        if (somethingAt (verdict.path))
            script << toolWord (tools.rm) << " -rf " << shellQuote (verdict.path) << "; ";
    }
    for (const auto& id : forget)
        script << toolWord (tools.pkgutil) << " --forget " << shellQuote (id) << " >/dev/null 2>&1; ";

    if (script.isEmpty())
        return true;

    script << "true";
    const auto result = runAdminShell (script);
    if (! result.started)
    {
        error = result.error;
        return false;
    }
    if (result.exitCode == 0)
        return true;

    error = promptWasCancelled (result) ? adminPermissionRequired : "The uninstall command failed.";
    return false;
}

} // namespace vsk
