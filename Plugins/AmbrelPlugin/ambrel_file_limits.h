#pragma once
// The largest sizes of the small files of a workspace and an acquisition that the plug-in reads: far
// above what such a file holds, far below what would stall the program or swell its memory. A file
// over its limit, or one that is no regular file, is refused with the reason logged.

#include <QtCore/QtGlobal>

namespace ambrel_limits {

inline constexpr qint64 mib = qint64(1) << 20;

inline constexpr qint64 acquisition_config_bytes = 16 * mib;  // "config.json"
inline constexpr qint64 image_timestamps_bytes = 64 * mib;    // "timestamps.log": a million images
inline constexpr qint64 filter_flags_bytes = mib;             // "filter_flags_scamraw.json"
inline constexpr qint64 pose_file_bytes = mib;                // a control-point set's pose
inline constexpr qint64 workspace_document_bytes = 256 * mib; // the workspace's "ws_info.json"
inline constexpr qint64 export_document_bytes = 64 * mib;     // an export's "info.json"
inline constexpr qint64 tags_file_bytes = 64 * mib;           // an acquisition's tags
inline constexpr qint64 lock_file_bytes = 4096;               // the workspace's "lock.txt": a process id
inline constexpr qint64 trajectory_text_bytes = 1024 * mib;   // a trajectory text, read line by line
inline constexpr qint64 camera_preset_bytes = 16 * mib;       // the panoramic head's calibration

} // namespace ambrel_limits
