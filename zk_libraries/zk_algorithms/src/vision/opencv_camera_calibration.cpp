/*
 * Implements the pinhole and fisheye lens models: reading and writing their parameters as XML,
 * estimating them with OpenCV, and rectifying photographs. Each class supplies its own distort
 * function, on which its projection and its mappings from rectified to raw pixels rest, while
 * lens_detail holds the checkerboard search and the rectification that both use. Calibration
 * stores the solver's results in the object and then calls update_fov. Rectification needs valid
 * focal lengths and a principal point, changes the object's width and height to those of the
 * enlarged image, and keeps the sampling map in rectification_places for later photographs.
 */
#include "algorithms_log.hpp"
#include "rectification_map.hpp"

#include <zk_algorithms/vision/camera_calibration.hpp>

#include <W5Core/Color.h>
#include <W5Core/File.h>
#include <W5Core/Image.h>
#include <W5Core/ParallelFor.h>
#include <zk_math/constants.hpp>

#include <Eigen/Geometry>
#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QImageReader>
#include <QFileInfo>
#include <QStringList>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/types.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zk::vision {

using namespace zk::algorithms::detail;

namespace {

QString number_text(double value)
{
    return QString::number(value, 'g', 17);
}

// Tilted-sensor matrix: R_y(ty) * R_x(tx), then the projection onto the tilted plane.
Eigen::Matrix3d tilt_matrix(double tx, double ty)
{
    const double ctx = std::cos(tx), stx = std::sin(tx), cty = std::cos(ty), sty = std::sin(ty);
    Eigen::Matrix3d rx;
    rx << 1, 0, 0, 0, ctx, stx, 0, -stx, ctx;
    Eigen::Matrix3d ry;
    ry << cty, 0, -sty, 0, 1, 0, sty, 0, cty;
    const Eigen::Matrix3d r = ry * rx;
    Eigen::Matrix3d proj;
    proj << r(2, 2), 0, -r(0, 2), 0, r(2, 2), -r(1, 2), 0, 0, 1;
    // Zero angles give the identity. For other angles the axis point (0, 0, 1) becomes (0, 0, r(2,
    // 2)), so after the division by z the centre stays where it was.
    return proj * r;
}

// Entries at the same index belong together, which is how OpenCV pairs them.
struct pair_points
{
    std::vector<cv::Point2f> image;
    std::vector<cv::Point3f> object;
};

// Keeps the order of the input. Model coordinates are narrowed to float, about seven significant
// digits, so near one million they keep steps of 1/16.
pair_points points_of(const std::vector<projection_pair>& pairs)
{
    pair_points out;
    for (const projection_pair& p : pairs) {
        out.image.emplace_back(p.image_x, p.image_y);
        out.object.emplace_back(static_cast<float>(p.model_x), static_cast<float>(p.model_y),
                                static_cast<float>(p.model_z));
    }
    return out;
}

// Builds the rigid transform from model to camera coordinates, rotation on the left and
// translation in the last column. rvec has to hold doubles, because Rodrigues returns a matrix of
// the same depth and it is read as double; tvec is converted first.
Eigen::Matrix4d pose_matrix(const cv::Mat& rvec, const cv::Mat& tvec)
{
    cv::Mat r;
    cv::Rodrigues(rvec, r);
    cv::Mat t;
    tvec.convertTo(t, CV_64F);
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            m(i, j) = r.at<double>(i, j);
        m(i, 3) = t.at<double>(i);
    }
    return m;
}

// Focal lengths, principal point, k1..k3, p1, p2 and, with the tilted-lens option, s1..s4; the
// other coefficients are not estimated and keep their values.
void take_internal_parameters(camera_calibration& c, const cv::Mat& k, const cv::Mat& dist)
{
    c.fx = k.at<double>(0, 0);
    c.fy = k.at<double>(1, 1);
    c.cx = k.at<double>(0, 2);
    c.cy = k.at<double>(1, 2);
    // The array follows OpenCV's order k1, k2, p1, p2, k3, so k3 sits at index 4, after the
    // tangential pair.
    for (int i = 0; i < 5; ++i)
        c.distortion[static_cast<std::size_t>(i)] = dist.at<double>(i);
    // The callers request the thin-prism model under this same option; without it the solver does
    // not estimate these four and dist may not hold them.
    if (c.compensate_tilted_lens)
        for (int i = 8; i < 12; ++i)
            c.distortion[static_cast<std::size_t>(i)] = dist.at<double>(i);
}

// "fx", "fy", "cx", "cy" of a lens element.
void read_intrinsics(camera_calibration& c, const QDomElement& e)
{
    c.fx = e.attribute(QStringLiteral("fx")).toDouble();
    c.fy = e.attribute(QStringLiteral("fy")).toDouble();
    c.cx = e.attribute(QStringLiteral("cx")).toDouble();
    c.cy = e.attribute(QStringLiteral("cy")).toDouble();
}

