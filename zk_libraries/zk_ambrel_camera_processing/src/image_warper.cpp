/*
 * Loads a warp map from a file and uses it to resample images. The calls build on each other:
 * open(), validate() for the magic and JSON header, read_warpmap() for the planes, then
 * apply_warpmap() for any number of images. The file position is shared state: validate() leaves
 * it at the first plane, where read_warpmap() starts reading.
 */
#include <zk_ambrel_camera_processing/image_warper.hpp>

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QtEndian>

#include "frame_pixels.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>

namespace zk::ambrel_camera_processing {

namespace {

constexpr char WARPMAP_MAGIC[] = "warpmap";
// Leaves out the terminating zero, which is not compared with the file.
constexpr qint64 WARPMAP_MAGIC_SIZE = sizeof(WARPMAP_MAGIC) - 1;

// Reads one plane of rows x cols little-endian float32 values into a new matrix.
bool read_plane(QFile& file, int rows, int cols, cv::Mat& plane)
{
    // A newly created matrix has no gaps between rows, so a single read can fill it.
    plane.create(rows, cols, CV_32FC1);
    const qint64 bytes = qint64(rows) * cols * qint64(sizeof(float));
    if (file.read(reinterpret_cast<char*>(plane.data), bytes) != bytes)
        return false;
#if Q_BYTE_ORDER != Q_LITTLE_ENDIAN
    auto* values = reinterpret_cast<quint32*>(plane.data);
    for (qint64 i = 0, n = qint64(rows) * cols; i < n; ++i)
        values[i] = qFromLittleEndian(values[i]);
#endif
    return true;
}

} // namespace

// header is filled by validate() and the maps by read_warpmap(). close() clears neither, so a
// loaded map can still be applied after the file is closed.
struct image_warper::impl
{
    QFile file;
    bool validated = false;
    QJsonObject header;
    cv::Mat map_x;
    cv::Mat map_y;
};

image_warper::image_warper(const std::filesystem::path& path)
    : m_impl(std::make_unique<impl>())
{
    m_impl->file.setFileName(QString::fromStdU16String(path.u16string()));
}

// Defined here because unique_ptr needs the complete impl type to delete it.
image_warper::~image_warper() = default;

bool image_warper::open()
{
    QFile& file = m_impl->file;
    if (file.isOpen())
        return true;
    return file.open(QIODevice::ReadOnly) && file.seek(0);
}

bool image_warper::validate()
{
    QFile& file = m_impl->file;
    if (!open())
        return false;
    if (m_impl->validated)
        return true;
    const QByteArray magic = file.read(WARPMAP_MAGIC_SIZE);
    if (magic != QByteArray::fromRawData(WARPMAP_MAGIC, int(WARPMAP_MAGIC_SIZE)))
        return false;
    char lengthBytes[4];
    if (file.read(lengthBytes, 4) != 4)
        return false;
    const qint32 length = qFromLittleEndian<qint32>(lengthBytes);
    // Checked against the bytes left in the file, so that a damaged length cannot cause a huge
    // read.
    if (length < 0 || length > file.size() - file.pos())
        return false;
    const QByteArray json = file.read(length);
    if (json.size() != length)
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    // JSON that is not an object still validates, with an empty header; read_warpmap() then
    // refuses it because the version is missing.
    m_impl->header = doc.isObject() ? doc.object() : QJsonObject();
    m_impl->validated = true;
    return true;
}

bool image_warper::read_warpmap()
{
    QFile& file = m_impl->file;
    const QJsonObject& header = m_impl->header;
    const QString version = header.value(QLatin1String("version")).toString();
    const QString dataformat = header.value(QLatin1String("dataformat")).toString();
    const int height = header.value(QLatin1String("height")).toInt();
    const int width = header.value(QLatin1String("width")).toInt();
    const int depth = header.value(QLatin1String("depth")).toInt();
    if (version != QLatin1String("1.0") || dataformat != QLatin1String("<f4"))
        return false;
    // The remap works on sizes below SHRT_MAX; a map holds one or two planes.
    if (height <= 0 || width <= 0 || height >= SHRT_MAX || width >= SHRT_MAX || depth < 1 || depth > 2)
        return false;
    if (!file.isOpen())
        return false;
    // Computed in 64 bits: two planes of 1080 x 1920 need 16,588,800 bytes.
    const qint64 planesBytes = qint64(height) * width * qint64(sizeof(float)) * depth;
    if (planesBytes > file.size() - file.pos())
        return false; // checked before allocating: a damaged header must not ask for gigabytes

    // Read into locals first, so a failed read leaves the maps loaded earlier unchanged.
    cv::Mat x;
    cv::Mat y;
    if (!read_plane(file, height, width, x))
        return false;
    if (depth == 2) {
        if (!read_plane(file, height, width, y))
            return false;
    } else {
        // remap gets its x and y coordinates as two planes of equal size, so a missing y plane is
        // filled with zeros.
        y = cv::Mat::zeros(height, width, CV_32FC1);
    }
    m_impl->map_x = std::move(x);
    m_impl->map_y = std::move(y);
    return m_impl->map_x.cols == width && m_impl->map_x.rows == height && m_impl->map_y.cols == width
        && m_impl->map_y.rows == height;
}

// Reads the maps without changing any member, which lets filter_batches() call it from several
// workers at once. Every failure gives a null image.
QImage image_warper::apply_warpmap(const QImage& image) const
{
    const cv::Mat& mapX = m_impl->map_x;
    const cv::Mat& mapY = m_impl->map_y;
    if (image.isNull() || mapX.empty())
        return {};
    // Gives four bytes per pixel, as the CV_8UC4 view below requires.
    const QImage source = detail::as_rgb32_pixels(image);
    if (source.isNull())
        return {};
    // A view on the image's pixels, not a copy; remap only reads it.
    const cv::Mat input(source.height(), source.width(), CV_8UC4, const_cast<uchar*>(source.constBits()),
        size_t(source.bytesPerLine()));
    // The result takes the size of the map, not that of the source image.
    QImage result(mapX.cols, mapX.rows, QImage::Format_RGB32);
    if (result.isNull())
        return {};
    cv::Mat output(result.height(), result.width(), CV_8UC4, result.bits(), size_t(result.bytesPerLine()));
    try {
        // Written straight into the result's pixels: the sizes and type match, so remap keeps the buffer.
        cv::remap(input, output, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_WRAP, cv::Scalar::all(0));
    } catch (...) {
        return {};
    }
    // Had remap allocated its own buffer, result would still hold uninitialised pixels.
    if (output.data != result.constBits())
        return {};
    return result;
}

int image_warper::get_warpmap_height() const
{
    return m_impl->map_x.rows;
}

int image_warper::get_warpmap_width() const
{
    return m_impl->map_x.cols;
}

void image_warper::close()
{
    // Makes the next validate() read the header again, which brings the reopened file back to the
    // planes.
    m_impl->validated = false;
    m_impl->file.close();
}

} // namespace zk::ambrel_camera_processing
