#include "Catalog.h"

#include "BoundedJson.h"
#include "DurableFile.h"
#include "ErrorMapping.h"
#include "MessageThread.h"
#include "Utf8.h"

#include <system_error>
#include <thread>
#include <vector>

namespace vsk
{

namespace
{
    const char* const cacheFileName = "catalog.json";
    const char* const imagesFolderName = "images";

    Catalog::EntryList listOf (juce::Array<Catalog::Entry> entries)
    {
        return std::make_shared<const juce::Array<Catalog::Entry>> (std::move (entries));
    }
} // namespace

//==============================================================================
// Lets the pool's jobs use the catalogue only while it is not being torn down. Once close()
// has returned, no job touches the catalogue again, and stopRequested tells the jobs to end
// early without publishing anything.
struct Catalog::JobGate
{
    // Raised as the destruction begins. Nothing detected from then on would ever be shown, so
    // detection starts no further query; requests go on until stopRequested, so that a refresh
    // answered in time still keeps the listing in the cache file.
    std::atomic<bool> closing { false };
    std::atomic<bool> stopRequested { false };

    // Runs work unless the gate is closed; false when it did not run.
    template <typename Work>
    bool enter (Work&& work)
    {
        const std::lock_guard<std::mutex> hold (mutex);
        if (closed)
            return false;
        work();
        return true;
    }

