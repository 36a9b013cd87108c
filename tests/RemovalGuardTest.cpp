#include "ProcessRunner.h"
#include "RemovalGuard.h"
#include "SafeRemover.h"
#include "SystemTools.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace vsk;
using namespace vsk::test;

namespace
{
const juce::String vst3 = "Library/Audio/Plug-Ins/VST3";
} // namespace

// What the guard decides from a path's text and the folders on its way; nothing is removed here.
TEST (RemovalGuardTest, AllowsOnlyPlainPathsStrictlyInsideTheOwnedFolders)
{
    TempDir scratch;
    const auto volume = scratch / "volume";
    const auto home = scratch / "home";
    ASSERT_TRUE (volume.getChildFile (vst3 + "/Foo.vst3").createDirectory());
    ASSERT_TRUE (home.getChildFile (vst3).createDirectory());
    ASSERT_TRUE (makeLink (volume.getChildFile (vst3 + "/Up"), scratch.path()));
    ASSERT_TRUE (makeLink (volume.getChildFile (vst3 + "/Link.vst3"), home));

    const auto v = volume.getFullPathName();
    const auto h = home.getFullPathName();
    const RemovalGuard guard (v, h);

    const juce::String outside = "outside the folders a product may own";
    const juce::String root = "is a shared folder itself";
    const juce::String dots = "holds a \".\" or \"..\" part";

    const struct
    {
        juce::String entry;
        juce::String allowedPath; // empty: refused
        juce::String reason;
    } cases[] = {
        { v + "/" + vst3 + "/Foo.vst3", v + "/" + vst3 + "/Foo.vst3", {} },
        { "/" + v + "//" + vst3 + "///Foo.vst3/", v + "/" + vst3 + "/Foo.vst3", {} },
        { v + "/" + vst3 + "/Missing.vst3", v + "/" + vst3 + "/Missing.vst3", {} }, // nothing there: nothing to remove
        { v + "/" + vst3 + "/Link.vst3", v + "/" + vst3 + "/Link.vst3", {} },       // the link itself goes
        { v + "/" + vst3 + "/Link.vst3/", v + "/" + vst3 + "/Link.vst3", {} },
        { "~/" + vst3 + "/Bar.vst3", h + "/" + vst3 + "/Bar.vst3", {} },
        { v + "/Library/Application Support/Vesk Audio/Foo", {}, "its folder does not exist" },
        { v + "/" + vst3 + "/Up/home", {}, "its folder is reached through a link" },
        { v + "/" + vst3 + "/Link.vst3/" + vst3, {}, "its folder is reached through a link" },
        { v + "/" + vst3, {}, root },
        { v + "/" + vst3 + "/", {}, root },
        { "/" + v + "/" + vst3 + "//", {}, root },
        { v + "/Library/Audio/Plug-Ins/Components", {}, root },
        { "~/Library/Application Support/Vesk Audio", {}, root },
        { v + "/" + vst3 + "/./Foo.vst3", {}, dots },
        { v + "/" + vst3 + "/Foo.vst3/..", {}, dots },
        { v + "/" + vst3 + "/../../../../..", {}, dots },
        { "/../..", {}, dots },
        { "//" + scratch.path().getFullPathName(), {}, outside },
        { "//" + home.getParentDirectory().getFullPathName(), {}, outside },
        { h, {}, outside },
        { "~", {}, outside },
        { "~/", {}, outside },
        { "~/Documents", {}, outside },
        { "~/Library", {}, outside },
        { v + "/Library/Audio/Plug-Ins", {}, outside },
        { v + "/Library/Audio/Plug-Ins/VST3x/Foo", {}, outside },
        { "/usr/lib", {}, outside },
        { "/etc/ssl", {}, outside },
        { "//usr", {}, outside },
        { "/", {}, outside },
        { "//", {}, outside },
        { "/Library/Audio/Plug-Ins/Components/Foo.component", {}, outside }, // the real system is not this guard's
        { "", {}, "not an absolute path" },
        { "relative/Foo.vst3", {}, "not an absolute path" },
        { "~root/Library/Audio/Plug-Ins/VST3/Foo.vst3", {}, "not an absolute path" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.entry);
        const auto verdict = guard.check (c.entry);
        EXPECT_EQ (verdict.allowed, c.allowedPath.isNotEmpty());
        EXPECT_EQ (verdict.path, c.allowedPath);
        EXPECT_EQ (verdict.reason, c.reason);
        EXPECT_EQ (verdict.absent, c.reason == "its folder does not exist");
    }
}

