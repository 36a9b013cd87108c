/*
 * Sets up catalogue tests in a fixed order. SetUp signs in against the server, clears the recorded
 * requests, builds the Catalog on the cache folder, sets its account and counts its change
 * messages. The members are built in declaration order, so the home, system, server and
 * environment exist before Settings, Log, ApiClient and the cache folder that depend on them. The
 * helpers pump the message loop until a refresh answers or a change arrives, and read back the
 * log, the cache file and the server's request paths. HeldJob and BlockingJob occupy the
 * catalogue's job thread so tests can order work behind it.
 */
#pragma once

// What the catalogue's tests and its pictures' tests share: a signed-in API client against the
// fake vendor, a catalogue on a temporary cache folder, the stand-in system, and helpers that
// build the vendor's answers.

#include "Catalog.h"
#include "support/CatalogTestAccess.h"
#include "Settings.h"

#include "support/FakeVendorServer.h"
#include "support/StandInSystem.h"
#include "support/TestSupport.h"

#include <juce_graphics/juce_graphics.h>

#include <gmock/gmock.h>

#include <optional>

namespace juce
{
// gtest finds PrintTo by argument-dependent lookup in the type's namespace, so failures show a
// File as its quoted full path rather than raw bytes.
inline void PrintTo (const File& file, std::ostream* os) { *os << '"' << file.getFullPathName().toStdString() << '"'; }
} // namespace juce

namespace vsk::test
{

inline const juce::String listingPath = "/api/v2/account/products";
inline const juce::String sessionExpiredText = "Your session has expired. Please log in again.";

inline juce::String manifestPath (const juce::String& productId)
{
    return "/api/v2/products/" + productId;
}

inline juce::var array (std::initializer_list<juce::var> items)
{
    return juce::Array<juce::var> (items);
}

// One element of the account listing's "products".
inline juce::var listed (const juce::String& licenseId, const juce::String& productId, const juce::String& name,
                  const juce::String& version, const juce::String& imageUrl = {})
{
    return ApiClient::object ({ { "license_id", licenseId },
                                { "product_id", productId },
                                { "product", ApiClient::object ({ { "name", name },
                                                                  { "current_version", version },
                                                                  { "image_url", imageUrl } }) } });
}

// The package ids go under install.macos.pkg_ids; with none given that member is an empty array,
// not missing.
inline juce::var manifestFor (const juce::String& productId, const juce::String& name, const juce::String& version,
                       const juce::StringArray& pkgIds = {}, const juce::String& imageUrl = {})
{
    juce::Array<juce::var> ids;
    for (const auto& id : pkgIds)
        ids.add (id);
    return ApiClient::object ({ { "product_id", productId },
                                { "name", name },
                                { "current_version", version },
                                { "image_url", imageUrl },
                                { "install", ApiClient::object ({ { "macos", ApiClient::object ({ { "pkg_ids", ids } }) } }) } });
}

// Builds a 3 by 2 transparent image with one orange pixel and encodes it as PNG, giving a small
// body that decodes as a real picture.
inline juce::MemoryBlock pngImage()
{
    juce::Image image (juce::Image::ARGB, 3, 2, true);
    image.setPixelAt (1, 1, juce::Colours::orange);
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream (image, out);
    return out.getMemoryBlock();
}

// Returns an empty list when the value is not an object, for example a void var or an array.
inline juce::StringArray keysOf (const juce::var& value)
{
    juce::StringArray keys;
    if (auto* object = value.getDynamicObject())
        for (const auto& property : object->getProperties())
            keys.add (property.name.toString());
    return keys;
}

struct ChangeCounter : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
    int count = 0;
};

struct Outcome
{
    bool ok = false;
    juce::String message;
};

class CatalogFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        // The sign-in's own requests are cleared right after, so each test's request assertions
        // see only what the catalogue sent.
        ASSERT_TRUE (api.login ("customer@example.com", "correct horse 1", false).succeeded());
        server.clearRequests();
        catalog = std::make_unique<Catalog> (api, log, cacheDir);
        catalog->setAccount (customer); // as the sign-in does
        catalog->addChangeListener (&changes);
    }

    void TearDown() override { destroyCatalog(); }

    // The listener is removed before the catalogue goes, so no change message reaches the counter
    // during destruction; calling this again, as TearDown does after a test already destroyed the
    // catalogue, only resets a null pointer.
    void destroyCatalog()
    {
        if (catalog != nullptr)
            catalog->removeChangeListener (&changes);
        catalog.reset();
    }

    // Waits up to 30 s for the completion callback; on timeout the test is marked failed and a
    // default Outcome (not ok, empty message) is returned.
    Outcome refreshAndWait()
    {
        std::optional<Outcome> outcome;
        catalog->refresh ([&] (bool ok, const juce::String& message) { outcome = Outcome { ok, message }; });
        EXPECT_TRUE (pumpUntil ([&] { return outcome.has_value(); }, 30000));
        pumpFor (50); // the change message posted with the completion
        return outcome.value_or (Outcome {});
    }

    void waitForChange()
    {
        // The count is zeroed first, so only changes sent after this call satisfy the wait; one
        // already delivered is not counted.
        changes.count = 0;
        EXPECT_TRUE (pumpUntil ([&] { return changes.count > 0; }));
    }

    void install (const juce::String& productId, const juce::String& version)
    {
        // The package holds one VST3 component for the product at that version, signed by the
        // vendor identity, and is run through the platform's elevated path; a non-zero exit fails
        // the test with the installer's output.
        const auto package = system.buildPackage (
            productId + "-" + version + ".pkg",
            { StandInSystem::component (productId + ".vst3", version, "Library/Audio/Plug-Ins/VST3",
                                        { { "Plugin.vst3/Contents/Info.plist", "plist" } }) },
            &vendor);
        const auto result = platform().runElevatedAndWait (package, {});
        ASSERT_EQ (result.exitCode, 0) << result.output;
    }

    juce::File cacheFile() const { return cacheDir.getChildFile ("catalog.json"); }
    juce::File images() const { return cacheDir.getChildFile ("images"); }
    juce::String imageUrl (const juce::String& path) const { return server.origin() + path; }

    // The log's lines without their time stamps.
    juce::StringArray logLines() const
    {
        juce::StringArray lines;
        for (const auto& line : readLines (logDir / "vsk.log"))
            lines.add (line.fromFirstOccurrenceOf (" ", false, false));
        return lines;
    }

    juce::StringArray catalogLines() const
    {
        juce::StringArray lines;
        for (const auto& line : logLines())
            if (line.contains ("[catalog]"))
                lines.add (line);
        return lines;
    }

    juce::StringArray requestedPaths() const
    {
        juce::StringArray paths;
        for (const auto& request : server.requests())
            paths.add (request.pathWithoutQuery());
        return paths;
    }

    static User userWith (const juce::String& id, const juce::String& email)
    {
        User user;
        user.id = id;
        user.email = email;
        return user;
    }

    const User customer = userWith ("u-1", "customer@example.com");
    TempHome home;
    TempDir logDir;
    StandInSystem system;
    // The identity is created from system, which is why system is declared above it.
    SigningIdentity vendor = system.createIdentity ("Vesk Audio", "VESK123456", true);
    FakeVendorServer server;
    // Declared before settings and api, so VESK_API_BASE already points at the server when they
    // are built, and it is restored only after they are destroyed.
    ScopedEnv apiBase { "VESK_API_BASE", server.baseUrl() };
    Settings settings;
    Log log { logDir.path(), "vsk.log" };
    ApiClient api { settings, log };
    juce::File cacheDir = Settings::cacheDirectory();
    ChangeCounter changes;
    // Declared last, so on destruction the catalogue goes before the api, log and cache folder it
    // was given.
    std::unique_ptr<Catalog> catalog;
};

// Holds the catalogue's job thread until the test lets it go (or the pool asks it to stop), so
// what a call did on its own thread can be seen before any job runs.
struct HeldJob : juce::ThreadPoolJob
{
    HeldJob() : ThreadPoolJob ("held") {}

    JobStatus runJob() override
    {
        // Polls in 5 ms slices so the job ends either when release is signalled or when the pool
        // asks it to exit, whichever comes first.
        while (! release.wait (5) && ! shouldExit())
        {
        }
        return jobHasFinished;
    }

    // Manual reset: once signalled, the event stays signalled, so every later wait returns at
    // once.
    juce::WaitableEvent release { true };
};

// Holds the catalogue's job thread until the pool asks it to stop.
struct BlockingJob : juce::ThreadPoolJob
{
    // started is held by reference, so the event must outlive the job; it is signalled as soon as
    // the job thread is taken.
    explicit BlockingJob (juce::WaitableEvent& startedToSignal) : ThreadPoolJob ("blocker"), started (startedToSignal) {}

    JobStatus runJob() override
    {
        started.signal();
        while (! shouldExit())
            juce::Thread::sleep (5);
        return jobHasFinished;
    }

    juce::WaitableEvent& started;
};

} // namespace vsk::test
