#pragma once

#include "Catalog.h"

namespace vsk::test
{

// Puts a job of the test's own on the catalogue's job thread, so a test can hold the thread
// busy and have a refresh wait in the queue behind it.
struct CatalogTestAccess
{
    static void addJob (Catalog& catalog, juce::ThreadPoolJob* job)
    {
        catalog.pool.addJob (job, true);
    }
};

} // namespace vsk::test
