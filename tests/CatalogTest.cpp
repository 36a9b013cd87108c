#include "BoundedJson.h"
#include "Catalog.h"
#include "ErrorMapping.h"
#include "Settings.h"

#include "support/CatalogFixture.h"
#include "support/CatalogTestAccess.h"
#include "support/FakeVendorServer.h"
#include "support/HostileServer.h"
#include "support/SlowPkgutilPlatform.h"
#include "support/StandInSystem.h"
#include "support/TestSupport.h"
#include "support/ThreadStartRefusal.h"

#include <juce_graphics/juce_graphics.h>

#include <gmock/gmock.h>

#include <optional>
#include <thread>

using namespace vsk;
using namespace vsk::test;

namespace
{
// An empty subclass that gives these tests their own suite name, with all of the fixture's setup.
class CatalogTest : public CatalogFixture
{
};
} // namespace

//==============================================================================
TEST (CatalogEntryTest, NameVersionAndUpdateComeFromAValidManifestElseFromTheListing)
{
    struct Case
    {
        const char* label;
        bool manifestValid;
        juce::String manifestName, manifestVersion;
        bool installed;
        juce::String installedVersion;
        juce::String name, latest;
        bool update;
    };

    // The listing always says "Foo" at "1.5".
    for (const auto& c : { Case { "manifest wins", true, "Foo Pro", "2.0", true, "1.0", "Foo Pro", "2.0", true },
                           Case { "empty manifest texts", true, "", "", true, "1.0", "Foo", "1.5", true },
                           Case { "invalid manifest", false, "Foo Pro", "2.0", true, "1.5", "Foo", "1.5", false },
                           Case { "unknown version", true, "Foo", "2.0", true, "unknown", "Foo", "2.0", false },
                           Case { "empty version", true, "Foo", "2.0", true, "", "Foo", "2.0", false },
                           Case { "not installed", true, "Foo", "2.0", false, "1.0", "Foo", "2.0", false },
                           Case { "newer installed", true, "Foo", "2.0", true, "2.0.1", "Foo", "2.0", false } })
    {
        SCOPED_TRACE (c.label);
        Catalog::Entry entry;
        entry.license = LicenseSummary::fromJson (listed ("lic", "com.vesk.foo", "Foo", "1.5"));
        entry.manifest.valid = c.manifestValid;
        entry.manifest.name = c.manifestName;
        entry.manifest.currentVersion = c.manifestVersion;
        entry.installed.installed = c.installed;
        entry.installed.version = c.installedVersion;

        EXPECT_EQ (entry.displayName(), c.name);
        EXPECT_EQ (entry.latestVersion(), c.latest);
        EXPECT_EQ (entry.updateAvailable(), c.update);
    }

    // A default entry has neither listing nor manifest, so it has no latest version and, even
    // installed at 1.0, no update.
    Catalog::Entry withoutLatest;
    withoutLatest.installed.installed = true;
    withoutLatest.installed.version = "1.0";
    EXPECT_EQ (withoutLatest.latestVersion(), "");
    EXPECT_FALSE (withoutLatest.updateAvailable());
}

//==============================================================================
TEST_F (CatalogTest, AProductInstalledByTheInstallerIsDetectedWithItsVersionAndItsUpdateFollows)
{
    // The listing says 1.0 but the manifest says 1.3.0, so the installed 1.2.0 is compared with
    // 1.3.0 and an update is shown.
    install ("com.vesk.foo", "1.2.0");
    server.setProducts (array ({ listed ("lic-foo", "com.vesk.foo", "Foo", "1.0") }));
    server.setManifest ("com.vesk.foo", manifestFor ("com.vesk.foo", "Foo Pro", "1.3.0", { "com.vesk.foo.vst3" }));

    // Nothing is listed before the first refresh.
    EXPECT_TRUE (catalog->getEntries().isEmpty());
    const auto outcome = refreshAndWait();
    EXPECT_TRUE (outcome.ok);
    EXPECT_EQ (outcome.message, "");
    // The flag is already down by the time the completion reaches refreshAndWait.
    EXPECT_FALSE (catalog->refreshing);
    EXPECT_GE (changes.count, 1);

    auto entries = catalog->getEntries();
    ASSERT_EQ (entries.size(), 1);
    EXPECT_EQ (entries[0].license.licenseId, "lic-foo");
    EXPECT_EQ (entries[0].displayName(), "Foo Pro");
    EXPECT_TRUE (entries[0].installed.installed);
    EXPECT_EQ (entries[0].installed.version, "1.2.0");
    // The detail names the receipt id taken from the manifest's package ids.
    EXPECT_EQ (entries[0].installed.detail, "receipt com.vesk.foo.vst3");
    EXPECT_TRUE (entries[0].updateAvailable());

    const auto listings = server.requestsTo ("GET", listingPath);
    ASSERT_EQ (listings.size(), 1u);
    // The listing request identifies this machine by its machine id.
    EXPECT_TRUE (listings[0].path.endsWith ("?machine_id=" + MachineInfo::machineId())) << listings[0].path;
    EXPECT_EQ (catalogLines(), juce::StringArray ("INFO  [catalog] synchronised 1 product(s)"));

    // Raising the receipt to 1.3.0 and re-detecting only lic-foo clears the update, without a
    // second listing request.
    install ("com.vesk.foo", "1.3.0");
    catalog->redetect ("lic-foo");
    waitForChange();
    entries = catalog->getEntries();
    EXPECT_EQ (entries[0].installed.version, "1.3.0");
    EXPECT_FALSE (entries[0].updateAvailable());
    EXPECT_EQ (server.count ("GET", listingPath), 1); // re-detection asks the server nothing
}

