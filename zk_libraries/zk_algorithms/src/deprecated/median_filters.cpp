/*
 * Smooths or completes grid clouds by taking medians of the first of their three decomposed
 * spherical coordinates. Each filter splits the cloud into three arrays, works on those, and
 * rebuilds the points once at the end, so a failed decomposition or a cancelled smoothing run
 * leaves the points as they were. The two smoothing filters change the first array only and pass
 * the other two back unaltered. The hole filter instead writes all three for each cell it fills,
 * together with the cell's status and its layer values. Every decision reads the original values,
 * not results already computed in the same run.
 */
#include <zk_algorithms/deprecated/median_filters.hpp>

#include "algorithms_log.hpp"
#include "deprecated/grid_inputs.hpp"

#include <zk_algorithms/grid_algorithm/convolution.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/Exceptions.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/ProgressHandler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace zk::deprecated {

using namespace zk::algorithms::detail;
using zk::algorithms::grid_algorithm::convolve;
using zk::algorithms::grid_algorithm::kernel_state;

namespace {

// Median of the values (reordered): the middle one, or the mean of the two middle ones.
float median_of(std::vector<float>& v)
{
    // The vector must not be empty, since middle would then be the end iterator.
    const std::size_t k = v.size();
    const auto middle = v.begin() + std::ptrdiff_t(k / 2);
    std::nth_element(v.begin(), middle, v.end());
    if (k % 2 == 1)
        return *middle;
    // nth_element leaves nothing larger than *middle in front of it, so the largest value there is
    // the lower of the two middle ones. For 4, 1, 3, 2 the middle is 3, the value below is 2 and
    // the result is 2.5.
    const float below = *std::max_element(v.begin(), middle);
    return float(double(below + *middle) * 0.5);
}

class MedianKernel
{
public:
    struct settings
    { };
    MedianKernel(kernel_state<float, float>& state, const settings&)
        : m_state(state)
    { }
    void operator()()
    {
        auto& s = m_state;
        // Returning without a write leaves the cell at the value the output was initialised with.
        if (s.index >= s.count || s.centre_removed())
            return;
        s.window.clear();
        s.for_each_neighbour([&](std::int64_t j, int, int) { s.window.push_back(s.input[j]); });
        s.output[s.index] = median_of(s.window);
    }

private:
    kernel_state<float, float>& m_state;
};

// One entry per grid point in each array. The filters take medians of first, while second and
// third are needed to rebuild the points.
struct spherical_arrays
{
    std::vector<float> first, second, third;

    bool decompose(const GridPointCloud& cloud)
    {
        const std::size_t n = cloud.getNumPoints();
        first.assign(n, 0.0f);
        second.assign(n, 0.0f);
        third.assign(n, 0.0f);
        return cloud.createDecomposedSphericalCoords(first.data(), second.data(), third.data());
    }
};

// Bit 0 of the status marks a cell without a measurement. The other bits are ignored here.
bool has_measurement(const Model::PointStatus& s)
{
    return (s.status & 1u) == 0;
}

} // namespace

// ---- MedianFilter ----

MedianFilter::MedianFilter(W5Thread* thread)
    : i_algorithm(thread)
{ }

MedianFilter::~MedianFilter() = default;

Model* MedianFilter::process(Parameters parameters)
{
    m_cloud = parameters.cloud;
    if (m_cloud == nullptr)
        return nullptr;
    spherical_arrays c;
    if (!c.decompose(*m_cloud))
        return m_cloud;
    // Starts as the input, so that removed cells, which the kernel does not write, keep their range.
    std::vector<float> output = c.first;
    if (!convolve<float, float, MedianKernel>(m_cloud, hosting_thread(), c.first.data(), output.data(),
            parameters.radius, detail::grid_progress_text("Denoising points...")))
        return m_cloud;
    // Asked before the points change, and recomputed after, because a tree built on the old
    // positions no longer matches the new ones.
    const bool had_tree = m_cloud->isKdtreeLoaded();
    m_cloud->buildPointsFromSphericalCoords(output.data(), c.second.data(), c.third.data());
    m_cloud->setModifiedBinaries();
    if (had_tree)
        m_cloud->recomputeKdtree(Model::INVALID);
    return m_cloud;
}

