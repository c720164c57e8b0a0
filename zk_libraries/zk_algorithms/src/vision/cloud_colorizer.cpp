/*
 * Turns presets into cameras and, where a preset asks for it, colours that preset's point cloud
 * from the photographs. process_all walks the presets in order and hands each to the sphere path,
 * where panorama_creator builds one camera and samples the colours, or to the perspective path,
 * which rectifies the photographs and lets projectors_blender merge them. Both helpers report
 * through forward_progress, so m_progress, m_emitted and m_forward_share form one scale from 0 to
 * 100. set_presets has to come before process_all; stop may interrupt the work.
 */
#include <zk_algorithms/vision/cloud_colorizer.hpp>

#include "algorithms_log.hpp"
#include <zk_algorithms/vision/camera_calibration.hpp>
#include <zk_algorithms/vision/panorama_config.hpp>
#include <zk_algorithms/vision/panorama_creator.hpp>
#include <zk_algorithms/vision/projectors_blender.hpp>

#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>

#include <Eigen/Geometry>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <memory>

namespace zk::vision {

using namespace zk::algorithms::detail;

namespace {

const char* const colorizer_context = "zk::vision::cloud_colorizer";

QString colorizer_tr(const char* text)
{
    return translated(colorizer_context, text);
}

// The preset itself must not be null; only a missing model is allowed for.
QString model_name_of(const panorama_config* preset)
{
    return preset->model != nullptr ? preset->model->name() : QStringLiteral("(no model)");
}

} // namespace

cloud_colorizer::cloud_colorizer(QObject* parent)
    : QObject(parent)
    , m_blender(std::make_unique<projectors_blender>())
    , m_creator(std::make_unique<panorama_creator>())
{
    connect(m_creator.get(), &panorama_creator::progressed, this, &cloud_colorizer::forward_progress);
    connect(m_blender.get(), &projectors_blender::progressed, this, &cloud_colorizer::forward_progress);
}

// Defined here because unique_ptr needs the complete types of the blender and the creator to
// delete them.
cloud_colorizer::~cloud_colorizer() = default;

// Copies the pointers only: the configurations must live until process_all returns, and none may
// be null, since process_all dereferences each one.
void cloud_colorizer::set_presets(const std::vector<panorama_config*>& presets)
{
    if (&presets != &m_presets)
        m_presets = presets;
}

// Tells all three objects that may be at work. process_perspective tests m_stop before each
// photograph, so the photograph in hand is still completed.
void cloud_colorizer::stop()
{
    m_stop = true;
    m_blender->stop();
    m_creator->m_stop = true;
}

void cloud_colorizer::emit_progress(float value)
{
    // The lower bound is the last value sent, so the reported progress never falls within a run.
    // m_emitted starts at 0 and stays at or below 100, which keeps the bounds of std::clamp in
    // order.
    m_emitted = std::clamp(value, m_emitted, 100.0f);
    Q_EMIT progressed(m_emitted);
}

// Reports the total reached before this step and adds the step afterwards, so the increment shows
// up with the next report.
void cloud_colorizer::progress(float increment)
{
    emit_progress(m_progress);
    m_progress += increment;
}

// With 25 already done and a forward share of 25, a helper's value of 50 gives 25 + 0.5 * 25 =
// 37.5.
void cloud_colorizer::forward_progress(float value)
{
    // The creator's and the blender's own totals (0 to about 100) fill the share of the step they
    // serve, which the colouriser adds once they are done.
    emit_progress(m_progress + std::clamp(value, 0.0f, 100.0f) / 100.0f * m_forward_share);
}

// The result has one slot per preset, at the same index. A slot stays empty when the preset has no
// images, yields no cameras or does not ask to keep them. The caller takes over the cameras that
// are returned.
std::vector<std::vector<Camera*>> cloud_colorizer::process_all()
{
    m_progress = 0.0f;
    m_emitted = 0.0f;
    Q_EMIT started();
    ZK_ALG_LOG(log_info, "Initializing process...");
    Q_EMIT current_step_changed(colorizer_tr("Initializing process..."));
    std::vector<std::vector<Camera*>> result(m_presets.size());
    for (std::size_t i = 0; i < m_presets.size(); ++i) {
        const panorama_config* preset = m_presets[i];
        // camera_count may disagree with the list; clamping it keeps the iterator range below
        // within the vector.
        const int used = std::clamp(preset->camera_count, 0, static_cast<int>(preset->cameras.size()));
        const bool has_images = std::any_of(preset->cameras.begin(), preset->cameras.begin() + used,
            [](const panorama_config::camera_entry& c) { return !c.images.empty(); });
        if (!has_images) {
            ZK_ALG_LOG(log_warning, "No camera images found for {}, this cloud will not be colorized ",
                model_name_of(preset));
            continue;
        }
        std::vector<Camera*> cameras = process(preset);
        // process hands over raw owning pointers, so each camera is either moved into the result
        // or deleted here.
        if (preset->extra_flag) {
            result[i] = std::move(cameras);
        } else {
            for (Camera* c : cameras)
                delete c;
        }
    }
    Q_EMIT finished();
    return result;
}

// Splits the scale evenly over presets and steps: two presets, the current one with colouring,
// give it 100 / (2 * 2) = 25 per step. A projection mode other than 0 or 1 yields no cameras.
std::vector<Camera*> cloud_colorizer::process(const panorama_config* preset)
{
    m_steps = preset->colorize_model ? 2 : 1;
    const float share = 100.0f / (static_cast<float>(m_steps) * static_cast<float>(m_presets.size()));
    if (preset->projection_mode == 1)
        return process_sphere(preset, share);
    if (preset->projection_mode == 0)
        return process_perspective(preset, share);
    return {};
}

std::vector<Camera*> cloud_colorizer::process_sphere(const panorama_config* preset, float share)
{
    std::vector<Camera*> cameras;
    ZK_ALG_LOG(log_info, "Creating sphere projector...");
    Q_EMIT current_step_changed(colorizer_tr("Creating sphere projector..."));
    m_forward_share = share;
    SphereCamera* camera = m_creator->run(preset);
    if (camera == nullptr) {
        ZK_ALG_LOG(log_warning, "Panorama creator failed to create spherical panorama.");
        return cameras;
    }
    // The right-hand matrix acts first, so a point passes through the model's view matrix and then
    // through the camera's own. Without a model the camera keeps the view the creator gave it.
    if (preset->model != nullptr)
        camera->safeSetGlobalCameraViewMatrix(
            camera->safeGetGlobalCameraViewMatrix() * preset->model->safeGetGlobalCameraViewMatrix());
    cameras.push_back(camera);
    progress(share);
    // The panorama colours unstructured clouds; a structured scan is coloured by the projectors.
    auto* cloud = qobject_cast<UnstructuredPointCloud*>(preset->model);
    if (preset->colorize_model && cloud != nullptr && qobject_cast<GridPointCloud*>(cloud) == nullptr) {
        ZK_ALG_LOG(log_info, "Colorizing model with sphere camera");
        m_forward_share = share;
        // A null layer leaves the cloud unchanged and unsaved. A failed save is only logged, and
        // the camera is returned in either case.
        if (ColorType* layer = m_creator->colorize_cloud(cloud, preset->color_layer_name, camera)) {
            cloud->addColor(layer);
            if (!cloud->save(false))
                ZK_ALG_LOG(log_warning, "Cannot save {} after colouring", cloud->getFilePath());
        }
        progress(share);
    }
    return cameras;
}

std::vector<Camera*> cloud_colorizer::process_perspective(const panorama_config* preset, float share)
{
    std::vector<Camera*> cameras;
    ZK_ALG_LOG(log_info, "Creating perspective projectors...");
    Q_EMIT current_step_changed(colorizer_tr("Creating perspective projectors..."));
    // Every camera is placed through the model's pose and the blend needs its grid: without such a
    // model the preset cannot be processed.
    auto* grid = qobject_cast<GridPointCloud*>(preset->model);
    if (preset->model == nullptr || (preset->colorize_model && grid == nullptr)) {
        ZK_ALG_LOG_USER(log_warning, "{}",
            colorizer_tr("The perspective cameras of %1 need a structured scan as their model; the preset is skipped.")
                .arg(model_name_of(preset)));
        return cameras;
    }
    const int used = std::clamp(preset->camera_count, 0, static_cast<int>(preset->cameras.size()));
    std::size_t images = 0;
    for (int k = 0; k < used; ++k)
        images += preset->cameras[std::size_t(k)].images.size();
    // The share is spread over the photographs: 50 for four of them gives 12.5 each. The lower
    // bound of 1 avoids a division by zero when there are none.
    const float increment = share / static_cast<float>(std::max<std::size_t>(images, 1));
    const QString folder = zk_application::instance()->getFolderPath(W5::FolderName::Images, QString());
    const Eigen::Affine3d model_mv = preset->model->safeGetGlobalModelViewMatrix();
    for (int k = 0; k < used; ++k) {
        const panorama_config::camera_entry& entry = preset->cameras[std::size_t(k)];
        // One calibration serves all photographs of the entry, which lets the rectification reuse
        // its sampling places from one photograph to the next.
        std::unique_ptr<camera_calibration> calibration(camera_calibration::load_from_file(entry.calibration_file));
        if (!calibration) {
            ZK_ALG_LOG(log_info, "Failed to load calibration {}", entry.calibration_file);
            continue;
        }
        for (const panorama_config::image_entry& image : entry.images) {
            if (m_stop) {
                Q_EMIT current_step_changed(colorizer_tr("Cancelling process..."));
                Q_EMIT finished();
                return cameras;
            }
            calibration->image_path = image.path;
            // Rectifying comes before the camera is made because it sets the calibration's width,
            // height and field of view to those of the enlarged image.
            const QString rectified = calibration->save_rectified_image(folder);
            std::unique_ptr<W5Entity> entity(calibration->create_viewer_camera());
            auto* camera = qobject_cast<Camera*>(entity.get());
            if (camera == nullptr || rectified.isEmpty()) {
                ZK_ALG_LOG_USER(log_warning, "{}",
                    colorizer_tr("No camera could be made from the image %1.").arg(image.path));
                continue;
            }
            // Up to here the unique_ptr frees the entity on the early continue; from here on the
            // list of cameras owns it.
            entity.release();
            camera->getImage().setFilename(rectified);
            Eigen::Affine3d rig = Eigen::Affine3d::Identity();
            // pan_angle is in degrees and is converted, while angle_offset is subtracted as
            // radians. A pan of 90 with no offset turns the camera by pi / 2.
            rig.linear() = Eigen::AngleAxisd(calibration->pan_angle * M_PI / 180.0 - image.angle_offset,
                Eigen::Vector3d::UnitZ()).toRotationMatrix();
            // The turn is applied on the left of the camera's pose, so it swings position and
            // orientation together about the z axis through the origin, before the model's pose
            // carries the result into global space.
            camera->safeSetGlobalModelViewMatrix(model_mv * (rig * camera->safeGetGlobalModelViewMatrix()));
            camera->setName(QFileInfo(image.path).completeBaseName());
            cameras.push_back(camera);
            emit_progress(m_progress);
            m_progress += increment;
        }
    }
    if (preset->colorize_model && !cameras.empty()) {
        ZK_ALG_LOG(log_info, "Colorizing point cloud...");
        Q_EMIT current_step_changed(colorizer_tr("Colorizing point cloud..."));
        m_forward_share = share;
        // grid cannot be null here: the check at the top returns when colouring is asked for and
        // the model is not a grid.
        m_blender->set_data(cameras, grid->getFilePath());
        m_blender->set_color_with_reflectance(preset->color_with_reflectance);
        const QImage blended = m_blender->multi_band_blend(7);
        if (blended.isNull()) {
            ZK_ALG_LOG(log_info, "Colorization not applied because blender did fail");
        } else {
            grid->addColorFromImage(blended, layername::COLOR, true);
            if (!grid->save(false))
                ZK_ALG_LOG(log_warning, "Cannot save {} after colouring", grid->getFilePath());
        }
        // Nothing is emitted here, since forward_progress has already been reporting the blender's
        // part of this share.
        m_progress += share;
        if (m_stop) {
            Q_EMIT current_step_changed(colorizer_tr("Cancelling process..."));
            Q_EMIT finished();
        }
    }
    return cameras;
}

} // namespace zk::vision