// The attribute names have to match those in read_intrinsics, or saved values read back as 0.
void write_intrinsics(const camera_calibration& c, QDomElement& e)
{
    e.setAttribute(QStringLiteral("fx"), number_text(c.fx));
    e.setAttribute(QStringLiteral("fy"), number_text(c.fy));
    e.setAttribute(QStringLiteral("cx"), number_text(c.cx));
    e.setAttribute(QStringLiteral("cy"), number_text(c.cy));
}

// "DistCoeffs" in order over the first coefficients; those not given keep their values.
void read_dist_coeffs(camera_calibration& c, const QDomElement& e)
{
    // Empty parts are dropped before counting, so they take no index: "0.1,,0.3" sets coefficients
    // 0 and 1. Values after the fourteenth are ignored.
    const QStringList parts = e.attribute(QStringLiteral("DistCoeffs")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (int i = 0; i < parts.size() && i < 14; ++i)
        c.distortion[static_cast<std::size_t>(i)] = parts[i].trimmed().toDouble();
}

// count must not exceed the size of the distortion array. The blank after each comma is trimmed
// again by read_dist_coeffs.
void write_coeffs_and_angles(const camera_calibration& c, QDomElement& e, std::size_t count)
{
    QStringList coeffs;
    for (std::size_t i = 0; i < count; ++i)
        coeffs << number_text(c.distortion[i]);
    e.setAttribute(QStringLiteral("DistCoeffs"), coeffs.join(QStringLiteral(", ")));
    e.setAttribute(QStringLiteral("PanAngle"), number_text(c.pan_angle));
    e.setAttribute(QStringLiteral("TiltAngle"), number_text(c.tilt_angle));
}

void read_angles(camera_calibration& c, const QDomElement& e)
{
    c.pan_angle = e.attribute(QStringLiteral("PanAngle")).toDouble();
    c.tilt_angle = e.attribute(QStringLiteral("TiltAngle")).toDouble();
}

// Ends after 30 iterations or once the change falls below the machine epsilon, a limit so small
// that the iteration count will often decide.
const cv::TermCriteria calibration_criteria(
    cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, std::numeric_limits<double>::epsilon());

} // namespace

// What the pinhole and fisheye lenses share beyond the base class.
namespace lens_detail {

// Finds the board in each photograph and appends matching image and object points for those where
// it succeeds. corners_found gets one entry per path, also when the method returns false. The
// photographs must share one size, because c.width and c.height are overwritten by each image and
// the callers give the solver a single size for all views.
bool collect_checkerboard_views(camera_calibration& c, const std::vector<QString>& image_paths, int corners_per_row,
    int corners_per_column, float square_width, float square_height, std::vector<std::int64_t>& corners_found,
    bool found_for_user, std::vector<std::vector<cv::Point2f>>& image_views,
    std::vector<std::vector<cv::Point3f>>& object_views)
{
    // The corners lie in the plane z = 0, row by row, the order in which findChessboardCorners
    // returns them. Three per row, two per column and squares of 10 give (0,0), (10,0), (20,0),
    // (0,10), (10,10), (20,10).
    std::vector<cv::Point3f> board;
    for (int r = 0; r < corners_per_column; ++r)
        for (int col = 0; col < corners_per_row; ++col)
            board.emplace_back(static_cast<float>(col) * square_width, static_cast<float>(r) * square_height, 0.f);
    corners_found.clear();
    const std::int64_t expected = static_cast<std::int64_t>(corners_per_row) * corners_per_column;
    const cv::Size pattern(corners_per_row, corners_per_column);
    const std::size_t n = image_paths.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string path = image_paths[i].toStdString();
        ZK_ALG_LOG_USER(log_info, "Processing image {}/{}: {}", i + 1, n, path);
        // With no colour flag set the image is decoded to grey, since IMREAD_GRAYSCALE is 0;
        // cornerSubPix needs that single channel. Ignoring the orientation tag keeps the pixels as
        // they are stored.
        const cv::Mat grey = cv::imread(path, cv::IMREAD_IGNORE_ORIENTATION);
        c.width = grey.cols;
        c.height = grey.rows;
        corners_found.push_back(expected);
        std::vector<cv::Point2f> corners;
        // An undecodable file has no corners to find; it counts as an image without the board.
        const bool found = !grey.empty()
            && cv::findChessboardCorners(grey, pattern, corners,
                                         cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE
                                             | cv::CALIB_CB_FAST_CHECK);
        if (found) {
            // Refines each corner within a window of 23 by 23 pixels (half size 11) to less than a
            // pixel; the size of -1 means that no zone in the middle is left out.
            cv::cornerSubPix(grey, corners, cv::Size(11, 11), cv::Size(-1, -1),
                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.1));
            image_views.push_back(corners);
            object_views.push_back(board);
            if (found_for_user)
                ZK_ALG_LOG_USER(log_info, "All corners found in image {}", path);
            else
                ZK_ALG_LOG(log_info, "All corners found in image {}", path);
        } else if (static_cast<std::int64_t>(corners.size()) == expected) {
            // All corners were detected but could not be put in board order, so the image is not
            // used. Its count stays at the full number, hence a full count alone does not prove
            // that an image took part.
            ZK_ALG_LOG_USER(log_warning, "Could not sort corners in image {}", path);
        } else {
            corners_found.back() = static_cast<std::int64_t>(corners.size());
            ZK_ALG_LOG_USER(log_warning, "Found only {}/{} corners in image {}", corners.size(), expected, path);
        }
    }
    if (image_views.size() < 2) {
        ZK_ALG_LOG_USER(log_warning,
            "Not enough valid checkerboard images for calibration. At least 2 needed {} valid images found",
            image_views.size());
        return false;
    }
    return true;
}

