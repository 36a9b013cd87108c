#pragma once

// The product's name and version: the same text in the window title, the log, the client
// identification header, the sign-in request and the self-update comparison.
namespace vsk::AppInfo
{
inline constexpr const char* productName = "VESK License Manager";
inline constexpr const char* version = "1.0.7";
inline constexpr const char* clientName = "VeskLicenseManager";
} // namespace vsk::AppInfo
