# Warning flags for the project's own targets (JUCE's sources are compiled without them).
function(vsk_enable_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
    # GCC 12 reports false positives inside juce_ListenerList.h instantiations.
    target_compile_options(${target} PRIVATE -Wno-dangling-pointer)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    # With the sanitizers' checks in the way GCC loses track of what is set: std::regex's
    # states (in the tests' HTTP server) read as used before set, a false alarm GCC documents.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