void log_mean_reprojection_error(const camera_calibration& c, double rms)
{
    // The cast comes before the multiplication so that the squares are formed in double and cannot
    // overflow an int. For 4000 by 3000 pixels the diagonal is 5000, and an error of 0.5 pixels is
    // reported as 0.01 %.
    const double diagonal = std::sqrt(static_cast<double>(c.width) * c.width + static_cast<double>(c.height) * c.height);
    ZK_ALG_LOG_USER(log_info, "Mean reprojection error: {} pixels ({} % of image size)", rms, 100.0 * rms / diagonal);
}

QImage rectified_centred_pixels(camera_calibration& c, const rectification_map::photo_pixels& photo);
QImage rectified_centred_photo(camera_calibration& c, const QImage& photo);

// The photograph of `path` as OpenCV's reader decodes it (with its orientation applied, as the
// image reader of the platform does): 8-bit B, G, R or grey. Empty for what is not opaque 8-bit
// colour or grey by its header (alpha, palettes, more bits per channel) or what OpenCV does not
// read: those go through the platform's reader.
cv::Mat photo_read_by_opencv(const QString& path)
{
    // imageFormat asks the reader for the format without decoding the whole picture, so files
    // meant for the other route are not decoded twice.
    const QImage::Format stored = QImageReader(path).imageFormat();
    if (stored != QImage::Format_RGB32 && stored != QImage::Format_RGB888 && stored != QImage::Format_Grayscale8)
        return {};
    cv::Mat decoded;
    try {
        decoded = cv::imread(QFile::encodeName(path).toStdString(), cv::IMREAD_ANYCOLOR | cv::IMREAD_ANYDEPTH);
    } catch (const cv::Exception&) {
        // imread can throw, for example when an image exceeds its pixel limit; an empty result
        // sends the file to the platform's reader instead.
        return {};
    }
    // The header's format does not bind OpenCV's decoder, so depth and channels are tested again
    // on what it delivered.
    if (decoded.empty() || decoded.depth() != CV_8U || (decoded.channels() != 3 && decoded.channels() != 1))
        return {};
    return decoded;
}

// Tries the cheapest route first: colour decoded by OpenCV is sampled in place, grey is widened to
// four channels, and whatever OpenCV did not deliver is opened through W5Image. An empty matrix
// reports one channel, so it passes by the colour branch. failure_for_user only selects the log
// that an unopened file is reported to.
QImage rectified_centred(camera_calibration& c, bool failure_for_user)
{
    const cv::Mat decoded = photo_read_by_opencv(c.image_path);
    // Colour is sampled where OpenCV decoded it; grey is spread to the colour channels first.
    if (decoded.channels() == 3) {
        rectification_map::photo_pixels pixels;
        // pixels only borrows the memory of decoded, which therefore has to live until the
        // rectification returns.
        pixels.bits = decoded.data;
        pixels.stride = decoded.step[0];
        pixels.width = decoded.cols;
        pixels.height = decoded.rows;
        pixels.bytes_per_pixel = 3;
        return rectified_centred_pixels(c, pixels);
    }
    QImage photo;
    if (!decoded.empty()) {
        photo = QImage(decoded.cols, decoded.rows, QImage::Format_RGB32);
        if (!photo.isNull()) {
            // The matrix wraps the QImage's own memory, so cvtColor writes straight into photo.
            // Size and type must match exactly, or cvtColor would allocate a new buffer and leave
            // photo unfilled. The conversion sets alpha to 255, as Format_RGB32 expects.
            cv::Mat spread(photo.height(), photo.width(), CV_8UC4, photo.bits(), static_cast<std::size_t>(photo.bytesPerLine()));
            cv::cvtColor(decoded, spread, cv::COLOR_GRAY2BGRA);
        }
    }
    // Also reached when the QImage for a grey photograph could not be allocated.
    if (photo.isNull()) {
        W5Image source(c.image_path);
        if (!source.open()) {
            if (failure_for_user)
                ZK_ALG_LOG_USER(log_warning, "Failed to open {}", c.image_path.toStdString());
            else
                ZK_ALG_LOG(log_warning, "Failed to open {}", c.image_path.toStdString());
            return {};
        }
        photo = source.getImage();
    }
    return rectified_centred_photo(c, photo);
}

