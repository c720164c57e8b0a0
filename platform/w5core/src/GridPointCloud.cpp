/*
 * Lays a grid of columns and rows over a point cloud whose points are stored row by row. Cell
 * access, images and colour layers all rely on that one mapping between cell and point index.
 * Picking runs the other way, from a position to a cell, through a search tree that is built on
 * first use under a mutex and dropped by resize. The size last stored is tracked apart from the
 * current size, because a description can be written while the file keeps its old arrays.
 */
#include <W5Core/GridPointCloud.h>

#include "ModelSave.h"
#include "W5CoreLog.h"

#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

#include <cmath>
#include <numbers>

GridPointCloud::GridPointCloud(QObject* parent)
    : UnstructuredPointCloud(parent)
{ }

// The copy gets no parent. The pick tree is not among the members copied here, as it can be
// rebuilt from the points.
GridPointCloud::GridPointCloud(const GridPointCloud& other)
    : UnstructuredPointCloud(nullptr)
{
    copyFrom(other);
    m_width = other.m_width;
    m_height = other.m_height;
    m_horizontalFov = other.m_horizontalFov;
}

GridPointCloud::~GridPointCloud() = default;

GridPointCloud* GridPointCloud::load_from_xml_file(const QString& path)
{
    auto cloud = std::make_unique<GridPointCloud>();
    // On success the caller owns the cloud; on failure the unique_ptr deletes the partly read
    // object and null is returned.
    return openDescribed(*cloud, path) ? cloud.release() : nullptr;
}

FileFilterName GridPointCloud::fileFilterName()
{
    return FileFilterName(W5::GridClouds, W5::GridClouds,
        Core::MimeDatabase().findByType(QStringLiteral("application/vnd.lumora.gpc")));
}

QString GridPointCloud::defaultSuffix() const
{
    return QStringLiteral("rgp");
}

bool GridPointCloud::isStructured() const
{
    return true;
}

void GridPointCloud::resize(int width, int height)
{
    width = std::max(0, width);
    height = std::max(0, height);
    // Multiplied in 64 bits so the limit check sees the true product: 70000 x 70000 is 4900000000,
    // above 4294967295, and is refused with the old size kept. Negative sides have already become
    // 0.
    const std::uint64_t n = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        W5_LOG(w5core_log::error, "A grid of {} x {} cells is too large", width, height);
        return;
    }
    UnstructuredPointCloud::resize(static_cast<std::uint32_t>(n));
    m_width = width;
    m_height = height;
    // The tree was built over the old points. The lock keeps it from being dropped while
    // find2DCoordinates is searching it.
    std::lock_guard lock(m_pickMutex);
    m_pickTree.reset();
}

int GridPointCloud::getPointIndex(int column, int row) const
{
    // Cells outside the grid give -1, which callers must check before using the result as an
    // index. With a width of 4, column 1 of row 2 is index 2 * 4 + 1 = 9.
    if (column < 0 || row < 0 || column >= m_width || row >= m_height)
        return -1;
    return row * m_width + column;
}

int GridPointCloud::getPointIndex(const QPoint& cell) const
{
    return getPointIndex(cell.x(), cell.y());
}

Eigen::Vector3f GridPointCloud::point(const QPoint& cell) const
{
    const int i = getPointIndex(cell);
    const float* p = points();
    // A zero vector stands for a missing cell or missing data, so the result alone does not tell
    // these from a point at the origin.
    if (i < 0 || !p || static_cast<std::uint32_t>(i) >= getNumPoints())
        return Eigen::Vector3f::Zero();
    return Eigen::Map<const Eigen::Vector3f>(p + 3 * static_cast<std::size_t>(i));
}

bool GridPointCloud::isPointDrawable(const QPoint& cell) const
{
    const int i = getPointIndex(cell);
    return i >= 0 && UnstructuredPointCloud::isPointDrawable(static_cast<std::uint32_t>(i));
}

