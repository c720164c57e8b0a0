# Compiler launcher, linker, output folders and visibility shared by every target.
# ccache goes through cmake/ccache-launch.sh, which makes its hits independent of the clone's folder.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/ccache-launch.sh ${CMAKE_SOURCE_DIR})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/ccache-launch.sh ${CMAKE_SOURCE_DIR})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(LUMORA_PLUGIN_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/plugins)

set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# Qt asks -fPIC of everything that uses it; programs get it too, so that one precompiled header
# serves libraries and programs alike.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fPIC>)

# Line tables only by default: backtraces, profilers and sanitizers still name file and line, at a
# fraction of the cost (full debug information makes library code about 30 % slower to compile and
# its objects six times larger). LUMORA_FULL_DEBUG_INFO brings back -g for a debugging session.
option(LUMORA_FULL_DEBUG_INFO "Full debug information in RelWithDebInfo builds" OFF)
if(LUMORA_FULL_DEBUG_INFO)
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g -DNDEBUG")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g -DNDEBUG")
else()
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
endif()
set(CMAKE_BUILD_RPATH ${CMAKE_BINARY_DIR}/lib)

# oneTBB uses `emit` and OpenVDB `foreach` as identifiers.
add_compile_definitions(QT_NO_KEYWORDS QT_NO_FOREACH)
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wall> $<$<COMPILE_LANGUAGE:CXX>:-Wextra>
                    $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