// A refresh looks at the receipts once for all its products, reads only the receipts that a
// product can own, and finds for each exactly what detecting it alone finds.
TEST_F (CatalogTest, ARefreshListsTheReceiptsOnceForAllItsProducts)
{
    // Receipts exist for a and c only; com.other.synth belongs to no product of the account and
    // must not be queried.
    install ("com.vesk.a", "1.0.0");
    install ("com.vesk.c", "2.0.0");
    system.addReceipt ("com.other.synth", "9.0");
    juce::Array<juce::var> listing;
    for (const auto* id : { "a", "b", "c", "d" })
    {
        const auto productId = juce::String ("com.vesk.") + id;
        listing.add (listed ("lic-" + juce::String (id), productId, id, "1.0"));
        server.setManifest (productId, manifestFor (productId, id, "2.0.0", { productId + ".vst3" }));
    }
    server.setProducts (juce::var (listing));
    // Forgets the calls made while installing, so only the refresh's calls are counted.
    system.clearCalls();

    ASSERT_TRUE (refreshAndWait().ok);

    int listings = 0;
    juce::StringArray queried;
    for (const auto& call : system.calls ("pkgutil"))
    {
        // --pkgs lists every receipt in one call, while --pkg-info asks about the single receipt
        // named in its second argument.
        listings += call[0] == "--pkgs" ? 1 : 0;
        if (call[0] == "--pkg-info")
            queried.add (call[1]);
    }
    // sort (false) sorts case-sensitively, giving a fixed order to compare against.
    queried.sort (false);
    EXPECT_EQ (listings, 1);
    // Of the four manifests' receipt ids, only those that were listed as present are read one by
    // one: b and d have manifests but no receipts.
    EXPECT_EQ (queried, juce::StringArray ("com.vesk.a.vst3", "com.vesk.c.vst3"));

    const auto entries = catalog->getEntries();
    ASSERT_EQ (entries.size(), 4);
    for (const auto& entry : entries)
    {
        SCOPED_TRACE (entry.license.productId);
        // Detecting each manifest on its own, with every product id of the catalogue, must agree
        // field for field with the shared pass.
        const auto alone = platform().detectInstalled (entry.manifest, Catalog::productIdsOf (entries));
        EXPECT_EQ (entry.installed.installed, alone.installed);
        EXPECT_EQ (entry.installed.version, alone.version);
        EXPECT_EQ (entry.installed.detail, alone.detail);
    }
    // Entries keep the listing's order: a, b, c, d.
    EXPECT_EQ (entries[0].installed.version, "1.0.0");
    EXPECT_FALSE (entries[1].installed.installed);
    EXPECT_EQ (entries[2].installed.detail, "receipt com.vesk.c.vst3");
    EXPECT_FALSE (entries[3].installed.installed);
}

// The catalogue tells the platform every product of the account, so a product never reads as
// installed through the receipts of one whose id lies under its own: with only X Pro installed,
// X is not, after a refresh, a re-detection and a cache load alike.
TEST_F (CatalogTest, AProductNeverReadsAsInstalledThroughTheReceiptsOfALongerOne)
{
    install ("com.vesk.x.pro", "2.0.0");
    server.setProducts (array ({ listed ("lic-x", "com.vesk.x", "X", "1.0"),
                                 listed ("lic-pro", "com.vesk.x.pro", "X Pro", "2.0") }));
    // These manifests name no receipt ids, and com.vesk.x is a prefix of com.vesk.x.pro, so only
    // the full product list tells the two apart.
    server.setManifest ("com.vesk.x", manifestFor ("com.vesk.x", "X", "1.0.0"));
    server.setManifest ("com.vesk.x.pro", manifestFor ("com.vesk.x.pro", "X Pro", "2.0.0"));

    // A lambda returning void may use ASSERT_EQ, which returns only from the lambda when the size
    // is wrong.
    const auto expectOnlyXProInstalled = [] (const juce::Array<Catalog::Entry>& entries)
    {
        ASSERT_EQ (entries.size(), 2);
        EXPECT_FALSE (entries[0].installed.installed) << entries[0].installed.detail;
        EXPECT_TRUE (entries[1].installed.installed);
        EXPECT_EQ (entries[1].installed.detail, "receipt com.vesk.x.pro.vst3");
    };

    ASSERT_TRUE (refreshAndWait().ok);
    {
        SCOPED_TRACE ("refresh");
        expectOnlyXProInstalled (catalog->getEntries());
    }

    // An empty licence id re-detects every entry.
    catalog->redetect ({});
    waitForChange();
    {
        SCOPED_TRACE ("re-detection");
        expectOnlyXProInstalled (catalog->getEntries());
    }

    // A second catalogue over the same directory reads the file the refresh wrote. The account is
    // set first, because the file is read only for its own account.
    Catalog restored (api, log, cacheDir);
    restored.setAccount (customer);
    restored.loadCache();
    {
        SCOPED_TRACE ("cache load");
        expectOnlyXProInstalled (restored.getEntries());
    }
}

TEST_F (CatalogTest, AFailedManifestLeavesItsProductListedUndetectedWithOneWarning)
{
    // B's manifest is never set on the server, so its fetch fails with product_not_found.
    system.addReceipt ("com.vesk.b.vst3", "1.0"); // would be found if B were detected
    server.serveFile ("/img/a.png", pngImage(), "image/png");
    server.serveFile ("/img/c.png", pngImage(), "image/png");
    server.setProducts (array ({ listed ("lic-a", "com.vesk.a", "A", "1.0", imageUrl ("/img/a.png")),
                                 listed ("lic-b", "com.vesk.b", "B", "1.0", imageUrl ("/img/b.png")),
                                 listed ("lic-c", "com.vesk.c", "C", "1.0", imageUrl ("/img/c.png")) }));
    server.setManifest ("com.vesk.a", manifestFor ("com.vesk.a", "A", "1.0"));
    server.setManifest ("com.vesk.c", manifestFor ("com.vesk.c", "C", "1.0"));
    // B's image would fail too, but it is never requested, since a product whose manifest failed
    // fetches no image.
    server.script ("GET", "/img/b.png", FakeResponse::text (404, "missing"));

    const auto outcome = refreshAndWait();
    EXPECT_TRUE (outcome.ok);

    const auto entries = catalog->getEntries();
    ASSERT_EQ (entries.size(), 3);
    EXPECT_EQ (entries[0].license.productId, "com.vesk.a");
    EXPECT_EQ (entries[1].license.productId, "com.vesk.b");
    EXPECT_EQ (entries[2].license.productId, "com.vesk.c");
    EXPECT_TRUE (entries[0].manifest.valid);
    EXPECT_FALSE (entries[1].manifest.valid);
    EXPECT_TRUE (entries[2].manifest.valid);
    EXPECT_FALSE (entries[1].installed.installed);
    EXPECT_EQ (entries[1].installed.version, "");
    EXPECT_EQ (entries[1].displayName(), "B");
    // The image file is named from the product id and the URL's extension even though nothing was
    // saved.
    EXPECT_EQ (entries[1].imageFile, images().getChildFile ("com.vesk.b.png")); // named, though nothing came

    EXPECT_EQ (catalogLines(), juce::StringArray ("WARN  [catalog] manifest fetch failed for com.vesk.b: product_not_found",
                                                  "INFO  [catalog] synchronised 3 product(s)"));

    // Products may be fetched side by side, so only each product's own order is fixed: the
    // listing first, then its manifest before its image, each asked for once.
    const auto paths = requestedPaths();
    // Seven requests: the listing, then three manifests and two images, since B's image is never
    // fetched.
    ASSERT_EQ (paths.size(), 7) << paths.joinIntoString (" ");
    EXPECT_EQ (paths[0], listingPath);
    for (const auto* id : { "a", "b", "c" })
    {
        const auto manifest = paths.indexOf (manifestPath (juce::String ("com.vesk.") + id));
        const auto image = paths.indexOf (juce::String ("/img/") + id + ".png");
        // An index greater than zero places the manifest after the listing, which is at index 0.
        EXPECT_GT (manifest, 0) << id;
        EXPECT_GT (image, manifest) << id;
    }

    // No pkgutil call names B's receipt, though it exists.
    for (const auto& call : system.calls ("pkgutil"))
        EXPECT_FALSE (call.contains ("com.vesk.b.vst3")) << call.joinIntoString (" ");

    const auto rows = juce::JSON::parse (cacheFile().loadFileAsString())["entries"];
    ASSERT_EQ (rows.size(), 3);
    EXPECT_TRUE (rows[0]["manifest"].isObject());
    EXPECT_TRUE (rows[1]["manifest"].isVoid());
    // A failed manifest is written as an explicit null, not left out of its row.
    EXPECT_TRUE (cacheFile().loadFileAsString().contains ("\"manifest\": null"));
}