QPoint GridPointCloud::find2DCoordinates(const Eigen::Vector3f& local) const
{
    const float* p = points();
    if (!p)
        return { -1, -1 };
    // Held for the search as well as the build, since this const method fills shared members and
    // resize may reset the tree.
    std::lock_guard lock(m_pickMutex);
    if (!m_pickTree) {
        // Only drawable points enter the tree. m_pickIndexes maps a position in the tree back to
        // the point index, so both must be built together.
        m_pickIndexes.clear();
        for (std::uint32_t i = 0; i < getNumPoints(); ++i)
            if (UnstructuredPointCloud::isPointDrawable(i))
                m_pickIndexes.push_back(i);
        m_pickTree = std::make_unique<UpcKdtree>();
        m_pickTree->build(p, UpcTreePositions::of(m_pickIndexes));
    }
    std::uint32_t position = 0;
    float distance = 0;
    if (m_pickIndexes.empty() || m_pickTree->index()->knnSearch(local.data(), 1, &position, &distance) != 1)
        return { -1, -1 };
    // The search returns a squared distance, hence the root below. The tolerance grows with the
    // distance from the origin to allow for float rounding: at 100 units it is 0.001 + 0.001 =
    // 0.002.
    const double tolerance = 1e-3 + 1e-5 * local.cast<double>().norm();
    if (std::sqrt(static_cast<double>(distance)) > tolerance)
        return { -1, -1 };
    // Undoes the row by row mapping: index 9 with a width of 4 gives column 1, row 2.
    const std::uint32_t index = m_pickIndexes[position];
    return { static_cast<int>(index % static_cast<std::uint32_t>(m_width)),
        static_cast<int>(index / static_cast<std::uint32_t>(m_width)) };
}

// Paints one pixel per cell from a colour layer. The output image is assigned only at the end, so
// a false return leaves it untouched.
bool GridPointCloud::getImageFromColor(int layerIndex, QImage& image) const
{
    ColorType* layer = getColor(layerIndex);
    if (!layer || !layer->readData() || m_width <= 0 || m_height <= 0)
        return false;
    QImage result(m_width, m_height, QImage::Format_RGB32);
    for (int row = 0; row < m_height; ++row) {
        auto* line = reinterpret_cast<QRgb*>(result.scanLine(row));
        for (int column = 0; column < m_width; ++column) {
            const auto i = static_cast<std::uint32_t>(row * m_width + column);
            // Cells without a drawable point, or past the end of the layer, become black.
            if (!UnstructuredPointCloud::isPointDrawable(i) || i >= layer->getNumPoints()) {
                line[column] = qRgb(0, 0, 0);
                continue;
            }
            const auto c = layer->rgb_mapping(i);
            line[column] = qRgb(c.r, c.g, c.b);
        }
    }
    image = result;
    return true;
}

ColorType* GridPointCloud::addColorFromImage(const QString& name, const QImage& image, bool replace)
{
    return addColorFromImage(image, name, replace);
}

// Builds a colour layer with one value per cell. Null is returned for a null image, an empty grid,
// a name already taken when replace is false, or a failed allocation.
ColorType* GridPointCloud::addColorFromImage(const QImage& image, const QString& name, bool replace)
{
    if (image.isNull() || m_width <= 0 || m_height <= 0)
        return nullptr;
    if (findColor(name)) {
        if (!replace)
            return nullptr;
        removeColor(name);
    }
    // The aspect ratio is ignored because each cell needs exactly one pixel.
    const QImage scaled = (image.width() != m_width || image.height() != m_height)
        ? image.scaled(m_width, m_height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        : image;
    // A fixed 32-bit format is needed to read the scan lines as QRgb below.
    const QImage rgb = scaled.convertToFormat(QImage::Format_RGB32);
    auto layer = std::make_unique<ColorType>(name, QStringLiteral("3b"));
    layer->semantics = ColorType::Color;
    // The layer is sized by the point count but filled by width and height, so the loops rely on
    // the two agreeing.
    if (!layer->allocateData(getNumPoints()))
        return nullptr;
    auto* values = layer->data<zk::color_rgb<unsigned char>>();
    for (int row = 0; row < m_height; ++row) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(row));
        for (int column = 0; column < m_width; ++column)
            values[row * m_width + column] = { static_cast<unsigned char>(qRed(line[column])),
                static_cast<unsigned char>(qGreen(line[column])),
                static_cast<unsigned char>(qBlue(line[column])) };
    }
    layer->setMinValue(0);
    layer->setMaxValue(255);
    layer->setMinMappedValue(0);
    layer->setMaxMappedValue(255);
    // The layer is handed over as a raw pointer, so the unique_ptr must let go of it here.
    return addColor(layer.release());
}

