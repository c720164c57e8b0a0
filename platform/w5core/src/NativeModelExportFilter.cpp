/*
 * Exports a point cloud in its own file format by saving a deep copy at the target path, so the
 * exported model keeps its own path. exportEntity() checks that the object is a model, passes it
 * to write() and reports the outcome to the handler. write() refuses unsuitable targets first,
 * then copies the model under its data lock and saves the copy.
 */
#include <W5Core/CallbackHandlers.h>
#include <W5Core/File.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/NativeModelExportFilter.h>
#include <W5Core/PointCloud.h>

#include "ExportReport.h"
#include "W5CoreLog.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <memory>

namespace {

QString tr_native_export(const char* text)
{
    return QCoreApplication::translate("NativeModelExportFilter", text);
}

// Reaches the protected deep copy of a cloud; the copy stays an UnstructuredPointCloud (no Q_OBJECT).
class cloud_copy : public UnstructuredPointCloud
{
public:
    explicit cloud_copy(const UnstructuredPointCloud& other) { copyFrom(other); }
};

// Gives null for a model that is neither kind of cloud, which write() turns into an error.
std::unique_ptr<Model> deep_copy(Model& model)
{
    if (auto* grid = qobject_cast<GridPointCloud*>(&model))
        return std::make_unique<GridPointCloud>(*grid);
    if (auto* cloud = qobject_cast<UnstructuredPointCloud*>(&model))
        return std::make_unique<cloud_copy>(*cloud);
    return nullptr;
}

} // namespace

QList<FileFilterName> NativeModelExportFilter::fileFilterNames() const
{
    return { UnstructuredPointCloud::fileFilterName(), GridPointCloud::fileFilterName() };
}

void NativeModelExportFilter::exportEntity(QObject* entity, const QString& targetPath, FileFilterName,
    ExportCallbackHandler* handler, const QVariantMap&)
{
    auto* model = qobject_cast<Model*>(entity);
    const tl::expected<void, QString> result = model
        ? write(*model, targetPath)
        : tl::expected<void, QString>(tl::unexpected(tr_native_export("the object is not a model")));
    report_export(result, targetPath, handler);
}

tl::expected<void, QString> NativeModelExportFilter::write(Model& model, const QString& targetPath)
{
    if (W5File::getLastSuffix(targetPath).compare(model.defaultSuffix(), Qt::CaseInsensitive) != 0)
        return tl::unexpected(
            tr_native_export("a %1 is written as \".%2\"").arg(QString::fromLatin1(model.metaObject()->className()),
                model.defaultSuffix()));
    // Both paths are made absolute first, so a relative path to the model's own file is caught as
    // well.
    if (!model.getFilePath().isEmpty()
        && QFileInfo(model.getFilePath()).absoluteFilePath() == QFileInfo(targetPath).absoluteFilePath())
        return tl::unexpected(tr_native_export("the target is the model's own file"));
    std::lock_guard lock(model.dataMutex());
    // Must be read before the copy, since copying may load the model; a model that was already
    // loaded stays loaded.
    const bool wasLoaded = model.getStatus() == Model::Loaded;
    std::unique_ptr<Model> copy = deep_copy(model);
    // The copy loads what was not resident; the model goes back to its former state.
    if (!wasLoaded && model.getStatus() == Model::Loaded)
        model.unload();
    if (!copy)
        return tl::unexpected(tr_native_export("models of this kind cannot be exported"));
    // A copy that is not loaded is an error only when the model has a stored description; a model
    // without one is still written.
    if (copy->getStatus() != Model::Loaded && model.hasStoredDescription())
        return tl::unexpected(tr_native_export("the model cannot be loaded"));
    copy->setFilePath(targetPath);
    if (!copy->save(true))
        return tl::unexpected(tr_native_export("the copy cannot be written"));
    return {};
}