// Only "no such file or folder" and "not a folder" prove that nothing is there. An entry that
// could not be looked at, or that names no place, is refused with its reason and never taken
// for absent: the uninstall would call itself done over files it never saw.
TEST (RemovalGuardTest, WhatCouldNotBeLookedAtIsRefusedNotAbsent)
{
    TempDir scratch;
    const auto volume = scratch / "volume";
    const auto plugins = volume.getChildFile (vst3);
    ASSERT_TRUE (plugins.getChildFile ("Manual.pdf").create());
    ASSERT_TRUE (makeLink (plugins.getChildFile ("LoopA"), plugins.getChildFile ("LoopB")));
    ASSERT_TRUE (makeLink (plugins.getChildFile ("LoopB"), plugins.getChildFile ("LoopA")));
    const auto p = plugins.getFullPathName();
    const auto tooLong = juce::String::repeatedString ("n", NAME_MAX + 1);
    const RemovalGuard guard (volume.getFullPathName(), {}); // no home folder

    const juce::String notChecked = "its folder could not be checked: ";
    const juce::String missingFolder = "its folder does not exist";
    const juce::String outside = "outside the folders a product may own";
    const juce::String relative = "not an absolute path";

    const struct
    {
        juce::String entry;
        juce::String reason; // empty: allowed
        bool absent;         // the verdict's: refused only because nothing can be there
        bool provablyAbsent;
    } cases[] = {
        { p + "/Missing/Foo.vst3", missingFolder, true, true },
        { p + "/Manual.pdf/Contents/Foo.vst3", missingFolder, true, true },
        { p + "/LoopA/Foo.vst3", notChecked + juce::String (std::strerror (ELOOP)), false, false },
        { p + "/" + tooLong + "/Foo.vst3", notChecked + juce::String (std::strerror (ENAMETOOLONG)), false, false },
        { p + "/Missing.vst3", {}, false, true },
        { p + "/Manual.pdf", {}, false, false },
        { p + "/LoopA", {}, false, false },   // the link itself is there
        { p + "/" + tooLong, {}, false, false }, // its folder is fine, the name cannot be looked up
        { "", relative, false, false },
        { "relative/Foo.vst3", relative, false, false },
        { "~", "no home folder", false, false },
        { "~/" + vst3 + "/Foo.vst3", "no home folder", false, false },
        { (scratch / "nowhere").getFullPathName(), outside, false, true },
        { scratch.path().getFullPathName(), outside, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.entry.substring (0, 300));
        const auto verdict = guard.check (c.entry);
        EXPECT_EQ (verdict.allowed, c.reason.isEmpty());
        EXPECT_EQ (verdict.reason, c.reason);
        EXPECT_EQ (verdict.absent, c.absent);
        EXPECT_EQ (guard.provablyAbsent (c.entry), c.provablyAbsent);
    }
}

// The bytes of a folder's name need not be UTF-8, and the user's own plug-in folder may hold a
// link to such a folder. Its real path is no text: the entry below the link is refused as
// reached through a link, by the application's check and by the removal helper, and nothing
// is read or written past the name. Everything lies inside the scratch folder.
TEST (RemovalGuardTest, AFolderWhoseNameIsNoUtf8IsReachedThroughALinkAndLeftAlone)
{
    TempDir scratch;
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
    const auto s = scratch.path().getFullPathName();
    ASSERT_TRUE (s.startsWith (temp + "/vsk-test-"));
    const auto volume = scratch / "volume";
    const auto plugins = volume.getChildFile (vst3);
    ASSERT_TRUE (plugins.createDirectory());
    ASSERT_TRUE ((scratch / "home").createDirectory());
    ScopedEnv standInRoot ("VESK_STANDIN_ROOT", s); // the helper's volume is this one
    const RemovalGuard guard (volume.getFullPathName(), {});

    const std::string tail (200, 'B');
    const struct
    {
        const char* label;
        std::string name;
    } cases[] = {
        { "a lead byte before a letter", "x\xc0" + tail },
        { "an overlong NUL", "x\xc0\x80" + tail },
        { "a surrogate", "x\xed\xa0\x80" + tail },
        { "a sequence cut at the end", "x" + tail + "\xe2\x82" },
    };

    int number = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto folder = s.toStdString() + "/" + c.name;
        const auto bundle = folder + "/Foo.vst3";
        ASSERT_EQ (::mkdir (folder.c_str(), 0755), 0);
        ASSERT_EQ (::mkdir (bundle.c_str(), 0755), 0);
        const auto link = plugins.getChildFile ("Link" + juce::String (++number)).getFullPathName();
        ASSERT_EQ (::symlink (folder.c_str(), link.toRawUTF8()), 0);
        const auto entry = link + "/Foo.vst3";

        const juce::String throughALink = "its folder is reached through a link";
        EXPECT_EQ (guard.check (entry).reason, throughALink);
        EXPECT_EQ (SafeRemover::remove (guard, entry).reason, throughALink);

        const auto helper = ProcessRunner::run ({ SystemTools::paths().remover, "--home", (scratch / "home").getFullPathName(), entry }, 60000);
        EXPECT_EQ (helper.exitCode, 3) << helper.output;
        EXPECT_EQ (helper.output, "left: " + entry + " (" + throughALink + ")\n");

        struct stat info {};
        EXPECT_EQ (::lstat (bundle.c_str(), &info), 0) << "the bundle behind the link is still there";

        // Taken for a base, such a folder gives no folders, rather than folders named otherwise.
        const RemovalGuard throughIt (link, link);
        EXPECT_TRUE (throughIt.folders().isEmpty());
        EXPECT_EQ (throughIt.check ("~/" + vst3 + "/Foo.vst3").reason, "no home folder");
    }
}

