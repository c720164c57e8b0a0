# libFuzzer harnesses of the file readers (option LUMORA_FUZZ), one per reader beside each library's
# tests in <lib>/fuzz/, each with a seed corpus in <lib>/fuzz/corpus/<harness>/ that the harness
# writes with the project's own writers when run as `<harness> --write-seeds=<folder>`.
#
# GCC cannot link -fsanitize=fuzzer, so the harnesses use the libFuzzer runtime of clang 14
# (libclang-rt-14-dev) with GCC's -fsanitize-coverage=trace-pc: testing/zk_fuzz/src/fuzz_coverage.c
# turns every __sanitizer_cov_trace_pc call into an edge counter in the section that libFuzzer reads
# as extra counters. The runtime's own __sanitizer_cov_trace_pc only reports that trace-pc is no
# longer supported and exits; it is made weak in a copy of the runtime, so that ours is linked.
#
# Build folder of its own (scripts/test.sh: build-fuzz/, target `fuzzers`), with address and
# undefined-behaviour sanitizers on the harness targets only: each harness compiles the reader
# sources it drives, so the sanitized build stays small. The platform readers (saved models, project
# files, PLY) need most of w5core and w5db: their harnesses link the libraries of the main build
# (LUMORA_FUZZ_MAIN_BUILD) and compile the reader sources they drive (INSTRUMENT) into the harness,
# where those copies, instrumented and sanitized, take the place of the library's (the harness exports
# them, and the library's calls across its own classes bind to the program's definitions first). The
# rest of the platform runs uninstrumented. LUMORA_FUZZ_INSTRUMENT_PLATFORM instead builds sanitized,
# instrumented copies of the whole libraries here (for long fuzzing sessions; that is most of the
# platform compiled a second time).
# CTest runs each harness once over its corpus (label "fuzz"): a regression run, not a fuzzing session;
# an input that runs longer than the harness's time-out fails it.

option(LUMORA_FUZZ "Build the libFuzzer harnesses of the readers, with sanitizers" OFF)

if(NOT LUMORA_FUZZ)
  function(zk_add_fuzzer)
  endfunction()
  function(zk_add_sanitized_test)
  endfunction()
  return()
endif()

option(LUMORA_FUZZ_INSTRUMENT_PLATFORM "Build w5core and w5db sanitized and instrumented for the harnesses" OFF)
set(LUMORA_FUZZ_MAIN_BUILD "${PROJECT_SOURCE_DIR}/build" CACHE PATH
    "Main build folder whose w5core and w5db the platform harnesses link")

