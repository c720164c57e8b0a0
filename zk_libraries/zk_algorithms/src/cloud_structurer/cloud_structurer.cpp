/*
 * Turns an unordered point cloud into a grid cloud by deriving a cell from each usable point's
 * azimuth and elevation. In the single-threaded methods, prepare_binning measures angles and
 * extent, make_result allocates the grid, and finish hands it over. The threaded route begins with
 * give_structure, which sets up the shared state and then starts the structurer_job objects; their
 * run_job calls share the points among them, and detach_result waits for them and returns the
 * grid. Until the handover m_result owns the grid on both routes.
 */
#include <zk_algorithms/cloud_structurer/cloud_structurer.hpp>

#include "algorithms_log.hpp"
#include "arena_workers.hpp"
#include "structurer_job.hpp"

#include <zk_math/constants.hpp>

#include <W5Core/Application.h>
#include <W5Core/ColorType.h>
#include <W5Core/FolderName.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Units.h>

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zk {

// Returns the distance, the angle down from the +z axis and the angle from +x towards +y, in
// radians. The point (0, 2, 0) gives 2, pi/2 and pi/2.
std::tuple<double, double, double> cartesian_to_spherical(double x, double y, double z)
{
    const double r = std::sqrt(x * x + y * y + z * z);
    return { r, std::acos(z / r), std::atan2(y, x) };
}

} // namespace zk

namespace zk::algorithms {

using namespace zk::algorithms::detail;

namespace {

constexpr const char* structurer_context = "zk::algorithms::cloud_structurer";
// Points nearer to the origin than this are skipped on both routes, since their direction is not
// meaningful.
constexpr double closest_range = 0.001;

QString structurer_text(const char* text)
{
    return translated(structurer_context, text);
}

// The text needs a %1 for the percentage, which is filled in after translation so that a
// translated sentence can place it freely.
void log_structurer_progress(const char* text, double percent)
{
    ZK_ALG_LOG_USER(log_info, "{}", structurer_text(text).arg(percent).toStdString());
}

// The comparison ignores case, so "Reflectance" and "REFLECTANCE" both match.
bool is_reflectance(const ColorType& layer)
{
    return layer.getColorName().toLower() == QStringLiteral("reflectance");
}

// One component of an integer layer as a fraction of its largest value; floats as they are.
float reflectance_as_float(const ColorType& layer, std::uint32_t i)
{
    const double v = layer.cast<double>(i, 0);
    switch (layer.getElementType()) {
    case ColorType::UInt8:
        return float(v) * (1.0f / 255.0f);
    case ColorType::UInt16:
        return float(v / 65535.0);
    case ColorType::UInt32:
        return float(v / 4294967295.0);
    default:
        return float(v);
    }
}

// The source name as one file-name component: separators would let it leave the folder.
QString file_component(QString name)
{
    for (QChar& c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20)
            c = QLatin1Char('_');
    return name;
}

// Returns -1 for a size that must not be built. The limit is tested on doubles before any cast, so
// a huge size cannot overflow an integer, and the negated comparison also turns away NaN.
std::int64_t cell_count_of(double width, double height)
{
    if (!(width >= 1.0 && height >= 1.0) || width * height > double(cloud_structurer::max_cells))
        return -1;
    return std::int64_t(width) * std::int64_t(height);
}

} // namespace

// What one single-threaded run works with: the extent, the angles of every usable point and the
// layers of the grid being written.
struct cloud_structurer::binning
{
    struct layer_copy
    {
        ColorType* source = nullptr;
        // `from` and `to` stay null together when the source layer cannot be read; copy_layers
        // then passes over the layer.
        const unsigned char* from = nullptr;
        unsigned char* to = nullptr;
        std::size_t size = 0;
        bool to_float = false; // a "Reflectance" of another kind than one float
    };

    UnstructuredPointCloud* source = nullptr;
    std::uint32_t n = 0;
    // t and u are the lowest and highest azimuth, v and w the lowest and highest elevation.
    double t = 0.0, u = 0.0, v = 0.0, w = 0.0; // horizontal and vertical limits, radians
    // The steps and their reciprocals; cell_of multiplies by the reciprocals for each point.
    double dh = 0.0, dv = 0.0, inv_h = 0.0, inv_v = 0.0;
    int width = 0, height = 0;
    // Angles per source point, in radians. An unusable point keeps 0 in both, which looks like a
    // real direction, so `usable` has to be checked before cell_of is asked.
    std::vector<float> azimuth, elevation;
    std::vector<std::uint8_t> usable; // status bit 0 clear and farther than 1 mm
    std::vector<layer_copy> layers;