// Brings other formats to 32 bits per pixel and passes the memory on. A null image goes through
// unconverted and is refused in rectified_centred_pixels by its null bits.
QImage rectified_centred_photo(camera_calibration& c, const QImage& photo)
{
    const QImage argb = photo.isNull() || photo.format() == QImage::Format_ARGB32 || photo.format() == QImage::Format_RGB32
        ? photo
        : photo.convertToFormat(QImage::Format_ARGB32);
    rectification_map::photo_pixels pixels;
    // constBits does not detach, so no copy is made when argb still shares its data with photo;
    // argb keeps the memory alive during the call.
    pixels.bits = argb.constBits();
    pixels.stride = static_cast<std::size_t>(argb.bytesPerLine());
    pixels.width = argb.width();
    pixels.height = argb.height();
    pixels.opaque = argb.format() == QImage::Format_RGB32;
    return rectified_centred_pixels(c, pixels);
}

// Checks the input, sets c to the size of the enlarged image and samples the photograph through a
// rectification_map. The size is worked out from the photograph, not from c.width, so a repeated
// call with the same lens and photograph gives the same size again. A refusal returns a null image
// before anything in c is changed.
QImage rectified_centred_pixels(camera_calibration& c, const rectification_map::photo_pixels& photo)
{
    const int w = photo.width;
    const int h = photo.height;
    // The enlarged image holds the photograph with its principal point in the centre: the point
    // must lie on the photograph, so that the output is at most twice its size per side, and the
    // sampling maps take sides below 32767 only.
    const auto refused = [&](const char* why) {
        ZK_ALG_LOG_USER(log_warning, "Cannot rectify {}: {}", c.image_path.toStdString(), why);
        return QImage();
    };
    if (photo.bits == nullptr || w <= 0 || h <= 0)
        return refused("the photograph is empty");
    // Asking for the valid case and negating it also refuses NaN, which would slip through tests
    // such as fx <= 0. The next check is written the same way.
    if (!(std::isfinite(c.fx) && std::isfinite(c.fy) && c.fx > 0.0 && c.fy > 0.0))
        return refused("the focal lengths are not positive numbers");
    if (!(c.cx >= 0.0 && c.cx <= w && c.cy >= 0.0 && c.cy <= h))
        return refused("the principal point lies outside the photograph");
    // Twice the distance between principal point and centre is added: for w = 4000 and cx = 2100
    // that is 4000 + 100 * 2 = 4200, whose centre is again 2100. With cx between 0 and w the sum
    // cannot exceed 2 * w.
    const double enlarged_w = w + std::abs(c.cx - w * 0.5) * 2.0;
    const double enlarged_h = h + std::abs(c.cy - h * 0.5) * 2.0;
    constexpr double largest_side = std::numeric_limits<short>::max() - 1;
    if (enlarged_w > largest_side || enlarged_h > largest_side)
        return refused("the rectified image would be too large");
    // The range checks above have to come first, as converting a value that does not fit an int32
    // is undefined. The fraction is cut off, so 4200.6 becomes 4200.
    c.width = static_cast<std::int32_t>(enlarged_w);
    c.height = static_cast<std::int32_t>(enlarged_h);
    c.update_fov();
    // The lens model gives each output pixel its place in the photograph, quantised and sampled as
    // OpenCV's bilinear remap with the border replicated does, rows in tiles on parallel workers.
    // The places are kept once a second photograph of the same lens and size comes, and serve all
    // later ones.
    rectification_map::lens_key key;
    // The key holds what the stored places depend on. A new lens value that affects the sampling
    // has to be added here, or places computed for another lens would be reused.
    key.model = c.model_type();
    key.fx = c.fx;
    key.fy = c.fy;
    key.cx = c.cx;
    key.cy = c.cy;
    key.distortion = c.distortion;
    key.photo_width = w;
    key.photo_height = h;
    key.width = c.width;
    key.height = c.height;
    const bool same_lens = c.rectification_places && c.rectification_places->key() == key;
    std::shared_ptr<rectification_map> places = c.rectification_places;
    // The first photograph finds no matching key, so its map is made with keep false. The second
    // matches but finds no stored places, so a new map is made with keep true. Later ones reuse
    // it. The test of same_lens comes first, which also guards against a null pointer.
    if (!same_lens || !places->holds_places()) {
        rectification_map::tilt_rows tilt {};
        const Eigen::Matrix3d m = tilt_matrix(c.distortion[12], c.distortion[13]);
        for (int r = 0; r < 3; ++r)
            for (int col = 0; col < 3; ++col)
                tilt[std::size_t(3 * r + col)] = m(r, col);
        places = std::make_shared<rectification_map>(key, tilt);
    }
    const bool keep = same_lens;
    const QImage out = places->rectify(photo, keep);
    c.rectification_places = std::move(places);
    return out;
}

