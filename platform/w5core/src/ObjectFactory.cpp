/*
 * Creates the right object for a model file by looking at the root element of its description.
 * createObject() sends polyline and trajectory files to their own loaders and looks up other
 * classes in a table of creators, filled by the constructor and extendable through
 * registerCreator(). The factory also holds a replaceable reader for camera calibrations. One
 * mutex guards both the table and the reader.
 */
#include <W5Core/GridPointCloud.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Core/UniformTriangleGrid.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PointCloud.h>
#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/PolyLine.h>

#include "W5CoreLog.h"

#include <W5Core/File.h>

#include <QtCore/QFile>
#include <QtCore/QXmlStreamReader>

#include <memory>

namespace {
// Class attribute of a description's root element; empty when the file is no model description.
// Polyline and trajectory files name their class by their root element instead (own set). Only the
// root element is read, of a regular file no larger than the largest description of any class.
QString root_class(const QString& path, QString& error, bool& polyline, bool& flythrough)
{
    QFile file;
    if (!W5File::openSmallFile(file, path, PolyLine::maxDescriptionBytes, QIODevice::ReadOnly, &error))
        return QString();
    QXmlStreamReader reader(&file);
    while (!reader.atEnd()) {
        // The first start element is the root, and each branch below returns, so nested elements
        // are never looked at.
        if (reader.readNext() == QXmlStreamReader::StartElement) {
            if (reader.name() == QLatin1String(PolyLine::staticMetaObject.className())
                || reader.name() == QLatin1String(CrossSection::staticMetaObject.className())) {
                // The flag, not the returned name, decides the loader in createObject(), so a
                // CrossSection root also goes to PolyLine::createFromFile().
                polyline = true;
                return reader.name().toString();
            }
            if (reader.name() == QLatin1String(Flythrough::staticMetaObject.className())
                || reader.name() == QLatin1String(AmbrelTrajectory::staticMetaObject.className())) {
                flythrough = true;
                return reader.name().toString();
            }
            if (reader.name() != QLatin1String("W5Model")) {
                error = QStringLiteral("not a model description");
                return QString();
            }
            // Empty when the attribute is absent; error then stays empty too, and createObject()
            // supplies the message.
            return reader.attributes().value(QStringLiteral("class")).toString();
        }
    }
    // Reached only when no start element was found, either because the XML is broken or because
    // the file holds none.
    error = reader.hasError() ? reader.errorString() : QStringLiteral("empty description");
    return QString();
}
} // namespace

ObjectFactory::ObjectFactory()
{
    registerClass<UnstructuredPointCloud>();
    registerClass<GridPointCloud>();
    registerClass<TriangleMeshes>();
    registerClass<PolyLine>();
    registerClass<CrossSection>();
    registerClass<UniformTriangleGrid>();
}

ObjectFactory* ObjectFactory::instance()
{
    // Built on the first call; C++ makes this initialisation happen once even when several threads
    // arrive together.
    static ObjectFactory factory;
    return &factory;
}

void ObjectFactory::registerCreator(const QString& className, std::function<W5Object*()> creator)
{
    std::lock_guard lock(m_mutex);
    // A second registration under the same name replaces the first.
    m_creators[className] = std::move(creator);
}

bool ObjectFactory::isRegistered(const QString& className) const
{
    std::lock_guard lock(m_mutex);
    return m_creators.count(className) != 0;
}

// Returns a new object that the caller takes over, or null on failure. For a file without a usable
// creator, the cause is logged and also stored in reason when that is given.
W5Object* ObjectFactory::createObject(const QString& modelFilePath, QString* reason)
{
    QString error;
    bool polyline = false;
    bool flythrough = false;
    const QString className = root_class(modelFilePath, error, polyline, flythrough);
    if (polyline)
        return PolyLine::createFromFile(modelFilePath);
    if (flythrough)
        return Flythrough::createFromFile(modelFilePath);
    // The creator is copied under the lock and called after its release, so constructing an object
    // does not block other users of the factory.
    std::function<W5Object*()> creator;
    if (!className.isEmpty()) {
        std::lock_guard lock(m_mutex);
        const auto it = m_creators.find(className);
        if (it != m_creators.end())
            creator = it->second;
        else
            error = QStringLiteral("unknown class \"%1\"").arg(className);
    } else if (error.isEmpty())
        error = QStringLiteral("the description names no class");
    if (!creator) {
        W5_LOG(w5core_log::error, "Cannot load {}: {}", modelFilePath, error);
        if (reason)
            *reason = error;
        return nullptr;
    }
    // The smart pointer deletes the new object if its description cannot be read; release() hands
    // it over only on success.
    std::unique_ptr<W5Object> object(creator());
    if (auto* model = qobject_cast<Model*>(object.get())) {
        model->setFilePath(modelFilePath);
        if (!model->loadXML())
            return nullptr;
    }
    return object.release();
}

void ObjectFactory::registerCalibrationCameraReader(std::function<Camera*(const QString& path)> reader)
{
    std::lock_guard lock(m_mutex);
    m_calibrationReader = std::move(reader);
}

Camera* ObjectFactory::createCameraFromCalibration(const QString& path) const
{
    // Copied out under the lock for the same reason as the creator above: reading a file may take
    // long.
    std::function<Camera*(const QString&)> reader;
    {
        std::lock_guard lock(m_mutex);
        reader = m_calibrationReader;
    }
    if (!reader) {
        W5_LOG(w5core_log::warning, "No camera calibration reader is registered for {}", path);
        return nullptr;
    }
    return reader(path);
}
