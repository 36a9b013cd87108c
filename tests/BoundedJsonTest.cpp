/*
 * Checks that BoundedJson counts nesting only by brackets that really open a level, outside string
 * literals. Below its limit, its parse must agree with juce::JSON::parse; above it, the result is
 * a void var. The second test plants a deeply nested text in settings.json, in catalog.json and in
 * a scripted API answer. Each is then read on a thread with a 512 KiB stack, where a reader
 * recursing once per bracket would overflow, and each reader must fall back and log a warning.
 */
#include "ApiClient.h"
#include "BoundedJson.h"
#include "Catalog.h"
#include "Settings.h"
#include "support/FakeVendorServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vsk;
using namespace vsk::test;

namespace
{
// Puts depth opening brackets before inner and depth closing brackets after it, so nested (2, "1")
// gives [[1]], which nests exactly depth levels.
juce::String nested (int depth, const juce::String& inner = {})
{
    return juce::String::repeatedString ("[", depth) + inner + juce::String::repeatedString ("]", depth);
}

// Runs work on a thread with the stack a secondary thread gets on macOS, and waits for it.
void onSmallStack (std::function<void()> work)
{
    struct Runner : juce::Thread
    {
        // The second juce::Thread argument is the stack size in bytes: 512 * 1024 is 512 KiB.
        explicit Runner (std::function<void()> w) : juce::Thread ("small stack", 512 * 1024), body (std::move (w)) {}
        void run() override { body(); }
        std::function<void()> body;
    } runner (std::move (work));

    // ASSERT_* in a void helper only returns from the helper, so a thread that fails to start, or
    // to end within 30 s, is reported here and the caller's own checks then see nothing assigned.
    ASSERT_TRUE (runner.startThread());
    ASSERT_TRUE (runner.waitForThreadToExit (30000));
}
} // namespace

TEST (BoundedJsonTest, CountsOnlyTheBracketsThatNest)
{
    const auto limit = BoundedJson::maxDepth;
    const struct
    {
        const char* label;
        juce::String text;
        bool tooDeep;
    } cases[] = {
        { "at the limit", nested (limit), false },
        { "one level more", nested (limit + 1), true },
        { "objects and arrays alike", juce::String::repeatedString ("{\"a\":[", limit / 2) + "{}", true },
        { "brackets in a string", "[\"" + juce::String::repeatedString ("[{", 1000) + "\"]", false },
        { "brackets in a single-quoted string", "['" + juce::String::repeatedString ("[", 1000) + "']", false },
        { "an escaped quote does not end the string", "[\"\\\"" + juce::String::repeatedString ("[", 1000) + "\"]", false },
        { "an escaped backslash does", "[\"\\\\\"" + juce::String::repeatedString ("[", 1000), true },
        { "siblings are not depth", juce::String::repeatedString ("[[]],", 1000), false },
        { "unclosed", juce::String::repeatedString ("[", 100000), true },
        { "plain text", "not json", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // Values are compared through their serialised text: the bounded parse must give what
        // juce::JSON::parse gives, down to the result for text that is not JSON.
        EXPECT_EQ (BoundedJson::nestsTooDeeply (c.text), c.tooDeep);
        if (! c.tooDeep)
            EXPECT_EQ (juce::JSON::toString (BoundedJson::parse (c.text)), juce::JSON::toString (juce::JSON::parse (c.text)));
        else
            EXPECT_TRUE (BoundedJson::parse (c.text).isVoid());
    }
}

// A hundred thousand brackets used to take the process down with a stack overflow wherever JSON
// from outside is read: an API answer, settings.json and catalog.json.
TEST (BoundedJsonTest, DeepTextFromOutsideIsRefusedOnASmallStack)
{
    const auto deep = juce::String::repeatedString ("[", 100000);

    TempHome home;
    TempDir cache;
    FakeVendorServer server;
    ScopedEnv apiBase ("VESK_API_BASE", server.baseUrl());
    const auto settingsFile = Settings::appDataDirectory().getChildFile ("settings.json");
    ASSERT_TRUE (settingsFile.getParentDirectory().createDirectory());
    ASSERT_TRUE (settingsFile.replaceWithText (deep));
    // Putting the deep array under "entries" adds one object level on top of the hundred thousand.
    ASSERT_TRUE (cache.path().getChildFile ("catalog.json").replaceWithText ("{\"entries\": " + deep));
    server.script ("GET", "/api/v2/license-manager/latest", FakeResponse::text (200, deep));

    std::unique_ptr<Settings> settings;
    // Constructing Settings on the small stack is what reads the deep settings.json here.
    onSmallStack ([&] { settings = std::make_unique<Settings>(); });
    ASSERT_NE (settings, nullptr);
    EXPECT_EQ (settings->getClientId().length(), 32) << "read as broken settings: a new client id";

    Log log (Settings::logDirectory(), "vsk.log");
    ApiClient api (*settings, log);
    ApiResponse response;
    onSmallStack ([&] { response = api.licenseManagerLatest ("macos", "x64"); });
    EXPECT_EQ (response.status, 200);
    // The answer keeps its HTTP status while its body, refused as too deep, leaves json void.
    EXPECT_TRUE (response.json.isVoid());

    Catalog catalog (api, log, cache.path());
    onSmallStack ([&] { catalog.loadCache(); });
    EXPECT_TRUE (catalog.getEntries().isEmpty());

    const auto logText = Settings::logDirectory().getChildFile ("vsk.log").loadFileAsString();
    EXPECT_TRUE (logText.contains ("WARN  [api] GET /license-manager/latest?platform=macos&arch=x64 answer refused: JSON nested deeper than 32 levels"))
        << logText;
    // The catalogue's limit of 35 is the answer limit of 32 plus the three levels the cache file
    // wraps around each manifest.
    EXPECT_TRUE (logText.contains ("WARN  [catalog] catalog.json refused: JSON nested deeper than 35 levels")) << logText;
}
