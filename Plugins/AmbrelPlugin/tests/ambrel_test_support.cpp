/*
 * Builds fixtures for the plug-in's tests in memory and copies what an import hands over. For PLY
 * data, layout_props turns a layout name into a property list, and the same list must go to
 * make_header and to random_records or record_of, because packed records carry no field markers
 * and match the header only through it. On the import side, recording_handler copies each cloud
 * into a cloud_copy, which dump_cloud can write out as raw doubles. The rest supplies tags files,
 * images and a fixture with a temporary folder.
 */
#include "ambrel_test_support.h"

#include <W5Core/ColorScale.h>
#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <QtCore/QBuffer>
#include <QtCore/QFile>

#include <cstring>
#include <random>

namespace ambrel_test {

namespace {

// The table is built once, on the first call, and shared afterwards. Its order does not matter to
// layout_props, which takes the order from the layout name.
const std::vector<std::pair<QString, QString>>& layout_fields()
{
    // Letters of the layout name and the properties each stands for.
    static const std::vector<std::pair<QString, QString>> table {
        { QStringLiteral("xyz"), QStringLiteral("x:float y:float z:float") },
        { QStringLiteral("n"), QStringLiteral("nx:float ny:float nz:float") },
        { QStringLiteral("rgb"), QStringLiteral("red:uchar green:uchar blue:uchar") },
        { QStringLiteral("t"), QStringLiteral("timestamp:double") },
        { QStringLiteral("r"), QStringLiteral("reflectance:uchar") },
        { QStringLiteral("h"), QStringLiteral("hitCount:int") },
        { QStringLiteral("d"), QStringLiteral("distance:float") },
        { QStringLiteral("c"), QStringLiteral("confidence:float") },
    };
    return table;
}

// Appends v in the host's byte order, so the records are little-endian only on a little-endian
// host. v must fit the target type, because converting an out-of-range double to an integer is
// undefined.
void append_value(QByteArray& out, const QString& type, double v)
{
    char bytes[8];
    // The width must agree with the branch taken below; a larger one would append uninitialised
    // bytes. A type that neither function names counts as one unsigned byte in both.
    int n = type_width(type);
    if (type == QLatin1String("float")) {
        const float f = static_cast<float>(v);
        std::memcpy(bytes, &f, 4);
    } else if (type == QLatin1String("double")) {
        std::memcpy(bytes, &v, 8);
    } else if (type == QLatin1String("int")) {
        const auto i = static_cast<std::int32_t>(v);
        std::memcpy(bytes, &i, 4);
    } else if (type == QLatin1String("char")) {
        // Going through int8_t gives the same byte whether plain char is signed or not: -1.0
        // becomes 0xFF.
        bytes[0] = static_cast<char>(static_cast<std::int8_t>(v));
    } else {
        bytes[0] = static_cast<char>(static_cast<std::uint8_t>(v));
    }
    out.append(bytes, n);
}

} // namespace

int type_width(const QString& type)
{
    if (type == QLatin1String("double"))
        return 8;
    if (type == QLatin1String("float") || type == QLatin1String("int"))
        return 4;
    return 1;
}

std::vector<QString> layout_names()
{
    return { QStringLiteral("xyz"), QStringLiteral("xyz_n"), QStringLiteral("xyz_rgb"),
        QStringLiteral("xyz_rgb_d"), QStringLiteral("xyz_r_t"), QStringLiteral("xyz_n_rgb"),
        QStringLiteral("xyz_n_rgb_t"), QStringLiteral("xyz_n_rgb_t_r_c"), QStringLiteral("xyz_n_rgb_t_r_h_d"),
        QStringLiteral("xyz_n_rgb_t_r_h_d_c") };
}

// Pieces between underscores are compared whole, so "rgb" is never read as "r". For example,
// "xyz_rgb_d" gives three floats, three uchars and one float, 19 bytes a record. A piece that is
// not in the table adds nothing and raises no error.
std::vector<ply_prop> layout_props(const QString& layout, bool signedReflectance)
{
    std::vector<ply_prop> props;
    for (const QString& letter : layout.split(QLatin1Char('_'))) {
        for (const auto& [key, fields] : layout_fields()) {
            if (key != letter)
                continue;
            for (const QString& field : fields.split(QLatin1Char(' '))) {
                const QStringList nameType = field.split(QLatin1Char(':'));
                QString type = nameType[1];
                if (nameType[0] == QLatin1String("reflectance") && signedReflectance)
                    type = QStringLiteral("char");
                props.push_back({ nameType[0], type });
            }
        }
    }
    return props;
}

// count is written as given and not compared with any data. The extra lines come after the vertex
// properties, so a "property" line there extends the vertex, while an "element" line starts a new
// element.
QByteArray make_header(const QString& format, const std::vector<ply_prop>& props, std::int64_t count,
    const QStringList& comments, const QStringList& extraLines)
{
    QByteArray h("ply\n");
    h += "format " + format.toUtf8() + " 1.0\n";
    for (const QString& c : comments)
        h += "comment " + c.toUtf8() + "\n";
    h += "element vertex " + QByteArray::number(static_cast<qlonglong>(count)) + "\n";
    for (const auto& p : props)
        h += "property " + p.type.toUtf8() + " " + p.name.toUtf8() + "\n";
    for (const QString& line : extraLines)
        h += line.toUtf8() + "\n";
    h += "end_header\n";
    return h;
}

// The same arguments give the same bytes with one standard library, but the distributions may
// differ between libraries. The type picks the range first, and only floats are told apart by
// name.
QByteArray random_records(
    const std::vector<ply_prop>& props, std::int64_t count, std::uint32_t seed, bool zeros)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> coord(-50.0, 50.0);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> hits(0, 1000000);
    std::uniform_real_distribution<double> time(1.6e9, 1.7e9);
    QByteArray out;
    for (std::int64_t i = 0; i < count; ++i) {
        for (const auto& p : props) {
            double v = 0.0;
            if (p.type == QLatin1String("uchar"))
                v = byte(rng);
            else if (p.type == QLatin1String("char"))
                v = byte(rng) - 128;
            else if (p.type == QLatin1String("int"))
                v = hits(rng);
            else if (p.type == QLatin1String("double"))
                v = time(rng);
            else if (p.name.startsWith(QLatin1Char('n')) || p.name == QLatin1String("confidence"))
                v = unit(rng);
            else
                v = coord(rng);
            const bool colour = p.name == QLatin1String("red") || p.name == QLatin1String("green")
                || p.name == QLatin1String("blue");
            const bool unset = p.name == QLatin1String("timestamp") || p.name == QLatin1String("distance");
            // The value has already been drawn when it is zeroed, so the generator stays in step
            // and the other values equal those of a run without zeros. Counting from 0, records 0,
            // 5, 10 are black and 0, 7, 14 lack time and distance; 0 and 35 have both.
            if (zeros && ((colour && i % 5 == 0) || (unset && i % 7 == 0)))
                v = 0.0;
            append_value(out, p.type, v);
        }
    }
    return out;
}

