#include "Catalog.h"
#include "DurableFile.h"
#include "Settings.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#ifndef VSK_FILE_WRITER_PROBE
 #error "VSK_FILE_WRITER_PROBE must name the probe executable"
#endif

using namespace vsk;
using namespace vsk::test;

namespace
{
// Runs the file writer probe (it inherits HOME) and returns what it printed, or "" when it did
// not end in time.
juce::String runProbe (const juce::StringArray& arguments)
{
    juce::StringArray command { VSK_FILE_WRITER_PROBE };
    command.addArray (arguments);
    juce::ChildProcess probe;
    if (! probe.start (command))
        return {};
    const auto output = probe.readAllProcessOutput();
    return probe.waitForProcessToFinish (30000) ? output.trim() : juce::String();
}

juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return bytes;
}

// Every file in the folder but the one that belongs there: left-over temporary files.
juce::StringArray strayFiles (const juce::File& folder, const juce::String& keep)
{
    juce::StringArray names;
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false))
        if (file.getFileName() != keep)
            names.add (file.getFileName());
    return names;
}

juce::File settingsFile() { return Settings::appDataDirectory().getChildFile ("settings.json"); }
juce::File cacheFile() { return Settings::cacheDirectory().getChildFile ("catalog.json"); }
} // namespace

TEST (DurableFileTest, ReplacesTheFileWholeAndLeavesNothingBeside)
{
    TempDir folder;
    const auto target = folder / "data.json";
    const auto temporary = DurableFile::temporaryFor (target);
    EXPECT_EQ (temporary, folder / "data.json.tmp");

    juce::String error ("untouched");
    ASSERT_TRUE (DurableFile::replaceWithText (target, "{\n  \"a\": 1\n}", error));
    EXPECT_EQ (error, "untouched");
    EXPECT_EQ (target.loadFileAsString(), "{\r\n  \"a\": 1\r\n}");

    // A temporary file left by a crash, or a link planted in its place, is replaced; the link's
    // target is never written through.
    const auto elsewhere = folder / "elsewhere.txt";
    ASSERT_TRUE (elsewhere.replaceWithText ("keep"));
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(), temporary.getFullPathName().toRawUTF8()), 0);
    ASSERT_TRUE (DurableFile::replace (target, juce::MemoryBlock ("new", 3), error));
    EXPECT_EQ (target.loadFileAsString(), "new");
    EXPECT_EQ (elsewhere.loadFileAsString(), "keep");
    EXPECT_EQ (strayFiles (folder.path(), "data.json"), juce::StringArray ("elsewhere.txt"));

    // A failure says why and changes nothing.
    EXPECT_FALSE (DurableFile::replace (folder / "missing/data.json", juce::MemoryBlock ("x", 1), error));
    EXPECT_TRUE (error.contains ("missing/data.json.tmp")) << error;
}

// The writers run in a child process that may not write files beyond a size, so its writes fail
// as on a full disk. Before, a failed write was moved over the good file anyway: an empty or cut
// settings.json, which cost the installation its client id.
TEST (DurableFileTest, OnAFullDiskTheOldFilesStayByteForByte)
{
    TempHome home;
    ASSERT_EQ (runProbe ({ "settings", "-1" }), "saved=1");
    ASSERT_EQ (runProbe ({ "cache", "-1" }), "saved=1");
    const auto oldSettings = bytesOf (settingsFile());
    const auto oldCache = bytesOf (cacheFile());
    ASSERT_GT (oldSettings.getSize(), 20000u);
    ASSERT_GT (oldCache.getSize(), 20000u);

    for (const auto* limit : { "0", "100", "8192" })
    {
        SCOPED_TRACE (limit);
        EXPECT_EQ (runProbe ({ "settings", limit }), "saved=0");
        EXPECT_EQ (runProbe ({ "cache", limit }), "saved=0");

        EXPECT_EQ (bytesOf (settingsFile()), oldSettings);
        EXPECT_EQ (bytesOf (cacheFile()), oldCache);
        EXPECT_EQ (strayFiles (Settings::appDataDirectory(), "settings.json"), juce::StringArray());
        EXPECT_EQ (strayFiles (Settings::cacheDirectory(), "catalog.json"), juce::StringArray());
    }
}

// A writer killed at random moments in its save loop: the files always parse, the client id
// never changes, and at most the one temporary file is left, which the next save replaces.
TEST (DurableFileTest, AWriterKilledAtAnyMomentLeavesWholeFiles)
{
    TempHome home;
    ASSERT_EQ (runProbe ({ "settings", "-1" }), "saved=1");
    ASSERT_EQ (runProbe ({ "cache", "-1" }), "saved=1");
    const auto clientId = juce::JSON::parse (settingsFile().loadFileAsString())["client_id"].toString();
    ASSERT_EQ (clientId.length(), 32);

    juce::Random random (juce::Time::currentTimeMillis());
    for (int round = 0; round < 30; ++round)
    {
        SCOPED_TRACE ("round " + juce::String (round));
        juce::ChildProcess writer;
        ASSERT_TRUE (writer.start (juce::StringArray { VSK_FILE_WRITER_PROBE, "loop" }, 0));
        juce::Thread::sleep (20 + random.nextInt (80)); // a random moment, not a wait for anything
        ASSERT_TRUE (writer.kill());
        ASSERT_TRUE (writer.waitForProcessToFinish (10000));

        const auto settings = juce::JSON::parse (settingsFile().loadFileAsString());
        ASSERT_NE (settings.getDynamicObject(), nullptr) << settingsFile().loadFileAsString();
        EXPECT_EQ (settings["client_id"].toString(), clientId);
        EXPECT_TRUE (settings["last_email"].toString().endsWith ("@example.com"));

        const auto cache = juce::JSON::parse (cacheFile().loadFileAsString());
        EXPECT_TRUE (cache["entries"].isArray());
        EXPECT_EQ (cache["account"].toString(), "id:u-1");

        EXPECT_LE (strayFiles (Settings::appDataDirectory(), "settings.json").size(), 1);
        EXPECT_LE (strayFiles (Settings::cacheDirectory(), "catalog.json").size(), 1);
    }

    ASSERT_EQ (runProbe ({ "settings", "-1" }), "saved=1");
    ASSERT_EQ (runProbe ({ "cache", "-1" }), "saved=1");
    EXPECT_EQ (strayFiles (Settings::appDataDirectory(), "settings.json"), juce::StringArray());
    EXPECT_EQ (strayFiles (Settings::cacheDirectory(), "catalog.json"), juce::StringArray());
}
