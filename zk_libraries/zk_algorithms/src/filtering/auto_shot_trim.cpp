/*
 * Finds the sample offset between neighbouring scan lines of a gridded cloud and cuts the grid so
 * that they line up. The entry points settle whether lines are rows or columns and which angle,
 * azimuth or polar, varies along them. Lines are then taken in pairs, each pair yields the shift
 * with the smallest median angle difference, and the median of those shifts is applied to the
 * whole grid. Even and odd lines lose samples at opposite ends. When there is nothing to trim, the
 * input cloud itself is handed back.
 */
#include <zk_algorithms/filtering/auto_shot_trim.hpp>

#include "algorithms_log.hpp"

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

namespace zk::filtering::auto_shot_trim {

using namespace zk::algorithms::detail;

namespace {

// The values index the message table in auto_trim, so the order here and there must agree.
enum scan_organization : int {
    rows_horizontal_lines = 0,
    rows_vertical_lines = 1,
    columns_horizontal_lines = 2,
    columns_vertical_lines = 3,
};

// Borrowed, row-major view of a cloud's arrays. It owns nothing, so the cloud must outlive it and
// must not be resized meanwhile.
struct trim_grid_view
{
    int width;
    int height;
    const float* points;
    const Model::PointStatus* status;

    bool valid(int row, int column) const
    {
        // A set lowest bit marks the cell as invalid.
        return (status[std::size_t(row) * width + column].status & 1u) == 0;
    }
    const float* point(int row, int column) const { return points + 3 * (std::size_t(row) * width + column); }
};

float trim_azimuth(const float* p)
{
    // Angle around the z axis, from -pi to pi.
    return std::atan2(p[1], p[0]);
}

float trim_polar(const float* p)
{
    // Angle from the positive z axis, 0 to pi. Dividing by the norm makes it independent of the
    // range.
    return std::acos(p[2] / std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
}

// Rows visited from the middle outwards: H/2, H/2+1, H/2-1, H/2+2, ...
int middle_out_row(int height, int step)
{
    const int half = height / 2;
    const int k = (step + 1) / 2;
    return step % 2 == 1 ? half + k : half - k;
}

// Takes up to 50 blocks of 2 x 2 valid cells, starting at the middle rows, and lets each vote
// twice: first for rows or columns as scan lines, then for the angle that changes along them.
scan_organization detect_scan_organization(const trim_grid_view& g)
{
    int used = 0;
    int row_votes = 0, row_horizontal = 0, row_vertical = 0;
    int column_votes = 0, column_horizontal = 0, column_vertical = 0;
    for (int step = 0; used < 50; ++step) {
        const int e = middle_out_row(g.height, step);
        // Row e + 1 is read as well, so e must stay below the last row. The search ends at the
        // first row outside the range: a height of 10 gives 5, 6, 4, 7, 3, 8, 2 and stops at 9.
        if (!(0 < e && e < g.height - 1))
            break;
        // Steps by two so that blocks in the same row share no cells.
        for (int i = 0; i + 1 < g.width && used < 50; i += 2) {
            if (!g.valid(e, i) || !g.valid(e, i + 1) || !g.valid(e + 1, i) || !g.valid(e + 1, i + 1))
                continue;
            ++used;
            const float* a = g.point(e, i);
            const float* b = g.point(e, i + 1);
            const float* c = g.point(e + 1, i);
            const float* d = g.point(e + 1, i + 1);
            const float pa = trim_azimuth(a), pb = trim_azimuth(b), pc = trim_azimuth(c),
                        pd = trim_azimuth(d);
            const float ta = trim_polar(a), tb = trim_polar(b), tc = trim_polar(c), td = trim_polar(d);
            const auto sq = [](float v) { return v * v; };
            // Neighbours on one scan line lie closer in angle than neighbours on different lines.
            // With azimuth steps of 0.01 along the row and polar steps of 0.03 between rows,
            // across = 0.0018 and along = 0.0002, so the block votes for rows; azimuth changes
            // more along the row, so it also votes for horizontal lines.
            const float across = sq(pa - pc) + sq(ta - tc) + sq(pb - pd) + sq(tb - td);
            const float along = sq(pa - pb) + sq(ta - tb) + sq(pc - pd) + sq(tc - td);
            if (across > along) {
                ++row_votes;
                if (std::abs(pa - pb) + std::abs(pc - pd) > std::abs(ta - tb) + std::abs(tc - td))
                    ++row_horizontal;
                else
                    ++row_vertical;
            } else {
                ++column_votes;
                if (std::abs(pa - pc) + std::abs(pb - pd) > std::abs(ta - tc) + std::abs(tb - td))
                    ++column_horizontal;
                else
                    ++column_vertical;
            }
        }
    }
    // Ties fall to columns and to vertical lines, so a grid without a single usable block is
    // reported as columns_vertical_lines.
    if (row_votes > column_votes)
        return row_vertical >= row_horizontal ? rows_vertical_lines : rows_horizontal_lines;
    return column_vertical >= column_horizontal ? columns_vertical_lines : columns_horizontal_lines;
}

// True for the azimuth: the angle that varies more along the rows.
bool choose_row_angle(const trim_grid_view& g)
{
    // Number of valid samples a row must supply: 20 for a width of 100, at most 21. Below a width
    // of 5 it is zero, and the azimuth is assumed.
    const int m = std::min(g.width / 5, 21);
    if (m == 0)
        return true;
    std::vector<float> azimuths, polars;
    for (int step = 0;; ++step) {
        const int row = middle_out_row(g.height, step);
        if (!(0 < row && row < g.height))
            break;
        azimuths.clear();
        polars.clear();
        for (int c = 0; c < g.width && static_cast<int>(azimuths.size()) < m; ++c) {
            if (!g.valid(row, c))
                continue;
            azimuths.push_back(trim_azimuth(g.point(row, c)));
            polars.push_back(trim_polar(g.point(row, c)));
        }
        // Rows with too few valid samples are passed over; the first row that has enough decides
        // alone.
        if (static_cast<int>(azimuths.size()) < m)
            continue;
        // Median absolute deviation, which a few stray samples barely affect: {1, 2, 9} has median
        // 2 and deviations 0, 1, 7, so the spread is 1. It reorders and overwrites its argument.
        const auto spread = [m](std::vector<float>& v) {
            std::sort(v.begin(), v.end());
            const float median = v[std::size_t(m / 2)];
            for (float& x : v)
                x = std::abs(x - median);
            std::sort(v.begin(), v.end());
            return v[std::size_t(m / 2)];
        };
        const float az = spread(azimuths);
        const float po = spread(polars);
        return az > po;
    }
    return true;
}

// The scan lines: rows or columns, and the angle compared along them.
struct line_layout
{
    // When set, a line is a grid row, lines is the height and samples the width; otherwise the two
    // are exchanged.
    bool rows;
    bool azimuth;
    int lines;
    int samples;
};

// The only place where line and sample are turned into a row-major cell index, which lets the code
// after it treat rows and columns alike.
std::size_t sample_index(const trim_grid_view& g, const line_layout& l, int line, int sample)
{
    return l.rows ? std::size_t(line) * g.width + sample : std::size_t(sample) * g.width + line;
}

// Angles of line L+1 (first) and L (second) with their validity; an invalid sample holds the lowest
// float and a cleared bit.
struct line_pair
{
    std::vector<float> first, second;
    std::vector<bool> first_valid, second_valid;

    // Requires line + 1 to be an existing line. Reassigning all four vectors wipes the previous
    // pair, so one object can be reused for the whole scan.
    void fill(const trim_grid_view& g, const line_layout& l, int line)
    {
        const auto n = std::size_t(l.samples);
        first.assign(n, std::numeric_limits<float>::lowest());
        second.assign(n, std::numeric_limits<float>::lowest());
        first_valid.assign(n, false);
        second_valid.assign(n, false);
        for (int j = 0; j < l.samples; ++j) {
            for (int which = 0; which < 2; ++which) {
                const std::size_t i = sample_index(g, l, which == 0 ? line + 1 : line, j);
                if ((g.status[i].status & 1u) != 0)
                    continue;
                const float* p = g.points + 3 * i;
                const float a = l.azimuth ? trim_azimuth(p) : trim_polar(p);
                (which == 0 ? first : second)[std::size_t(j)] = a;
                (which == 0 ? first_valid : second_valid)[std::size_t(j)] = true;
            }
        }
    }
};

// Compares second[j] with first[j - shift] over the overlap of the two lines and returns the
// median difference. When nothing can be compared it returns the lowest double, whose absolute
// value then ranks as the worst possible match.
double median_angle_difference(const line_pair& pair, int shift)
{
    const int n = static_cast<int>(pair.first.size());
    if (std::abs(shift) >= n)
        return std::numeric_limits<double>::lowest();
    std::vector<double> differences;
    // The bounds keep both indices inside the lines: for n = 10, a shift of 3 runs j from 3 to 9,
    // so k stays within 0 to 6, and a shift of -3 runs j from 0 to 6, so k stays within 3 to 9.
    for (int j = std::max(shift, 0); j <= n + std::min(shift, 0) - 1; ++j) {
        if (j == shift)
            continue;
        const int k = j - shift;
        if (pair.second_valid[std::size_t(j)] && pair.first_valid[std::size_t(k)])
            differences.push_back(
                static_cast<double>(pair.second[std::size_t(j)] - pair.first[std::size_t(k)]));
    }
    if (differences.empty())
        return std::numeric_limits<double>::lowest();
    std::sort(differences.begin(), differences.end());
    return differences[differences.size() / 2];
}

constexpr int no_shift = std::numeric_limits<std::int32_t>::min();

// Looks for the shift with the smallest absolute median difference, starting from 41 candidates
// around start. The window slides until its best entry sits in the middle, so the result has been
// compared with at least 20 shifts on either side.
int find_line_shift(const line_pair& pair, int start)
{
    std::deque<double> window;
    for (int s = start - 20; s <= start + 20; ++s)
        window.push_back(std::abs(median_angle_difference(pair, s)));
    std::size_t best = 0;
    for (std::size_t i = 1; i < window.size(); ++i)
        if (window[i] < window[best])
            best = i;
    // Differences of angles stay within 2 pi, so a value this large can only be the marker for no
    // comparable samples.
    if (window[best] > 1000.0)
        return no_shift;
    int centre = start;
    // Entry i stands for shift centre - 20 + i. With centre 0 and best = 17, the best shift is -3;
    // three slides bring it to index 20 with centre -3, unless a smaller value enters at the edge
    // and becomes the new best. Each slide moves the best entry towards the middle, and it is
    // replaced only by a strictly smaller one, so the loop ends.
    while (best != 20) {
        if (best < 20) {
            window.pop_back();
            // Computed with the old centre: centre - 21 is the shift just below the current
            // window.
            window.push_front(std::abs(median_angle_difference(pair, centre - 21)));
            --centre;
            ++best;
            if (window.front() < window[best])
                best = 0;
        } else {
            window.pop_front();
            window.push_back(std::abs(median_angle_difference(pair, centre + 21)));
            ++centre;
            --best;
            if (window.back() < window[best])
                best = 40;
        }
    }
    return centre;
}

// Builds a new cloud with |shift| fewer samples per line and leaves the input untouched. The
// caller must ensure that |shift| is below l.samples, or no samples would remain.
std::unique_ptr<GridPointCloud> trim_lines(
    const GridPointCloud& input, const trim_grid_view& g, const line_layout& l, int shift)
{
    const int cut = std::abs(shift);
    const int new_width = l.rows ? g.width - cut : g.width;
    const int new_height = l.rows ? g.height : g.height - cut;
    auto out = std::make_unique<GridPointCloud>();
    out->resize(new_width, new_height);
    out->setAllPointStatus(Model::INVALID);
    out->setFilePath(input.getFilePath());
    out->setSensorUsed(input.sensorUsed());
    out->safeSetGlobalModelViewMatrix(input.safeGetGlobalModelViewMatrix());

    struct layer_copy
    {
        const unsigned char* from;
        unsigned char* to;
        std::size_t size;
    };
    std::vector<layer_copy> layers;
    for (int index = 0; index < input.getNumColors(); ++index) {
        // Every colour layer gets a counterpart in the output, but values are copied only if the
        // source has data and one entry per input point.
        ColorType* layer = input.getColor(index);
        std::unique_ptr<ColorType> copy(layer->clone_with_metadata());
        copy->allocateData(out->getNumPoints());
        const auto* values = static_cast<const unsigned char*>(layer->readData());
        // Ownership passes to the output cloud here, so the code goes on with the pointer addColor
        // returns.
        ColorType* attached = out->addColor(copy.release());
        if (values != nullptr && layer->getNumPoints() == input.getNumPoints())
            layers.push_back(
                { values, static_cast<unsigned char*>(attached->readData()), layer->dataTypeSize() });
    }

    float* points = out->points();
    Model::PointStatus* status = out->getPointStatus();
    // The output needs its own view and layout because trimming rows changes the grid width, and
    // with it the cell index.
    const line_layout out_layout { l.rows, l.azimuth, l.lines, l.samples - cut };
    const trim_grid_view out_view { new_width, new_height, points, status };
    for (int line = 0; line < l.lines; ++line) {
        const bool even = line % 2 == 0;
        const int begin = even ? std::max(shift, 0) : std::max(shift, 0) - shift;
        const int end = even ? l.samples + std::min(shift, 0) : l.samples + std::min(shift, 0) - shift;
        for (int j = begin; j < end; ++j) {
            const std::size_t from = sample_index(g, l, line, j);
            const std::size_t to = sample_index(out_view, out_layout, line, j - begin);
            // The status is copied for invalid cells too; their coordinates and layer values are
            // not.
            status[to] = g.status[from];
            if ((g.status[from].status & 1u) != 0)
                continue;
            std::memcpy(points + 3 * to, g.points + 3 * from, 3 * sizeof(float));
            for (const layer_copy& c : layers)
                std::memcpy(c.to + to * c.size, c.from + from * c.size, c.size);
        }
    }
    out->computeBoundingBox();
    // The samples cut away may have held a layer's extremes, so the ranges are computed again from
    // what remains.
    for (ColorType* layer : out->getColorList())
        out->computeColorMinMax(layer, Model::NOT_DRAWABLE);
    return out;
}

std::unique_ptr<GridPointCloud> estimate_and_trim(
    std::unique_ptr<GridPointCloud>&& cloud, const trim_grid_view& g, const line_layout& l)
{
    // Lines are paired as (0,1), (2,3) and so on. With 7 lines the last has no partner and is left
    // out of the estimate, though it is still trimmed.
    int pairs_end = l.lines;
    if (pairs_end % 2 == 1)
        --pairs_end;
    int start = 0;
    std::vector<int> shifts;
    line_pair pair;
    for (int line = 0; line + 1 < pairs_end; line += 2) {
        pair.fill(g, l, line);
        const int h = find_line_shift(pair, start);
        if (h != no_shift && -l.samples < h && h < l.samples) {
            shifts.push_back(h);
            // The next pair starts from the last accepted shift, as neighbouring pairs are
            // expected to differ little. A rejected result leaves the start unchanged.
            start = h;
        }
    }
    if (shifts.empty()) {
        ZK_ALG_LOG(log_info,
            "Because of noisy data, the auto shot trimming procedure could not find a convenient "
            "trim value. No trimming will be applied.");
        return std::move(cloud);
    }
    std::sort(shifts.begin(), shifts.end());
    // The median keeps single bad pairs from deciding: {2, 3, 3, 4, 17} gives 3. For an even count
    // it is the upper of the two middle values.
    const int shift = shifts[shifts.size() / 2];
    if (shift == 0)
        return std::move(cloud);
    // The view g points into the input, which must stay alive during the copy. It is not moved
    // from here, so the caller's pointer still owns it afterwards.
    return trim_lines(*cloud, g, l, shift);
}

trim_grid_view view_of(const GridPointCloud& cloud)
{
    return { cloud.getWidth(), cloud.getHeight(), cloud.points(), cloud.getPointStatus() };
}

} // namespace

// Expects a non-null cloud. Ownership moves into the result only when the cloud is returned
// unchanged.
std::unique_ptr<GridPointCloud> auto_trim(std::unique_ptr<GridPointCloud>&& cloud)
{
    const trim_grid_view g = view_of(*cloud);
    if (g.points == nullptr || g.status == nullptr || g.width <= 0 || g.height <= 0)
        return std::move(cloud);
    const scan_organization organization = detect_scan_organization(g);
    static const char* const texts[] = {
        "Auto trimmer detected that the scan is organized in rows containing horizontal lines.",
        "Auto trimmer detected that the scan is organized in rows containing vertical lines.",
        "Auto trimmer detected that the scan is organized in columns containing horizontal lines.",
        "Auto trimmer detected that the scan is organized in columns containing vertical lines.",
    };
    ZK_ALG_LOG(log_info, "{}", texts[organization]);
    // Translates the organization into a layout: rows or columns fixes the direction, and
    // horizontal lines are compared by azimuth, vertical ones by polar angle.
    const bool rows = organization == rows_horizontal_lines || organization == rows_vertical_lines;
    const bool azimuth = organization == rows_horizontal_lines || organization == columns_horizontal_lines;
    const line_layout l { rows, azimuth, rows ? g.height : g.width, rows ? g.width : g.height };
    return estimate_and_trim(std::move(cloud), g, l);
}

// Variant for scans whose lines are known to be rows: the organization vote is skipped and only
// the angle is chosen from the data.
std::unique_ptr<GridPointCloud> auto_trim_rows(std::unique_ptr<GridPointCloud>&& cloud)
{
    const trim_grid_view g = view_of(*cloud);
    if (g.points == nullptr || g.status == nullptr || g.width <= 0 || g.height <= 0)
        return std::move(cloud);
    const line_layout l { true, choose_row_angle(g), g.height, g.width };
    return estimate_and_trim(std::move(cloud), g, l);
}

} // namespace zk::filtering::auto_shot_trim
