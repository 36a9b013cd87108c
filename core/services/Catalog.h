#pragma once

#include "ApiClient.h"
#include "Log.h"
#include "Models.h"
#include "Platform.h"
#include "ProductImages.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace vsk
{

namespace test
{
    struct CatalogTestAccess;
}

// What the signed-in customer owns, as the pages show it: the vendor's listing in its own order,
// each row completed with its manifest, what this computer has installed and a cached picture.
//
// Synchronising with the vendor and re-detecting installed products run on a job pool of one
// thread, in submission order; their results are published on the message thread, and every
// change is broadcast. A refresh replaces the whole list in one step, so listeners never see
// a half-built catalogue. The last successful refresh is kept in "catalog.json" in the cache
// folder, and product images in its "images" folder (see ProductImages). Pictures are decoded
// on the job thread, never on the message thread: by a refresh, and after loadCache() by a
// job of their own whose result arrives as one more change.
class Catalog : public juce::ChangeBroadcaster
{
public:
    // One catalogue row; a plain value, copied freely between threads.
    struct Entry
    {
        LicenseSummary license;  // license.licenseId is the row's key
        Manifest manifest;       // not valid when none was loaded
        InstalledState installed; // not installed while the manifest is not valid
        juce::File imageFile;    // empty without an image URL; the file need not exist
        juce::Image picture;     // imageFile decoded within bounds at the rows' size; null when none or refused.
                                 // Pixels are shared between copies and never written once published.

        juce::String displayName() const;
        juce::String latestVersion() const;
        bool updateAvailable() const;
    };

    using RefreshCallback = std::function<void (bool ok, const juce::String& message)>;

    Catalog (ApiClient& api, Log& log, const juce::File& cacheDirectory);
    ~Catalog() override;

    // The published catalogue as one shared list that nobody changes: a change publishes a new
    // list, and whoever still holds the old one keeps reading it. Taking it copies nothing, so
    // the pages can look at a thousand products at every change. Callable from any thread;
    // never null.
    using EntryList = std::shared_ptr<const juce::Array<Entry>>;
    EntryList entryList() const;

    // A copy of the published catalogue, for a caller that changes it; callable from any thread.
    juce::Array<Entry> getEntries() const;

    // The ids the account names its products by: each listing's product id and each loaded
    // manifest's, once. The platform needs all of them to tell one product's receipts from
    // another's (a receipt under "com.vesk.x.pro" is never "com.vesk.x"'s), so whoever detects
    // or uninstalls a product passes them along. Callable from any thread.
    juce::StringArray productIds() const;
    static juce::StringArray productIdsOf (const juce::Array<Entry>& entries);

    // Forgets the catalogue, its account and its cache file (the images stay), after the customer
    // signed out. A refresh still running then publishes nothing and writes no cache file.
    void clear();

    // Whose catalogue this is: call it at sign-in with the signed-in user, before loadCache() and
    // refresh(). The cache file is written for this account and read back only for it. Another
    // account than before empties the catalogue at once (with a change message), and a refresh
    // still running for the previous one publishes nothing and writes no cache file.
    void setAccount (const User& user);

    // How the cache file names an account: "id:" and the user id, or, for a user without one,
    // "email:" and the lower-cased e-mail address; empty when neither is known.
    static juce::String accountKey (const User& user);

    // Synchronises with the account. `done` (may be empty) hears exactly once how it went: on
    // the message thread after the job, or straight away on the caller's thread when another
    // refresh is still under way. A catalogue destroyed first never calls it.
    void refresh (RefreshCallback done);

    // Detects again what is installed for the entries with that licence id, or for all of them
    // when it is empty, and merges the result into the published catalogue.
    void redetect (const juce::String& licenseId);

    // Fills the catalogue from "catalog.json", detecting installed products on the calling
    // thread. Without the file nothing changes. A file written for another account, or for
    // none, is not used: the catalogue becomes empty.
    void loadCache();

    // Where a product's picture is cached: see ProductImages::fileFor.
    juce::File imageFileFor (const juce::String& productId, const juce::String& url) const;

    // Sets entry.imageFile, downloads the image unless a non-empty file is cached already, and
    // sets entry.picture. An entry that already carries the picture of that file keeps it.
    // Blocking; called by the refresh job, without any lock held.
    void fetchImage (Entry& entry);

    // The size, in physical pixels, that pictures are decoded for, and the colour they are
    // drawn on: see ProductImages. Set it before the first loadCache() or refresh(); pictures
    // decoded before keep their size.
    void setPictureBox (juce::Point<int> box, juce::Colour backdrop = {});

    static const juce::String refreshAlreadyRunning;
    static constexpr int shutdownWaitMs = 8000;
    static constexpr int fetchesAtOnce = 4; // products whose manifest and picture are fetched together

private:
    friend struct test::CatalogTestAccess; // lets tests hold the job thread busy

    struct JobGate;

    void finishRefresh (bool ok, const juce::String& message, EntryList list, const RefreshCallback& done,
                        juce::uint32 startedIn);
    void mergeDetected (const juce::Array<Entry>& snapshot);
    void decodePicturesLater();
    static juce::String imageUrlOf (const Entry& entry); // a refresh's choice, not loadCache()'s
    bool mergePictures (const juce::Array<Entry>& decoded); // true when an entry took a picture
    bool writeCacheFile (const juce::Array<juce::var>& rows, const juce::String& owner, juce::uint32 startedIn);
    void supersedeRunningRefresh (bool deleteCacheFile);
    juce::String currentAccount() const;

    ApiClient& api;
    Log& log;
    juce::File cacheDirectory;
    ProductImages images; // used by the jobs without the gate: it outlives the pool
    juce::CriticalSection lock; // guards entries and account; never held across a request or a detection
    EntryList entries { std::make_shared<const juce::Array<Entry>>() };
    juce::String account; // accountKey() of the signed-in user; empty when unknown

    // Counts sign-outs and changes of account. A refresh publishes and writes only when the
    // count is still the one it started in; cacheFileLock keeps its write and clear()'s delete
    // of the file apart.
    std::atomic<juce::uint32> generation { 0 };
    std::mutex cacheFileLock;

public:
    // True from an accepted refresh until its completion has run; read by views without a lock.
    std::atomic<bool> refreshing { false };

private:
    std::shared_ptr<JobGate> gate; // the jobs hold their own reference, not one through the catalogue
    juce::ThreadPool pool { 1 };

    JUCE_DECLARE_WEAK_REFERENCEABLE (Catalog)
    JUCE_DECLARE_NON_COPYABLE (Catalog)
};

} // namespace vsk
