#pragma once
// What the job-style filters take and give: a cloud in their parameter record, a job handler for
// progress and stop requests (may be null), and the same cloud or an error code as result.
#include <tl/expected.hpp>

#include <system_error>

class Model;
class UnstructuredPointCloud;
namespace zk::job_system {
class job_handler;
}

namespace zk::filters {

using filter_result = tl::expected<Model*, std::error_code>;

} // namespace zk::filters
