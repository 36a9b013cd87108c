# Compile through ccache when it is installed. JUCE's juce_Time.cpp expands __DATE__/__TIME__,
# which would defeat the cache without the time_macros sloppiness. Paths are hashed relative to the
# source folder, so every clone of the repository shares one cache.
find_program(VSK_CCACHE ccache)
if(VSK_CCACHE)
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=true
      ${VSK_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()
