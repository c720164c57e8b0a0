#include <W5Core/CallbackHandlers.h>
#include <W5Core/PointCloud.h>

#include <cmath>

ImportCallbackHandler::ImportCallbackHandler(QObject* parent)
    : W5Thread(parent)
{ }

ImportCallbackHandler::~ImportCallbackHandler() = default;

TreeItem* ImportCallbackHandler::handleImportedModel(QObject*, bool, TreeItem*)
{
    return nullptr;
}

void ImportCallbackHandler::importFinished(int) { }

void ImportCallbackHandler::standardUpcCleaning(UnstructuredPointCloud* cloud)
{
    if (!cloud)
        return;
    const std::uint32_t n = cloud->getNumPoints();
    const float* p = cloud->points();
    Model::PointStatus* status = cloud->getPointStatus();
    bool changed = false;
    if (p && status) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const float* xyz = p + 3 * static_cast<std::size_t>(i);
            if (!std::isfinite(xyz[0]) || !std::isfinite(xyz[1]) || !std::isfinite(xyz[2])) {
                changed = changed || !(status[i] & Model::INVALID);
                status[i] |= Model::INVALID;
            }
        }
    }
    if (changed)
        cloud->setModifiedBinaries();
    cloud->computeBoundingBox();
    cloud->recompute_num_valid_points();
    cloud->computeDrawablePointIndexes();
}

ExportCallbackHandler::ExportCallbackHandler(QObject* parent)
    : W5Thread(parent)
{ }

ExportCallbackHandler::~ExportCallbackHandler() = default;

void ExportCallbackHandler::exportFinished(bool success, const QString& targetPath)
{
    Q_EMIT exported(success, targetPath);
}