// Missing values become 0 and surplus ones are ignored, so the record always has the full width.
QByteArray record_of(const std::vector<ply_prop>& props, const std::vector<double>& values)
{
    QByteArray out;
    for (std::size_t i = 0; i < props.size(); ++i)
        append_value(out, props[i].type, i < values.size() ? values[i] : 0.0);
    return out;
}

bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A short write counts as a failure; empty bytes succeed, as 0 equals 0.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The folder must already exist. After the first failed write the remaining files are not
// attempted.
bool dump_cloud(const cloud_copy& cloud, const QString& folder)
{
    auto write_doubles = [&](const QString& name, const std::vector<double>& values) {
        QFile file(folder + QLatin1Char('/') + name);
        const auto bytes = static_cast<qint64>(values.size() * sizeof(double));
        return file.open(QIODevice::WriteOnly)
            && file.write(reinterpret_cast<const char*>(values.data()), bytes) == bytes;
    };
    // Points are widened from float to double so that they share one element type with the layers.
    std::vector<double> points(cloud.points.begin(), cloud.points.end());
    bool ok = write_doubles(QStringLiteral("points.f64"), points);
    for (const QString& name : cloud.layerNames)
        ok = ok && write_doubles(name + QStringLiteral(".f64"), cloud.layers[name]);
    QFile list(folder + QStringLiteral("/layers.txt"));
    // A cloud without layers writes zero bytes here, which is why 0 is accepted.
    return ok && list.open(QIODevice::WriteOnly)
        && list.write(cloud.layerNames.join(QLatin1Char('\n')).toUtf8()) >= 0;
}

