#pragma once

#include "BuildConfig.h"

// Defined once because several readers must agree on them: if the version the server is told
// differed from the one the update check compares, the manager could offer itself its own
// release, or miss a newer one.
namespace vsk::AppInfo
{
inline constexpr const char* productName = "VESK License Manager";
inline constexpr const char* version = BuildConfig::projectVersion;
inline constexpr const char* clientName = "VeskLicenseManager";
} // namespace vsk::AppInfo
