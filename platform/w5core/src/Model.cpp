#include <W5Core/Model.h>

#include "ArrayIO.h"
#include "ModelSave.h"
#include "W5CoreLog.h"
#include "XmlValues.h"

#include <W5Core/ColorType.h>
#include <W5Core/File.h>
#include <W5Core/ReplacingFile.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr int kFormatVersion = 1;

QString data_folder_of(const QString& filePath)
{
    if (filePath.isEmpty())
        return QString();
    const QFileInfo info(filePath);
    return info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral("_data");
}

// A file name the description may list: one plain component inside the data folder.
bool is_plain_file_name(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

bool parse_u64(const QString& text, std::uint64_t& out)
{
    bool ok = false;
    out = text.toULongLong(&ok);
    return ok;
}

bool is_array_role(const QString& role)
{
    return role == QLatin1String("points") || role == QLatin1String("status")
        || role == QLatin1String("backup_points") || role == QLatin1String("backup_status")
        || role == QLatin1String("layer") || role == QLatin1String("vertices")
        || role == QLatin1String("triangles") || role == QLatin1String("normals")
        || role == QLatin1String("colors") || role == QLatin1String("uvs");
}

// Highest generation number among "<name>.<g>.arr" and staged "<name>.<g>.staged" files of a folder.
std::uint64_t highest_generation(const QString& folder)
{
    static const QRegularExpression pattern(QStringLiteral("\\.(\\d+)\\.(arr|staged)$"));
    std::uint64_t highest = 0;
    const QStringList names = QDir(folder).entryList(QDir::Files);
    for (const QString& name : names) {
        const auto match = pattern.match(name);
        if (match.hasMatch())
            highest = std::max<std::uint64_t>(highest, match.captured(1).toULongLong());
    }
    return highest;
}

// A staged save's description: "<data folder>/<file name>.<generation>.staged".
QString staged_description_of(const QString& filePath, std::uint64_t generation)
{
    return data_folder_of(filePath) + QLatin1Char('/') + QFileInfo(filePath).fileName()
        + QStringLiteral(".%1.staged").arg(generation);
}

// Removes the generation files, staged descriptions and temporaries of saves that were stopped
// before their commit: files of the data folder with such names that the description does not
// list (listed: file names). Only the model's own saves write such names into its data folder; a
// folder that another description shares ("a.rtm" and "a.rtg" both keep "a_data") is left alone.
void remove_strays(const QString& path, const QString& dataDir, const QSet<QString>& listed)
{
    const QFileInfo self(path);
    const QStringList namesakes
        = self.dir().entryList({ self.completeBaseName() + QStringLiteral(".*") }, QDir::Files);
    static const QRegularExpression stagedName(QStringLiteral("^(.*)\\.\\d+\\.staged$"));
    const QStringList dataFiles = QDir(dataDir).entryList(QDir::Files | QDir::Hidden);
    // A namesake whose first save is staged but not yet published has no description beside yet.
    const bool shared = std::any_of(namesakes.begin(), namesakes.end(),
                            [&](const QString& name) {
                                return name != self.fileName()
                                    && QFileInfo(name).completeBaseName() == self.completeBaseName();
                            })
        || std::any_of(dataFiles.begin(), dataFiles.end(), [&](const QString& name) {
               const auto match = stagedName.match(name);
               return match.hasMatch() && match.captured(1) != self.fileName();
           });
    if (shared)
        return;
    static const QRegularExpression stray(QStringLiteral("(\\.\\d+\\.arr|\\.\\d+\\.staged|\\.tmp)$"));
    const QDir folder(dataDir);
    for (const QString& name : dataFiles)
        if (stray.match(name).hasMatch() && !listed.contains(name))
            QFile::remove(folder.absoluteFilePath(name));
}
} // namespace

// ---- save_context ----

QString Model::save_context::uniqueFile(const QString& base)
{
    QString file = base + QStringLiteral(".%1.arr").arg(generation);
    for (int n = 2; m_usedFiles.count(file); ++n)
        file = base + QStringLiteral("~%1.%2.arr").arg(n).arg(generation);
    m_usedFiles.insert(file);
    return file;
}

tl::expected<void, QString> Model::save_context::write(
    array_record record, const QString& base, const void* data, std::uint64_t componentSize)
{
    record.file = uniqueFile(base);
    record.bytes = record.count * record.components * componentSize;
    const QString path = pathOf(record);
    written.push_back(path);
    if (auto ok = w5core_io::write_array(path, data, record.count, record.components, componentSize); !ok)
        return ok;
    records.push_back(record);
    return {};
}

