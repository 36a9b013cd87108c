#include "Log.h"
#include "Settings.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

using namespace vsk;
using vsk::test::ScopedEnv;
using vsk::test::TempHome;

namespace
{
class SettingsTest : public testing::Test
{
protected:
    juce::File settingsFile() const { return Settings::appDataDirectory().getChildFile ("settings.json"); }

    void writeSettingsFile (const juce::String& text) const
    {
        settingsFile().getParentDirectory().createDirectory();
        ASSERT_TRUE (settingsFile().replaceWithText (text));
    }

    juce::var fileJson() const { return juce::JSON::parse (settingsFile().loadFileAsString()); }

    juce::StringArray fileKeys() const
    {
        juce::StringArray keys;
        const auto root = fileJson();
        if (auto* object = root.getDynamicObject())
            for (const auto& property : object->getProperties())
                keys.add (property.name.toString());
        return keys;
    }

    static bool isClientId (const juce::String& id)
    {
        return id.length() == 32 && id.containsOnly ("0123456789abcdef");
    }

    TempHome home;
    ScopedEnv noOverride { "VESK_API_BASE", std::nullopt };
};
} // namespace

TEST_F (SettingsTest, FoldersLiveUnderTheUsersConfigFolder)
{
    const auto appData = home.path().getChildFile (".config/Vesk Audio/License Manager");
    EXPECT_EQ (Settings::appDataDirectory(), appData);
    EXPECT_EQ (Settings::cacheDirectory(), appData.getChildFile ("cache"));
    EXPECT_EQ (Settings::logDirectory(), appData.getChildFile ("logs"));
    EXPECT_EQ (Settings::downloadsDirectory(), appData.getChildFile ("downloads"));
}

TEST_F (SettingsTest, AnAbsoluteXdgConfigHomeIsTheConfigFolderAndAnythingElseIsIgnored)
{
    vsk::test::TempDir elsewhere;
    const auto configured = elsewhere.path().getChildFile ("config home");
    const auto usual = home.path().getChildFile (".config");
    struct Case
    {
        std::optional<juce::String> value;
        juce::File folder;
    };
    const Case cases[] = {
        { std::nullopt, usual },
        { configured.getFullPathName(), configured },
        { configured.getFullPathName() + "/", configured },
        { juce::String(), usual },
        { juce::String ("config"), usual },
        { juce::String ("~/elsewhere"), usual },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value.value_or ("(unset)"));
        const ScopedEnv xdg ("XDG_CONFIG_HOME", c.value);
        EXPECT_EQ (Settings::appDataDirectory(), c.folder.getChildFile ("Vesk Audio/License Manager"));
    }

    // What the program keeps lands there, and nothing in the home folder's .config.
    const ScopedEnv xdg ("XDG_CONFIG_HOME", configured.getFullPathName());
    {
        Settings settings;
        Log log (Settings::logDirectory(), "vsk.log");
        log.write (Log::Level::Info, "app", "written under the configured folder");
    }
    const auto appData = configured.getChildFile ("Vesk Audio/License Manager");
    EXPECT_TRUE (appData.getChildFile ("settings.json").existsAsFile());
    EXPECT_TRUE (appData.getChildFile ("logs/vsk.log").loadFileAsString().contains ("written under the configured folder"));
    EXPECT_FALSE (usual.exists());
}

TEST_F (SettingsTest, FirstStartCreatesTheFolderAndAClientIdThatLaterStartsKeep)
{
    juce::String firstId;
    {
        Settings settings;
        firstId = settings.getClientId();
    }

    EXPECT_TRUE (Settings::appDataDirectory().isDirectory());
    EXPECT_TRUE (isClientId (firstId)) << firstId;
    EXPECT_EQ (fileKeys(), juce::StringArray ("client_id"));
    EXPECT_EQ (fileJson()["client_id"].toString(), firstId);

    // A later start reads the same id and leaves the file alone.
    const auto past = juce::Time::getCurrentTime() - juce::RelativeTime::hours (1);
    ASSERT_TRUE (settingsFile().setLastModificationTime (past));
    Settings again;
    EXPECT_EQ (again.getClientId(), firstId);
    EXPECT_EQ (settingsFile().getLastModificationTime().toMilliseconds() / 1000, past.toMilliseconds() / 1000);
}

