/*
 * Finds round targets in a scan's colour image and stores them as named points on the cloud. The
 * image becomes an enhanced grey picture, its edges become contours, and the contours are cut into
 * arcs that are each fitted with an ellipse. An arc becomes a candidate when the 3D points beneath
 * it match a requested diameter and the grey values inside its ellipse are even enough. Arcs and
 * ellipse boxes are kept in two vectors that share one index, so neither may be reordered alone.
 * Nothing is added to the cloud's targets until the candidates have been merged, and a failed save
 * takes the additions back.
 */
#include <zk_algorithms/features/targets_detector.hpp>

#include "../algorithms_log.hpp"
#include "../worker_slots.hpp"
#include <zk_algorithms/vision/opencv_utils.hpp>

#include <zk_algorithms/algorithms_error.hpp>

#include <W5Core/GridPointCloud.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QStandardPaths>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <ctime>
#include <limits>
#include <set>

namespace zk::features {

namespace {

using zk::algorithms::detail::log_info;
using zk::algorithms::detail::log_warning;
using td_contour = std::vector<cv::Point>;

constexpr double td_pi = 3.14159265358979323846;

// Closed interval of accepted sizes; both end values count as inside.
struct td_range
{
    float low = 0.0f;
    float high = 0.0f;
    bool contains(float s) const { return s >= low && s <= high; }
};

// For unit vectors this is the sine of the angle from p to q, and its sign gives the side on which
// q lies.
double td_cross(const cv::Point2d& p, const cv::Point2d& q)
{
    return p.x * q.y - p.y * q.x;
}

// Coincident points give the zero vector instead of a division by zero, so an angle computed from
// it comes out as 0.
cv::Point2d td_unit(const cv::Point& from, const cv::Point& to)
{
    const cv::Point2d d(to.x - from.x, to.y - from.y);
    const double length = std::hypot(d.x, d.y);
    return length > 0.0 ? d / length : d;
}

// Signed angle between the directions from `at` to p and to q.
double td_signed_angle(const cv::Point& at, const cv::Point& p, const cv::Point& q)
{
    // The sine alone cannot tell an angle from its supplement, so 120 degrees comes out as 60 and
    // the result stays within a quarter turn either way. Rounding can push the product of unit
    // vectors slightly above 1, where asin would return NaN, hence the cap.
    const double c = td_cross(td_unit(at, p), td_unit(at, q));
    return std::copysign(std::asin(std::min(1.0, std::fabs(c))), c);
}

// Corner measure at v between pi/2 and pi: a straight run gives pi and a right angle gives pi/2.
// It also works from the sine alone, so an interior angle of 60 degrees reads as 120. Smaller
// values mean a sharper corner only down to the right angle.
double td_corner(const cv::Point& v, const cv::Point& p, const cv::Point& q)
{
    return td_pi - std::asin(std::min(1.0, std::fabs(td_cross(td_unit(v, p), td_unit(v, q)))));
}

// Splits a closed simplified contour at its corners and turns into arcs sharing their end points.
std::vector<td_contour> td_split_contour(const td_contour& c)
{
    const std::size_t n = c.size();
    // Wraps the index round the contour in both directions. The second addition of n is needed
    // because % keeps the sign: with n = 10, index -2 gives -2, then 8.
    const auto at = [&](std::ptrdiff_t i) { return c[static_cast<std::size_t>(((i % std::ptrdiff_t(n)) + std::ptrdiff_t(n)) % std::ptrdiff_t(n))]; };
    std::vector<std::size_t> splits;
    for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::ptrdiff_t>(i);
        // A window of five successive points centred on b, the point that may become a split.
        const cv::Point e = at(k - 2), f = at(k - 1), b = at(k), cc = at(k + 1), d = at(k + 2);
        // Seen from e along the edge to f, phi1 is the angle to b and phi2 the angle to the next
        // point cc. On a smooth arc both have the same sign and phi2 is the larger. phi3 and phi4
        // make the same test from the other end, d.
        const double phi1 = td_signed_angle(e, f, b), phi2 = td_signed_angle(e, f, cc);
        const double phi3 = td_signed_angle(d, cc, b), phi4 = td_signed_angle(d, cc, f);
        const double kf = td_corner(f, e, b), kb = td_corner(b, f, cc), kc = td_corner(cc, b, d);
        // Opposite signs mean that the curve changes its turning side, and a shrinking angle means
        // that it bends back. The last test catches a corner at b that is sharper than those at
        // both neighbours by more than 30 degrees.
        const bool split = phi1 * phi2 < 0.0 || std::fabs(phi2) < std::fabs(phi1) || phi3 * phi4 < 0.0
            || std::fabs(phi4) < std::fabs(phi3) || (kf - kb > td_pi / 6.0 && kc - kb > td_pi / 6.0);
        if (split)
            splits.push_back(i);
    }
    // A single split would give one piece running round to its own start, so the contour is
    // returned whole.
    if (splits.size() < 2)
        return { c };
    // Repeating the first split one turn later closes the ring, so the last piece runs across the
    // end of the vector. With n = 10 and splits 2 and 6 the list is 2, 6, 12, and the pieces are
    // points 2 to 6 and 6 to 9 followed by 0 to 2.
    splits.push_back(splits.front() + n);
    std::vector<td_contour> pieces;
    for (std::size_t j = 0; j + 1 < splits.size(); ++j) {
        td_contour piece;
        for (std::size_t k = splits[j]; k <= splits[j + 1]; ++k)
            piece.push_back(c[k % n]);
        if (piece.size() >= 2)
            pieces.push_back(std::move(piece));
    }
    return pieces;
}

// The default variance is the largest float, so an area with too few pixels to measure looks
// uneven instead of perfectly even.
struct td_stats
{
    float mean = 0.0f;
    float variance = std::numeric_limits<float>::max();
};

// Mean and variance of the grey values under the mask (whose top-left corner lies at `origin` of the
// image) within the rectangle, clipped to the image.
td_stats td_masked_variance(const cv::Mat& grey, const cv::Mat& mask, const cv::Point& origin, const cv::Rect& rect)
{
    const int r0 = std::max(0, rect.y), r1 = std::min(grey.rows, rect.y + rect.height);
    const int c0 = std::max(0, rect.x), c1 = std::min(grey.cols, rect.x + rect.width);
    float n = 0.0f, sum = 0.0f, squares = 0.0f;
    for (int r = r0; r < r1; ++r) {
        // The mask covers only part of the image, so image rows and columns are shifted by its
        // origin before it is read.
        const int mr = r - origin.y;
        if (mr < 0 || mr >= mask.rows)
            continue;
        for (int c = c0; c < c1; ++c) {
            const int mc = c - origin.x;
            if (mc < 0 || mc >= mask.cols || mask.at<uchar>(mr, mc) == 0)
                continue;
            const float v = grey.at<uchar>(r, c);
            n += 1.0f;
            sum += v;
            squares += v * v;
        }
    }
    td_stats s;
    // The sample variance divides by n - 1 and so needs at least two pixels. For grey values 10
    // and 14, sum is 24 and squares is 296, which gives 296 - 288 = 8, divided by 1.
    if (n > 1.0f) {
        s.mean = sum / n;
        s.variance = (squares - sum * sum / n) / (n - 1.0f);
    }
    return s;
}

// The filled, twice eroded ellipse, drawn only over the part of the image around its box: outside that
// part the full-size mask would be zero, which erosion leaves zero.
td_stats td_ellipse_stats(const cv::Mat& grey, const cv::RotatedRect& box)
{
    const cv::Rect bound = box.boundingRect();
    constexpr int margin = 4;
    const cv::Rect roi = cv::Rect(bound.x - margin, bound.y - margin, bound.width + 2 * margin, bound.height + 2 * margin)
        & cv::Rect(0, 0, grey.cols, grey.rows);
    // An ellipse entirely outside the image returns the default statistics, with the largest
    // variance.
    if (roi.empty())
        return {};
    cv::Mat mask = cv::Mat::zeros(roi.height, roi.width, CV_8UC1);
    cv::RotatedRect local = box;
    // The ellipse is moved into the region's own coordinates; the top-left corner passed on at the
    // end undoes that shift when the grey image is read.
    local.center -= cv::Point2f(static_cast<float>(roi.x), static_cast<float>(roi.y));
    cv::ellipse(mask, local, cv::Scalar(255), cv::FILLED, cv::LINE_8);
    // Outside the region the erosion's constant border stands for the image's own: at the image's edges
    // it is the same border, elsewhere the margin of zeros makes it irrelevant.
    cv::erode(mask, mask, cv::Mat());
    cv::erode(mask, mask, cv::Mat());
    return td_masked_variance(grey, mask, roi.tl(), bound);
}

// When counted is false, no point of the arc had coordinates and the other fields mean nothing.
struct td_arc_measure
{
    bool counted = false;
    cv::Point3f centroid;
    float size = 0.0f;
};

// Measures the arc in the cloud's own units, not in pixels. This relies on contour pixels and
// cloud points sharing the same grid, which process() checks by comparing the image size with the
// cloud's.
td_arc_measure td_measure_arc(const GridPointCloud& cloud, const td_contour& arc)
{
    td_arc_measure m;
    std::vector<Eigen::Vector3f> points;
    for (const cv::Point& p : arc) {
        const Eigen::Vector3f q = cloud.point(QPoint(p.x, p.y));
        // A point at exactly (0, 0, 0) is treated as having no coordinates; counting it would drag
        // the centroid towards the origin.
        if (!(q.x() == 0.0f && q.y() == 0.0f && q.z() == 0.0f))
            points.push_back(q);
    }
    if (points.empty())
        return m;
    Eigen::Vector3f c = Eigen::Vector3f::Zero();
    for (const auto& q : points)
        c += q;
    c /= static_cast<float>(points.size());
    float spread = 0.0f;
    for (const auto& q : points)
        spread += (q - c).norm();
    m.counted = true;
    m.centroid = cv::Point3f(c.x(), c.y(), c.z());
    // Twice the mean distance from the centroid. Points spread evenly round a circle of radius 0.1
    // give 0.2, its diameter. An arc covering only part of the circle pulls the centroid towards
    // itself and measures less.
    m.size = 2.0f * spread / static_cast<float>(points.size());
    return m;
}

// A failed write is only logged, so a missing debug image does not stop the detection.
void td_write(bool debug, const QString& name, const cv::Mat& image)
{
    if (!debug)
        return;
    const QString path = QDir(targets_detector::debug_folder()).filePath(name);
    if (!cv::imwrite(QFile::encodeName(path).toStdString(), image))
        ZK_ALG_LOG(log_warning, "Cannot write the debug image {}", path.toStdString());
}

} // namespace

