# A tree built with sanitizers (scripts/build --asan) runs its tests with the options below and
# the suppressions in cmake/sanitizers/. Each suppression names one known report that is no
# fault of ours (a library's, or a leak made on purpose), so the suite stays quiet and any other
# report fails its test: an undefined behaviour report ends the program as an address error does.
#
# CTest reads the file written here before it runs anything, and every test, with the programs
# it starts, inherits the environment it sets. Options already in the environment come last and
# so win.
#
# Allocations are traced through every frame, not only along frame pointers: GLib has none, so
# a leak through it would otherwise show two frames and match no suppression.
#
# Nor does a call in tail position give its frame away to the function it calls: a suppression
# that names a frame must find that frame in every stack, or it matches nothing while seeming to
# hide a report.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  add_compile_options(-fno-optimize-sibling-calls)
  set(VSK_SANITIZER_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/sanitizers)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/SanitizerEnvironment.cmake @ONLY CONTENT [[
set(_vsk_sanitizer_options
  ASAN "fast_unwind_on_malloc=0"
  LSAN "suppressions=@VSK_SANITIZER_SUPPRESSIONS@/lsan.supp"
  UBSAN "suppressions=@VSK_SANITIZER_SUPPRESSIONS@/ubsan.supp:print_stacktrace=1:halt_on_error=1")
while(_vsk_sanitizer_options)
  list(POP_FRONT _vsk_sanitizer_options _sanitizer _options)
  if(DEFINED ENV{${_sanitizer}_OPTIONS})
    string(APPEND _options ":$ENV{${_sanitizer}_OPTIONS}")
  endif()
  set(ENV{${_sanitizer}_OPTIONS} "${_options}")
endwhile()
]])
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
               ${CMAKE_BINARY_DIR}/SanitizerEnvironment.cmake)
endif()
