#include "RemovalGuard.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace vsk;
using namespace vsk::test;

namespace
{
const juce::String vst3 = "Library/Audio/Plug-Ins/VST3";

bool makeLink (const juce::File& link, const juce::File& target)
{
    return ::symlink (target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()) == 0;
}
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

TEST (RemovalGuardTest, TheTableNamesThePlugInAndVendorFoldersOnBothBases)
{
    TempDir scratch;
    const auto volume = scratch.path().getFullPathName();
    const RemovalGuard guard (volume, {});
    const juce::StringArray expected { "/Library/Audio/Plug-Ins/Components", "/Library/Audio/Plug-Ins/VST",
                                       "/Library/Audio/Plug-Ins/VST3", "/Library/Audio/Plug-Ins/CLAP",
                                       "/Library/Application Support/Avid/Audio/Plug-Ins",
                                       "/Library/Application Support/Vesk Audio", "/Library/Documentation/Vesk Audio" };
    juce::StringArray onVolume;
    for (const auto& folder : expected)
        onVolume.add (volume + folder);
    EXPECT_EQ (guard.folders(), onVolume);

    EXPECT_EQ (RemovalGuard ("/", {}).folders(), expected);
    EXPECT_EQ (RemovalGuard ({}, volume).folders(), onVolume);
    EXPECT_TRUE (RemovalGuard ({}, {}).folders().isEmpty());
    EXPECT_TRUE (RemovalGuard ((scratch / "missing").getFullPathName(), {}).folders().isEmpty());
}