double GridPointCloud::getHorizontalFov() const
{
    // A negative stored value means that none was set, and the angle is then derived from the
    // points.
    if (m_horizontalFov >= 0.0)
        return m_horizontalFov;
    const float* p = points();
    if (!p)
        return 0.0;
    // Azimuth span: the complement of the largest gap between sorted azimuths.
    std::vector<double> azimuths;
    for (std::uint32_t i = 0; i < getNumPoints(); ++i)
        if (UnstructuredPointCloud::isPointDrawable(i))
            azimuths.push_back(std::atan2(p[3 * std::size_t(i) + 1], p[3 * std::size_t(i)]));
    if (azimuths.size() < 2)
        return 0.0;
    std::sort(azimuths.begin(), azimuths.end());
    // Starts with the gap that wraps round from the last azimuth to the first. For azimuths 0, 1
    // and 2 it is about 4.28, larger than the inner gaps of 1, so the span is 2.
    double largestGap = azimuths.front() + 2.0 * std::numbers::pi - azimuths.back();
    for (std::size_t i = 1; i < azimuths.size(); ++i)
        largestGap = std::max(largestGap, azimuths[i] - azimuths[i - 1]);
    return 2.0 * std::numbers::pi - largestGap;
}

void GridPointCloud::setHorizontalFov(double radians)
{
    // A value that is not finite clears the setting, and getHorizontalFov goes back to measuring
    // the points.
    m_horizontalFov = std::isfinite(radians) ? radians : -1.0;
    setModifiedAttributes();
}

// Marks points with a non-finite coordinate, or lying exactly at the origin, as INVALID. Other
// points keep their status, so the pass can be repeated without changing the outcome.
void GridPointCloud::invalidateCorruptedPoints()
{
    float* p = points();
    PointStatus* status = getPointStatus();
    if (!p || !status)
        return;
    for (std::uint32_t i = 0; i < getNumPoints(); ++i) {
        const float* q = p + 3 * static_cast<std::size_t>(i);
        const bool corrupted = !std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])
            || (q[0] == 0.0f && q[1] == 0.0f && q[2] == 0.0f);
        if (corrupted)
            status[i] = INVALID;
    }
    // The status array was written directly, so the count of valid points has to be brought up to
    // date.
    recompute_num_valid_points();
    setModifiedBinaries();
}

// Makes a layer holding each drawable point's global position projected on the axis. The axis is
// not normalised here, so its length scales the values: (0, 0, 2) doubles the heights.
ColorType* GridPointCloud::colorWithAltitudes(const QString& name, const Eigen::Vector3d& axis)
{
    const float* p = points();
    if (!p)
        return nullptr;
    auto layer = std::make_unique<ColorType>(name, QStringLiteral("1f"));
    layer->semantics = ColorType::Distance;
    if (!layer->allocateData(getNumPoints()))
        return nullptr;
    float* values = layer->data<float>();
    const Eigen::Affine3d global = safeGetGlobalModelViewMatrix();
    for (std::uint32_t i = 0; i < getNumPoints(); ++i) {
        // Skipped points are not written and keep what allocateData left there.
        if (!UnstructuredPointCloud::isPointDrawable(i))
            continue;
        const Eigen::Vector3d q = global
            * Eigen::Vector3d(p[3 * std::size_t(i)], p[3 * std::size_t(i) + 1], p[3 * std::size_t(i) + 2]);
        values[i] = static_cast<float>(q.dot(axis));
    }
    ColorType* attached = addColor(layer.release());
    computeColorMinMax(attached, NOT_DRAWABLE);
    return attached;
}