// ---- MedianFilterZF ----

MedianFilterZF::MedianFilterZF(W5Thread* thread)
    : i_algorithm(thread)
{ }

MedianFilterZF::~MedianFilterZF() = default;

bool MedianFilterZF::firstGTsecond(const float& first, const float& second)
{
    return !std::isnan(first) && !(second > first);
}

bool MedianFilterZF::firstLTsecond(const float& first, const float& second)
{
    return !std::isnan(first) && !(first > second);
}

namespace {

enum class upper_shape { none, falling, rising, valley };

// Divides by the number of values, not by one less, so a single value gives 0. The input must not
// be empty; the caller tests that first.
float population_variance(const std::vector<float>& v)
{
    float sum = 0.0f;
    for (const float x : v)
        sum += x;
    const float mean = sum / float(v.size());
    double squares = 0.0;
    for (const float x : v) {
        const float d = (x - mean) * (x - mean);
        squares += double(d);
    }
    return float(squares / double(v.size()));
}

// Tells which window offsets stay out of the sample S for a given shape. The two ends of the
// centre row are left out for each shape, plus two corners that depend on it. With R = 1 and a
// falling shape, (-1, 0), (-1, 1), (1, -1) and (1, 0) drop out and at most five of the nine cells
// remain. For none everything is excluded, which leaves S empty and makes the caller keep the
// cell's own value.
bool excluded_for(upper_shape shape, int dx, int dy, int R)
{
    switch (shape) {
    case upper_shape::falling:
        return (dx == -R && dy == 0) || (dx == -R && dy == R) || (dx == R && dy == -R) || (dx == R && dy == 0);
    case upper_shape::rising:
        return (dx == -R && dy == -R) || (dx == R && dy == R) || (dx == -R && dy == 0) || (dx == R && dy == 0);
    case upper_shape::valley:
        return (dx == R && dy == -R) || (dx == R && dy == R) || (dx == -R && dy == 0) || (dx == R && dy == 0);
    case upper_shape::none:
        return true;
    }
    return true;
}

} // namespace

