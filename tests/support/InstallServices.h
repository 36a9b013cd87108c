#pragma once

#include "InstallManager.h"
#include "support/TestSupport.h"

#include <functional>

namespace vsk::test
{

// The services that one operation of the install manager needs, built as the application builds
// them, in a home and folders of their own: for the probes that run one operation in a process
// of their own and then end as the application does. The platform in place must outlive them.
struct InstallServices
{
    TempHome home;
    TempDir logs, cache;
    Settings settings;
    Log log { logs.path(), "vsk.log" };
    ApiClient api { settings, log };
    Catalog catalog { api, log, cache.path() };
    InstallManager installs { api, catalog, settings, log };

    // Uninstalls "Comp" as far as the platform in place lets it.
    void startUninstall (std::function<void (InstallManager::Outcome)> done)
    {
        Catalog::Entry entry;
        entry.manifest = Manifest::fromJson (juce::JSON::parse (R"({ "product_id": "com.vesk.comp", "name": "Comp" })"));
        installs.start (InstallManager::Operation::Uninstall, entry, {}, nullptr, std::move (done));
    }
};

} // namespace vsk::test