TEST_F (CatalogTest, TheCacheFileKeepsTheServersJsonAsReceived)
{
    // Fields the client does not model, including a nested object, a null, a fraction and a
    // non-ASCII UTF-8 string, must come back unchanged in the cache.
    auto element = listed ("lic-a", "com.vesk.a", "A", "1.0");
    element.getDynamicObject()->setProperty ("seats", 3);
    element.getDynamicObject()->setProperty ("activation", ApiClient::object ({ { "machines", array ({ "m-1", "m-2" }) },
                                                                                 { "expires", juce::var() } }));
    auto manifest = manifestFor ("com.vesk.a", "A", "1.0", { "com.vesk.a.vst3" });
    manifest.getDynamicObject()->setProperty ("price", 49.5);
    manifest.getDynamicObject()->setProperty ("notes", juce::String (juce::CharPointer_UTF8 ("gr\xc3\xbc\xc3\x9f" "e")));
    server.setProducts (array ({ element }));
    server.setManifest ("com.vesk.a", manifest);

    // Taken before the refresh, so saved_at can be bounded on both sides.
    const auto before = juce::Time::getCurrentTime();
    ASSERT_TRUE (refreshAndWait().ok);

    juce::MemoryBlock bytes;
    ASSERT_TRUE (cacheFile().loadFileAsData (bytes));
    const auto text = bytes.toString();
    ASSERT_GT (bytes.getSize(), 3u);
    // A UTF-8 byte-order mark would begin with 0xef.
    EXPECT_NE (static_cast<unsigned char> (bytes[0]), 0xef); // no byte-order mark
    EXPECT_GT (juce::StringArray::fromLines (text).size(), 10);
    // Removing every CR LF pair must leave no lone CR or LF.
    EXPECT_EQ (text.replace ("\r\n", "").indexOfAnyOf ("\r\n"), -1) << "every line ends in CR LF";

    const auto root = juce::JSON::parse (text);
    // The root's keys come in this order: entries, saved_at, account.
    EXPECT_EQ (keysOf (root), juce::StringArray ("entries", "saved_at", "account"));
    EXPECT_EQ (root["account"].toString(), "id:u-1");
    const auto row = root["entries"][0];
    EXPECT_EQ (keysOf (row), juce::StringArray ("license", "manifest"));
    // Compared through the serialised text, so any lost or altered field shows up.
    EXPECT_EQ (juce::JSON::toString (row["license"]), juce::JSON::toString (element));
    EXPECT_EQ (juce::JSON::toString (row["manifest"]), juce::JSON::toString (manifest));

    const auto savedAt = juce::Time::fromISO8601 (root["saved_at"].toString());
    // A second of slack either side of the refresh.
    EXPECT_GE (savedAt.toMilliseconds(), before.toMilliseconds() - 1000);
    EXPECT_LE (savedAt.toMilliseconds(), juce::Time::getCurrentTime().toMilliseconds() + 1000);
}

TEST_F (CatalogTest, AListingWithoutProductsEmptiesTheCatalogue)
{
    server.setProducts (array ({ listed ("lic-a", "com.vesk.a", "A", "1.0") }));
    ASSERT_TRUE (refreshAndWait().ok);
    ASSERT_EQ (catalog->getEntries().size(), 1);

    // An answer with no "products" key at all counts as an empty listing.
    server.script ("GET", listingPath, FakeResponse::json (200, ApiClient::object ({ { "account", "u-1" } })));
    changes.count = 0;
    catalog->refresh (nullptr); // nothing to call back, and it runs all the same
    EXPECT_TRUE (catalog->refreshing);
    ASSERT_TRUE (pumpUntil ([&] { return ! catalog->refreshing; }));
    // Gives any change message posted after the flag drops time to arrive.
    pumpFor (50);

    EXPECT_TRUE (catalog->getEntries().isEmpty());
    EXPECT_GE (changes.count, 1);
    const auto root = juce::JSON::parse (cacheFile().loadFileAsString());
    EXPECT_EQ (keysOf (root), juce::StringArray ("entries", "saved_at", "account"));
    EXPECT_TRUE (root["entries"].isArray());
    EXPECT_EQ (root["entries"].size(), 0);
    // An empty listing still rewrites the cache with an empty entries array and logs 0 products.
    EXPECT_EQ (catalogLines().strings.getLast(), "INFO  [catalog] synchronised 0 product(s)");
}

