#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <W5Core/Thread.h>

#include <tl/expected.hpp>

#include <QString>

#include <cstdint>
#include <system_error>
#include <vector>

class GridPointCloud;

namespace zk::features {

// Finds flat circular targets of known diameters in an organised scan from one of its colour layers
// and appends them to the scan's targets, then saves and unloads the scan. Runs on the caller's
// thread; the thread base only carries the progress reports.
class ZK_ALGORITHMS_EXPORT targets_detector : public W5Thread
{
    Q_OBJECT
public:
    struct parameters
    {
        GridPointCloud* cloud = nullptr;
        std::vector<float> diameters;
        std::int32_t colorIndex = 0;
        // Prefer the layer named "Color" when the scan has one.
        bool useColorLayer = false;
        // Write the intermediate images into the debug folder.
        bool debugMode = false;
        std::int32_t edgesThresh = 60;
        float edgesMult = 2.5f;
        float diameterToleranceHigh = 0.1f;
        float diameterToleranceLow = 0.03f;
        float approximationError = 2.5f; // pixels
        std::int32_t minPoints = 5;
        float varianceThreshold = 10.0f;
        float meanThreshold = 46.0f; // carried, read by no step
        float gain = 1.0f;
        float bias = 30.0f;
    };

    // An accepted ellipse: its centre in the image and the 3-D centroid of its arc.
    struct target_candidate
    {
        float cx = 0.0f;
        float cy = 0.0f;
        float x = 0.0f;
        float y = 0.0f;
        float z = 0.0f;
    };

    targets_detector();
    ~targets_detector() override;

    // Errors: wrong_parameters, color_layer_missing, targets_not_found, and failed_to_save_scan when the
    // scan cannot be saved with its new targets; the scan is unchanged then (and stays loaded).
    tl::expected<void, std::error_code> process(parameters params);

    // The per-user folder of the parameter file "TargetsDetectorParameters.xml" and the debug images;
    // empty (no parameter file, no debug images) when there is no per-user data folder.
    static QString debug_folder();
    // That folder under a per-user data folder; empty without one.
    static QString debug_folder(const QString& per_user_data);
    // Attributes present in the file replace the fields debugMode to bias of `params`; the others keep
    // their values. False (with a log line) when the file cannot be opened or parsed.
    static bool read_parameters_file(const QString& path, parameters& params);
    // The same from the text of such a file (as the pre-processing settings keep it); an empty text
    // changes nothing. False (with a log line) when the text does not parse.
    static bool read_parameters(const QString& text, parameters& params);
    // Candidates closer than 2 * sqrt(2) pixels are replaced by their mean, pass after pass, until a
    // pass changes nothing.
    static std::vector<target_candidate> merge_candidates(std::vector<target_candidate> candidates);

private:
    GridPointCloud* m_cloud = nullptr;
};

} // namespace zk::features
