# JUCE 7 from Debian's juce-modules-source, compiled once into one static library that every
# target of the project links. Each juce_add_* target would otherwise compile its own copy.
find_package(JUCE CONFIG REQUIRED)   # an exact version request fails with Debian's config file
find_package(Threads REQUIRED)

set(_vsk_juce_modules
    juce::juce_core
    juce::juce_events
    juce::juce_data_structures
    juce::juce_graphics
    juce::juce_gui_basics
    juce::juce_cryptography)

add_library(vsk_juce STATIC)
target_link_libraries(vsk_juce PRIVATE ${_vsk_juce_modules})

# The module targets carry their sources as INTERFACE sources, so linking them PRIVATE compiles
# them here once; their include paths and definitions are re-exported to our users.
foreach(_module IN LISTS _vsk_juce_modules)
  target_include_directories(vsk_juce SYSTEM PUBLIC
      $<TARGET_PROPERTY:${_module},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(vsk_juce PUBLIC
      $<TARGET_PROPERTY:${_module},INTERFACE_COMPILE_DEFINITIONS>)
endforeach()

target_compile_definitions(vsk_juce PUBLIC
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_USE_CURL=1
    JUCE_WEB_BROWSER=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
    $<$<CONFIG:Debug>:DEBUG=1 _DEBUG=1>
    $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1>)

# Debian strips JUCE's bundled zlib, libpng and libjpeg; a plain static library has to pull
# in the system ones (and libcurl for HTTPS) itself.
target_link_libraries(vsk_juce PUBLIC
    juce::pkgconfig_JUCE_IMG_LINUX_DEPS
    juce::pkgconfig_JUCE_CURL_LINUX_DEPS
    Threads::Threads ${CMAKE_DL_LIBS} rt)

# Third-party code: keep its warnings out of our build output.
target_compile_options(vsk_juce PRIVATE -w)