// Returns the path written, or an empty string if rectifying or saving failed; process_perspective
// relies on that to skip the photograph. The log flag affects only the messages about saving.
QString save_rectified(camera_calibration& c, const QString& folder, bool log)
{
    QImage image;
    // The lambda writes to a local variable by reference, so the work must be finished before
    // image is read.
    w5std::spawn_and_wait([&] { image = c.rectified_image_centred(); });
    if (image.isNull())
        return {};
    QString path;
    if (!folder.isEmpty()) {
        // With a folder "out" and a basename "pano" the result is "out/Rectified-pano.tif".
        path = folder + QLatin1Char('/')
            + QStringLiteral("Rectified-%1.tif").arg(W5File::getBasename(c.image_path));
    } else {
        // Without a folder the file goes beside the photograph. baseName ends at the first dot, so
        // "scan.01.jpg" leads to "Rectified-scan.tif".
        const QFileInfo info(c.image_path);
        path = info.absoluteDir().absoluteFilePath(QStringLiteral("Rectified-%1.tif").arg(info.baseName()));
    }
    if (log)
        ZK_ALG_LOG(log_info, "Saving rectified image \"{}\"", path.toStdString());
    // QImage takes the file format from the suffix, so saving needs Qt's TIFF plugin.
    if (image.save(path))
        return path;
    if (log)
        ZK_ALG_LOG(log_error, "Saving rectified image \"{}\" failed", path.toStdString());
    return {};
}

} // namespace lens_detail

// Rectifies a photograph already in memory; a spherical one is returned unchanged. image_path is
// not opened here and appears only in the message of a refusal.
QImage camera_calibration::rectified_image_centred_of(const QImage& photo)
{
    if (model_type() == spherical)
        return photo;
    return lens_detail::rectified_centred_photo(*this, photo);
}

// to_camera_matrix must have been read before this call, because a version-1 file has it corrected
// here.
void opencv_camera_calibration::read_model_element(const QDomElement& element, int file_version)
{
    read_intrinsics(*this, element);
    if (file_version == 1) {
        // Version-1 files stored the camera frame with y up and z backwards.
        const Eigen::AngleAxisd flip(zk::math::constants<double>::PI, Eigen::Vector3d::UnitX());
        Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
        r.topLeftCorner<3, 3>() = flip.toRotationMatrix();
        to_camera_matrix = r * to_camera_matrix;
    }
    distortion[0] = element.attribute(QStringLiteral("k1")).toDouble();
    distortion[1] = element.attribute(QStringLiteral("k2")).toDouble();
    distortion[4] = element.attribute(QStringLiteral("k3")).toDouble();
    distortion[2] = element.attribute(QStringLiteral("p1")).toDouble();
    distortion[3] = element.attribute(QStringLiteral("p2")).toDouble();
    // Runs after the single attributes so that DistCoeffs wins where both are given; without
    // DistCoeffs the values from k1 to p2 stand.
    read_dist_coeffs(*this, element);
    read_angles(*this, element);
}

// Writes the five basic coefficients twice, by name and within DistCoeffs. Both come from the same
// array, so they agree when read_model_element goes through them in turn.
QDomElement opencv_camera_calibration::write_model_element(QDomDocument& document)
{
    QDomElement e = document.createElement(QStringLiteral("InternalOpenCV"));
    write_intrinsics(*this, e);
    e.setAttribute(QStringLiteral("k1"), number_text(distortion[0]));
    e.setAttribute(QStringLiteral("k2"), number_text(distortion[1]));
    e.setAttribute(QStringLiteral("k3"), number_text(distortion[4]));
    e.setAttribute(QStringLiteral("p1"), number_text(distortion[2]));
    e.setAttribute(QStringLiteral("p2"), number_text(distortion[3]));
    write_coeffs_and_angles(*this, e, distortion.size());
    return e;
}

Eigen::Vector2d opencv_camera_calibration::distort(double x, double y) const
{
    const auto& d = distortion;
    const double r2 = x * x + y * y;
    const double r4 = r2 * r2;
    const double r6 = r4 * r2;
    const double radial = (1.0 + d[0] * r2 + d[1] * r4 + d[4] * r6) / (1.0 + d[5] * r2 + d[6] * r4 + d[7] * r6);
    const double xd = x * radial + 2.0 * d[2] * x * y + d[3] * (r2 + 2.0 * x * x) + d[8] * r2 + d[9] * r4;
    const double yd = y * radial + d[2] * (r2 + 2.0 * y * y) + 2.0 * d[3] * x * y + d[10] * r2 + d[11] * r4;
    // Without tilt the matrix would be the identity, so its sines and cosines are spared for each
    // point.
    if (d[12] == 0.0 && d[13] == 0.0)
        return { xd, yd };
    const Eigen::Vector3d t = tilt_matrix(d[12], d[13]) * Eigen::Vector3d(xd, yd, 1.0);
    return { t.x() / t.z(), t.y() / t.z() };
}