TEST_F (CatalogTest, AFailedListingKeepsTheOldCatalogueAndReportsTheCustomerText)
{
    server.setProducts (array ({ listed ("lic-a", "com.vesk.a", "A", "1.0") }));
    ASSERT_TRUE (refreshAndWait().ok);
    const auto savedFile = cacheFile().loadFileAsString();
    const auto linesBefore = catalogLines();

    ApiError disabled;
    disabled.status = 403;
    disabled.code = "account_disabled";
    disabled.message = "Disabled.";
    ApiError expiredButDisabled = disabled;
    expiredButDisabled.status = 401;
    // A 401 carrying account_disabled does not map to the session text by its code.
    ASSERT_NE (ErrorMapping::customerMessage (expiredButDisabled), sessionExpiredText); // so 401 itself must decide

    struct Case
    {
        const char* label;
        std::function<void()> arrange;
        juce::String message;
    };
    // The cases run in order on the same server and catalogue, so each one inherits the state the
    // one before left.
    const Case cases[] = {
        { "401 after a failed renewal",
          [&]
          {
              // Expired access tokens make the client try a renewal, which is scripted to be
              // refused.
              server.expireAccessTokens();
              server.script ("POST", "/api/v2/auth/refresh", FakeResponse::error (401, "refresh_reused", "Used."));
          },
          sessionExpiredText },
        // The refresh token refused in the case before is not sent again, so this 401 stands too.
        { "401 whatever its code",
          [&] { server.script ("GET", listingPath, FakeResponse::error (401, "account_disabled", "Disabled.")); },
          sessionExpiredText },
        { "other failures",
          [&] { server.script ("GET", listingPath, FakeResponse::error (403, "account_disabled", "Disabled.")); },
          ErrorMapping::customerMessage (disabled) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        c.arrange();
        changes.count = 0;
        const auto outcome = refreshAndWait();
        EXPECT_FALSE (outcome.ok);
        EXPECT_EQ (outcome.message, c.message);
        EXPECT_FALSE (catalog->refreshing);
        EXPECT_GE (changes.count, 1);
        ASSERT_EQ (catalog->getEntries().size(), 1);
        EXPECT_EQ (catalog->getEntries()[0].license.licenseId, "lic-a");
        // A failed refresh leaves the cache file and the catalogue log exactly as they were.
        EXPECT_EQ (cacheFile().loadFileAsString(), savedFile);
        EXPECT_EQ (catalogLines(), linesBefore);
    }
    // Across all three cases the renewal is asked for only once, in the first.
    EXPECT_EQ (server.count ("POST", "/api/v2/auth/refresh"), 1);
}

TEST_F (CatalogTest, ASecondRefreshIsRefusedAtOnceWithoutAChangeMessage)
{
    const auto products = array ({ listed ("lic-a", "com.vesk.a", "A", "1.0") });
    server.setProducts (products);
    // Delays the listing by 1500 ms, so the first refresh is still running when the others are
    // made.
    server.script ("GET", listingPath, FakeResponse::json (200, ApiClient::object ({ { "products", products } })).withDelay (1500));

    std::optional<Outcome> first, second;
    catalog->refresh ([&] (bool ok, const juce::String& message) { first = Outcome { ok, message }; });
    catalog->refresh ([&] (bool ok, const juce::String& message) { second = Outcome { ok, message }; });

    // The refusal comes back synchronously, inside refresh itself.
    ASSERT_TRUE (second.has_value()) << "called back on the calling thread, before any message was pumped";
    EXPECT_FALSE (second->ok);
    EXPECT_EQ (second->message, "A refresh is already running.");
    catalog->refresh (nullptr); // refused without a word
    EXPECT_TRUE (catalog->refreshing);

    // 300 ms is well inside the 1500 ms delay, so neither a change message nor the completion has
    // come yet.
    pumpFor (300);
    EXPECT_EQ (changes.count, 0);
    EXPECT_FALSE (first.has_value());

    ASSERT_TRUE (pumpUntil ([&] { return first.has_value(); }));
    pumpFor (50);
    EXPECT_TRUE (first->ok);
    // Exactly one change: the refused calls posted none.
    EXPECT_EQ (changes.count, 1);
    EXPECT_EQ (server.count ("GET", listingPath), 1);
    EXPECT_EQ (catalog->getEntries().size(), 1);
    EXPECT_FALSE (catalog->refreshing);
}

// A computer out of threads (or of memory for their stacks): the refresh fetches and detects
// with fewer helper threads, or with none, finds the same, and still ends with its completion,
// so the next refresh is not refused as "already running".
TEST_F (CatalogTest, ARefreshWhoseHelperThreadsCannotStartStillCompletesWithTheSameResult)
{
    install ("com.vesk.a", "1.0.0");
    install ("com.vesk.c", "2.0.0");
    juce::Array<juce::var> listing;
    for (const auto* id : { "a", "b", "c", "d", "e", "f" })
    {
        const auto productId = juce::String ("com.vesk.") + id;
        listing.add (listed ("lic-" + juce::String (id), productId, id, "1.0"));
        // Each product names two receipt ids, so the detection has more queries to spread over
        // helper threads.
        server.setManifest (productId, manifestFor (productId, id, "2.0.0", { productId + ".vst3", productId + ".au" }));
    }
    server.setProducts (juce::var (listing));

    const auto detected = [this]
    {
        juce::StringArray found;
        for (const auto& entry : catalog->getEntries())
            found.add (entry.license.licenseId + "=" + entry.installed.version);
        return found;
    };
    // An undetected product shows an empty version after its licence id.
    const juce::StringArray expected { "lic-a=1.0.0", "lic-b=", "lic-c=2.0.0", "lic-d=", "lic-e=", "lic-f=" };

    const struct
    {
        const char* label;
        int allowed, refused;
    } cases[] = { { "the first helper cannot start", 0, 1 },
                  { "a helper after one that started", 1, 1 },
                  { "no helper can start, for the fetches or the receipt queries", 0, ThreadStartRefusal::everyStart } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // Arming runs on the catalogue's job thread, the thread the refresh then runs on;
        // disarming happens there after each case.
        CatalogTestAccess::onJobThread (*catalog, [c] { ThreadStartRefusal::arm (c.allowed, c.refused); });
        const int refusedBefore = ThreadStartRefusal::refusals();

        const auto outcome = refreshAndWait();
        EXPECT_TRUE (outcome.ok);
        EXPECT_EQ (outcome.message, "");
        // The refusal count must rise, or the case never reached the failing start it describes.
        EXPECT_GT (ThreadStartRefusal::refusals(), refusedBefore) << "a start was refused";
        EXPECT_FALSE (catalog->refreshing);
        EXPECT_EQ (detected(), expected);

        CatalogTestAccess::onJobThread (*catalog, [] { ThreadStartRefusal::disarm(); });
    }

    // Once disarmed, an ordinary refresh must still be accepted and find the same products.
    const auto after = refreshAndWait();
    EXPECT_TRUE (after.ok) << after.message;
    EXPECT_EQ (detected(), expected);
}

// A sign-out while a refresh runs: what the refresh fetched belonged to the session that ended,
// so it neither comes back on screen nor into a new cache file.
TEST_F (CatalogTest, ClearDuringARefreshEmptiesAtOnceAndTheRefreshPublishesAndWritesNothing)
{
    const auto products = array ({ listed ("lic-a", "com.vesk.a", "A", "1.0", imageUrl ("/img/a.png")) });
    server.serveFile ("/img/a.png", pngImage(), "image/png");
    server.setProducts (products);
    ASSERT_TRUE (refreshAndWait().ok);
    ASSERT_TRUE (cacheFile().existsAsFile());
    const auto image = catalog->getEntries()[0].imageFile;
    ASSERT_TRUE (image.existsAsFile());

    // 800 ms of delay keeps the refresh in flight while clear is called.
    server.script ("GET", listingPath, FakeResponse::json (200, ApiClient::object ({ { "products", products } })).withDelay (800));
    std::optional<Outcome> outcome;
    catalog->refresh ([&] (bool ok, const juce::String& message) { outcome = Outcome { ok, message }; });

    changes.count = 0;
    // clear empties the entries at once and deletes the cache file while the refresh is still
    // running.
    catalog->clear();
    EXPECT_TRUE (catalog->getEntries().isEmpty());
    EXPECT_FALSE (cacheFile().exists());
    EXPECT_TRUE (image.existsAsFile()); // images outlive a sign-out
    EXPECT_TRUE (catalog->refreshing);

    // When the stale refresh completes, the catalogue stays empty and no cache file reappears.
    ASSERT_TRUE (pumpUntil ([&] { return outcome.has_value(); }));
    pumpFor (50);
    EXPECT_TRUE (catalog->getEntries().isEmpty());
    EXPECT_FALSE (cacheFile().exists());
    EXPECT_FALSE (catalog->refreshing);
    EXPECT_GE (changes.count, 1);
}

// After a lost session the cache stays; whoever signs in next must not see it unless it is theirs.
TEST_F (CatalogTest, TheCacheFileIsReadBackOnlyForItsOwnAccount)
{
    server.setProducts (array ({ listed ("lic-a", "com.vesk.a", "A", "1.0") }));
    ASSERT_TRUE (refreshAndWait().ok);
    ASSERT_TRUE (cacheFile().existsAsFile());

    // A different account, by id and e-mail, takes over while the customer's cache file stays on
    // disk.
    const auto other = userWith ("u-2", "other@example.com");
    catalog->setAccount (other);
    EXPECT_TRUE (catalog->getEntries().isEmpty()) << "another account's list goes at once";
    catalog->loadCache();
    EXPECT_TRUE (catalog->getEntries().isEmpty());
    // The refusal is logged as the last catalogue line.
    EXPECT_TRUE (catalogLines().strings.getLast().endsWith ("catalog.json belongs to another account or to none; not used"));

    // Back on the customer's account, the same file is used again.
    catalog->setAccount (customer);
    catalog->loadCache();
    ASSERT_EQ (catalog->getEntries().size(), 1);

    // A file from before accounts were named in it belongs to nobody.
    auto root = juce::JSON::parse (cacheFile().loadFileAsString());
    // Without the account key the file matches no account, so loading it gives an empty catalogue.
    root.getDynamicObject()->removeProperty ("account");
    ASSERT_TRUE (cacheFile().replaceWithText (juce::JSON::toString (root)));
    catalog->loadCache();
    EXPECT_TRUE (catalog->getEntries().isEmpty());

    // Without an account set, no file is anyone's.
    Catalog anonymous (api, log, cacheDir);
    // The fixture's catalogue rewrites the file with its account key, so the anonymous catalogue
    // refuses a file that does name an account.
    ASSERT_TRUE (refreshAndWait().ok);
    anonymous.loadCache();
    EXPECT_TRUE (anonymous.getEntries().isEmpty());

    // An account without an id is named by its e-mail address, whatever its case.
    EXPECT_EQ (Catalog::accountKey (userWith ("", " Someone@Example.COM ")), "email:someone@example.com");
    EXPECT_EQ (Catalog::accountKey (userWith ("42", "someone@example.com")), "id:42");
    EXPECT_EQ (Catalog::accountKey (User()), "");
}

// Another account signing in while the previous one's refresh still runs.
TEST_F (CatalogTest, ARefreshOfThePreviousAccountPublishesAndWritesNothing)
{
    const auto products = array ({ listed ("lic-a", "com.vesk.a", "A", "1.0") });
    server.setProducts (products);
    server.script ("GET", listingPath, FakeResponse::json (200, ApiClient::object ({ { "products", products } })).withDelay (800));
    std::optional<Outcome> outcome;
    catalog->refresh ([&] (bool ok, const juce::String& message) { outcome = Outcome { ok, message }; });

    // Switching to u-2 while the customer's refresh is in flight makes that refresh stale.
    catalog->setAccount (userWith ("u-2", "other@example.com"));
    catalog->setAccount (userWith ("u-2", "other@example.com")); // the same account again changes nothing

    ASSERT_TRUE (pumpUntil ([&] { return outcome.has_value(); }));
    EXPECT_TRUE (catalog->getEntries().isEmpty());
    EXPECT_FALSE (cacheFile().exists());

    ASSERT_TRUE (refreshAndWait().ok);
    EXPECT_EQ (catalog->getEntries().size(), 1);
    // The next refresh is u-2's own, and the file it writes names u-2.
    EXPECT_EQ (juce::JSON::parse (cacheFile().loadFileAsString())["account"].toString(), "id:u-2");
}

//==============================================================================
TEST_F (CatalogTest, LoadCacheRestoresTheRecordsAndDetectsAtOnce)
{
    install ("com.vesk.foo", "1.2.0");
    // Foo's manifest points at a JPEG image, which wins over the listing's having none.
    server.serveFile ("/img/foo.jpeg", pngImage(), "image/jpeg");
    server.setProducts (array ({ listed ("lic-foo", "com.vesk.foo", "Foo", "1.0"),
                                 listed ("lic-bar", "com.vesk.bar", "Bar", "2.0", imageUrl ("/img/bar.gif")),
                                 listed ("lic-baz", "com.vesk.baz", "Baz", "3.0", imageUrl ("/img/baz.png")) }));
    server.setManifest ("com.vesk.foo", manifestFor ("com.vesk.foo", "Foo Pro", "1.3.0", { "com.vesk.foo.vst3" },
                                                     imageUrl ("/img/foo.jpeg")));
    // Baz's manifest has no image: a refresh falls back to the listing's, the cache does not.
    server.setManifest ("com.vesk.baz", manifestFor ("com.vesk.baz", "Baz", "3.1"));
    ASSERT_TRUE (refreshAndWait().ok);
    const auto refreshed = catalog->getEntries();
    ASSERT_EQ (refreshed.size(), 3);
    // Baz's refreshed entry takes the listing's PNG, because its manifest names no image.
    EXPECT_EQ (refreshed[2].imageFile, images().getChildFile ("com.vesk.baz.png"));

    Catalog restored (api, log, cacheDir);
    restored.setAccount (customer);
    ChangeCounter restoredChanges;
    restored.addChangeListener (&restoredChanges);
    system.clearCalls();
    // The held job occupies the restored catalogue's job thread until it is released, so whatever
    // loadCache leaves to that thread waits.
    auto* held = new HeldJob();
    CatalogTestAccess::addJob (restored, held);
    restored.loadCache();

    // The pkgutil calls show detection ran inside loadCache itself.
    const auto loaded = restored.getEntries(); // detected already, without any message pumped
    EXPECT_FALSE (system.calls ("pkgutil").isEmpty());
    ASSERT_EQ (loaded.size(), refreshed.size());
    for (int i = 0; i < loaded.size(); ++i)
    {
        SCOPED_TRACE (refreshed[i].license.licenseId);
        const auto& a = loaded.getReference (i);
        const auto& b = refreshed.getReference (i);
        EXPECT_EQ (a.license.licenseId, b.license.licenseId);
        EXPECT_EQ (a.license.productId, b.license.productId);
        EXPECT_EQ (a.license.product.name, b.license.product.name);
        EXPECT_EQ (a.license.product.currentVersion, b.license.product.currentVersion);
        EXPECT_EQ (a.license.product.imageUrl, b.license.product.imageUrl);
        EXPECT_EQ (a.manifest.valid, b.manifest.valid);
        EXPECT_EQ (a.manifest.name, b.manifest.name);
        EXPECT_EQ (a.manifest.currentVersion, b.manifest.currentVersion);
        EXPECT_EQ (a.manifest.installMacos.pkgIds, b.manifest.installMacos.pkgIds);
        EXPECT_EQ (a.installed.installed, b.installed.installed);
        EXPECT_EQ (a.installed.version, b.installed.version);
        EXPECT_EQ (a.installed.detail, b.installed.detail);
        EXPECT_EQ (a.displayName(), b.displayName());
        EXPECT_EQ (a.updateAvailable(), b.updateAvailable());
    }
    EXPECT_EQ (loaded[0].installed.version, "1.2.0");
    EXPECT_EQ (loaded[0].imageFile, images().getChildFile ("com.vesk.foo.jpeg"));
    EXPECT_EQ (loaded[1].imageFile, images().getChildFile ("com.vesk.bar.gif"));
    // The cached Baz has no image file, because its manifest names none.
    EXPECT_EQ (loaded[2].imageFile, juce::File());

    // No change message has been delivered yet, since nothing has been pumped.
    EXPECT_EQ (restoredChanges.count, 0);
    EXPECT_FALSE (loaded[0].picture.isValid()) << "decoded on the job thread, not here";
    held->release.signal();

    // The entries' change, then their pictures' (the two may reach a listener as one).
    EXPECT_TRUE (pumpUntil ([&] { return restoredChanges.count >= 1 && restored.getEntries()[0].picture.isValid(); }));
    EXPECT_LE (restoredChanges.count, 2);
    restored.removeChangeListener (&restoredChanges);
}

// The file wraps each manifest in three levels of its own (the file, its list, the row): a
// manifest as deep as an answer may be must still read back, or the whole cache is lost.
TEST_F (CatalogTest, AManifestAsDeepAsTheApiAcceptsReadsBackFromTheCache)
{
    // The string plus maxDepth - 1 arrays, inside the manifest object, nest exactly maxDepth
    // levels. Alone that is allowed; one more array makes it too deep.
    juce::var deep = "bottom";
    for (int level = 1; level < BoundedJson::maxDepth; ++level)
        deep = array ({ deep });
    auto manifest = manifestFor ("com.vesk.deep", "Deep", "1.0");
    manifest.getDynamicObject()->setProperty ("extras", deep);
    ASSERT_FALSE (BoundedJson::nestsTooDeeply (juce::JSON::toString (manifest)));
    ASSERT_TRUE (BoundedJson::nestsTooDeeply (juce::JSON::toString (array ({ manifest }))));

    server.setProducts (array ({ listed ("lic-deep", "com.vesk.deep", "Deep", "1.0") }));
    server.setManifest ("com.vesk.deep", manifest);
    ASSERT_TRUE (refreshAndWait().ok);
    ASSERT_TRUE (catalog->getEntries()[0].manifest.valid) << "accepted from the API";

    Catalog restored (api, log, cacheDir);
    restored.setAccount (customer);
    restored.loadCache();
    const auto loaded = restored.getEntries();
    ASSERT_EQ (loaded.size(), 1);
    EXPECT_TRUE (loaded[0].manifest.valid);
    EXPECT_EQ (loaded[0].displayName(), "Deep");
    // Nothing was refused while the cache was read back.
    EXPECT_FALSE (catalogLines().joinIntoString ("\n").contains ("refused"));
}

TEST_F (CatalogTest, LoadCacheWithoutAFileChangesNothing)
{
    server.setProducts (array ({ listed ("lic-a", "com.vesk.a", "A", "1.0") }));
    ASSERT_TRUE (refreshAndWait().ok);
    ASSERT_TRUE (cacheFile().deleteFile());

    changes.count = 0;
    catalog->loadCache();
    // 200 ms gives any change message time to arrive.
    pumpFor (200);
    EXPECT_EQ (catalog->getEntries().size(), 1);
    EXPECT_EQ (changes.count, 0);
}

TEST_F (CatalogTest, LoadCacheOfAnUnusableFileEmptiesTheCatalogue)
{
    server.setProducts (array ({ listed ("lic-a", "com.vesk.a", "A", "1.0") }));

    struct Case
    {
        const char* content;
        int entries;
    };
    // The first three have no usable entries array and give an empty catalogue. The last has a
    // number and a row with a null manifest, and gives two entries: the number as an entry with an
    // empty licence id.
    for (const auto& c : { Case { "not json at all", 0 }, Case { "{\"saved_at\": \"x\"}", 0 }, Case { "[1, 2]", 0 },
                           Case { "{\"entries\": [5, {\"license\": {\"license_id\": \"l\"}, \"manifest\": null}], \"account\": \"id:u-1\"}", 2 } })
    {
        SCOPED_TRACE (c.content);
        // Each case starts from a fresh one-product refresh, so emptying is visible; the refresh
        // also rewrites the file.
        ASSERT_TRUE (refreshAndWait().ok);
        ASSERT_EQ (catalog->getEntries().size(), 1);
        ASSERT_TRUE (cacheFile().replaceWithText (c.content));

        changes.count = 0;
        catalog->loadCache();
        const auto entries = catalog->getEntries();
        ASSERT_EQ (entries.size(), c.entries);
        for (const auto& entry : entries)
        {
            EXPECT_FALSE (entry.manifest.valid);
            EXPECT_FALSE (entry.installed.installed);
            EXPECT_EQ (entry.imageFile, juce::File());
        }
        if (c.entries == 2)
        {
            EXPECT_EQ (entries[0].license.licenseId, "");
            EXPECT_EQ (entries[1].license.licenseId, "l");
        }
        // Loading an unusable file posts a change.
        EXPECT_TRUE (pumpUntil ([&] { return changes.count > 0; }));
    }
}

TEST_F (CatalogTest, HostileImageAndManifestAnswersCostBoundedTimeAndKeepNothing)
{
    // One hostile server streams an endless image, the other sends a body longer than it
    // announces.
    HostileServer endless (HostileServer::Behaviour::endlessBody), overlong (HostileServer::Behaviour::overlongBody);
    server.setProducts (array ({ listed ("lic-1", "endless", "E", "1.0", endless.url ("/e.png")),
                                 listed ("lic-2", "overlong", "O", "1.0", overlong.url ("/o.png")),
                                 listed ("lic-3", "huge", "H", "1.0") }));
    server.setManifest ("endless", manifestFor ("endless", "E", "1.0"));
    server.setManifest ("overlong", manifestFor ("overlong", "O", "1.0"));
    // "1, " repeated seven million times plus the brackets is 21,000,002 bytes, above the
    // 16,777,216-byte answer cap.
    const auto hugeJson = "[" + juce::String::repeatedString ("1, ", 7 * 1000 * 1000) + "1]";
    // The huge answer is scripted for three requests, and the three manifest requests are counted
    // below.
    server.script ("GET", manifestPath ("huge"), FakeResponse::text (200, hugeJson), 3);

    // Half the picture's own deadline: without the caps, the endless picture alone runs to it.
    // With every CPU loaded twice over, this took 4 to 9 s.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (refreshAndWait().ok);
    // The refresh must end within half the picture's own deadline.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, ProductImages::deadlineMs / 2.0);

    const auto entries = catalog->getEntries();
    ASSERT_EQ (entries.size(), 3);
    EXPECT_FALSE (images().getChildFile ("endless.png").exists()) << "cut at 4 MiB, does not decode";
    EXPECT_FALSE (images().getChildFile ("overlong.png").exists());
    // The endless image is requested only once.
    EXPECT_EQ (endless.requests(), 1);
    EXPECT_FALSE (entries[2].manifest.valid);
    EXPECT_EQ (server.count ("GET", manifestPath ("huge")), 3);
    EXPECT_TRUE (logLines().contains ("WARN  [api] GET /products/huge -> answer larger than 16777216 bytes"));
    // The oversized manifest ends up reported as a network failure and left invalid.
    EXPECT_TRUE (logLines().contains ("WARN  [catalog] manifest fetch failed for huge: network"));
}

//==============================================================================
TEST_F (CatalogTest, RedetectMergesByLicenceIdAndAlwaysTellsTheListeners)
{
    install ("com.vesk.a", "1.0");
    install ("com.vesk.b", "1.0");
    // lic-a is listed twice under different names, and lic-c has no manifest.
    server.setProducts (array ({ listed ("lic-a", "com.vesk.a", "A", "1.0"), listed ("lic-b", "com.vesk.b", "B", "1.0"),
                                 listed ("lic-a", "com.vesk.a", "A again", "1.0"), listed ("lic-c", "com.vesk.c", "C", "1.0") }));
    server.setManifest ("com.vesk.a", manifestFor ("com.vesk.a", "A", "2.0"));
    server.setManifest ("com.vesk.b", manifestFor ("com.vesk.b", "B", "2.0"));
    ASSERT_TRUE (refreshAndWait().ok);

    const auto versions = [this]
    {
        juce::StringArray list;
        for (const auto& entry : catalog->getEntries())
            list.add (entry.installed.version);
        return list;
    };
    // Versions follow the listing order: both lic-a rows, then lic-b, then lic-c, undetected.
    ASSERT_EQ (versions(), juce::StringArray ("1.0", "1.0", "1.0", ""));

    install ("com.vesk.a", "2.0");
    install ("com.vesk.b", "2.0");
    system.clearCalls();

    // An unknown licence id runs no query, yet a change message still comes.
    catalog->redetect ("lic-unknown");
    waitForChange();
    EXPECT_TRUE (system.calls ("pkgutil").isEmpty());
    EXPECT_EQ (versions(), juce::StringArray ("1.0", "1.0", "1.0", ""));

    catalog->redetect ("lic-a");
    waitForChange();
    // Both rows carrying lic-a take the new version, and lic-b stays at 1.0.
    EXPECT_EQ (versions(), juce::StringArray ("2.0", "1.0", "2.0", ""));

    catalog->redetect ("");
    waitForChange();
    EXPECT_EQ (versions(), juce::StringArray ("2.0", "2.0", "2.0", ""));
    EXPECT_EQ (catalog->getEntries()[2].displayName(), "A"); // only the installed state was merged
    // The duplicate row keeps its own listing name, though its display name is the manifest's.
    EXPECT_EQ (catalog->getEntries()[2].license.product.name, "A again");
    EXPECT_FALSE (catalog->getEntries()[3].installed.installed);
}

TEST_F (CatalogTest, ARedetectionQueuedBeforeARefreshReachesTheListenersFirst)
{
    install ("com.vesk.a", "1.0");
    server.setProducts (array ({ listed ("lic-a", "com.vesk.a", "A", "1.0") }));
    server.setManifest ("com.vesk.a", manifestFor ("com.vesk.a", "A", "2.0"));
    ASSERT_TRUE (refreshAndWait().ok);
    install ("com.vesk.a", "2.0");

    // What the pages would see: the installed version at each change, and the refresh's end.
    juce::StringArray seen;
    struct Recorder : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override { onChange(); }
        std::function<void()> onChange;
    } recorder;
    // Records the installed version each time the catalogue reports a change.
    recorder.onChange = [&] { seen.add (catalog->getEntries()[0].installed.version); };
    catalog->addChangeListener (&recorder);

    bool done = false;
    // Queued before the refresh, so its change must reach the listeners before the refresh
    // completes.
    catalog->redetect ("lic-a");
    catalog->refresh ([&] (bool, const juce::String&) { seen.add ("done"); done = true; });
    ASSERT_TRUE (pumpUntil ([&] { return done; }));
    pumpFor (50);
    catalog->removeChangeListener (&recorder);

    ASSERT_GE (seen.size(), 2);
    // The first change already shows the re-detected 2.0.
    EXPECT_EQ (seen[0], "2.0");
    EXPECT_LT (seen.indexOf ("2.0"), seen.indexOf ("done"));
}

