#pragma once

#include <juce_core/juce_core.h>

// What the vendor's JSON says, as plain values that travel between threads by copy. Reading
// them must never stop the program: the server may leave things out, send null, send a number
// as text or an object where a list belongs, so every record reads whatever it is given and
// falls back to its defaults. Readers that expect a JSON shape belong here, not at the callers.
namespace vsk
{

juce::String jstr (const juce::var& object, const char* key, const juce::String& defaultValue);
int jint (const juce::var& object, const char* key, int defaultValue);
juce::int64 jint64 (const juce::var& object, const char* key, juce::int64 defaultValue);
bool jbool (const juce::var& object, const char* key, bool defaultValue);
juce::StringArray jstrings (const juce::var& object, const char* key);
juce::var jobj (const juce::var& object, const char* key);

// Every "is this newer?" question in the program goes through here, so the catalogue, the update
// badges and the self-update can never disagree. Dotted numbers, only their digits counted, a
// missing part as 0: "v1.0" equals "1.0.0". Returns -1, 0 or 1.
int compareVersions (const juce::String& a, const juce::String& b);

struct User
{
    juce::String id;
    juce::String email;
    juce::String displayName;
    juce::String role;

    static User fromJson (const juce::var& json);
};

struct SignatureInfo
{
    juce::String type;
    juce::String thumbprint;
    juce::String teamId;
    bool notarized = false;

    static SignatureInfo fromJson (const juce::var& json);
};

struct InstallerInfo
{
    juce::String platform;
    juce::String arch;
    juce::String filename;
    juce::String sha256;
    juce::int64 size = 0;
    SignatureInfo signature;

    static InstallerInfo fromJson (const juce::var& json);
};

struct ProductVersion
{
    juce::String version;
    juce::String releasedAt;
    juce::String releaseNotes;
    bool published = true;
    juce::Array<InstallerInfo> installers;

    static ProductVersion fromJson (const juce::var& json);
};

struct InstallRules
{
    juce::String innoAppId;
    juce::StringArray markers;
    juce::String silentArgs;
    juce::StringArray pkgIds;

    static InstallRules fromJson (const juce::var& json);
};

struct UninstallRules
{
    juce::String method;
    juce::String silentArgs;
    juce::StringArray removePaths;
    juce::StringArray forgetPkgIds;
    juce::StringArray closeApps;

    static UninstallRules fromJson (const juce::var& json);
};

struct Manifest
{
    juce::String productId;
    juce::String name;
    juce::String shortName;
    juce::String imageUrl;
    juce::String currentVersion;
    juce::StringArray formats;
    juce::var minOs;
    juce::Array<ProductVersion> versions;
    InstallRules installWindows;
    InstallRules installMacos;
    UninstallRules uninstallWindows;
    UninstallRules uninstallMacos;
    bool valid = false;

    Manifest() = default;

    // The newest published version (the earliest of equal ones), or nullptr.
    const ProductVersion* latestVersion() const;

    // The uninstall rules of the platform this program runs on.
    const UninstallRules& uninstallRules() const;

    static Manifest fromJson (const juce::var& json);
};

struct ProductSummary
{
    juce::String name;
    juce::String shortName;
    juce::String imageUrl;
    juce::String currentVersion;
    juce::StringArray formats;

    static ProductSummary fromJson (const juce::var& json);
};

struct LicenseSummary
{
    juce::String licenseId;
    juce::String productId;
    ProductSummary product;

    static LicenseSummary fromJson (const juce::var& json);
};

struct DownloadGrant
{
    juce::String url;
    juce::String token;
    juce::String filename;
    juce::String version;
    juce::String sha256;
    juce::int64 size = 0;
    SignatureInfo signature;
    juce::String expiresAt;

    static DownloadGrant fromJson (const juce::var& json);
};

struct LmRelease
{
    juce::String version;
    juce::String filename;
    juce::String sha256;
    juce::String releaseNotes;
    juce::String url;
    juce::int64 size = 0;
    bool mandatory = false;
    SignatureInfo signature;

    static LmRelease fromJson (const juce::var& json);
};

} // namespace vsk