TEST_F (SettingsTest, AFileThatIsNotAnObjectIsReplacedByANewClientIdAlone)
{
    for (const auto* content : { "[1, 2, 3]", "42", "{ \"client_id\": ", "" })
    {
        SCOPED_TRACE (content);
        writeSettingsFile (content);

        Settings settings;

        EXPECT_TRUE (isClientId (settings.getClientId()));
        EXPECT_EQ (fileKeys(), juce::StringArray ("client_id"));
        EXPECT_FALSE (settings.getRememberMe());
        EXPECT_EQ (settings.getLastEmail(), "");
    }
}

TEST_F (SettingsTest, ANumericClientIdIsKeptAsItsText)
{
    writeSettingsFile ("{ \"client_id\": 12345 }");
    Settings settings;
    EXPECT_EQ (settings.getClientId(), "12345");
}

TEST_F (SettingsTest, SaveRewritesTheWholeFileWithCrLfKeepingUnknownKeysInOrder)
{
    writeSettingsFile ("{\n  \"client_id\": \"abc\",\n  \"window\": { \"x\": 10, \"y\": [1, 2] },\n  \"zeta\": \"kept\"\n}");
    Settings settings;
    settings.setRememberMe (true);
    settings.setLastEmail ("Someone@Example.com");
    settings.save();

    EXPECT_EQ (fileKeys(), juce::StringArray ({ "client_id", "window", "zeta", "remember_me", "last_email" }));
    EXPECT_EQ (fileJson()["window"]["y"][1].toString(), "2");
    EXPECT_EQ (fileJson()["zeta"].toString(), "kept");
    EXPECT_TRUE (fileJson()["remember_me"].isBool());

    juce::MemoryBlock bytes;
    ASSERT_TRUE (settingsFile().loadFileAsData (bytes));
    const auto raw = bytes.toString();
    EXPECT_FALSE (raw.startsWith (juce::String::fromUTF8 ("\xef\xbb\xbf")));
    juce::StringArray lines;
    lines.addTokens (raw, "\n", {});
    ASSERT_GT (lines.size(), 3);
    for (int i = 0; i < lines.size() - 1; ++i)
        EXPECT_TRUE (lines[i].endsWithChar ('\r')) << "line " << i << " lacks its CR";

    // Nothing but the settings file remains: the temporary file was moved over it.
    EXPECT_EQ (Settings::appDataDirectory().getNumberOfChildFiles (juce::File::findFiles), 1);
}

TEST_F (SettingsTest, AFreshSignInWritesTheKeysInTheirOrder)
{
    Settings settings;
    settings.setRememberMe (false);
    settings.setLastEmail ("");
    settings.save();
    EXPECT_EQ (fileKeys(), juce::StringArray ({ "client_id", "remember_me", "last_email" }));
}

TEST_F (SettingsTest, SettersWithoutSaveLeaveTheFileUnchanged)
{
    Settings settings;
    const auto before = settingsFile().loadFileAsString();
    settings.setRememberMe (true);
    settings.setLastEmail ("a@b.example");

    EXPECT_TRUE (settings.getRememberMe());
    EXPECT_EQ (settings.getLastEmail(), "a@b.example");
    EXPECT_EQ (settingsFile().loadFileAsString(), before);
}

TEST_F (SettingsTest, GetReturnsTheStoredValueAlsoForNullAndTheDefaultOtherwise)
{
    writeSettingsFile ("{ \"client_id\": \"id\", \"nothing\": null, \"remember_me\": \"yes\" }");
    Settings settings;
    EXPECT_TRUE (settings.get ("nothing", "default").isVoid());
    EXPECT_EQ (settings.get ("absent", "default").toString(), "default");
    EXPECT_TRUE (settings.getRememberMe());
}

