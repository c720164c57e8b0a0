#pragma once

#include <W5Core/Model.h>
#include <W5Core/w5core_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Triangles of a mesh or of a grid cloud bucketed in a uniform 3D grid, for distance and ray queries
// (".rtg": the triangles as arrays; the buckets are rebuilt on load). Const queries are thread-safe.
class W5CORE_EXPORT UniformTriangleGrid : public Model
{
    Q_OBJECT
public:
    struct query
    {
        Eigen::Vector3d closest = Eigen::Vector3d::Zero();
        double hit_distance = 0.0;
        std::int64_t triangle = -1;
    };

    explicit UniformTriangleGrid(QObject* parent = nullptr);
    ~UniformTriangleGrid() override;

    QString defaultSuffix() const override;

    // Copies the triangles of a TriangleMeshes (every sub-mesh, through its transform) or of a grid
    // cloud (two per cell whose four points are drawable), in global coordinates when useTransform.
    // layer is not used. Loads the model when needed; false when it has no triangles to give.
    bool setModel(Model* model, int layer, bool useTransform);
    // The triangles, three corners each, as they are bucketed.
    void setTriangles(std::vector<Eigen::Vector3d> corners);
    std::uint64_t getNumTriangles() const { return m_corners.size() / 3; }

    // The largest extent of the triangles' box.
    double range() const;
    Eigen::AlignedBox3d getLocalBoundingBox() const override { return m_box; }

    // Grid to query frame; queries then take and give points of that frame.
    void setTransform(const Eigen::Affine3d& transform);
    void setInverseTransform(const Eigen::Affine3d& inverse);

    // -1 when there is no triangle.
    double squared_distance(const Eigen::Vector3d& p, query& q) const;
    // Negative behind the nearest triangle's normal.
    double signed_squared_distance(const Eigen::Vector3d& p, query& q) const;
    // Also writes q.closest.
    double squared_distance_to_closest(const Eigen::Vector3d& p, query& q) const;
    // The whole line origin + t direction: the hit of least |t| (t in q.hit_distance).
    bool intersect_line(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, query& q) const;
    // The first hit strictly between the points; hits within a tolerance of `to` (relative to the
    // grid's range) do not count, so a ray that ends on the surface is not hidden by it.
    bool testIntersectionAndDistance(const Eigen::Vector3d& from, const Eigen::Vector3d& to, double& distance) const;

protected:
    bool readDescription(
        const QDomElement& root, const std::vector<array_record>& arrays, QString& error) override;
    void writeDescription(QDomDocument& doc, QDomElement& root, const save_context& ctx) const override;
    bool hasResidentBinaries() const override { return m_resident; }
    bool loadBinaries(const std::vector<array_record>& arrays, QString& error) override;
    void unloadBinaries() override;
    bool saveBinaries(save_context& ctx, QString& error) override;

private:
    void build();
    // One level of buckets: the fine cells, or the coarse ones that speed up queries far from any
    // triangle.
    struct level
    {
        double cellSize = 1.0;
        std::array<int, 3> cells { 0, 0, 0 };
        std::vector<std::uint32_t> start; // CSR: triangles of cell c are triangles[start[c] .. start[c + 1])
        std::vector<std::uint32_t> triangles;
        std::int64_t index(int x, int y, int z) const { return (std::int64_t(z) * cells[1] + y) * cells[0] + x; }
    };

    std::int64_t cellIndex(int x, int y, int z) const { return m_fine.index(x, y, z); }
    // Nearest triangle to a grid-frame point; -1 when none.
    std::int64_t nearest(const Eigen::Vector3d& p, Eigen::Vector3d& closest, double& squared) const;
    // Shells of cells of one level around p up to maxRadius; true when the answer is final.
    bool searchShells(const level& l, const Eigen::Vector3d& p, int maxRadius, std::int64_t& best,
        Eigen::Vector3d& closest, double& squared) const;
    // Cells along origin + t direction for t in [t0, t1], in order; visit returns false to stop.
    void walk(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, double t0, double t1,
        const std::function<bool(std::int64_t cell, double tEnter)>& visit) const;

    // Per triangle, its corners' box grown by a margin above the rounding of a closest point, relative
    // to the grid's origin and rounded outwards to single precision: a triangle whose box is farther
    // than the best distance so far cannot be nearer.
    struct triangle_box
    {
        std::array<float, 3> lo;
        std::array<float, 3> hi;
    };

    // Buckets one level with cells of the given size over the triangles' padded box.
    void fillLevel(level& l, double cellSize) const;
    // The coarse level, built by the first query that needs it (most queries near a surface never do).
    const level& coarseLevel() const;

    std::vector<Eigen::Vector3d> m_corners;
    std::unique_ptr<triangle_box[]> m_boxes;
    Eigen::AlignedBox3d m_box;
    Eigen::Vector3d m_span = Eigen::Vector3d::Zero(); // the padded box's sides
    Eigen::Vector3d m_origin = Eigen::Vector3d::Zero();
    level m_fine;
    mutable level m_coarse;
    mutable std::mutex m_coarseMutex;
    mutable std::atomic<bool> m_coarseBuilt { false };
    Eigen::Affine3d m_transform = Eigen::Affine3d::Identity();
    Eigen::Affine3d m_inverse = Eigen::Affine3d::Identity();
    std::uint64_t m_storedCount = 0;
    bool m_resident = true;
};