tl::expected<void, QString> Model::save_context::keep(array_record record, const QString& existingPath,
    const QString& base, std::uint64_t componentSize, bool forceCopy)
{
    record.bytes = record.count * record.components * componentSize;
    const QFileInfo existing(existingPath);
    if (!existing.exists())
        return tl::make_unexpected(QStringLiteral("the data file %1 is missing").arg(existing.fileName()));
    if (!forceCopy && existing.absolutePath() == QFileInfo(dataDir).absoluteFilePath()
        && !m_usedFiles.count(existing.fileName())) {
        record.file = existing.fileName();
        m_usedFiles.insert(record.file);
        records.push_back(record);
        return {};
    }
    record.file = uniqueFile(base);
    const QString path = pathOf(record);
    written.push_back(path);
    if (auto ok = w5core_io::copy_file(existingPath, path); !ok)
        return ok;
    records.push_back(record);
    return {};
}

const Model::array_record* Model::save_context::find(const QString& role, const QString& layer) const
{
    for (const auto& r : records)
        if (r.role == role && r.layer == layer)
            return &r;
    return nullptr;
}

// ---- Model ----

Model::Model(QObject* parent)
    : W5Entity(parent)
{ }

Model::~Model()
{
    discardStagedSave();
}

QString Model::getFilePath() const
{
    std::lock_guard lock(m_dataMutex);
    return m_filePath;
}

void Model::setFilePath(const QString& path)
{
    std::lock_guard lock(m_dataMutex);
    if (path.isEmpty()) {
        m_filePath.clear();
        return;
    }
    QString full = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(full).suffix().isEmpty())
        full += QLatin1Char('.') + defaultSuffix();
    m_filePath = full;
}

QString Model::getSubfolderPath() const
{
    const QString folder = data_folder_of(getFilePath());
    if (!folder.isEmpty())
        QDir().mkpath(folder);
    return folder;
}

QString Model::defaultSuffix() const
{
    return QStringLiteral("rmd");
}

QString Model::displayName() const
{
    const QString n = name();
    return n.isEmpty() ? QFileInfo(getFilePath()).completeBaseName() : n;
}

bool Model::hasStoredDescription() const
{
    std::lock_guard lock(m_dataMutex);
    return m_descriptionOnDisk && m_ioPath == m_filePath && !m_filePath.isEmpty();
}

int Model::getStatus() const
{
    return hasResidentBinaries() ? Loaded : Unloaded;
}

bool Model::isStructured() const
{
    return false;
}

QVariantMap Model::metadata() const
{
    std::lock_guard lock(m_dataMutex);
    return m_metadata;
}

void Model::setMetadata(const QString& key, const QVariant& value)
{
    {
        std::lock_guard lock(m_dataMutex);
        m_metadata.insert(key, value);
    }
    setModifiedAttributes();
}

void Model::reportLoadFailure(const QString& path, const QString& reason) const
{
    W5_LOG(w5core_log::error, "Cannot load {}: {}", path, reason);
    W5_LOG(w5core_log::user_error, "{}",
        QCoreApplication::translate("Model", "Cannot load \"%1\": %2.")
            .arg(QDir::toNativeSeparators(path), reason));
}

const Model::array_record* Model::findStoredArray(const QString& role, const QString& layer) const
{
    for (const auto& r : m_arrays)
        if (r.role == role && r.layer == layer)
            return &r;
    return nullptr;
}

QString Model::storedArrayPath(const array_record& record) const
{
    return data_folder_of(m_ioPath.isEmpty() ? m_filePath : m_ioPath) + QLatin1Char('/') + record.file;
}

bool Model::readDescription(const QDomElement&, const std::vector<array_record>&, QString&)
{
    return true;
}

void Model::writeDescription(QDomDocument&, QDomElement&, const save_context&) const { }

bool Model::hasResidentBinaries() const
{
    return false;
}

bool Model::loadBinaries(const std::vector<array_record>&, QString&)
{
    return true;
}

void Model::unloadBinaries() { }

bool Model::saveBinaries(save_context&, QString&)
{
    return true;
}

