/*
 * Checks MacPlatform's install, receipt detection, signature check and uninstall against the
 * pkgutil, installer, spctl and osascript programs that this build's SystemTools::paths() names in
 * StandInSystem's tools folder. Most tests use the MacPlatformTest fixture: a private working
 * folder, a StandInSystem with its volume, receipts and call log, a signing identity for the
 * vendor's team, and a MacPlatform. Each test sets up files and receipts, usually clears the call
 * log, calls the platform, then checks the result fields, what is left on the volume and the exact
 * arguments each tool got. Tests that need a fresh world for each case build their own
 * StandInSystem inside the loop. The hostile texts go through every quoting path, and a CANARY
 * file must never appear.
 */
#include "BuildConfig.h"
#include "MacPlatform.h"

#include "SystemTools.h"

#include "support/ScopedPlatform.h"
#include "support/StandInSystem.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vsk;
using namespace vsk::test;
using testing::HasSubstr;
using testing::StartsWith;

namespace
{
// The vendor's team as this build knows it: the one expected when a grant names no team.
const juce::String vendorTeam (BuildConfig::vendorTeamId);
// The text every failed pkgutil check is expected to begin with: SignatureChecks expects this same
// detail for an unsigned, tampered, untrusted-key, non-package or missing file, so the start of
// the detail does not tell these causes apart.
const char* const notSignedDetail = "pkgutil: the package is not signed or the signature is invalid";

// Texts that would run a command of their own (the canary) if any of them reached a shell or
// an AppleScript string unquoted, or were quoted the wrong way round.
const juce::StringArray hostileTexts {
    "it's",
    "say \"hi\"",
    "back\\slash\\",
    "a; touch CANARY",
    "$(touch CANARY)",
    "`touch CANARY`",
    "x && touch CANARY",
    "x || touch CANARY | cat",
    "'; touch CANARY; '",
    "\"; touch CANARY; \"",
    "\\\"; touch CANARY; echo \\",
    "line\nbreak; touch CANARY",
    "$HOME ${IFS} * ~ > CANARY",
};

// Splits text only on blanks, tabs, carriage returns and line feeds, with no quote characters, the
// way the installer's extra arguments are expected to arrive. For "-verbose a; touch CANARY" it
// gives "-verbose", "a;", "touch", "CANARY". No shell rule applies, so quotes and backslashes stay
// inside their words.
juce::StringArray words (const juce::String& text)
{
    auto list = juce::StringArray::fromTokens (text, " \t\r\n", "");
    // Keeps only non-empty words, so leading, trailing or repeated separators, as in "
    // -verbose\t-dumplog \n", add no empty arguments.
    list.removeEmptyStrings();
    return list;
}

// Walks the folder recursively, files and folders alike, and returns the full path of every entry
// whose name is exactly name; full paths let a failed EXPECT show where a canary landed.
juce::StringArray filesNamed (const juce::File& folder, const juce::String& name)
{
    juce::StringArray found;
    // The true argument makes the iterator descend into subfolders, so a canary made anywhere
    // below the folder is found.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
        if (entry.getFile().getFileName() == name)
            found.add (entry.getFile().getFullPathName());
    return found;
}

// Every test runs its tools inside its own stand-in state folder, from a working folder of its
// own (where an injected relative "touch CANARY" would land).
class MacPlatformTest : public testing::Test
{
protected:
    // Moves the process into the test's own folder, so a relative "touch CANARY" that slipped
    // through some quoting lands where expectNoCanary looks. The destructor moves back because the
    // working folder belongs to the whole process.
    MacPlatformTest() { work.path().setAsCurrentWorkingDirectory(); }
    ~MacPlatformTest() override { previousWorkingFolder.setAsCurrentWorkingDirectory(); }

    // Builds a signed Foo.pkg with two components, productId + ".vst3" and productId + ".docs",
    // both in the same version. Installing it gives the two receipts that later tests count, the
    // bundle and manual that an uninstall must remove, and Readme.txt, which it must keep.
    juce::File vst3Package (const juce::String& productId, const juce::String& version)
    {
        return system.buildPackage (
            "Foo.pkg",
            { StandInSystem::component (productId + ".vst3", version, "Library/Audio/Plug-Ins/VST3",
                                        { { "Foo.vst3/Contents/Info.plist", "plist" },
                                          { "Foo.vst3/Contents/x86_64-linux/Foo.so", "code" } }),
              StandInSystem::component (productId + ".docs", version, "Library/Documentation/Vesk Audio/Foo",
                                        { { "Foo Manual.pdf", "pdf" }, { "Readme.txt", "text" } }) },
            &vendor);
    }

    // A canary anywhere under the working folder or under the system root fails the test; both
    // searches are recursive.
    void expectNoCanary()
    {
        EXPECT_EQ (filesNamed (work.path(), "CANARY"), juce::StringArray());
        EXPECT_EQ (filesNamed (system.root(), "CANARY"), juce::StringArray());
    }

    // Captured while the fixture is built, before the constructor body switches folders, so the
    // destructor can go back to it.
    juce::File previousWorkingFolder = juce::File::getCurrentWorkingDirectory();
    TempDir work;
    // Declared before vendor, so the system already exists when vendor's initializer calls
    // system.createIdentity.
    StandInSystem system;
    // The identity every fixture package is signed with: the vendor's team, and true for the flag
    // that SignatureChecks sets to false to get a package that spctl rejects.
    SigningIdentity vendor = system.createIdentity ("Vesk Audio", vendorTeam, true);
    // A plain MacPlatform. The tools it runs are the ones SystemTools::paths() names, which
    // ToolsAreTheStandInsOfThisBuild checks.
    MacPlatform platform;
};
} // namespace

//==============================================================================
TEST (MacPlatformFactsTest, NamesArchitectureAndMachineId)
{
    MacPlatform platform;
    EXPECT_EQ (platform.getName(), "macos");
    EXPECT_EQ (MachineInfo::platformName(), "macos");
    // This build must report "x64" both from MachineInfo and from IPlatform.
    EXPECT_EQ (MachineInfo::architecture(), "x64");
    EXPECT_EQ (IPlatform::architecture(), "x64");
    // Given these names, an empty one included, no running application may be reported, so an
    // empty name must not match everything.
    EXPECT_EQ (platform.runningApplications ({ "Pro Tools", "Logic Pro X", "" }), juce::StringArray());

    // The machine id must be 64 lower-case hex digits and must be the same on every call.
    const auto id = MachineInfo::machineId();
    EXPECT_EQ (id.length(), 64);
    EXPECT_TRUE (id.containsOnly ("0123456789abcdef"));
    EXPECT_EQ (MachineInfo::machineId(), id);
    // Where /etc/machine-id exists and is not empty, the id must not contain its text verbatim;
    // where the file is missing or empty, the check is skipped.
    const auto systemId = juce::File ("/etc/machine-id").loadFileAsString().trim();
    if (systemId.isNotEmpty())
    {
        EXPECT_THAT (id.toStdString(), testing::Not (HasSubstr (systemId.toStdString())));
    }
}

TEST (MacPlatformFactsTest, CreatesAMacPlatformAndOneSharedInstance)
{
    // createNativePlatform hands back an owning pointer whose object must be a MacPlatform;
    // platform() must give the same object on every call.
    EXPECT_NE (dynamic_cast<MacPlatform*> (createNativePlatform().get()), nullptr);
    EXPECT_EQ (&platform(), &platform());
}

TEST (MacPlatformFactsTest, InstallerArgumentsAreTheMacSilentArguments)
{
    Manifest manifest;
    // Only the macOS field counts: the Windows arguments are set to show that they never leak into
    // the result.
    manifest.installMacos.silentArgs = "-verbose -dumplog";
    manifest.installWindows.silentArgs = "/SILENT";
    EXPECT_EQ (MacPlatform().installerArguments (manifest), "-verbose -dumplog");
}

// Options that would pick another package, another volume or waive the trust check never reach
// the installer, which runs with administrator rights.
TEST (MacPlatformFactsTest, InstallerArgumentsKeepOnlyOptionsThatChangeWhatItPrints)
{
    // Each row gives the manifest's silent arguments, what installerArguments must return (words
    // joined by one blank), and what it must report as dropped. Row one: "-pkg" and "-target" go
    // together with the path after each, "-allowUntrusted" goes, and "-verbose" stays. Row two:
    // blanks, tabs and line feeds around and between words vanish. Row three: every word goes,
    // including the values "/tmp/choices.xml" and "list" with their options. Row four: matching is
    // exact and case-sensitive, so "-VERBOSE", "--verbose" and "-verbose=1" all go. Empty text
    // gives empty results.
    const struct
    {
        juce::String silentArgs, kept, dropped;
    } cases[] = {
        { "-pkg /tmp/other.pkg -target /Volumes/Other -allowUntrusted -verbose", "-verbose",
          "-pkg /tmp/other.pkg -target /Volumes/Other -allowUntrusted" },
        { " -verboseR\t-dumplog \n", "-verboseR -dumplog", "" },
        { "-applyChoiceChangesXML /tmp/choices.xml -store -file list", "", "-applyChoiceChangesXML /tmp/choices.xml -store -file list" },
        { "-VERBOSE --verbose -verbose=1", "", "-VERBOSE --verbose -verbose=1" },
        { "", "", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.silentArgs);
        Manifest manifest;
        manifest.installMacos.silentArgs = c.silentArgs;
        // installerArguments fills dropped through the pointer; the single-argument call in the
        // previous test shows the pointer may be left out.
        juce::StringArray dropped;
        EXPECT_EQ (MacPlatform().installerArguments (manifest, &dropped), c.kept);
        EXPECT_EQ (dropped.joinIntoString (" "), c.dropped);
    }
}

TEST (MacPlatformFactsTest, ToolsAreTheStandInsOfThisBuild)
{
    // Every tool path must be the absolute path of an existing file. The removal helper alone
    // comes from BuildConfig::helperToolsDir rather than the tools folder.
    const auto& tools = SystemTools::paths();
    const auto folder = StandInSystem::toolsFolder();
    EXPECT_EQ (tools.pkgutil, folder.getChildFile ("pkgutil").getFullPathName());
    EXPECT_EQ (tools.installer, folder.getChildFile ("installer").getFullPathName());
    EXPECT_EQ (tools.spctl, folder.getChildFile ("spctl").getFullPathName());
    EXPECT_EQ (tools.osascript, folder.getChildFile ("osascript").getFullPathName());
    EXPECT_EQ (tools.remover, juce::String (BuildConfig::helperToolsDir) + "/vsk-remove");
    for (const auto& path : { tools.pkgutil, tools.installer, tools.spctl, tools.osascript, tools.remover })
        EXPECT_TRUE (juce::File (path).existsAsFile()) << path;
}

//==============================================================================
TEST (MacPlatformQuotingTest, ShellQuoteMakesOneWord)
{
    // shellQuote wraps the text in single quotes and writes each single quote inside as '\''
    // (close, escaped quote, reopen). Traced: "it's" becomes 'it' then \' then 's'. "" becomes ''
    // so the shell still sees one empty word. "''" becomes an opening quote, '\'' for each of its
    // two quotes, and a closing quote.
    struct Case
    {
        juce::String text, quoted;
    };
    for (const auto& c : { Case { "it's", "'it'\\''s'" }, Case { "", "''" }, Case { "plain", "'plain'" },
                           Case { "''", "''\\'''\\'''" }, Case { "a b", "'a b'" } })
        EXPECT_EQ (MacPlatform::shellQuote (c.text), c.quoted) << c.text;
}

TEST (MacPlatformQuotingTest, TheShellReadsBackEveryQuotedTextUnchanged)
{
    MacPlatform platform;
    for (const auto& text : hostileTexts)
    {
        // printf %s prints its one argument as it is, with no trailing newline and no escape
        // processing. Output equal to the text therefore proves the shell read the quoted word
        // unchanged and ran nothing else. 20000 is the time-out in milliseconds.
        const auto result = platform.runAndWait ({ "/bin/sh", "-c", "printf %s " + MacPlatform::shellQuote (text) }, 20000);
        EXPECT_EQ (result.exitCode, 0);
        EXPECT_EQ (result.output, text);
    }
}

TEST (MacPlatformQuotingTest, RunAndWaitReportsAMissingProgram)
{
    // A program that cannot start gives started false, exit code -1 and an error naming the first
    // element of the command.
    const auto result = MacPlatform().runAndWait ({ "/nonexistent/vsk/tool", "--pkgs" }, 20000);
    EXPECT_FALSE (result.started);
    EXPECT_EQ (result.exitCode, -1);
    EXPECT_EQ (result.error, "Could not start: /nonexistent/vsk/tool");
}

