#include "Log.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using namespace vsk;
using vsk::test::readLines;
using vsk::test::TempDir;

namespace
{
// "2026-12-16T09:12:33.123+01:00 INFO  [category] message"
const std::regex linePattern (R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2}) (DEBUG|INFO |WARN |ERROR) \[([^\]]*)\] (.*)$)");

struct ParsedLine
{
    bool wellFormed = false;
    std::string level, category, message;
};

ParsedLine parse (const juce::String& line)
{
    std::smatch m;
    const auto text = line.toStdString();
    if (! std::regex_match (text, m, linePattern))
        return {};
    return { true, m[2], m[3], m[4] };
}

class LogTest : public testing::Test
{
protected:
    juce::File logFile() const { return dir / "vsk.log"; }
    juce::StringArray lines() const { return readLines (logFile()); }
    ParsedLine lastLine() const { return parse (lines().strings.getLast()); }

    TempDir dir;
};
} // namespace

TEST_F (LogTest, ARunIsFramedByItsFirstAndLastLines)
{
    {
        Log log (dir / "logs", "vsk.log");
        log.write (Log::Level::Warn, "api", "something");
    }
    const auto all = readLines ((dir / "logs").getChildFile ("vsk.log"));
    ASSERT_EQ (all.size(), 3);

    const auto first = parse (all[0]);
    ASSERT_TRUE (first.wellFormed) << all[0];
    EXPECT_EQ (first.level, "INFO ");
    EXPECT_EQ (first.category, "log");
    EXPECT_EQ (first.message, ("VESK License Manager 1.0.7 started (" + juce::SystemStats::getOperatingSystemName() + ")").toStdString());

    const auto middle = parse (all[1]);
    EXPECT_EQ (middle.level, "WARN ");
    EXPECT_EQ (middle.category, "api");

    const auto last = parse (all[2]);
    EXPECT_EQ (last.level, "INFO ");
    EXPECT_EQ (last.category, "log");
    EXPECT_EQ (last.message, "log closed");
}

// A run killed in the middle of an append (or a full disk) leaves a line without its line feed;
// the next run's first line must not be glued onto it.
TEST_F (LogTest, AfterATornAppendTheNextLineStartsOnItsOwn)
{
    const juce::String torn ("2026-01-02T03:04:05.678+00:00 INFO  [app] cut sh");
    ASSERT_TRUE (logFile().replaceWithText (torn, false, false, nullptr));
    {
        Log log (dir.path(), "vsk.log");
        log.write (Log::Level::Warn, "api", "next");
    }

    const auto all = lines();
    ASSERT_EQ (all.size(), 4) << logFile().loadFileAsString();
    EXPECT_EQ (all[0], torn);
    EXPECT_EQ (parse (all[1]).category, "log");
    EXPECT_EQ (parse (all[2]).message, "next");
    EXPECT_EQ (parse (all[3]).message, "log closed");
    EXPECT_TRUE (logFile().loadFileAsString().endsWith ("log closed\n"));
}

TEST_F (LogTest, LevelsPrintAsFiveCharactersAndUnknownValuesAsError)
{
    Log log (dir.path(), "vsk.log");
    const std::pair<int, const char*> cases[] = { { 0, "DEBUG" }, { 1, "INFO " }, { 2, "WARN " }, { 3, "ERROR" }, { 7, "ERROR" }, { -1, "ERROR" } };
    for (const auto& [value, printed] : cases)
    {
        log.write (static_cast<Log::Level> (value), "test", "level");
        EXPECT_EQ (lastLine().level, printed) << "level value " << value;
    }
}

TEST_F (LogTest, LineBreaksInAMessageStayOnOneLine)
{
    Log log (dir.path(), "vsk.log");
    log.write (Log::Level::Info, "api", "first\r\nsecond\nthird\r");
    const auto line = lastLine();
    ASSERT_TRUE (line.wellFormed);
    EXPECT_EQ (line.message, "first | second | third");
}

TEST_F (LogTest, SecretsAreMaskedBeforeTheyReachTheFileButTheCategoryIsNot)
{
    Log log (dir.path(), "vsk.log");
    log.write (Log::Level::Info, "token=abc", "password=hunter2 and Bearer abc.def");
    const auto line = lastLine();
    EXPECT_EQ (line.category, "token=abc");
    EXPECT_EQ (line.message, "password=[redacted] and Bearer [redacted]");
    EXPECT_FALSE (logFile().loadFileAsString().contains ("hunter2"));
}

