#pragma once
#include <zk_ambrel_camera_processing/error_codes.hpp>
#include <zk_ambrel_camera_processing/progress_observer_base.hpp>
#include <zk_ambrel_camera_processing/zk_ambrel_camera_processing_export.h>

#include <QtCore/QString>

#include <filesystem>

namespace zk::ambrel_camera_processing {

// Copies the frames of the camera data file inputPath that decode and pass the chosen tests (solid,
// duplicate) into outputPath, keeping their times; with warping each written frame is re-projected
// with the warp map at warpMapPath and re-encoded as JPEG. Builds the output's index beside it and,
// with writeFlags, "filter_flags_scamraw.json" in outputFolder. Works in batches of batchSize frames,
// decoding and testing each batch on Qt's global thread pool. Blocks until done; observer may be null.
ZK_AMBREL_CAMERA_PROCESSING_EXPORT error_codes filter_scamraw_multithread(const QString& inputPath,
    const QString& outputPath, const QString& outputFolder, bool solid, bool duplicate, bool warping,
    const std::filesystem::path& warpMapPath, progress_observer_base* observer, int batchSize,
    bool writeFlags);

} // namespace zk::ambrel_camera_processing