Model* MedianFilterZF::process(Parameters parameters)
{
    m_cloud = parameters.cloud;
    if (m_cloud == nullptr)
        return nullptr;
    spherical_arrays c;
    if (!c.decompose(*m_cloud))
        return m_cloud;
    const int w = m_cloud->getWidth(), h = m_cloud->getHeight();
    // Widened before the multiplication so that a large grid does not overflow int.
    const std::int64_t N = std::int64_t(w) * h;
    const int R = std::max(0, parameters.radius);
    if (N == 0)
        return m_cloud;
    const Model::PointStatus* status = m_cloud->getPointStatus();
    std::vector<float> output(std::size_t(N), 0.0f);
    try {
        ProgressHandler progress(detail::grid_progress_text("Convolving"), unsigned(N), 10, hosting_thread());
        std::uint64_t switched = 0, kept = 0;
        std::vector<float> T, S;
        T.reserve(3);
        S.reserve(std::size_t(2 * R + 1) * std::size_t(2 * R + 1));
        // Cells beyond the end of a row are outside: windows are clipped to their row, as in the
        // grid convolution.
        const auto valid_cell = [&](int x, int y) -> std::int64_t {
            if (x < 0 || x >= w || y < 0 || y >= h)
                return -1;
            const std::int64_t j = std::int64_t(x) + std::int64_t(y) * w;
            return has_measurement(status[j]) ? j : -1;
        };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::int64_t i = std::int64_t(x) + std::int64_t(y) * w;
                // The second coordinate of the three cells in the row above decides the shape,
                // with -1 standing for a cell that is outside or has no measurement. One such cell
                // is enough to leave the shape at none, so the first row always passes through
                // unchanged.
                float upper[3];
                bool complete = true;
                for (int k = 0; k < 3; ++k) {
                    const std::int64_t j = valid_cell(x - 1 + k, y - 1);
                    upper[k] = j < 0 ? -1.0f : c.second[std::size_t(j)];
                    complete = complete && upper[k] != -1.0f;
                }
                const float a = upper[0], b = upper[1], cc = upper[2];
                upper_shape shape = upper_shape::none;
                // The order of the tests matters for ties: three equal values count as falling. A
                // peak such as 1, 3, 2 matches no branch and stays none.
                if (complete) {
                    if (a >= b && b >= cc)
                        shape = upper_shape::falling;
                    else if (a <= b && b <= cc)
                        shape = upper_shape::rising;
                    else if (a > b && b < cc)
                        shape = upper_shape::valley;
                }
                T.clear();
                S.clear();
                for (int dx = -R; dx <= R; ++dx)
                    for (int dy = -R; dy <= R; ++dy) {
                        const std::int64_t j = valid_cell(x + dx, y + dy);
                        if (j < 0)
                            continue;
                        const float v = c.first[std::size_t(j)];
                        // T takes at most three values, the centre and both ends of its row. With
                        // R = 0 the three tests meet in one cell, which is still added once.
                        if (dy == 0 && (dx == -R || dx == 0 || dx == R))
                            T.push_back(v);
                        if (!excluded_for(shape, dx, dy, R))
                            S.push_back(v);
                    }
                std::vector<float>* sample = &S;
                if (shape != upper_shape::none && !T.empty() && !S.empty()) {
                    // The sample with the larger variance supplies the median, and a tie stays
                    // with S. Both must be non-empty here, as the variance divides by their size.
                    if (population_variance(T) > population_variance(S)) {
                        sample = &T;
                        ++switched;
                    } else {
                        ++kept;
                    }
                }
                // An empty sample means no shape was found or no usable cell was left, for
                // instance with R = 0, where the centre itself is excluded. The input value is
                // then kept.
                output[std::size_t(i)] = sample->empty() ? c.first[std::size_t(i)] : median_of(*sample);
                progress.step(1);
            }
        // Counts the cells where the two variances were compared, as a whole percentage of the
        // grid: 150 of 200 cells give 75.
        ZK_ALG_LOG_USER(log_info, "Total points filtered: {}%", (switched + kept) * 100 / std::uint64_t(N));
    } catch (const W5::ProcessCancelException&) {
        // The points are rebuilt only at the end, so the cloud is as it was.
        ZK_ALG_LOG(log_user_warning, "{}",
            translated("algorithms::grid_algorithm", "Median filter canceled: the cloud is unchanged.").toStdString());
        return m_cloud;
    }
    m_cloud->buildPointsFromSphericalCoords(output.data(), c.second.data(), c.third.data());
    m_cloud->setModifiedBinaries();
    return m_cloud;
}

// ---- MedianHoleFillingFilter2 ----

class MedianHoleFillingFilter2::Private
{
public:
    // Keeps the cell along with its value, so that the layer values of a filled hole can be copied
    // from the very cell whose value was chosen.
    struct neighbour
    {
        float value;
        std::int32_t column;
        std::int32_t row;
    };

    Model* run(const Parameters& parameters);

private:
    // The value of the nearest valid cell along `line` (offsets +-1, +-2, ... up to R), else the
    // mean of the nearest valid cells of the lines before and after it; none when neither exists.
    std::optional<float> along(int x, int y, bool along_row, const std::vector<float>& values) const;
    bool valid(int x, int y) const
    {
        return x >= 0 && x < m_w && y >= 0 && y < m_h && has_measurement(m_status[std::size_t(x) + std::size_t(y) * m_w]);
    }

