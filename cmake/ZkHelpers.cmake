# Helper functions that keep each library's CMakeLists.txt to a few lines.
include(GenerateExportHeader)
include(GoogleTest)

set(ZK_PCH_STD ${CMAKE_CURRENT_LIST_DIR}/pch/pch_std.hpp)
set(ZK_PCH_QT ${CMAKE_CURRENT_LIST_DIR}/pch/pch_qt.hpp)
set(ZK_PCH_EIGEN ${CMAKE_CURRENT_LIST_DIR}/pch/pch_eigen.hpp)

set(ZK_PCH_GTEST ${CMAKE_CURRENT_LIST_DIR}/pch/pch_gtest.hpp)
set(ZK_PCH_HOST_SOURCE ${CMAKE_CURRENT_LIST_DIR}/pch/pch_host.cpp)

# Test code is compiled without debug information: it doubles the cost of a test file and makes its
# object twenty times larger, and a failing test reports its file and line without it. The libraries
# under test keep theirs.
set(ZK_TEST_COMPILE_OPTIONS -g0)

# Precompiled header of the standard library, plus Qt Core, Eigen and GoogleTest where the target
# uses them. One header is built per kind of target and set of headers and reused by every target of
# that kind: building it costs 5-10 s and 100-200 MB on disk, and GCC takes it only with the same
# code-model flags, so every target compiles position-independent code with -fPIC (Toolchain.cmake).
function(_zk_pch target)
  cmake_parse_arguments(P "QT;EIGEN;TESTS" "" "" ${ARGN})
  set(key std)
  set(headers ${ZK_PCH_STD})
  set(links)
  if(P_QT)
    list(APPEND headers ${ZK_PCH_QT})
    list(APPEND links Qt5::Core)
    string(APPEND key _qt)
  endif()
  if(P_EIGEN)
    list(APPEND headers ${ZK_PCH_EIGEN})
    list(APPEND links Eigen3::Eigen)
    string(APPEND key _eigen)
  endif()
  if(P_TESTS)
    list(APPEND headers ${ZK_PCH_GTEST})
    list(APPEND links GTest::gtest)
    string(APPEND key _tests)
  endif()
  set(host zk_pch_${key})
  if(NOT TARGET ${host})
    add_library(${host} OBJECT ${ZK_PCH_HOST_SOURCE})
    target_link_libraries(${host} PRIVATE ${links})
    if(P_TESTS)
      target_compile_options(${host} PRIVATE ${ZK_TEST_COMPILE_OPTIONS})
    endif()
    set_target_properties(${host} PROPERTIES UNITY_BUILD OFF)
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# zk_define_for_users(<macro> <value> <sources...>): defines <macro> as the string <value> in those of
# the sources that mention it. For values that differ between clones (absolute paths), which would
# otherwise change the command line of every file of the target.
function(zk_define_for_users macro value)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "\\.cpp$")
      file(STRINGS ${src} uses REGEX "${macro}" LIMIT_COUNT 1)
      if(uses)
        set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS "${macro}=\"${value}\"")
      endif()
    endif()
  endforeach()
endfunction()

# Files that include one of the heavy libraries (OpenCV, Ceres, CGAL, OpenVDB, PCL) stay out of the
# unity batches: each costs 15-90 s alone, and a batch that holds one waits for it and pulls its
# headers and macros into the other files.
set(ZK_HEAVY_INCLUDE_REGEX "^[ \t]*#[ \t]*include[ \t]*<(opencv2|ceres|CGAL|openvdb|pcl)/")