TEST (LogRedact, MasksBearerTokensSecretValuesAndJwts)
{
    const juce::String jwt21 = "eyJhbGc.eyJzdWIi.sig1"; // 21 characters, two dots
    ASSERT_EQ (jwt21.length(), 21);

    const std::pair<juce::String, juce::String> cases[] = {
        // bearer tokens, any case, ended by white space or a quote
        { "Bearer abc def", "Bearer [redacted] def" },
        { "x BEARER abc\"rest", "x BEARER [redacted]\"rest" },
        { "Bearer ", "Bearer [redacted]" },
        { "bearer a bearer b", "bearer [redacted] bearer [redacted]" },
        { "Authorization: Bearer abc.def rest", "Authorization: [redacted] [redacted] rest" },
        { "Bearer " + jwt21, "Bearer [redacted]" },

        // values after secret-like keys
        { "{\"password\":\"hunter2\",\"user\":\"x\"}", "{\"password\":\"[redacted]\",\"user\":\"x\"}" },
        { "PASSWORD=hunter2&next=1", "PASSWORD=[redacted]&next=1" },
        { "tokens=abc", "tokens=abc" },
        { "refresh_token: 'r1'; access_token=a1 }", "refresh_token: '[redacted]'; access_token=[redacted] }" },
        { "the password: ", "the password: " },
        { "pwd=&pwd=secret", "pwd=&pwd=[redacted]" },
        // an empty quoted value is empty: the search goes on after it
        { "token=\"\" token=x", "token=\"\" token=[redacted]" },
        // a quoted value is masked up to its closing quote, blanks, commas and escaped quotes included
        { "{\"password\": \"correct horse S3CR3T\"}", "{\"password\": \"[redacted]\"}" },
        { "{\"token\":\"a b, c\",\"next\":1}", "{\"token\":\"[redacted]\",\"next\":1}" },
        { "{\"secret\":\"a\\\"b c\"}", "{\"secret\":\"[redacted]\"}" },
        { "'password' = 'two words'", "'password' = '[redacted]'" },
        { "password: \"never closed", "password: \"[redacted]" },
        // the credentials after any scheme
        { "Authorization: Basic dXNlcjpwYXNz rest", "Authorization: [redacted] [redacted] rest" },
        { "authorization=Negotiate YIIabc,next", "authorization=[redacted] [redacted],next" },
        { "{\"Authorization\": \"Basic dXNlcjpwYXNz\"}", "{\"Authorization\": \"[redacted]\"}" },
        { "api_key=k1,secret=s1;serial=123-456", "api_key=[redacted],secret=[redacted];serial=[redacted]" },
        { "X-Admin-Key: k\nnext", "X-Admin-Key: [redacted]\nnext" },
        { "private_key=\"---abc---\"", "private_key=\"[redacted]\"" },
        { "passwordless", "passwordless" },

        // JWT-shaped runs: two dots and at least 21 characters
        { "jwt " + jwt21 + " end", "jwt [jwt-redacted] end" },
        { "jwt " + jwt21.dropLastCharacters (1) + " end", "jwt " + jwt21.dropLastCharacters (1) + " end" },
        { "jwt eyJhbGciOiJIUzI1NiJ9xxxx.sig end", "jwt eyJhbGciOiJIUzI1NiJ9xxxx.sig end" },
        { jwt21 + "," + jwt21, "[jwt-redacted],[jwt-redacted]" },
        { "eyJ" + jwt21, "[jwt-redacted]" },
        { "eyJ.eyJ " + jwt21, "eyJ.eyJ [jwt-redacted]" },

        { "nothing to hide here", "nothing to hide here" },
        { "a secret word", "a secret [redacted]" },
        { "", "" },
    };

    for (const auto& [input, expected] : cases)
        EXPECT_EQ (Log::redact (input), expected) << "input: " << input;
}

TEST_F (LogTest, RotatesBeforeTheWriteOnceTheFileHasReachedTwoMebibytes)
{
    const auto fill = [this] (juce::int64 size)
    {
        juce::MemoryBlock block ((size_t) size);
        block.fillWith ('x');
        ASSERT_TRUE (logFile().replaceWithData (block.getData(), block.getSize()));
    };

    Log log (dir.path(), "vsk.log");

    fill (Log::rotationThreshold - 1);
    log.write (Log::Level::Info, "test", "below the threshold");
    EXPECT_FALSE ((dir / "vsk.1.log").exists());
    EXPECT_GT (logFile().getSize(), Log::rotationThreshold - 1);

    fill (Log::rotationThreshold);
    log.write (Log::Level::Info, "test", "at the threshold");
    EXPECT_EQ ((dir / "vsk.1.log").getSize(), Log::rotationThreshold);
    EXPECT_FALSE ((dir / "vsk.2.log").exists());
    ASSERT_EQ (lines().size(), 1);
    EXPECT_EQ (lastLine().message, "at the threshold");

    // A second rotation shifts the first copy to the second and drops the oldest.
    ASSERT_TRUE ((dir / "vsk.2.log").replaceWithText ("oldest"));
    fill (Log::rotationThreshold + 10);
    log.write (Log::Level::Info, "test", "after the second rotation");
    EXPECT_EQ ((dir / "vsk.2.log").getSize(), Log::rotationThreshold);
    EXPECT_EQ ((dir / "vsk.1.log").getSize(), Log::rotationThreshold + 10);
    EXPECT_EQ (dir.path().getNumberOfChildFiles (juce::File::findFiles), 3);
}