// Checks the grid element against the array list before the base class reads anything. The grid
// members change only after both have succeeded.
bool GridPointCloud::readDescription(
    const QDomElement& root, const std::vector<array_record>& arrays, QString& error)
{
    const QDomElement grid = root.firstChildElement(QStringLiteral("Grid"));
    bool okW = false, okH = false, okF = true;
    const int width = grid.attribute(QStringLiteral("width")).toInt(&okW);
    const int height = grid.attribute(QStringLiteral("height")).toInt(&okH);
    // A missing attribute leaves -1, the mark for an angle that was not set.
    double fov = -1.0;
    if (grid.hasAttribute(QStringLiteral("horizontalFov")))
        fov = grid.attribute(QStringLiteral("horizontalFov")).toDouble(&okF);
    if (grid.isNull() || !okW || !okH || !okF || width < 0 || height < 0 || !std::isfinite(fov)) {
        error = QStringLiteral("invalid grid size");
        return false;
    }
    const array_record* pointsRecord = nullptr;
    for (const auto& r : arrays)
        if (r.role == QLatin1String("points"))
            pointsRecord = &r;
    // The cell count must equal the stored point count, or cell indices would not match the
    // points. A 4 x 3 grid needs exactly 12 points.
    if (!pointsRecord
        || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) != pointsRecord->count) {
        error = QStringLiteral("the grid of %1 x %2 cells does not match the point count")
                    .arg(width)
                    .arg(height);
        return false;
    }
    if (!UnstructuredPointCloud::readDescription(root, arrays, error))
        return false;
    m_storedWidth = width;
    m_storedHeight = height;
    // Arrays already in memory may have another size than the stored ones, so the current width
    // and height are then left alone.
    if (!hasResidentBinaries()) {
        m_width = width;
        m_height = height;
    }
    m_horizontalFov = fov;
    return true;
}

void GridPointCloud::writeDescription(QDomDocument& doc, QDomElement& root, const save_context& ctx) const
{
    UnstructuredPointCloud::writeDescription(doc, root, ctx);
    QDomElement grid = doc.createElement(QStringLiteral("Grid"));
    // The stored size matches the stored points (a description-only save keeps the old arrays).
    const array_record* pointsRecord = ctx.find(QStringLiteral("points"));
    int width = m_width, height = m_height;
    if (pointsRecord && static_cast<std::uint64_t>(width) * height != pointsRecord->count) {
        width = m_storedWidth;
        height = m_storedHeight;
    }
    grid.setAttribute(QStringLiteral("width"), width);
    grid.setAttribute(QStringLiteral("height"), height);
    // 17 significant digits bring a double back unchanged, and the -1 mark survives the round trip
    // too.
    grid.setAttribute(QStringLiteral("horizontalFov"), QString::number(m_horizontalFov, 'g', 17));
    root.appendChild(grid);
}

bool GridPointCloud::saveBinaries(save_context& ctx, QString& error)
{
    if (!UnstructuredPointCloud::saveBinaries(ctx, error))
        return false;
    const array_record* pointsRecord = ctx.find(QStringLiteral("points"));
    // The stored size is updated only when the save commits, so a failed save leaves it matching
    // the old file. The size is captured by value now, as the grid could change before then. The
    // callback holds this, so the cloud must outlive it.
    if (pointsRecord && static_cast<std::uint64_t>(m_width) * m_height == pointsRecord->count)
        ctx.onCommit.push_back([this, w = m_width, h = m_height] {
            m_storedWidth = w;
            m_storedHeight = h;
        });
    return true;
}