// Objects that are not point clouds, null included, still raise calls, so calls can exceed the
// number of stored clouds. The result is null in either case.
TreeItem* recording_handler::handleImportedModel(QObject* object, bool flag, TreeItem* parent)
{
    ++calls;
    lastFlag = flag;
    lastParent = parent;
    auto* cloud = qobject_cast<UnstructuredPointCloud*>(object);
    if (!cloud)
        return nullptr;
    cloud_copy copy;
    const std::uint32_t n = cloud->getNumPoints();
    // The count is widened before multiplying, since 3 * n would wrap in 32 bits above
    // 1,431,655,765 points.
    copy.points.assign(cloud->points(), cloud->points() + 3 * static_cast<std::size_t>(n));
    for (std::uint32_t i = 0; i < n; ++i)
        copy.status.push_back(cloud->getPointStatus()[i].status);
    for (ColorType* layer : cloud->getColorList()) {
        const QString name = layer->getColorName();
        copy.layerNames << name;
        copy.layerTags[name] = layer->getTypeTag();
        copy.layerSemantics[name] = layer->semantics;
        copy.layerScaleValid[name] = layer->getColorScale().is_valid();
        std::vector<double> values;
        layer->readData();
        // Channels are interleaved: in a layer of three channels, channel c of point i lands at
        // index 3 * i + c.
        for (std::uint32_t i = 0; i < layer->getNumPoints(); ++i)
            for (int c = 0; c < layer->getNumChannels(); ++c)
                values.push_back(layer->cast<double>(i, c));
        copy.layers[name] = values;
        if (name == QLatin1String("Reflectance")) {
            copy.reflectanceMin = layer->getMinValue();
            copy.reflectanceMax = layer->getMaxValue();
        }
    }
    // An empty cloud has no extent to compute, so it counts as done.
    copy.boxComputed = n == 0 || !cloud->getLocalBoundingBox().isEmpty();
    copy.filePath = cloud->getFilePath();
    clouds.push_back(std::move(copy));
    return nullptr;
}

void ply_file_test::SetUp()
{
    // A failure here ends SetUp and keeps gtest from running the test body, but TearDown still
    // runs.
    ASSERT_TRUE(dir.isValid());
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
}

void ply_file_test::TearDown()
{
    // The answer is set through a static call and would outlast this fixture object if it were not
    // cleared.
    ThreadSafeMsgBox::setAutoAnswer(std::nullopt);
}

// With 2 annotations, 1 target and the default times, tag0 and tag1 are notes at 100.000 and
// 101.000, and tag2 is a target at 102.000.
QByteArray tags_file_of(int annotations, int targets, double firstTime, double step)
{
    const QString identity = QStringLiteral("MATRIX : [1, 0, 0, 0; 0, 1, 0, 0; 0, 0, 1, 0; 0, 0, 0, 1]");
    const QString odometer = QStringLiteral("{\"selection\": \"Odometer\", \"Odometer\": {\"OdometerInfo\": "
                                            "{\"pose\": \"%1\", \"displacement\": \"%1\"}}}")
                                 .arg(identity);
    QStringList entries;
    // Each chained arg fills the lowest markers still left, so the calls must stay in this order,
    // and odometer must have its own marker filled beforehand.
    for (int i = 0; i < annotations + targets; ++i)
        entries << QStringLiteral("{\"Tag\": {\"name\": \"tag%1\", \"notes\": \"\", \"timestamp\": \"%2\", "
                                  "\"type\": \"%3\", \"imageName\": \"\", \"additionalTagInformation\": %4}}")
                       .arg(i)
                       .arg(QString::number(firstTime + i * step, 'f', 3))
                       .arg(i < annotations ? QStringLiteral("Note") : QStringLiteral("Target"), odometer);
    return QStringLiteral("{\"tags\": {\"GlobalTransformation\": {\"transformation\": \"%1\"}, \"tagList\": "
                          "{\"array\": [%2]}}}")
        .arg(identity, entries.join(QLatin1Char(',')))
        .toUtf8();
}

QString ply_file_test::write(const QString& name, const QByteArray& bytes)
{
    // Subfolders in name must exist already, because QFile does not create them.
    const QString path = dir.filePath(name);
    // gtest's fatal assertions need a function returning void, so a failed write is recorded and
    // the path is returned anyway.
    EXPECT_TRUE(write_file(path, bytes));
    return path;
}

QImage test_image(int width, int height, std::uint32_t seed, bool flat)
{
    QImage image(width, height, QImage::Format_RGB32);
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The raw generator output is fixed by the C++ standard, so a seed gives the same
            // picture everywhere. With v = 100 at x = 10, y = 20, green is 710 % 256 = 198 and
            // blue is 1320 % 256 = 40.
            const int v = int(random() % 256);
            image.setPixel(x, y, flat ? qRgb(128, 128, 128) : qRgb(v, (v * 7 + x) % 256, (v * 13 + y) % 256));
        }
    return image;
}

// JPEG is lossy even at quality 90, so decoded pixels need not equal those of the source image.
QByteArray jpeg_of(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "JPG", 90));
    return bytes;
}

} // namespace ambrel_test
