#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>

class QDomDocument;
class QDomElement;

namespace zk::registration {

// Role of one scan in a registration and the constraints on its pose.
struct ZK_ALGORITHMS_EXPORT constraint_info
{
    enum flag : std::int32_t {
        moving_scan = 1,
        reference_scan = 2,
        fixed_vertical = 4,
        fixed_translation = 8,
        constrained_translation = 16,
        constrained_target = 32,
    };

    std::int32_t flags = moving_scan;
    double origin_horiz_confidence = 0.0;
    double origin_vert_confidence = 0.0;
    double target_horiz_confidence = 0.0;
    double target_vert_confidence = 0.0;
    std::int32_t constrained_target_index = -1;

    void parse_xml_node(const QDomElement& element);
    QDomElement write_xml_node(QDomDocument& doc) const;
    QString to_string() const;

    bool operator==(const constraint_info&) const = default;
};

// Every setting of the ICP registration; lengths in metres, angles in degrees.
struct ZK_ALGORITHMS_EXPORT icp_parameters
{
    std::uint32_t max_points_to_load = 0;
    std::uint32_t num_reference_control_points = 0;
    std::uint32_t min_corresponding_points = 0;
    double max_search_distance = 0.0;
    double min_search_distance = 0.0;
    std::uint32_t sufficient_corresponding_points = 0;
    std::int32_t min_iterations = 0;
    double min_error_change_percent = 0.0;
    double min_average_distance = 0.0;
    std::int32_t axis_buckets = 0;
    std::int32_t max_iterations = 0;
    double max_model_bounding_box_size = 0.0;
    constraint_info constraints;
    std::int32_t normal_cutoff = 0;
    std::int32_t min_bounding_box_overlap_percent = 0;
    bool discard_normals_verse = false;
    QString register_scan;
    QStringList reference_scans;

    void set_default();
    void set_constraints(bool fixed_vertical, bool fixed_translation);
    bool is_vertical_fixed() const;
    bool is_translation_fixed() const;

    // Values a file may hold but the registration cannot work with are replaced by the nearest
    // usable value (or the read default), each with a logged warning.
    void parse_node(const QDomElement& element);
    // The same replacements for values set in code (a search distance of 0 would never grow). The
    // order of the two search distances is left to the registration, which refuses it at once.
    void validate();
    QDomElement save_to_node(QDomDocument& doc) const;
    bool load_xml(const QString& path);
    bool save_xml(const QString& path) const;

    bool operator==(const icp_parameters&) const = default;
};

} // namespace zk::registration