    std::int32_t m_radius = 0;
    std::int32_t m_neighbour_count = 0;
    GridPointCloud* m_cloud = nullptr;
    int m_w = 0, m_h = 0;
    std::vector<float> m_first, m_second, m_third;
    // Points at the cloud's live statuses, which stay unchanged during the scan. New statuses
    // gather in m_new_status, so a hole filled earlier is still seen as a hole and never feeds the
    // next one.
    const Model::PointStatus* m_status = nullptr;
    std::vector<Model::PointStatus> m_new_status;
};

// With along_row the steps move through columns and the line offset through rows; otherwise the
// roles swap. For x = 5, y = 3 and radius 2 along the row, columns 4, 6, 3 and 7 of row 3 are
// tried in that order, so at equal distance the lower index wins. Other lines are looked at only
// if this one yields nothing.
std::optional<float> MedianHoleFillingFilter2::Private::along(
    int x, int y, bool along_row, const std::vector<float>& values) const
{
    const auto at = [&](int line_offset, int step) -> std::optional<float> {
        const int cx = along_row ? x + step : x + line_offset;
        const int cy = along_row ? y + line_offset : y + step;
        if (!valid(cx, cy))
            return std::nullopt;
        return values[std::size_t(cx) + std::size_t(cy) * m_w];
    };
    const auto first_in_line = [&](int line_offset) -> std::optional<float> {
        for (int d = 1; d <= m_radius; ++d)
            for (const int step : { -d, d })
                if (auto v = at(line_offset, step))
                    return v;
        return std::nullopt;
    };
    if (auto v = first_in_line(0))
        return v;
    std::optional<float> before, after;
    for (int d = 1; d <= m_radius && !before; ++d)
        before = first_in_line(-d);
    for (int d = 1; d <= m_radius && !after; ++d)
        after = first_in_line(d);
    if (before && after)
        return float((double(*before) + double(*after)) * 0.5);
    // With one side missing the other is used alone, and with both missing the result is empty.
    return before ? before : after;
}