//==============================================================================
TEST_F (CatalogTest, DestroyedWithARefreshQueuedTheRefreshNeverRuns)
{
    juce::WaitableEvent started;
    // The blocking job holds the job thread, so the refresh below stays queued behind it.
    CatalogTestAccess::addJob (*catalog, new BlockingJob (started));
    ASSERT_TRUE (started.wait (5000));

    bool called = false;
    catalog->refresh ([&] (bool, const juce::String&) { called = true; });

    const auto start = juce::Time::getMillisecondCounterHiRes();
    destroyCatalog();
    // Destruction does not wait for the queued refresh: it ends well within 5 s.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 5000.0);

    pumpFor (300);
    EXPECT_FALSE (called);
    // The queued refresh never reached the server and never wrote a cache file.
    EXPECT_EQ (server.count ("GET", listingPath), 0);
    EXPECT_FALSE (cacheFile().exists());
}

TEST_F (CatalogTest, DestroyedWithARefreshRunningItWaitsAndTheCompletionDoesNothing)
{
    const auto products = array ({ listed ("lic-a", "com.vesk.a", "A", "1.0") });
    server.setProducts (products);
    server.script ("GET", listingPath, FakeResponse::json (200, ApiClient::object ({ { "products", products } })).withDelay (1500));

    bool called = false;
    catalog->refresh ([&] (bool, const juce::String&) { called = true; });
    // Waits until the listing request has reached the server, so the refresh is running, not
    // merely queued.
    ASSERT_TRUE (pumpUntil ([&] { return server.count ("GET", listingPath) == 1; }));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    destroyCatalog();
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;
    // The destructor waited about the listing's 1500 ms delay, but its completion was dropped.
    EXPECT_GE (elapsed, 1000.0);
    EXPECT_LT (elapsed, 8000.0);

    pumpFor (300);
    EXPECT_FALSE (called);
    EXPECT_TRUE (cacheFile().existsAsFile()); // the job itself ran to its end
}