bool Model::readDescriptionFile(QString& error)
{
    const QString path = m_filePath;
    QByteArray bytes;
    bool missing = false;
    if (!W5File::readSmallFile(path, W5File::maxDescriptionBytes, bytes, &error, &missing)) {
        if (missing)
            error = QStringLiteral("the file does not exist");
        return false;
    }
    QDomDocument doc;
    QString parseError;
    int line = 0, column = 0;
    if (!doc.setContent(bytes, &parseError, &line, &column)) {
        error = QStringLiteral("%1 at line %2, column %3").arg(parseError).arg(line).arg(column);
        return false;
    }
    const QDomElement root = doc.documentElement();
    if (root.tagName() != QLatin1String("W5Model")) {
        error = QStringLiteral("not a model description");
        return false;
    }
    const QString className = root.attribute(QStringLiteral("class"));
    if (className != QLatin1String(metaObject()->className())) {
        error = QStringLiteral("the description is of class \"%1\", not %2")
                    .arg(className, metaObject()->className());
        return false;
    }
    bool ok = false;
    const int version = root.attribute(QStringLiteral("version")).toInt(&ok);
    if (!ok || version < 1 || version > kFormatVersion) {
        error = QStringLiteral("unsupported version \"%1\"").arg(root.attribute(QStringLiteral("version")));
        return false;
    }

    zk::Pose pose;
    const QDomElement poseElement = root.firstChildElement(QStringLiteral("Pose"));
    if (!poseElement.isNull() && !pose.parseNode(poseElement)) {
        error = QStringLiteral("invalid pose");
        return false;
    }

    QVariantMap metadata;
    for (QDomElement item
         = root.firstChildElement(QStringLiteral("Metadata")).firstChildElement(QStringLiteral("Item"));
         !item.isNull(); item = item.nextSiblingElement(QStringLiteral("Item"))) {
        QVariant value(item.text());
        const int type = QMetaType::type(item.attribute(QStringLiteral("type")).toLatin1());
        if (type != QMetaType::UnknownType && type != QMetaType::QString)
            value.convert(type);
        metadata.insert(item.attribute(QStringLiteral("key")), value);
    }

    std::vector<std::shared_ptr<TargetPoint>> targets;
    for (QDomElement t
         = root.firstChildElement(QStringLiteral("Targets")).firstChildElement(QStringLiteral("Target"));
         !t.isNull(); t = t.nextSiblingElement(QStringLiteral("Target"))) {
        auto target = std::make_shared<TargetPoint>();
        double v[7];
        const char* names[] = { "x", "y", "z", "column", "row", "quality", "weight" };
        for (int i = 0; i < 7; ++i)
            if (!w5core_xml::finite_attribute(t, names[i], v[i])) {
                error = QStringLiteral("invalid target \"%1\"").arg(t.attribute(QStringLiteral("name")));
                return false;
            }
        target->position = { v[0], v[1], v[2] };
        target->imagePosition = { v[3], v[4] };
        target->quality = static_cast<float>(v[5]);
        target->weight = static_cast<float>(v[6]);
        target->name = t.attribute(QStringLiteral("name"));
        targets.push_back(std::move(target));
    }

    const QDomElement data = root.firstChildElement(QStringLiteral("Data"));
    std::uint64_t generation = 0;
    if (!data.isNull()
        && !parse_u64(data.attribute(QStringLiteral("generation"), QStringLiteral("0")), generation)) {
        error = QStringLiteral("invalid data generation");
        return false;
    }
    std::vector<array_record> arrays;
    for (QDomElement a = data.firstChildElement(QStringLiteral("Array")); !a.isNull();
         a = a.nextSiblingElement(QStringLiteral("Array"))) {
        array_record r;
        r.role = a.attribute(QStringLiteral("role"));
        r.layer = a.attribute(QStringLiteral("layer"));
        r.file = a.attribute(QStringLiteral("file"));
        r.type = a.attribute(QStringLiteral("type"));
        std::uint64_t components = 0;
        if (!is_array_role(r.role)) {
            error = QStringLiteral("unknown data role \"%1\"").arg(r.role);
            return false;
        }
        if (!is_plain_file_name(r.file)) {
            error = QStringLiteral("invalid data file name \"%1\"").arg(r.file);
            return false;
        }
        if (!parse_u64(a.attribute(QStringLiteral("count")), r.count)
            || r.count > std::numeric_limits<std::uint32_t>::max()
            || !parse_u64(a.attribute(QStringLiteral("components")), components)
            || !parse_u64(a.attribute(QStringLiteral("bytes")), r.bytes)) {
            error = QStringLiteral("invalid count or size of %1").arg(r.file);
            return false;
        }
        if (!ColorType::isValidTypeTag(r.type)
            || static_cast<std::uint64_t>(r.type[0].digitValue()) != components) {
            error = QStringLiteral("invalid type \"%1\" of %2").arg(r.type, r.file);
            return false;
        }
        r.components = static_cast<int>(components);
        const ColorType probe(QString(), r.type);
        if (r.bytes != r.count * probe.dataTypeSize()) {
            error
                = QStringLiteral("%1 declares %2 bytes for %3 values").arg(r.file).arg(r.bytes).arg(r.count);
            return false;
        }
        for (const auto& other : arrays)
            if (other.file == r.file || (other.role == r.role && other.layer == r.layer)) {
                error = QStringLiteral("%1 is listed twice").arg(r.file);
                return false;
            }
        arrays.push_back(r);
    }

    if (!readDescription(root, arrays, error))
        return false;

    // Apply only once everything parsed.
    setName(root.attribute(QStringLiteral("name")));
    setModelView(pose);
    m_metadata = metadata;
    m_targets = std::move(targets);
    m_arrays = std::move(arrays);
    m_generation = generation;
    m_descriptionRead = true;
    m_descriptionOnDisk = true;
    m_ioPath = m_filePath;
    resetModifiedAttributes();
    return true;
}