    // Cell index of point i, or -1 when outside the grid. Row 0 holds the highest elevation.
    std::int64_t cell_of(std::uint32_t i) const
    {
        // Cells are centred on multiples of the step. With t = 0 and a step of 0.25, an azimuth of
        // 0.3 gives 1.2 and so column 1. Rows are flipped: with 5 rows, the lowest elevation v
        // lands in row 4.
        const double c = std::round((double(azimuth[i]) - t) * inv_h);
        const double r = double(height - 1) - std::round((double(elevation[i]) - v) * inv_v);
        if (!(c >= 0.0 && c < double(width) && r >= 0.0 && r < double(height)))
            return -1;
        return std::int64_t(c) + std::int64_t(r) * width;
    }
};

cloud_structurer::cloud_structurer()
    : ProcessManager(arena_worker_count())
{ }

// The jobs read the source and write to m_result through this object, so they have to stop before
// either the jobs or the grid are destroyed.
cloud_structurer::~cloud_structurer()
{
    if (isRunning()) {
        cancelProcess();
        wait();
    }
    discard_jobs();
    delete m_result;
}

// Takes degrees; prepare_binning converts them. The limits count only for a direction flagged by
// set_angular_interval_specified, and give_structure does not use them, since it gets its start
// angles as arguments.
void cloud_structurer::set_angular_interval(const double& horizontal_min, const double& horizontal_max,
    const double& vertical_min, const double& vertical_max)
{
    m_horizontal_min = horizontal_min;
    m_horizontal_max = horizontal_max;
    m_vertical_min = vertical_min;
    m_vertical_max = vertical_max;
}

// The two directions are independent: one can use the given limits while the other takes its
// extent from the points.
void cloud_structurer::set_angular_interval_specified(bool horizontal, bool vertical)
{
    m_horizontal_specified = horizontal;
    m_vertical_specified = vertical;
}

// Fills b completely except for its layer list, which make_result adds. On false the reason has
// been logged unless the source itself was null or unreadable, and m_result has not been touched.
bool cloud_structurer::prepare_binning(
    UnstructuredPointCloud* source, double horizontal_step, double vertical_step, binning& b)
{
    using fc = zk::math::constants<float>;
    if (source == nullptr)
        return false;
    b.source = source;
    b.n = source->getNumPoints();
    const float* p = source->points();
    const Model::PointStatus* status = source->getPointStatus();
    if (b.n > 0 && (p == nullptr || status == nullptr))
        return false;

    // Spherical coordinates of every usable point.
    b.azimuth.assign(b.n, 0.0f);
    b.elevation.assign(b.n, 0.0f);
    b.usable.assign(b.n, 0);
    // The limits start inverted, so the first usable point sets all of them. They stay inverted if
    // no point is usable, a case that is refused below when an extent has to come from the points.
    double az_min = std::numeric_limits<double>::max(), az_max = -az_min;
    double el_min = az_min, el_max = -az_min;
    const std::uint32_t report = std::max<std::uint32_t>(1, std::uint32_t(std::ceil(0.1 * b.n)));
    std::uint32_t extracted = 0;
    for (std::uint32_t i = 0; i < b.n; ++i) {
        if (i % report == 0 && i > 0)
            ZK_ALG_LOG(log_info, "extracting spherical coordinates. Processed {}",
                std::lround(double(i) * 100.0 / b.n));
        if (status[i].status & Model::INVALID.status)
            continue;
        const double x = p[3 * std::size_t(i)], y = p[3 * std::size_t(i) + 1], z = p[3 * std::size_t(i) + 2];
        const double r = std::sqrt(x * x + y * y + z * z);
        // Too close to the scanner for an angle; also catches points that are not numbers. The
        // source is only read, so such points are simply left out.
        if (!(r >= closest_range))
            continue;
        // Azimuth is measured from +y towards +x: (1, 0, 0) gives pi/2. For (-1, -1, 0) atan2 is
        // -3pi/4, which makes 5pi/4 and is brought back to -3pi/4 by subtracting a full turn.
        double a = double(fc::HALF_PI) - std::atan2(y, x);
        if (a > double(fc::PI))
            a -= double(fc::TWO_PI);
        // Rounding can push z / r slightly past 1, where acos would return NaN; the clamp prevents
        // that.
        const double e = double(fc::HALF_PI) - std::acos(std::clamp(z / r, -1.0, 1.0));
        az_min = std::min(az_min, a);
        az_max = std::max(az_max, a);
        el_min = std::min(el_min, e);
        el_max = std::max(el_max, e);
        b.azimuth[i] = float(a);
        b.elevation[i] = float(e);
        b.usable[i] = 1;
        ++extracted;
    }
    ZK_ALG_LOG_USER(log_info, "The spherical coordinates of {} points have been extracted.", extracted);

    // Extent.
    const auto wrapped = [&](double degrees) {
        double r = double(fc::DEG_TO_RAD) * degrees;
        if (r > double(fc::PI))
            r -= double(fc::TWO_PI);
        return r;
    };
    b.t = m_horizontal_specified ? wrapped(m_horizontal_min) : az_min;
    b.u = m_horizontal_specified ? wrapped(m_horizontal_max) : az_max;
    b.v = m_vertical_specified ? double(fc::DEG_TO_RAD) * m_vertical_min : el_min;
    b.w = m_vertical_specified ? double(fc::DEG_TO_RAD) * m_vertical_max : el_max;
    b.dh = horizontal_step;
    b.dv = vertical_step;
    b.inv_h = 1.0 / horizontal_step;
    b.inv_v = 1.0 / vertical_step;
    if ((!m_horizontal_specified || !m_vertical_specified) && extracted == 0) {
        ZK_ALG_LOG_USER(log_error, "{}",
            structurer_text("The cloud structurer found no valid point to take the angular extent from.")
                .toStdString());
        return false;
    }
    // A zero step passes through the divisions above as infinity and is caught here; the isfinite
    // tests also catch steps so small that their reciprocal overflows.
    if (!(horizontal_step > 0.0 && vertical_step > 0.0 && std::isfinite(b.inv_h) && std::isfinite(b.inv_v))) {
        ZK_ALG_LOG_USER(log_error, "{}", structurer_text("The angular steps of the cloud structurer must be positive.")
                                             .toStdString());
        return false;
    }
    if (!(b.u >= b.t && b.w >= b.v && std::isfinite(b.u - b.t) && std::isfinite(b.w - b.v))) {
        // An interval crossing the +-180 degree seam wraps its maximum below its minimum.
        ZK_ALG_LOG_USER(log_error, "{}",
            structurer_text("The angular interval of the cloud structurer is empty or crosses the 180 degree "
                            "azimuth; choose a minimum below the maximum.")
                .toStdString());
        return false;
    }
    // The extra one is needed because cells sit on both ends of the extent. An extent of 1.0 with
    // a step of 0.25 spans 4 steps but needs 5 columns, at 0, 0.25, 0.5, 0.75 and 1.0.
    const double cw = std::ceil((b.u - b.t) * b.inv_h) + 1.0;
    const double ch = std::ceil((b.w - b.v) * b.inv_v) + 1.0;
    if (cell_count_of(cw, ch) < 0) {
        ZK_ALG_LOG_USER(log_error, "{}",
            structurer_text("The cloud structurer cannot build a grid of %1 x %2 cells; choose a larger step.")
                .arg(cw, 0, 'g', 12)
                .arg(ch, 0, 'g', 12)
                .toStdString());
        return false;
    }
    // The casts are valid only after cell_count_of has accepted the size.
    b.width = int(cw);
    b.height = int(ch);
    // A grid of the user's interval that no point falls into would be built empty, at its full size.
    bool any_inside = false;
    // Stops at the first point that hits a cell. It has to follow the assignment of width and
    // height, which cell_of reads.
    for (std::uint32_t i = 0; i < b.n && !any_inside; ++i)
        any_inside = b.usable[i] != 0 && b.cell_of(i) >= 0;
    if (!any_inside) {
        ZK_ALG_LOG_USER(log_error, "{}",
            structurer_text("The cloud structurer found no valid point inside the angular interval; no grid is built.")
                .toStdString());
        return false;
    }
    return true;
}

// The caller receives ownership of the grid. If an allocation throws, the unique_ptr destroys the
// partly built grid and the callers' catch blocks do the rest.
GridPointCloud* cloud_structurer::make_result(const binning& b)
{
    auto grid = std::make_unique<GridPointCloud>();
    grid->resize(b.width, b.height);
    // All cells start invalid. The simple single-threaded method relies on this to tell an empty
    // cell from an occupied one.
    grid->setAllPointStatus(Model::INVALID);
    // The list is refilled even though b is passed as const, because its target pointers lead into
    // the grid created here.
    auto& layers = const_cast<binning&>(b).layers;
    layers.clear();
    const std::uint32_t cells = std::uint32_t(std::int64_t(b.width) * b.height);
    for (int k = 0; k < b.source->getNumColors(); ++k) {
        ColorType* from = b.source->getColor(k);
        binning::layer_copy copy;
        copy.source = from;
        const void* values = from->readData();
        // copy_layers reads at any point index below b.n, so a shorter layer counts as unreadable.
        // The grid still gets a layer of that name, but no values are copied into it.
        const bool readable = values != nullptr && from->getNumPoints() >= b.n;
        ColorType* to = nullptr;
        if (is_reflectance(*from)) {
            to = new ColorType(from->getColorName(), QStringLiteral("1f"));
            // A float source needs no conversion and goes through the plain byte copy; other types
            // are scaled value by value in copy_layers.
            copy.to_float = !from->dynamicTypecheck<float>();
        } else {
            to = from->clone_with_metadata();
        }
        // The grid receives the layer before its memory is allocated, so the layer is not left to
        // a bare pointer when bad_alloc is thrown.
        grid->addColor(to);
        if (!to->allocateData(cells))
            throw std::bad_alloc();
        copy.size = to->dataTypeSize();
        if (readable) {
            copy.from = static_cast<const unsigned char*>(values);
            copy.to = static_cast<unsigned char*>(to->readData());
        }
        layers.push_back(copy);
    }
    return grid.release();
}

// Carries the values of one source point into one cell. The caller guarantees that both indices
// are in range.
void cloud_structurer::copy_layers(const binning& b, std::uint32_t source_index, std::uint32_t cell)
{
    for (const binning::layer_copy& l : b.layers) {
        if (l.from == nullptr)
            continue;
        if (l.to_float) {
            const float value = reflectance_as_float(*l.source, source_index);
            std::memcpy(l.to + std::size_t(cell) * 4, &value, 4);
        } else {
            std::memcpy(l.to + std::size_t(cell) * l.size, l.from + std::size_t(source_index) * l.size, l.size);
        }
    }
}

// Completes m_result and gives it to the caller. Minima, maxima and the bounding box are computed
// here because they need the finished points and statuses.
GridPointCloud* cloud_structurer::finish(binning& b, std::uint64_t discarded)
{
    GridPointCloud* grid = m_result;
    for (int k = 0; k < grid->getNumColors(); ++k) {
        grid->getColor(k)->markModified();
        grid->computeColorMinMax(grid->getColor(k), Model::NOT_DRAWABLE);
    }
    grid->computeBoundingBox();
    // The points were copied in the source's own coordinates, so the grid takes over the source's
    // model view.
    grid->setModelView(b.source->getModelView());
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const auto angle = [&](double radians) { return units->format_angle_suf_localized(radians); };
    ZK_ALG_LOG_USER(log_info, "{}",
        structurer_text("The cloud structurer has created a grid point cloud with the following structure: foh %1 "
                        "[%2 %3], fov %4 [%5 %6], width %7, height %8.")
            .arg(angle(b.u - b.t), angle(b.t), angle(b.u), angle(b.w - b.v), angle(b.v), angle(b.w))
            .arg(b.width)
            .arg(b.height)
            .toStdString());
    ZK_ALG_LOG_USER(log_info, "{}",
        structurer_text("While gridding the points, %1 points were discarded because falling in a cell occupied by "
                        "another point.")
            .arg(qulonglong(discarded))
            .toStdString());
    // Clearing the member ends the structurer's ownership; otherwise the destructor would delete a
    // grid the caller already holds.
    m_result = nullptr;
    return grid;
}

// When several points fall into one cell, the last in source order stays. Three points in a cell
// count as two discarded.
GridPointCloud* cloud_structurer::give_structure_single_threaded(
    UnstructuredPointCloud* source, const double& horizontal_step, const double& vertical_step)
{
    try {
        binning b;
        if (!prepare_binning(source, horizontal_step, vertical_step, b))
            return nullptr;
        // The pointer is cleared before make_result runs, so that if it throws, the delete after
        // the catch does not free the old grid a second time.
        delete m_result;
        m_result = nullptr;
        m_result = make_result(b);
        m_width = b.width;
        m_height = b.height;
        float* cells = m_result->points();
        Model::PointStatus* cell_status = m_result->getPointStatus();
        const float* p = source->points();
        std::uint64_t discarded = 0;
        const std::uint32_t report = std::max<std::uint32_t>(1, std::uint32_t(std::ceil(0.1 * b.n)));
        std::uint32_t counter = 0;
        for (std::uint32_t i = 0; i < b.n; ++i) {
            if (b.usable[i]) {
                const std::int64_t cell = b.cell_of(i);
                if (cell < 0)
                    continue; // outside the grid: dropped, not counted
                std::memcpy(cells + 3 * cell, p + 3 * std::size_t(i), 3 * sizeof(float));
                // The invalid bit doubles as the marker for an empty cell: the first point clears
                // it, and a later one finds it cleared and is counted as a replacement.
                if (cell_status[cell].status & Model::INVALID.status)
                    cell_status[cell].status &= ~Model::INVALID.status;
                else
                    ++discarded; // the later point replaces the earlier one
                copy_layers(b, i, std::uint32_t(cell));
            }
            if (++counter >= report) {
                log_structurer_progress(
                    "Cloud structurer: structuring points. Processed %1%", std::round(double(i) * 100.0 / b.n));
                // Lets pending Qt events run during a long loop. Slots can therefore be called
                // here while m_result is only partly filled.
                QCoreApplication::processEvents();
                counter = 0;
            }
        }
        return finish(b, discarded);
    } catch (const std::bad_alloc&) {
        ZK_ALG_LOG_USER(log_error, "{}", structurer_text("The cloud structurer ran out of memory.").toStdString());
    }
    delete m_result;
    m_result = nullptr;
    return nullptr;
}

// Unlike the simple method, it keeps the first point of a crowded cell and lets surplus points
// fill empty neighbours. All decisions are made on indices; points and layers are copied once, at
// the end.
GridPointCloud* cloud_structurer::give_structure_single_threaded_use_points_in_same_cell(
    UnstructuredPointCloud* source, const double& horizontal_step, const double& vertical_step)
{
    try {
        binning b;
        if (!prepare_binning(source, horizontal_step, vertical_step, b))
            return nullptr;
        const int W = b.width, H = b.height;
        const std::uint32_t N = std::uint32_t(std::int64_t(W) * H);

        // Binning into per-cell lists, kept as one array sorted by cell (ascending point order
        // within a cell); points moved by the recovery are marked instead of erased.
        std::vector<std::int32_t> cell_of(b.n, -1);
        std::vector<std::uint32_t> offsets(std::size_t(N) + 1, 0);
        const std::uint32_t report = 10 * std::max<std::uint32_t>(1, std::uint32_t(std::ceil(b.n / 100.0)));
        std::uint32_t counter = 0;
        for (std::uint32_t i = 0; i < b.n; ++i) {
            if (b.usable[i]) {
                const std::int64_t cell = b.cell_of(i);
                if (cell < 0)
                    continue;
                cell_of[i] = std::int32_t(cell);
                // Counts go one place to the right so that the running sum below turns them into
                // start positions. Cells with 2, 0 and 1 points give the counts 0, 2, 0, 1 and the
                // offsets 0, 2, 2, 3; cell k owns the entries from offsets[k] up to offsets[k +
                // 1].
                ++offsets[std::size_t(cell) + 1];
            }
            if (++counter >= report) {
                log_structurer_progress(
                    "Cloud structurer: structuring points. Processed %1%", std::round(double(i) * 100.0 / b.n));
                counter = 0;
            }
        }
        for (std::uint32_t k = 0; k < N; ++k)
            offsets[k + 1] += offsets[k];
        std::vector<std::uint32_t> members(offsets[N]);
        {
            // Write positions that advance as the cells fill. They are a copy because the offsets
            // themselves are still needed to find each cell's range.
            std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
            for (std::uint32_t i = 0; i < b.n; ++i)
                if (cell_of[i] >= 0)
                    members[fill[std::size_t(cell_of[i])]++] = i;
        }
        cell_of = {};
        std::vector<std::uint8_t> moved(members.size(), 0); // per entry of `members`
        // Points each cell still has of its own. A donor's count falls with each point it gives
        // away, while a point received by an empty cell is not counted here.
        std::vector<std::int32_t> live(N);
        for (std::uint32_t k = 0; k < N; ++k)
            live[k] = std::int32_t(offsets[k + 1] - offsets[k]);
        std::vector<std::int64_t> received(N, -1); // the point an empty cell took

        // Recovery: each empty cell takes the nearest surplus point of a crowded neighbour.
        std::uint64_t recovered = 0;
        const std::uint32_t recovery_report = N / 10;
        for (std::uint32_t k = 0; k < N; ++k) {
            if (recovery_report > 0 && k % recovery_report == 0)
                log_structurer_progress(
                    "Cloud structurer: recovering multiple points that fell on same cell. Processed %1%",
                    std::round(double(k) * 100.0 / N));
            if (live[k] != 0 || received[k] >= 0)
                continue;
            const int column = int(k % std::uint32_t(W)), row = int(k / std::uint32_t(W));
            // The centre of the empty cell, the reverse of cell_of: column 0 lies at t and the
            // bottom row, H - 1, at v.
            const double az = b.t + column * b.dh;
            const double el = b.v + (H - 1 - row) * b.dv;
            double best = std::numeric_limits<double>::infinity();
            std::int64_t best_entry = -1;
            std::uint32_t best_cell = 0;
            // Looks at the cell's direct neighbours, up to eight. Those beyond the border are
            // skipped, so the first and last columns are not treated as adjacent.
            for (int c = column - 1; c <= column + 1; ++c) {
                if (c < 0 || c >= W)
                    continue;
                for (int r = row - 1; r <= row + 1; ++r) {
                    if (r < 0 || r >= H)
                        continue;
                    const std::uint32_t d = std::uint32_t(c) + std::uint32_t(r) * std::uint32_t(W);
                    // A cell with a single point left gives nothing, so recovery never empties a
                    // cell to fill another.
                    if (live[d] <= 1)
                        continue;
                    for (std::uint32_t e = offsets[d]; e < offsets[d + 1]; ++e) {
                        if (moved[e])
                            continue;
                        const std::uint32_t q = members[e];
                        const double da = double(b.azimuth[q]) - az, de = double(b.elevation[q]) - el;
                        const double dist = da * da + de * de;
                        // The distance is in squared radians. With the strict comparison, equally
                        // near points are decided in favour of the one met first.
                        if (dist < best) {
                            best = dist;
                            best_entry = e;
                            best_cell = d;
                        }
                    }
                }
            }
            if (best_entry < 0)
                continue;
            // Marking the entry keeps a point from being given to two cells, and keeps it from
            // being written in its old cell too.
            moved[std::size_t(best_entry)] = 1;
            --live[best_cell];
            received[k] = members[std::size_t(best_entry)];
            ++recovered;
        }
        ZK_ALG_LOG_USER(log_info, "{}",
            structurer_text("Cloud structurer: recovered %1 points that fell on same cell.")
                .arg(qulonglong(recovered))
                .toStdString());

        // Writing: each cell keeps the first point of its list.
        delete m_result;
        m_result = nullptr;
        m_result = make_result(b);
        m_width = W;
        m_height = H;
        float* cells = m_result->points();
        Model::PointStatus* cell_status = m_result->getPointStatus();
        const float* p = source->points();
        const Model::PointStatus* status = source->getPointStatus();
        std::uint64_t discarded = 0;
        for (std::uint32_t k = 0; k < N; ++k) {
            std::int64_t first = received[k];
            // A cell that received a point uses that one. Otherwise the first entry not given away
            // is taken, which may be a later point than the one the list began with.
            if (first < 0)
                for (std::uint32_t e = offsets[k]; e < offsets[k + 1]; ++e)
                    if (!moved[e]) {
                        first = members[e];
                        break;
                    }
            if (first < 0)
                continue;
            // A cell that held 4 points and gave away 1 has 3 live points; one is written and 2
            // count as discarded.
            if (received[k] < 0)
                discarded += std::uint64_t(live[k] - 1);
            std::memcpy(cells + 3 * std::size_t(k), p + 3 * std::size_t(first), 3 * sizeof(float));
            cell_status[k] = status[first];
            copy_layers(b, std::uint32_t(first), k);
        }
        return finish(b, discarded);
    } catch (const std::bad_alloc&) {
        ZK_ALG_LOG_USER(log_error, "{}", structurer_text("The cloud structurer ran out of memory.").toStdString());
    }
    delete m_result;
    m_result = nullptr;
    return nullptr;
}

// The manager was handed bare pointers to the jobs, so it is cleared while they still exist. Only
// then are the jobs destroyed.
void cloud_structurer::discard_jobs()
{
    clear();
    m_jobs.clear();
}

// Only starts the work; true means that the jobs have been started, not that the grid is ready.
// The source has to stay loaded and unchanged until detach_result has waited for the jobs. The
// start angles and the step are in radians.
bool cloud_structurer::give_structure(UnstructuredPointCloud* source, int width, int height, double azimuth_start,
    double elevation_start, double step)
{
    // A previous run still uses the members reset below, so it has to end first. Its result is
    // deleted if nobody has fetched it.
    if (isRunning())
        wait();
    discard_jobs();
    delete m_result;
    m_result = nullptr;
    m_claims.reset();
    m_job_layers.clear();
    resetProcessCanceled();
    if (source == nullptr || cell_count_of(width, height) < 0 || !(step > 0.0) || !std::isfinite(1.0 / step)
        || !std::isfinite(azimuth_start) || !std::isfinite(elevation_start)) {
        ZK_ALG_LOG_USER(log_error, "{}",
            structurer_text("The cloud structurer cannot build a grid of %1 x %2 cells with the step %3.")
                .arg(width)
                .arg(height)
                .arg(step)
                .toStdString());
        return false;
    }
    try {
        m_source = source;
        m_width = width;
        m_height = height;
        m_azimuth_start = azimuth_start;
        m_elevation_start = elevation_start;
        m_step = step;
        m_inverse_step = 1.0 / step;
        auto grid = std::make_unique<GridPointCloud>();
        grid->resize(width, height);
        grid->setAllPointStatus(Model::INVALID);
        if (zk_application* app = zk_application::instance())
            grid->setFilePath(app->getFolderPath(W5::GridClouds) + QLatin1Char('/') + file_component(source->name())
                + QStringLiteral("_gridded.rgp"));
        const std::uint32_t cells = std::uint32_t(std::int64_t(width) * height);
        for (int k = 0; k < source->getNumColors(); ++k) {
            ColorType* from = source->getColor(k);
            ColorType* to = from->clone_with_metadata();
            grid->addColor(to);
            if (!to->allocateData(cells))
                throw std::bad_alloc();
            const void* values = from->readData();
            layer_bytes copy;
            copy.size = to->dataTypeSize();
            // A layer shorter than the point cloud keeps null pointers, and run_job then leaves it
            // out.
            if (values != nullptr && from->getNumPoints() >= source->getNumPoints()) {
                copy.from = static_cast<const unsigned char*>(values);
                copy.to = static_cast<unsigned char*>(to->readData());
                to->markModified();
            }
            m_job_layers.push_back(copy);
        }
        m_claims = std::make_unique<std::atomic<std::uint8_t>[]>(cells);
        // 0 means free and 1 taken. Relaxed stores suffice because no job is running yet.
        for (std::uint32_t c = 0; c < cells; ++c)
            m_claims[c].store(0, std::memory_order_relaxed);
        // From here on the member owns the grid, which is why the catch block below deletes it.
        m_result = grid.release();
        // As many jobs as the calling thread may use now, within the manager's own limit.
        const int jobs = std::min(maxThreads(), arena_worker_count());
        for (int k = 0; k < jobs; ++k) {
            m_jobs.push_back(std::make_unique<structurer_job>(k, this));
            add(m_jobs.back().get());
        }
    } catch (const std::bad_alloc&) {
        ZK_ALG_LOG_USER(log_error, "{}", structurer_text("The cloud structurer ran out of memory.").toStdString());
        discard_jobs();
        delete m_result;
        m_result = nullptr;
        m_claims.reset();
        return false;
    }
    setParallelProcessing(true);
    // Has to stay last: the jobs read the members set above without a lock, and the number of jobs
    // decides how the points are divided.
    start(QThread::InheritPriority);
    return true;
}

void cloud_structurer::run_job(int index)
{
    using fc = zk::math::constants<float>;
    const std::uint32_t n = m_source->getNumPoints();
    const float* p = m_source->points();
    const Model::PointStatus* status = m_source->getPointStatus();
    float* cells = m_result->points();
    Model::PointStatus* cell_status = m_result->getPointStatus();
    // The jobs interleave: with 4 jobs, job 1 takes the points 1, 5, 9 and so on, and together
    // they cover each point once. This holds only while m_jobs keeps its size during the run.
    const auto stride = std::uint32_t(std::max<std::size_t>(1, m_jobs.size()));
    const IJob* job = m_jobs[std::size_t(index)].get();
    std::uint32_t since_check = 0;
    // The 64-bit index cannot wrap around when the stride is added close to the largest 32-bit
    // point count.
    for (std::uint64_t i = std::uint64_t(index); i < n; i += stride) {
        // Cancellation is asked for only once every 65536 points of this job, so the check costs
        // little. The grid then stays partly filled, and detach_result throws it away.
        if (++since_check == 65536) {
            since_check = 0;
            if (job->isProcessCanceled())
                return;
        }
        if (status[i].status & Model::INVALID.status)
            continue;
        const float x = p[3 * i], y = p[3 * i + 1], z = p[3 * i + 2];
        const float r = std::sqrt(x * x + y * y + z * z);
        // A point at the scanner has no direction; a NaN would give no cell.
        if (!(r >= float(closest_range)))
            continue;
        const float theta = std::acos(std::clamp(z / r, -1.0f, 1.0f));
        const float phi = std::atan2(y, x);
        // Columns count from m_azimuth_start and wrap around the grid: at a width of 360, column
        // 362 becomes 2 and -3 becomes 357 after the correction below. Rows wrap the same way and,
        // unlike in cell_of, increase with elevation.
        double c = std::fmod(std::round((double(phi) - m_azimuth_start) * m_inverse_step), double(m_width));
        double row = std::fmod(
            std::round((double(fc::HALF_PI - theta) - m_elevation_start) * m_inverse_step), double(m_height));
        if (!std::isfinite(c) || !std::isfinite(row))
            continue;
        if (c < 0.0)
            c += m_width;
        if (row < 0.0)
            row += m_height;
        const std::size_t cell = std::size_t(c) + std::size_t(row) * std::size_t(m_width);
        // The first job to claim a cell writes it whole; later points of that cell are dropped.
        if (m_claims[cell].exchange(1, std::memory_order_acq_rel) != 0)
            continue;
        std::memcpy(cells + 3 * cell, p + 3 * i, 3 * sizeof(float));
        cell_status[cell].status &= ~Model::INVALID.status;
        for (const layer_bytes& l : m_job_layers)
            if (l.from != nullptr)
                std::memcpy(l.to + cell * l.size, l.from + i * l.size, l.size);
    }
}

// Waits for the jobs and gives the grid to the caller. Returns null when there is no grid or the
// run was cancelled; a second call finds m_result empty and returns null too.
GridPointCloud* cloud_structurer::detach_result()
{
    if (isRunning())
        wait();
    GridPointCloud* grid = m_result;
    m_result = nullptr;
    m_claims.reset();
    // Has to be evaluated before discard_jobs, since a cancellation may be recorded in the
    // individual jobs alone.
    const bool canceled = isProcessCanceled()
        || std::any_of(m_jobs.begin(), m_jobs.end(), [](const auto& job) { return job->isProcessCanceled(); });
    discard_jobs();
    if (grid == nullptr)
        return nullptr;
    if (canceled) {
        ZK_ALG_LOG_USER(
            log_warning, "{}", structurer_text("The structuring of the cloud was canceled.").toStdString());
        delete grid;
        return nullptr;
    }
    grid->computeBoundingBox();
    return grid;
}

structurer_job::structurer_job(int index, cloud_structurer* structurer)
    : m_index(index)
    , m_structurer(structurer)
{ }

// Waits because a running job still uses m_index and m_structurer, which end with this object.
structurer_job::~structurer_job()
{
    wait();
}

// All jobs share one structurer; the index alone decides which points this one handles.
void structurer_job::process()
{
    m_structurer->run_job(m_index);
}

} // namespace zk::algorithms
