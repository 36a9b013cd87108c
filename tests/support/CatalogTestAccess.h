#pragma once

#include "Catalog.h"

#include <functional>

namespace vsk::test
{

// Puts a job of the test's own on the catalogue's job thread, so a test can hold the thread
// busy and have a refresh wait in the queue behind it, or set up that thread for the jobs queued
// after it; writes the cache file as a refresh of
// the current account would, without a server; publishes a list of the test's own, as a
// refresh would, for the views that show the catalogue.
struct CatalogTestAccess
{
    static void addJob (Catalog& catalog, juce::ThreadPoolJob* job)
    {
        catalog.pool.addJob (job, true);
    }

    static void onJobThread (Catalog& catalog, std::function<void()> work)
    {
        catalog.pool.addJob (std::move (work));
    }

    static bool writeCache (Catalog& catalog, const juce::Array<juce::var>& rows)
    {
        return catalog.writeCacheFile (rows, catalog.currentAccount(), catalog.generation);
    }

    static void publish (Catalog& catalog, const juce::Array<Catalog::Entry>& list)
    {
        {
            const juce::ScopedLock held (catalog.lock);
            catalog.entries = std::make_shared<const juce::Array<Catalog::Entry>> (list);
        }
        catalog.sendChangeMessage();
    }
};

} // namespace vsk::test
