#pragma once

#include <W5Db/w5db_export.h>

#include <system_error>

namespace zk::db {

// Errors of opening, saving and locking a project file.
enum class project_error : int {
    file_not_found = 1,
    not_a_project_file = 2,
    unsupported_version = 3,
    malformed_content = 4,
    io_error = 5,
    locked_by_other_program = 6,
};

// Category name "w5db_project_error".
W5DB_EXPORT const std::error_category& project_category() noexcept;
W5DB_EXPORT std::error_code make_error_code(project_error error) noexcept;

} // namespace zk::db

template<> struct std::is_error_code_enum<zk::db::project_error> : std::true_type
{
};
