#pragma once
// The working state and the steps of the planar patch extractor; private to the library (and its
// tests, which drive the steps one by one).
#include <zk_algorithms/segmentation/planar_patches_extractor.hpp>

#include <QMutex>

#include <Eigen/Core>

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

class ProgressHandler;

namespace zk::segmentation {

inline constexpr std::uint64_t INVALID_INDEX = std::numeric_limits<std::uint64_t>::max();

struct vertex_id
{
    std::uint64_t patch_index = INVALID_INDEX;
    std::uint64_t vertex_index = INVALID_INDEX;
};

// One contour vertex of a patch, with its nearest vertices of two other patches that meet it at an
// angle.
struct patch_vertex
{
    vertex_id id;
    vertex_id closest_vertex_id;
    vertex_id second_closest_vertex_id;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

struct relation_among_patches;

struct patch_support_data
{
    std::uint64_t first_vertex = 0;
    std::vector<relation_among_patches*> relations;
};

struct line_2d
{
    Eigen::Vector2d origin = Eigen::Vector2d::Zero();
    Eigen::Vector2d direction = Eigen::Vector2d::Zero();
    // direction turned by +90 degrees
    Eigen::Vector2d normal = Eigen::Vector2d::Zero();
};

struct segment
{
    double start = 0.0;
    double end = 0.0;
};

// Two patches that meet at an angle: the line where their planes cross, in the cloud and in each
// patch's frame, and the pieces of it (parameters along line_origin + t * line_direction) that the
// sewn contours run along, sorted and disjoint.
struct ZK_ALGORITHMS_EXPORT relation_among_patches
{
    relation_among_patches(std::uint64_t patch1, std::uint64_t patch2);

    // The relation's line in the frame of one of its patches.
    const line_2d& line_in(std::uint64_t patch_index) const;
    bool collinear(const Eigen::Vector2d& point, std::uint64_t patch_index) const;
    // A and B on the line (3D); the piece between them joins the edge.
    void add_segment_to_edge(const Eigen::Vector3d& A, const Eigen::Vector3d& B);

    std::uint64_t patch1_index;
    std::uint64_t patch2_index;
    line_2d line_in_patch1;
    line_2d line_in_patch2;
    Eigen::Vector3d line_origin = Eigen::Vector3d::Zero();
    Eigen::Vector3d line_direction = Eigen::Vector3d::UnitX();
    std::vector<segment> edge;
};

// Orders relations by their patch pair; also looks pairs up directly.
struct relation_order
{
    using is_transparent = void;
    using key = std::pair<std::uint64_t, std::uint64_t>;
    static key key_of(const relation_among_patches* r) { return { r->patch1_index, r->patch2_index }; }
    bool operator()(const relation_among_patches* a, const relation_among_patches* b) const
    {
        return key_of(a) < key_of(b);
    }
    bool operator()(const relation_among_patches* a, const key& b) const { return key_of(a) < b; }
    bool operator()(const key& a, const relation_among_patches* b) const { return a < key_of(b); }
};

class planar_patches_extractor::impl
{
public:
    impl();
    ~impl();
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    // Forgets everything a previous run built.
    void reset();

    // Steps of process, in order.
    void region_growing_step(const QString& colorLayerName);
    void plane_fitting_contouring_step();
    void sew_patches_step();
    void compute_breaking_lines();
    void planar_patches_to_mesh_step();

    // Sewing.
    void init_patch_vertices_and_neighbors();
    void find_all_relationships_with_other_patches(std::uint64_t p);
    bool relation_already_exists(std::uint64_t p1, std::uint64_t p2) const;
    relation_among_patches* create_relation_among_patches(std::uint64_t p1, std::uint64_t p2);
    void fill_relation_data(relation_among_patches* relation);
    planar_patch simplify_patch_polygon_according_to_relations(std::uint64_t p);
    double distance_to_relation(
        const Eigen::Vector2d& point, std::uint64_t p, const relation_among_patches* relation) const;
    // The vertex v of p projected onto the relation's line, or the vertex itself (kept = true) when
    // the projection would break the contour.
    std::pair<Eigen::Vector2d, bool> point_on_line(std::uint64_t v, std::uint64_t p,
        const relation_among_patches* relation, const planar_patch& resultPatch) const;
    std::pair<Eigen::Vector2d, bool> corner_point(const relation_among_patches* relation,
        const relation_among_patches* cornerRelation, std::uint64_t p) const;
    bool has_morphological_errors(std::uint64_t v, std::uint64_t p, const Eigen::Vector2d& candidate,
        const planar_patch& resultPatch) const;
    bool patches_not_parallel(std::uint64_t p, std::uint64_t q) const;

    // Meshes and polylines.
    void save_polygon_as_polyline(const planar_patch& patch, const QString& name) const;
    std::unique_ptr<PolyLine> all_planar_patches_to_polyline() const;

    struct vertices_index;

    std::vector<std::unique_ptr<relation_among_patches>> m_relations;
    std::set<relation_among_patches*, relation_order> m_relations_set;
    std::vector<patch_support_data> m_patches_support_data;
    std::vector<patch_vertex> m_patch_vertices;
    QMutex m_mutex;
    parameters m_params;
    std::unique_ptr<UnstructuredPointCloud> m_upc;
    // Positions in the cloud's valid-point range, largest region first; each in growing order.
    std::vector<std::vector<std::uint32_t>> m_regions;
    std::vector<planar_patch> m_planar_patches;
    std::vector<planar_patch> m_sewed_planar_patches;
    std::vector<zk::color_rgb<unsigned char>> m_region_colors;
    std::unique_ptr<vertices_index> m_patch_vertices_index;
    double m_cos_sewing_angle = 1.0;
    std::unique_ptr<PolyLine> m_breaking_lines;
    std::unique_ptr<TriangleMeshes> m_intersecting_patches;
    std::unique_ptr<TriangleMeshes> m_non_intersecting_patches;
    std::unique_ptr<ProgressHandler> m_progress;
};

} // namespace zk::segmentation