    // Waits for a job that is inside the gate to come out.
    void close()
    {
        stopRequested = true;
        const std::lock_guard<std::mutex> hold (mutex);
        closed = true;
    }

private:
    std::mutex mutex;
    bool closed = false;
};

//==============================================================================
juce::String Catalog::Entry::displayName() const
{
    return manifest.valid && manifest.name.isNotEmpty() ? manifest.name : license.product.name;
}

juce::String Catalog::Entry::latestVersion() const
{
    return manifest.valid && manifest.currentVersion.isNotEmpty() ? manifest.currentVersion
                                                                   : license.product.currentVersion;
}

bool Catalog::Entry::updateAvailable() const
{
    return installed.installed && installed.version.isNotEmpty() && installed.version != "unknown"
           && compareVersions (latestVersion(), installed.version) > 0;
}

//==============================================================================
const juce::String Catalog::refreshAlreadyRunning { "A refresh is already running." };

Catalog::Catalog (ApiClient& apiToUse, Log& logToUse, const juce::File& cacheDirectoryToUse)
    : api (apiToUse), log (logToUse), cacheDirectory (cacheDirectoryToUse),
      images (logToUse, cacheDirectoryToUse.getChildFile (imagesFolderName)), gate (std::make_shared<JobGate>())
{
    images.directory().createDirectory();
}

Catalog::~Catalog()
{
    // Queued jobs are dropped; a running one gets the usual wait, though it detects nothing
    // more. Should it still be busy after that, it is told to stop: an exchange in flight ends
    // at once, the job publishes nothing, and we wait for that short rest (at most the receipt
    // queries already under way), whereas a pool destroyed with a running job kills its thread.
    gate->closing = true;
    if (! pool.removeAllJobs (true, shutdownWaitMs))
    {
        gate->close();
        pool.removeAllJobs (true, -1);
    }

    masterReference.clear();
}

Catalog::EntryList Catalog::entryList() const
{
    const juce::ScopedLock sl (lock);
    return entries;
}

juce::Array<Catalog::Entry> Catalog::getEntries() const
{
    return *entryList();
}

juce::StringArray Catalog::productIds() const
{
    const auto list = entryList();
    return productIdsOf (*list);
}

juce::StringArray Catalog::productIdsOf (const juce::Array<Entry>& list)
{
    juce::StringArray ids;
    for (const auto& entry : list)
    {
        if (entry.license.productId.isNotEmpty())
            ids.addIfNotAlreadyThere (entry.license.productId);
        if (entry.manifest.valid && entry.manifest.productId.isNotEmpty())
            ids.addIfNotAlreadyThere (entry.manifest.productId);
    }
    return ids;
}

void Catalog::clear()
{
    VSK_ASSERT_MESSAGE_THREAD;
    {
        const juce::ScopedLock sl (lock);
        entries = listOf ({});
        account.clear();
    }
    supersedeRunningRefresh (true);
    sendChangeMessage();
}

void Catalog::setAccount (const User& user)
{
    VSK_ASSERT_MESSAGE_THREAD;
    const auto key = accountKey (user);
    {
        const juce::ScopedLock sl (lock);
        if (key == account)
            return;
        account = key;
        entries = listOf ({});
    }
    supersedeRunningRefresh (false);
    sendChangeMessage();
}

juce::String Catalog::accountKey (const User& user)
{
    if (user.id.isNotEmpty())
        return "id:" + user.id;
    if (const auto email = user.email.trim().toLowerCase(); email.isNotEmpty())
        return "email:" + email;
    return {};
}

juce::String Catalog::currentAccount() const
{
    const juce::ScopedLock sl (lock);
    return account;
}

void Catalog::supersedeRunningRefresh (bool deleteCacheFile)
{
    const std::lock_guard<std::mutex> hold (cacheFileLock);
    ++generation;
    if (deleteCacheFile)
        cacheDirectory.getChildFile (cacheFileName).deleteFile();
}

//==============================================================================
namespace
{
    // The installed state of the entries with a valid manifest (of one licence, when given),
    // asked of the platform in one call, among all the products of the list. Once *stop is
    // raised the states are incomplete.
    void detectInstalledIn (juce::Array<Catalog::Entry>& list, const juce::String& licenseId,
                            const std::atomic<bool>* stop)
    {
        juce::Array<Manifest> manifests;
        juce::Array<int> positions;
        for (int i = 0; i < list.size(); ++i)
        {
            const auto& entry = list.getReference (i);
            if ((licenseId.isEmpty() || entry.license.licenseId == licenseId) && entry.manifest.valid)
            {
                manifests.add (entry.manifest);
                positions.add (i);
            }
        }
        if (manifests.isEmpty())
            return;

        const auto states = platform().detectInstalledAll (manifests, Catalog::productIdsOf (list), stop);
        for (int k = 0; k < positions.size() && k < states.size(); ++k)
            list.getReference (positions[k]).installed = states[k];
    }
} // namespace

void Catalog::refresh (RefreshCallback done)
{
    VSK_ASSERT_MESSAGE_THREAD;
    if (refreshing.exchange (true))
    {
        if (done)
            done (false, refreshAlreadyRunning);
        return;
    }

    juce::WeakReference<Catalog> weak (this);
    const juce::uint32 startedIn = generation;

    pool.addJob ([this, weak, jobGate = gate, &client = api, &journal = log, done = std::move (done), startedIn,
                  owner = currentAccount()]
    {
        bool ok = false;
        juce::String message;
        juce::Array<Entry> list;

        // Pictures already decoded are kept, not decoded again at every refresh.
        juce::Array<Entry> previous;
        if (! jobGate->enter ([&] { previous = getEntries(); }))
            return;

        // The stop flag is raised only once the destructor's wait has run out: until then a
        // running refresh is allowed to finish.
        const auto* stop = &jobGate->stopRequested;
        const auto listing = client.accountProducts (MachineInfo::machineId(), stop);

        if (! listing.succeeded())
        {
            message = listing.status == 401 ? ErrorMapping::sessionExpired
                                            : ErrorMapping::customerMessage (listing.error());
        }
        else
        {
            juce::Array<juce::var> rows;

            // Each product's manifest and picture are fetched by a few threads at once, so one
            // round trip does not wait for the one before; the list is still published whole and
            // in listing order once every product is in. Detection follows.
            const auto products = jobj (listing.json, "products");
            if (const auto* elements = products.getArray())
            {
                const int count = elements->size();
                std::vector<Entry> fetched (static_cast<size_t> (count));
                std::vector<juce::var> manifests (static_cast<size_t> (count));
                std::atomic<int> next { 0 };

                const auto fetchSome = [&]
                {
                    for (int i = next++; i < count; i = next++)
                    {
                        if (jobGate->stopRequested)
                            return;

                        auto& entry = fetched[static_cast<size_t> (i)];
                        entry.license = LicenseSummary::fromJson (elements->getReference (i));

                        const auto response = client.product (entry.license.productId, stop);
                        if (response.succeeded())
                        {
                            entry.manifest = Manifest::fromJson (response.json);
                            manifests[static_cast<size_t> (i)] = response.json;
                        }
                        else
                        {
                            journal.write (Log::Level::Warn, "catalog",
                                           "manifest fetch failed for " + entry.license.productId + ": "
                                               + response.error().code);
                        }

                        if (jobGate->stopRequested)
                            return;

                        // Outside the gate: a download or decode watches the stop flag itself,
                        // so the destructor's close() never waits for one.
                        if (const auto url = imageUrlOf (entry); url.isNotEmpty())
                            for (const auto& before : previous)
                                if (before.license.licenseId == entry.license.licenseId && before.picture.isValid()
                                    && before.imageFile == imageFileFor (entry.license.productId, url))
                                {
                                    entry.imageFile = before.imageFile;
                                    entry.picture = before.picture;
                                }
                        fetchImage (entry);
                    }
                };

                // Every helper is joined before the job goes on: none outlives the refresh. A
                // system out of threads gets fewer helpers, or none, and the same result.
                std::vector<std::thread> helpers;
                for (int h = 1; h < juce::jmin (fetchesAtOnce, count); ++h)
                {
                    try
                    {
                        helpers.emplace_back (fetchSome);
                    }
                    catch (const std::system_error&)
                    {
                        break;
                    }
                }
                fetchSome();
                for (auto& helper : helpers)
                    helper.join();

                if (jobGate->stopRequested)
                    return;

                for (int i = 0; i < count; ++i)
                {
                    rows.add (ApiClient::object ({ { "license", elements->getReference (i) },
                                                   { "manifest", manifests[static_cast<size_t> (i)] } }));
                    list.add (std::move (fetched[static_cast<size_t> (i)]));
                }
            }

            // Detected after the loop, all together: the products share one look at the receipts.
            detectInstalledIn (list, {}, &jobGate->closing);

            if (jobGate->stopRequested || ! jobGate->enter ([&] { writeCacheFile (rows, owner, startedIn); }))
                return;

            journal.write (Log::Level::Info, "catalog", "synchronised " + juce::String (list.size()) + " product(s)");
            ok = true;
        }

        // A catalogue on its way out would not take the completion, whose states may be incomplete.
        if (jobGate->closing)
            return;

        juce::MessageManager::callAsync ([weak, ok, message, list = listOf (std::move (list)), done, startedIn]
        {
            if (auto* self = weak.get())
                self->finishRefresh (ok, message, list, done, startedIn);
        });
    });
}

void Catalog::finishRefresh (bool ok, const juce::String& message, EntryList list, const RefreshCallback& done,
                             juce::uint32 startedIn)
{
    VSK_ASSERT_MESSAGE_THREAD;
    // A list fetched for a session that has ended since would bring its products back.
    if (ok && startedIn == generation)
    {
        const juce::ScopedLock sl (lock);
        std::swap (entries, list); // the old list is let go after the lock, not under it
    }

    refreshing = false;
    sendChangeMessage();

    if (done)
        done (ok, message);
}

bool Catalog::writeCacheFile (const juce::Array<juce::var>& rows, const juce::String& owner, juce::uint32 startedIn)
{
    auto root = ApiClient::object ({ { "entries", rows },
                                     { "saved_at", juce::Time::getCurrentTime().toISO8601 (true) } });
    if (owner.isNotEmpty())
        root.getDynamicObject()->setProperty ("account", owner);

    const std::lock_guard<std::mutex> hold (cacheFileLock);
    if (startedIn != generation)
        return false;

    cacheDirectory.createDirectory();
    juce::String error;
    if (DurableFile::replaceWithText (cacheDirectory.getChildFile (cacheFileName), juce::JSON::toString (root, false, 15), error))
        return true;
    log.write (Log::Level::Warn, "catalog", juce::String (cacheFileName) + " not written, the old one stays: " + error);
    return false;
}

//==============================================================================
void Catalog::redetect (const juce::String& licenseId)
{
    VSK_ASSERT_MESSAGE_THREAD;
    juce::WeakReference<Catalog> weak (this);

    pool.addJob ([this, weak, jobGate = gate, licenseId]
    {
        juce::Array<Entry> snapshot;
        if (! jobGate->enter ([&] { snapshot = getEntries(); }))
            return;

        if (jobGate->stopRequested)
            return;
        detectInstalledIn (snapshot, licenseId, &jobGate->closing);
        if (jobGate->closing)
            return;

        juce::MessageManager::callAsync ([weak, snapshot]
        {
            if (auto* self = weak.get())
                self->mergeDetected (snapshot);
        });
    });
}

void Catalog::mergeDetected (const juce::Array<Entry>& snapshot)
{
    VSK_ASSERT_MESSAGE_THREAD;
    {
        const juce::ScopedLock sl (lock);
        auto merged = *entries;
        for (const auto& detected : snapshot)
            for (auto& live : merged)
                if (live.license.licenseId == detected.license.licenseId)
                    live.installed = detected.installed;
        entries = listOf (std::move (merged));
    }

    sendChangeMessage();
}

//==============================================================================
void Catalog::loadCache()
{
    const auto file = cacheDirectory.getChildFile (cacheFileName);
    if (! file.existsAsFile())
        return;

    // The file holds each answer three levels down (the file, its list, the row): whatever the
    // API accepted must read back.
    constexpr int wrappingLevels = 3;
    const auto root = BoundedJson::parse (Utf8::readFile (file), log, "catalog", cacheFileName,
                                          BoundedJson::maxDepth + wrappingLevels);

    // Another account's products, or those of a file that names none, are not this user's.
    const auto owner = currentAccount();
    const bool ours = owner.isNotEmpty() && jstr (root, "account", {}) == owner;
    if (! ours && root.getDynamicObject() != nullptr)
        log.write (Log::Level::Info, "catalog", juce::String (cacheFileName) + " belongs to another account or to none; not used");

    juce::Array<Entry> list;
    const auto cachedRows = ours ? jobj (root, "entries") : juce::var();
    if (const auto* rows = cachedRows.getArray())
    {
        for (const auto& row : *rows)
        {
            Entry entry;
            entry.license = LicenseSummary::fromJson (jobj (row, "license"));
            entry.manifest = Manifest::fromJson (jobj (row, "manifest"));

            // Unlike a refresh, no fallback to the listing's image when the manifest has none.
            const auto url = entry.manifest.valid ? entry.manifest.imageUrl : entry.license.product.imageUrl;
            if (url.isNotEmpty())
                entry.imageFile = imageFileFor (entry.license.productId, url);

            list.add (entry);
        }
    }

    // Once the list is whole: each product is told apart from all the others.
    detectInstalledIn (list, {}, nullptr);

    {
        const juce::ScopedLock sl (lock);
        entries = listOf (std::move (list));
    }

    sendChangeMessage();
    decodePicturesLater();
}

void Catalog::decodePicturesLater()
{
    juce::WeakReference<Catalog> weak (this);

    pool.addJob ([this, weak, jobGate = gate]
    {
        juce::Array<Entry> snapshot;
        if (! jobGate->enter ([&] { snapshot = getEntries(); }))
            return;

        juce::Array<Entry> decoded;
        for (auto& entry : snapshot)
        {
            if (jobGate->stopRequested)
                return;
            if (entry.imageFile != juce::File() && ! entry.picture.isValid())
            {
                entry.picture = images.picture (entry.imageFile, entry.license.productId, &jobGate->stopRequested);
                if (entry.picture.isValid())
                    decoded.add (entry);
            }
        }

        // Merged here rather than on the message thread, so that a refresh queued behind this
        // job finds the pictures decoded and does not decode them again.
        bool changed = false;
        if (decoded.isEmpty() || ! jobGate->enter ([&] { changed = mergePictures (decoded); }) || ! changed)
            return;

        juce::MessageManager::callAsync ([weak]
        {
            if (auto* self = weak.get())
                self->sendChangeMessage();
        });
    });
}

bool Catalog::mergePictures (const juce::Array<Entry>& decoded)
{
    bool changed = false;
    const juce::ScopedLock sl (lock);
    auto merged = *entries;
    for (const auto& picture : decoded)
        for (auto& live : merged)
            if (live.license.licenseId == picture.license.licenseId && live.imageFile == picture.imageFile
                && ! live.picture.isValid())
            {
                live.picture = picture.picture;
                changed = true;
            }
    if (changed)
        entries = listOf (std::move (merged));
    return changed;
}

void Catalog::setPictureBox (juce::Point<int> box, juce::Colour backdrop)
{
    VSK_ASSERT_MESSAGE_THREAD;
    images.setPictureBox (box, backdrop);
}

juce::File Catalog::imageFileFor (const juce::String& productId, const juce::String& url) const
{
    return images.fileFor (productId, url);
}

juce::String Catalog::imageUrlOf (const Entry& entry)
{
    return entry.manifest.valid && entry.manifest.imageUrl.isNotEmpty() ? entry.manifest.imageUrl
                                                                         : entry.license.product.imageUrl;
}

void Catalog::fetchImage (Entry& entry)
{
    const auto url = imageUrlOf (entry);
    if (url.isEmpty())
        return;

    const auto file = imageFileFor (entry.license.productId, url);
    const bool samePicture = file == entry.imageFile && entry.picture.isValid();
    entry.imageFile = file;

    const auto* stop = &gate->stopRequested;
    juce::Image downloaded;
    if (images.fetch (url, file, entry.license.productId, stop, downloaded))
        entry.picture = downloaded;
    else if (! samePicture || ! file.existsAsFile())
        entry.picture = images.picture (file, entry.license.productId, stop);
}

} // namespace vsk