targets_detector::targets_detector() = default;

targets_detector::~targets_detector() = default;

QString targets_detector::debug_folder()
{
    return debug_folder(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
}

// An empty result means that there is no per-user folder; process() then skips the parameter file
// and turns debug images off.
QString targets_detector::debug_folder(const QString& per_user_data)
{
    // No fallback to the shared temporary folder: anyone could leave a parameter file there.
    if (per_user_data.isEmpty())
        return QString();
    return QDir(per_user_data).filePath(QStringLiteral("targets_detector"));
}

namespace {

// The attributes of the parameter document's element replace the fields they name.
void td_apply_parameters(const QDomElement& e, targets_detector::parameters& params)
{
    const auto read_int = [&](const char* name, std::int32_t& field) {
        if (e.hasAttribute(name))
            field = e.attribute(name).toInt();
    };
    const auto read_float = [&](const char* name, float& field) {
        if (e.hasAttribute(name))
            field = e.attribute(name).toFloat();
    };
    // Only the exact text "true" switches debugging on; other values, such as "1" or "True",
    // switch it off.
    if (e.hasAttribute("debugMode"))
        params.debugMode = e.attribute("debugMode") == QLatin1String("true");
    read_int("edgesThresh", params.edgesThresh);
    read_float("edgesMult", params.edgesMult);
    read_float("diameterToleranceHigh", params.diameterToleranceHigh);
    read_float("diameterToleranceLow", params.diameterToleranceLow);
    read_float("approximationError", params.approximationError);
    read_int("minPoints", params.minPoints);
    read_float("varianceThreshold", params.varianceThreshold);
    read_float("meanThreshold", params.meanThreshold);
    read_float("gain", params.gain);
    read_float("bias", params.bias);
}

} // namespace

// Returns false and leaves params untouched when the file cannot be opened or is not well-formed
// XML. process() ignores the result, since the file is optional.
bool targets_detector::read_parameters_file(const QString& path, parameters& params)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ZK_ALG_LOG(log_info, "Cannot read parameters file");
        return false;
    }
    QDomDocument doc;
    if (!doc.setContent(&file)) {
        file.close();
        ZK_ALG_LOG(log_info, "Cannot open parameters file");
        return false;
    }
    // The document's element, with or without an XML declaration before it.
    td_apply_parameters(doc.documentElement(), params);
    // A file left there changes every detection, so it is announced as a warning each time.
    ZK_ALG_LOG_USER(log_warning, "Targets detector parameters file found.");
    return true;
}

