#pragma once
// Signed distances of a cloud to a reference cloud with normals: around each inspecting point the K
// nearest reference points are taken, every triple of them is a local triangle whose normal is the
// mean of its three point normals, and the distance to the nearest of them is signed by that normal.
#include <zk_algorithms/zk_algorithms_export.h>

#include <Eigen/Core>
#include <QObject>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class UnstructuredPointCloud;

namespace zk::algorithms {

class ZK_ALGORITHMS_EXPORT c2c_inspection : public QObject
{
    Q_OBJECT

public:
    struct parameters
    {
        QString inspecting_model_path;
        QString reference_model_path;
        std::size_t neighborhood_size = 3;
    };

    // One candidate surface element around an inspecting point.
    struct insp_triangle
    {
        std::array<std::int64_t, 3> indices { 0, 0, 0 }; // positions in the neighbour list
        std::array<Eigen::Vector3f, 3> vertices;
        Eigen::Vector3d normal = Eigen::Vector3d::Zero(); // mean of the three normals, as summed
    };

    explicit c2c_inspection(QObject* parent = nullptr);
    ~c2c_inspection() override;

    void set_inspection_parameters(const parameters& p) { m_parameters = p; }
    parameters& inspection_parameters() { return m_parameters; }

    // Loads both clouds and fills the distance map; failures are thrown as a translated QString.
    void process();

    const std::vector<float>& distance_map() const { return m_distance_map; }
    float sentinel_value() const { return m_sentinel_distance; }
    // The clouds of the last run stay owned by this object until the next run or its destruction.
    UnstructuredPointCloud* inspecting_model() const { return m_inspecting_model.get(); }

private:
    std::vector<insp_triangle> get_triangle_list(
        const std::vector<Eigen::Vector3f>& positions, const std::vector<Eigen::Vector3d>& normals) const;

    std::unique_ptr<UnstructuredPointCloud> m_inspecting_model;
    std::unique_ptr<UnstructuredPointCloud> m_reference_model;
    float m_sentinel_distance;
    std::vector<float> m_distance_map;
    parameters m_parameters;
};

} // namespace zk::algorithms