TEST_F (CatalogTest, DestroyedWhileItsListingIsDripFedItReturnsWhenItsWaitEnds)
{
    HostileServer drip (HostileServer::Behaviour::dripFeed);
    // The API base now points at the drip-feeding server, which sends its answer a little at a
    // time.
    const ScopedEnv base ("VESK_API_BASE", drip.url ("/api/v2"));
    bool called = false;
    catalog->refresh ([&] (bool, const juce::String&) { called = true; });
    ASSERT_TRUE (pumpUntil ([&] { return drip.requests() == 1; }));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    destroyCatalog();
    const auto took = juce::Time::getMillisecondCounterHiRes() - start;

    // The destructor waits its full shutdownWaitMs, then returns.
    EXPECT_GE (took, Catalog::shutdownWaitMs - 100.0);
    EXPECT_LT (took, Catalog::shutdownWaitMs + 1500.0);
    pumpFor (200);
    EXPECT_FALSE (called);
    // The refresh is not retried once the wait has ended.
    EXPECT_EQ (drip.requests(), 1) << "no further attempt";
    EXPECT_FALSE (cacheFile().exists());
}

TEST_F (CatalogTest, AJobStillInARequestAfterTheWaitStopsThereAndPublishesNothing)
{
    // 10.5 s of delay outlasts the destructor's wait, so the request is still in flight when the
    // wait ends.
    constexpr int answerDelayMs = 10500;
    const auto products = array ({ listed ("lic-a", "com.vesk.a", "A", "1.0"), listed ("lic-b", "com.vesk.b", "B", "1.0") });
    server.setProducts (products);
    server.setManifest ("com.vesk.a", manifestFor ("com.vesk.a", "A", "1.0"));
    server.script ("GET", listingPath,
                   FakeResponse::json (200, ApiClient::object ({ { "products", products } })).withDelay (answerDelayMs));

    bool called = false;
    catalog->refresh ([&] (bool, const juce::String&) { called = true; });
    ASSERT_TRUE (pumpUntil ([&] { return server.count ("GET", listingPath) == 1; }));
    // When the delayed answer would have arrived, measured from the server's receipt of the
    // request.
    const auto answeredAt = server.requestsTo ("GET", listingPath)[0].receivedAtMs + answerDelayMs;

    const auto start = juce::Time::getMillisecondCounterHiRes();
    destroyCatalog();
    const auto end = juce::Time::getMillisecondCounterHiRes();

    // The whole 8 s, then the request in flight is stopped rather than waited for.
    EXPECT_GE (end - start, 8000.0);
    EXPECT_LT (end - start, Catalog::shutdownWaitMs + 1500.0);
    // Returning more than a second before that answer shows the request was stopped rather than
    // waited for.
    EXPECT_LT (end, answeredAt - 1000.0);

    pumpFor (300);
    EXPECT_FALSE (called);
    EXPECT_EQ (requestedPaths(), juce::StringArray (listingPath)); // no manifest was asked for
    EXPECT_FALSE (cacheFile().exists());
    EXPECT_EQ (catalogLines(), juce::StringArray());
}