bool Model::loadXML()
{
    std::lock_guard lock(m_dataMutex);
    QString error;
    if (m_filePath.isEmpty())
        error = QStringLiteral("no file path");
    else if (readDescriptionFile(error))
        return true;
    reportLoadFailure(m_filePath, error);
    return false;
}

bool Model::load()
{
    std::lock_guard lock(m_dataMutex);
    if (!m_descriptionRead && !m_filePath.isEmpty() && QFileInfo::exists(m_filePath))
        if (!loadXML())
            return false;
    if (getStatus() == Loaded || !m_descriptionOnDisk)
        return true;
    QString error;
    if (!loadBinaries(m_arrays, error)) {
        reportLoadFailure(m_ioPath, error);
        return false;
    }
    Q_EMIT loaded();
    return true;
}

void Model::unload()
{
    std::lock_guard lock(m_dataMutex);
    // A model never written could not be read back: it keeps its data.
    if (!m_descriptionOnDisk)
        return;
    unloadBinaries();
    Q_EMIT unloaded();
}

bool Model::save(bool force)
{
    std::lock_guard lock(m_dataMutex);
    return commit(force, true);
}

bool Model::saveXML()
{
    std::lock_guard lock(m_dataMutex);
    // Without a stored version the description would list no data: write everything.
    if (!hasStoredDescription())
        return commit(true, true);
    return commit(false, false);
}

bool Model::commitDescription()
{
    std::lock_guard lock(m_dataMutex);
    return commit(false, false);
}

bool Model::commit(bool force, bool writeBinaries)
{
    // A save on its own replaces a staged one: its generation supersedes it.
    discardStagedSave();
    save_context ctx;
    QByteArray description;
    switch (prepareSave(ctx, force, writeBinaries, description)) {
    case save_step::failed:
        return false;
    case save_step::unchanged:
        return true;
    case save_step::ready:
        break;
    }
    // The renames of the new arrays must be on the disk before the description names them.
    if (!ctx.written.empty()) {
        if (auto synced = w5core_io::sync_to_disk(ctx.dataDir); !synced)
            return abandonSave(ctx, synced.error());
    }
    if (w5core_io::write_fault(ctx.path))
        return abandonSave(ctx, QStringLiteral("cannot write the description"));
    if (QString error; !replaceFileContents(ctx.path, description, &error))
        return abandonSave(ctx, error);

    // The old files are the only complete version until the new description's rename is on the disk.
    const auto durable = w5core_io::sync_to_disk(QFileInfo(ctx.path).absolutePath());
    if (!durable)
        W5_LOG(w5core_log::warning, "Saved {}, but the older data files are kept: {}", ctx.path, durable.error());
    finishSave(ctx, static_cast<bool>(durable));
    return true;
}

bool Model::stageSave(bool force)
{
    std::lock_guard lock(m_dataMutex);
    discardStagedSave();
    auto ctx = std::make_unique<save_context>();
    QByteArray description;
    switch (prepareSave(*ctx, force, true, description)) {
    case save_step::failed:
        return false;
    case save_step::unchanged:
        return true;
    case save_step::ready:
        break;
    }
    const QString staged = staged_description_of(ctx->path, ctx->generation);
    ctx->written.push_back(staged);
    if (auto written = w5core_io::write_file(staged, description); !written)
        return abandonSave(*ctx, written.error());
    // The arrays and the staged description must be on the disk before the caller's commit names them.
    if (auto synced = w5core_io::sync_to_disk(ctx->dataDir); !synced)
        return abandonSave(*ctx, synced.error());
    ctx->stagedDescription = staged;
    m_staged = std::move(ctx);
    return true;
}

