#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>

#include "MainWindowLog.h"

#include <zk_algorithms/blueprint_generator/blueprint_generator.hpp>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Projection.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <WaitDialog.h>

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

namespace {

void report_no_blueprint(const QString& text)
{
    MW_LOG(warning, "{}", text);
    MW_LOG(user_warning, "{}", text);
}

// A name that is also a safe file name: the generator names the image after the blueprint.
QString file_safe(const QString& name)
{
    QString safe = name;
    safe.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]+")), QStringLiteral("_"));
    return safe.isEmpty() ? QStringLiteral("blueprint") : safe;
}

} // namespace

quint32 ModelCommands::generate_blueprint(AmbrelSurveyItem* survey, AmbrelSurveyLayerItem* layer, double pixelsPerMetre)
{
    AmbrelSurvey* frame = survey ? survey->getSurvey() : nullptr;
    AmbrelSurveyLayer* slab = layer ? layer->getLayer() : nullptr;
    if (!frame || !slab || layer->parentItem() != survey) {
        report_no_blueprint(tr("No blueprint is made: the layer is not one of the survey's layers."));
        return 0;
    }
    TreeItemModel* tree = survey->treeModel();
    const QString where = tr("the layer \"%1\" of the survey \"%2\"").arg(layer->name(), survey->name());
    const Eigen::Vector2d size = slab->size();
    const double floor = slab->elevation();
    const double ceiling = floor + slab->ceiling();
    if (!(size.x() > 0.0) || !(size.y() > 0.0) || !(slab->ceiling() > 0.0) || !size.allFinite()
        || !std::isfinite(floor) || !std::isfinite(ceiling)) {
        report_no_blueprint(tr("No blueprint is made for %1: the layer has no extent.").arg(where));
        return 0;
    }
    if (!(pixelsPerMetre >= 0.0) || !std::isfinite(pixelsPerMetre)) {
        report_no_blueprint(tr("No blueprint is made for %1: %2 pixels per metre is no resolution.")
                                .arg(where)
                                .arg(pixelsPerMetre));
        return 0;
    }

    // The generator reads each cloud from its file: a cloud that is not on disk as it is now would
    // be left out, or lose its unsaved changes when it is unloaded for the run.
    std::vector<UnstructuredPointCloud*> clouds;
    for (UnstructuredPointCloudItem* item : survey->clouds()) {
        UnstructuredPointCloud* cloud = item->getUpc();
        if (!cloud)
            continue;
        if (cloud->getFilePath().isEmpty() || !QFile::exists(cloud->getFilePath()) || cloud->isModifiedBinaries()) {
            report_no_blueprint(
                tr("No blueprint is made for %1: the cloud \"%2\" has changes that are not saved; save it first.")
                    .arg(where, item->name()));
            return 0;
        }
        clouds.push_back(cloud);
    }
    if (clouds.empty()) {
        report_no_blueprint(tr("No blueprint is made for %1: the survey has no clouds.").arg(where));
        return 0;
    }

    // Square pixels; the largest side at most maxBlueprintSide pixels.
    double ppm = pixelsPerMetre > 0.0 ? pixelsPerMetre : defaultBlueprintResolution;
    const double longest = std::max(size.x(), size.y());
    if (longest * ppm > maxBlueprintSide)
        ppm = maxBlueprintSide / longest;
    const int width = std::clamp(int(std::ceil(size.x() * ppm - 1e-9)), 1, maxBlueprintSide);
    const int height = std::clamp(int(std::ceil(size.y() * ppm - 1e-9)), 1, maxBlueprintSide);

    // Looking down the survey's z axis from above the ceiling, the image's lower left corner on the
    // layer's origin.
    auto blueprint = std::make_unique<Orthoblueprint>();
    const QString displayName = tr("Blueprint %1").arg(layer->name());
    blueprint->setName(file_safe(survey->name() + QStringLiteral("_") + displayName));
    OrthoProjection* projection = blueprint->getProjection();
    const double above = 1.0;
    projection->setResolution(width, height);
    projection->setDimensions(width / ppm, height / ppm);
    projection->setNearPlane(above / 2.0);
    projection->setFarPlane(above + (ceiling - floor) + above);
    const Eigen::Vector3d centre(slab->origin().x() + width / ppm / 2.0, slab->origin().y() + height / ppm / 2.0,
        ceiling + above);
    Eigen::Affine3d view = frame->safeGetGlobalModelViewMatrix();
    view.translation() = frame->safeLocalToGlobal(centre);
    blueprint->safeSetGlobalModelViewMatrix(view);

    // The points of the slab, in the survey's frame.
    const Eigen::Affine3d toSurvey = frame->safeGetGlobalModelViewMatrix().inverse();
    const Eigen::Vector2d low = slab->origin();
    const Eigen::Vector2d high = slab->origin() + size;
    // Counted, so that a slab without points gives no blueprint rather than an empty image.
    auto kept = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto inSlab = [toSurvey, low, high, floor, ceiling, kept](const Eigen::Vector3d& global) {
        const Eigen::Vector3d p = toSurvey * global;
        const bool inside = p.x() >= low.x() && p.x() <= high.x() && p.y() >= low.y() && p.y() <= high.y()
            && p.z() >= floor && p.z() <= ceiling;
        if (inside)
            kept->fetch_add(1, std::memory_order_relaxed);
        return inside;
    };

    MW_LOG(info, "Generating a blueprint of {} x {} pixels ({} px/m) for {}", width, height, ppm, where);
    bool generated = false;
    bool cancelled = false;
    {
        // The generator reads the files itself, one cloud at a time. The project's loaded clouds
        // are let go through their items first, so that the view drops what it uploaded of them,
        // and read again afterwards.
        QList<UnstructuredPointCloudItem*> reload;
        const bool wasModified = tree && tree->isProjectModified();
        for (UnstructuredPointCloudItem* item : survey->clouds())
            if (item->getUpc() && item->getUpc()->getStatus() == Model::Loaded) {
                item->unload();
                reload.append(item);
            }
        QWidget* parent = m_controller ? m_controller->activeMainWindow() : nullptr;
        {
            const ShowWait wait(tr("Generating the blueprint of %1…").arg(layer->name()), parent);
            generated = zk::algorithms::generate_blueprint(clouds, blueprint.get(), inSlab, &cancelled);
        }
        for (UnstructuredPointCloudItem* item : reload)
            if (!item->load())
                MW_LOG(warning, "The cloud {} could not be read again after the blueprint", item->name().toStdString());
        if (tree && !wasModified)
            tree->setProjectModified(false);
    }
    const QString image = blueprint->getImage().getFilename();
    if (generated && !cancelled && kept->load() == 0) {
        QFile::remove(image);
        report_no_blueprint(tr("No blueprint is made for %1: the slab holds no points.").arg(where));
        return 0;
    }
    if (!generated || cancelled) {
        // The generator writes its image last; a cancelled run may still have named one.
        if (!image.isEmpty() && !generated)
            QFile::remove(image);
        report_no_blueprint(cancelled ? tr("The blueprint of %1 was cancelled.").arg(where)
                                      : tr("No blueprint is made for %1: the generator found nothing to draw or "
                                           "could not write the image (see the log).")
                                            .arg(where));
        return 0;
    }
    blueprint->setName(displayName);
    if (!tree) {
        QFile::remove(image);
        report_no_blueprint(tr("No blueprint is made for %1: the survey is in no project.").arg(where));
        return 0;
    }
    // The item owns the blueprint from here on.
    auto* item = new OrthoblueprintItem(blueprint.release());
    tree->addItem(item, survey);
    MW_LOG(info, "Blueprint {} of {} written to {}", item->getID(), where, image);
    return item->getID();
}