// p is in camera coordinates and its z must not be 0. The sign of z is not tested, so a caller has
// to leave out points behind the camera itself.
void opencv_camera_calibration::project_distorted(const Eigen::Vector3d& p, double& u, double& v) const
{
    const double inv_z = 1.0 / p.z();
    const Eigen::Vector2d d = distort(p.x() * inv_z, p.y() * inv_z);
    u = fx * d.x() + cx;
    v = fy * d.y() + cy;
}

// Both images share focal lengths and principal point here, so with all coefficients at zero a
// pixel maps to itself.
void opencv_camera_calibration::rectified_to_raw(double x, double y, double& raw_x, double& raw_y) const
{
    const Eigen::Vector2d d = distort((x - cx) / fx, (y - cy) / fy);
    raw_x = fx * d.x() + cx;
    raw_y = fy * d.y() + cy;
}

// Expects width and height of the enlarged image, as rectified_centred_pixels sets them. The
// centre (width / 2, height / 2) becomes (0, 0), which distort leaves in place, and so lands on
// (cx, cy).
void opencv_camera_calibration::centred_rectified_to_raw(double x, double y, double& raw_x, double& raw_y) const
{
    const Eigen::Vector2d d = distort((x - width * 0.5) / fx, (y - height * 0.5) / fy);
    raw_x = d.x() * fx * (fx / fy) + cx;
    raw_y = fy * d.y() + cy;
}

// Estimates lens and pose from a single view and returns the RMS reprojection error in pixels.
// width and height must be set beforehand, as they give both the image size and the starting
// values.
double opencv_camera_calibration::calibrate(const std::vector<projection_pair>& input)
{
    const pair_points points = points_of(input);
    const std::vector<std::vector<cv::Point3f>> object { points.object };
    const std::vector<std::vector<cv::Point2f>> image { points.image };
    // OpenCV can find starting values by itself only for points in one plane. Model points need
    // not be planar, so a guess is supplied: the image sides as focal lengths and the image centre
    // as principal point.
    cv::Mat k = (cv::Mat_<double>(3, 3) << width, 0, width * 0.5, 0, height, height * 0.5, 0, 0, 1);
    // Twelve entries make room for the thin-prism coefficients at indices 8 to 11.
    cv::Mat dist = cv::Mat::zeros(12, 1, CV_64F);
    std::vector<cv::Mat> rvecs;
    std::vector<cv::Mat> tvecs;
    int flags = cv::CALIB_USE_INTRINSIC_GUESS;
    if (compensate_tilted_lens)
        flags |= cv::CALIB_THIN_PRISM_MODEL;
    const double rms = cv::calibrateCamera(
        object, image, cv::Size(width, height), k, dist, rvecs, tvecs, flags, calibration_criteria);
    take_internal_parameters(*this, k, dist);
    // One view was passed in, so the solver returns exactly one pose.
    to_camera_matrix = pose_matrix(rvecs[0], tvecs[0]);
    update_fov();
    return rms;
}

// Solves for the pose alone with the lens held as stored, so the focal lengths and distortion must
// be valid already. All 14 coefficients are passed on, in the order OpenCV uses.
void opencv_camera_calibration::calibrate_external(const std::vector<projection_pair>& input)
{
    const pair_points points = points_of(input);
    const cv::Mat k = (cv::Mat_<double>(3, 3) << fx, 0, cx, 0, fy, cy, 0, 0, 1);
    cv::Mat dist(14, 1, CV_64F);
    for (int i = 0; i < 14; ++i)
        dist.at<double>(i) = distortion[static_cast<std::size_t>(i)];
    cv::Mat rvec = cv::Mat::zeros(3, 1, CV_64F);
    cv::Mat tvec = cv::Mat::zeros(3, 1, CV_64F);
    // The argument false means that the zeros in rvec and tvec are not taken as a starting pose;
    // they are plain outputs.
    cv::solvePnP(points.object, points.image, k, dist, rvec, tvec, false, cv::SOLVEPNP_ITERATIVE);
    to_camera_matrix = pose_matrix(rvec, tvec);
}

