/*
 * Turns the vendor's parsed JSON into plain records and never fails on malformed input. The j*
 * readers look up one member of an object and return the caller's default when the value is not an
 * object, the member is absent, or its value is void. They also clamp numbers that are out of
 * range. Each fromJson builds its record from these readers, nesting the same way, so a missing
 * sub-object just yields a default sub-record. compareVersions is the single ordering of version
 * texts; newestPublished uses it for both Manifest::latestVersion and Manifest's fallback current
 * version.
 */
#include "Models.h"

#include <cmath>
#include <limits>

namespace vsk
{

namespace
{
    // The member's value when the input is an object holding it with a non-null value.
    const juce::var* memberValue (const juce::var& object, const char* key)
    {
        // getDynamicObject is null for anything that is not an object. A void member is treated as
        // absent, so callers fall back to their default instead of reading a void.
        if (auto* dynamicObject = object.getDynamicObject())
            if (auto* value = dynamicObject->getProperties().getVarPointer (juce::Identifier (key)))
                if (! value->isVoid())
                    return value;
        return nullptr;
    }

    template <typename Record>
    juce::Array<Record> recordList (const juce::var& object, const char* key)
    {
        juce::Array<Record> records;
        // A member that is not an array (missing, an object, a text) gives an empty list. Each
        // element goes to Record::fromJson, which copes with elements that are not objects.
        const auto list = jobj (object, key); // held while its array is walked
        if (auto* array = list.getArray())
            for (const auto& element : *array)
                records.add (Record::fromJson (element));
        return records;
    }

    // The newest published version, keeping the earliest of equal ones.
    const ProductVersion* newestPublished (const juce::Array<ProductVersion>& versions)
    {
        // The strict "== 1" keeps the first of equal versions: with "1.2" listed before "v1.2.0",
        // compareVersions returns 0 and "1.2" is kept. Unpublished entries are skipped, and an
        // empty or all-unpublished list gives nullptr.
        const ProductVersion* kept = nullptr;
        for (const auto& candidate : versions)
            if (candidate.published && (kept == nullptr || compareVersions (candidate.version, kept->version) == 1))
                kept = &candidate;
        return kept;
    }

    // A part with more digits than an int holds reads as the largest int, so it still orders
    // above every ordinary part, and no sum ever overflows.
    int versionPartValue (const juce::String& part)
    {
        // Non-digits are skipped and the remaining digits are joined: "3b" gives 3, "rc1" gives 1,
        // "1a2" gives 12, and "" gives 0. Because value never exceeds INT_MAX before the multiply,
        // value * 10 + 9 cannot overflow int64.
        constexpr juce::int64 largest = std::numeric_limits<int>::max();
        juce::int64 value = 0;
        for (auto c : part)
            if (c >= '0' && c <= '9')
                value = juce::jmin (largest, value * 10 + (c - '0'));
        return static_cast<int> (value);
    }

    // The leading integer of a text as juce::String reads it (blanks, an optional minus sign,
    // digits), held at the int64 limits instead of wrapping.
    juce::int64 leadingInteger (const juce::String& text)
    {
        constexpr auto largest = std::numeric_limits<juce::int64>::max();
        // "  -42abc" gives -42, while "abc" and a lone "-" give 0.
        auto p = text.getCharPointer().findEndOfWhitespace();
        const bool negative = *p == '-';
        if (negative)
            ++p;

        juce::int64 value = 0;
        for (auto c = *p; c >= '0' && c <= '9'; c = *++p)
        {
            const auto digit = static_cast<juce::int64> (c - '0');
            // The test keeps value * 10 + digit at or below the int64 maximum without computing
            // it. Once the limit is hit, every further digit leaves value at the limit.
            value = value > (largest - digit) / 10 ? largest : value * 10 + digit;
        }
        // A clamped negative ends at minus the int64 maximum, one above the int64 minimum, so
        // negating never overflows.
        return negative ? -value : value;
    }