file(GLOB _zk_fuzz_runtimes /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a
     /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
list(GET _zk_fuzz_runtimes 0 _zk_fuzz_first)
set(ZK_LIBFUZZER_RUNTIME "${_zk_fuzz_first}" CACHE FILEPATH "libFuzzer runtime archive (with main)")
if(NOT EXISTS "${ZK_LIBFUZZER_RUNTIME}")
  message(FATAL_ERROR "LUMORA_FUZZ needs libFuzzer's runtime (Debian package libclang-rt-14-dev)")
endif()

# Line tables only (-g1, as the main build): enough for the sanitizers' reports, a fifth cheaper to
# compile than full debug information.
set(ZK_FUZZ_COMPILE_FLAGS -O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined
    -fno-sanitize-recover=undefined)
set(ZK_FUZZ_LINK_FLAGS -fsanitize=address,undefined)

set(_zk_fuzz_runtime_copy ${CMAKE_BINARY_DIR}/fuzz/libzk_libfuzzer.a)
add_custom_command(OUTPUT ${_zk_fuzz_runtime_copy}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
  COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc ${ZK_LIBFUZZER_RUNTIME} ${_zk_fuzz_runtime_copy}
  DEPENDS ${ZK_LIBFUZZER_RUNTIME}
  COMMENT "libFuzzer runtime with a replaceable trace-pc callback")
add_custom_target(zk_libfuzzer_runtime DEPENDS ${_zk_fuzz_runtime_copy})
add_library(zk_libfuzzer STATIC IMPORTED)
set_target_properties(zk_libfuzzer PROPERTIES IMPORTED_LOCATION ${_zk_fuzz_runtime_copy})
add_dependencies(zk_libfuzzer zk_libfuzzer_runtime)

set(_zk_fuzz_dir ${PROJECT_SOURCE_DIR}/testing/zk_fuzz)
# The coverage callback itself must not be instrumented.
add_library(zk_fuzz_coverage OBJECT ${_zk_fuzz_dir}/src/fuzz_coverage.c)
add_library(zk_fuzz_support STATIC ${_zk_fuzz_dir}/src/fuzz_support.cpp)
target_include_directories(zk_fuzz_support PUBLIC ${_zk_fuzz_dir}/include)
target_compile_options(zk_fuzz_support PRIVATE ${ZK_FUZZ_COMPILE_FLAGS})

add_custom_target(fuzzers)
add_custom_target(sanitized_tests)
add_custom_target(fuzz_seeds)
enable_testing()

# Sanitizer and coverage flags on the platform libraries the harnesses named
# (LUMORA_FUZZ_INSTRUMENT_PLATFORM), once every library target exists.
function(_zk_fuzz_instrument_platform)
  get_property(libs GLOBAL PROPERTY ZK_FUZZ_PLATFORM_LIBS)
  list(REMOVE_DUPLICATES libs)
  foreach(lib IN LISTS libs)
    target_compile_options(${lib} PRIVATE ${ZK_FUZZ_COMPILE_FLAGS} -fsanitize-coverage=trace-pc)
    target_link_options(${lib} PRIVATE ${ZK_FUZZ_LINK_FLAGS})
  endforeach()
endfunction()
if(LUMORA_FUZZ_INSTRUMENT_PLATFORM)
  cmake_language(DEFER CALL _zk_fuzz_instrument_platform)
endif()

# _zk_fuzz_objects(<var> SOURCES <platform sources> PLATFORM <libraries> LINK <libs>)
# The objects of platform sources compiled with the sanitizers and the coverage callback, once for
# every harness and sanitized test that names them (the first one's PLATFORM and LINK give their
# include folders and definitions: the libraries' private ones too).
function(_zk_fuzz_objects out)
  cmake_parse_arguments(O "" "" "SOURCES;PLATFORM;LINK" ${ARGN})
  set(objects)
  foreach(src IN LISTS O_SOURCES)
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH id ${PROJECT_SOURCE_DIR} ${src})
    string(MAKE_C_IDENTIFIER "zk_fuzz_${id}" obj)
    if(NOT TARGET ${obj})
      add_library(${obj} OBJECT ${src})
      target_compile_options(${obj} PRIVATE ${ZK_FUZZ_COMPILE_FLAGS} -fsanitize-coverage=trace-pc)
      foreach(lib IN LISTS O_PLATFORM)
        target_include_directories(${obj} PRIVATE $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>
                                   $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
        target_compile_definitions(${obj} PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_DEFINITIONS>)
      endforeach()
      target_link_libraries(${obj} PRIVATE ${O_LINK})
    endif()
    list(APPEND objects $<TARGET_OBJECTS:${obj}>)
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()

# zk_add_fuzzer(<name> SOURCES <harness and reader sources> [INCLUDE_FROM <targets>] [LINK <libs>]
#               [PLATFORM <w5core/w5db targets>] [INSTRUMENT <sources of the PLATFORM libraries>]
#               [DICTIONARY <file>])
# A harness in build-fuzz/fuzz/<name> and the CTest test fuzz.<name> that runs it once over
# fuzz/corpus/<name>/ of the calling folder. INCLUDE_FROM takes include folders (not the code) of
# library targets whose sources are compiled into the harness; PLATFORM links w5core or w5db as
# described above, INSTRUMENT names the sources of those libraries (relative to the calling folder or
# absolute) that the harness compiles itself, with the private include folders and definitions of
# the PLATFORM and INCLUDE_FROM libraries; a sanitized test of the same reader names them as its
# INSTRUMENTED sources, so that they are compiled once for both. DICTIONARY is a libFuzzer dictionary, copied beside the harness as <name>.dict (run
# it with -dict=fuzz/<name>.dict); without it, fuzz/<name>.dict of the calling folder is, if it exists.
# TIMEOUT is the seconds one input may take in the regression run (libFuzzer's -timeout, default
# ZK_FUZZ_INPUT_TIMEOUT): an input that makes a reader slow fails the run as a crash does.
set(ZK_FUZZ_INPUT_TIMEOUT 30 CACHE STRING "Seconds one corpus input may take in the harnesses' regression runs")
function(zk_add_fuzzer name)
  cmake_parse_arguments(F "" "DICTIONARY;TIMEOUT" "SOURCES;INCLUDE_FROM;LINK;PLATFORM;INSTRUMENT" ${ARGN})
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT ${ZK_FUZZ_INPUT_TIMEOUT})
  endif()
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT F_DICTIONARY AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.dict)
    set(F_DICTIONARY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.dict)
  endif()
  if(LUMORA_FUZZ_INSTRUMENT_PLATFORM)
    set(F_INSTRUMENT) # the whole libraries are instrumented
  endif()
  _zk_fuzz_objects(instrumented SOURCES ${F_INSTRUMENT} PLATFORM ${F_PLATFORM} ${F_INCLUDE_FROM} LINK ${F_LINK})
  add_executable(${name} ${F_SOURCES} ${instrumented})
  if(F_DICTIONARY)
    configure_file(${F_DICTIONARY} ${CMAKE_BINARY_DIR}/fuzz/${name}.dict COPYONLY)
  endif()
  target_compile_options(${name} PRIVATE ${ZK_FUZZ_COMPILE_FLAGS} -fsanitize-coverage=trace-pc)
  target_link_options(${name} PRIVATE ${ZK_FUZZ_LINK_FLAGS})
  foreach(lib IN LISTS F_INCLUDE_FROM)
    target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>)
  endforeach()
  foreach(lib IN LISTS F_PLATFORM)
    if(LUMORA_FUZZ_INSTRUMENT_PLATFORM)
      set_property(GLOBAL APPEND PROPERTY ZK_FUZZ_PLATFORM_LIBS ${lib})
      target_link_libraries(${name} PRIVATE ${lib})
    elseif(LUMORA_FUZZ_MAIN_BUILD STREQUAL CMAKE_BINARY_DIR)
      target_link_libraries(${name} PRIVATE ${lib}) # the fuzz targets are part of the main build
    else()
      target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
      target_link_libraries(${name} PRIVATE ${LUMORA_FUZZ_MAIN_BUILD}/lib/lib${lib}.so)
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE zk_fuzz_support ${F_LINK} zk_fuzz_coverage zk_libfuzzer)
  # Instrumented shared libraries call the coverage callback of the program.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz ENABLE_EXPORTS ON)
  add_dependencies(fuzzers ${name})
  add_custom_target(${name}_seeds COMMAND ${name} --write-seeds=${corpus} DEPENDS ${name}
                    COMMENT "Seed corpus of ${name}")
  add_dependencies(fuzz_seeds ${name}_seeds)
  # -runs=0: every corpus file once, then stop. Leaks are left to the unit tests: the readers run on
  # Qt, whose caches live until the process ends. -detect_leaks=0 only turns off libFuzzer's check
  # after each input; LeakSanitizer's own check at exit is turned off by ASAN_OPTIONS.
  add_test(NAME fuzz.${name}
           COMMAND ${name} -runs=0 -detect_leaks=0 -timeout=${F_TIMEOUT}
                   -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/${name}- ${corpus})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300
                       ENVIRONMENT "QT_QPA_PLATFORM=offscreen;UBSAN_OPTIONS=print_stacktrace=1;ASAN_OPTIONS=detect_leaks=0")
