#include "job_support.hpp"

#include <zk_utils/error.hpp>

namespace zk::algorithms::detail {

std::error_code canceled_error()
{
    return zk::make_error_code(static_cast<zk::utils_error>(11));
}

std::error_code failure_error()
{
    return zk::make_error_code(static_cast<zk::utils_error>(14));
}

} // namespace zk::algorithms::detail
