/*
 * Connects the error_codes enum to the standard std::error_code machinery. make_error_code() pairs
 * an enum value with the one category object, and that category turns the number back into a text
 * when message() is called.
 */
#include <zk_ambrel_camera_processing/error_codes.hpp>

#include <string>

namespace zk::ambrel_camera_processing {

namespace {

class camera_processing_error_category final : public std::error_category
{
public:
    const char* name() const noexcept override { return "zk_ambrel_camera_processing"; }

    std::string message(int code) const override
    {
        // Without a default label, compilers that check enum switches can point out an enumerator
        // that has no text.
        switch (static_cast<error_codes>(code)) {
        case error_codes::success:
            return "success";
        case error_codes::input_open_failed:
            return "the camera data file could not be opened";
        case error_codes::input_invalid:
            return "the file is not a camera data file";
        case error_codes::warpmap_open_failed:
            return "the warp map could not be opened";
        case error_codes::warpmap_invalid:
            return "the file is not a warp map";
        case error_codes::warpmap_read_failed:
            return "the warp map's header or planes are invalid";
        case error_codes::output_open_failed:
            return "the output camera data file could not be written";
        case error_codes::frame_read_failed:
            return "a frame could not be read in full";
        case error_codes::frame_write_failed:
            return "a frame could not be written";
        case error_codes::output_index_failed:
            return "no index could be made for the output (no frame written?)";
        case error_codes::output_folder_invalid:
            return "the output folder does not exist";
        case error_codes::input_index_invalid:
            return "the camera data file's index is invalid and could not be rebuilt";
        case error_codes::record_read_failed:
            return "a record named by the index could not be read";
        case error_codes::cancelled:
            return "cancelled";
        }
        // Reached for a number that matches no case, since an error_code can carry any int; the
        // number is kept in the text.
        return "unknown camera processing error " + std::to_string(code);
    }
};

} // namespace

const std::error_category& camera_processing_category() noexcept
{
    // Categories are compared by address, so every code must refer to this single object. As a
    // local static it is built on first use, even when that happens during the start-up of another
    // static, and concurrent first calls are synchronised.
    static const camera_processing_error_category category;
    return category;
}

std::error_code make_error_code(error_codes code) noexcept
{
    return { static_cast<int>(code), camera_processing_category() };
}

} // namespace zk::ambrel_camera_processing
