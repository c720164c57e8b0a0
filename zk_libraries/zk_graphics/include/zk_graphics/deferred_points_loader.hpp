#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <QObject>

#include <cstdint>
#include <memory>
#include <vector>

class UnstructuredPointCloudItem;

namespace zk::graphics {

// Keeps the books of the GPU point budget: clouds are cut into chunks of at most 200000 points,
// loaded in breadth-first midpoint order, each cloud up to the share of its points that the budget
// allows. The budget is the setting "MaxPointsToLoadInGPU" of group "GraphicsSettings".
class ZK_GRAPHICS_EXPORT deferred_points_loader : public QObject
{
    Q_OBJECT
public:
    static constexpr std::uint64_t DEFAULT_MAX_POINTS_TO_LOAD_IN_GPU = 50000000;
    static constexpr std::uint64_t MAX_POINTS_PER_CHUNK = 200000;

    struct buffer_info
    {
        std::uint64_t num_points = 0;
        std::uint64_t index = 0;
    };
    struct chunk_to_load
    {
        const QObject* cloud = nullptr;
        std::uint64_t num_buffers = 0;
        buffer_info buffer;
    };
    struct buffers_to_unload
    {
        const QObject* cloud = nullptr;
        std::uint64_t num_buffers_to_unload = 0;
    };

    deferred_points_loader();
    ~deferred_points_loader() override;

    // After the cloud got fresh resources and drawable indexes: its drawable points divided by its
    // subsampling are registered.
    void cloud_is_dirty(UnstructuredPointCloudItem* cloud);
    // The same with the count given (drawable points after subsampling).
    void cloud_is_dirty(const QObject* cloud, std::uint64_t points);
    void remove_cloud(const QObject* cloud);
    void chunk_has_been_loaded();
    chunk_to_load next_chunk_to_load() const;
    bool everything_loaded() const;
    // 0 when there is nothing to load.
    float loaded_fraction() const;
    const std::vector<buffers_to_unload>& buffers_to_unload_list() const;
    void clear_buffers_to_unload();
    // Throws std::out_of_range for a cloud that is not registered.
    float cloud_loaded_fraction(const QObject* cloud) const;
    std::uint64_t max_points_to_load_in_gpu() const;
    std::uint64_t tot_points_loaded_in_gpu() const;
    bool max_points_in_gpu_reached() const;
    void set_max_points_to_load_in_gpu(std::uint64_t budget);
    void clear();

    // The chunks of a cloud of n points in load order.
    static std::vector<buffer_info> make_chunks(std::uint64_t n);

public Q_SLOTS:
    void cloud_deleted(QObject* cloud);

private:
    struct impl;
    std::unique_ptr<impl> d;
};

} // namespace zk::graphics
