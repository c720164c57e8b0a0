/*
 * Hands out process-wide increasing numbers, starting at 2; the atomic keeps threads apart.
 */
#include <zk_utils/uuid.hpp>

#include <atomic>

namespace zk::utils {

std::uint64_t uuid::create_unique()
{
    static std::atomic<std::uint64_t> counter { 1 };
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace zk::utils
