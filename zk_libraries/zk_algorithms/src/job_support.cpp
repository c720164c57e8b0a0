#include "job_support.hpp"

#include <zk_utils/utils_error.hpp>

namespace zk::algorithms::detail {

std::error_code canceled_error()
{
    return zk::make_error_code(zk::utils_error::processing_canceled);
}

std::error_code failure_error()
{
    // Value 14 has no enumerator: the category answers it with its fallback "unknown error".
    return zk::make_error_code(static_cast<zk::utils_error>(14));
}

} // namespace zk::algorithms::detail
