#include "Log.h"
#include "LogRedactor.h"
#include "ProcessRunner.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#ifndef VSK_FILE_WRITER_PROBE
 #error "VSK_FILE_WRITER_PROBE must name the probe executable"
#endif

using namespace vsk;
using vsk::test::readLines;
using vsk::test::TempDir;
using vsk::test::TempHome;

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

// What an installer prints reaches the log as the bytes it printed, and those need not be UTF-8:
// a tool that prints Latin-1 ("Gro\337" ends in what UTF-8 reads as the first of two bytes), or
// one killed in the middle of a character. The same bytes can reach a message by other roads (a
// name read from the disk), so the log does not count on the process runner's decoding either.
// The line keeps all that can be read, with one replacement character for each broken
// sequence, and nothing past the message's end is read.
TEST_F (LogTest, InstallerOutputThatIsNoValidUtf8IsWrittenWithoutReadingPastIt)
{
    const juce::String replacement = juce::String::charToString (0xfffd);
    const struct
    {
        const char* printed; // as printf(1) reads it
        const char* bytes;   // the same, kept as they are by a message made straight from them
        juce::String written;
    } cases[] = {
        { "Gro\\337", "Gro\337", "Gro" + replacement },
        { "caf\\303", "caf\303", "caf" + replacement },
        { "caf\\342\\202", "caf\342\202", "caf" + replacement },
        { "caf\\360\\237\\230", "caf\360\237\230", "caf" + replacement },
        { "caf\\351", "caf\351", "caf" + replacement },
        { "caf\\351 au lait", "caf\351 au lait", "caf" + replacement + " au lait" },
        { "caf\\303\\251 ok", "caf\303\251 ok", "caf" + juce::String::charToString (0xe9) + " ok" },
        { "\\300\\200 overlong", "\300\200 overlong", replacement + replacement + " overlong" },
    };

    Log log (dir.path(), "vsk.log");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.printed);
        const auto run = ProcessRunner::run ({ "/usr/bin/printf", c.printed }, 20000);
        ASSERT_TRUE (run.started && run.exitCode == 0) << run.error;
        const std::pair<juce::String, juce::String> messages[] = {
            { "installer exit 1" + run.printedForLog(), "installer exit 1 and printed: " + c.written },
            { juce::String::fromUTF8 (c.bytes, (int) std::strlen (c.bytes)), c.written },
        };

        for (const auto& [message, written] : messages)
        {
            log.write (Log::Level::Error, "install", message);

            const auto line = lastLine();
            ASSERT_TRUE (line.wellFormed) << lines().strings.getLast();
            EXPECT_TRUE (juce::String::fromUTF8 (line.message.c_str()) == written) << line.message;
        }
    }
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

