#pragma once
#include <zk_utils/flags.hpp>

#include <cstdint>

namespace zk::registration {

// Bits of a scan's role and pose constraints in a registration; the values match constraint_info::flag.
enum class constraint_type : std::uint32_t {
    MOVING_SCAN = 1,
    REFERENCE_SCAN = 2,
    FIXED_VERTICAL = 4,
    FIXED_TRANSLATION = 8,
    CONSTRAINED_TRANSLATION = 16,
    CONSTRAINED_TARGET = 32,
    SCAN_NOT_USED = 64,
};

using constraint_flags = zk::utils::flags<constraint_type>;

} // namespace zk::registration
