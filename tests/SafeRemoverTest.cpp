/*
 * Tests SafeRemover::remove against a RemovalGuard rooted at a volume inside a scratch folder. The
 * first test rebuilds a world for each table case, runs the removal, and checks the reported
 * outcome and reason. It then uses lstat to check whether anything is left at the entry, and
 * confirms that a file outside the plugin folder survived. The second test passes entries that are
 * empty, relative or tilde-based, from a working folder where a matching file exists. It expects
 * each one to be refused with a reason and the file left in place.
 */
#include "SafeRemover.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace vsk;
using namespace vsk::test;

namespace
{
// Relative path under the volume: entries below it are removed, but the folder itself is refused
// as shared.
const juce::String vst3 = "Library/Audio/Plug-Ins/VST3";
} // namespace

// Each case gets a scratch folder of its own with a volume and an outside folder holding a file
// that must survive; every entry lies inside the scratch folder, checked before anything runs.
TEST (SafeRemoverTest, RemovesWhatTheGuardAllowsAndNeverFollowsALink)
{
    // A new World for each case keeps one case's links and files from affecting the next.
    struct World
    {
        TempDir scratch;
        juce::File volume = scratch / "volume";
        juce::File plugins = volume.getChildFile (vst3);
        juce::File outside = scratch / "outside";
        // keep sits under outside/Comp.vst3, the target of the link cases, so following a link
        // would delete it.
        juce::File keep = outside.getChildFile ("Comp.vst3/keep.txt");
    };

    const struct
    {
        const char* label;
        std::function<juce::String (World&)> arrange; // returns the entry
        // Expected removal.gone; reason is empty exactly when the entry should end up gone.
        bool gone;
        juce::String reason;
    } cases[] = {
        { "a bundle with folders and files", [] (World& w)
          {
              w.plugins.getChildFile ("Comp.vst3/Contents/Resources/a.txt").create();
              w.plugins.getChildFile ("Comp.vst3/Contents/Info.plist").create();
              return w.plugins.getChildFile ("Comp.vst3").getFullPathName();
          }, true, {} },
        { "a link inside the bundle", [] (World& w)
          {
              w.plugins.getChildFile ("Comp.vst3/Contents").createDirectory();
              makeLink (w.plugins.getChildFile ("Comp.vst3/Contents/Shared"), w.outside);
              return w.plugins.getChildFile ("Comp.vst3").getFullPathName();
          }, true, {} },
        { "the entry itself a link", [] (World& w)
          {
              w.plugins.createDirectory();
              // The entry is itself a link to a folder outside; the expected result is gone with
              // keep intact, so only the link goes.
              makeLink (w.plugins.getChildFile ("Comp.vst3"), w.outside.getChildFile ("Comp.vst3"));
              return w.plugins.getChildFile ("Comp.vst3").getFullPathName();
          }, true, {} },
        { "a single file", [] (World& w)
          {
              w.plugins.getChildFile ("Comp Manual.pdf").create();
              return w.plugins.getChildFile ("Comp Manual.pdf").getFullPathName();
          }, true, {} },
        { "nothing there", [] (World& w)
          {
              w.plugins.createDirectory();
              return w.plugins.getChildFile ("Comp.vst3").getFullPathName();
          }, true, {} },
        { "a folder on the way that is a link", [] (World& w)
          {
              w.plugins.createDirectory();
              makeLink (w.plugins.getChildFile ("Vesk"), w.outside);
              // The parent Vesk is a link, so the entry is refused even though its target path
              // exists outside.
              return w.plugins.getChildFile ("Vesk/Comp.vst3").getFullPathName();
          }, false, "its folder is reached through a link" },
        { "a shared folder that exists", [] (World& w)
          {
              w.plugins.createDirectory();
              return w.plugins.getFullPathName();
          }, false, "is a shared folder itself" },
        { "outside the table and there", [] (World& w) { return w.outside.getChildFile ("Comp.vst3").getFullPathName(); },
          false, "outside the folders a product may own" },
        { "a loop of links on the way", [] (World& w)
          {
              w.plugins.createDirectory();
              makeLink (w.plugins.getChildFile ("LoopA"), w.plugins.getChildFile ("LoopB"));
              makeLink (w.plugins.getChildFile ("LoopB"), w.plugins.getChildFile ("LoopA"));
              // LoopA and LoopB point at each other, so checking the parent fails with ELOOP. The
              // reason embeds the platform's strerror text for that code.
              return w.plugins.getChildFile ("LoopA/Comp.vst3").getFullPathName();
          }, false, "its folder could not be checked: " + juce::String (std::strerror (ELOOP)) },
        { "outside the table and not there", [] (World& w) { return w.outside.getChildFile ("Missing").getFullPathName(); },
          true, {} },
    };

    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        World world;
        ASSERT_TRUE (world.keep.create());
        const auto entry = c.arrange (world);
        // Before anything is removed, these confirm the scratch folder is under the system temp
        // folder with the vsk-test- prefix, and that the entry lies below it.
        ASSERT_TRUE (world.scratch.path().getFullPathName().startsWith (temp + "/vsk-test-"));
        ASSERT_TRUE (entry.startsWith (world.scratch.path().getFullPathName() + "/"));

        const RemovalGuard guard (world.volume.getFullPathName(), {});
        const auto removal = SafeRemover::remove (guard, entry);
        EXPECT_EQ (removal.gone, c.gone);
        EXPECT_EQ (removal.reason, c.reason);

        struct stat info {};
        // lstat does not follow a remaining link, so a link left behind counts as present. ENOTDIR
        // also counts as absent, for when a folder on the path is not a directory.
        const bool nothingThere = ::lstat (entry.toRawUTF8(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
        EXPECT_EQ (nothingThere, c.gone) << "gone means nothing is there";
        EXPECT_TRUE (world.keep.existsAsFile());
    }
}

// An entry that names no place cannot be proven absent, so it is never reported gone; it is
// read from a working folder inside the scratch folder, where a file of that name waits.
TEST (SafeRemoverTest, AnEntryThatNamesNoPlaceIsLeftNotGone)
{
    // Saved because the test changes the process-wide working folder and restores it at the end.
    const auto previousWorkingFolder = juce::File::getCurrentWorkingDirectory();
    TempDir scratch;
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
    ASSERT_TRUE (scratch.path().getFullPathName().startsWith (temp + "/vsk-test-"));
    const auto volume = scratch / "volume";
    ASSERT_TRUE (volume.getChildFile (vst3 + "/Comp.vst3/keep.txt").create());
    // A relative entry resolved against this folder would reach the existing Comp.vst3, so refusal
    // shows it is not resolved.
    ASSERT_TRUE (volume.setAsCurrentWorkingDirectory());
    const RemovalGuard guard (volume.getFullPathName(), {});

    // Empty, relative, tilde-prefixed and bare tilde; none names an absolute place.
    const juce::String entries[] = { "", vst3 + "/Comp.vst3", "~/" + vst3 + "/Comp.vst3", "~" };
    for (const auto& entry : entries)
    {
        SCOPED_TRACE (entry);
        const auto removal = SafeRemover::remove (guard, entry);
        EXPECT_FALSE (removal.gone);
        EXPECT_FALSE (removal.reason.isEmpty());
        EXPECT_TRUE (volume.getChildFile (vst3 + "/Comp.vst3/keep.txt").existsAsFile());
    }
    ASSERT_TRUE (previousWorkingFolder.setAsCurrentWorkingDirectory());
}