// Empty text counts as success and changes nothing. Text that does not parse returns false, again
// with params unchanged.
bool targets_detector::read_parameters(const QString& text, parameters& params)
{
    if (text.isEmpty())
        return true;
    QDomDocument doc;
    if (!doc.setContent(text)) {
        ZK_ALG_LOG(log_warning, "The targets detector parameters could not be parsed; the defaults are used");
        return false;
    }
    td_apply_parameters(doc.documentElement(), params);
    return true;
}

// Joins candidates whose image centres lie less than about 2.8 pixels apart, as happens when
// several arcs belong to one target. Pixel centre and 3D position are averaged with equal weight.
// The 3D distance plays no part in the decision.
std::vector<targets_detector::target_candidate> targets_detector::merge_candidates(
    std::vector<target_candidate> candidates)
{
    if (candidates.size() < 2)
        return candidates;
    // A mean can land close to another entry, so passes repeat until one merges nothing. Centres
    // at x = 0, 2 and 4 on one row first give 1 and 3, because the middle one joins both groups,
    // and the next pass gives 2.
    for (bool changed = true; changed;) {
        changed = false;
        std::vector<bool> used(candidates.size(), false);
        std::vector<target_candidate> kept;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (used[i])
                continue;
            used[i] = true;
            std::vector<std::size_t> found;
            for (std::size_t j = 0; j < candidates.size(); ++j) {
                const float dx = candidates[j].cx - candidates[i].cx, dy = candidates[j].cy - candidates[i].cy;
                // Compares squared pixels, which avoids the square root: an offset of (2, 1) gives
                // 5 and merges, while (2, 2) gives exactly 8 and does not.
                if (dx * dx + dy * dy < 8.0f)
                    found.push_back(j);
            }
            // The search includes the candidate itself, so a count of one means that it has no
            // neighbour.
            if (found.size() == 1) {
                kept.push_back(candidates[i]);
                continue;
            }
            changed = true;
            target_candidate mean;
            for (const std::size_t j : found) {
                used[j] = true;
                mean.cx += candidates[j].cx;
                mean.cy += candidates[j].cy;
                mean.x += candidates[j].x;
                mean.y += candidates[j].y;
                mean.z += candidates[j].z;
            }
            const float k = static_cast<float>(found.size());
            kept.push_back({ mean.cx / k, mean.cy / k, mean.x / k, mean.y / k, mean.z / k });
        }
        candidates = std::move(kept);
    }
    return candidates;
}

