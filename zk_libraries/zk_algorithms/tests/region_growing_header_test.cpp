// The region-growing header first and alone: what it pulls in is what every user of it compiles.
#include <zk_algorithms/segmentation/region_growing.hpp>

#ifdef NANOFLANN_VERSION
constexpr bool rgh_pulls_the_search_library = true;
#else
constexpr bool rgh_pulls_the_search_library = false;
#endif

#include <gtest/gtest.h>

namespace {

// The library links its k-d tree privately; its users must not need its header.
TEST(region_growing_header, keeps_the_search_library_to_the_library)
{
    EXPECT_FALSE(rgh_pulls_the_search_library);
}

} // namespace
