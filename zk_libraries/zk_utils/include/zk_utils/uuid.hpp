#pragma once
#include <zk_utils/zk_utils_export.h>

#include <cstdint>

namespace zk::utils {

class ZK_UTILS_EXPORT uuid
{
public:
    static constexpr std::uint64_t invalid_uuid = 0;

    // A process-wide id, one greater than the previous one; the first is 2. Lock-free and thread-safe.
    static std::uint64_t create_unique();
};

} // namespace zk::utils