// Runs the whole detection on the cloud named in params. As params is a copy, values read from the
// parameter file override the caller's for this run only.
tl::expected<void, std::error_code> targets_detector::process(parameters params)
{
    const QString folder = debug_folder();
    if (!folder.isEmpty())
        read_parameters_file(QDir(folder).filePath(QStringLiteral("TargetsDetectorParameters.xml")), params);
    else if (params.debugMode) {
        ZK_ALG_LOG_USER(log_warning, "There is no per-user folder for the debug images of the target detector.");
        params.debugMode = false;
    }
    GridPointCloud* cloud = params.cloud;
    if (cloud == nullptr || cloud->getColor(params.colorIndex) == nullptr || params.diameters.empty())
        return tl::unexpected(zk::make_error_code(zk::algorithms_error::wrong_parameters));
    m_cloud = cloud;
    int layer = params.colorIndex;
    if (params.useColorLayer) {
        const int named = cloud->getColorIndex(QStringLiteral("Color"));
        if (named >= 0)
            layer = named;
    }
    // Read only now because the parameter file may have changed debugMode. The folder must exist
    // before the first image is written.
    const bool debug = params.debugMode;
    if (debug)
        QDir().mkpath(folder);

    Q_EMIT updateProgress(1);
    QImage image;
    if (!cloud->getImageFromColor(layer, image)) {
        cloud->getColor(layer);
        if (!cloud->getImageFromColor(layer, image))
            return tl::unexpected(zk::make_error_code(zk::algorithms_error::color_layer_missing));
        // Reached only when the image was obtained at the second attempt. Pixels whose point
        // status has this bit set are painted opaque black before the grey image is made.
        if (const Model::PointStatus* status = cloud->getPointStatus()) {
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const int i = cloud->getPointIndex(QPoint(x, y));
                    if (i >= 0 && (status[i] & Model::PointStatus { 2 }) != 0)
                        image.setPixel(x, y, 0xff000000u);
                }
        }
    }
    const cv::Mat bgr = zk::vision::QImageToCvMat(image, true);
    // Image and cloud must have the same size, because later steps use a pixel's position to look
    // up its 3D point.
    const int rows = cloud->getHeight(), cols = cloud->getWidth();
    if (bgr.type() != CV_8UC3 || bgr.rows != rows || bgr.cols != cols)
        return tl::unexpected(zk::make_error_code(zk::algorithms_error::color_layer_missing));
    cv::Mat grey = cv::Mat::zeros(rows, cols, CV_8UC1);
    for (int y = 0; y < rows; ++y) {
        const uchar* in = bgr.ptr<uchar>(y);
        uchar* out = grey.ptr<uchar>(y);
        // Plain mean of the three channels, rounded to the nearest integer: 10, 10 and 12 give
        // 10.67, stored as 11. Channel order does not matter for it.
        for (int x = 0; x < cols; ++x)
            out[x] = static_cast<uchar>(std::floor((in[3 * x] + in[3 * x + 1] + in[3 * x + 2]) / 3.0 + 0.5));
    }
    Q_EMIT updateProgress(10);
    td_write(debug, "original.bmp", grey);
    // From here on grey is overwritten step by step. The ellipse statistics below therefore
    // describe the equalized, smoothed and gain-adjusted picture, and changing any of these steps
    // also shifts what varianceThreshold means.
    cv::equalizeHist(grey, grey);
    td_write(debug, "equalized.bmp", grey);
    cv::Mat filtered;
    cv::bilateralFilter(grey, filtered, 4, 55, 55);
    cv::blur(filtered, grey, cv::Size(3, 3));
    td_write(debug, "filtered.bmp", grey);
    Q_EMIT updateProgress(20);
    grey.convertTo(grey, CV_8U, params.gain, params.bias);
    td_write(debug, "enhanced.bmp", grey);
    cv::Mat edges;
    // edgesMult sets the upper threshold relative to the lower one: 50 with a factor of 3 gives 50
    // and 150.
    cv::Canny(grey, edges, params.edgesThresh, static_cast<float>(params.edgesThresh) * params.edgesMult, 3, false);
    td_write(debug, "edges.bmp", edges);
    std::vector<td_contour> contours;
    std::vector<cv::Vec4i> hierarchy;
    // Every border pixel is kept here, since the thinning is done below with approximationError as
    // its tolerance.
    cv::findContours(edges.clone(), contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_NONE, cv::Point(0, 0));
    Q_EMIT updateProgress(30);

    const int slots = zk::algorithms::detail::worker_slot_count();
    // Each call replaces only its own contour, so the slots need no lock between them.
    zk::algorithms::detail::for_each_in_slots(std::size_t(0), contours.size(), slots, [&](std::size_t i, int) {
        td_contour simplified;
        cv::approxPolyDP(contours[i], simplified, params.approximationError, false);
        // A closed contour approximated as open keeps its start twice, once at each end; the repeat
        // would pull the arc's centroid towards it.
        if (simplified.size() > 2) {
            const cv::Point gap = simplified.back() - simplified.front();
            if (std::hypot(double(gap.x), double(gap.y)) <= params.approximationError)
                simplified.pop_back();
        }
        contours[i] = std::move(simplified);
    });
    std::vector<td_contour> arcs;
    for (const td_contour& c : contours) {
        if (c.size() < 2)
            continue;
        for (auto& piece : td_split_contour(c))
            arcs.push_back(std::move(piece));
    }
    Q_EMIT updateProgress(40);

    std::vector<cv::RotatedRect> boxes(arcs.size(), cv::RotatedRect(cv::Point2f(0, 0), cv::Size2f(0, 0), 0));
    // An ellipse needs five points; a fit that fails leaves the arc's box empty.
    const std::size_t fit_minimum = std::max<std::size_t>(5, static_cast<std::size_t>(std::max(0, params.minPoints) + 1));
    zk::algorithms::detail::for_each_in_slots(std::size_t(0), arcs.size(), slots, [&](std::size_t i, int) {
        if (arcs[i].size() < fit_minimum)
            return;
        // Catching inside the callback confines a failed fit to its own arc; the others are still
        // processed.
        try {
            boxes[i] = cv::fitEllipse(arcs[i]);
        } catch (const cv::Exception& e) {
            ZK_ALG_LOG(log_warning, "An ellipse could not be fitted to an arc: {}", e.what());
        }
    });
    Q_EMIT updateProgress(50);

    // The wide range reaches only half as far above the diameter as below it, which leaves room
    // for partial arcs that measure short. For a diameter of 0.2 with tolerances 0.4 and 0.1, wide
    // is 0.12 to 0.24 and narrow is 0.18 to 0.22.
    std::vector<td_range> wide, narrow;
    for (const float d : params.diameters) {
        wide.push_back({ d - d * params.diameterToleranceHigh,
            static_cast<float>(d + 0.5 * static_cast<double>(d) * params.diameterToleranceHigh) });
        narrow.push_back({ d - d * params.diameterToleranceLow, d + d * params.diameterToleranceLow });
    }
    const auto in_any = [](const std::vector<td_range>& ranges, float s) {
        return std::any_of(ranges.begin(), ranges.end(), [s](const td_range& r) { return r.contains(s); });
    };
    Q_EMIT updateProgress(60);

    // Draws four pictures labelled with size, variance, mean and arc index, without affecting the
    // candidates. The variance limit is not applied here, so arcs that fail it appear too, with
    // the values needed to tune the thresholds.
    if (debug) {
        cv::Mat base;
        cv::cvtColor(grey, base, cv::COLOR_GRAY2BGR);
        cv::Mat images[4] = { base.clone(), base.clone(), base.clone(), base.clone() };
        // Seeded from the clock, so an arc's colour differs between runs; match arcs by index
        // instead.
        cv::RNG rng(static_cast<std::uint64_t>(std::time(nullptr)));
        for (std::size_t i = 0; i < arcs.size(); ++i) {
            const cv::Scalar colour(unsigned(rng) % 255, unsigned(rng) % 255, unsigned(rng) % 255);
            const cv::RotatedRect& box = boxes[i];
            if (!(box.size.width > 0) || !(box.center.x > 0 && box.center.x < cols && box.center.y > 0 && box.center.y < rows))
                continue;
            const td_arc_measure m = td_measure_arc(*cloud, arcs[i]);
            if (!m.counted || !in_any(wide, m.size))
                continue;
            const td_stats s = td_ellipse_stats(grey, box);
            const std::string texts[4] = { fmt::format("{:.3f}", m.size), fmt::format("{:.3f}", s.variance),
                fmt::format("{:.3f}", s.mean), std::to_string(i) };
            const cv::Point at(cvRound(box.center.x), cvRound(box.center.y));
            for (int k = 0; k < 4; ++k) {
                cv::ellipse(images[k], box, colour, cv::FILLED);
                cv::putText(images[k], texts[k], at, cv::FONT_HERSHEY_SIMPLEX, 1.0, colour, 1, cv::LINE_8);
            }
        }
        td_write(true, "diameters.bmp", images[0]);
        td_write(true, "variances.bmp", images[1]);
        td_write(true, "means.bmp", images[2]);
        td_write(true, "indices.bmp", images[3]);
    }
    Q_EMIT updateProgress(70);

    std::vector<target_candidate> candidates;
    for (std::size_t i = 0; i < arcs.size(); ++i) {
        const cv::RotatedRect& box = boxes[i];
        const float cx = box.center.x, cy = box.center.y;
        // A zero-sized box marks an arc that was too short or could not be fitted. The centre must
        // also lie inside the image.
        if (box.size.width == 0.0f || box.size.height == 0.0f || cy < 0.0f || cy >= rows || cx < 0.0f || cx >= cols)
            continue;
        const td_arc_measure m = td_measure_arc(*cloud, arcs[i]);
        if (!m.counted)
            continue;
        const bool is_narrow = in_any(narrow, m.size);
        if (!is_narrow && !in_any(wide, m.size))
            continue;
        const td_stats s = td_ellipse_stats(grey, box);
        // A size close to a requested diameter is strong evidence in itself, so it is allowed ten
        // times the variance. With a threshold of 100, a narrow match passes up to 1000 and a
        // merely wide one up to 100.
        const float limit = is_narrow ? params.varianceThreshold * 10.0f : params.varianceThreshold;
        if (s.variance > limit)
            continue;
        // The image position is the ellipse's centre, while the 3D position is the centroid of the
        // arc's points. The values must stay in the order of the struct's members.
        candidates.push_back({ cx, cy, m.centroid.x, m.centroid.y, m.centroid.z });
    }
    Q_EMIT updateProgress(80);
    if (candidates.empty())
        return tl::unexpected(zk::make_error_code(zk::algorithms_error::targets_not_found));
    candidates = merge_candidates(std::move(candidates));
    Q_EMIT updateProgress(90);

    auto& targets = cloud->targets();
    // New targets are only appended, so this count is enough to remove exactly those if saving
    // fails.
    const std::size_t before = targets.size();
    std::set<QString> existing;
    for (const auto& t : targets)
        if (t)
            existing.insert(t->name);
    std::size_t repeated = 0;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        auto target = std::make_shared<Model::TargetPoint>();
        const target_candidate& c = candidates[k];
        target->position = Eigen::Vector3d(c.x, c.y, c.z);
        target->imagePosition = Eigen::Vector2d(c.cx, c.cy);
        // Numbering restarts at 1 on every run, whatever the cloud already holds. With "1" and "2"
        // present, three new targets are all added and repeated becomes 2, which only leads to a
        // warning.
        target->name = QString::number(k + 1);
        repeated += existing.count(target->name);
        targets.push_back(std::move(target));
    }
    if (repeated > 0)
        ZK_ALG_LOG_USER(log_warning, "{} new targets of scan {} repeat the names of targets it already had.", repeated,
            cloud->name().toStdString());
    Q_EMIT updateProgress(100);
    cloud->setModifiedAttributes();
    if (!cloud->save(false)) {
        // The caller sees a failure: the scan is left as it was, loaded and without the targets that
        // could not be stored.
        targets.resize(before);
        ZK_ALG_LOG_USER(zk::algorithms::detail::log_error, "The scan {} could not be saved with its new targets.",
            cloud->name().toStdString());
        return tl::unexpected(zk::make_error_code(zk::algorithms_error::failed_to_save_scan));
    }
    // Only a successful run unloads the cloud; the error returns above do not.
    cloud->unload();
    ZK_ALG_LOG(log_info, "{} targets found in scan {}", targets.size(), cloud->name().toStdString());
    return {};
}

} // namespace zk::features