//==============================================================================
TEST_F (MacPlatformTest, AdminShellEscapesBackslashesBeforeQuotes)
{
    // The raw command holds a\\b in double quotes, which the shell prints as a\b. In the
    // AppleScript string each backslash is doubled first and each double quote then gets a
    // backslash, giving \"a\\\\b\". Escaping the quotes first would have doubled the backslashes
    // placed in front of them as well.
    const auto result = platform.runAdminShell (R"(printf '%s' "a\\b")");
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_EQ (result.output, R"(a\b)");

    // osascript must run exactly once, with two arguments: "-e" and the whole script. The command
    // thus reaches the prompt as one AppleScript string.
    const auto calls = system.calls ("osascript");
    ASSERT_EQ (calls.size(), 1);
    EXPECT_EQ (calls[0], juce::StringArray ("-e", R"(do shell script "printf '%s' \"a\\\\b\"" with administrator privileges)"));
}

TEST_F (MacPlatformTest, AdminShellRunsTheCommandAsAPlainShellWould)
{
    // The command mixes double-quoted escapes, single-quoted backslashes, arithmetic expansion,
    // stderr and a non-zero exit. Traced: "x\"y" gives x"y, 'back\slash' keeps its backslash,
    // "two\\\\" halves its four backslashes to two, and $((1+2)) gives 3. The "err" written to
    // stderr shows up after the line feed, so the output carries both streams, and exit code 4
    // comes through unchanged.
    const juce::String command (R"cmd(printf '[%s]' "x\"y" 'back\slash' "two\\\\" 'single"dq' "$((1+2))"; echo; echo err >&2; exit 4)cmd");
    const auto direct = platform.runAndWait ({ "/bin/sh", "-c", command }, 20000);
    const auto privileged = platform.runAdminShell (command);
    EXPECT_TRUE (privileged.started);
    EXPECT_EQ (privileged.exitCode, 4);
    EXPECT_EQ (privileged.output, direct.output);
    EXPECT_EQ (privileged.output, "[x\"y][back\\slash][two\\\\][single\"dq][3]\nerr\n");
}

TEST_F (MacPlatformTest, AdminShellCarriesEveryHostileTextThroughUnchanged)
{
    for (const auto& text : hostileTexts)
    {
        // Both layers together: shellQuote for the shell inside, then runAdminShell's AppleScript
        // escaping around it. Every text, including those with line feeds, backslashes and both
        // kinds of quote, must print back exactly.
        const auto result = platform.runAdminShell ("printf %s " + MacPlatform::shellQuote (text));
        EXPECT_EQ (result.exitCode, 0);
        EXPECT_EQ (result.output, text);
    }
    expectNoCanary();
}

TEST_F (MacPlatformTest, TheOsascriptStandInRefusesOtherScripts)
{
    // The osascript in the tools folder must refuse each of these scripts, though it accepts the
    // form runAdminShell sends. The four scripts are a dialog, a script without privileges, a
    // string joined with &, and a \n escape inside the string. Each must start yet exit non-zero,
    // and none may leave a canary.
    const auto osascript = SystemTools::paths().osascript;
    for (const auto& script : { juce::String ("display dialog \"hi\""),
                                juce::String ("do shell script \"touch CANARY\""),
                                juce::String ("do shell script \"a\" & \"touch CANARY\" with administrator privileges"),
                                juce::String ("do shell script \"touch CANARY\\n\" with administrator privileges") })
    {
        const auto result = platform.runAndWait ({ osascript, "-e", script }, 20000);
        EXPECT_TRUE (result.started);
        EXPECT_NE (result.exitCode, 0) << script;
    }
    // The accepted form followed by an extra argument "x" must be refused as well.
    EXPECT_NE (platform.runAndWait ({ osascript, "-e", "do shell script \"true\" with administrator privileges", "x" }, 20000).exitCode, 0);
    expectNoCanary();
}

TEST_F (MacPlatformTest, ACancelledPromptRunsNothing)
{
    // From here on the administrator prompt is refused. runAdminShell reports that only through a
    // non-zero exit and "User canceled" in its output, with an empty error. runElevatedAndWait
    // turns it into its own error text and never reaches the installer.
    system.cancelAdminPrompt (true);

    const auto shell = platform.runAdminShell ("touch CANARY");
    EXPECT_TRUE (shell.started);
    EXPECT_NE (shell.exitCode, 0);
    EXPECT_THAT (shell.output.toStdString(), HasSubstr ("User canceled"));
    EXPECT_EQ (shell.error, "");

    const auto install = platform.runElevatedAndWait (vst3Package ("com.vesk.foo", "1.0"), {});
    EXPECT_TRUE (install.started);
    EXPECT_NE (install.exitCode, 0);
    EXPECT_EQ (install.error, "Administrator permission is required.");
    // Nothing reached the installer, so no receipt exists.
    EXPECT_TRUE (system.calls ("installer").isEmpty());
    EXPECT_TRUE (system.receiptIds().isEmpty());
    expectNoCanary();
}

//==============================================================================
TEST_F (MacPlatformTest, InstallsASignedPackageAndRecordsItsReceipts)
{
    const auto package = vst3Package ("com.vesk.foo", "1.2.0");
    // The extra arguments are split on blanks, tabs and line feeds into "-verbose" and "-dumplog",
    // which follow the fixed "-pkg <path> -target /" in the installer call.
    const auto result = platform.runElevatedAndWait (package, "  -verbose\t-dumplog \n");

    EXPECT_TRUE (result.started);
    EXPECT_EQ (result.exitCode, 0) << result.output;
    EXPECT_EQ (result.error, "");
    EXPECT_THAT (result.output.toStdString(), HasSubstr ("installer: The install was successful."));

    const auto installerCalls = system.calls ("installer");
    ASSERT_EQ (installerCalls.size(), 1);
    EXPECT_EQ (installerCalls[0], juce::StringArray ("-pkg", package.getFullPathName(), "-target", "/", "-verbose", "-dumplog"));

    // Files land on the volume at each component's location; the .so file's text "code" shows that
    // its content arrived as built.
    EXPECT_EQ (system.onVolume ("Library/Audio/Plug-Ins/VST3/Foo.vst3/Contents/x86_64-linux/Foo.so").loadFileAsString(), "code");
    EXPECT_TRUE (system.onVolume ("Library/Documentation/Vesk Audio/Foo/Foo Manual.pdf").existsAsFile());

    // receiptIds come back sorted, so ".docs" comes before ".vst3".
    EXPECT_EQ (system.receiptIds(), juce::StringArray ("com.vesk.foo.docs", "com.vesk.foo.vst3"));
    const auto receipt = system.receipt ("com.vesk.foo.vst3");
    ASSERT_TRUE (receipt.has_value());
    EXPECT_EQ (receipt->version, "1.2.0");
    EXPECT_EQ (receipt->location, "Library/Audio/Plug-Ins/VST3");
    // The receipt lists its folders as well as its files, each relative to its location.
    EXPECT_EQ (receipt->files, juce::StringArray ("Foo.vst3", "Foo.vst3/Contents", "Foo.vst3/Contents/Info.plist",
                                                    "Foo.vst3/Contents/x86_64-linux", "Foo.vst3/Contents/x86_64-linux/Foo.so"));

    Manifest manifest;
    manifest.productId = "com.vesk.foo";
    // With only productId set, detection finds both receipts by the "com.vesk.foo." prefix. Both
    // carry 1.2.0, and the detail names com.vesk.foo.vst3, the later of the two sorted ids.
    const auto state = platform.detectInstalled (manifest, {});
    EXPECT_TRUE (state.installed);
    EXPECT_EQ (state.version, "1.2.0");
    EXPECT_EQ (state.detail, "receipt com.vesk.foo.vst3");
}

TEST_F (MacPlatformTest, DetachedInstallAlsoWaitsForTheInstaller)
{
    // Despite its name, runElevatedDetached must return only after the installer is done: the file
    // and the 2.0 receipt are checked right after it returns.
    const auto result = platform.runElevatedDetached (vst3Package ("com.vesk.foo", "2.0"), {});
    EXPECT_EQ (result.exitCode, 0);
    EXPECT_TRUE (system.onVolume ("Library/Audio/Plug-Ins/VST3/Foo.vst3/Contents/Info.plist").existsAsFile());
    EXPECT_EQ (system.receipt ("com.vesk.foo.vst3")->version, "2.0");
}

TEST_F (MacPlatformTest, TheInstallersExitCodeComesThrough)
{
    const auto package = vst3Package ("com.vesk.foo", "1.0");
    // The same package is installed again for each code. setInstallerExitCode makes the installer
    // end with that code, and the platform must pass it through unchanged. The error stays empty,
    // unlike after a refused prompt, and the output carries the installer's "Error" text.
    for (int code : { 2, 5, 9 })
    {
        system.setInstallerExitCode (code);
        const auto result = platform.runElevatedAndWait (package, {});
        EXPECT_TRUE (result.started);
        EXPECT_EQ (result.exitCode, code);
        EXPECT_EQ (result.error, "");
        EXPECT_THAT (result.output.toStdString(), HasSubstr ("installer: Error"));
    }
    // A failed install records no receipt, even after three attempts.
    EXPECT_TRUE (system.receiptIds().isEmpty());
}

TEST_F (MacPlatformTest, AnUnreadablePackageFailsTheInstall)
{
    const auto garbage = work / "garbage.pkg";
    garbage.replaceWithText ("not a package");
    // A file that is not a package and a path with no file both reach the installer: started is
    // true, and the failure shows as the installer's exit code and "Error" output, not as an error
    // of the platform.
    for (const auto& package : { garbage, work / "missing.pkg" })
    {
        const auto result = platform.runElevatedAndWait (package, {});
        EXPECT_TRUE (result.started);
        EXPECT_NE (result.exitCode, 0);
        EXPECT_EQ (result.error, "");
        EXPECT_THAT (result.output.toStdString(), HasSubstr ("installer: Error"));
    }
}

//==============================================================================
TEST_F (MacPlatformTest, ReceiptsForProductKeepOnlyIdsUnderThePrefix)
{
    // Only ids that start with "com.vesk.foo." count. The bare product id, "foobar" (no dot after
    // the id), the id with a leading "x", another product and "Foo" in capitals are all left out.
    // The result is sorted, so ".au" comes before ".vst3".
    for (const auto* id : { "com.vesk.foo.vst3", "com.vesk.foo.au", "com.vesk.foo", "com.vesk.foobar.vst3",
                            "com.vesk.other.vst3", "xcom.vesk.foo.vst3", "com.vesk.Foo.aax" })
        system.addReceipt (id, "1.0");

    EXPECT_EQ (platform.receiptsForProduct ("com.vesk.foo"), juce::StringArray ("com.vesk.foo.au", "com.vesk.foo.vst3"));

    // The log is cleared so the empty-id check sees only its own calls: an empty product id must
    // return nothing without running pkgutil at all.
    system.clearCalls();
    EXPECT_TRUE (platform.receiptsForProduct ("").isEmpty());
    EXPECT_TRUE (system.calls ("pkgutil").isEmpty());
}

TEST_F (MacPlatformTest, BundlePathsOfAReceipt)
{
    // Of these entries, only top-level names ending in lower-case .vst3, .component, .aaxplugin or
    // .pdf are expected back. Entries with a slash (Contents, Inner.vst3, Sub/Deep.vst3),
    // upper-case endings and the .dylib are left out.
    const juce::StringArray files { "Foo.vst3", "Foo.vst3/Contents", "Foo.vst3/Contents/Inner.vst3", "Foo.component",
                                    "Foo.aaxplugin", "Manual.pdf", "Loud.VST3", "Shout.PDF", "libfoo.dylib", "Sub/Deep.vst3" };

    struct Case
    {
        juce::String location, base;
    };
    const auto volume = system.volume().getFullPathName();
    // However many slashes the location has at either end, the base is the volume, one slash, the
    // trimmed location and one slash; an empty location gives the volume and a slash. For example,
    // "//Library/Audio/Plug-Ins/VST3//" yields volume + "/Library/Audio/Plug-Ins/VST3/".
    for (const auto& c : { Case { "Library/Audio/Plug-Ins/VST3", volume + "/Library/Audio/Plug-Ins/VST3/" },
                           Case { "/Library/Audio/Plug-Ins/VST3/", volume + "/Library/Audio/Plug-Ins/VST3/" },
                           Case { "//Library/Audio/Plug-Ins/VST3//", volume + "/Library/Audio/Plug-Ins/VST3/" },
                           Case { "", volume + "/" } })
    {
        SCOPED_TRACE (c.location);
        // Each case adds the same id again, with another location.
        system.addReceipt ("com.vesk.foo.vst3", "1.0", c.location, files);
        EXPECT_EQ (platform.bundlePathsOfReceipt ("com.vesk.foo.vst3"),
                   juce::StringArray (c.base + "Foo.vst3", c.base + "Foo.component", c.base + "Foo.aaxplugin",
                                        c.base + "Manual.pdf"));
    }

    // An id with no receipt gives an empty list.
    EXPECT_TRUE (platform.bundlePathsOfReceipt ("com.vesk.unknown").isEmpty());
}

TEST_F (MacPlatformTest, BundlePathsOfAReceiptOnAVolumeWithoutTrailingSlash)
{
    // Built by hand and stored with putReceipt so the receipt's volume can be set.
    // "/Volumes/Audio" has no trailing slash, yet the result must have exactly one slash before
    // the location.
    standin::Receipt receipt;
    receipt.id = "com.vesk.foo.vst3";
    receipt.volume = "/Volumes/Audio";
    receipt.location = "Plug-Ins";
    receipt.files = { "Foo.vst3" };
    system.state().putReceipt (receipt);
    EXPECT_EQ (platform.bundlePathsOfReceipt (receipt.id), juce::StringArray ("/Volumes/Audio/Plug-Ins/Foo.vst3"));
}

//==============================================================================
TEST_F (MacPlatformTest, DetectionWithoutIdsRunsNoPkgutilAndReliesOnMarkers)
{
    // With no productId and no pkgIds, detection rests on markers alone, and pkgutil must not run,
    // not even for a listing.
    const auto marker = system.onVolume ("Library/Audio/Plug-Ins/VST3/Foo.vst3");
    Manifest manifest;
    manifest.installMacos.markers = { marker.getFullPathName() };

    // Before the marker exists: not installed, empty version, no paths.
    auto state = platform.detectInstalled (manifest, {});
    EXPECT_FALSE (state.installed);
    EXPECT_EQ (state.version, "");
    EXPECT_TRUE (state.paths.isEmpty());

    // A marker may be a folder. Once it exists, the product counts as installed with version
    // "unknown", the marker's path, and an empty detail, since no receipt was read.
    marker.createDirectory();
    state = platform.detectInstalled (manifest, {});
    EXPECT_TRUE (state.installed);
    EXPECT_EQ (state.version, "unknown");
    EXPECT_EQ (state.paths, juce::StringArray (marker.getFullPathName()));
    EXPECT_EQ (state.detail, "");

    EXPECT_TRUE (system.calls ("pkgutil").isEmpty());
}

TEST_F (MacPlatformTest, DetectionQueriesEachListedReceiptOnce)
{
    system.addReceipt ("com.vesk.foo.vst3", "1.0");
    system.addReceipt ("com.vesk.foo.au", "1.0");
    Manifest manifest;
    manifest.productId = "com.vesk.foo";
    // com.vesk.foo.vst3 is reached both through pkgIds and through the prefix, yet must be queried
    // only once. com.vesk.legacy is named but is absent from the listing.
    manifest.installMacos.pkgIds = { "com.vesk.foo.vst3", "com.vesk.legacy" };

    const auto state = platform.detectInstalled (manifest, {});
    EXPECT_TRUE (state.installed);
    // The expectations fit listed ids being read first (vst3), then prefix matches not yet seen
    // (au), with the detail naming the last receipt found.
    EXPECT_EQ (state.detail, "receipt com.vesk.foo.au");

    // com.vesk.legacy is not in the listing, so there is no receipt to read.
    juce::StringArray queried;
    for (const auto& call : system.calls ("pkgutil"))
        if (call[0] == "--pkg-info")
            queried.add (call[1]);
    // Sorted case-sensitively (false), so the comparison does not depend on the order in which the
    // queries ran.
    queried.sort (false);
    EXPECT_EQ (queried, juce::StringArray ("com.vesk.foo.au", "com.vesk.foo.vst3"));
}

// Products looked at together find exactly what each finds alone, with one listing of the
// receipts between them and one query per receipt that a product can own.
TEST_F (MacPlatformTest, DetectingSeveralProductsListsTheReceiptsOnce)
{
    // com.vesk.shared has an empty version, com.vesk.Upper differs only in case from the id that
    // e's manifest names, and com.other.synth belongs to no manifest.
    for (const auto& [id, version] : { std::pair<const char*, const char*> { "com.vesk.a.vst3", "1.0" }, { "com.vesk.a.au", "1.1" },
                                       { "com.vesk.b.vst3", "2.0" }, { "com.vesk.shared", "" }, { "com.vesk.Upper", "3.0" },
                                       { "com.other.synth", "9.0" } })
        system.addReceipt (id, version);
    const auto marker = system.onVolume ("Library/Audio/Plug-Ins/VST3/D.vst3");
    ASSERT_TRUE (marker.createDirectory());

    const auto manifestOf = [] (const juce::String& productId, const juce::StringArray& pkgIds, const juce::StringArray& markers)
    {
        Manifest manifest;
        manifest.productId = productId;
        manifest.installMacos.pkgIds = pkgIds;
        manifest.installMacos.markers = markers;
        return manifest;
    };
    // Traced against the expected rows. a names a.vst3 (1.0) and its prefix adds a.au (1.1), read
    // last, so 1.1. b names shared (no version) and the missing gone, then its prefix adds b.vst3,
    // so 2.0 from b.vst3. c has neither ids nor markers. d has only its marker, so "unknown" and
    // no detail. The empty product id claims nothing by prefix and gets shared, which has no
    // version, so "unknown". e's "com.vesk.upper" is not found.
    const juce::Array<Manifest> manifests {
        manifestOf ("com.vesk.a", { "com.vesk.a.vst3" }, {}),
        manifestOf ("com.vesk.b", { "com.vesk.shared", "com.vesk.gone" }, {}),
        manifestOf ("com.vesk.c", {}, {}),
        manifestOf ("com.vesk.d", {}, { marker.getFullPathName() }),
        manifestOf ("", { "com.vesk.shared" }, {}),
        manifestOf ("com.vesk.e", { "com.vesk.upper" }, {}),
    };
    struct Expected
    {
        bool installed;
        juce::String version, detail;
    };
    const Expected expected[] = {
        { true, "1.1", "receipt com.vesk.a.au" },
        { true, "2.0", "receipt com.vesk.b.vst3" },
        { false, "", "" },
        { true, "unknown", "" },
        { true, "unknown", "receipt com.vesk.shared" },
        { false, "", "" }, // the stand-in, unlike a Mac's own volume, tells the letter case apart
    };

    system.clearCalls();
    // The second argument is the account's product ids, empty here as in the single-product tests.
    const auto states = platform.detectInstalledAll (manifests, {});
    const auto calls = system.calls ("pkgutil");
    ASSERT_EQ (states.size(), manifests.size());

    for (int i = 0; i < manifests.size(); ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (states[i].installed, expected[i].installed);
        EXPECT_EQ (states[i].version, expected[i].version);
        EXPECT_EQ (states[i].detail, expected[i].detail);
        // Each product is also detected alone and must give the same fields, paths included, so
        // sharing one listing changes no result.
        const auto alone = platform.detectInstalled (manifests[i], {});
        EXPECT_EQ (alone.installed, states[i].installed);
        EXPECT_EQ (alone.version, states[i].version);
        EXPECT_EQ (alone.detail, states[i].detail);
        EXPECT_EQ (alone.paths, states[i].paths);
    }

    int listings = 0;
    juce::StringArray queried;
    for (const auto& call : calls)
    {
        listings += call[0] == "--pkgs" ? 1 : 0;
        if (call[0] == "--pkg-info")
            queried.add (call[1]);
    }
    queried.sort (false);
    // One "--pkgs" listing serves all six manifests, plus one "--pkg-info" per id that is in the
    // listing and that some product can own. com.vesk.shared is queried once though two manifests
    // name it, and com.vesk.gone never. com.vesk.upper is queried because the listing's
    // com.vesk.Upper counted as a match for it, while the query itself finds no receipt.
    EXPECT_EQ (listings, 1);
    EXPECT_EQ (queried, juce::StringArray ("com.vesk.a.au", "com.vesk.a.vst3", "com.vesk.b.vst3", "com.vesk.shared", "com.vesk.upper"));
}

// A caller that gives up raises the stop flag: each query can take pkgutil's whole time-out, so
// none starts after it, and the caller waits only for those already under way.
TEST_F (MacPlatformTest, DetectionStartsNoQueryOnceItsStopIsRaised)
{
    // Raises the flag once a run with the given first argument has ended.
    struct StoppingPlatform : MacPlatform
    {
        // Runs the real command first and raises stop afterwards, so the run that raises the flag
        // is itself recorded, and each case can tell which runs came after it.
        ProcessResult runAndWait (const juce::StringArray& command, int timeoutMs) override
        {
            auto result = MacPlatform::runAndWait (command, timeoutMs);
            // command[0] is the tool's path, so command[1] is the first argument: "--pkgs" for a
            // listing, "--pkg-info" for a query.
            if (command[1] == raisedBy)
                stop = true;
            return result;
        }

        juce::String raisedBy;
        // detectInstalledAll takes its address as the stop flag.
        std::atomic<bool> stop { false };
    };

    juce::Array<Manifest> manifests;
    // Each product gets a .vst3 and a .au receipt. pkgIds names the .au one and the prefix reaches
    // both, so each of the two ids is queried once per product.
    for (const auto* id : { "com.vesk.a", "com.vesk.b", "com.vesk.c", "com.vesk.d", "com.vesk.e" })
    {
        system.addReceipt (juce::String (id) + ".vst3", "1.0");
        Manifest manifest;
        manifest.productId = id;
        manifest.installMacos.pkgIds = { juce::String (id) + ".au" };
        manifests.add (manifest);
        system.addReceipt (juce::String (id) + ".au", "1.0");
    }

    // Traced: a flag never raised gives 1 listing and 10 queries (5 products times 2 receipts). A
    // flag raised before the call stops even the listing. A flag raised by the listing leaves no
    // query after it.
    const struct
    {
        const char* label;
        bool raisedBefore;
        juce::String raisedBy;
        juce::StringArray runs; // the first argument of each pkgutil run
    } cases[] = {
        { "never raised", false, {}, { "--pkgs", "--pkg-info", "--pkg-info", "--pkg-info", "--pkg-info", "--pkg-info",
                                       "--pkg-info", "--pkg-info", "--pkg-info", "--pkg-info", "--pkg-info" } },
        { "raised before", true, {}, {} },
        { "raised by the listing", false, "--pkgs", { "--pkgs" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        StoppingPlatform stopping;
        stopping.raisedBy = c.raisedBy;
        stopping.stop = c.raisedBefore;
        // Cleared for each case, so runs counts only this case's pkgutil calls.
        system.clearCalls();

        const auto states = stopping.detectInstalledAll (manifests, {}, &stopping.stop);
        // Even when stopped, the call returns one state per manifest.
        EXPECT_EQ (states.size(), manifests.size());

        juce::StringArray runs;
        for (const auto& call : system.calls ("pkgutil"))
            runs.add (call[0]);
        EXPECT_EQ (runs, c.runs);
    }
}

TEST_F (MacPlatformTest, DetectionTakesTheVersionOfTheLastReceiptThatHasOne)
{
    // a and b have versions, while noversion has an empty one.
    system.addReceipt ("com.vesk.a", "1.0");
    system.addReceipt ("com.vesk.b", "1.1");
    system.addReceipt ("com.vesk.noversion", "");

    struct Case
    {
        juce::StringArray ids;
        bool installed;
        juce::String version, detail;
    };
    // Traced: {a, b} gives 1.1 from b and {b, a} gives 1.0 from a, so the order of the list
    // decides, not the higher version. {a, noversion} takes 1.0 from a but names noversion, the
    // last receipt found. {noversion} alone gives "unknown". Missing ids are skipped; when only
    // missing ids are listed, the product is not installed and version and detail are empty.
    for (const auto& c : { Case { { "com.vesk.a", "com.vesk.b" }, true, "1.1", "receipt com.vesk.b" },
                           Case { { "com.vesk.b", "com.vesk.a" }, true, "1.0", "receipt com.vesk.a" },
                           Case { { "com.vesk.a", "com.vesk.noversion" }, true, "1.0", "receipt com.vesk.noversion" },
                           Case { { "com.vesk.noversion" }, true, "unknown", "receipt com.vesk.noversion" },
                           Case { { "com.vesk.missing", "com.vesk.b", "com.vesk.gone" }, true, "1.1", "receipt com.vesk.b" },
                           Case { { "com.vesk.missing" }, false, "", "" } })
    {
        SCOPED_TRACE (c.ids.joinIntoString (","));
        Manifest manifest;
        manifest.installMacos.pkgIds = c.ids;
        const auto state = platform.detectInstalled (manifest, {});
        EXPECT_EQ (state.installed, c.installed);
        EXPECT_EQ (state.version, c.version);
        EXPECT_EQ (state.detail, c.detail);
    }
}

TEST_F (MacPlatformTest, DetectionKeepsHomeMarkersAsWritten)
{
    TempHome home;
    // The expectations require "~" in a marker to be read against home.path(); only Foo.vst3 is
    // made there.
    home.path().getChildFile ("Library/Audio/Plug-Ins/VST3/Foo.vst3").createDirectory();
    Manifest manifest;
    manifest.installMacos.markers = { "~/Library/Audio/Plug-Ins/VST3/Missing.vst3", "~/Library/Audio/Plug-Ins/VST3/Foo.vst3",
                                      "Library/Audio/Plug-Ins/VST3/Foo.vst3", "" };

    // Only the existing home marker counts, and it is reported as written, tilde and all. The
    // missing one, the relative one and the empty one add nothing.
    const auto state = platform.detectInstalled (manifest, {});
    EXPECT_TRUE (state.installed);
    EXPECT_EQ (state.version, "unknown");
    EXPECT_EQ (state.paths, juce::StringArray ("~/Library/Audio/Plug-Ins/VST3/Foo.vst3"));
}

//==============================================================================
TEST_F (MacPlatformTest, SignatureChecks)
{
    // createIdentity's last two flags: the third set to false gives a package that spctl rejects
    // (the "not notarized" row), and the fourth set to false gives one whose key pkgutil does not
    // trust (the "untrusted key" row).
    const auto unnotarized = system.createIdentity ("Vesk Audio", vendorTeam, false);
    const auto stranger = system.createIdentity ("Vesk Audio", vendorTeam, true, false);
    const auto otherTeam = system.createIdentity ("Other Maker", "OTHER98765", true);

    const auto component = StandInSystem::component ("com.vesk.foo.vst3", "1.0", "Library/Audio/Plug-Ins/VST3",
                                                     { { "Foo.vst3/Contents/Info.plist", "plist" } });
    const auto good = system.buildPackage ("good.pkg", { component }, &vendor);
    const auto unsignedPackage = system.buildPackage ("unsigned.pkg", { component }, nullptr);
    const auto tampered = system.tamperedCopy (good);
    const auto untrusted = system.buildPackage ("untrusted.pkg", { component }, &stranger);
    const auto other = system.buildPackage ("other.pkg", { component }, &otherTeam);
    // A package of another team whose file name carries the vendor's team in parentheses.
    const auto disguised = system.buildPackage ("Comp (" + vendorTeam + ").pkg", { component }, &otherTeam);
    // An identity of another team whose common name carries the vendor's team, as an issuer line
    // would show it.
    const auto namedLikeAnIssuer = system.createIdentity ("Vesk (" + vendorTeam + ") Audio", "OTHER98765", true);
    const auto nameWithTeam = system.buildPackage ("issuer.pkg", { component }, &namedLikeAnIssuer);
    const auto notNotarized = system.buildPackage ("unnotarized.pkg", { component }, &unnotarized);
    const auto garbage = work / "garbage.pkg";
    garbage.replaceWithText ("not a package");

    struct Case
    {
        const char* name;
        juce::File package;
        juce::String expectedTeam;
        bool ok;
        juce::String detailStart;
        bool spctlRuns;
    };
    // detailStart is what the detail must begin with, and spctlRuns says whether spctl may run.
    // Traced: pkgutil failures and team mismatches end before spctl, so only the two rows for the
    // vendor's good package and "not notarized" reach it. A team that is only a prefix of the
    // vendor's fails. An empty expected team still requires the vendor's own team, so "other team,
    // none expected" fails too.
    const Case cases[] = {
        { "notarized, expected team", good, vendorTeam, true, "pkgutil + spctl accepted: ", true },
        { "notarized, no team expected", good, "", true, "pkgutil + spctl accepted: ", true },
        { "unsigned", unsignedPackage, vendorTeam, false, notSignedDetail, false },
        { "tampered", tampered, vendorTeam, false, notSignedDetail, false },
        { "untrusted key", untrusted, vendorTeam, false, notSignedDetail, false },
        { "not a package", garbage, vendorTeam, false, notSignedDetail, false },
        { "missing file", work / "missing.pkg", "", false, notSignedDetail, false },
        { "other team", other, vendorTeam, false, "signed by an unexpected team", false },
        { "team id only a prefix", good, vendorTeam.dropLastCharacters (1), false, "signed by an unexpected team", false },
        { "other team, none expected: the vendor's team is", other, "", false, "signed by an unexpected team", false },
        { "other team, the expected team in the file name", disguised, vendorTeam, false, "signed by an unexpected team", false },
        { "other team, the expected team in the signer's name", nameWithTeam, vendorTeam, false, "signed by an unexpected team", false },
        { "not notarized", notNotarized, vendorTeam, false, "Gatekeeper rejected the package: ", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        system.clearCalls();
        SignatureInfo expected;
        expected.teamId = c.expectedTeam;
        // Every row asks for notarization.
        expected.notarized = true;
        // Starts as "stale", so a passing StartsWith proves the call replaced the detail in every
        // outcome.
        juce::String detail ("stale");

        EXPECT_EQ (platform.verifyInstallerSignature (c.package, expected, detail), c.ok);
        EXPECT_THAT (detail.toStdString(), StartsWith (c.detailStart.toStdString()));
        EXPECT_EQ (system.calls ("spctl").size(), c.spctlRuns ? 1 : 0);
    }

    juce::String detail;
    // On success the detail is the prefix followed by spctl's whole output: the path with ":
    // accepted", the source line, and the origin line with the signer's name and the team in
    // parentheses. A default SignatureInfo is enough for the vendor's package to pass.
    ASSERT_TRUE (platform.verifyInstallerSignature (good, {}, detail));
    EXPECT_EQ (detail, "pkgutil + spctl accepted: " + good.getFullPathName()
                           + ": accepted\nsource=Notarized Developer ID\norigin=Developer ID Installer: Vesk Audio (" + vendorTeam + ")");
    // With the same default SignatureInfo, a package that spctl rejects still fails.
    ASSERT_FALSE (platform.verifyInstallerSignature (notNotarized, {}, detail));
    EXPECT_THAT (detail.toStdString(), HasSubstr ("rejected"));
}

//==============================================================================
TEST_F (MacPlatformTest, UninstallRemovesBundlesAndPathsAndForgetsReceiptsInOneRun)
{
    // Installs first, so the product's docs and vst3 receipts and files really exist.
    ASSERT_EQ (platform.runElevatedAndWait (vst3Package ("com.vesk.foo", "1.0"), {}).exitCode, 0);
    system.addReceipt ("com.vesk.oldfoo", "0.9");
    system.addReceipt ("com.vesk.bar.vst3", "3.0");
    system.addReceipt ("com.apple.pkg.CoreAudio", "1.0");
    system.addReceipt ("com.other.vendor.synth", "1.0");
    const auto presets = system.onVolume ("Library/Application Support/Vesk Audio/Foo");
    presets.getChildFile ("Factory/Preset 1.vstpreset").create();

    Manifest manifest;
    manifest.productId = "com.vesk.foo";
    manifest.installMacos.pkgIds = { "com.vesk.oldfoo" };
    // A removePaths entry that does not exist is not reported as skipped.
    manifest.uninstallMacos.removePaths = { presets.getFullPathName(), "/nonexistent/vesk/Foo.vst3" };
    // Only its own: those it installs and those named under its id.
    manifest.uninstallMacos.forgetPkgIds = { "com.vesk.oldfoo", "com.vesk.foo.never-installed", "com.apple.pkg.CoreAudio",
                                             "com.other.vendor.synth", "com.vesk.foo", "com.vesk.foobar.vst3", "com.vesk.bar.vst3" };
    // Cleared so the calls checked below are the uninstall's alone.
    system.clearCalls();

    juce::String error;
    juce::StringArray skipped, keptReceipts;
    // keptReceipts lists, in manifest order, each forget id that is not the product's, with its
    // reason. Traced: com.vesk.oldfoo is the product's because pkgIds names it, and
    // com.vesk.foo.never-installed is because it lies under "com.vesk.foo.". The bare id
    // "com.vesk.foo", "foobar", bar, and the system's and the other vendor's ids are kept.
    EXPECT_TRUE (platform.uninstall (manifest, {}, {}, error, &skipped, &keptReceipts));
    EXPECT_EQ (error, "");
    EXPECT_EQ (skipped, juce::StringArray());
    EXPECT_EQ (keptReceipts, juce::StringArray ("com.apple.pkg.CoreAudio (not one of the product's receipts)",
                                                  "com.other.vendor.synth (not one of the product's receipts)",
                                                  "com.vesk.foo (not one of the product's receipts)",
                                                  "com.vesk.foobar.vst3 (not one of the product's receipts)",
                                                  "com.vesk.bar.vst3 (not one of the product's receipts)"));

    EXPECT_FALSE (system.onVolume ("Library/Audio/Plug-Ins/VST3/Foo.vst3").exists());
    EXPECT_FALSE (system.onVolume ("Library/Documentation/Vesk Audio/Foo/Foo Manual.pdf").exists());
    // Readme.txt is listed by the docs receipt, but of a receipt's entries only bundles and .pdf
    // files are removed.
    EXPECT_TRUE (system.onVolume ("Library/Documentation/Vesk Audio/Foo/Readme.txt").exists()) << "not a bundle or document";
    EXPECT_FALSE (presets.exists());
    // Only the product's own receipts are gone; every receipt kept above is still there.
    EXPECT_EQ (system.receiptIds(), juce::StringArray ("com.apple.pkg.CoreAudio", "com.other.vendor.synth", "com.vesk.bar.vst3"));

    // Bundles, removePaths and forgetting all go through one administrator request.
    EXPECT_EQ (system.calls ("osascript").size(), 1);
    juce::StringArray forgotten;
    for (const auto& call : system.calls ("pkgutil"))
        if (call[0] == "--forget")
            forgotten.add (call[1]);
    // --forget runs first for the product's forget ids in manifest order, never-installed included
    // although it has no receipt, then for its installed receipts.
    EXPECT_EQ (forgotten, juce::StringArray ("com.vesk.oldfoo", "com.vesk.foo.never-installed", "com.vesk.foo.docs",
                                               "com.vesk.foo.vst3"));

    // After the uninstall, the product reads as not installed.
    EXPECT_FALSE (platform.detectInstalled (manifest, {}).installed);
}

TEST_F (MacPlatformTest, UninstallWithNothingToDoAsksNothing)
{
    Manifest manifest;
    manifest.productId = "com.vesk.foo";
    // Both entries name nothing that exists and the product has no receipts, so there is nothing
    // to do: success, with no password prompt.
    manifest.uninstallMacos.removePaths = { "/nonexistent/vesk/Foo.vst3", "~/nonexistent/vesk" };

    juce::String error;
    EXPECT_TRUE (platform.uninstall (manifest, {}, {}, error));
    EXPECT_EQ (error, "");
    EXPECT_TRUE (system.calls ("osascript").isEmpty());
}

TEST_F (MacPlatformTest, UninstallExpandsTheHomeFolder)
{
    TempHome home;
    const auto presets = home.path().getChildFile ("Library/Application Support/Vesk Audio/Foo");
    presets.getChildFile ("preset.txt").create();
    Manifest manifest;
    manifest.uninstallMacos.removePaths = { "~/Library/Application Support/Vesk Audio/Foo" };

    juce::String error;
    EXPECT_TRUE (platform.uninstall (manifest, {}, {}, error));
    EXPECT_FALSE (presets.exists());
    // Only the named folder goes; its parent stays.
    EXPECT_TRUE (home.path().getChildFile ("Library/Application Support/Vesk Audio").isDirectory());

    const auto calls = system.calls ("osascript");
    ASSERT_EQ (calls.size(), 1);
    // The helper gets the home folder through --home and each path as its own single-quoted
    // argument, with "~" already expanded.
    EXPECT_THAT (calls[0][1].toStdString(), HasSubstr ("/vsk-remove --home '" + home.path().getFullPathName().toStdString()
                                                       + "' '" + presets.getFullPathName().toStdString() + "'"));
}

TEST_F (MacPlatformTest, UninstallWithACancelledPromptChangesNothing)
{
    ASSERT_EQ (platform.runElevatedAndWait (vst3Package ("com.vesk.foo", "1.0"), {}).exitCode, 0);
    system.cancelAdminPrompt (true);
    Manifest manifest;
    manifest.productId = "com.vesk.foo";

    juce::String error;
    // The refused prompt makes the uninstall fail with the same error text as the install, and
    // nothing changes: the bundle folder and both receipts remain.
    EXPECT_FALSE (platform.uninstall (manifest, {}, {}, error));
    EXPECT_EQ (error, "Administrator permission is required.");
    EXPECT_TRUE (system.onVolume ("Library/Audio/Plug-Ins/VST3/Foo.vst3").isDirectory());
    EXPECT_EQ (system.receiptIds().size(), 2);
}

TEST_F (MacPlatformTest, UninstallNeverRemovesTheHomeFolderOrWhatHoldsIt)
{
    // HOME lies deep inside a temporary folder, so even a faulty guard could only harm that folder.
    const auto home = work.path().getChildFile ("outer/users/me");
    home.getChildFile ("Documents/keep.txt").create();
    // With HOME set to this nested folder, "~" in the entries is expected to mean it.
    ScopedEnv homeVariable ("HOME", home.getFullPathName());
    const auto plugin = home.getChildFile ("Library/Audio/Plug-Ins/VST3/Foo.vst3");
    plugin.createDirectory();

    Manifest manifest;
    // In order, the entries are: the home folder as "~" and as "~/", its parent, the folder two
    // levels above it, the home folder reached through "Documents/..", a relative path, and a
    // bundle inside the home folder, which is the only one allowed to go.
    manifest.uninstallMacos.removePaths = { "~", "~/", home.getParentDirectory().getFullPathName(),
                                            work.path().getChildFile ("outer").getFullPathName(),
                                            home.getFullPathName() + "/Documents/..", "relative/Foo.vst3",
                                            "~/Library/Audio/Plug-Ins/VST3/Foo.vst3" };

    system.addReceipt ("com.vesk.foo.vst3", "1.0");
    manifest.productId = "com.vesk.foo";

    // What it may remove goes; what it may not stays, with its receipts, and the uninstall fails.
    juce::String error;
    juce::StringArray skipped;
    // skipped gets one line per refused entry.
    EXPECT_FALSE (platform.uninstall (manifest, {}, {}, error, &skipped));
    EXPECT_FALSE (plugin.exists());
    EXPECT_TRUE (home.getChildFile ("Documents/keep.txt").existsAsFile());
    // Something was left, so the receipt stays, even though the bundle went.
    EXPECT_EQ (system.receiptIds(), juce::StringArray ("com.vesk.foo.vst3"));
    // The error names every refused entry as written, joined by ", ".
    EXPECT_EQ (error, "Some files were left in place: ~, ~/, " + home.getParentDirectory().getFullPathName() + ", "
                          + work.path().getChildFile ("outer").getFullPathName() + ", " + home.getFullPathName() + "/Documents/.., "
                          + "relative/Foo.vst3");
    EXPECT_EQ (skipped.size(), 6);
    EXPECT_EQ (skipped[5], "relative/Foo.vst3 (not an absolute path)") << "it names no place, so nothing proves it absent";
}

namespace
{
// The real path of what the text names, or of the nearest folder above it that exists.
juce::String realPathNear (juce::File file)
{
    // Climbs to the nearest existing folder, stopping at the root, so realpath has something to
    // resolve. A path whose end is missing is thus judged by where its existing part really lies.
    while (! file.exists() && ! file.isRoot())
        file = file.getParentDirectory();
    char resolved[PATH_MAX];
    // realpath resolves links, "." and ".." into the PATH_MAX buffer it needs. A failure gives
    // empty text, which isInside never accepts.
    return ::realpath (file.getFullPathName().toRawUTF8(), resolved) != nullptr ? juce::String (resolved) : juce::String();
}

bool isInside (const juce::String& path, const juce::File& folder)
{
    // The added slash keeps a sibling such as "/tmp/ab" from counting as inside "/tmp/a", and
    // keeps the folder from counting as inside itself.
    return path.startsWith (folder.getFullPathName() + "/");
}
} // namespace

// Each hostile entry gets a world of its own: a home folder deep inside a scratch folder, the
// stand-ins' volume in another, and a working folder below the home folder (where JUCE would
// resolve "/../.."). Before anything runs, every entry must name a place inside those two
// folders, however it is read, so even a faulty guard could only harm them.
TEST (MacPlatformRemovalTest, HostileEntriesRemoveNothingOutsideTheProductsFolders)
{
    const auto previousWorkingFolder = juce::File::getCurrentWorkingDirectory();
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    const juce::String vst3 = "Library/Audio/Plug-Ins/VST3";

    // World's members are built in order: scratch, system, home inside scratch, then HOME set to
    // home, so each initializer sees what it needs; destruction runs the other way.
    struct World
    {
        TempDir scratch;
        StandInSystem system;
        juce::File home = scratch / "outer/users/me";
        ScopedEnv homeVariable { "HOME", home.getFullPathName() };
        juce::String volume = system.volume().getFullPathName();
    };

    // Traced: the first eight entries name the home folder's parent through a leading "//", the
    // home folder through the Up link, "/../.." read from the working folder, real folders in the
    // home folder, and the shared plug-in folders written three ways; each stays and the uninstall
    // fails. "climbing out" passes through VST3 folders that do not exist in the home folder, so
    // it names nothing and succeeds. "Link.vst3/" removes the link itself and keeps its target.
    // "//" before Foo.vst3 still removes the bundle.
    const struct
    {
        const char* label;
        std::function<juce::String (const World&)> entry;
        juce::String gone; // relative to the volume; empty: nothing may go
        bool left = true;  // something is there and stays: the uninstall fails
    } cases[] = {
        { "leading // before the home folder's parent", [] (auto& w) { return "/" + w.home.getParentDirectory().getFullPathName(); }, {} },
        { "a link among the folders", [&] (auto& w) { return w.volume + "/" + vst3 + "/Up/users/me"; }, {} },
        { "/../.. from the working folder", [] (auto&) { return juce::String ("/../.."); }, {} },
        { "a real folder two levels down", [] (auto&) { return juce::String ("~/Documents"); }, {} },
        { "the user's Library", [] (auto&) { return juce::String ("~/Library"); }, {} },
        { "a shared plug-in folder itself", [] (auto& w) { return w.volume + "/Library/Audio/Plug-Ins/Components"; }, {} },
        { "a shared plug-in folder with a trailing slash", [&] (auto& w) { return w.volume + "/" + vst3 + "/"; }, {} },
        { "/./ inside", [] (auto& w) { return w.volume + "/Library/Audio/Plug-Ins/./VST3"; }, {} },
        { "climbing out of the home folder", [&] (auto&) { return "~/" + vst3 + "/../../../../Documents"; }, {}, false }, // its way does not exist
        { "a link as the last part", [&] (auto& w) { return w.volume + "/" + vst3 + "/Link.vst3/"; }, vst3 + "/Link.vst3", false },
        { "repeated slashes before a product's bundle", [&] (auto& w) { return "//" + w.volume + "//" + vst3 + "/Foo.vst3"; }, vst3 + "/Foo.vst3", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        World world;
        const auto& home = world.home;
        const auto volume = world.system.volume();
        // Files that must survive every case: in the home folder's Documents, Library and Music,
        // in the outer folder, and inside another component and another VST3 bundle on the volume.
        const juce::StringArray keep { home.getChildFile ("Documents/keep.txt").getFullPathName(),
                                       home.getChildFile ("Library/keep.txt").getFullPathName(),
                                       home.getChildFile ("Music/keep.txt").getFullPathName(),
                                       (world.scratch / "outer/keep.txt").getFullPathName(),
                                       volume.getChildFile ("Library/Audio/Plug-Ins/Components/Other.component/keep").getFullPathName(),
                                       volume.getChildFile (vst3 + "/Other.vst3/keep").getFullPathName() };
        for (const auto& path : keep)
            ASSERT_TRUE (juce::File (path).create());
        ASSERT_TRUE (volume.getChildFile (vst3 + "/Foo.vst3/Contents/Info.plist").create());
        // Up links to the outer folder, so VST3/Up/users/me is the home folder reached by another
        // way.
        ASSERT_EQ (::symlink ((world.scratch / "outer").getFullPathName().toRawUTF8(),
                              volume.getChildFile (vst3 + "/Up").getFullPathName().toRawUTF8()), 0);
        // Link.vst3 looks like a bundle but links to the home folder's Documents.
        ASSERT_EQ (::symlink (home.getChildFile ("Documents").getFullPathName().toRawUTF8(),
                              volume.getChildFile (vst3 + "/Link.vst3").getFullPathName().toRawUTF8()), 0);
        // The working folder lies inside the home folder, so a path read against it still lands
        // inside the scratch folder.
        const auto workingFolder = home.getChildFile ("Music/work");
        ASSERT_TRUE (workingFolder.createDirectory());
        ASSERT_TRUE (workingFolder.setAsCurrentWorkingDirectory());

        // The check before anything is removed.
        const auto entry = c.entry (world);
        auto folded = entry;
        // Folds runs of slashes into one, as path resolution treats them, before JUCE reads the
        // entry.
        while (folded.contains ("//"))
            folded = folded.replace ("//", "/");
        const auto asJuceReadsIt = juce::File (folded).getFullPathName();
        // Before any removal, each world folder must sit in the system temp folder with the
        // "vsk-test-" prefix. Both readings of the entry, JUCE's and the real path of its nearest
        // existing part, must land inside one of those folders.
        for (const auto& folder : { world.scratch.path(), world.system.root() })
            ASSERT_TRUE (isInside (folder.getFullPathName(), temp) && folder.getFileName().startsWith ("vsk-test-"));
        for (const auto& path : { asJuceReadsIt, realPathNear (juce::File (asJuceReadsIt)) })
            ASSERT_TRUE (isInside (path, world.scratch.path()) || isInside (path, world.system.root())) << path;
        ASSERT_TRUE (isInside (juce::File::getCurrentWorkingDirectory().getFullPathName(), world.scratch.path()));

        Manifest manifest;
        manifest.uninstallMacos.removePaths = { entry };
        juce::String error;
        // Succeeds exactly when nothing is left; an entry that was left is named as written in the
        // error.
        EXPECT_EQ (MacPlatform().uninstall (manifest, {}, {}, error), ! c.left) << error;
        EXPECT_EQ (error, c.left ? "Some files were left in place: " + entry : juce::String());

        for (const auto& path : keep)
            EXPECT_TRUE (juce::File (path).existsAsFile()) << path;
        // Foo.vst3 and the Link.vst3 link are gone only in the cases that name them, and the VST3
        // folder itself always stays.
        EXPECT_EQ (volume.getChildFile (vst3 + "/Foo.vst3/Contents/Info.plist").existsAsFile(), c.gone != vst3 + "/Foo.vst3");
        EXPECT_EQ (volume.getChildFile (vst3 + "/Link.vst3").isSymbolicLink(), c.gone != vst3 + "/Link.vst3");
        EXPECT_TRUE (volume.getChildFile (vst3).isDirectory());

        // Restored before World is destroyed, since the working folder lies inside its scratch
        // folder.
        ASSERT_TRUE (previousWorkingFolder.setAsCurrentWorkingDirectory());
    }
}

//==============================================================================
// Ids, paths and arguments from outside reach the installer, rm and pkgutil as one argument
// each, through the shell and the AppleScript string, and never run a command of their own.
TEST_F (MacPlatformTest, HostileTextsReachTheToolsAsSingleArgumentsAndRunNothing)
{
    for (int i = 0; i < hostileTexts.size(); ++i)
    {
        const auto& text = hostileTexts[i];
        SCOPED_TRACE (text);
        // Text with a line feed is kept out of receipt ids and file names, since receipts and
        // listings hold one entry per line. It still goes into the package's name, the extra
        // arguments and the path to remove.
        const bool fitsOnALine = ! text.containsChar ('\n');
        // One product id per text, so each text's receipts and files do not mix with earlier ones.
        const auto productId = "com.vesk.p" + juce::String (i);
        const auto componentId = productId + "." + text;
        const auto forgetId = productId + ".old." + text;
        system.clearCalls();

        // Install: a hostile package file name and hostile extra arguments.
        juce::Array<standin::PackageComponent> components;
        if (fitsOnALine) // receipts and file listings are one line per entry
            components.add (StandInSystem::component (componentId, "1.0", "Library/Audio/Plug-Ins/VST3",
                                                      { { "Foo " + text + ".vst3/Contents/Info.plist", "x" } }));
        else
            components.add (StandInSystem::component (productId + ".vst3", "1.0", "Library/Audio/Plug-Ins/VST3",
                                                      { { "Foo.vst3/Contents/Info.plist", "x" } }));
        // The package's own file name carries the text too.
        const auto package = system.buildPackage ("Foo " + text + ".pkg", components, &vendor);
        const auto extra = "-verbose " + text;

        const auto install = platform.runElevatedAndWait (package, extra);
        EXPECT_EQ (install.exitCode, 0) << install.output;
        const auto installerCalls = system.calls ("installer");
        ASSERT_EQ (installerCalls.size(), 1);
        // The installer must get the package path as one argument and the extra text split on
        // blanks only. "a; touch CANARY" therefore arrives as three separate words and never as a
        // command.
        auto expectedArguments = juce::StringArray ("-pkg", package.getFullPathName(), "-target", "/");
        expectedArguments.addArray (words (extra));
        EXPECT_EQ (installerCalls[0], expectedArguments);

        const auto installedId = fitsOnALine ? componentId : productId + ".vst3";
        // The prefix search must find the receipt, whatever the text does to the id's last label.
        EXPECT_EQ (platform.receiptsForProduct (productId), juce::StringArray (installedId));

        // Uninstall: a hostile folder to remove next to a decoy that a split word would hit,
        // a hostile id to forget, and the hostile bundle named by the receipt.
        const auto hostileFolder = system.onVolume ("Library/Application Support/Vesk Audio/Dir " + text);
        // The hostile folder holds a file, so its removal can be observed.
        hostileFolder.getChildFile ("inside").create();
        // The decoy is named like the hostile folder up to its first blank, so a path split at
        // that blank would hit this folder.
        const auto decoy = system.onVolume ("Library/Application Support/Vesk Audio/Dir");
        decoy.getChildFile ("keep").create();

        Manifest manifest;
        manifest.productId = productId;
        manifest.uninstallMacos.removePaths = { hostileFolder.getFullPathName() };
        manifest.uninstallMacos.forgetPkgIds = { forgetId };
        // Cleared so the installer, pkgutil and osascript calls below belong to the uninstall.
        system.clearCalls();

        juce::String error;
        EXPECT_TRUE (platform.uninstall (manifest, {}, {}, error)) << error;
        EXPECT_FALSE (hostileFolder.exists());
        EXPECT_TRUE (decoy.getChildFile ("keep").existsAsFile());
        EXPECT_FALSE (system.onVolume ("Library/Audio/Plug-Ins/VST3").getChildFile (fitsOnALine ? "Foo " + text + ".vst3" : "Foo.vst3").exists());
        EXPECT_FALSE (system.receipt (installedId).has_value());

        juce::Array<juce::StringArray> forgets;
        for (const auto& call : system.calls ("pkgutil"))
            if (call[0] == "--forget")
                forgets.add (call);
        ASSERT_EQ (forgets.size(), 2);
        // The manifest's forget id goes first, then the installed receipt, each as one "--forget"
        // argument, however hostile.
        EXPECT_EQ (forgets[0], juce::StringArray ("--forget", forgetId));
        EXPECT_EQ (forgets[1], juce::StringArray ("--forget", installedId));
        // No installer run and a single prompt: the whole uninstall went through one administrator
        // request.
        EXPECT_TRUE (system.calls ("installer").isEmpty());
        EXPECT_EQ (system.calls ("osascript").size(), 1);
    }
    expectNoCanary();
}

//==============================================================================
// Another process of the user swaps a folder on the way for a link while the password prompt is
// open, after the guard looked: the removal must not follow it.
TEST_F (MacPlatformTest, AFolderSwappedForALinkWhileThePromptIsOpenRedirectsNothing)
{
    // A vendor folder holds the bundle to remove; elsewhere, a folder holds a bundle of the same
    // name whose precious.txt must survive.
    const auto vendorFolder = system.onVolume ("Library/Audio/Plug-Ins/VST3/Vesk");
    const auto bundle = vendorFolder.getChildFile ("Comp.vst3");
    const auto elsewhere = system.root().getChildFile ("elsewhere");
    const auto precious = elsewhere.getChildFile ("Comp.vst3/precious.txt");
    ASSERT_TRUE (bundle.getChildFile ("Contents/Info.plist").create());
    ASSERT_TRUE (precious.create());
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
    // Checks that everything moved or linked below lies under the system's temp folder.
    ASSERT_TRUE (system.root().getFullPathName().startsWith (temp + "/vsk-test-"));

    system.addReceipt ("com.vesk.comp.vst3", "1.0");
    Manifest manifest;
    manifest.productId = "com.vesk.comp";
    manifest.uninstallMacos.removePaths = { bundle.getFullPathName() };
    // holdAdminPrompt(true) keeps the administrator request waiting until it is released, leaving
    // a window after the path checks.
    system.holdAdminPrompt (true);

    std::atomic<bool> done { false };
    // Starts as true, so a false can only come from uninstall.
    bool removed = true;
    juce::String error;
    juce::StringArray skipped;
    // uninstall runs on its own thread because it waits while the prompt is held.
    std::thread worker ([&]
    {
        removed = platform.uninstall (manifest, {}, {}, error, &skipped);
        done = true;
    });

    // Waits, with 30000 as the limit, for the osascript call, which marks the open prompt, or for
    // the uninstall to end early.
    const bool promptOpen = pumpUntil ([&] { return system.calls ("osascript").size() == 1 || done; }, 30000);
    // The swap happens only while the uninstall is still waiting. The vendor folder moves away and
    // a link to elsewhere takes its name, so the same path now leads to precious.txt.
    const bool swapped = promptOpen && ! done && vendorFolder.moveFileTo (system.root().getChildFile ("moved"))
                      && ::symlink (elsewhere.getFullPathName().toRawUTF8(), vendorFolder.getFullPathName().toRawUTF8()) == 0;
    // Released before join; otherwise the worker would keep waiting and join would not return.
    system.holdAdminPrompt (false);
    worker.join();

    // Asserted only after the join, so a failed swap never leaves the thread running.
    ASSERT_TRUE (swapped);
    EXPECT_TRUE (precious.existsAsFile());
    EXPECT_FALSE (removed);
    EXPECT_EQ (error, "Some files were left in place: " + bundle.getFullPathName());
    // The entry is reported as reached through a link. Since something was left, the receipt
    // stays.
    EXPECT_EQ (skipped, juce::StringArray (bundle.getFullPathName() + " (its folder is reached through a link)"));
    EXPECT_TRUE (system.receipt ("com.vesk.comp.vst3").has_value()) << "files left: receipts kept";
    // The moved original is untouched too: the removal neither followed the link nor went to the
    // old folder.
    EXPECT_TRUE (system.root().getChildFile ("moved/Comp.vst3/Contents/Info.plist").existsAsFile());
}

// More than one administrator request can carry is refused whole, before anything runs.
TEST_F (MacPlatformTest, AnUninstallTooLongForOneRequestRemovesAndForgetsNothing)
{
    const auto bundle = system.onVolume ("Library/Audio/Plug-Ins/VST3/Foo.vst3");
    ASSERT_TRUE (bundle.getChildFile ("Contents/Info.plist").create());
    Manifest manifest;
    manifest.productId = "com.vesk.foo";
    manifest.uninstallMacos.removePaths = { bundle.getFullPathName() };
    // 5000 forget ids plus one path. The error counts 5000 receipts: part7, both listed and
    // installed, counts only once.
    for (int i = 0; i < 5000; ++i)
        manifest.uninstallMacos.forgetPkgIds.add ("com.vesk.foo.part" + juce::String (i));
    system.addReceipt ("com.vesk.foo.part7", "1.0");
    system.clearCalls();

    juce::String error;
    EXPECT_FALSE (platform.uninstall (manifest, {}, {}, error));
    // Refused before any prompt: no osascript run, and the bundle and the part7 receipt stay.
    EXPECT_EQ (error, "The product has too many files and receipts to remove in one step (1 paths, 5000 receipts). Nothing was removed.");
    EXPECT_TRUE (system.calls ("osascript").isEmpty());
    EXPECT_TRUE (bundle.getChildFile ("Contents/Info.plist").existsAsFile());
    EXPECT_TRUE (system.receipt ("com.vesk.foo.part7").has_value());
}

//==============================================================================
// The product id and the receipt ids come from the vendor's server. Only ids inside the
// vendor's namespace can be the product's: a product id outside it, or the namespace itself,
// claims nothing by its prefix, and an id outside it is forgotten for no one, wherever the
// manifest lists it. Each case gets a stand-in volume of its own holding another vendor's
// plug-in, one the system installed, the vendor's other product and the product itself, each
// with its receipt and files.
TEST (MacPlatformReceiptsTest, OnlyReceiptsInsideTheVendorsNamespaceAreEverTheProducts)
{
    // The checks below assume the build's namespace list is exactly "com.vesk.".
    ASSERT_EQ (std::size (BuildConfig::vendorReceiptNamespaces), 1u) << "the demo's namespace alone, which the tests build with";
    ASSERT_EQ (juce::String (BuildConfig::vendorReceiptNamespaces[0]), "com.vesk.");

    struct Plugin
    {
        juce::String receipt, location, bundle;
    };
    // Receipts the product must never claim: another vendor's, the system's, and the vendor's
    // other product's.
    const Plugin others[] = {
        { "com.other.synth.vst3", "Library/Audio/Plug-Ins/VST3", "Synth.vst3" },
        { "com.apple.pkg.CoreAudio", "Library/Audio/Plug-Ins/Components", "AUSampler.component" },
        { "com.vesk.bar.vst3", "Library/Audio/Plug-Ins/VST3", "Bar.vst3" },
    };
    const Plugin own { "com.vesk.foo.vst3", "Library/Audio/Plug-Ins/VST3", "Foo.vst3" };
    // "com" has no receipt at all, yet it must be reported as kept when listed.
    const juce::StringArray outsiders { "com.other.synth.vst3", "com.apple.pkg.CoreAudio", "com" };

    // Every product id outside the namespace, or equal to the namespace with or without its dot,
    // claims nothing by prefix. That includes "com", whose prefix "com." would reach every receipt
    // here. Only "com.vesk.foo" owns com.vesk.foo.vst3, and listing outside ids does not change
    // that.
    const struct
    {
        const char* label;
        juce::String productId;
        bool listsOutsiders; // pkg_ids and forget_pkg_ids name ids outside the namespace
        bool ownGoes;        // com.vesk.foo's plug-in and receipt go
    } cases[] = {
        { "a product id of one label", "com", false, false },
        { "another vendor's id", "com.other", false, false },
        { "another vendor's id, one label more", "com.other.synth", false, false },
        { "the system's", "com.apple.pkg", false, false },
        { "the namespace without a label of its own", "com.vesk", false, false },
        { "the namespace with its dot", "com.vesk.", false, false },
        { "a product id of one label listing ids outside", "com", true, false },
        { "the product listing ids outside", "com.vesk.foo", true, true },
        { "the product", "com.vesk.foo", false, true },
    };

    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // A fresh system for each case, so one case's removals cannot affect the next.
        StandInSystem system;
        ASSERT_TRUE (system.root().getFullPathName().startsWith (temp + "/vsk-test-"));
        const auto bundleOf = [&] (const Plugin& p) { return system.onVolume (p.location).getChildFile (p.bundle); };
        for (const auto& p : { others[0], others[1], others[2], own })
        {
            ASSERT_TRUE (bundleOf (p).getChildFile ("Contents/Info.plist").create());
            // Each plug-in gets its bundle on the volume and a receipt listing the bundle, its
            // Contents folder and Info.plist.
            system.addReceipt (p.receipt, "1.0", p.location, { p.bundle, p.bundle + "/Contents", p.bundle + "/Contents/Info.plist" });
        }

        Manifest manifest;
        manifest.productId = c.productId;
        if (c.listsOutsiders)
        {
            manifest.installMacos.pkgIds = outsiders;
            manifest.uninstallMacos.forgetPkgIds = outsiders;
        }
        // What the uninstall would not own does not make the product installed either.
        const auto detected = MacPlatform().detectInstalled (manifest, {});
        // The detail is streamed, so a wrong claim shows which receipt made it.
        EXPECT_EQ (detected.installed, c.ownGoes) << detected.detail;
        if (c.ownGoes)
        {
            EXPECT_EQ (detected.detail, "receipt " + own.receipt);
        }
        system.clearCalls();

        juce::String error;
        juce::StringArray skipped, keptReceipts;
        // The uninstall succeeds in every case with nothing skipped; where the product owns
        // nothing, it changes nothing.
        EXPECT_TRUE (MacPlatform().uninstall (manifest, {}, {}, error, &skipped, &keptReceipts)) << error;
        EXPECT_EQ (skipped, juce::StringArray());

        for (const auto& p : others)
        {
            EXPECT_TRUE (system.receipt (p.receipt).has_value()) << p.receipt;
            EXPECT_TRUE (bundleOf (p).getChildFile ("Contents/Info.plist").existsAsFile()) << p.bundle;
        }
        EXPECT_EQ (system.receipt (own.receipt).has_value(), ! c.ownGoes);
        EXPECT_EQ (bundleOf (own).exists(), ! c.ownGoes);
        EXPECT_EQ (system.calls ("osascript").size(), c.ownGoes ? 1 : 0) << "nothing of the product's: no password asked for";
        // Listed outsiders, "com" included, are reported in keptReceipts with the reason; unlisted
        // ones are not mentioned.
        for (const auto& id : outsiders)
            EXPECT_EQ (keptReceipts.contains (id + " (not one of the product's receipts)"), c.listsOutsiders) << id;
    }
}

// A vendor whose older products still carry another brand's ids is built with both namespaces:
// a product under either is detected and uninstalled; one under neither, or the namespace
// itself, is not. Each case gets a stand-in volume of its own holding all of them.
TEST (MacPlatformReceiptsTest, AProductUnderAnyOfTheVendorsNamespacesIsDetectedAndUninstalled)
{
    const juce::String vst3 = "Library/Audio/Plug-Ins/VST3";
    // Two namespaces; the product id "com.oldbrand" equals one of them without its dot.
    const juce::StringArray twoNamespaces { "com.vesk.", "com.oldbrand." };
    const juce::StringArray products { "com.oldbrand.comp", "com.vesk.comp", "com.thirdbrand.comp", "com.oldbrand" };

    const struct
    {
        const char* label;
        juce::StringArray namespaces; // empty: the one the tests build with
        juce::String productId;
        bool ours;
    } cases[] = {
        { "the older brand's product", twoNamespaces, "com.oldbrand.comp", true },
        { "the vendor's own product", twoNamespaces, "com.vesk.comp", true },
        { "a third brand's product", twoNamespaces, "com.thirdbrand.comp", false },
        { "the older brand's namespace itself", twoNamespaces, "com.oldbrand", false },
        { "the older brand's product, built with the vendor's namespace alone", {}, "com.oldbrand.comp", false },
    };

    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        StandInSystem system;
        ASSERT_TRUE (system.root().getFullPathName().startsWith (temp + "/vsk-test-"));
        // A ScopedPlatform lets each case set the receipt namespaces the platform uses.
        ScopedPlatform platform;
        platform.setReceiptNamespaces (c.namespaces);

        // Each product's plug-in, named after its id ("com.oldbrand.comp.vst3"), with its receipt.
        const auto bundleOf = [&] (const juce::String& id) { return system.onVolume (vst3).getChildFile (id + ".vst3"); };
        for (const auto& id : products)
        {
            ASSERT_TRUE (bundleOf (id).getChildFile ("Contents/Info.plist").create());
            // All four products are installed in version 3.1, each with a receipt named by its id
            // plus ".vst3".
            system.addReceipt (id + ".vst3", "3.1", vst3,
                               { id + ".vst3", id + ".vst3/Contents", id + ".vst3/Contents/Info.plist" });
        }

        Manifest manifest;
        manifest.productId = c.productId;
        // The product list is passed as the account.
        const auto detected = platform.detectInstalled (manifest, products);
        EXPECT_EQ (detected.installed, c.ours) << detected.detail;
        EXPECT_EQ (detected.version, c.ours ? "3.1" : "");
        EXPECT_EQ (detected.detail, c.ours ? "receipt " + c.productId + ".vst3" : juce::String());

        juce::String error;
        // Always succeeds, and removes the product's bundle and receipt only when the product
        // falls inside one of the case's namespaces.
        EXPECT_TRUE (platform.uninstall (manifest, products, {}, error)) << error;
        for (const auto& id : products)
        {
            const bool gone = c.ours && id == c.productId;
            EXPECT_EQ (system.receipt (id + ".vst3").has_value(), ! gone) << id;
            EXPECT_EQ (bundleOf (id).exists(), ! gone) << id;
        }
        // Afterwards, no case reads as installed.
        EXPECT_FALSE (platform.detectInstalled (manifest, products).installed);
    }
}

// Products of one account whose ids nest: a receipt equal to or under the longer id, X Pro's,
// is X Pro's alone, whether X reaches it by its prefix or its manifest names it; and X Pro's
// manifest cannot claim X's receipt either. Each case gets a stand-in volume of its own with
// the products it installs; the account always holds both.
TEST (MacPlatformReceiptsTest, AReceiptUnderALongerProductIdOfTheAccountIsThatProductsAlone)
{
    struct Piece
    {
        juce::String receipt, location, file;
    };
    const juce::String x = "com.vesk.x", pro = "com.vesk.x.pro";
    const Piece xPlugin { "com.vesk.x.vst3", "Library/Audio/Plug-Ins/VST3", "X.vst3" };
    const Piece proPlugin { "com.vesk.x.pro.vst3", "Library/Audio/Plug-Ins/VST3", "X Pro.vst3" };
    const Piece proComponent { "com.vesk.x.pro", "Library/Audio/Plug-Ins/Components", "X Pro.component" }; // X Pro's own id
    // The account holds both nested products and one more.
    const juce::StringArray account { pro, x, "com.vesk.other" };

    // By prefix, each manifest names only the receipt its own id cannot reach (and, since the
    // uninstall removes the files of receipts under the id only, that one's plug-in); through
    // pkg_ids, each also names the other's, to install and to forget.
    const auto manifestsFor = [&] (bool throughPkgIds, const juce::File& proComponentFile)
    {
        Manifest forX, forPro;
        forX.productId = x;
        forPro.productId = pro;
        forPro.installMacos.pkgIds = { proComponent.receipt };
        forPro.uninstallMacos.removePaths = { proComponentFile.getFullPathName() };
        if (throughPkgIds)
        {
            forX.installMacos.pkgIds = { xPlugin.receipt, proPlugin.receipt, proComponent.receipt };
            forPro.installMacos.pkgIds.add (xPlugin.receipt);
        }
        // The forget ids mirror pkgIds, so every named receipt is also one the uninstall is asked
        // to forget.
        forX.uninstallMacos.forgetPkgIds = forX.installMacos.pkgIds;
        forPro.uninstallMacos.forgetPkgIds = forPro.installMacos.pkgIds;
        return std::pair<Manifest, Manifest> { forX, forPro };
    };

    enum class Act { detectOnly, uninstallX, uninstallPro };
    // Traced by prefix: X's prefix "com.vesk.x." also reaches com.vesk.x.pro.vst3, but the
    // account's longer id com.vesk.x.pro owns it, so uninstalling X takes only com.vesk.x.vst3.
    // Through pkg_ids, X also names both of X Pro's receipts and X Pro names X's plug-in; each
    // named receipt is still kept and reported, not removed.
    const struct
    {
        const char* label;
        bool throughPkgIds, xInstalled, proInstalled;
        Act act;
    } cases[] = {
        { "by prefix: uninstall X beside X Pro", false, true, true, Act::uninstallX },
        { "by prefix: uninstall X Pro beside X", false, true, true, Act::uninstallPro },
        { "by prefix: only X Pro installed", false, false, true, Act::detectOnly },
        { "by prefix: only X installed", false, true, false, Act::detectOnly },
        { "through pkg_ids: uninstall X beside X Pro", true, true, true, Act::uninstallX },
        { "through pkg_ids: uninstall X Pro beside X", true, true, true, Act::uninstallPro },
        { "through pkg_ids: only X Pro installed", true, false, true, Act::detectOnly },
        { "through pkg_ids: only X installed", true, true, false, Act::detectOnly },
    };

    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        StandInSystem system;
        ASSERT_TRUE (system.root().getFullPathName().startsWith (temp + "/vsk-test-"));
        const auto fileOf = [&] (const Piece& p) { return system.onVolume (p.location).getChildFile (p.file); };
        // Makes a piece's bundle with its Info.plist, and a receipt listing the bundle, its
        // Contents and that file.
        const auto put = [&] (const Piece& p, const juce::String& version)
        {
            ASSERT_TRUE (fileOf (p).getChildFile ("Contents/Info.plist").create());
            system.addReceipt (p.receipt, version, p.location, { p.file, p.file + "/Contents", p.file + "/Contents/Info.plist" });
        };
        if (c.xInstalled)
            put (xPlugin, "1.0");
        if (c.proInstalled)
        {
            put (proPlugin, "2.0");
            put (proComponent, "2.0");
        }
        // The manifests are rebuilt for each case, because X Pro's removePaths holds this case's
        // volume path.
        const auto [forX, forPro] = manifestsFor (c.throughPkgIds, fileOf (proComponent));
        MacPlatform platform;

        // Before and after the act, each product reads as installed exactly while its own
        // pieces are there, in its own version.
        const auto expectDetected = [&] (bool xThere, bool proThere)
        {
            const auto xState = platform.detectInstalled (forX, account);
            const auto proState = platform.detectInstalled (forPro, account);
            EXPECT_EQ (xState.installed, xThere) << xState.detail;
            EXPECT_EQ (xState.version, xThere ? "1.0" : "") << xState.detail;
            EXPECT_EQ (xState.detail, xThere ? "receipt " + xPlugin.receipt : juce::String());
            EXPECT_EQ (proState.installed, proThere) << proState.detail;
            EXPECT_EQ (proState.version, proThere ? "2.0" : "") << proState.detail;
        };
        expectDetected (c.xInstalled, c.proInstalled);

        juce::StringArray keptReceipts;
        if (c.act != Act::detectOnly)
        {
            juce::String error;
            juce::StringArray skipped;
            const auto& manifest = c.act == Act::uninstallX ? forX : forPro;
            // The account is passed, so X Pro's id counts as another product's.
            EXPECT_TRUE (platform.uninstall (manifest, account, {}, error, &skipped, &keptReceipts)) << error;
            EXPECT_EQ (skipped, juce::StringArray());
        }

        // A product remains exactly when it was installed and was not the one uninstalled.
        const bool xThere = c.xInstalled && c.act != Act::uninstallX;
        const bool proThere = c.proInstalled && c.act != Act::uninstallPro;
        for (const auto& [piece, there] :
             { std::pair<Piece, bool> { xPlugin, xThere }, { proPlugin, proThere }, { proComponent, proThere } })
        {
            EXPECT_EQ (system.receipt (piece.receipt).has_value(), there) << piece.receipt;
            EXPECT_EQ (fileOf (piece).getChildFile ("Contents/Info.plist").existsAsFile(), there) << piece.file;
        }
        expectDetected (xThere, proThere);

        // Only what a manifest named and did not own is said to have been kept.
        juce::StringArray namedButNotOwn;
        if (c.throughPkgIds && c.act == Act::uninstallX)
            namedButNotOwn = { proPlugin.receipt, proComponent.receipt };
        if (c.throughPkgIds && c.act == Act::uninstallPro)
            namedButNotOwn = { xPlugin.receipt };
        for (auto& id : namedButNotOwn)
            id << " (not one of the product's receipts)";
        EXPECT_EQ (keptReceipts, namedButNotOwn);
    }
}

// X Pro's licence was refunded or moved to another account: the account may no longer list it,
// or list it in capitals or with a blank. By its id alone X claims only the receipts one label
// under it; a deeper one is X's only when X's manifest names it and no longer product id of the
// account owns it, and one it does not name stays and is reported. Each case gets a stand-in
// volume of its own holding X and X Pro, each with its receipt and plug-in, and, where the case
// has one, a package of X's own whose id is deeper.
TEST (MacPlatformReceiptsTest, ByItsIdAloneAProductClaimsOnlyTheReceiptsOneLabelUnderIt)
{
    struct Piece
    {
        juce::String receipt, version, bundle;
    };
    const juce::String vst3 = "Library/Audio/Plug-Ins/VST3";
    // X is in 1.0, X Pro in 2.0, and XMono is X's own deeper package, whose id lies two labels
    // under X's.
    const Piece x { "com.vesk.x.vst3", "1.0", "X.vst3" };
    const Piece pro { "com.vesk.x.pro.vst3", "2.0", "XPro.vst3" };
    const Piece mono { "com.vesk.x.mono.vst3", "1.0", "XMono.vst3" };
    // The reason given for a receipt two or more labels under the product's id that its manifest
    // does not name.
    const juce::String unnamed = " (more than one label under the product's id, and its manifest does not name it)";

    enum class Named { no, inPkgIds, inForgetPkgIds };
    // Traced: "com.vesk.x.vst3" is one label ("vst3") under "com.vesk.x." and always goes.
    // "com.vesk.x.pro.vst3" is two labels under it. With X Pro gone from the account, it stays and
    // is reported. With X Pro listed in capitals or with a trailing blank, it stays unreported, so
    // account ids are expected to match regardless of case and trailing blanks. XMono goes only
    // when X's manifest names it in either list.
    const struct
    {
        const char* label;
        juce::StringArray account;
        bool withMono;
        Named mono;
        juce::StringArray keptReceipts;
    } cases[] = {
        { "X Pro no longer on the account", { "com.vesk.x" }, false, Named::no, { pro.receipt + unnamed } },
        { "X Pro on the account in capitals", { "com.vesk.x", "COM.VESK.X.PRO" }, false, Named::no, {} },
        { "X Pro on the account with a trailing blank", { "com.vesk.x", "com.vesk.x.pro " }, false, Named::no, {} },
        { "X's deeper package named in pkg_ids", { "com.vesk.x", "com.vesk.x.pro" }, true, Named::inPkgIds, {} },
        { "X's deeper package named in forget_pkg_ids", { "com.vesk.x", "com.vesk.x.pro" }, true, Named::inForgetPkgIds, {} },
        { "X's deeper package not named", { "com.vesk.x", "com.vesk.x.pro" }, true, Named::no, { mono.receipt + unnamed } },
    };

    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        StandInSystem system;
        ASSERT_TRUE (system.root().getFullPathName().startsWith (temp + "/vsk-test-"));
        const auto bundleOf = [&] (const Piece& p) { return system.onVolume (vst3).getChildFile (p.bundle); };
        juce::Array<Piece> installed { x, pro };
        if (c.withMono)
            installed.add (mono);
        for (const auto& p : installed)
        {
            ASSERT_TRUE (bundleOf (p).getChildFile ("Contents/Info.plist").create());
            system.addReceipt (p.receipt, p.version, vst3, { p.bundle, p.bundle + "/Contents", p.bundle + "/Contents/Info.plist" });
        }

        Manifest forX;
        forX.productId = "com.vesk.x";
        if (c.mono == Named::inPkgIds)
            forX.installMacos.pkgIds = { mono.receipt };
        if (c.mono == Named::inForgetPkgIds)
            forX.uninstallMacos.forgetPkgIds = { mono.receipt };
        MacPlatform platform;

        // Before the uninstall, X shows its own 1.0 and its own receipt, never X Pro's 2.0.
        const auto before = platform.detectInstalled (forX, c.account);
        EXPECT_TRUE (before.installed);
        EXPECT_EQ (before.version, "1.0");
        EXPECT_EQ (before.detail, "receipt " + x.receipt);

        juce::String error;
        juce::StringArray skipped, keptReceipts;
        // before, the state just detected, is passed to uninstall as its third argument.
        EXPECT_TRUE (platform.uninstall (forX, c.account, before, error, &skipped, &keptReceipts)) << error;
        EXPECT_EQ (skipped, juce::StringArray());
        EXPECT_EQ (keptReceipts, c.keptReceipts);

        // XMono goes when named; otherwise it stays, if this case made it.
        const bool monoGoes = c.mono != Named::no;
        // X always goes, and X Pro always stays.
        for (const auto& [piece, stays] : { std::pair<Piece, bool> { x, false }, { pro, true }, { mono, c.withMono && ! monoGoes } })
        {
            EXPECT_EQ (system.receipt (piece.receipt).has_value(), stays) << piece.receipt;
            EXPECT_EQ (bundleOf (piece).getChildFile ("Contents/Info.plist").existsAsFile(), stays) << piece.bundle;
        }
        EXPECT_FALSE (platform.detectInstalled (forX, c.account).installed) << "what stays is not X's";
    }
}

// A manifest may name any bundle in the shared folders. What another package's receipt lists,
// or lies inside such a path, or holds one, stays and is reported; the product's own files and
// receipts go all the same. An entry that cannot be checked stays too, and then the uninstall
// fails and the receipts stay. Each case gets a stand-in volume of its own with X, X Pro,
// another vendor's synth and its data, and X and Y beside each other in a vendor folder.
TEST (MacPlatformReceiptsTest, ARemovePathThatAnotherPackageListsIsKeptAndReported)
{
    const juce::String vst3 = "Library/Audio/Plug-Ins/VST3", components = "Library/Audio/Plug-Ins/Components",
                       content = "Library/Application Support/Vesk Audio";
    // The account holds X, X Pro and Y, so X Pro's and Y's ids belong to other products.
    const juce::StringArray account { "com.vesk.x", "com.vesk.x.pro", "com.vesk.y" };
    // The replacement character that the expected detail shows where the file name has a byte that
    // is not valid UTF-8.
    const auto fffd = juce::String::charToString (0xfffd);

    // Traced: Synth.vst3 and XPro.vst3 are listed by another receipt and stay. cache.bin lies
    // inside a listed bundle and stays. Shared holds Synth Data, which another receipt lists, and
    // stays. X's presets go, and so does Vesk/X.component: the Vesk folder is also listed by Y's
    // receipt, but only X's own receipt lists the bundle. The last two rows cannot be checked, so
    // the uninstall fails: one holds a name that is no valid UTF-8, the other more paths than
    // maxPathsCheckedPerUninstall.
    const struct
    {
        const char* label;
        juce::StringArray removePaths; // relative to the volume
        juce::StringArray keptFor;     // for each entry: the package it is kept for, "" when it goes,
                                       // or a reason it could not be checked (the uninstall fails)
        int files = 0;                 // made inside Vesk Audio/X
        bool badlyNamedFile = false;   // made inside Vesk Audio/X
    } cases[] = {
        { "another vendor's bundle", { vst3 + "/Synth.vst3" }, { "com.other.synth.vst3" } },
        { "X Pro's bundle", { vst3 + "/XPro.vst3" }, { "com.vesk.x.pro.vst3" } },
        { "a file inside another vendor's bundle", { vst3 + "/Synth.vst3/Contents/Resources/cache.bin" }, { "com.other.synth.vst3" } },
        { "a folder holding another vendor's files", { content + "/Shared" }, { "com.other.synth.data" } },
        { "X's presets, and X's bundle in the vendor folder it shares with Y", { content + "/X", components + "/Vesk/X.component" }, { "", "" } },
        { "a folder holding a name that is no valid UTF-8", { content + "/X" },
          { "holds a name that is no valid UTF-8: {volume}/" + content + "/X/Factory/bad" + fffd + "B.dat" }, 0, true },
        { "a folder holding more paths than one uninstall may check", { content + "/X" },
          { "holds more paths than can be checked (" + juce::String (MacPlatform::maxPathsCheckedPerUninstall) + " in one uninstall)" },
          MacPlatform::maxPathsCheckedPerUninstall },
    };

    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        StandInSystem system;
        ASSERT_TRUE (system.root().getFullPathName().startsWith (temp + "/vsk-test-"));
        const auto volume = system.volume().getFullPathName();
        const auto receipt = [&] (const juce::String& id, const juce::String& location, const juce::StringArray& files)
        {
            for (const auto& file : files)
            {
                const auto name = file.fromLastOccurrenceOf ("/", false, false);
                const auto made = system.onVolume (location + "/" + file);
                // Entries named without a dot, or ending in .vst3 or .component, are made as
                // folders, and the rest as files; "Synth Data" becomes a folder and "table.bin" a
                // file.
                const bool folder = ! name.containsChar ('.') || name.endsWith (".vst3") || name.endsWith (".component");
                ASSERT_TRUE (folder ? made.createDirectory() : made.create()) << file;
            }
            // The receipt lists the entries relative to its location.
            system.addReceipt (id, "1.0", location, files);
        };
        receipt ("com.vesk.x.vst3", vst3, { "X.vst3", "X.vst3/Contents", "X.vst3/Contents/Info.plist" });
        receipt ("com.vesk.x.pro.vst3", vst3, { "XPro.vst3", "XPro.vst3/Contents", "XPro.vst3/Contents/Info.plist" });
        receipt ("com.other.synth.vst3", vst3, { "Synth.vst3", "Synth.vst3/Contents", "Synth.vst3/Contents/Info.plist" });
        receipt ("com.other.synth.data", content + "/Shared", { "Synth Data", "Synth Data/table.bin" });
        receipt ("com.vesk.x.component", components, { "Vesk", "Vesk/X.component", "Vesk/X.component/Contents" });
        receipt ("com.vesk.y.component", components, { "Vesk", "Vesk/Y.component", "Vesk/Y.component/Contents" });
        // cache.bin is on the volume but in no receipt.
        ASSERT_TRUE (system.onVolume (vst3 + "/Synth.vst3/Contents/Resources/cache.bin").create()); // made by the synth
        // Shared also holds a file of X's, so the folder holds files of both vendors.
        ASSERT_TRUE (system.onVolume (content + "/Shared/X Settings.xml").create());
        ASSERT_TRUE (system.onVolume (content + "/X/Factory/Preset 1.vstpreset").create());
        // Adds exactly maxPathsCheckedPerUninstall presets for the last row; with Factory's preset
        // and the folders, X's folder holds more than that.
        for (int i = 0; i < c.files; ++i)
            ASSERT_TRUE (system.onVolume (content + "/X/Many/" + juce::String (i) + ".vstpreset").create());

        // A name no text can carry is made and removed by its bytes: JUCE's own listing, which
        // the scratch folder's clean-up uses, would read past its end.
        const auto badFile = system.onVolume (content + "/X/Factory").getFullPathName().toStdString() + "/bad\xc0" "B.dat";
        struct Unlink
        {
            std::string path;
            // Removes the badly named file when the case ends, even after a failed ASSERT.
            // Declared after system, it runs before system is torn down. An empty path, used when
            // the case has no such file, makes unlink simply fail.
            ~Unlink() { ::unlink (path.c_str()); }
        } const unlinkBadFile { c.badlyNamedFile ? badFile : std::string() };
        if (c.badlyNamedFile)
        {
            // O_CREAT makes the file empty; only its name matters.
            const int fd = ::open (badFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE (fd, 0);
            ::close (fd);
        }

        Manifest forX;
        forX.productId = "com.vesk.x";
        for (const auto& path : c.removePaths)
            forX.uninstallMacos.removePaths.add (system.onVolume (path).getFullPathName());
        system.clearCalls();

        juce::String error;
        juce::StringArray skipped, expectedSkipped, left;
        bool allChecked = true;
        // Builds what skipped must hold: one line per kept entry with its reason, either "listed
        // by another package's receipt" and the id, or the reason with {volume} filled in. An
        // entry that could not be checked is also expected in the error.
        for (int i = 0; i < c.removePaths.size(); ++i)
        {
            const auto entry = forX.uninstallMacos.removePaths[i];
            const auto& keptFor = c.keptFor[i];
            if (keptFor.isEmpty())
                continue;
            // Reasons that name a package start with "com."; any other reason means the entry
            // could not be checked.
            const bool checked = keptFor.startsWith ("com.");
            allChecked = allChecked && checked;
            expectedSkipped.add (entry + " (" + (checked ? "listed by another package's receipt: " + keptFor
                                                         : keptFor.replace ("{volume}", volume)) + ")");
            if (! checked)
                left.add (entry);
        }
        // Succeeds only when every kept entry was checked; keptReceipts is not asked for here.
        EXPECT_EQ (MacPlatform().uninstall (forX, account, {}, error, &skipped, nullptr), allChecked);
        EXPECT_EQ (error, allChecked ? juce::String() : "Some files were left in place: " + left.joinIntoString (", "));
        EXPECT_EQ (skipped, expectedSkipped);

        // Every entry kept for a reason still exists, and every other entry is gone.
        for (int i = 0; i < c.removePaths.size(); ++i)
            EXPECT_EQ (system.onVolume (c.removePaths[i]).exists(), c.keptFor[i].isNotEmpty()) << c.removePaths[i];
        EXPECT_FALSE (system.onVolume (vst3 + "/X.vst3").exists()) << "X's own bundle goes in every case";
        EXPECT_EQ (system.receipt ("com.vesk.x.vst3").has_value(), ! allChecked) << "files left unchecked: receipts kept";
        for (const auto& other : { vst3 + "/XPro.vst3/Contents/Info.plist", vst3 + "/Synth.vst3/Contents/Info.plist",
                                   content + "/Shared/Synth Data/table.bin", components + "/Vesk/Y.component/Contents" })
            EXPECT_TRUE (system.onVolume (other).exists()) << other;
        for (const auto* id : { "com.vesk.x.pro.vst3", "com.other.synth.vst3", "com.other.synth.data", "com.vesk.y.component" })
            EXPECT_TRUE (system.receipt (id).has_value()) << id;

        // Each path is asked about as a Mac's own tool is asked: one absolute path to a run.
        for (const auto& call : system.calls ("pkgutil"))
        {
            if (call[0] == "--file-info")
            {
                // Each "--file-info" run must carry exactly one path, absolute and on the volume.
                EXPECT_TRUE (call.size() == 2 && call[1].startsWith (volume + "/")) << call.joinIntoString (" ");
            }
        }
    }
}

//==============================================================================
namespace
{
// A chain of folders below `top` whose full path is longer than PATH_MAX, with a file at the
// bottom. No path that long can be used whole, so it is made and looked at by descriptors.
// When it goes, the chain is cut in the middle and the lower half moved up to `spare`, so both
// halves can be deleted by path again.
class DeepFolder
{
public:
    // Opens top as a folder. One level at a time, it makes a 200-character child with mkdirat and
    // opens it with openat, so no call ever takes the full path. Each level adds 201 characters to
    // path, and the loop ends once path exceeds PATH_MAX + 200 or a step fails. At the bottom it
    // creates Leaf.txt.
    DeepFolder (const juce::File& top, const juce::File& spare) : cutTo (spare.getChildFile ("cut"))
    {
        path = top.getFullPathName();
        int fd = ::open (path.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int level = 0; fd >= 0 && path.length() <= PATH_MAX + 200; ++level)
        {
            if (::mkdirat (fd, name.toRawUTF8(), 0755) != 0)
                break;
            // O_NOFOLLOW refuses to descend through a link put in the child's place.
            const int next = ::openat (fd, name.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // aboveCut keeps the folder in which the child of level cutLevel was made, for the
            // destructor's rename.
            if (level == cutLevel)
                aboveCut = ::dup (fd);
            ::close (fd);
            // The previous level's descriptor is closed first, so besides aboveCut only one
            // descriptor of the chain stays open.
            fd = next;
            path << "/" << name;
        }
        bottom = fd;
        if (bottom >= 0)
        {
            const int leaf = ::openat (bottom, "Leaf.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (leaf >= 0)
                ::close (leaf);
        }
    }

    ~DeepFolder()
    {
        // Renames the folder below the cut, relative to aboveCut, to spare/cut. The upper chain
        // and the moved lower chain are then each short enough to delete by path.
        if (aboveCut >= 0)
        {
            ::renameat (aboveCut, name.toRawUTF8(), AT_FDCWD, cutTo.getFullPathName().toRawUTF8());
            ::close (aboveCut);
        }
        if (bottom >= 0)
            ::close (bottom);
    }

    // True only when the cut descriptor exists, the bottom was reached, the path is longer than
    // PATH_MAX and the leaf is there; a test must assert it before using leaf().
    bool made() const { return bottom >= 0 && aboveCut >= 0 && path.length() > PATH_MAX && leafExists(); }
    // The full text path, longer than PATH_MAX, which is what the uninstall is given.
    juce::String leaf() const { return path + "/Leaf.txt"; }
    bool leafExists() const
    {
        struct stat info {};
        // Checked relative to the bottom descriptor, since the leaf's full path is too long to use
        // whole.
        return ::fstatat (bottom, "Leaf.txt", &info, AT_SYMLINK_NOFOLLOW) == 0;
    }

private:
    static constexpr int cutLevel = 8;
    // 200 characters per name, within the usual 255-byte limit on a single name.
    const juce::String name = juce::String::repeatedString ("d", 200);
    juce::File cutTo;
    juce::String path;
    int aboveCut = -1, bottom = -1;

    // A copy would close the same descriptors a second time.
    JUCE_DECLARE_NON_COPYABLE (DeepFolder)
};
} // namespace

// An entry longer than PATH_MAX cannot be looked at, so nothing proves it absent: it is left,
// said so, and the product keeps its receipts.
TEST_F (MacPlatformTest, AnEntryLongerThanPathMaxIsLeftAndTheReceiptsStay)
{
    ASSERT_EQ (platform.runElevatedAndWait (vst3Package ("com.vesk.foo", "1.0"), {}).exitCode, 0);
    const auto top = system.onVolume ("Library/Application Support/Vesk Audio/Foo");
    ASSERT_TRUE (top.createDirectory());
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
    ASSERT_TRUE (top.getFullPathName().startsWith (temp + "/vsk-test-"));
    // When it goes, DeepFolder moves its lower half to the system root.
    const DeepFolder deep (top, system.root());
    ASSERT_TRUE (deep.made());

    Manifest manifest;
    manifest.productId = "com.vesk.foo";
    manifest.uninstallMacos.removePaths = { deep.leaf() };

    juce::String error;
    juce::StringArray skipped;
    // Nothing can prove the entry absent, so it is left and the uninstall fails.
    EXPECT_FALSE (platform.uninstall (manifest, {}, {}, error, &skipped));
    EXPECT_EQ (error, "Some files were left in place: " + deep.leaf());
    // The reason carries the text of strerror(ENAMETOOLONG).
    EXPECT_EQ (skipped, juce::StringArray (deep.leaf() + " (its folder could not be checked: " + juce::String (std::strerror (ENAMETOOLONG)) + ")"));
    EXPECT_TRUE (deep.leafExists());
    EXPECT_TRUE (system.receipt ("com.vesk.foo.vst3").has_value());
    EXPECT_TRUE (system.receipt ("com.vesk.foo.docs").has_value());
    // Since the receipts are kept, the product still reads as installed.
    EXPECT_TRUE (platform.detectInstalled (manifest, {}).installed);
}

//==============================================================================
// The removal helper runs as root. Before the password is asked for it must be there and be a
// plain program of its own; otherwise nothing is asked for, nothing removed, the receipts stay,
// and the user learns that reinstalling the manager mends it.
TEST_F (MacPlatformTest, AMissingOrDamagedRemovalHelperAsksNothingAndRemovesNothing)
{
    // Installs the product, so a removal would have something to do.
    ASSERT_EQ (platform.runElevatedAndWait (vst3Package ("com.vesk.foo", "1.0"), {}).exitCode, 0);
    const auto bundle = system.onVolume ("Library/Audio/Plug-Ins/VST3/Foo.vst3");
    const auto helpers = work.path().getChildFile ("helpers");
    ASSERT_TRUE (helpers.getChildFile ("folder").createDirectory());
    // plain is a script that the chmod to 0644 below leaves without execute permission;
    // plain/vsk-remove therefore lies below a file, not a folder.
    ASSERT_TRUE (helpers.getChildFile ("plain").replaceWithText ("#!/bin/sh\nexit 0\n"));
    ASSERT_EQ (::chmod (helpers.getChildFile ("plain").getFullPathName().toRawUTF8(), 0644), 0);
    // link points at the build's real helper, yet it must still be refused.
    ASSERT_TRUE (makeLink (helpers.getChildFile ("link"), juce::File (SystemTools::paths().remover)));

    // Traced: a path that does not exist and one below a plain file both read as "missing". A
    // folder and a link, even one to the real helper, are "not a regular file". A file without
    // execute permission is "not executable".
    const struct
    {
        juce::String helper, problem;
    } cases[] = {
        { helpers.getChildFile ("missing").getFullPathName(), "missing" },
        { helpers.getChildFile ("plain/vsk-remove").getFullPathName(), "missing" },
        { helpers.getChildFile ("folder").getFullPathName(), "not a regular file" },
        { helpers.getChildFile ("link").getFullPathName(), "not a regular file" },
        { helpers.getChildFile ("plain").getFullPathName(), "not executable" },
    };

    ScopedPlatform substitute;
    Manifest manifest;
    manifest.productId = "com.vesk.foo";
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.helper);
        // Makes the platform use this helper path instead of the build's.
        substitute.setRemovalHelper (c.helper);
        system.clearCalls();
        juce::String error, detail;
        // detail, the seventh argument, gets the helper's path and its problem, while error gets
        // the text meant for the user.
        EXPECT_FALSE (substitute.uninstall (manifest, {}, {}, error, nullptr, nullptr, &detail));
        EXPECT_EQ (error, "The removal helper of VESK License Manager is missing or damaged, so nothing was removed; "
                          "reinstalling VESK License Manager mends it.");
        EXPECT_EQ (detail, "removal helper " + c.helper + ": " + c.problem);
        // No password is asked for, nothing is removed, and both receipts stay.
        EXPECT_TRUE (system.calls ("osascript").isEmpty());
        EXPECT_TRUE (bundle.getChildFile ("Contents/Info.plist").existsAsFile());
        EXPECT_EQ (system.receiptIds().size(), 2);
    }

    // The build's own helper, once more in its place.
    substitute.setRemovalHelper ({});
    juce::String error;
    // With the build's own helper back, the same uninstall succeeds and removes the bundle and
    // both receipts.
    EXPECT_TRUE (substitute.uninstall (manifest, {}, {}, error)) << error;
    EXPECT_FALSE (bundle.exists());
    EXPECT_TRUE (system.receiptIds().isEmpty());
}

// What a failed administrator command printed is the only trace of why it failed.
TEST_F (MacPlatformTest, AFailedAdministratorCommandReportsWhatItPrinted)
{
    ASSERT_EQ (platform.runElevatedAndWait (vst3Package ("com.vesk.foo", "1.0"), {}).exitCode, 0);
    const auto failing = work / "vsk-remove";
    // Written without a byte-order mark and with "\n" line ends, so the file begins with "#!" and
    // runs as a shell script that prints to stderr and exits with 4.
    ASSERT_TRUE (failing.replaceWithText ("#!/bin/sh\necho 'vsk-remove: cannot go on' >&2\nexit 4\n", false, false, "\n"));
    ASSERT_EQ (::chmod (failing.getFullPathName().toRawUTF8(), 0755), 0);
    ScopedPlatform substitute;
    Manifest manifest;
    manifest.productId = "com.vesk.foo";

    // After a refused prompt, detail quotes osascript's exit code 1 and what it printed.
    system.cancelAdminPrompt (true);
    juce::String error, detail;
    EXPECT_FALSE (substitute.uninstall (manifest, {}, {}, error, nullptr, nullptr, &detail));
    EXPECT_EQ (error, "Administrator permission is required.");
    EXPECT_EQ (detail, "the administrator command ended with code 1 and printed: execution error: User canceled. (-128)");
    system.cancelAdminPrompt (false);

    // With the prompt allowed again, the failing helper runs. Its exit code 4 and its stderr line
    // reach detail, while error only says that the command failed.
    substitute.setRemovalHelper (failing.getFullPathName());
    EXPECT_FALSE (substitute.uninstall (manifest, {}, {}, error, nullptr, nullptr, &detail));
    EXPECT_EQ (error, "The uninstall command failed.");
    EXPECT_EQ (detail, "the administrator command ended with code 4 and printed: vsk-remove: cannot go on");
    EXPECT_EQ (system.receiptIds().size(), 2) << "nothing is forgotten after a failed removal";
}