Model* MedianHoleFillingFilter2::Private::run(const Parameters& parameters)
{
    m_cloud = parameters.cloud;
    m_w = m_cloud->getWidth();
    m_h = m_cloud->getHeight();
    const std::size_t N = m_cloud->getNumPoints();
    m_radius = std::max(0, parameters.radius);
    // The full window without its centre: 8 cells for radius 1, 24 for radius 2.
    m_neighbour_count = (2 * m_radius + 1) * (2 * m_radius + 1) - 1;
    m_first.assign(N, 0.0f);
    m_second.assign(N, 0.0f);
    m_third.assign(N, 0.0f);
    m_new_status.assign(N, Model::INVALID);
    if (!m_cloud->createDecomposedSphericalCoords(m_first.data(), m_second.data(), m_third.data()))
        return m_cloud;
    m_status = m_cloud->getPointStatus();
    struct layer_bytes
    {
        ColorType* layer;
        unsigned char* values;
        std::size_t size;
    };
    std::vector<layer_bytes> layers;
    for (int k = 0; k < m_cloud->getNumColors(); ++k) {
        ColorType* layer = m_cloud->getColor(k);
        auto* values = static_cast<unsigned char*>(layer->readData());
        // A layer without data, or with fewer points than the grid, is left out because the copy
        // below may touch any index up to N - 1.
        if (values != nullptr && layer->getNumPoints() >= N)
            layers.push_back({ layer, values, layer->dataTypeSize() });
    }
    std::vector<neighbour> records;
    records.reserve(std::size_t(m_neighbour_count));
    std::uint64_t filled = 0;
    for (int x = 0; x < m_w; ++x)
        for (int y = 0; y < m_h; ++y) {
            const std::size_t i = std::size_t(m_cloud->getPointIndex(x, y));
            if (has_measurement(m_status[i]))
                continue;
            records.clear();
            for (int cx = std::max(0, x - m_radius); cx <= std::min(m_w - 1, x + m_radius); ++cx)
                for (int cy = std::max(0, y - m_radius); cy <= std::min(m_h - 1, y + m_radius); ++cy) {
                    // Row-major, as in valid() and along(). The comparison with i relies on
                    // getPointIndex using the same layout.
                    const std::size_t j = std::size_t(cx) + std::size_t(cy) * m_w;
                    // Stricter than has_measurement: bit 1 disqualifies a cell as well. A status
                    // of 2 is therefore not a hole to fill, yet it cannot supply a value either.
                    if (j == i || (m_status[j].status & 3u) != 0)
                        continue;
                    records.push_back({ m_first[j], cx, cy });
                }
            const std::size_t n = records.size();
            // More than half of the full window must be usable, at least 5 of 8 for radius 1. The
            // count is not reduced at the border, so with radius 1 a corner hole, which has only 3
            // neighbours, is never filled. Radius 0 gives n = 0 and fills nothing.
            if (n <= std::size_t(m_neighbour_count / 2))
                continue;
            // Angles first: a hole with no valid cell in reach along its row or column has no
            // direction to be rebuilt in, so it stays a hole.
            const std::optional<float> second = along(x, y, true, m_second);
            const std::optional<float> third = along(x, y, false, m_third);
            if (!second || !third)
                continue;
            // Stability keeps equal values in scan order, so the chosen cell, and with it the
            // copied layer data, does not depend on the sort implementation.
            std::stable_sort(records.begin(), records.end(),
                [](const neighbour& a, const neighbour& b) { return a.value < b.value; });
            // Picks an existing cell rather than averaging two, since layer values must come from
            // one source cell. At least 5 records are present here, so the index stays in range: n
            // = 5 and n = 6 both give index 3.
            const neighbour& chosen = records[n % 2 == 0 ? n / 2 : n / 2 + 1];
            // The entry began as INVALID. Clearing bit 0 marks the cell as filled for the pass
            // that publishes the statuses.
            m_new_status[i].status &= ~1u;
            m_first[i] = chosen.value;
            m_second[i] = *second;
            m_third[i] = *third;
            const std::size_t from = std::size_t(chosen.row) * m_w + std::size_t(chosen.column);
            // Raw bytes are copied by element size, so the layer's data type does not matter. The
            // source had a measurement from the start and its layer values are not altered by this
            // loop.
            for (const layer_bytes& l : layers)
                std::memcpy(l.values + i * l.size, l.values + from * l.size, l.size);
            ++filled;
        }
    // Published only after the scan, because m_status refers to this same array. Cells that were
    // not filled keep their previous status, which relies on INVALID having bit 0 set.
    Model::PointStatus* live = m_cloud->getPointStatus();
    for (std::size_t i = 0; i < N; ++i)
        if (has_measurement(m_new_status[i]))
            live[i] = m_new_status[i];
    for (const layer_bytes& l : layers)
        if (filled > 0)
            l.layer->markModified();
    m_cloud->buildPointsFromSphericalCoords(m_first.data(), m_second.data(), m_third.data());
    m_cloud->setModifiedBinaries();
    // The filter object may be run again. clear() drops the contents but keeps the capacity, and
    // run() sizes the arrays anew.
    m_first.clear();
    m_second.clear();
    m_third.clear();
    m_new_status.clear();
    ZK_ALG_LOG_USER(log_info, "{}",
        translated("MedianHoleFillingFilter2", "%1 holes have been filled in the cloud \"%2\".")
            .arg(qulonglong(filled))
            .arg(m_cloud->name())
            .toStdString());
    return m_cloud;
}

MedianHoleFillingFilter2::MedianHoleFillingFilter2(W5Thread* thread)
    : i_algorithm(thread)
    , d(std::make_unique<Private>())
{ }

MedianHoleFillingFilter2::~MedianHoleFillingFilter2() = default;

Model* MedianHoleFillingFilter2::process(Parameters parameters)
{
    m_cloud = parameters.cloud;
    // Tested here because run() dereferences the cloud straight away.
    if (m_cloud == nullptr)
        return nullptr;
    return d->run(parameters);
}

} // namespace zk::deprecated
