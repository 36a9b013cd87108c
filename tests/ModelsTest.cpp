/*
 * Checks the version comparator, the tolerant JSON readers (jstr, jint, jint64, jbool, jstrings,
 * jobj) and the records built by each fromJson from server-shaped JSON. Every input goes through
 * the json helper, so a malformed literal fails on its own. The tests feed wrong types, non-object
 * containers, nulls and numbers outside any integer range. They then check the defaults, the
 * clamping to limits, the normalised digests and thumbprints, the signature fallback and the
 * choice of the newest published manifest version.
 */
#include "Models.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using namespace vsk;

namespace
{
// Parses a JSON literal for a test and raises a non-fatal failure when the result is void. A typo
// in test data then shows up as its own error instead of as every parser quietly returning its
// defaults. The void value is still returned, so the test carries on.
juce::var json (const char* text)
{
    const auto parsed = juce::JSON::parse (text);
    EXPECT_FALSE (parsed.isVoid()) << "test JSON does not parse: " << text;
    return parsed;
}
} // namespace

TEST (CompareVersions, OrdersNumericPartsLeftToRight)
{
    struct Case
    {
        const char* a;
        const char* b;
        int expected;
    };
    // In these rows missing or empty parts count as zero ("1.0" equals "1.0.0", "1..2" equals
    // "1.0.2"), and a leading v or V is skipped. Parts compare as numbers, not text, so "2" is
    // below "10" and "1.10" is above "1.9". Text with no digits ("abc") equals "0". The oversized
    // rows expect a part to clamp to the int maximum 2147483647: it compares equal to that and
    // above any smaller part.
    const Case cases[] = {
        { "1.0", "1.0.0", 0 },
        { "v1.0", "1.0.0", 0 },
        { "V2", "2.0", 0 },
        { "2", "10", -1 },
        { "", "0", 0 },
        { "", "0.0.1", -1 },
        { "1.0.7", "1.0.6", 1 },
        { "1.10", "1.9", 1 },
        { "1.0.7-beta2", "1.0.8", 1 },   // "7-beta2" reads as 72
        { " 1.2 ", "1.2", 0 },
        { "1..2", "1.0.2", 0 },
        { "1.0.8", "1.0.7", 1 },
        { "abc", "0", 0 },
        { "3.0", "2.99.99", 1 },
        // parts longer than an int holds stay above every ordinary part instead of wrapping
        { "1.4294967297", "1.2", 1 },
        { "1.99999999999999999999999", "1.2147483647", 0 },
        { "99999999999999999999.0", "1.0", 1 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (compareVersions (c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // The swapped call must give the negated result, so any asymmetry in padding or prefix
        // handling fails here even when the forward result matches.
        EXPECT_EQ (compareVersions (c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

// Numbers and texts from the server beyond an integer's range give the nearest limit, never a
// wrapped value (a lifetime of 1e20 seconds used to become a negative one).
TEST (JsonReaders, IntegersBeyondTheirRangeStopAtTheLimit)
{
    constexpr auto intMax = std::numeric_limits<int>::max();
    constexpr auto intMin = std::numeric_limits<int>::min();
    constexpr auto int64Max = std::numeric_limits<juce::int64>::max();
    constexpr auto int64Min = std::numeric_limits<juce::int64>::min();
    // The huge values exceed int, and most exceed int64. The texts carry trailing words or leading
    // spaces, and -12.9 shows the direction of rounding.
    const auto object = json (R"({ "huge": 1e20, "tiny": -1e20, "big64": 12345678901234, "inf": 1e999,
                                   "hugeText": "99999999999999999999999 seconds", "tinyText": " -99999999999999999999999",
                                   "fraction": -12.9, "plain": "42" })");

    EXPECT_EQ (jint (object, "huge", 0), intMax);
    EXPECT_EQ (jint (object, "tiny", 0), intMin);
    // 12345678901234 fits int64 but not int, so jint clamps it to the int maximum instead of
    // truncating its bits.
    EXPECT_EQ (jint (object, "big64", 0), intMax);
    // 1e999 parses as infinity and still gives the int maximum.
    EXPECT_EQ (jint (object, "inf", 0), intMax);
    EXPECT_EQ (jint (object, "hugeText", 0), intMax);
    EXPECT_EQ (jint (object, "tinyText", 0), intMin);
    // -12.9 gives -12, so fractions are truncated toward zero, not floored.
    EXPECT_EQ (jint (object, "fraction", 0), -12);
    EXPECT_EQ (jint (object, "plain", 0), 42);

    EXPECT_EQ (jint64 (object, "huge", 0), int64Max);
    EXPECT_EQ (jint64 (object, "tiny", 0), int64Min);
    EXPECT_EQ (jint64 (object, "big64", 0), 12345678901234);
    EXPECT_EQ (jint64 (object, "hugeText", 0), int64Max);
    // Negative text stops at minus int64 max, one above int64Min, while the number -1e20 above
    // reaches int64Min exactly.
    EXPECT_EQ (jint64 (object, "tinyText", 0), -int64Max);

    const auto grant = DownloadGrant::fromJson (json (R"({ "size": 1e30 })"));
    // The record's size goes through the same clamp: 1e30 becomes the int64 maximum.
    EXPECT_EQ (grant.size, int64Max);
}

TEST (JsonReaders, ConvertScalarsAndFallBackToDefaults)
{
    const auto object = json (R"({ "text": "1234abc", "number": 12.9, "flag": true, "null": null,
                                   "yes": "YES", "list": ["a", null, 3], "notList": "a" })");
    // jstr turns a number into its text and true into "1". A null and a missing key both fall back
    // to the default.
    EXPECT_EQ (jstr (object, "number", "d"), "12.9");
    EXPECT_EQ (jstr (object, "flag", "d"), "1");
    EXPECT_EQ (jstr (object, "null", "d"), "d");
    EXPECT_EQ (jstr (object, "missing", "d"), "d");
    // jint and jint64 take the leading digits of "1234abc", giving 1234.
    EXPECT_EQ (jint (object, "text", -1), 1234);
    EXPECT_EQ (jint (object, "number", -1), 12);
    EXPECT_EQ (jint64 (object, "text", -1), 1234);
    EXPECT_EQ (jint64 (object, "null", 7), 7);
    // The text "YES" counts as true, and a missing key gives the default, here true.
    EXPECT_TRUE (jbool (object, "yes", false));
    EXPECT_TRUE (jbool (object, "flag", false));
    EXPECT_TRUE (jbool (object, "missing", true));
    // Null elements stay as empty strings and 3 becomes "3", so positions match the source array.
    // A non-array gives an empty list.
    EXPECT_EQ (jstrings (object, "list"), juce::StringArray ({ "a", "", "3" }));
    EXPECT_TRUE (jstrings (object, "notList").isEmpty());
    EXPECT_TRUE (jobj (object, "missing").isVoid());
    // A container that is an array or a plain number gives the default or void, not an error.
    EXPECT_EQ (jstr (json ("[1, 2]"), "text", "d"), "d");
    EXPECT_TRUE (jobj (juce::var (42), "text").isVoid());
}

TEST (Records, NonObjectInputGivesAllDefaults)
{
    // An array, a number, void and a string each reach the non-object path of every record parser.
    for (const auto& input : { json ("[1, 2]"), juce::var (3), juce::var(), juce::var ("text") })
    {
        const auto manifest = Manifest::fromJson (input);
        EXPECT_FALSE (manifest.valid);
        EXPECT_TRUE (manifest.productId.isEmpty());
        EXPECT_TRUE (manifest.versions.isEmpty());

        const auto version = ProductVersion::fromJson (input);
        // published defaults to true when nothing is read.
        EXPECT_TRUE (version.published);
        EXPECT_TRUE (version.installers.isEmpty());

        const auto grant = DownloadGrant::fromJson (input);
        EXPECT_TRUE (grant.url.isEmpty());
        EXPECT_EQ (grant.size, 0);

        const auto license = LicenseSummary::fromJson (input);
        EXPECT_TRUE (license.licenseId.isEmpty());
        EXPECT_TRUE (license.product.name.isEmpty());

        EXPECT_FALSE (LmRelease::fromJson (input).mandatory);
        EXPECT_TRUE (User::fromJson (input).email.isEmpty());
    }
}

TEST (Records, ConvertMembersOfOtherTypes)
{
    const auto manifest = Manifest::fromJson (json (R"({ "product_id": 42, "formats": ["VST3", null, 3],
        "min_os": { "macos": "11.0" }, "install": "not an object",
        "uninstall": { "macos": { "remove_paths": ["/a", "~/b"], "forget_pkg_ids": ["com.x.p"], "close_apps": ["Live"] } } })"));
    // The numeric product_id is turned into the text "42", and the manifest still counts as valid.
    EXPECT_EQ (manifest.productId, "42");
    EXPECT_TRUE (manifest.valid);
    EXPECT_EQ (manifest.formats, juce::StringArray ({ "VST3", "", "3" }));
    EXPECT_EQ (manifest.minOs["macos"].toString(), "11.0");
    // "install" as a string leaves both platforms' install rules empty instead of failing the
    // whole manifest.
    EXPECT_TRUE (manifest.installMacos.pkgIds.isEmpty());
    EXPECT_TRUE (manifest.installMacos.markers.isEmpty());
    // uninstallRules() yields the macos block's lists here, while uninstallWindows stays empty.
    EXPECT_EQ (manifest.uninstallRules().removePaths, juce::StringArray ({ "/a", "~/b" }));
    EXPECT_EQ (manifest.uninstallRules().closeApps, juce::StringArray ("Live"));
    EXPECT_TRUE (manifest.uninstallWindows.removePaths.isEmpty());

    // Sizes are read from text ("1234") and truncated from fractions (12.9 to 12). 5000000000 is
    // kept whole, so sizes hold values beyond 32 bits.
    EXPECT_EQ (InstallerInfo::fromJson (json (R"({ "size": "1234" })")).size, 1234);
    EXPECT_EQ (DownloadGrant::fromJson (json (R"({ "size": 12.9 })")).size, 12);
    EXPECT_EQ (LmRelease::fromJson (json (R"({ "size": 5000000000 })")).size, 5000000000LL);

    // A null published falls back to the default true; only an explicit false clears it.
    EXPECT_TRUE (ProductVersion::fromJson (json (R"({ "published": null })")).published);
    EXPECT_FALSE (ProductVersion::fromJson (json (R"({ "published": false })")).published);

    // Records in a list are read from every element, objects or not.
    const auto version = ProductVersion::fromJson (json (R"({ "installers": [ { "arch": "x64" }, 7 ] })"));
    // ASSERT stops the test before indexing if fewer than two installers were read.
    ASSERT_EQ (version.installers.size(), 2);
    EXPECT_EQ (version.installers[0].arch, "x64");
    EXPECT_TRUE (version.installers[1].arch.isEmpty());
}

TEST (Records, NormaliseDigestsAndThumbprints)
{
    // The thumbprint has its spaces removed and is upper-cased ("ab cd 0f" to "ABCD0F"), while
    // team_id keeps its case.
    const auto signature = SignatureInfo::fromJson (json (R"({ "type": "apple", "thumbprint": "ab cd 0f", "team_id": "Team1", "notarized": true })"));
    EXPECT_EQ (signature.thumbprint, "ABCD0F");
    EXPECT_EQ (signature.teamId, "Team1");
    EXPECT_TRUE (signature.notarized);

    const auto* withDigest = R"({ "sha256": "ABCDEF0123" })";
    // sha256 is lower-cased in all three record types.
    EXPECT_EQ (InstallerInfo::fromJson (json (withDigest)).sha256, "abcdef0123");
    EXPECT_EQ (DownloadGrant::fromJson (json (withDigest)).sha256, "abcdef0123");
    EXPECT_EQ (LmRelease::fromJson (json (withDigest)).sha256, "abcdef0123");
}

TEST (Records, InstallerSignatureFallsBackToSignatureInfo)
{
    struct Case
    {
        const char* body;
        const char* expectedTeam;
    };
    // "signature" wins only when its type is non-empty. With an empty or absent type, the record
    // reads "signature_info" instead, even when that has no type either (row four gives "B"). With
    // no "signature_info" the team is empty.
    const Case cases[] = {
        { R"({ "signature": { "type": "apple", "team_id": "A" }, "signature_info": { "type": "apple", "team_id": "B" } })", "A" },
        { R"({ "signature": { "type": "", "team_id": "A" }, "signature_info": { "type": "apple", "team_id": "B" } })", "B" },
        { R"({ "signature_info": { "type": "apple", "team_id": "B" } })", "B" },
        { R"({ "signature": { "team_id": "A" }, "signature_info": { "team_id": "B" } })", "B" },
        { R"({ "signature": { "team_id": "A" } })", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (InstallerInfo::fromJson (json (c.body)).signature.teamId, c.expectedTeam) << c.body;

    // Grants and releases read "signature_info" only.
    const auto* onlySignature = R"({ "signature": { "type": "apple", "team_id": "A" } })";
    EXPECT_TRUE (DownloadGrant::fromJson (json (onlySignature)).signature.teamId.isEmpty());
    EXPECT_TRUE (LmRelease::fromJson (json (onlySignature)).signature.type.isEmpty());
}

TEST (Records, ManifestTakesTheNewestPublishedVersionWhenNoCurrentVersionIsGiven)
{
    // 1.10.0 is unpublished and skipped, and 1.2.0 is published by default, so the newest
    // published version is 1.9. latestVersion() points into versions at index 2, not at a copy.
    const auto manifest = Manifest::fromJson (json (R"({ "product_id": "p", "versions": [
        { "version": "1.2.0" }, { "version": "1.10.0", "published": false }, { "version": "1.9", "published": true } ] })"));
    EXPECT_EQ (manifest.currentVersion, "1.9");
    ASSERT_NE (manifest.latestVersion(), nullptr);
    EXPECT_EQ (manifest.latestVersion(), &manifest.versions.getReference (2));

    const auto equal = Manifest::fromJson (json (R"({ "product_id": "p", "versions": [
        { "version": "2.0", "release_notes": "first" }, { "version": "2.0.0", "release_notes": "second" } ] })"));
    ASSERT_NE (equal.latestVersion(), nullptr);
    EXPECT_EQ (equal.latestVersion()->releaseNotes, "first");
    EXPECT_EQ (equal.currentVersion, "2.0");

    // An explicit current_version is kept as given, even when a listed version is newer.
    const auto given = Manifest::fromJson (json (R"({ "product_id": "p", "current_version": "0.1", "versions": [ { "version": "3.0" } ] })"));
    EXPECT_EQ (given.currentVersion, "0.1");

    // With no published version, latestVersion() is null and currentVersion stays empty.
    const auto unpublished = Manifest::fromJson (json (R"({ "product_id": "p", "versions": [ { "version": "3.0", "published": false } ] })"));
    EXPECT_EQ (unpublished.latestVersion(), nullptr);
    EXPECT_TRUE (unpublished.currentVersion.isEmpty());
}

TEST (Records, ManifestReadsBothPlatformsRules)
{
    // The windows and macos install blocks are read independently from the same object.
    const auto manifest = Manifest::fromJson (json (R"({ "product_id": "com.vesk.comp", "name": "Comp",
        "install": { "windows": { "inno_app_id": "{X}", "silent_args": "/S" },
                     "macos": { "markers": ["~/Library/x.vst3"], "pkg_ids": ["com.vesk.comp.vst3"], "silent_args": "-verbose" } } })"));
    EXPECT_EQ (manifest.installWindows.innoAppId, "{X}");
    EXPECT_EQ (manifest.installWindows.silentArgs, "/S");
    EXPECT_EQ (manifest.installMacos.markers, juce::StringArray ("~/Library/x.vst3"));
    EXPECT_EQ (manifest.installMacos.pkgIds, juce::StringArray ("com.vesk.comp.vst3"));
    EXPECT_EQ (manifest.installMacos.silentArgs, "-verbose");
}

TEST (Records, LicenseSummaryReadsTheNestedProduct)
{
    // The product fields come from the nested "product" object, while license_id and product_id
    // come from the top level.
    const auto license = LicenseSummary::fromJson (json (R"({ "license_id": "L1", "product_id": "P1",
        "product": { "name": "Comp", "short_name": "comp", "image_url": "https://x/i.png", "current_version": "2.1", "formats": ["AU"] } })"));
    EXPECT_EQ (license.licenseId, "L1");
    EXPECT_EQ (license.productId, "P1");
    EXPECT_EQ (license.product.shortName, "comp");
    EXPECT_EQ (license.product.currentVersion, "2.1");
    EXPECT_EQ (license.product.formats, juce::StringArray ("AU"));
}
