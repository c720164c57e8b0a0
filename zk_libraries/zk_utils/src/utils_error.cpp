/*
 * Makes utils_error usable as a std::error_code. make_error_code pairs the enum's number with the
 * single category object, which supplies the text for messages and maps several values to portable
 * std::errc conditions. Callers can therefore test for a general cause without knowing the enum.
 */
#include <zk_utils/utils_error.hpp>

#include <string>

namespace zk {

namespace {

class utils_error_category final : public std::error_category
{
public:
    const char* name() const noexcept override { return "zk_utils_error"; }

    std::string message(int value) const override
    {
        // No default label, so a compiler can point out an enumerator that lacks a text; numbers
        // outside the enum reach the final return.
        switch (static_cast<utils_error>(value)) {
        case utils_error::no_error:
            return "no error";
        case utils_error::file_not_found:
            return "file was not found at given path";
        case utils_error::parse_failed:
            return "failed to parse file";
        case utils_error::already_exists:
            return "failed to parse file";
        case utils_error::directory_path_empty:
            return "directory path is empty";
        case utils_error::directory_not_found:
            return "directory not found";
        case utils_error::directory_not_empty:
            return "directory is not empty";
        case utils_error::invalid_panorama_size:
            return "invalid panorama image size";
        case utils_error::invalid_projection_matrix:
            return "invalid projection matrix";
        case utils_error::object_creation_failed:
            return "failed to create win32 object instance";
        case utils_error::invalid_argument:
            return "provided invalid argument";
        case utils_error::processing_canceled:
            return "processing canceled";
        case utils_error::wrong_data_size:
            return "data size is wrong or not expected";
        case utils_error::decoding_failed:
            return "decoding of data failed";
        }
        return "unknown error";
    }

    // Used when a code is compared with a std::errc: both already_exists and directory_not_empty
    // equal file_exists. Values not listed, no_error included, remain conditions of this category.
    std::error_condition default_error_condition(int value) const noexcept override
    {
        switch (static_cast<utils_error>(value)) {
        case utils_error::file_not_found:
            return std::errc::no_such_file_or_directory;
        case utils_error::parse_failed:
            return std::errc::invalid_argument;
        case utils_error::already_exists:
            return std::errc::file_exists;
        case utils_error::directory_not_empty:
            return std::errc::file_exists;
        case utils_error::wrong_data_size:
            return std::errc::invalid_argument;
        case utils_error::decoding_failed:
            return std::errc::io_error;
        default:
            return std::error_condition(value, *this);
        }
    }
};

// Categories compare by address, so every code must refer to this one object.
const utils_error_category the_utils_error_category;

} // namespace

std::error_code make_error_code(utils_error e) noexcept
{
    return { static_cast<int>(e), the_utils_error_category };
}

} // namespace zk
