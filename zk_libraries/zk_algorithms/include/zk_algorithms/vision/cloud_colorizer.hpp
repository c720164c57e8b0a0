#pragma once
// Turns the camera images of rig presets into camera entities and colour layers, preset by preset:
// spherical panoramas for sphere presets, blended perspective projectors over the scan's grid for
// perspective presets. All work runs inside process_all on the calling thread.
#include <zk_algorithms/zk_algorithms_export.h>

#include <QObject>
#include <QString>

#include <cstddef>
#include <memory>
#include <vector>

class Camera;

namespace zk::vision {

class panorama_config;
class panorama_creator;
class projectors_blender;

class ZK_ALGORITHMS_EXPORT cloud_colorizer : public QObject
{
    Q_OBJECT

public:
    explicit cloud_colorizer(QObject* parent = nullptr);
    ~cloud_colorizer() override;

    // The presets stay the caller's.
    void set_presets(const std::vector<panorama_config*>& presets);
    std::size_t presets_count() const { return m_presets.size(); }
    // One entry per preset with its new cameras (the caller owns them); empty for a preset whose
    // cameras are not kept, that has no images or that cannot be processed.
    std::vector<std::vector<Camera*>> process_all();
    void stop();

Q_SIGNALS:
    void progressed(float val);
    void started();
    void finished();
    void current_step_changed(QString current_step);

private:
    std::vector<Camera*> process(const panorama_config* preset);
    std::vector<Camera*> process_sphere(const panorama_config* preset, float share);
    std::vector<Camera*> process_perspective(const panorama_config* preset, float share);
    void progress(float increment);
    void forward_progress(float value);
    // Emits a value that never falls below an earlier one nor rises above 100.
    void emit_progress(float value);

    std::vector<panorama_config*> m_presets;
    std::unique_ptr<projectors_blender> m_blender;
    std::unique_ptr<panorama_creator> m_creator;
    int m_steps = 0;
    float m_progress = 0.0f;
    bool m_stop = false;
    // The share of the total that the creator's or the blender's own progress fills.
    float m_forward_share = 0.0f;
    float m_emitted = 0.0f;
};

} // namespace zk::vision