// Every form a secret takes in a message: after secret-like names in JSON (whole strings,
// arrays and objects, names written with escapes), headers, queries (also percent-encoded) and
// sentences, bearer tokens, JWTs and passwords in addresses. Each row names what must go and
// what must stay; where the exact form of the masked text matters, what stays is all of it.
TEST (LogRedact, LeavesNoSecretInAnyFormItTakes)
{
    const juce::String jwt21 = "eyJhbGc.eyJzdWIi.sig1"; // 21 characters, two dots
    ASSERT_EQ (jwt21.length(), 21);
    const juce::String nbsp = juce::String::charToString (0xa0);

    const struct
    {
        juce::String input;
        juce::StringArray secrets;
        juce::String kept;
    } cases[] = {
        // bearer tokens, any case, after any white space, ended by white space or a quote
        { "Bearer abc def", { "abc" }, "Bearer [redacted] def" },
        { "x BEARER abc\"rest", { "abc" }, "x BEARER [redacted]\"rest" },
        { "Bearer ", {}, "Bearer [redacted]" },
        { "bearer a bearer b", { "bearer a", "bearer b" }, "bearer [redacted] bearer [redacted]" },
        { "Bearer " + jwt21, { jwt21 }, "Bearer [redacted]" },
        { "Bearer\tabc123 rest", { "abc123" }, "Bearer\t[redacted] rest" },
        { "Bearer  abc123 rest", { "abc123" }, "Bearer  [redacted] rest" },
        { "Bearer\nabc123", { "abc123" }, "Bearer\n[redacted]" },
        { "Bearer" + nbsp + "S3CR3T", { "S3CR3T" }, "Bearer" + nbsp + "[redacted]" },
        { "Bearer%20S3CR3T&next=1", { "S3CR3T" }, "Bearer%20[redacted]&next=1" },

        // the credentials after any scheme
        { "Authorization: Bearer abc.def rest", { "abc.def" }, "Authorization: [redacted] [redacted] rest" },
        { "Authorization: Basic dXNlcjpwYXNz rest", { "dXNlcjpwYXNz" }, "Authorization: [redacted] [redacted] rest" },
        { "authorization=Negotiate YIIabc,next", { "YIIabc" }, "authorization=[redacted] [redacted],next" },
        { "{\"Authorization\": \"Basic dXNlcjpwYXNz\"}", { "dXNlcjpwYXNz" }, "{\"Authorization\": \"[redacted]\"}" },
        { "authorization=Bearer%20S3CR3T&next=1", { "S3CR3T" }, "authorization=[redacted]%20[redacted]&next=1" },

        // values after secret-like names
        { "{\"password\":\"hunter2\",\"user\":\"x\"}", { "hunter2" }, "{\"password\":\"[redacted]\",\"user\":\"x\"}" },
        { "PASSWORD=hunter2&next=1", { "hunter2" }, "PASSWORD=[redacted]&next=1" },
        { "refresh_token: 'r1'; access_token=a1 }", { "r1", "a1" }, "refresh_token: '[redacted]'; access_token=[redacted] }" },
        { "pwd=&pwd=secret", { "secret" }, "pwd=&pwd=[redacted]" },
        { "token=\"\" token=x", { "token=x" }, "token=\"\" token=[redacted]" },
        { "api_key=k1,secret=s1;serial=123-456", { "k1", "s1", "123" }, "api_key=[redacted],secret=[redacted];serial=[redacted]" },
        { "X-Admin-Key: k\nnext", { "k\n" }, "X-Admin-Key: [redacted]\nnext" },
        { "x-api-key: k-123", { "k-123" }, "x-api-key: [redacted]" },
        { "api-key: S3CR3T", { "S3CR3T" }, "api-key: [redacted]" },
        { "apikey=S3CR3T&next=1", { "S3CR3T" }, "apikey=[redacted]&next=1" },
        { "sessionid=S3CR3T; path=/", { "S3CR3T" }, "sessionid=[redacted]; path=/" },
        { "Cookie: session=abc; theme=dark\nnext", { "abc", "dark" }, "Cookie: [redacted]\nnext" },
        { "Set-Cookie: sid=abc; Path=/; HttpOnly", { "abc", "Path" }, "Set-Cookie: [redacted]" },
        { "passphrase: correct horse battery", { "horse" }, "passphrase: [redacted]" },
        { "GET /cb?access_token%3Dabc123%26state%3D1", { "abc123" }, "GET /cb?access_token%3D[redacted]%26state%3D1" },
        { "%22password%22%3A%22S3CR3T%22", { "S3CR3T" }, "%22password%22%3A%22[redacted]%22" },

        // quoted values up to their closing quote, blanks, commas and escaped quotes included,
        // and whatever is glued to it
        { "{\"password\": \"correct horse S3CR3T\"}", { "horse", "S3CR3T" }, "{\"password\": \"[redacted]\"}" },
        { "{\"token\":\"a b, c\",\"next\":1}", { "a b" }, "{\"token\":\"[redacted]\",\"next\":1}" },
        { "{\"secret\":\"a\\\"b c\"}", { "b c" }, "{\"secret\":\"[redacted]\"}" },
        { "'password' = 'two words'", { "two words" }, "'password' = '[redacted]'" },
        { "password: \"never closed", { "never closed" }, "password: \"[redacted]" },
        { "private_key=\"---abc---\"", { "abc" }, "private_key=\"[redacted]\"" },
        { "password=\"\"S3CR3T next", { "S3CR3T" }, "password=\"\"[redacted] next" },
        { "sign-in (password=\"S3CR3T\").", { "S3CR3T" }, "sign-in (password=\"[redacted]\")." },
        { "password=S3" + juce::String::charToString (0x122) + "CR3T next", { "CR3T" }, "password=[redacted] next" },
        { R"(body {\"password\":\"hunter2\",\"user\":\"u\"})", { "hunter2" }, R"(body {\"password\":\"[redacted]\",\"user\":\"u\"})" },
        { R"({\"password\": \"two words\"})", { "two words" }, R"({\"password\": \"[redacted]\"})" },

        // whole JSON values: objects and arrays, whatever the names inside them
        { R"({"tokens":{"access":"a1","refresh":{"r":"}"}},"user":"u"})", { "a1", "\"r\"" }, R"({"tokens":{[redacted]},"user":"u"})" },
        { R"({"password":{"value":"hunter2"}})", { "hunter2" }, R"({"password":{[redacted]}})" },
        { R"({"password":["S3CR3T","other"],"user":"u"})", { "S3CR3T", "other" }, R"({"password":[[redacted]],"user":"u"})" },
        { R"({"tokens":["S3CR3T"]})", { "S3CR3T" }, R"({"tokens":[[redacted]]})" },
        { R"({"refresh": "S3CR3T"})", { "S3CR3T" }, R"({"refresh": "[redacted]"})" },
        { R"({\"refresh\":\"S3CR3T\"})", { "S3CR3T" }, R"({\"refresh\":\"[redacted]\"})" },

        // names written with escapes, values on the next line or after a non-breaking space
        { R"({"\u0070assword":"S3CR3T"})", { "S3CR3T" }, R"({"\u0070assword":"[redacted]"})" },
        { R"({"p\u0061ssword": "S3CR3T"})", { "S3CR3T" }, R"({"p\u0061ssword": "[redacted]"})" },
        { "{\"password\":\n\"S3CR3T\"}", { "S3CR3T" }, "{\"password\":\n\"[redacted]\"}" },
        { "password\n=\nS3CR3T", { "S3CR3T" }, "password\n=\n[redacted]" },
        { "password" + nbsp + "=" + nbsp + "S3CR3T", { "S3CR3T" }, "password" + nbsp + "=" + nbsp + "[redacted]" },
        { "{\"password\":" + nbsp + "\"S3CR3T\"}", { "S3CR3T" }, "\"[redacted]\"}" },

        // a sentence that names the secret right before its colon
        { "refresh token rotated: S3CR3T", { "S3CR3T" }, "refresh token rotated: [redacted]" },
        { "access token expired: S3CR3T", { "S3CR3T" }, "access token expired: [redacted]" },

        // passwords in addresses, with or without a scheme
        { "fetching https://alice:S3CR3T@host/x", { "S3CR3T" }, "fetching https://alice:[redacted]@host/x" },
        { "http://bob:p%40ss@127.0.0.1:8080/a?b=c", { "p%40ss" }, "http://bob:[redacted]@127.0.0.1:8080/a?b=c" },
        { "see //user:S3CR3T@host/path", { "S3CR3T" }, "see //user:[redacted]@host/path" },

        // JWT-shaped runs: two dots and at least 21 characters
        { "jwt " + jwt21 + " end", { jwt21 }, "jwt [jwt-redacted] end" },
        { jwt21 + "," + jwt21, { jwt21 }, "[jwt-redacted],[jwt-redacted]" },
        { "eyJ" + jwt21, { "sig1" }, "[jwt-redacted]" },
        { "eyJ.eyJ " + jwt21, { jwt21 }, "eyJ.eyJ [jwt-redacted]" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("input: " + c.input.toStdString());
        const auto masked = Log::redact (c.input);
        for (const auto& secret : c.secrets)
            EXPECT_FALSE (masked.contains (secret)) << "still there: " << secret << "\nin: " << masked;
        EXPECT_TRUE (masked.contains (c.kept)) << "lost: " << c.kept << "\nin: " << masked;
    }
}