    // juce::var's conversion to an integer, except that a number or text beyond the type's range
    // gives its nearest limit: a server's 1e20 must not turn into a negative lifetime or size.
    template <typename Int>
    Int saturatingInteger (const juce::var& value)
    {
        constexpr auto lowest = std::numeric_limits<Int>::min();
        constexpr auto highest = std::numeric_limits<Int>::max();
        const auto clamped = [] (juce::int64 v) { return static_cast<Int> (juce::jlimit<juce::int64> (lowest, highest, v)); };

        // Range checks happen on the double before any cast, because converting an out-of-range
        // double to an integer is undefined. NaN gives 0, and values in range truncate toward
        // zero: 2.9 gives 2 and -2.9 gives -2.
        if (value.isDouble())
        {
            const auto d = static_cast<double> (value);
            if (std::isnan (d))
                return 0;
            if (d <= static_cast<double> (lowest))
                return lowest;
            if (d >= static_cast<double> (highest))
                return highest;
            return static_cast<Int> (d);
        }
        // Texts are read by their leading integer only: "12 MB" gives 12, and the text "1e20"
        // gives 1.
        if (value.isString())
            return clamped (leadingInteger (value.toString()));
        // Any other value goes through juce::var's int64 conversion and is then held to Int's
        // range. An int64 of 5000000000 read by jint gives INT_MAX.
        return clamped (static_cast<juce::int64> (value));
    }
} // namespace

juce::String jstr (const juce::var& object, const char* key, const juce::String& defaultValue)
{
    // toString is applied to any non-void value, so a number member arrives as its text.
    if (auto* value = memberValue (object, key))
        return value->toString();
    return defaultValue;
}

int jint (const juce::var& object, const char* key, int defaultValue)
{
    if (auto* value = memberValue (object, key))
        return saturatingInteger<int> (*value);
    return defaultValue;
}

juce::int64 jint64 (const juce::var& object, const char* key, juce::int64 defaultValue)
{
    if (auto* value = memberValue (object, key))
        return saturatingInteger<juce::int64> (*value);
    return defaultValue;
}

bool jbool (const juce::var& object, const char* key, bool defaultValue)
{
    if (auto* value = memberValue (object, key))
        return static_cast<bool> (*value);
    return defaultValue;
}

juce::StringArray jstrings (const juce::var& object, const char* key)
{
    juce::StringArray strings;
    // Only an array contributes; each element is turned into text, so [1, "a"] gives "1" and "a".
    const auto list = jobj (object, key); // held while its array is walked
    if (auto* array = list.getArray())
        for (const auto& element : *array)
            strings.add (element.toString());
    return strings;
}

juce::var jobj (const juce::var& object, const char* key)
{
    // Returns the member as stored, a void var when it is absent, or void when the input is not an
    // object. Unlike the scalar readers, there is no default to apply.
    if (auto* dynamicObject = object.getDynamicObject())
        return dynamicObject->getProperty (juce::Identifier (key));
    return {};
}

int compareVersions (const juce::String& a, const juce::String& b)
{
    auto parts = [] (const juce::String& version)
    {
        juce::StringArray result;
        const auto trimmed = version.trim();
        if (trimmed.isNotEmpty())
            result.addTokens (trimmed, ".", {});
        return result;
    };

    // A blank version yields no parts, so it compares equal to "0" and "0.0".
    const auto left = parts (a);
    const auto right = parts (b);
    const int count = juce::jmax (left.size(), right.size());

    for (int i = 0; i < count; ++i)
    {
        // Reading past the end of a StringArray gives an empty string, which reads as 0. So "v1.0"
        // against "1.0.0" compares 1 = 1, 0 = 0, 0 = 0 and returns 0. "1.10" against "1.9" returns
        // 1, because 10 > 9.
        const int l = versionPartValue (left[i]);
        const int r = versionPartValue (right[i]);
        if (l != r)
            return l > r ? 1 : -1;
    }
    return 0;
}

User User::fromJson (const juce::var& json)
{
    User user;
    user.id = jstr (json, "id", {});
    user.email = jstr (json, "email", {});
    user.displayName = jstr (json, "display_name", {});
    user.role = jstr (json, "role", {});
    return user;
}

SignatureInfo SignatureInfo::fromJson (const juce::var& json)
{
    SignatureInfo info;
    info.type = jstr (json, "type", {});
    // Upper-casing and removing spaces make "ab cd" and "ABCD" read the same.
    info.thumbprint = jstr (json, "thumbprint", {}).toUpperCase().removeCharacters (" ");
    info.teamId = jstr (json, "team_id", {});
    info.notarized = jbool (json, "notarized", false);
    return info;
}

InstallerInfo InstallerInfo::fromJson (const juce::var& json)
{
    InstallerInfo info;
    info.platform = jstr (json, "platform", {});
    info.arch = jstr (json, "arch", {});
    info.filename = jstr (json, "filename", {});
    // Lower-cased, so hex digests compare the same whatever case the server sends.
    info.sha256 = jstr (json, "sha256", {}).toLowerCase();
    info.size = jint64 (json, "size", 0);
    info.signature = SignatureInfo::fromJson (jobj (json, "signature"));
    // The signature may sit under either key. An empty type means no usable "signature" object was
    // found, including when the member is missing, so "signature_info" is read instead.
    if (info.signature.type.isEmpty())
        info.signature = SignatureInfo::fromJson (jobj (json, "signature_info"));
    return info;
}

ProductVersion ProductVersion::fromJson (const juce::var& json)
{
    ProductVersion version;
    version.version = jstr (json, "version", {});
    version.releasedAt = jstr (json, "released_at", {});
    version.releaseNotes = jstr (json, "release_notes", {});
    // A version without the flag counts as published, so newestPublished considers it.
    version.published = jbool (json, "published", true);
    version.installers = recordList<InstallerInfo> (json, "installers");
    return version;
}

InstallRules InstallRules::fromJson (const juce::var& json)
{
    InstallRules rules;
    rules.innoAppId = jstr (json, "inno_app_id", {});
    rules.markers = jstrings (json, "markers");
    rules.silentArgs = jstr (json, "silent_args", {});
    rules.pkgIds = jstrings (json, "pkg_ids");
    return rules;
}

UninstallRules UninstallRules::fromJson (const juce::var& json)
{
    UninstallRules rules;
    rules.method = jstr (json, "method", {});
    rules.silentArgs = jstr (json, "silent_args", {});
    rules.removePaths = jstrings (json, "remove_paths");
    rules.forgetPkgIds = jstrings (json, "forget_pkg_ids");
    rules.closeApps = jstrings (json, "close_apps");
    return rules;
}

const ProductVersion* Manifest::latestVersion() const
{
    return newestPublished (versions);
}

const UninstallRules& Manifest::uninstallRules() const
{
    return uninstallMacos;
}

Manifest Manifest::fromJson (const juce::var& json)
{
    Manifest manifest;
    // An input that is not an object returns a default Manifest, whose valid is false.
    if (json.getDynamicObject() == nullptr) // juce::var counts arrays as objects too
        return manifest;

    manifest.productId = jstr (json, "product_id", {});
    manifest.name = jstr (json, "name", {});
    manifest.shortName = jstr (json, "short_name", {});
    manifest.imageUrl = jstr (json, "image_url", {});
    manifest.currentVersion = jstr (json, "current_version", {});
    manifest.formats = jstrings (json, "formats");
    manifest.minOs = jobj (json, "min_os");
    manifest.versions = recordList<ProductVersion> (json, "versions");

    const auto install = jobj (json, "install");
    if (install.getDynamicObject() != nullptr)
    {
        manifest.installWindows = InstallRules::fromJson (jobj (install, "windows"));
        manifest.installMacos = InstallRules::fromJson (jobj (install, "macos"));
    }

    const auto uninstall = jobj (json, "uninstall");
    if (uninstall.getDynamicObject() != nullptr)
    {
        manifest.uninstallWindows = UninstallRules::fromJson (jobj (uninstall, "windows"));
        manifest.uninstallMacos = UninstallRules::fromJson (jobj (uninstall, "macos"));
    }

    // Only the product id decides validity; every other member may be missing.
    manifest.valid = manifest.productId.isNotEmpty();

    // A server-given current version is kept as given. Without one, the newest published version
    // is used; if there is none, it stays empty.
    if (manifest.currentVersion.isEmpty())
        if (auto* newest = newestPublished (manifest.versions))
            manifest.currentVersion = newest->version;

    return manifest;
}

ProductSummary ProductSummary::fromJson (const juce::var& json)
{
    ProductSummary summary;
    summary.name = jstr (json, "name", {});
    summary.shortName = jstr (json, "short_name", {});
    summary.imageUrl = jstr (json, "image_url", {});
    summary.currentVersion = jstr (json, "current_version", {});
    summary.formats = jstrings (json, "formats");
    return summary;
}

LicenseSummary LicenseSummary::fromJson (const juce::var& json)
{
    LicenseSummary summary;
    summary.licenseId = jstr (json, "license_id", {});
    summary.productId = jstr (json, "product_id", {});
    // A missing or malformed "product" gives a ProductSummary with empty fields.
    summary.product = ProductSummary::fromJson (jobj (json, "product"));
    return summary;
}

DownloadGrant DownloadGrant::fromJson (const juce::var& json)
{
    DownloadGrant grant;
    grant.url = jstr (json, "url", {});
    grant.token = jstr (json, "token", {});
    grant.filename = jstr (json, "filename", {});
    grant.version = jstr (json, "version", {});
    grant.sha256 = jstr (json, "sha256", {}).toLowerCase();
    grant.size = jint64 (json, "size", 0);
    // Unlike InstallerInfo, only the "signature_info" key is read here.
    grant.signature = SignatureInfo::fromJson (jobj (json, "signature_info"));
    grant.expiresAt = jstr (json, "expires_at", {});
    return grant;
}

LmRelease LmRelease::fromJson (const juce::var& json)
{
    LmRelease release;
    release.version = jstr (json, "version", {});
    release.filename = jstr (json, "filename", {});
    release.sha256 = jstr (json, "sha256", {}).toLowerCase();
    release.releaseNotes = jstr (json, "release_notes", {});
    release.url = jstr (json, "url", {});
    release.size = jint64 (json, "size", 0);
    release.mandatory = jbool (json, "mandatory", false);
    release.signature = SignatureInfo::fromJson (jobj (json, "signature_info"));
    return release;
}

} // namespace vsk