bool Model::hasStagedSave() const
{
    std::lock_guard lock(m_dataMutex);
    return m_staged != nullptr;
}

bool Model::publishStagedSave()
{
    std::lock_guard lock(m_dataMutex);
    if (!m_staged)
        return true;
    const std::unique_ptr<save_context> ctx = std::move(m_staged);
    const auto replaced = w5core_io::replace_file(ctx->stagedDescription, ctx->path);
    if (!replaced)
        W5_LOG(w5core_log::warning,
            "Saved {}, but its description may not be in place yet (the next open puts it there); the older data "
            "files are kept: {}",
            ctx->path, replaced.error());
    finishSave(*ctx, static_cast<bool>(replaced));
    return static_cast<bool>(replaced);
}

void Model::discardStagedSave()
{
    std::lock_guard lock(m_dataMutex);
    if (!m_staged)
        return;
    for (const QString& written : m_staged->written)
        QFile::remove(written);
    m_staged.reset();
}

std::uint64_t Model::generation() const
{
    std::lock_guard lock(m_dataMutex);
    return m_staged ? m_staged->generation : m_generation;
}

bool Model::completeStagedSave(const QString& filePath, std::uint64_t generation)
{
    const QString path = QDir::cleanPath(QFileInfo(filePath).absoluteFilePath());
    const QString staged = staged_description_of(path, generation);
    if (generation == 0 || !QFileInfo::exists(staged))
        return false;
    if (auto replaced = w5core_io::replace_file(staged, path); !replaced) {
        W5_LOG(w5core_log::error, "Cannot finish the save of {}: {}", path, replaced.error());
        return false;
    }
    W5_LOG(w5core_log::info, "Finished the save of {} (generation {}) that was stopped after its commit", path,
        generation);
    return true;
}

void Model::removeStrayFiles()
{
    std::lock_guard lock(m_dataMutex);
    if (m_staged || !hasStoredDescription())
        return;
    QSet<QString> names;
    for (const auto& r : m_arrays)
        names.insert(r.file);
    remove_strays(m_filePath, data_folder_of(m_filePath), names);
}

bool Model::abandonSave(save_context& ctx, const QString& reason)
{
    for (const QString& written : ctx.written)
        QFile::remove(written);
    W5_LOG(w5core_log::error, "Cannot save {}: {}", ctx.path, reason);
    return false;
}

