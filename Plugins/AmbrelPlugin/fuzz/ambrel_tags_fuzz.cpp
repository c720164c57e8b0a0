// Tags files: a bundle of "location.tags" and the icon images it may name beside it ("*.png"), read
// as the tag import reads an acquisition's tags.
#include "AmbrelProject.h"

#include <zk_fuzz/fuzz_support.hpp>

#include <QtCore/QBuffer>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string tags_document(const std::string& entries)
{
    return "{\"tags\": {\"GlobalTransformation\": {\"transformation\": \"MATRIX : [1, 0, 0, 2; 0, 1, 0, 0; 0, 0, "
           "1, 0; 0, 0, 0, 1]\"}, \"tagList\": {\"array\": ["
        + entries + "]}}}";
}

std::string tag_entry(int i, const char* type, const char* image, const char* selection, int hue)
{
    const std::string matrix = "MATRIX : [1, 0, 0, " + std::to_string(i) + "; 0, 1, 0, 0; 0, 0, 1, 0; 0, 0, 0, 1]";
    const bool odometer = std::string(selection) == "Odometer";
    const std::string device = odometer
        ? "\"Odometer\": {\"OdometerInfo\": {\"pose\": \"" + matrix + "\", \"displacement\": \"" + matrix + "\"}}"
        : "\"Tracker\": {\"TrackerInfo\": {\"odometerPose\": \"" + matrix + "\", \"displacement\": \"" + matrix
            + "\"}}";
    return "{\"Tag\": {\"name\": \"tag" + std::to_string(i) + "\", \"notes\": \"n\", \"timestamp\": \""
        + std::to_string(100.0 + i) + "\", \"type\": \"" + type + "\", \"imageName\": \"" + image
        + "\", \"hueRecolor\": " + std::to_string(hue) + ", \"additionalTagInformation\": {\"selection\": \""
        + selection + "\", " + device + "}}}";
}

std::string png_of(int side)
{
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(QColor(200, 40, 40, 180));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// Tags files as the backpack writes them (annotations and targets placed by the odometer or the
// tracker, built-in and own icons, tinted), and the damaged shapes the tag tests use.
void write_tags_seeds(const std::filesystem::path& seeds)
{
    const std::string tags = tags_document(tag_entry(0, "Note", "tag_annotation", "Odometer", -1) + ", "
        + tag_entry(1, "Target", "tag_target", "Tracker", 120) + ", "
        + tag_entry(2, "Target Area", "own_icon", "Odometer", 30) + ", "
        + tag_entry(3, "Reference Point", "../x", "Elsewhere", 0));
    zk::fuzz::write_seed(seeds, "tags_with_icon",
        zk::fuzz::write_bundle({ { "location.tags", tags }, { "own_icon.png", png_of(4) } }));
    zk::fuzz::write_seed(seeds, "tags_only", zk::fuzz::write_bundle({ { "location.tags", tags } }));
    zk::fuzz::write_seed(seeds, "no_tag_list",
        zk::fuzz::write_bundle({ { "location.tags", "{\"tags\": {\"GlobalTransformation\": {}, \"tagList\": {}}}" } }));
    zk::fuzz::write_seed(seeds, "empty_tags",
        zk::fuzz::write_bundle({ { "location.tags", tags_document("{}, {\"Tag\": {\"name\": 1}}") } }));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Icons are images: a GUI application, drawn off screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QGuiApplication(*argc, *argv);
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_tags_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const auto folder = zk::fuzz::unpack(zk::fuzz::read_bundle(bytes, size));
    const Ambrel::TagListImportInfo info
        = AmbrelProject::parse_tags(QString::fromStdString((folder / "location.tags").string()), true);
    if (info.skipped_count < 0 && !info.tags.empty())
        std::abort();
    double sum = info.global_transformation.sum();
    for (const Ambrel::TagImportInfo& tag : info.tags)
        sum += tag.pose.sum() + tag.displacement.sum() + tag.timestamp + tag.name.size() + tag.kind;
    (void)sum;
    return 0;
}