// Estimates the lens from several board views. The poses found belong to the board positions, so
// they are dropped and to_camera_matrix stays as it was. When too few views are usable the method
// returns false before the lens parameters are touched, though width, height and corners_found
// have changed.
bool opencv_camera_calibration::calibrate_checkerboard(const std::vector<QString>& image_paths,
    int corners_per_row, int corners_per_column, float square_width, float square_height,
    std::vector<std::int64_t>& corners_found, double sensor_w, double sensor_h)
{
    std::vector<std::vector<cv::Point3f>> object_views;
    std::vector<std::vector<cv::Point2f>> image_views;
    if (!lens_detail::collect_checkerboard_views(*this, image_paths, corners_per_row, corners_per_column, square_width,
                                            square_height, corners_found, false, image_views, object_views))
        return false;
    // The zeros are no guess: the board is planar, so OpenCV derives the starting values from the
    // views.
    cv::Mat k = cv::Mat::zeros(3, 3, CV_64F);
    cv::Mat dist = cv::Mat::zeros(12, 1, CV_64F);
    std::vector<cv::Mat> rvecs;
    std::vector<cv::Mat> tvecs;
    const int flags = compensate_tilted_lens ? cv::CALIB_THIN_PRISM_MODEL : 0;
    const double rms = cv::calibrateCamera(
        object_views, image_views, cv::Size(width, height), k, dist, rvecs, tvecs, flags, calibration_criteria);
    sensor_width = sensor_w;
    sensor_height = sensor_h;
    cv::Point2d pp;
    // Converts pixels to sensor units: a focal length of 3000 pixels over a width of 6000 on a
    // sensor 36 wide gives 3000 * 36 / 6000 = 18, with a horizontal field of view of 90 degrees.
    cv::calibrationMatrixValues(
        k, cv::Size(width, height), sensor_w, sensor_h, fov_x, fov_y, focal_length, pp, aspect_ratio);
    principal_point_mm = { pp.x, pp.y };
    take_internal_parameters(*this, k, dist);
    lens_detail::log_mean_reprojection_error(*this, rms);
    update_fov();
    return true;
}

QImage opencv_camera_calibration::rectified_image_centred()
{
    return lens_detail::rectified_centred(*this, false);
}

QString opencv_camera_calibration::save_rectified_image(const QString& folder)
{
    return lens_detail::save_rectified(*this, folder, true);
}

// Fisheye lens.

namespace {

// Allows 100 iterations, against 30 for the pinhole lens.
const cv::TermCriteria fisheye_criteria(
    cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, std::numeric_limits<double>::epsilon());

// The four coefficients go into the first slots of the shared array, where the pinhole lens keeps
// k1, k2, p1 and p2. The meaning of a slot therefore depends on the lens type; the later slots are
// left alone.
void take_fisheye_parameters(camera_calibration& c, const cv::Matx33d& k, const cv::Vec4d& d)
{
    c.fx = k(0, 0);
    c.fy = k(1, 1);
    c.cx = k(0, 2);
    c.cy = k(1, 2);
    for (int i = 0; i < 4; ++i)
        c.distortion[static_cast<std::size_t>(i)] = d[i];
}

} // namespace

// The version is ignored: to_camera_matrix is not turned for this lens, and the coefficients come
// from DistCoeffs alone.
void fisheye_camera_calibration::read_model_element(const QDomElement& element, int)
{
    read_intrinsics(*this, element);
    read_dist_coeffs(*this, element);
    read_angles(*this, element);
}

QDomElement fisheye_camera_calibration::write_model_element(QDomDocument& document)
{
    QDomElement e = document.createElement(QStringLiteral("InternalFisheye"));
    write_intrinsics(*this, e);
    // Only four coefficients are written, which are all that distort uses for this lens.
    write_coeffs_and_angles(*this, e, 4);
    return e;
}

// Bends by angle instead of radius: theta = atan(r) is scaled by a polynomial in theta squared.
// Coefficients of zero do not give the identity, since (1, 0) has theta = 0.7854 and becomes
// (0.7854, 0).
Eigen::Vector2d fisheye_camera_calibration::distort(double x, double y) const
{
    const double r = std::sqrt(x * x + y * y);
    // On the axis the scale below would be 0 / 0, so the point is returned as it is.
    if (r == 0.0)
        return { x, y };
    const double theta = std::atan(r);
    const double t2 = theta * theta;
    const double t4 = t2 * t2;
    const double theta_d = theta
        * (1.0 + distortion[0] * t2 + distortion[1] * t4 + distortion[2] * t4 * t2 + distortion[3] * t4 * t4);
    const double scale = theta_d / r;
    return { x * scale, y * scale };
}

// p.z must not be 0. As the inputs are ratios, a point and its mirror image through the camera
// centre give the same pixel.
void fisheye_camera_calibration::project_distorted(const Eigen::Vector3d& p, double& u, double& v) const
{
    const Eigen::Vector2d d = distort(p.x() / p.z(), p.y() / p.z());
    u = d.x() * fx + cx;
    v = d.y() * fy + cy;
}

void fisheye_camera_calibration::rectified_to_raw(double x, double y, double& raw_x, double& raw_y) const
{
    const Eigen::Vector2d d = distort((x - cx) / fx, (y - cy) / fy);
    raw_x = d.x() * fx + cx;
    raw_y = d.y() * fy + cy;
}