// Detection asks pkgutil once per receipt, and a busy receipt database answers slowly. What a
// catalogue being destroyed would still detect is never shown, so it starts no further query:
// the destructor returns once the queries under way have ended, well within its wait, where
// it used to wait for every product's. A refresh still keeps what it fetched in the cache file.
TEST_F (CatalogTest, DestroyedWhileDetectingItStartsNoFurtherQueryAndReturnsWithinItsWait)
{
    // 40 products at 2 s per query: querying them one after another would take far longer than the
    // destructor's wait.
    constexpr int products = 40, queryMs = 2000;
    juce::Array<juce::var> listing;
    juce::Array<Catalog::Entry> entries;
    for (int i = 0; i < products; ++i)
    {
        const auto productId = "com.vesk.p" + juce::String (i);
        system.addReceipt (productId + ".vst3", "1.0");
        const auto manifest = manifestFor (productId, "P", "2.0", { productId + ".vst3" });
        server.setManifest (productId, manifest);
        listing.add (listed ("lic-" + juce::String (i), productId, "P", "1.0"));

        // Prebuilt entries that the re-detection case publishes directly, so it needs no refresh.
        Catalog::Entry entry;
        entry.license = LicenseSummary::fromJson (listing.getLast());
        entry.manifest = Manifest::fromJson (manifest);
        entries.add (entry);
    }
    server.setProducts (juce::var (listing));

    const struct
    {
        const char* label;
        std::function<void (Catalog&, bool& called)> start;
        bool keepsTheFetchedListing;
    } cases[] = {
        { "a refresh", [] (Catalog& c, bool& called) { c.refresh ([&called] (bool, const juce::String&) { called = true; }); }, true },
        { "a re-detection", [entries] (Catalog& c, bool&) { CatalogTestAccess::publish (c, entries); c.redetect ({}); }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // The previous case destroyed the catalogue, so a new one is made with the same account
        // and listener.
        if (catalog == nullptr)
        {
            catalog = std::make_unique<Catalog> (api, log, cacheDir);
            catalog->setAccount (customer);
            catalog->addChangeListener (&changes);
        }
        cacheFile().deleteFile();

        // Each pkgutil query takes queryMs while this object lives.
        SlowPkgutilPlatform slow (queryMs);
        bool called = false;
        c.start (*catalog, called);
        // Destruction starts only once detection has begun, allowing up to 60 s.
        ASSERT_TRUE (pumpUntil ([&] { return slow.queriesStarted() > 0; }, 60000));

        const auto began = juce::Time::getMillisecondCounterHiRes();
        destroyCatalog();
        const auto took = juce::Time::getMillisecondCounterHiRes() - began;

        EXPECT_LT (took, (double) Catalog::shutdownWaitMs);
        // Fewer than half of the 40 queries ever started.
        EXPECT_LT (slow.queriesStarted(), products / 2);
        pumpFor (300);
        EXPECT_FALSE (called);
        // A refresh still writes the cache with its fetched listing; a re-detection fetched
        // nothing, so it writes no file.
        EXPECT_EQ (cacheFile().existsAsFile(), c.keepsTheFetchedListing);
    }
}

// The catalogue publishes to the views without a lock; a call from a worker is a race that
// shows up once in a thousand runs, so the build stops at the first one instead.
TEST_F (CatalogTest, CallsThatBelongOnTheMessageThreadStopTheBuildWhenMadeElsewhere)
{
    // The threadsafe style runs each death test in a freshly started process, which suits a test
    // binary that has started threads.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const std::pair<const char*, std::function<void (Catalog&)>> cases[] = {
        { "refresh", [] (Catalog& c) { c.refresh ({}); } },
        { "clear", [] (Catalog& c) { c.clear(); } },
        { "redetect", [] (Catalog& c) { c.redetect ("lic-1"); } },
    };
    // Each call made from a worker thread must end the process with a message naming that call.
    for (const auto& [name, call] : cases)
        EXPECT_DEATH ({ std::thread worker ([&] { call (*catalog); }); worker.join(); },
                      std::string (name) + " must run on the message thread")
            << name;

    refreshAndWait(); // and on the message thread it simply works
}
