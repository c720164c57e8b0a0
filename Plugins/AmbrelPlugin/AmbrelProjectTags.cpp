#include "AmbrelProject.h"
#include "ambrel_file_limits.h"
#include "ambrel_json.h"

#include <W5Core/File.h>
#include <W5Core/QtUtils.h>

#include <zk_utils/log_source.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTextStream>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QPixmap>

#include <rapidjson/pointer.h>

// The icon images live in a resource of this static library; its users need not register them.
static void ambrel_register_images()
{
    Q_INIT_RESOURCE(ambrel_images);
}

namespace {

using zk::utils::logging::log_level;
using tag_value = rapidjson::Value;

void tag_warning(bool quiet, const QString& text)
{
    if (!quiet)
        ZK_LOG_FROM_FOR_USER(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"),
            log_level::warning, "{}", text);
}

bool has_members(const tag_value& v, std::initializer_list<const char*> keys)
{
    if (!v.IsObject())
        return false;
    for (const char* k : keys)
        if (!v.HasMember(k))
            return false;
    return true;
}

// The icon file of a tag: the four built-in names, else a file of that bare name beside the tags file.
// A name that is a path ("../x", "a/b") never leaves the folder: it gets the default icon.
QImage tag_image(const QString& imageName, const QString& folder)
{
    const QString file = imageName + QStringLiteral(".png");
    if (file == QLatin1String("tag_annotation.png"))
        return QImage(QStringLiteral(":/images/tag_annotation.png"));
    if (file == QLatin1String("tag_target.png") || file == QLatin1String("tag_reference_point.png"))
        return QImage(QStringLiteral(":/images/tag_target.png"));
    if (file == QLatin1String("tag_targetarea.png"))
        return QImage(QStringLiteral(":/images/tag_targetarea.png"));
    const bool bare = !file.contains(QLatin1Char('/')) && !file.contains(QLatin1Char('\\'))
        && !imageName.isEmpty() && imageName != QLatin1String(".") && imageName != QLatin1String("..");
    const QString path = folder + QLatin1Char('/') + file;
    if (bare && file != QLatin1String("__default.png") && QFileInfo(path).isFile())
        return QImage(path);
    return QImage(QStringLiteral(":/images/__default.png"));
}

void tint(QImage& image, int hue)
{
    image = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            int h, s, v, a;
            c.getHsv(&h, &s, &v, &a);
            image.setPixelColor(x, y, QColor::fromHsv(hue % 360, s / 4 + 192, v / 4 + 192, a));
        }
    }
}

} // namespace

Ambrel::TagListImportInfo AmbrelProject::parse_tags(const QString& path, bool quiet)
{
    static const bool registered = (ambrel_register_images(), true);
    Q_UNUSED(registered);
    Ambrel::TagListImportInfo result;
    QByteArray bytes;
    QString reason;
    bool missing = false;
    if (!W5File::readSmallFile(path, ambrel_limits::tags_file_bytes, bytes, &reason, &missing)) {
        if (!missing)
            tag_warning(quiet, reason);
        tag_warning(quiet, tr("Ambrel tag import error: Unable to read the tags file \"%1\".").arg(path));
        result.skipped_count = -1;
        return result;
    }
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly | QIODevice::Text);
    QTextStream stream(&file);
    const QByteArray text = stream.readAll().toUtf8();
    file.close();
    rapidjson::Document doc;
    if (!ambrel_json::parse_strict(doc, text)) {
        tag_warning(quiet, tr("Ambrel tag import error: Unable to parse the tags file \"%1\".").arg(path));
        result.skipped_count = -1;
        return result;
    }
    const QString folder = QFileInfo(path).absolutePath();
    if (!doc.IsObject() || !doc.HasMember("tags")
        || !has_members(doc["tags"], { "GlobalTransformation", "tagList" })) {
        tag_warning(
            quiet, tr("Ambrel tag import error: The specified file is not a valid Ambrel tags file."));
        result.skipped_count = -1;
        return result;
    }
    const tag_value& tags = doc["tags"];
    if (const tag_value* t = rapidjson::Pointer("/GlobalTransformation/transformation").Get(tags)) {
        bool ok = false;
        const Eigen::Matrix4d m = ambrel_json::read_matrix_text(*t, &ok);
        if (ok)
            result.global_transformation = m;
    }
    const tag_value* array = rapidjson::Pointer("/tagList/array").Get(tags);
    if (!array || !array->IsArray()) {
        tag_warning(quiet, tr("Ambrel tag import error: The specified file does not contain any tag."));
        result.skipped_count = -1;
        return result;
    }
    int number = 0;
    for (const tag_value& entry : array->GetArray()) {
        ++number;
        const auto skip = [&](const QString& text) {
            tag_warning(quiet, text.arg(number));
            ++result.skipped_count;
        };
        if (!entry.IsObject() || !entry.HasMember("Tag")
            || !has_members(entry["Tag"],
                { "name", "notes", "timestamp", "type", "imageName", "additionalTagInformation" })) {
            skip(tr("Ambrel tag import: Skipping empty tag #%1."));
            continue;
        }
        const tag_value& tag = entry["Tag"];
        Ambrel::TagImportInfo info;
        info.name = ambrel_json::read_string(tag["name"]);
        info.notes = ambrel_json::read_string(tag["notes"]);
        info.timestamp = ambrel_json::read_double(tag["timestamp"]);
        info.type = ambrel_json::read_string(tag["type"]);
        if (info.type == QLatin1String("Target Area"))
            info.kind = 2;
        else if (info.type == QLatin1String("Target") || info.type == QLatin1String("Reference Point"))
            info.kind = 1;
        QImage image = tag_image(ambrel_json::read_string(tag["imageName"]), folder);
        if (!image.isNull()) {
            const int hue = tag.HasMember("hueRecolor") ? ambrel_json::read_int(tag["hueRecolor"]) : -1;
            if (hue >= 0)
                tint(image, hue);
            info.icon = QIcon(QPixmap::fromImage(image));
        }
        const tag_value& extra = tag["additionalTagInformation"];
        if (!has_members(extra, { "selection" })) {
            skip(tr("Ambrel tag import: Skipping invalid tag #%1."));
            continue;
        }
        const QString selection = ambrel_json::read_string(extra["selection"]);
        const bool odometer = selection == QLatin1String("Odometer");
        if (!odometer && selection != QLatin1String("Tracker")) {
            skip(tr("Ambrel tag import: Skipping unknown tag #%1."));
            continue;
        }
        const char* device = odometer ? "Odometer" : "Tracker";
        const char* infoKey = odometer ? "OdometerInfo" : "TrackerInfo";
        const char* poseKey = odometer ? "pose" : "odometerPose";
        if (!extra.HasMember(device) || !extra[device].IsObject() || !extra[device].HasMember(infoKey)
            || !has_members(extra[device][infoKey], { "displacement", poseKey })) {
            skip(tr("Ambrel tag import: Skipping invalid tag #%1."));
            continue;
        }
        const tag_value& infoValue = extra[device][infoKey];
        info.pose = ambrel_json::read_matrix_text(infoValue[poseKey]);
        info.displacement = ambrel_json::read_matrix_text(infoValue["displacement"]);
        result.tags.push_back(std::move(info));
    }
    result.file = path;
    return result;
}

Ambrel::TagListImportInfo AmbrelProject::acquisition_tags(std::int32_t guid, bool quiet) const
{
    return parse_tags(
        QFileInfo(acquisition_folder(guid) + QStringLiteral("location.tags")).absoluteFilePath(), quiet);
}