# _zk_unity(<target> <sources...>): compiles the target's plain .cpp files in batches of eight, through
# generated files in the build folder that include them by relative path. CMake's own unity files
# include absolute paths, which differ between clones and would make every batch miss the compiler
# cache in CI. Left out of the batches: files that include a heavy library, files with options or
# definitions of their own, generated files, files outside the target's folder, and files with a
# Q_OBJECT or a form of their own (AUTOMOC and AUTOUIC must see those as sources).
set(ZK_UNITY_BATCH_SIZE 8)
function(_zk_unity target)
  set(batchable)
  foreach(src IN LISTS ARGN)
    if(NOT src MATCHES "\\.cpp$" OR NOT IS_ABSOLUTE "${src}")
      continue()
    endif()
    string(FIND "${src}" "${CMAKE_CURRENT_SOURCE_DIR}/" in_folder)
    if(NOT in_folder EQUAL 0)
      continue()
    endif()
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
    get_source_file_property(opts ${src} COMPILE_OPTIONS)
    get_source_file_property(generated ${src} GENERATED)
    if(skip OR defs OR opts OR generated)
      continue()
    endif()
    file(STRINGS ${src} special
         REGEX "${ZK_HEAVY_INCLUDE_REGEX}|Q_OBJECT|#[ \t]*include[ \t]*\"(ui_.*\\.h|.*\\.moc)\"" LIMIT_COUNT 1)
    if(special)
      continue()
    endif()
    list(APPEND batchable ${src})
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity)
  set(index 0)
  set(batch 0)
  set(content "")
  foreach(src IN LISTS batchable)
    file(RELATIVE_PATH rel ${folder} ${src})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR index "${index} + 1")
    math(EXPR full "${index} % ${ZK_UNITY_BATCH_SIZE}")
    if(full EQUAL 0 OR index EQUAL count)
      set(unity ${folder}/unity_${batch}.cpp)
      file(CONFIGURE OUTPUT ${unity} CONTENT "// Generated: one unity batch of ${target}.\n${content}" @ONLY)
      target_sources(${target} PRIVATE ${unity})
      math(EXPR batch "${batch} + 1")
      set(content "")
    endif()
  endforeach()
  # Out of the target's own list, not marked header-only: source properties hold for the whole
  # folder, and another target there (a fuzz harness) may compile the same file by itself.
  get_target_property(sources ${target} SOURCES)
  list(REMOVE_ITEM sources ${batchable})
  set_property(TARGET ${target} PROPERTY SOURCES ${sources})
endfunction()

function(_zk_qt_target target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON AUTOUIC ON AUTORCC ON)
endfunction()

