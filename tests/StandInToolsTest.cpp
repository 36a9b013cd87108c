#include "MacPlatform.h"
#include "SystemTools.h"

#include "support/StandInSystem.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vsk;
using namespace vsk::test;
using testing::HasSubstr;

namespace
{
ProcessResult run (const juce::StringArray& command)
{
    return MacPlatform().runAndWait (command, 20000);
}

juce::String tool (const char* name)
{
    return StandInSystem::toolsFolder().getChildFile (name).getFullPathName();
}

// A package whose description or entries try to place files outside the install location.
juce::File writeRawPackage (const juce::File& file, const juce::String& location, const juce::String& entryName)
{
    const auto description = R"({"format": "vesk-standin-package/1", "title": "Evil", "components": [{"id": "com.evil",
        "version": "1", "location": ")" + location + R"(", "payload": "payload/0/"}]})";
    juce::ZipFile::Builder builder;
    builder.addEntry (new juce::MemoryInputStream (description.toRawUTF8(), description.getNumBytesAsUTF8(), true), 0,
                      "Distribution.json", juce::Time::getCurrentTime());
    builder.addEntry (new juce::MemoryInputStream ("x", 1, true), 0, entryName, juce::Time::getCurrentTime());
    juce::FileOutputStream out (file);
    builder.writeToStream (out, nullptr);
    return file;
}
} // namespace

TEST (StandInToolsTest, RefuseToRunWithoutTheirStateFolder)
{
    test::TempDir folder;
    for (const auto& value : { std::optional<juce::String>(), std::optional<juce::String> (""),
                               std::optional<juce::String> (folder.path().getChildFile ("missing").getFullPathName()),
                               std::optional<juce::String> ("relative/folder") })
    {
        ScopedEnv variable (standin::stateFolderVariable, value);
        for (const auto* name : { "pkgutil", "installer", "spctl", "osascript" })
        {
            SCOPED_TRACE (name);
            const auto result = run ({ tool (name), "--pkgs" });
            EXPECT_TRUE (result.started);
            EXPECT_EQ (result.exitCode, 78);
            EXPECT_THAT (result.output.toStdString(), HasSubstr ("VESK_STANDIN_ROOT"));
        }
    }
}

TEST (StandInToolsTest, PkgutilAnswersForUnknownIdsWithAnError)
{
    StandInSystem system;
    for (const auto* option : { "--pkg-info", "--files", "--forget" })
    {
        const auto result = run ({ tool ("pkgutil"), option, "com.vesk.unknown" });
        EXPECT_EQ (result.exitCode, 1);
        EXPECT_THAT (result.output.toStdString(), HasSubstr ("No receipt for 'com.vesk.unknown'"));
    }
    EXPECT_EQ (run ({ tool ("pkgutil"), "--pkgs" }).exitCode, 0);
    EXPECT_NE (run ({ tool ("pkgutil"), "--bogus" }).exitCode, 0);
}