endfunction()

# zk_add_sanitized_test(<name> SOURCES <test and library sources> [FILTER <gtest filter>]
#                       [PLATFORM <libraries of the main build>] [LINK <libs>]
#                       [INSTRUMENTED <sources of the PLATFORM libraries>])
# A GoogleTest program for code whose faults show under the sanitizers only (threads, object
# lifetimes): the named sources, among them the library code under test, compiled with the
# sanitizers and linked to the main build's libraries as they are, so that it costs a few files
# instead of a sanitized build of the library and everything below it. Its own copies of the
# library classes take the place of the main build's. INSTRUMENTED library sources are the objects
# the fuzz harnesses compile too (zk_add_fuzzer's INSTRUMENT), built once for both. Target
# `sanitized_tests` builds every one; CTest runs each once (label "sanitized").
function(zk_add_sanitized_test name)
  cmake_parse_arguments(S "" "FILTER" "SOURCES;PLATFORM;LINK;INSTRUMENTED" ${ARGN})
  find_package(GTest CONFIG QUIET)
  if(NOT GTest_FOUND)
    message(WARNING "${name} needs GoogleTest (libgtest-dev): not built")
    return()
  endif()
  set(support ${PROJECT_SOURCE_DIR}/testing/zk_test_support)
  _zk_fuzz_objects(instrumented SOURCES ${S_INSTRUMENTED} PLATFORM ${S_PLATFORM} LINK ${S_LINK})
  add_executable(${name} ${S_SOURCES} ${instrumented} ${support}/src/test_main.cpp)
  if(instrumented)
    target_link_libraries(${name} PRIVATE zk_fuzz_coverage) # the callback of the instrumented objects
  endif()
  set_target_properties(${name} PROPERTIES AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sanitized)
  target_compile_options(${name} PRIVATE ${ZK_FUZZ_COMPILE_FLAGS})
  target_link_options(${name} PRIVATE ${ZK_FUZZ_LINK_FLAGS})
  target_compile_definitions(${name} PRIVATE ZK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests
                             ${support}/include)
  foreach(lib IN LISTS S_PLATFORM)
    target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    target_link_libraries(${name} PRIVATE ${LUMORA_FUZZ_MAIN_BUILD}/lib/lib${lib}.so)
  endforeach()
  target_link_libraries(${name} PRIVATE ${S_LINK} GTest::gtest)
  add_dependencies(sanitized_tests ${name})
  set(filter)
  if(S_FILTER)
    set(filter --gtest_filter=${S_FILTER})
  endif()
  add_test(NAME sanitized.${name} COMMAND ${name} ${filter})
  # The GL driver and Qt's platform plug-ins keep allocations until exit (testing/sanitizers/lsan.supp).
  # The driver has no frame pointers and is unloaded before the leak report: only the slow unwinder
  # records its frames at the allocation, so that the suppressions can match them.
  set_tests_properties(sanitized.${name} PROPERTIES LABELS sanitized TIMEOUT 600
                       ENVIRONMENT "LUMORA_TEST=1;UBSAN_OPTIONS=print_stacktrace=1;ASAN_OPTIONS=fast_unwind_on_malloc=0;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/sanitizers/lsan.supp:print_suppressions=0")
endfunction()
