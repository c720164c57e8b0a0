#pragma once
// Release assertions of the library: a broken invariant logs its condition and ends the process.
#include <zk_utils/release_assert.hpp>

#define ZK_ALG_ASSERT(condition) ZK_RELEASE_ASSERT(condition, ::zk::utils::assertion_kind::assertion)