// As with the pinhole lens, the centre of the enlarged image lands on (cx, cy), provided width and
// height have been set to the enlarged size.
void fisheye_camera_calibration::centred_rectified_to_raw(double x, double y, double& raw_x, double& raw_y) const
{
    const Eigen::Vector2d d = distort((x - width * 0.5) / fx, (y - height * 0.5) / fy);
    raw_x = d.x() * fx * (fx / fy) + cx;
    raw_y = d.y() * fy + cy;
}

double fisheye_camera_calibration::calibrate(const std::vector<projection_pair>& input)
{
    const pair_points points = points_of(input);
    const std::vector<std::vector<cv::Point3f>> object { points.object };
    const std::vector<std::vector<cv::Point2f>> image { points.image };
    // Zeros suffice, because without the flag for an intrinsic guess OpenCV's fisheye solver picks
    // its own starting values.
    cv::Matx33d k = cv::Matx33d::zeros();
    cv::Vec4d d(0, 0, 0, 0);
    std::vector<cv::Vec3d> rvecs;
    std::vector<cv::Vec3d> tvecs;
    // The skew is held at zero because the object stores only focal lengths and principal point
    // and could not carry it. The poses are computed anew after each step of the intrinsics.
    const double rms = cv::fisheye::calibrate(object, image, cv::Size(width, height), k, d, rvecs, tvecs,
        cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW, fisheye_criteria);
    take_fisheye_parameters(*this, k, d);
    to_camera_matrix = pose_matrix(cv::Mat(rvecs[0]), cv::Mat(tvecs[0]));
    update_fov();
    return rms;
}

// Takes only the pose from the solver: k and d are local copies that are not written back, so the
// stored focal lengths, principal point and coefficients stay as they were.
void fisheye_camera_calibration::calibrate_external(const std::vector<projection_pair>& input)
{
    const pair_points points = points_of(input);
    const std::vector<std::vector<cv::Point3f>> object { points.object };
    const std::vector<std::vector<cv::Point2f>> image { points.image };
    cv::Matx33d k(fx, 0, cx, 0, fy, cy, 0, 0, 1);
    cv::Vec4d d(distortion[0], distortion[1], distortion[2], distortion[3]);
    std::vector<cv::Vec3d> rvecs;
    std::vector<cv::Vec3d> tvecs;
    cv::fisheye::calibrate(object, image, cv::Size(width, height), k, d, rvecs, tvecs,
        cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW | cv::fisheye::CALIB_FIX_INTRINSIC,
        fisheye_criteria);
    // Wrapping a Vec3d gives a matrix of doubles with three rows, the form pose_matrix reads.
    to_camera_matrix = pose_matrix(cv::Mat(rvecs[0]), cv::Mat(tvecs[0]));
    update_fov();
}

// Works like the pinhole version but stores the sensor size as given, without deriving
// focal_length, principal_point_mm or aspect_ratio from it.
bool fisheye_camera_calibration::calibrate_checkerboard(const std::vector<QString>& image_paths,
    int corners_per_row, int corners_per_column, float square_width, float square_height,
    std::vector<std::int64_t>& corners_found, double sensor_w, double sensor_h)
{
    std::vector<std::vector<cv::Point3f>> object_views;
    std::vector<std::vector<cv::Point2f>> image_views;
    if (!lens_detail::collect_checkerboard_views(*this, image_paths, corners_per_row, corners_per_column, square_width,
                                                 square_height, corners_found, true, image_views, object_views))
        return false;
    cv::Matx33d k = cv::Matx33d::zeros();
    cv::Vec4d d(0, 0, 0, 0);
    std::vector<cv::Vec3d> rvecs;
    std::vector<cv::Vec3d> tvecs;
    // CALIB_CHECK_COND makes OpenCV throw when a view is badly conditioned. The exception passes
    // to the caller before the sensor size and lens parameters are stored.
    const double rms = cv::fisheye::calibrate(object_views, image_views, cv::Size(width, height), k, d, rvecs, tvecs,
        cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_CHECK_COND | cv::fisheye::CALIB_FIX_SKEW,
        fisheye_criteria);
    sensor_width = sensor_w;
    sensor_height = sensor_h;
    take_fisheye_parameters(*this, k, d);
    lens_detail::log_mean_reprojection_error(*this, rms);
    update_fov();
    return true;
}

// A photograph that cannot be opened is reported to the user here, while the pinhole version
// writes to the general log.
QImage fisheye_camera_calibration::rectified_image_centred()
{
    return lens_detail::rectified_centred(*this, true);
}

// Passes false for the log flag, so a failed save shows only in the empty return value.
QString fisheye_camera_calibration::save_rectified_image(const QString& folder)
{
    return lens_detail::save_rectified(*this, folder, false);
}

} // namespace zk::vision