// A support log that hides what went wrong is no help: sentences that only mention a password
// or a token, and text that merely looks like a secret, stay exactly as they were.
TEST (LogRedact, LeavesOrdinaryTextAsItIs)
{
    const juce::String jwt20 = "eyJhbGc.eyJzdWIi.sig"; // one character short of a JWT

    const juce::String unchanged[] = {
        "token refresh failed",
        "token refresh failed: refresh_reused",
        "token expired, renewing",
        "the password: ",
        "passwordless",
        "tokens=abc",
        "nothing to hide here",
        "",
        "login failed: invalid_credentials",
        "could not persist the session: keychain locked",
        "POST /auth/refresh -> 200 req 5f2c",
        "GET /products?refresh=1&machine_id=m1 -> 200",
        "https://host:8080/path?mail=a@b",
        "ftp://alice@host/x",
        "jwt " + jwt20 + " end",
        "jwt eyJhbGciOiJIUzI1NiJ9xxxx.sig end",
    };

    for (const auto& text : unchanged)
        EXPECT_EQ (Log::redact (text), text);
}

// The forms a secret slipped through in before, side by side with the sentences that name the
// same words and must stay as they are written: our own lines first of all ("token refresh
// failed", "signature: " with what the check found). Each row gives the whole text as it must
// be written.
TEST (LogRedact, MasksEscapedNamesQueriesAddressUsersAndNamesBeforeABlankButNoSentence)
{
    const struct
    {
        juce::String input, written;
    } cases[] = {
        // names and separators written as percent codes or JSON escapes
        { "%70assword=S3CR3T", "%70assword=[redacted]" },
        { "GET /login?%70%61ssword=S3CR3T&next=1", "GET /login?%70%61ssword=[redacted]&next=1" },
        { R"({"note":"password\u003dS3CR3T"})", R"({"note":"password\u003d[redacted]"})" },
        { R"(secret\u003A S3CR3T)", R"(secret\u003A [redacted])" },
        { R"(password\u003dS3CR3T\u0026next=1)", R"(password\u003d[redacted]\u0026next=1)" },

        // a value in a query runs to the next "&" or the address's end, percent codes and all
        { "GET /cb?password=correct%20horse%20S3CR3T&next=1 -> 200", "GET /cb?password=[redacted]&next=1 -> 200" },
        { "https://host/cb?token=a%2Fb%22S3CR3T#top", "https://host/cb?token=[redacted]#top" },
        { "\"https://host/cb?x=1&api_key=S3CR3T,more\"", "\"https://host/cb?x=1&api_key=[redacted]\"" },
        { "GET /cb?access_token%3Dabc%2520S3CR3T%26state%3D1", "GET /cb?access_token%3D[redacted]%26state%3D1" },
        { "pwd=&pwd=S3CR3T%20two", "pwd=&pwd=[redacted]" },

        // a token as the user part of an http(s) address; a user name elsewhere stays
        { "fetching https://ghp_S3CR3T@host/x", "fetching https://[redacted]@host/x" },
        { "HTTP://S3CR3T:@host/x", "HTTP://[redacted]@host/x" },
        { "https://alice@host/x", "https://[redacted]@host/x" },
        { "git clone ssh://git@host/repo.git", "git clone ssh://git@host/repo.git" },
        { "fetching https://alice:S3CR3T@host/x", "fetching https://alice:[redacted]@host/x" },

        // names ending in _key or -key, signature, otp
        { "secret_key=S3CR3T", "secret_key=[redacted]" },
        { "{\"license_key\": \"ABCD-1234\"}", "{\"license_key\": \"[redacted]\"}" },
        { "X-License-Key: S3CR3T", "X-License-Key: [redacted]" },
        { "https://cdn/p.pkg?X-Amz-Signature=S3CR3T&X-Amz-Date=1", "https://cdn/p.pkg?X-Amz-Signature=[redacted]&X-Amz-Date=1" },
        { "signature=S3CR3T", "signature=[redacted]" },
        { "{\"signature\":\"S3CR3T\"}", "{\"signature\":\"[redacted]\"}" },
        { "otp=123456", "otp=[redacted]" },
        { "{\"otp\": \"123456\"}", "{\"otp\": \"[redacted]\"}" },
        { "OTP code: 123456", "OTP code: [redacted]" },

        // a blank separates the names that always name a secret from their value
        { "password hunter2", "password [redacted]" },
        { "login with password hunter2 failed", "login with password [redacted] failed" },
        { "Password Hunter2", "Password [redacted]" },
        { "password tr0ub4dor", "password [redacted]" },
        { "passwd S3CR3T", "passwd [redacted]" },
        { "pwd S3CR3T", "pwd [redacted]" },
        { "passphrase Tr0ub4dor and more\nnext", "passphrase [redacted]\nnext" },
        { "secret S3CR3T", "secret [redacted]" },
        { "serial ABCD-1234-EFGH", "serial [redacted]" },
        { "license_key ABCD-1234 accepted", "license_key [redacted] accepted" },
        { "x-admin-key S3CR3T", "x-admin-key [redacted]" },
        // whatever the word after the blank: a plain word is a password as often as not, so
        // sentences that name these words lose the word after them
        { "password letmein", "password [redacted]" },
        { "Password Summer", "Password [redacted]" },
        { "password reset requested for jane@example.com", "password [redacted] requested for jane@example.com" },
        { "the password is wrong", "the password is [redacted]" },
        { "password reset mail sent", "password [redacted] mail sent" },
        { "secret_key rotated", "secret_key [redacted]" },
        { "serial number missing", "serial number [redacted]" },
        { "serial port closed", "serial [redacted] closed" },
        { "a secret word", "a secret [redacted]" },
        { "not removed: /Library/Audio/Plug-Ins/VST3/Secret Garden.vst3",
          "not removed: /Library/Audio/Plug-Ins/VST3/Secret [redacted]" },

        // sentences, ours above all, stay as written
        { "token refresh failed: refresh_reused", "token refresh failed: refresh_reused" },
        { "token refresh failed", "token refresh failed" },
        { "signature: pkgutil: the package is not signed or the signature is invalid",
          "signature: pkgutil: the package is not signed or the signature is invalid" },
        { "signature: signed by an unexpected team", "signature: signed by an unexpected team" },
        { "signature: Gatekeeper rejected the package: /tmp/a.pkg: rejected\nsource=no usable signature",
          "signature: Gatekeeper rejected the package: /tmp/a.pkg: rejected\nsource=no usable signature" },
        { "package verified: pkgutil + spctl accepted: /tmp/a.pkg: accepted\nsource=Developer ID",
          "package verified: pkgutil + spctl accepted: /tmp/a.pkg: accepted\nsource=Developer ID" },
        { "signature check failed: not signed", "signature check failed: not signed" },
        { "POST /auth/password-reset -> 200 req 5f2c", "POST /auth/password-reset -> 200 req 5f2c" },
        { "POST /auth/refresh -> 200 req 5f2c", "POST /auth/refresh -> 200 req 5f2c" },
        { "GET /products?refresh=1&machine_id=m1 -> 200", "GET /products?refresh=1&machine_id=m1 -> 200" },
        { "download grant refused: license_revoked", "download grant refused: license_revoked" },
        { "Incorrect email or password.", "Incorrect email or password." },
        { "a well-kept secret.", "a well-kept secret." },
        { "the password: ", "the password: " },
        { "passwordless", "passwordless" },
        { "tokens=abc", "tokens=abc" },
        { "token expired, renewing", "token expired, renewing" },
        { "otp required", "otp required" },
        { "login failed: invalid_otp", "login failed: invalid_otp" },
        { "https://host:8080/path?mail=a@b", "https://host:8080/path?mail=a@b" },
        { "login failed: invalid_credentials", "login failed: invalid_credentials" },
        { "could not persist the session: keychain locked", "could not persist the session: keychain locked" },
        { "nothing to hide here", "nothing to hide here" },
        { "", "" },
        { "jwt eyJhbGc.eyJzdWIi.sig end", "jwt eyJhbGc.eyJzdWIi.sig end" },
        { "jwt eyJhbGciOiJIUzI1NiJ9xxxx.sig end", "jwt eyJhbGciOiJIUzI1NiJ9xxxx.sig end" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (Log::redact (c.input), c.written) << "input: " << c.input;
}

// What installers print and what the server's error texts carry: the names this trade gives a
// licence (in every spelling, camelCase endings of the secret names included), JSON escaped into
// a string with its quotes written as "\u0022" or "&quot;", signature headers, and a secret name
// joined to its value by "is", "was" or a dash. No piece of the secret may stay, and our own
// sentences about signatures, licences and keys stay exactly as written.
TEST (LogRedact, MasksLicenceKeysEscapedQuotesSignatureHeadersAndValuesAfterIsOrWas)
{
    const juce::String key = "ABCD-1234-EFGH-5678";
    const juce::String serial = "SN-0042-7781-XQ";
    const juce::String code = "ACT-9931-ZZ41";
    const juce::String pw = "S3CR3T-9x";
    const juce::String enDash = juce::String::charToString (0x2013);

    const struct
    {
        juce::String input, secret, written; // no secret: the text stays as it is
    } cases[] = {
        // licence keys, serial numbers and activation codes under every spelling of their names
        { "{\"licenseKey\":\"" + key + "\"}", key, "{\"licenseKey\":\"[redacted]\"}" },
        { "licenseKey=" + key + "&next=1", key, "licenseKey=[redacted]&next=1" },
        { "license_key: " + key, key, "license_key: [redacted]" },
        { "license-key " + key + " accepted", key, "license-key [redacted] accepted" },
        { "LICENSE_KEY=" + key, key, "LICENSE_KEY=[redacted]" },
        { "LICENSEKEY=" + key, key, "LICENSEKEY=[redacted]" },
        { "License Key: " + key, key, "License Key: [redacted]" },
        { "license key " + key + " accepted", key, "license key [redacted] accepted" },
        { "{\"license key\": \"" + key + "\"}", key, "{\"license key\": \"[redacted]\"}" },
        { "Licence Key: " + key, key, "Licence Key: [redacted]" },
        { "licence key " + key, key, "licence key [redacted]" },
        { "{\"licenceKey\": \"" + key + "\"}", key, "{\"licenceKey\": \"[redacted]\"}" },
        { "serialNumber=" + serial, serial, "serialNumber=[redacted]" },
        { "{\"serial_number\":\"" + serial + "\"}", serial, "{\"serial_number\":\"[redacted]\"}" },
        { "Serial-Number: " + serial, serial, "Serial-Number: [redacted]" },
        { "Serial Number: " + serial, serial, "Serial Number: [redacted]" },
        { "Serial Number " + serial + " registered", serial, "Serial Number [redacted] registered" },
        { "activationCode=" + code, code, "activationCode=[redacted]" },
        { "{\"activation_code\": \"" + code + "\"}", code, "{\"activation_code\": \"[redacted]\"}" },
        { "Activation code: " + code, code, "Activation code: [redacted]" },
        { "activation code " + code + " rejected", code, "activation code [redacted] rejected" },

        // camelCase names whose last word names a secret
        { "secretKey=" + pw, pw, "secretKey=[redacted]" },
        { "{\"privateKey\":\"" + pw + "\"}", pw, "{\"privateKey\":\"[redacted]\"}" },
        { "accessKey " + pw, pw, "accessKey [redacted]" },
        { "AWSSecretAccessKey: " + pw, pw, "AWSSecretAccessKey: [redacted]" },
        { "{\"refreshToken\":\"" + pw + "\"}", pw, "{\"refreshToken\":\"[redacted]\"}" },
        { "apiKey: " + pw, pw, "apiKey: [redacted]" },
        { "clientSecret=" + pw, pw, "clientSecret=[redacted]" },

        // JSON escaped into a string: quotes as "\u0022" or as HTML entities
        { R"({\u0022password\u0022:\u0022)" + pw + R"(\u0022})", pw, R"({\u0022password\u0022:\u0022[redacted]\u0022})" },
        { R"(error: {\u0022licenseKey\u0022: \u0022)" + key + R"(\u0022, \u0022user\u0022: \u0022jane\u0022})", key,
          R"(error: {\u0022licenseKey\u0022: \u0022[redacted]\u0022, \u0022user\u0022: \u0022jane\u0022})" },
        { R"(\u0022secret\u0022\u003A\u0022two words )" + pw + R"(\u0022)", "two words " + pw,
          R"(\u0022secret\u0022\u003A\u0022[redacted]\u0022)" },
        { R"(\u0027token\u0027: \u0027)" + pw + R"(\u0027)", pw, R"(\u0027token\u0027: \u0027[redacted]\u0027)" },
        { "{&quot;password&quot;:&quot;correct horse " + pw + "&quot;}", "correct horse " + pw,
          "{&quot;password&quot;:&quot;[redacted]&quot;}" },
        { "&quot;license_key&quot;: &quot;" + key + "&quot;, &quot;user&quot;: &quot;jane&quot;", key,
          "&quot;license_key&quot;: &quot;[redacted]&quot;, &quot;user&quot;: &quot;jane&quot;" },
        { "{&#34;serialNumber&#34;:&#x22;" + serial + "&#X22;}", serial, "{&#34;serialNumber&#34;:&#x22;[redacted]&#X22;}" },

        // signature headers take the rest of their line
        { "X-Signature: " + pw + "\nnext", pw, "X-Signature: [redacted]\nnext" },
        { "X-Hub-Signature-256: sha256=9f86d081884c7d65\nnext", "9f86d081884c7d65", "X-Hub-Signature-256: [redacted]\nnext" },
        { "x-webhook-signature: t=1700000000, v1=" + pw, "t=1700000000, v1=" + pw, "x-webhook-signature: [redacted]" },

        // a secret name joined to its value by "is", "was" or a dash
        { "the password is " + pw, pw, "the password is [redacted]" },
        { "Password was \"correct horse " + pw + "\"", "correct horse " + pw, "Password was \"[redacted]\"" },
        { "license key was " + key, key, "license key was [redacted]" },
        { "serial - " + serial, serial, "serial - [redacted]" },
        { "activation code " + enDash + " " + code, code, "activation code " + enDash + " [redacted]" },
        { "secret_key IS " + pw + " here", pw, "secret_key IS [redacted] here" },
        { "passphrase is correct staple " + pw + "\nnext", "correct staple " + pw, "passphrase is [redacted]\nnext" },

        // ours, and words that only look like these names, stay as written
        { "signature: not signed", {}, "signature: not signed" },
        { "signature check failed: the signature is invalid", {}, "signature check failed: the signature is invalid" },
        { "signature: pkgutil: the package is not signed or the signature is invalid", {},
          "signature: pkgutil: the package is not signed or the signature is invalid" },
        { "package verified: pkgutil + spctl accepted: /tmp/a.pkg: accepted\nsource=Developer ID", {},
          "package verified: pkgutil + spctl accepted: /tmp/a.pkg: accepted\nsource=Developer ID" },
        { "the signature is valid", {}, "the signature is valid" },
        { "VESK License Manager 1.0.7 started (Linux)", {}, "VESK License Manager 1.0.7 started (Linux)" },
        { "download grant refused: license_revoked", {}, "download grant refused: license_revoked" },
        { "{\"license_id\":\"lic_77\"}", {}, "{\"license_id\":\"lic_77\"}" },
        { "the license is valid until 2027", {}, "the license is valid until 2027" },
        { "the key is missing", {}, "the key is missing" },
        { "hotkey: ctrl+k", {}, "hotkey: ctrl+k" },
        { "token is expired", {}, "token is expired" },
        { "the password is", {}, "the password is" },
        { "X-Request-Id: 5f2c-77", {}, "X-Request-Id: 5f2c-77" },
        { R"({\u0022user\u0022:\u0022jane\u0022})", {}, R"({\u0022user\u0022:\u0022jane\u0022})" },
        { "&quot;product&quot;: &quot;Aurora Reverb&quot;", {}, "&quot;product&quot;: &quot;Aurora Reverb&quot;" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("input: " + c.input.toStdString());
        const auto masked = Log::redact (c.input);
        EXPECT_EQ (masked, c.written);
        for (int i = 0; i + 3 <= c.secret.length(); ++i)
        {
            const auto piece = c.secret.substring (i, i + 3);
            if (masked.contains (piece))
            {
                ADD_FAILURE() << "a piece of the secret stays: \"" << piece << "\" in " << masked;
                break;
            }
        }
    }
}

// A message from outside can be as long as its sender likes (a product id of 64 KiB once): the
// line keeps the message's head and says how much was left out, and a secret cut in two is
// still masked.
TEST_F (LogTest, ALongMessageKeepsItsHeadAndSaysHowMuchWasCut)
{
    const auto longest = Log::longestMessage;
    const auto filler = [] (int length) { return juce::String::repeatedString ("x", length); };

    const struct
    {
        juce::String message, written;
    } cases[] = {
        { filler (longest), filler (longest) },
        { filler (longest + 1), filler (longest) + " [1 character cut]" },
        { filler (160000), filler (longest) + " [" + juce::String (160000 - longest) + " characters cut]" },
        { filler (longest - 12) + "password=S3CR3T-and-more", filler (longest - 12) + "password=[redacted] [12 characters cut]" },
    };

    Log log (dir.path(), "vsk.log");
    for (const auto& c : cases)
    {
        log.write (Log::Level::Info, "catalog", c.message);
        // (before the line pattern, whose matching recurses once per character)
        ASSERT_LT (lines().strings.getLast().length(), longest + 100);
        const auto line = lastLine();
        ASSERT_TRUE (line.wellFormed);
        const juce::String written (line.message);
        EXPECT_TRUE (written == c.written) << written.length() << " characters ending in \""
                                           << written.getLastCharacters (40) << "\", not " << c.written.length()
                                           << " ending in \"" << c.written.getLastCharacters (40) << "\"";
    }
}

// Wherever the cut falls, no piece of a secret stays in the line: an address's password cut
// before its "@", or a JWT cut before its second dot, would no longer be recognised as one. The
// cut moves through every position of each secret, and each line is exactly the message's head
// with the secret masked whole. Two of the secrets reach beyond what masking reads past the cut.
TEST_F (LogTest, NoPieceOfASecretSurvivesTheCutWhereverItFalls)
{
    const auto base64Url = [] (const juce::String& json)
    {
        return juce::Base64::toBase64 (json).replaceCharacters ("+/", "-_").trimCharactersAtEnd ("=");
    };
    // {"alg":"HS256","typ":"JWT"} and {"sub":"42","email":"jane.doe@example.com"}
    const juce::String jwt = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiI0MiIsImVtYWlsIjoiamFuZS5kb2VAZXhhbXBsZS5jb20ifQ"
                             ".SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
    const auto roles = juce::String::repeatedString ("\"plugin.install\",", 70);
    const auto longJwt = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
                         + base64Url ("{\"email\":\"jane.doe@example.com\",\"roles\":[" + roles + "\"all\"]}")
                         + ".SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
    const auto longPassword = juce::String::repeatedString ("Q7zW9k", 200);
    for (const auto& secret : { longJwt, longPassword })
        ASSERT_GT (secret.length(), (int) LogRedactor::lookAhead + 100) << "to reach past what masking reads";

    const struct
    {
        juce::String before, secret, after, mark;
    } cases[] = {
        { "fetching https://user:", "S3CR3T-pw", "@host/x and more", "[redacted]" },
        { "fetching https://", "ghp_S3CR3T", "@host/x and more", "[redacted]" },
        { "session ", jwt, " for the account", "[jwt-redacted]" },
        { "{\"sub\":\"a@b.example\",\"id_token\":\"", jwt, "\"}", "[redacted]" },
        { "session ", longJwt, " for the account", "[jwt-redacted]" },
        { "fetching https://user:", longPassword, "@host/x and more", "[redacted]" },
        { "License Key: ", "ABCD-1234-EFGH-5678", " accepted", "[redacted]" },
        { R"(error: {\u0022licenseKey\u0022:\u0022)", "ABCD-1234-EFGH-5678", R"(\u0022})", "[redacted]" },
        { "{&quot;serial_number&quot;: &quot;", "SN 0042 7781", "&quot;}", "[redacted]" },
        { "the password is ", "S3CR3T-pw", " and more", "[redacted]" },
    };

    const auto longest = Log::longestMessage;
    Log log (dir.path(), "vsk.log");
    for (const auto& c : cases)
    {
        const auto address = c.before + c.secret + c.after;
        const auto secretStart = c.before.length();
        const auto secretEnd = secretStart + c.secret.length();
        // The cut at every position of the text, from before its start to past its end.
        for (int cutAt = 0; cutAt <= address.length(); ++cutAt)
        {
            const auto filler = juce::String::repeatedString (".", longest - cutAt);
            const auto message = filler + address + " and the rest of the message";

            juce::String head = filler;
            if (cutAt <= secretStart)
                head += address.substring (0, cutAt);
            else
                head += c.before + c.mark + address.substring (secretEnd, juce::jmax (cutAt, secretEnd));
            const auto expected = head + " [" + juce::String (message.length() - longest) + " characters cut]";

            ASSERT_TRUE (logFile().deleteFile());
            log.write (Log::Level::Info, "auth", message);
            const auto written = lines().strings.getLast().fromFirstOccurrenceOf ("[auth] ", false, false);
            if (written != expected)
            {
                ADD_FAILURE() << "cut after " << cutAt << " characters of " << address.substring (0, 60)
                              << "\nwritten:  " << written.substring (longest - cutAt)
                              << "\nexpected: " << expected.substring (longest - cutAt);
                break; // one failure a secret is enough
            }
        }
    }
}

// Masking once ran inside the log's lock at a cost that grew with the square of the length: a
// 160,000-character line full of key-like text took 21 s to 60 s, and every other thread's
// line waited for it. Both bounds here are generous; the old code missed them by far.
TEST_F (LogTest, ALongMessageIsWrittenQuicklyAndHoldsUpNoOtherWriter)
{
    constexpr double boundMs = 5000.0;
    const auto keyLike = juce::String::repeatedString ("password=S3CR3T token=\"abc\" Bearer x ", 160000 / 36);

    Log log (dir.path(), "vsk.log");
    std::atomic<bool> longStarted { false }, longDone { false };
    double longMs = 0;
    std::thread longWriter ([&]
    {
        longStarted = true;
        const auto start = juce::Time::getMillisecondCounterHiRes();
        log.write (Log::Level::Info, "catalog", keyLike);
        longMs = juce::Time::getMillisecondCounterHiRes() - start;
        longDone = true;
    });

    while (! longStarted)
        std::this_thread::yield();
    double slowestShortMs = 0;
    int shortLines = 0;
    do
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        log.write (Log::Level::Info, "app", "short line " + juce::String (shortLines++));
        slowestShortMs = std::max (slowestShortMs, juce::Time::getMillisecondCounterHiRes() - start);
    } while (! longDone);
    longWriter.join();

    EXPECT_LT (longMs, boundMs);
    EXPECT_LT (slowestShortMs, boundMs) << "after " << shortLines << " short lines";

    const auto content = logFile().loadFileAsString();
    EXPECT_FALSE (content.contains ("S3CR3T"));
    EXPECT_TRUE (content.contains ("[catalog] password=[redacted] token=\"[redacted]\" Bearer [redacted] "));
    EXPECT_TRUE (content.contains (" characters cut]\n"));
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

// The log folder is listed by its names' bytes: a name there that is no valid UTF-8 is none of
// ours, is passed over, and is not read past its end.
TEST_F (LogTest, ExportPassesOverNamesThatAreNoUtf8)
{
    const auto logs = dir / "logs";
    Log log (logs, "vsk.log");
    const std::string tail (200, 'B');
    for (const auto& name : { "x\xc0" + tail + ".log", "x\xc0\x80" + tail + ".log", "x" + tail + "\xe2\x82.log" })
    {
        const auto path = logs.getFullPathName().toStdString() + "/" + name;
        const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE (fd, 0);
        ::close (fd);
    }

    const auto archive = dir / "support.zip";
    juce::String error;
    ASSERT_TRUE (log.exportTo (archive, error)) << error;
    juce::ZipFile zip (archive);
    ASSERT_EQ (zip.getNumEntries(), 1);
    EXPECT_EQ (zip.getEntry (0)->filename, "vsk.log");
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

// A link in the chosen place would have the export write wherever it points: over a file the
// link names, or a new file its dangling target names, without anyone asked to replace it.
TEST_F (LogTest, ExportRefusesADestinationThatIsALink)
{
    Log log (dir / "logs", "vsk.log");
    const auto precious = dir / "precious.txt";
    ASSERT_TRUE (precious.replaceWithText ("keep me"));
    const auto elsewhere = dir / "elsewhere";
    ASSERT_TRUE (elsewhere.createDirectory());
    const auto chosen = dir / "chosen";
    ASSERT_TRUE (chosen.createDirectory());

    const struct
    {
        const char* label;
        juce::File link, target;
    } cases[] = {
        { "a link to an existing file", chosen.getChildFile ("a.zip"), precious },
        { "a dangling link", chosen.getChildFile ("b.zip"), dir / "created-by-the-export.zip" },
        { "a link to a folder, exported as a folder", chosen.getChildFile ("c"), elsewhere },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        ASSERT_EQ (::symlink (c.target.getFullPathName().toRawUTF8(), c.link.getFullPathName().toRawUTF8()), 0);

        juce::String error;
        EXPECT_FALSE (log.exportTo (c.link, error));
        EXPECT_EQ (error, "Could not write " + c.link.getFullPathName() + ": it is a link. Choose another name.");
        EXPECT_TRUE (c.link.isSymbolicLink());
    }
    EXPECT_EQ (precious.loadFileAsString(), "keep me");
    EXPECT_FALSE ((dir / "created-by-the-export.zip").exists());
    EXPECT_EQ (elsewhere.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    EXPECT_EQ (chosen.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 3) << "only the links";
}

// A full disk, for real: a child process may write files only up to a size (RLIMIT_FSIZE) that
// stops its export the given number of bytes short of the archive's full size. The file the
// user chose keeps what it held, and nothing is left beside it. The folder is the user's: a
// file there named like a temporary file of ours is the user's too, and stays as it was.
TEST (LogExport, AnArchiveThatDoesNotFitReportsFailureAndLeavesTheOldFile)
{
    TempHome home;
    TempDir chosen;
    const auto destination = chosen / "support.zip";
    const auto usersFile = chosen / "support.zip.tmp";
    ASSERT_TRUE (usersFile.replaceWithText ("the user's own notes"));

    const struct
    {
        int shortfall;
        bool exported;
    } cases[] = { { 1, false }, { 100, false }, { 20000, false }, { 0, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.shortfall);
        ASSERT_TRUE (destination.replaceWithText ("the previous export"));

        juce::ChildProcess probe;
        ASSERT_TRUE (probe.start (juce::StringArray { VSK_FILE_WRITER_PROBE, "export", destination.getFullPathName(),
                                                      juce::String (c.shortfall) }));
        const auto output = probe.readAllProcessOutput().trim();
        ASSERT_TRUE (probe.waitForProcessToFinish (30000));

        auto names = chosen.path().findChildFiles (juce::File::findFilesAndDirectories, false);
        names.removeFirstMatchingValue (usersFile);
        ASSERT_EQ (names.size(), 1) << "left beside it: " << names[names.size() - 1].getFileName();
        EXPECT_EQ (usersFile.loadFileAsString(), "the user's own notes");
        if (c.exported)
        {
            EXPECT_EQ (output, "exported=1");
            juce::ZipFile zip (destination);
            EXPECT_GE (zip.getIndexOfFileName ("vsk.log"), 0);
        }
        else
        {
            EXPECT_EQ (output, "exported=0 Could not write the zip archive.");
            EXPECT_EQ (destination.loadFileAsString(), "the previous export");
        }
    }
}
