# The team id of the vendor's package-signing certificate. A package whose download grant names
# no team must be signed by this one, so a shipped build that carries a made-up id refuses every
# such package, and nothing in the build itself would notice. Release builds must therefore be
# given the real id; development builds (and this repository's scripts and tests, which build
# RelWithDebInfo) fall back to a placeholder, which the tests sign their packages with.
#
# The vendor's namespace of package ids is fixed here as well (at the end).
#
# Works in script mode too (cmake -D... -P), so the rules can be tried without configuring the
# whole project.

set(vsk_placeholder_team_id "VESK123456")
set(VSK_VENDOR_TEAM_ID "" CACHE STRING
    "Team id of the vendor's package signing certificate, expected when a grant names none (required for Release)")

if(VSK_VENDOR_TEAM_ID STREQUAL "" OR VSK_VENDOR_TEAM_ID STREQUAL vsk_placeholder_team_id)
  # A build directory configured before the rule existed holds the placeholder in its cache,
  # so the placeholder counts as "not given" as well.
  get_property(vsk_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  # CMake picks a build type's flags without regard to case: "release" is an optimised build too.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" vsk_build_type)
  if(vsk_build_type STREQUAL "RELEASE" OR vsk_build_type STREQUAL "MINSIZEREL")
    message(FATAL_ERROR
      "VSK_VENDOR_TEAM_ID is not set. A ${CMAKE_BUILD_TYPE} build needs the team id of the vendor's "
      "package-signing certificate: configure with -DVSK_VENDOR_TEAM_ID=<team id>. Without it the "
      "manager would refuse every installer package whose download grant names no team.")
  elseif(vsk_multi_config)
    message(WARNING
      "VSK_VENDOR_TEAM_ID is not set: every configuration of this build uses the placeholder "
      "\"${vsk_placeholder_team_id}\". Do not ship a Release build from it; configure with "
      "-DVSK_VENDOR_TEAM_ID=<team id>.")
  else()
    message(STATUS "VSK_VENDOR_TEAM_ID not set: this development build uses the placeholder \"${vsk_placeholder_team_id}\"")
  endif()
  # A plain variable: BuildConfig.h gets the placeholder while the cache keeps saying "not given".
  set(VSK_VENDOR_TEAM_ID "${vsk_placeholder_team_id}")
endif()

# The vendor's own namespace of package ids, such as "com.vesk.". The uninstall forgets a
# receipt, and removes the files it lists, with administrator rights, and both the product id and
# the receipt ids come from the vendor's server: only ids inside this namespace can ever be the
# product's, so a server cannot name another vendor's or the system's packages. Fixed here, beside
# the team id, for the same reason: nothing at run time may widen it.
set(VSK_VENDOR_RECEIPT_NAMESPACE "com.vesk." CACHE STRING
    "Prefix of the vendor's package ids, at least two labels and a closing dot (\"com.example.\")")
# Two labels at least: with "com." alone every vendor under com would be ours.
if(NOT VSK_VENDOR_RECEIPT_NAMESPACE MATCHES "^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)+\\.$")
  message(FATAL_ERROR
    "VSK_VENDOR_RECEIPT_NAMESPACE is \"${VSK_VENDOR_RECEIPT_NAMESPACE}\": it must be the vendor's own prefix of "
    "package ids, at least two labels followed by a dot, such as -DVSK_VENDOR_RECEIPT_NAMESPACE=com.example.")
endif()