// What the removal helper is given must be text: an argument that is no valid UTF-8 names a
// place that no text of ours can name, so it is left, with its reason, and not removed.
TEST (RemovalGuardTest, TheRemovalHelperLeavesAnArgumentThatIsNoUtf8)
{
    TempDir scratch;
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
    const auto s = scratch.path().getFullPathName();
    ASSERT_TRUE (s.startsWith (temp + "/vsk-test-"));
    const auto plugins = (scratch / "volume").getChildFile (vst3);
    ASSERT_TRUE (plugins.createDirectory());
    ASSERT_TRUE ((scratch / "home").createDirectory());
    ScopedEnv standInRoot ("VESK_STANDIN_ROOT", s);

    const std::string tail (200, 'B');
    const struct
    {
        const char* label;
        std::string name;
        const char* printfForm; // the same bytes as printf(1) reads them
    } cases[] = {
        { "a lead byte before a letter", "x\xc0" + tail, "x\\300" },
        { "an overlong NUL", "x\xc0\x80" + tail, "x\\300\\200" },
        { "a sequence cut before the rest", "x\xe2\x82" + tail, "x\\342\\202" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto bundle = plugins.getFullPathName().toStdString() + "/" + c.name;
        ASSERT_EQ (::mkdir (bundle.c_str(), 0755), 0);

        // The shell makes the bytes: a text argument cannot carry them.
        const auto helper = ProcessRunner::run ({ "/bin/sh", "-c", "exec \"$0\" --home \"$1\" \"$(printf \"$2\")\"",
                                                  SystemTools::paths().remover, (scratch / "home").getFullPathName(),
                                                  plugins.getFullPathName() + "/" + c.printfForm + juce::String (tail) },
                                                60000);
        EXPECT_EQ (helper.exitCode, 3) << helper.output;
        EXPECT_TRUE (helper.output.startsWith ("left: " + plugins.getFullPathName() + "/x")) << helper.output;
        EXPECT_TRUE (helper.output.endsWith (juce::String (tail) + " (not valid UTF-8)\n")) << helper.output;

        struct stat info {};
        EXPECT_EQ (::lstat (bundle.c_str(), &info), 0) << "the bundle is still there";
    }
}

TEST (RemovalGuardTest, TheTableNamesThePlugInAndVendorFoldersOnBothBases)
{
    TempDir scratch;
    const auto volume = scratch.path().getFullPathName();
    const RemovalGuard guard (volume, {});
    const juce::StringArray expected { "/Library/Audio/Plug-Ins/Components", "/Library/Audio/Plug-Ins/VST",
                                       "/Library/Audio/Plug-Ins/VST3", "/Library/Audio/Plug-Ins/CLAP",
                                       "/Library/Application Support/Avid/Audio/Plug-Ins",
                                       "/Library/Application Support/Vesk Audio", "/Library/Documentation/Vesk Audio",
                                       "/Library/Audio/Presets/Vesk Audio", "/Applications/Vesk Audio" };
    juce::StringArray onVolume;
    for (const auto& folder : expected)
        onVolume.add (volume + folder);
    EXPECT_EQ (guard.folders(), onVolume);

    EXPECT_EQ (RemovalGuard ("/", {}).folders(), expected);
    EXPECT_EQ (RemovalGuard ({}, volume).folders(), onVolume);
    EXPECT_TRUE (RemovalGuard ({}, {}).folders().isEmpty());
    EXPECT_TRUE (RemovalGuard ((scratch / "missing").getFullPathName(), {}).folders().isEmpty());
}

// The vendor's presets and applications folders are its own; the shared folders above them not.
TEST (RemovalGuardTest, TheVendorsPresetAndApplicationFoldersAreItsOwn)
{
    TempDir scratch;
    const auto volume = scratch / "volume";
    const auto home = scratch / "home";
    for (const auto& folder : { volume.getChildFile ("Library/Audio/Presets/Vesk Audio/Comp"), volume.getChildFile ("Applications/Vesk Audio"),
                                home.getChildFile ("Library/Audio/Presets/Vesk Audio"), home.getChildFile ("Applications/Vesk Audio"),
                                volume.getChildFile ("Library/Audio/Presets/Other") })
        ASSERT_TRUE (folder.createDirectory());
    const auto v = volume.getFullPathName();
    const RemovalGuard guard (v, home.getFullPathName());

    const struct
    {
        juce::String entry;
        juce::String reason; // empty: allowed
    } cases[] = {
        { v + "/Library/Audio/Presets/Vesk Audio/Comp", {} },
        { v + "/Library/Audio/Presets/Vesk Audio/Comp/Factory.vstpreset", {} },
        { v + "/Applications/Vesk Audio/Comp Editor.app", {} },
        { "~/Library/Audio/Presets/Vesk Audio/Comp", {} },
        { "~/Applications/Vesk Audio/Comp Editor.app", {} },
        { v + "/Library/Audio/Presets/Vesk Audio", "is a shared folder itself" },
        { v + "/Applications/Vesk Audio", "is a shared folder itself" },
        { v + "/Library/Audio/Presets/Other/Comp", "outside the folders a product may own" },
        { v + "/Library/Audio/Presets", "outside the folders a product may own" },
        { v + "/Applications/Other.app", "outside the folders a product may own" },
        { v + "/Applications", "outside the folders a product may own" },
        { "~/Applications/Vesk Audio/../Other.app", "holds a \".\" or \"..\" part" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.entry);
        const auto verdict = guard.check (c.entry);
        EXPECT_EQ (verdict.allowed, c.reason.isEmpty());
        EXPECT_EQ (verdict.reason, c.reason);
    }
}

// Where the volume folds case, a path written in other letters names the same folder: the table
// is matched ignoring case, keeps its own spelling, and its folders themselves stay refused.
TEST (RemovalGuardTest, OnAVolumeThatFoldsCaseTheTableIsMatchedIgnoringCase)
{
    TempDir scratch;
    const auto volume = scratch / "volume";
    // This volume tells case apart, so the folder is made as written to stand for the same one.
    ASSERT_TRUE (volume.getChildFile ("library/audio/plug-ins/vst3/Foo.vst3").createDirectory());
    ASSERT_TRUE (volume.getChildFile (vst3 + "/Bar.vst3").createDirectory());
    const auto v = volume.getFullPathName();
    const RemovalGuard folding (v, {}, RemovalGuard::Case::insensitive);
    const RemovalGuard strict (v, {}, RemovalGuard::Case::sensitive);

    const struct
    {
        juce::String entry;
        juce::String folding, strict; // the reason each refuses for; empty: allowed
    } cases[] = {
        { v + "/library/audio/plug-ins/vst3/Foo.vst3", {}, "outside the folders a product may own" },
        { v + "/" + vst3 + "/Bar.vst3", {}, {} },
        { v + "/library/audio/plug-ins/vst3", "is a shared folder itself", "outside the folders a product may own" },
        { v + "/LIBRARY/Audio/Plug-Ins/VST3/", "is a shared folder itself", "outside the folders a product may own" },
        { v + "/library/audio/plug-ins/vst3x/Foo.vst3", "outside the folders a product may own", "outside the folders a product may own" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.entry);
        EXPECT_EQ (folding.check (c.entry).reason, c.folding);
        EXPECT_EQ (strict.check (c.entry).reason, c.strict);
    }
    EXPECT_EQ (folding.check (v + "/library/audio/plug-ins/vst3/Foo.vst3").folder, v + "/" + vst3);
    EXPECT_EQ (folding.folders()[2], v + "/" + vst3);
    EXPECT_TRUE (RemovalGuard::volumeIsCaseSensitive (v)); // no volume here folds case
}