# zk_add_library(<name> [QT] [EIGEN] [UNITY] [SOURCES ...] [PUBLIC ...] [PRIVATE ...])
# Builds a shared library from include/ and src/ (globbed when SOURCES is not given), with an export
# header <name>/<name>_export.h defining <NAME>_EXPORT.
function(zk_add_library name)
  cmake_parse_arguments(A "QT;EIGEN;NO_UNITY" "EXPORT_BASE;EXPORT_DIR" "SOURCES;PUBLIC;PRIVATE;INCLUDE_DIRS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB_RECURSE A_SOURCES CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.hpp
         ${CMAKE_CURRENT_SOURCE_DIR}/src/*.h ${CMAKE_CURRENT_SOURCE_DIR}/src/*.ui
         ${CMAKE_CURRENT_SOURCE_DIR}/src/*.qrc ${CMAKE_CURRENT_SOURCE_DIR}/include/*.hpp
         ${CMAKE_CURRENT_SOURCE_DIR}/include/*.h)
  endif()
  list(FILTER A_SOURCES INCLUDE REGEX "\\.cpp$|\\.hpp$|\\.h$|\\.ui$|\\.qrc$")
  set(has_cpp FALSE)
  foreach(src IN LISTS A_SOURCES)
    if(src MATCHES "\\.cpp$")
      set(has_cpp TRUE)
    endif()
  endforeach()
  if(NOT has_cpp)
    message(STATUS "${name}: no sources yet, not built")
    return()
  endif()
  add_library(${name} SHARED ${A_SOURCES})
  if(NOT A_EXPORT_BASE)
    string(TOUPPER ${name} A_EXPORT_BASE)
  endif()
  if(NOT A_EXPORT_DIR)
    set(A_EXPORT_DIR ${name})
  endif()
  generate_export_header(${name} BASE_NAME ${A_EXPORT_BASE}
                         EXPORT_FILE_NAME ${CMAKE_CURRENT_BINARY_DIR}/include/${A_EXPORT_DIR}/${name}_export.h)
  target_include_directories(${name}
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/include>
           ${A_INCLUDE_DIRS}
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
  if(A_QT)
    _zk_qt_target(${name})
  endif()
  set(pch_args)
  if(A_QT)
    list(APPEND pch_args QT)
  endif()
  if(A_EIGEN)
    list(APPEND pch_args EIGEN)
  endif()
  _zk_pch(${name} ${pch_args})
  if(NOT A_NO_UNITY)
    _zk_unity(${name} ${A_SOURCES})
  endif()
endfunction()

# How every test program is compiled: test options, the shared test header and unity batches. Test
# files share most of what they instantiate (GoogleTest's printers and matchers, Eigen, Qt), so a
# batch of them costs little more than its largest file.
function(_zk_test_build_settings exe)
  target_compile_options(${exe} PRIVATE ${ZK_TEST_COMPILE_OPTIONS})
  _zk_pch(${exe} TESTS ${ARGN})
  get_target_property(sources ${exe} SOURCES)
  _zk_unity(${exe} ${sources})
endfunction()

# zk_add_tests(<target> [QT] [EIGEN] [SERIAL <gtest filter>] [SOURCES ...] [LINK ...])
# One test executable <target>_tests from tests/*.cpp, registered with CTest. It links zk_test_support
# (testing/zk_test_support: log capture and the body of main() for a tests/main.cpp of its own).
function(zk_add_tests target)
  if(NOT LUMORA_BUILD_TESTS)
    return()
  endif()
  if(NOT TARGET ${target})
    return()
  endif()
  cmake_parse_arguments(T "QT;EIGEN" "SERIAL" "SOURCES;LINK" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB_RECURSE T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.hpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.h
         ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.qrc)
  endif()
  set(exe ${target}_tests)
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${target} ${T_LINK} GTest::gmock GTest::gtest)
  if(TARGET zk_test_support)
    target_link_libraries(${exe} PRIVATE zk_test_support)
  endif()
  if(NOT "GTest::gtest_main" IN_LIST T_LINK AND NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/main.cpp)
    target_link_libraries(${exe} PRIVATE GTest::gtest_main)
  endif()
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
  # The data folder is an absolute path: it goes only to the files that use it, so that every other
  # file compiles to the same command in any clone and can come from the compiler cache.
  zk_define_for_users(ZK_TEST_DATA_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests/data" ${T_SOURCES})
  set(pch_args)
  if(T_QT)
    _zk_qt_target(${exe})
    list(APPEND pch_args QT)
  endif()
  if(T_EIGEN)
    list(APPEND pch_args EIGEN)
  endif()
  _zk_test_build_settings(${exe} ${pch_args})
  # Tests (and their listing) run through a launcher that starts a program again when the test
  # display refused its connection; CMake's GoogleTest module runs them through this property.
  set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/x-retry.sh)
  if(T_SERIAL)
    # SERIAL takes a GoogleTest filter of tests that share a file outside their temporary folders;
    # they never run at the same time as each other.
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "-${T_SERIAL}"
                         PROPERTIES ENVIRONMENT "LUMORA_TEST=1" TIMEOUT 600)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "${T_SERIAL}"
                         PROPERTIES ENVIRONMENT "LUMORA_TEST=1" TIMEOUT 600 RESOURCE_LOCK ${exe}_serial)
  else()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES ENVIRONMENT "LUMORA_TEST=1" TIMEOUT 600)
  endif()
endfunction()

# zk_add_plugin(<name> [SOURCES ...] [LINK ...]): a Qt plug-in module written to build/plugins.
function(zk_add_plugin name)
  cmake_parse_arguments(P "EIGEN" "" "SOURCES;LINK" ${ARGN})
  if(NOT P_SOURCES)
    file(GLOB_RECURSE P_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.ui
         ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc ${CMAKE_CURRENT_SOURCE_DIR}/*.json)
    list(FILTER P_SOURCES EXCLUDE REGEX "/tests/")
  endif()
  add_library(${name} MODULE ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LINK})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${LUMORA_PLUGIN_OUTPUT_DIRECTORY} PREFIX "")
  _zk_qt_target(${name})
  set(pch_args QT)
  if(P_EIGEN)
    list(APPEND pch_args EIGEN)
  endif()
  _zk_pch(${name} ${pch_args})
endfunction()

# zk_add_program(<name> [SOURCES ...] [LINK ...]): a Qt program written to build/bin.
function(zk_add_program name)
  cmake_parse_arguments(P "QT;EIGEN" "" "SOURCES;LINK" ${ARGN})
  if(NOT P_SOURCES)
    file(GLOB_RECURSE P_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/src/*.hpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.h ${CMAKE_CURRENT_SOURCE_DIR}/src/*.ui
         ${CMAKE_CURRENT_SOURCE_DIR}/src/*.qrc)
  endif()
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LINK})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  set(pch_args)
  if(P_QT)
    _zk_qt_target(${name})
    list(APPEND pch_args QT)
  endif()
  if(P_EIGEN)
    list(APPEND pch_args EIGEN)
  endif()
  _zk_pch(${name} ${pch_args})
endfunction()

# zk_add_benchmark(<name> SOURCES ... LINK ...): a Google Benchmark program in build/bin.
function(zk_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LINK} benchmark::benchmark benchmark::benchmark_main)
endfunction()