TEST (SettingsApiBase, AcceptsHttpsAndLocalPlainHttpOnly)
{
    struct Case
    {
        const char* url;
        bool accepted;
        const char* reason;
    };
    const Case cases[] = {
        { "https://api.example.com/api/v2", true, "" },
        { "HTTPS://API.EXAMPLE.COM", true, "" },
        { "http://localhost:8080/api/v2", true, "" },
        { "http://127.0.0.1/api/v2", true, "" },
        { "http://LocalHost:9/x", true, "" },
        { "http://[::1]:8080/api/v2", true, "" },
        { "http://api.example.com/api/v2", false, "plain http is only accepted for 127.0.0.1 / localhost (development)" },
        { "http://127.0.0.2/api/v2", false, "plain http is only accepted for 127.0.0.1 / localhost (development)" },
        { "ftp://api.example.com/", false, "scheme must be https" },
        { "http://localhost:80@evil.example/api/v2", false, "plain http is only accepted for 127.0.0.1 / localhost (development)" },
        { "http://localhost.evil.example/", false, "plain http is only accepted for 127.0.0.1 / localhost (development)" },
        { "http://user@localhost/api", false, "user information (a name or password) is not accepted in the address" },
        { "https://alice:pass@api.example.com/api/v2", false, "user information (a name or password) is not accepted in the address" },
        { "https://api.example.com/api/v2?next=a@b", true, "" },
        { "no url at all", false, "scheme must be https" },
        { "", false, "not a well-formed URL" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.url);
        juce::String reason = "untouched";
        EXPECT_EQ (Settings::isAcceptableApiBase (c.url, reason), c.accepted);
        EXPECT_EQ (reason, c.accepted ? juce::String ("untouched") : juce::String (c.reason));
    }
}

TEST_F (SettingsTest, ApiBaseComesFromTheEnvironmentThenTheFileThenTheDefault)
{
    struct Case
    {
        std::optional<juce::String> environment;
        const char* fileValue; // JSON text of "api_base", or nullptr for none
        juce::String expected;
        bool overridden;
    };
    const auto builtIn = Settings::defaultApiBase();
    const Case cases[] = {
        { {}, nullptr, builtIn, false },
        { juce::String (" \n https://env.example/api/v2// \n"), "\"https://file.example/api/v2\"", "https://env.example/api/v2", true },
        { juce::String ("http://evil.example/api/v2"), "\"https://file.example/api/v2/\"", "https://file.example/api/v2", true },
        { juce::String ("http://evil.example/api/v2"), nullptr, builtIn, false },
        { {}, "\"http://localhost:8443/dev/api\"", "http://localhost:8443/dev/api", true },
        { {}, "null", builtIn, false },
        { {}, "\"  \"", builtIn, false },
        { juce::String (""), "\"ftp://file.example\"", builtIn, false },
        { builtIn + "/", nullptr, builtIn, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.environment.value_or ("<unset>") + " / " + (c.fileValue ? c.fileValue : "<none>"));
        writeSettingsFile (juce::String ("{ \"client_id\": \"id\"")
                           + (c.fileValue ? juce::String (", \"api_base\": ") + c.fileValue : juce::String())
                           + " }");
        ScopedEnv env ("VESK_API_BASE", c.environment);
        Settings settings;
        EXPECT_EQ (settings.getApiBase(), c.expected);
        EXPECT_EQ (settings.isApiBaseOverridden(), c.overridden);
    }
}

TEST (SettingsDefault, TheBuiltInApiBaseIsHttpsWithTheVersionedPath)
{
    const auto base = Settings::defaultApiBase();
    juce::String reason;
    EXPECT_TRUE (Settings::isAcceptableApiBase (base, reason));
    EXPECT_TRUE (base.startsWith ("https://"));
    EXPECT_TRUE (base.endsWith ("/api/v2"));
}

TEST_F (SettingsTest, ReadersOnOtherThreadsSeeTheOldOrTheNewValueWhileTheMessageThreadWrites)
{
    Settings settings;
    const auto clientId = settings.getClientId();
    std::atomic<bool> stop { false };
    std::atomic<int> badReads { 0 };

    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back ([&]
        {
            while (! stop)
            {
                const auto email = settings.getLastEmail();
                if (email != "" && email != "first@example.com" && email != "second@example.com")
                    ++badReads;
                if (settings.getClientId() != clientId)
                    ++badReads;
                if (settings.getApiBase() != Settings::defaultApiBase())
                    ++badReads;
                settings.getRememberMe();
            }
        });

    for (int i = 0; i < 300; ++i)
    {
        settings.setRememberMe (i % 2 == 0);
        settings.setLastEmail (i % 2 == 0 ? "first@example.com" : "second@example.com");
        settings.save();
    }
    stop = true;
    for (auto& reader : readers)
        reader.join();

    EXPECT_EQ (badReads.load(), 0);
    EXPECT_EQ (juce::JSON::parse (settingsFile().loadFileAsString())["last_email"].toString(), "second@example.com");
}
