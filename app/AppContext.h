#pragma once

#include "ApiClient.h"
#include "AuthManager.h"
#include "Catalog.h"
#include "InstallManager.h"
#include "Log.h"
#include "SelfUpdate.h"
#include "Settings.h"

namespace vsk
{

// Every service of the application, owned for the whole run. Members are built in the order
// written, each from the ones above it, and destroyed the other way round: a service always
// outlives the services that use it, and the log, built second, records the shutdown of all
// the others before its own last line. Views hold a reference and never own a service.
struct AppContext
{
    Settings settings;
    Log log { Settings::logDirectory(), "vsk.log" };
    ApiClient api { settings, log };
    AuthManager auth { api, settings, log };
    Catalog catalog { api, log, Settings::cacheDirectory() };
    InstallManager installs { api, catalog, settings, log };
    SelfUpdate selfUpdate { api, log };

    AppContext() = default;
    JUCE_DECLARE_NON_COPYABLE (AppContext)
    JUCE_DECLARE_NON_MOVEABLE (AppContext)
};

} // namespace vsk
