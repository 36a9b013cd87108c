/*
 * Checks how ErrorMapping turns a failed API exchange into text for the customer. The failure
 * helper builds ApiError values, messageForCode is compared with a table of exact codes, and
 * customerMessage is run over cases that show the order of precedence: a network error first, then
 * a known code, then the status, then the server's own message unless it is too long or looks like
 * internal detail, with a generic fallback that carries the request id. A last test has eight
 * threads make their first lookups at the same moment.
 */
#include "BuildConfig.h"
#include "ErrorMapping.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vsk;

namespace
{
// Expected for any error flagged as a network error, and for statuses 500, 502, 503 and 504
// whatever the server said.
const juce::String unreachable { "Unable to contact the VESK licensing server." };
// Kept without its closing full stop, because cases append either "." or " (ref id).", so request
// id r9 gives "Something went wrong. Please try again (ref r9).".
const juce::String generic { "Something went wrong. Please try again" };

// The defaults leave code, message and request id empty and the network flag off, so failure (404)
// describes a bare status.
ApiError failure (int status, const juce::String& code = {}, const juce::String& message = {},
                  const juce::String& requestId = {}, bool networkError = false)
{
    ApiError error;
    error.status = status;
    error.code = code;
    error.message = message;
    error.requestId = requestId;
    error.networkError = networkError;
    return error;
}

// One row of CustomerMessages: a label streamed when the row fails, the error, and the exact text
// expected.
struct MessageCase
{
    const char* what;
    ApiError error;
    juce::String expected;
};
} // namespace

TEST (ErrorMappingTest, NamedTexts)
{
    EXPECT_EQ (ErrorMapping::badCredentials, "Incorrect email or password.");
    EXPECT_EQ (ErrorMapping::sessionExpired, "Your session has expired. Please log in again.");
    EXPECT_EQ (ErrorMapping::downloadFailed, "Unable to download installer.");
}

TEST (ErrorMappingTest, CodeTableMatchesWholeCodesExactly)
{
    // An empty juce::String as the expected text means messageForCode finds no entry for that
    // code.
    const std::pair<const char*, juce::String> table[] = {
        { "invalid_credentials", ErrorMapping::badCredentials },
        { "bad_credentials", ErrorMapping::badCredentials },
        { "account_disabled",
          juce::String ("This account has been disabled. Please contact ") + BuildConfig::supportEmail + "." },
        { "refresh_reused", ErrorMapping::sessionExpired },
        { "token_expired", ErrorMapping::sessionExpired },
        { "unauthenticated", ErrorMapping::sessionExpired },
        { "installer_disabled", "This installer version has been withdrawn. Please refresh and try again." },
        { "installer_not_found", ErrorMapping::downloadFailed },
        { "download_expired", ErrorMapping::downloadFailed },
        { "rate_limited", "Too many attempts. Please wait a few minutes and try again." },
        { "validation_error", "The request was rejected. Please refresh and try again." },
        { "product_not_found", "Product not found." },
        // Not in the table: other case, surrounding blanks, part of a code, nothing.
        { "RATE_LIMITED", {} },
        { " rate_limited", {} },
        { "rate", {} },
        { "", {} },
    };
    // Streaming the code makes a failing row name itself, since the loop has no other trace.
    for (const auto& [code, text] : table)
        EXPECT_EQ (ErrorMapping::messageForCode (code), text) << "code '" << code << "'";

    // The account_disabled text embeds BuildConfig::supportEmail, so the address must at least
    // look like one.
    EXPECT_TRUE (juce::String (BuildConfig::supportEmail).contains ("@"));
}

TEST (ErrorMappingTest, CustomerMessages)
{
    // 238 letters plus a full stop is 239 characters, the longest server message kept as it is;
    // exactly240 is one longer and turns into the generic text.
    const auto exactly239 = juce::String::repeatedString ("a", 238) + ".";
    const auto exactly240 = juce::String::repeatedString ("a", 239) + ".";
    ASSERT_EQ (exactly239.length(), 239);

    // The rows show the precedence: the network flag beats code and status, a known code beats any
    // status, an unknown code falls back to the status (401 with "mystery" gives the session
    // text), and only then is a server message kept, unless it reaches 240 characters or contains
    // words such as exception, SQLSTATE, sql or traceback in any case.
    const MessageCase cases[] = {
        { "network error beats its code", failure (0, "rate_limited", "slow down", "r1", true), unreachable },
        { "network error with a status", failure (503, "", "", "", true), unreachable },
        { "known code beats the status", failure (401, "invalid_credentials"), ErrorMapping::badCredentials },
        { "known code beats a 500", failure (500, "product_not_found"), "Product not found." },
        { "unknown code falls back to the status", failure (401, "mystery"), ErrorMapping::sessionExpired },
        { "403", failure (403, "", "server text"), "You are not allowed to perform this action." },
        { "404", failure (404), "The requested item was not found." },
        { "429", failure (429), "Too many attempts. Please wait a few minutes and try again." },
        { "500 hides a clean server message", failure (500, "", "Database is napping"), unreachable },
        { "502", failure (502), unreachable },
        { "503", failure (503), unreachable },
        { "504", failure (504), unreachable },
        { "code in capitals is unknown: server text", failure (400, "RATE_LIMITED", "Slow down please."), "Slow down please." },
        { "422 validation", failure (422, "validation_error"), "The request was rejected. Please refresh and try again." },
        { "409 with 239 characters", failure (409, "", exactly239), exactly239 },
        { "409 with 240 characters", failure (409, "", exactly240), generic + "." },
        { "Exception in any case", failure (400, "", "java.lang.NullPointerEXCEPTION at line 3"), generic + "." },
        { "SQLSTATE", failure (400, "", "SQLSTATE[23000]: duplicate"), generic + "." },
        { "sql inside a word", failure (400, "", "MySQL went away"), generic + "." },
        { "traceback", failure (400, "", "TraceBack (most recent call last)"), generic + "." },
        { "501 without message, with reference", failure (501, "", "", "abc-123"), generic + " (ref abc-123)." },
        { "501 without message or reference", failure (501), generic + "." },
        { "402 keeps a clean message", failure (402, "", "Your licence has lapsed."), "Your licence has lapsed." },
        { "505 without message", failure (505, "", "", "r9"), generic + " (ref r9)." },
        { "status 0 without network flag", failure (0), generic + "." },
    };

    for (const auto& c : cases)
    {
        const auto text = ErrorMapping::customerMessage (c.error);
        EXPECT_EQ (text, c.expected) << c.what;
        // Whatever the case, a customer must always get some text.
        EXPECT_TRUE (text.isNotEmpty()) << c.what;
    }
}

TEST (ErrorMappingTest, ConcurrentFirstLookupsSeeTheWholeTable)
{
    // Each test runs in a process of its own, so these are the table's first users.
    constexpr int threads = 8;
    std::vector<std::thread> pool;
    // Counts threads that saw either code mapped wrongly; it is read only after every thread has
    // joined.
    std::atomic<int> wrong { 0 };
    std::atomic<bool> go { false };
    for (int i = 0; i < threads; ++i)
        pool.emplace_back ([&]
        {
            // Each thread spins until go is set, so their first lookups overlap as closely as the
            // scheduler allows.
            while (! go)
                std::this_thread::yield();
            if (ErrorMapping::messageForCode ("product_not_found") != "Product not found."
                || ErrorMapping::messageForCode ("invalid_credentials") != ErrorMapping::badCredentials)
                ++wrong;
        });
    go = true;
    for (auto& t : pool)
        t.join();
    EXPECT_EQ (wrong.load(), 0);
}
