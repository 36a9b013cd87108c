# The two settings that name the vendor, fixed at build time because nothing at run time may
# change them: the team id of its package-signing certificate and its namespaces of package ids.
# Each has a default that only suits the demo, so a shipped build that kept it would be quietly
# wrong (see each below). Release and MinSizeRel builds must therefore be given both; development
# builds (and this repository's scripts and tests, which build RelWithDebInfo) fall back to the
# demo's values, which the tests sign and name their packages with.
#
# Works in script mode too (cmake -D... -P), so the rules can be tried without configuring the
# whole project.

get_property(vsk_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
# CMake picks a build type's flags without regard to case: "release" is an optimised build too.
string(TOUPPER "${CMAKE_BUILD_TYPE}" vsk_build_type)
set(vsk_shipping_build FALSE)
if(vsk_build_type STREQUAL "RELEASE" OR vsk_build_type STREQUAL "MINSIZEREL")
  set(vsk_shipping_build TRUE)
endif()
# What a shipping build lacks; said all at once at the end, so one configure names every setting.
set(vsk_missing_settings "")

# A setting left at the demo's value: refused for a shipping build, said otherwise.
macro(vsk_demo_value_in_use setting demo_value given_as shipping_message)
  if(vsk_shipping_build)
    string(APPEND vsk_missing_settings
      "${setting} is not set. A ${CMAKE_BUILD_TYPE} build needs ${shipping_message}\n")
  elseif(vsk_multi_config)
    message(WARNING
      "${setting} is not set: every configuration of this build uses the demo's \"${demo_value}\". "
      "Do not ship a Release build from it; configure with ${given_as}.")
  else()
    message(STATUS "${setting} not set: this development build uses the demo's \"${demo_value}\"")
  endif()
endmacro()

# The team id. A package whose download grant names no team must be signed by this one, so a
# shipped build that carries a made-up id refuses every such package, and nothing in the build
# itself would notice.
set(vsk_placeholder_team_id "VESK123456")
set(VSK_VENDOR_TEAM_ID "" CACHE STRING
    "Team id of the vendor's package signing certificate, expected when a grant names none (required for Release)")

if(VSK_VENDOR_TEAM_ID STREQUAL "" OR VSK_VENDOR_TEAM_ID STREQUAL vsk_placeholder_team_id)
  # A build directory configured before the rule existed holds the placeholder in its cache,
  # so the placeholder counts as "not given" as well.
  vsk_demo_value_in_use(VSK_VENDOR_TEAM_ID "${vsk_placeholder_team_id}" "-DVSK_VENDOR_TEAM_ID=<team id>"
    "the team id of the vendor's package-signing certificate: configure with -DVSK_VENDOR_TEAM_ID=<team id>. Without it the manager would refuse every installer package whose download grant names no team.")
  # A plain variable: BuildConfig.h gets the placeholder while the cache keeps saying "not given".
  set(VSK_VENDOR_TEAM_ID "${vsk_placeholder_team_id}")
endif()

# The vendor's own namespaces of package ids, such as "com.vesk.". The uninstall forgets a
# receipt, and removes the files it lists, with administrator rights, and both the product id and
# the receipt ids come from the vendor's server: only ids inside these namespaces can ever be a
# product's, so a server cannot name another vendor's or the system's packages. A vendor whose
# older products still carry another brand's ids gives that brand's namespace too
# ("com.example.;com.oldbrand."). A shipped build that kept the demo's finds none of the vendor's
# products installed and forgets nothing when it uninstalls one.
set(vsk_demo_receipt_namespace "com.vesk.")
set(VSK_VENDOR_RECEIPT_NAMESPACE "" CACHE STRING
    "The vendor's prefixes of package ids, each at least two labels and a closing dot, several separated by ';' (\"com.example.;com.oldbrand.\"; required for Release)")

# BuildConfig.h's list of C++ strings, each namespace once, in the order given. Strings only:
# list() reads empty elements differently in script mode.
set(vsk_receipt_namespaces_cxx "")
foreach(vsk_namespace IN LISTS VSK_VENDOR_RECEIPT_NAMESPACE)
  string(FIND "${vsk_receipt_namespaces_cxx}" "\"${vsk_namespace}\"" vsk_seen_at)
  if(vsk_seen_at EQUAL -1)
    if(NOT vsk_receipt_namespaces_cxx STREQUAL "")
      string(APPEND vsk_receipt_namespaces_cxx ", ")
    endif()
    string(APPEND vsk_receipt_namespaces_cxx "\"${vsk_namespace}\"")
  endif()
endforeach()

if(vsk_receipt_namespaces_cxx STREQUAL "" OR vsk_receipt_namespaces_cxx STREQUAL "\"${vsk_demo_receipt_namespace}\"")
  # A build directory configured before the rule existed holds the demo's namespace in its
  # cache, so the demo's namespace alone counts as "not given" as well.
  vsk_demo_value_in_use(VSK_VENDOR_RECEIPT_NAMESPACE "${vsk_demo_receipt_namespace}"
    "-DVSK_VENDOR_RECEIPT_NAMESPACE=<namespace>"
    "the vendor's own namespace of package ids: configure with -DVSK_VENDOR_RECEIPT_NAMESPACE=<namespace>, such as com.example.; a vendor whose older products carry another brand's ids gives both, separated by ';' and quoted: \"-DVSK_VENDOR_RECEIPT_NAMESPACE=com.example.;com.oldbrand.\". Without it the manager would look for ids in the demo's namespace (${vsk_demo_receipt_namespace}), find none of the vendor's products installed and forget nothing when it uninstalls one.")
  set(VSK_VENDOR_RECEIPT_NAMESPACE "${vsk_demo_receipt_namespace}")
  set(vsk_receipt_namespaces_cxx "\"${vsk_demo_receipt_namespace}\"")
endif()

if(NOT vsk_missing_settings STREQUAL "")
  message(FATAL_ERROR "${vsk_missing_settings}")
endif()

# Two labels at least: with "com." alone every vendor under com would be ours. What passes is
# plain letters, digits, '_', '-' and dots, safe inside BuildConfig.h's strings.
foreach(vsk_namespace IN LISTS VSK_VENDOR_RECEIPT_NAMESPACE)
  if(NOT vsk_namespace MATCHES "^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)+\\.$")
    message(FATAL_ERROR
      "VSK_VENDOR_RECEIPT_NAMESPACE is \"${VSK_VENDOR_RECEIPT_NAMESPACE}\": \"${vsk_namespace}\" is not a namespace of "
      "package ids. Each must be the vendor's own prefix, at least two labels followed by a dot, several separated by "
      "';', such as -DVSK_VENDOR_RECEIPT_NAMESPACE=com.example. or \"-DVSK_VENDOR_RECEIPT_NAMESPACE=com.example.;com.oldbrand.\"")
  endif()
endforeach()
set(VSK_VENDOR_RECEIPT_NAMESPACES_CXX "${vsk_receipt_namespaces_cxx}")