TEST_F (LogTest, WritersOnManyThreadsNeverInterleaveAndRotationLosesNoLine)
{
    constexpr int threads = 8;
    constexpr int linesPerThread = 300;
    const juce::String payload = juce::String::repeatedString ("p", 1000); // about 2.5 MB in all: one rotation

    {
        Log log (dir.path(), "vsk.log");
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back ([&, t]
            {
                for (int i = 0; i < linesPerThread; ++i)
                    log.write (Log::Level::Info, "t" + juce::String (t), payload);
            });
        for (auto& writer : writers)
            writer.join();
    }

    ASSERT_TRUE ((dir / "vsk.1.log").existsAsFile());
    juce::StringArray all = readLines (dir / "vsk.1.log");
    all.addArray (lines());

    int payloadLines = 0;
    for (const auto& line : all)
    {
        const auto parsed = parse (line);
        ASSERT_TRUE (parsed.wellFormed) << line.substring (0, 80);
        if (parsed.category != "log")
        {
            EXPECT_EQ (parsed.message.size(), 1000u);
            ++payloadLines;
        }
    }
    EXPECT_EQ (payloadLines, threads * linesPerThread);
}

TEST_F (LogTest, ExportsEveryLogFileIntoAFlatZipArchive)
{
    const auto logs = dir / "logs";
    Log log (logs, "vsk.log");
    ASSERT_TRUE (logs.getChildFile ("vsk.1.log").replaceWithText ("older\n", false, false, "\n"));
    ASSERT_TRUE (logs.getChildFile ("notes.txt").replaceWithText ("not a log"));

    const auto archive = dir / "support.ZIP";
    ASSERT_TRUE (archive.replaceWithText (juce::String::repeatedString ("stale ", 100000)));

    juce::String error = "untouched";
    ASSERT_TRUE (log.exportTo (archive, error));
    EXPECT_EQ (error, "untouched");

    juce::ZipFile zip (archive);
    juce::StringArray names;
    for (int i = 0; i < zip.getNumEntries(); ++i)
        names.add (zip.getEntry (i)->filename);
    names.sort (false);
    EXPECT_EQ (names, juce::StringArray ({ "vsk.1.log", "vsk.log" }));

    std::unique_ptr<juce::InputStream> older (zip.createStreamForEntry (zip.getIndexOfFileName ("vsk.1.log")));
    ASSERT_NE (older, nullptr);
    EXPECT_EQ (older->readEntireStreamAsString(), "older\n");
}

TEST_F (LogTest, ExportsIntoAFolderWhenTheDestinationIsNoZip)
{
    const auto logs = dir / "logs";
    Log log (logs, "vsk.log");
    ASSERT_TRUE (logs.getChildFile ("vsk.2.log").replaceWithText ("oldest\n", false, false, "\n"));

    const auto folder = dir / "exported";
    juce::String error;
    ASSERT_TRUE (log.exportTo (folder, error));
    EXPECT_EQ (folder.getChildFile ("vsk.2.log").loadFileAsString(), "oldest\n");
    EXPECT_EQ (folder.getChildFile ("vsk.log").loadFileAsString(), logs.getChildFile ("vsk.log").loadFileAsString());
}

TEST_F (LogTest, ExportFailuresAreReportedWithTheirTexts)
{
    const auto logs = dir / "logs";
    Log log (logs, "vsk.log");

    // A non-empty folder where the copy of vsk.log should go makes the copy fail.
    const auto folder = dir / "exported";
    ASSERT_TRUE (folder.getChildFile ("vsk.log/inside").create());
    juce::String error;
    EXPECT_FALSE (log.exportTo (folder, error));
    EXPECT_EQ (error, "Could not copy vsk.log");

    const auto unwritable = (dir / "no-such-folder").getChildFile ("nested/x.zip");
    ASSERT_TRUE ((dir / "no-such-folder").replaceWithText ("a file, not a folder"));
    EXPECT_FALSE (log.exportTo (unwritable, error));
    EXPECT_EQ (error, "Could not write " + unwritable.getFullPathName());
}

TEST_F (LogTest, ExportWithoutAnyLogFileSaysSo)
{
    Log log (dir / "logs", "vsk.log");
    ASSERT_TRUE ((dir / "logs").getChildFile ("vsk.log").deleteFile());

    juce::String error;
    EXPECT_FALSE (log.exportTo (dir / "out.zip", error));
    EXPECT_EQ (error, "There is no log to export yet.");
    EXPECT_FALSE ((dir / "out.zip").exists());
}