Model::save_step Model::prepareSave(save_context& ctx, bool force, bool writeBinaries, QByteArray& description)
{
    const QString path = m_filePath;
    ctx.path = path;
    if (path.isEmpty()) {
        W5_LOG(w5core_log::error, "Cannot save {}: {}", displayName(), QStringLiteral("no file path"));
        return save_step::failed;
    }

    ctx.dataDir = data_folder_of(path);
    ctx.pathChanged = !m_ioPath.isEmpty() && m_ioPath != path;
    ctx.oldDataDir = m_ioPath.isEmpty() ? QString() : data_folder_of(m_ioPath);
    ctx.all = force || !m_descriptionOnDisk || ctx.pathChanged;
    ctx.writeDirty = writeBinaries;
    if (writeBinaries && !ctx.all && !isModified())
        return save_step::unchanged;
    if (!QDir().mkpath(ctx.dataDir)) {
        abandonSave(ctx, QStringLiteral("cannot create the folder %1").arg(ctx.dataDir));
        return save_step::failed;
    }
    // Never reuse a generation whose files exist, whoever left them.
    ctx.generation = std::max(m_generation, highest_generation(ctx.dataDir)) + 1;

    QString error;
    if (!saveBinaries(ctx, error)) {
        abandonSave(ctx, error);
        return save_step::failed;
    }

    QDomDocument doc;
    doc.appendChild(doc.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
    QDomElement root = doc.createElement(QStringLiteral("W5Model"));
    root.setAttribute(QStringLiteral("class"), QString::fromLatin1(metaObject()->className()));
    root.setAttribute(QStringLiteral("version"), kFormatVersion);
    root.setAttribute(QStringLiteral("name"), name());
    doc.appendChild(root);
    root.appendChild(getModelView().writeNode(doc));

    QDomElement metadataElement = doc.createElement(QStringLiteral("Metadata"));
    for (auto it = m_metadata.cbegin(); it != m_metadata.cend(); ++it) {
        QDomElement item = doc.createElement(QStringLiteral("Item"));
        item.setAttribute(QStringLiteral("key"), it.key());
        item.setAttribute(QStringLiteral("type"), QString::fromLatin1(it.value().typeName()));
        item.appendChild(doc.createTextNode(it.value().toString()));
        metadataElement.appendChild(item);
    }
    root.appendChild(metadataElement);

    QDomElement targetsElement = doc.createElement(QStringLiteral("Targets"));
    for (const auto& target : m_targets) {
        if (!target)
            continue;
        QDomElement t = doc.createElement(QStringLiteral("Target"));
        t.setAttribute(QStringLiteral("name"), target->name);
        t.setAttribute(QStringLiteral("x"), w5core_xml::number_text(target->position.x()));
        t.setAttribute(QStringLiteral("y"), w5core_xml::number_text(target->position.y()));
        t.setAttribute(QStringLiteral("z"), w5core_xml::number_text(target->position.z()));
        t.setAttribute(QStringLiteral("column"), w5core_xml::number_text(target->imagePosition.x()));
        t.setAttribute(QStringLiteral("row"), w5core_xml::number_text(target->imagePosition.y()));
        t.setAttribute(QStringLiteral("quality"), QString::number(target->quality, 'g', 9));
        t.setAttribute(QStringLiteral("weight"), QString::number(target->weight, 'g', 9));
        targetsElement.appendChild(t);
    }
    root.appendChild(targetsElement);

    writeDescription(doc, root, ctx);

    QDomElement dataElement = doc.createElement(QStringLiteral("Data"));
    dataElement.setAttribute(QStringLiteral("generation"), QString::number(ctx.generation));
    for (const auto& r : ctx.records) {
        QDomElement a = doc.createElement(QStringLiteral("Array"));
        a.setAttribute(QStringLiteral("role"), r.role);
        if (!r.layer.isEmpty() || r.role == QLatin1String("layer"))
            a.setAttribute(QStringLiteral("layer"), r.layer);
        a.setAttribute(QStringLiteral("file"), r.file);
        a.setAttribute(QStringLiteral("count"), QString::number(r.count));
        a.setAttribute(QStringLiteral("components"), r.components);
        a.setAttribute(QStringLiteral("type"), r.type);
        a.setAttribute(QStringLiteral("bytes"), QString::number(r.bytes));
        dataElement.appendChild(a);
    }
    root.appendChild(dataElement);
    description = doc.toByteArray(1);
    return save_step::ready;
}

void Model::finishSave(save_context& ctx, bool durable)
{
    const QString& path = ctx.path;
    const auto listed = [&](const QString& absolute) {
        for (const auto& r : ctx.records)
            if (QFileInfo(ctx.pathOf(r)).absoluteFilePath() == QFileInfo(absolute).absoluteFilePath())
                return true;
        return false;
    };
    // The new version is in place: drop what only the old description listed.
    if (durable && !ctx.pathChanged) {
        for (const auto& old : m_arrays) {
            const QString oldPath = ctx.dataDir + QLatin1Char('/') + old.file;
            if (!listed(oldPath))
                QFile::remove(oldPath);
        }
        for (const QString& superseded : ctx.superseded)
            if (QFileInfo(superseded).absolutePath() == QFileInfo(ctx.dataDir).absoluteFilePath()
                && !listed(superseded))
                QFile::remove(superseded);
    }
    // A folder the old path shares is left alone, since the old description still lists its files.
    if (durable
        && (!ctx.pathChanged
            || QFileInfo(ctx.oldDataDir).absoluteFilePath() != QFileInfo(ctx.dataDir).absoluteFilePath())) {
        QSet<QString> names;
        for (const auto& r : ctx.records)
            names.insert(r.file);
        remove_strays(path, ctx.dataDir, names);
    }
    for (const auto& apply : ctx.onCommit)
        apply();

    m_arrays = std::move(ctx.records);
    m_generation = ctx.generation;
    m_ioPath = path;
    m_descriptionOnDisk = true;
    m_descriptionRead = true;
    resetModifiedAttributes();
    if (ctx.writeDirty)
        resetModifiedBinaries();
    Q_EMIT saved();
}
