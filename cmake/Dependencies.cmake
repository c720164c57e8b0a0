# One find of each dependency. A missing one stops the configure step with the Debian package
# to install (scripts/install-deps.sh installs them all).
include_guard(GLOBAL)

macro(zk_require found_var package)
  if(NOT ${found_var})
    message(FATAL_ERROR "Missing dependency: install the Debian package '${package}' (scripts/install-deps.sh installs every dependency).")
  endif()
endmacro()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

find_package(Qt5 5.15 QUIET COMPONENTS Core Gui Widgets Xml Concurrent OpenGL Svg Network Help Test DBus)
zk_require(Qt5_FOUND "qtbase5-dev libqt5opengl5-dev libqt5svg5-dev qttools5-dev")
find_package(Qt5LinguistTools QUIET)
# Qt Test defines the build folder's absolute path for QFINDTESTDATA, which no test uses; it would
# make every test file's command differ between clones and miss the compiler cache.
if(TARGET Qt5::Test)
  get_property(_qt_test_defs TARGET Qt5::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS)
  list(FILTER _qt_test_defs EXCLUDE REGEX "^QT_TESTCASE_BUILDDIR=")
  set_property(TARGET Qt5::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS ${_qt_test_defs})
endif()

find_package(fmt CONFIG QUIET)
zk_require(fmt_FOUND libfmt-dev)

find_package(Eigen3 3.3 CONFIG QUIET)
zk_require(Eigen3_FOUND libeigen3-dev)

find_package(TBB CONFIG QUIET)
zk_require(TBB_FOUND libtbb-dev)

find_package(Snappy CONFIG QUIET)
zk_require(Snappy_FOUND libsnappy-dev)

# Debian's nanoflann 1.4.3 reports itself as 1.4.2: ask for no version.
find_package(nanoflann CONFIG QUIET)
zk_require(nanoflann_FOUND libnanoflann-dev)

find_package(nlohmann_json CONFIG QUIET)
zk_require(nlohmann_json_FOUND nlohmann-json3-dev)

find_package(RapidJSON CONFIG QUIET)
zk_require(RapidJSON_FOUND rapidjson-dev)
if(NOT TARGET RapidJSON::RapidJSON)
  add_library(RapidJSON::RapidJSON INTERFACE IMPORTED)
  set_target_properties(RapidJSON::RapidJSON PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${RapidJSON_INCLUDE_DIRS}${RAPIDJSON_INCLUDE_DIRS}")
endif()

find_package(CLI11 CONFIG QUIET)
zk_require(CLI11_FOUND libcli11-dev)

find_package(CURL QUIET)
zk_require(CURL_FOUND libcurl4-openssl-dev)

find_package(Boost 1.74 QUIET)
zk_require(Boost_FOUND libboost-dev)

find_package(OpenCV 4 QUIET COMPONENTS core imgproc imgcodecs calib3d features2d flann stitching)
zk_require(OpenCV_FOUND libopencv-dev)

find_package(Ceres CONFIG QUIET)
zk_require(Ceres_FOUND libceres-dev)

list(APPEND CMAKE_MODULE_PATH /usr/lib/x86_64-linux-gnu/cmake/OpenVDB /usr/lib/cmake/OpenVDB)
find_package(OpenVDB QUIET)
zk_require(OpenVDB_FOUND libopenvdb-dev)

find_package(OpenMesh CONFIG QUIET)
zk_require(OpenMesh_FOUND libopenmesh-dev)

find_package(CGAL CONFIG QUIET)
zk_require(CGAL_FOUND libcgal-dev)

# Geodesy (UTM, geocentric) from projection strings: no database and no network needed.
find_package(PROJ CONFIG QUIET)
zk_require(PROJ_FOUND libproj-dev)

find_package(ZLIB QUIET)
zk_require(ZLIB_FOUND zlib1g-dev)

find_package(OpenGL QUIET COMPONENTS OpenGL)
zk_require(OpenGL_FOUND libglu1-mesa-dev)

if(LUMORA_BUILD_TESTS)
  find_package(GTest CONFIG QUIET)
  zk_require(GTest_FOUND "libgtest-dev libgmock-dev")
endif()
if(LUMORA_BUILD_BENCH)
  find_package(benchmark CONFIG QUIET)
  zk_require(benchmark_FOUND libbenchmark-dev)
endif()