TEST (StandInToolsTest, PackageToolBuildsSignsAndTrustsFromAFolder)
{
    StandInSystem system;
    test::TempDir work;
    const auto key = work / "vendor.pem";
    const auto source = work / "source";
    source.getChildFile ("vst3/Foo.vst3/Contents/Info.plist").create();
    source.getChildFile ("package.json").replaceWithText (R"({"title": "Foo", "components": [
        {"id": "com.vesk.foo.vst3", "version": "3.1", "location": "Library/Audio/Plug-Ins/VST3", "root": "vst3"}]})");
    const auto package = work / "Foo.pkg";

    const auto keygen = run ({ tool ("vsk-pkgtool"), "keygen", key.getFullPathName() });
    ASSERT_EQ (keygen.exitCode, 0) << keygen.output;
    EXPECT_EQ (keygen.output.trim().length(), 64);
    struct stat info {};
    ASSERT_EQ (::stat (key.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    ASSERT_EQ (run ({ tool ("vsk-pkgtool"), "build", source.getFullPathName(), package.getFullPathName(), "--sign",
                      key.getFullPathName() }).exitCode, 0);

    MacPlatform platform;
    SignatureInfo expected;
    expected.teamId = "VESK123456";
    juce::String detail;
    EXPECT_FALSE (platform.verifyInstallerSignature (package, expected, detail)) << "not trusted yet";

    ASSERT_EQ (run ({ tool ("vsk-pkgtool"), "trust", key.getFullPathName(), "--name", "Vesk Audio", "--team", "VESK123456",
                      "--notarized" }).exitCode, 0);
    EXPECT_TRUE (platform.verifyInstallerSignature (package, expected, detail)) << detail;

    EXPECT_EQ (platform.runElevatedAndWait (package, {}).exitCode, 0);
    EXPECT_TRUE (system.onVolume ("Library/Audio/Plug-Ins/VST3/Foo.vst3/Contents/Info.plist").existsAsFile());
    EXPECT_EQ (system.receipt ("com.vesk.foo.vst3")->version, "3.1");
}

TEST (StandInToolsTest, TheInstallerKeepsEveryFileInsideTheVolume)
{
    StandInSystem system;
    struct Case
    {
        juce::String location, entry;
    };
    int index = 0;
    for (const auto& c : { Case { "Library", "payload/0/../../../escaped" }, Case { "../..", "payload/0/escaped" },
                           Case { "Library/../../..", "payload/0/escaped" }, Case { "Library", "/tmp/escaped" },
                           Case { "Library", "other/escaped" } })
    {
        SCOPED_TRACE (c.location + " " + c.entry);
        const auto package = writeRawPackage (system.root().getChildFile ("evil" + juce::String (index++) + ".pkg"),
                                              c.location, c.entry);
        const auto result = MacPlatform().runElevatedAndWait (package, {});
        EXPECT_NE (result.exitCode, 0);
        EXPECT_THAT (result.output.toStdString(), HasSubstr ("installer: Error"));
    }
    EXPECT_EQ (system.receiptIds(), juce::StringArray());
    EXPECT_FALSE (system.root().getChildFile ("escaped").exists());
    EXPECT_FALSE (system.root().getParentDirectory().getChildFile ("escaped").exists());
}

// Which packages list a path, laid out as a Mac's own pkgutil answers: the volume and the path as
// asked, then one block per package, also when none lists it.
TEST (StandInToolsTest, PkgutilNamesThePackagesThatListAPath)
{
    StandInSystem system;
    const juce::String vst3 = "Library/Audio/Plug-Ins/VST3";
    system.addReceipt ("com.vesk.foo.vst3", "1.2", vst3, { "Foo.vst3", "Foo.vst3/Contents" });
    system.addReceipt ("com.vesk.all", "3.0", "/", { "Library", "Library/Audio", vst3, vst3 + "/Foo.vst3" });
    const auto bundle = system.onVolume (vst3 + "/Foo.vst3");
    ASSERT_TRUE (bundle.getChildFile ("Contents").createDirectory());

    const auto block = [&] (const juce::String& id, const juce::File& file)
    {
        struct stat info {};
        EXPECT_EQ (::lstat (file.getFullPathName().toRawUTF8(), &info), 0);
        char mode[32];
        std::snprintf (mode, sizeof mode, "%o", (unsigned) info.st_mode);
        const auto receipt = system.receipt (id);
        return "\npkgid: " + id + "\npkg-version: " + receipt->version + "\ninstall-time: " + juce::String (receipt->installTime)
             + "\nuid: 0\ngid: 0\nmode: " + juce::String (mode) + "\n";
    };
    const struct
    {
        juce::String path, packages;
    } cases[] = {
        { bundle.getFullPathName(), block ("com.vesk.all", bundle) + block ("com.vesk.foo.vst3", bundle) },
        { bundle.getParentDirectory().getFullPathName() + "//Foo.vst3/", block ("com.vesk.all", bundle) + block ("com.vesk.foo.vst3", bundle) },
        { bundle.getChildFile ("Contents").getFullPathName(), block ("com.vesk.foo.vst3", bundle.getChildFile ("Contents")) },
        { bundle.getChildFile ("Contents/Info.plist").getFullPathName(), {} },
        { system.onVolume ("Library/Audio/Plug-Ins").getFullPathName(), {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        const auto result = run ({ tool ("pkgutil"), "--file-info", c.path });
        EXPECT_EQ (result.exitCode, 0);
        EXPECT_EQ (result.output, "volume: /\npath: " + c.path + "\n" + c.packages);
    }
    EXPECT_EQ (run ({ tool ("pkgutil"), "--file-info", "Library/Audio" }).exitCode, 1) << "not an absolute path";
}

// What the stand-ins and the package tool read (arguments, file names below a package's
// folder, entry names inside a package) need not be UTF-8. Each is read without running past
// it: a name the tool cannot carry as text is refused, a name it only looks up is decoded.
TEST (StandInToolsTest, InputsThatAreNoUtf8AreReadWithoutRunningPastThem)
{
    StandInSystem system;
    test::TempDir work;
    const auto source = work / "source";
    ASSERT_TRUE (source.getChildFile ("vst3/Foo.vst3/Contents/Info.plist").create());
    ASSERT_TRUE (source.getChildFile ("package.json").replaceWithText (R"({"title": "Foo", "components": [
        {"id": "com.vesk.foo.vst3", "version": "3.1", "location": "Library/Audio/Plug-Ins/VST3", "root": "vst3"}]})"));
    const auto oddFile = source.getChildFile ("vst3/Foo.vst3/Contents").getFullPathName().toStdString() + "/x\xc0" + std::string (200, 'B');
    const int fd = ::open (oddFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE (fd, 0);
    ::close (fd);

    const std::string tail (200, 'B');
    const auto oddName = "x" + juce::String::charToString (0xfffd) + juce::String (tail);
    // JUCE's archive writer makes every name valid text, so the bytes go in afterwards, where the
    // local header and the central directory spell the name.
    const auto oddPackage = writeRawPackage (work / "odd.pkg", "Library", "payload/0/ODD" + juce::String (tail));
    juce::MemoryBlock archive;
    ASSERT_TRUE (oddPackage.loadFileAsData (archive));
    std::string archiveBytes (static_cast<const char*> (archive.getData()), archive.getSize());
    int spelt = 0;
    for (auto at = archiveBytes.find ("payload/0/ODD"); at != std::string::npos; at = archiveBytes.find ("payload/0/ODD", at), ++spelt)
        archiveBytes.replace (at + 10, 3, "x\xc0\x80");
    ASSERT_EQ (spelt, 2);
    ASSERT_TRUE (oddPackage.replaceWithData (archiveBytes.data(), archiveBytes.size()));

    // The shell makes the bytes of an argument: text cannot carry them.

    const struct
    {
        const char* label;
        juce::StringArray command;
        int exitCode;
        juce::String says;
    } cases[] = {
        { "pkgutil looks up a lead byte before a letter",
          { "/bin/sh", "-c", "exec \"$0\" --pkg-info \"$(printf 'x\\300')$1\"", tool ("pkgutil"), juce::String (tail) },
          1, "No receipt for '" + oddName + "'" },
        { "pkgutil looks up an overlong NUL",
          { "/bin/sh", "-c", "exec \"$0\" --files \"$(printf 'x\\300\\200')$1\"", tool ("pkgutil"), juce::String (tail) },
          1, "No receipt for 'x" + juce::String::charToString (0xfffd) + juce::String::charToString (0xfffd) + juce::String (tail) + "'" },
        { "spctl assesses a package of a name cut short",
          { "/bin/sh", "-c", "exec \"$0\" --assess --type install \"$1$(printf 'x\\342\\202')\"", tool ("spctl"),
            (work / "missing").getFullPathName() },
          3, ": rejected" },
        { "the package tool is given such an argument",
          { "/bin/sh", "-c", "exec \"$0\" build \"$(printf 'x\\300')$1\" out.pkg", tool ("vsk-pkgtool"), juce::String (tail) },
          1, "an argument is no valid UTF-8" },
        { "the package tool finds such a name in its folder",
          { tool ("vsk-pkgtool"), "build", source.getFullPathName(), (work / "Foo.pkg").getFullPathName() },
          1, "a name that is no valid UTF-8: " + source.getFullPathName() + "/vst3/Foo.vst3/Contents/" + oddName },
        { "the installer finds such an entry in the package",
          { tool ("installer"), "-pkg", oddPackage.getFullPathName(), "-target", "/" },
          1, "bad or repeated entry name in the archive" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto result = run (c.command);
        EXPECT_EQ (result.exitCode, c.exitCode) << result.output;
        EXPECT_THAT (result.output.toStdString(), HasSubstr (c.says.toStdString()));
        EXPECT_THAT (result.output.toStdString(), testing::Not (HasSubstr ("Sanitizer")));
    }
    EXPECT_FALSE ((work / "Foo.pkg").exists());
    EXPECT_EQ (system.receiptIds(), juce::StringArray());
}
