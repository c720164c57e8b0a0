#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <random>
#include <utility>

class IndexedMesh;
class TriangleMeshes;
class UnstructuredPointCloud;

namespace zk::meshing {

// Samples a triangle mesh into a cloud on its surface: each point carries the normal of its triangle
// ("Inclination") and a colour ("Color"). Mode 0 draws an area-weighted number of samples; mode 1
// draws candidates and thins them so that no two kept points are closer than the radius.
class ZK_ALGORITHMS_EXPORT blue_noise_sampler : public QObject
{
    Q_OBJECT
public:
    struct parameters
    {
        // 0: Monte Carlo sampling only; 1: blue-noise sampling.
        std::int32_t sampling_method = 1;
        TriangleMeshes* mesh = nullptr; // not owned
        // Metres: the least distance between kept samples, and the cell edge of the neighbour search.
        float radius = 0.02f;
        // Samples to draw in mode 0; mode 1 overwrites it with its candidate count.
        std::int32_t number_of_samples = 1000000;
    };

    explicit blue_noise_sampler(QObject* parent = nullptr);
    ~blue_noise_sampler() override;

    const parameters& get_parameters() const { return m_parameters; }
    void set_parameters(const parameters& p) { m_parameters = p; }
    // The cloud of the last run that kept its result; owned by the sampler, may be null.
    UnstructuredPointCloud* result_cloud() const { return m_result_cloud; }

    // Failures are reported to the user and give false.
    bool sample_to_cloud();
    // Samples, saves the cloud to a new file at path and releases it. An existing file is never
    // overwritten.
    bool sample_to_cloud_and_save(const QString& path);
    // Read at the next progress step of a running call.
    void cancel() { m_cancel_requested = true; }

Q_SIGNALS:
    void progress_changed(int p);

private:
    struct spatial_hash_table;

    // Throws the user's text when the parameters cannot be sampled.
    void check_request() const;
    bool process();
    void monte_carlo_sampling();
    void blue_noise_sampling();
    void compute_cells();
    void enforce_blue_noise();
    void remove_candidates_near(std::uint32_t kept);
    void random_point_triangle(const float* a, const float* b, const float* c, float* out);
    std::pair<IndexedMesh*, unsigned> tr_index_2_imesh(unsigned global_triangle) const;
    void replace_result(UnstructuredPointCloud* cloud);
    void step_progress();
    // A uniform value in [0, 1) of 15 bits.
    float draw_15_bits();

    parameters m_parameters;
    UnstructuredPointCloud* m_result_cloud = nullptr;
    std::unique_ptr<spatial_hash_table> m_cells;
    std::int32_t m_progress_count = 0;
    float m_progress_step = 1.0f;
    bool m_cancel_requested = false;
    std::mt19937 m_random;
};

} // namespace zk::meshing
