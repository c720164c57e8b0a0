/*
 * Stitches the pictures of several calibrated cameras into one spherical panorama, and colours
 * point clouds from such a sphere image. Pictures are rectified, shrunk to find exposure gains and
 * seams cheaply, then warped again at full size and blended camera by camera; the resulting pieces
 * are blended into the final picture. Both warps use the same projection, so corners and masks
 * found at the small size carry over once divided by the shrink factor. Cancelling works through
 * the shared m_stop flag, polled between steps. Results are raw pointers that the caller owns, and
 * null stands for cancelling or failure.
 */
#include <zk_algorithms/vision/panorama_creator.hpp>

#include "algorithms_log.hpp"
#include <zk_algorithms/vision/opencv_utils.hpp>

#include <zk_algorithms/vision/camera_calibration.hpp>
#include <zk_algorithms/vision/panorama_config.hpp>

#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/Exceptions.h>
#include <W5Core/File.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <zk_utils/scope_guard.hpp>

#include <Eigen/Geometry>
#include <QFileInfo>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>
#include <opencv2/stitching/detail/exposure_compensate.hpp>
#include <opencv2/stitching/detail/seam_finders.hpp>
#include <opencv2/stitching/detail/util.hpp>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

namespace zk::vision {

using namespace zk::algorithms::detail;

namespace {

constexpr double pano_pi = 3.14159265358979323846;

const char* const pano_context = "zk::vision::panorama_creator";

// Maps the sphere onto one picture. The warp runs backwards, from panorama pixel to source pixel,
// so the output has no holes where the picture is stretched.
struct panorama_projector
{
    // Takes panorama space to camera space, so callers pass the inverse of the matrices kept in
    // camera_work.
    Eigen::Matrix4d to_camera;
    // In pixels of the image held here: a picture shrunk by a factor needs its focal length shrunk
    // by the same factor.
    double focal = 0.0;
    cv::Mat image;

    // Back-projects each panorama pixel of the region through the pinhole; black source pixels are
    // no data. The camera point of pixel (c, r) is sin(phi) q(theta) + cos(phi) t z + o, with q taken
    // once per column and the rest once per row.
    void warp(int x0, int y0, int w, int h, double t, cv::Mat& out, cv::Mat& mask) const
    {
        // Pixels skipped below stay black with mask 0, so the mask alone tells a covered pixel
        // from an empty one.
        out = cv::Mat::zeros(h, w, CV_8UC3);
        mask = cv::Mat::zeros(h, w, CV_8UC1);
        const int cols = image.cols;
        const int rows = image.rows;
        const Eigen::Vector3d ex = to_camera.block<3, 1>(0, 0);
        const Eigen::Vector3d ey = to_camera.block<3, 1>(0, 1);
        const Eigen::Vector3d ez = to_camera.block<3, 1>(0, 2);
        const Eigen::Vector3d origin = to_camera.block<3, 1>(0, 3);
        std::vector<Eigen::Vector3d> by_column(static_cast<std::size_t>(w));
        for (int c = 0; c < w; ++c) {
            // t is the number of panorama pixels per radian. With t = 1000, column 1571 lies at
            // about 90 degrees and row 1571 at the horizon; row 0 looks along +z.
            const double theta = (x0 + c) / t;
            by_column[static_cast<std::size_t>(c)] = -t * (std::sin(theta) * ex + std::cos(theta) * ey);
        }
        // The principal point is taken to be the middle of the picture, which is why the pictures
        // must be rectified with a centred axis first.
        const double half_cols = cols * 0.5;
        const double half_rows = rows * 0.5;
        for (int r = 0; r < h; ++r) {
            const double phi = (y0 + r) / t;
            const double sp = std::sin(phi);
            const Eigen::Vector3d row_part = std::cos(phi) * t * ez + origin;
            auto* out_row = out.ptr<cv::Vec3b>(r);
            unsigned char* mask_row = mask.ptr<unsigned char>(r);
            for (int c = 0; c < w; ++c) {
                const Eigen::Vector3d p = sp * by_column[static_cast<std::size_t>(c)] + row_part;
                // Points behind the camera would otherwise project mirrored into the picture.
                if (p.z() < 0.0)
                    continue;
                const double u = p.x() / p.z() * focal + half_cols;
                const double v = p.y() / p.z() * focal + half_rows;
                // Written as a negated "inside" test so that NaN fails it too: p.z() of exactly 0
                // passes the check above and makes u and v infinite or NaN, and casting those to
                // int would be undefined.
                if (!(u >= 0.0 && u < cols && v >= 0.0 && v < rows))
                    continue;
                // Takes the nearest pixel by truncation: u = 12.9 reads column 12. The range check
                // guarantees a valid index.
                const auto& px = image.ptr<cv::Vec3b>(static_cast<int>(v))[static_cast<int>(u)];
                if (px[0] == 0 && px[1] == 0 && px[2] == 0)
                    continue;
                out_row[c] = px;
                mask_row[c] = 255;
            }
        }
    }
};

Eigen::Matrix4d rotation_z(double angle)
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    return m;
}

// The Affine hint inverts the 3x3 part and the translation separately. It relies on the last row
// being 0 0 0 1 but, unlike the Isometry hint, does not need a pure rotation.
Eigen::Matrix4d affine_inverse_of(const Eigen::Matrix4d& m)
{
    return Eigen::Affine3d(m).inverse(Eigen::Affine).matrix();
}

// Images of one camera while it is stitched.
struct camera_work
{
    // Copied from the preset, and only for cameras that passed the check for a readable
    // calibration, at least one image and a positive fy.
    panorama_config::camera_entry entry;
    // Runs parallel to matrices: index i in both is the same picture, so whatever removes one must
    // remove the other.
    std::vector<cv::Mat> images;
    std::vector<Eigen::Matrix4d> matrices;
};

// Parallel kernels must not throw; a failed image is reported after the join.
template<class Body> void for_each_image(int n, std::atomic<bool>& failed, Body&& body)
{
    w5std::ParallelFor<>::run(0, n, [&](int i) {
        try {
            body(i);
        } catch (const cv::Exception& e) {
            ZK_ALG_LOG(log_error, "opencv exception caught: {}", e.what());
            failed = true;
        } catch (...) {
            failed = true;
        }
    });
}

} // namespace

panorama_creator::panorama_creator() = default;
panorama_creator::~panorama_creator() = default;

// Has to be called where run's try block can catch the exception, which ends there as a null
// result. It is called between steps on the calling thread and not inside the parallel bodies,
// where the throw would be counted as a failed image.
void panorama_creator::stop_test()
{
    if (!m_stop)
        return;
    Q_EMIT current_step_changed(translated(pano_context, "Cancelling process..."));
    throw W5::ProcessCancelException(translated(pano_context, "Panorama creation canceled by user"));
}

void panorama_creator::advance(float amount)
{
    // The cap keeps the reported value at 100 or below even when rounding or the sum of the shares
    // goes beyond it.
    m_progress = std::min(100.f, m_progress + amount);
    Q_EMIT progressed(m_progress);
}

// Works in phases: select cameras, rectify their pictures, choose the working scales, build one
// blended piece per camera, merge the pieces, write the file and describe it with a SphereCamera.
// No exception leaves the try block; cancelling, unusable input and errors all give null. The
// preset is only read, and a null preset returns at once after progress 0 was sent.
SphereCamera* panorama_creator::run(const panorama_config* preset)
{
    try {
        ZK_ALG_LOG(log_info, "panorama_creator start");
        m_progress = 0.f;
        Q_EMIT progressed(m_progress);
        if (!preset)
            return nullptr;

        ZK_ALG_LOG(log_info, "panorama_creator exclude invalid cameras");
        std::vector<camera_work> cams;
        double focal_sum = 0.0;
        // The smaller of the stated count and the real list size, so that a count that is too high
        // cannot index past the end.
        const int count = std::min<int>(preset->camera_count, static_cast<int>(preset->cameras.size()));
        for (int i = 0; i < count; ++i) {
            const auto& entry = preset->cameras[static_cast<std::size_t>(i)];
            std::unique_ptr<camera_calibration> cal(camera_calibration::load_from_file(entry.calibration_file));
            if (cal && !entry.images.empty() && cal->fy > 0.0) {
                cams.push_back({ entry, {}, {} });
                focal_sum += cal->fy;
            }
        }
        const int f = static_cast<int>(cams.size());
        if (f == 0) {
            ZK_ALG_LOG(log_warning, "panorama_creator found no usable camera");
            return nullptr;
        }
        // The mean focal length serves as pixels per radian. Near the optical axis one radian
        // spans about one focal length in pixels, so the panorama keeps roughly the resolution of
        // the sources.
        const double s = focal_sum / f;
        ZK_ALG_LOG(log_info, "panorama_creator computed scale is {}", s);

        ZK_ALG_LOG(log_info, "panorama_creator convert to opencv");
        // One progress share. Converting all pictures takes one share in total, and each camera
        // then takes six. With two cameras a share is 100 / 13, about 7.7 percent.
        const float g = 100.f / static_cast<float>(6 * f + 1);
        for (camera_work& cam : cams) {
            const auto n = static_cast<float>(cam.entry.images.size());
            // One calibration for all the camera's images: the rectification keeps its sampling places
            // for the later ones.
            stop_test();
            std::unique_ptr<camera_calibration> cal(camera_calibration::load_from_file(cam.entry.calibration_file));
            if (!cal)
                throw std::runtime_error("calibration vanished");
            for (const auto& image : cam.entry.images) {
                stop_test();
                cal->image_path = image.path;
                // The QImage is a temporary that dies at the end of this statement, so the clone
                // is required; a shared matrix would point to freed pixels.
                const cv::Mat m = QImageToCvMat(cal->rectified_image_centred(), true);
                if (m.empty())
                    throw cv::Exception(cv::Error::StsBadArg, "image cannot be read: " + image.path.toStdString(),
                                        "run", __FILE__, __LINE__);
                cv::Mat three;
                // Either conversion leaves three channels, which the projector needs because it
                // reads pixels as cv::Vec3b.
                cv::cvtColor(m, three, cam.entry.swap_red_blue ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2BGR);
                cv::Mat copy;
                cv::resize(three, copy, cv::Size(), 1.0, 1.0, cv::INTER_LINEAR);
                cam.images.push_back(copy);
                advance(g / (static_cast<float>(f) * n));
            }
        }
        stop_test();

        ZK_ALG_LOG(log_info, "panorama_creator compute images area");
        double area = 0.0;
        for (const camera_work& cam : cams)
            area += static_cast<double>(cam.images[0].rows) * cam.images[0].cols;
        area /= f;
        // Shrink factor for the seam search, aiming at about 100,000 pixels per picture and never
        // enlarging. For 4000 x 3000 pixels, sqrt(100000 / 12000000) is about 0.091, giving
        // roughly 365 x 274.
        const double w = std::min(1.0, std::sqrt(100000.0 / area));

        ZK_ALG_LOG(log_info, "panorama_creator compute camera center point");
        ZK_ALG_LOG(log_info, "panorama_creator compute camera matrices");
        Eigen::Vector3d centre = Eigen::Vector3d::Zero();
        int image_total = 0;
        for (camera_work& cam : cams) {
            std::unique_ptr<camera_calibration> cal(camera_calibration::load_from_file(cam.entry.calibration_file));
            const Eigen::Matrix4d inverse = affine_inverse_of(cal->to_camera_matrix);
            for (const auto& image : cam.entry.images) {
                // Camera-to-panorama matrix: undo the calibration's transform, then turn about z.
                // pan_angle is converted from degrees, while angle_offset is subtracted as it is
                // and so has to be in radians.
                const Eigen::Matrix4d p = rotation_z(cal->pan_angle * pano_pi / 180.0 - image.angle_offset) * inverse;
                cam.matrices.push_back(p);
                // The translation column is the camera's position, so the mean over all pictures
                // becomes the viewpoint of the finished sphere.
                centre += p.topRightCorner<3, 1>();
                ++image_total;
            }
        }
        // Not a division by zero: each camera kept has at least one image.
        centre /= image_total;

        ZK_ALG_LOG(log_info, "panorama_creator reproject");
        // Pixels per radian at the reduced size. Focal length and sphere scale both shrink by w,
        // so the small warp has the same geometry as the full one.
        const double sw = s * w;
        // These four lists grow together, one entry for each camera that contributes something, so
        // their index is not the camera's index.
        std::vector<cv::Mat> pieces;
        std::vector<cv::UMat> piece_masks;
        std::vector<cv::Point> piece_corners;
        std::vector<cv::Size> piece_sizes;
        for (camera_work& cam : cams) {
            const int n = static_cast<int>(cam.images.size());
            std::vector<cv::Mat> seam_images(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i)
                cv::resize(cam.images[static_cast<std::size_t>(i)], seam_images[static_cast<std::size_t>(i)],
                           cv::Size(), w, w, cv::INTER_LINEAR);

            ZK_ALG_LOG(log_info, "panorama_creator parallel warping");
            std::vector<cv::UMat> warped(static_cast<std::size_t>(n));
            std::vector<cv::UMat> masks(static_cast<std::size_t>(n));
            std::vector<cv::Point> corners(static_cast<std::size_t>(n));
            std::vector<cv::Size> sizes(static_cast<std::size_t>(n));
            // One char per image, because the parallel bodies write to it: neighbouring elements
            // of a std::vector<bool> share a byte and would race.
            std::vector<char> covered(static_cast<std::size_t>(n), 0);
            std::atomic<bool> failed { false };
            for_each_image(n, failed, [&](int i) {
                const auto k = static_cast<std::size_t>(i);
                const panorama_projector projector { affine_inverse_of(cam.matrices[k]), sw, seam_images[k] };
                cv::Mat out;
                cv::Mat mask;
                // Covers the whole sphere, 2 pi by pi radians. With sw = 250 this is 1570 x 785
                // pixels.
                projector.warp(0, 0, static_cast<int>(2.0 * pano_pi * sw), static_cast<int>(pano_pi * sw), sw, out,
                               mask);
                // Cutting to the covered box saves memory and gives the corner and size that the
                // later steps work with.
                const cv::Rect box = cv::boundingRect(mask);
                if (box.area() == 0)
                    return;
                out(box).copyTo(warped[k]);
                mask(box).copyTo(masks[k]);
                corners[k] = box.tl();
                sizes[k] = box.size();
                covered[k] = 1;
            });
            if (failed)
                throw std::runtime_error("warping failed");
            // An image that covers nothing of the sphere has no place in the panorama: drop it.
            for (int i = n - 1; i >= 0; --i) {
                if (covered[static_cast<std::size_t>(i)])
                    continue;
                ZK_ALG_LOG(log_warning, "panorama_creator image {} covers no part of the panorama", i);
                const auto at = static_cast<std::ptrdiff_t>(i);
                // Going from the last index down keeps the lower indices valid, so covered, which
                // is not shortened, still matches. All six lists must lose the same element.
                cam.images.erase(cam.images.begin() + at);
                cam.matrices.erase(cam.matrices.begin() + at);
                warped.erase(warped.begin() + at);
                masks.erase(masks.begin() + at);
                corners.erase(corners.begin() + at);
                sizes.erase(sizes.begin() + at);
            }
            seam_images.clear();
            advance(g);
            stop_test();
            // A camera without any remaining picture adds no piece; the code below reads
            // corners[0] and needs at least one.
            if (warped.empty())
                continue;
            const int m = static_cast<int>(warped.size());

            ZK_ALG_LOG(log_info, "panorama_creator compensate exposure");
            const cv::Ptr<cv::detail::ExposureCompensator> compensator =
                cv::detail::ExposureCompensator::createDefault(cv::detail::ExposureCompensator::GAIN_BLOCKS);
            // The gains are learned on the small warps and applied to the full-size ones by index,
            // so the order of the pictures must not change in between.
            compensator->feed(corners, warped, masks);
            advance(g);
            stop_test();

            std::vector<cv::UMat> warped_float(static_cast<std::size_t>(m));
            // The graph-cut seam finder works on floating-point images.
            for (int i = 0; i < m; ++i)
                warped[static_cast<std::size_t>(i)].convertTo(warped_float[static_cast<std::size_t>(i)], CV_32F);
            ZK_ALG_LOG(log_info, "panorama_creator finding seams");
            cv::detail::GraphCutSeamFinder seams(cv::detail::GraphCutSeamFinderBase::COST_COLOR, 10000.f, 1000.f);
            // Changes the masks in place: where pictures overlap, each mask loses the part on the
            // far side of the seam. The pictures are not needed after this.
            seams.find(warped_float, corners, masks);
            warped_float.clear();
            warped.clear();
            advance(g);
            stop_test();

            for (int i = 0; i < m; ++i) {
                auto& corner = corners[static_cast<std::size_t>(i)];
                auto& size = sizes[static_cast<std::size_t>(i)];
                // Carries the boxes over to full size. With w = 0.3, corner 101 becomes 336.67 and
                // rounds to 337, while width 50 becomes 166.67 and is cut to 166. The blender and
                // the second warp both take these values, so they agree exactly.
                corner = cv::Point(static_cast<int>(std::lround(corner.x / w)), static_cast<int>(std::lround(corner.y / w)));
                size = cv::Size(static_cast<int>(size.width / w), static_cast<int>(size.height / w));
            }
            advance(g);

            ZK_ALG_LOG(log_info, "panorama_creator blending prepare");
            cv::Ptr<cv::detail::Blender> blender =
                cv::detail::Blender::createDefault(cv::detail::Blender::MULTI_BAND, false);
            // Blend width is 5 percent of the square root of the panorama area. For 8000 x 2000
            // pixels that is 4000 * 0.05 = 200; log2(200) is about 7.64, rounded up to 8, less one
            // gives 7 bands. Below a width of 1 pixel blending is turned off.
            const float blend_width =
                std::sqrt(static_cast<float>(cv::detail::resultRoi(corners, sizes).area())) * 5.f / 100.f;
            if (blend_width < 1.f)
                blender = cv::detail::Blender::createDefault(cv::detail::Blender::NO, false);
            else
                dynamic_cast<cv::detail::MultiBandBlender&>(*blender).setNumBands(
                    static_cast<int>(std::ceil(std::log(blend_width) / std::log(2.f)) - 1.f));
            // Must follow the rescaling of corners and sizes and come before the first feed, since
            // it lays out the target area from them.
            blender->prepare(corners, sizes);
            stop_test();

            ZK_ALG_LOG(log_info, "panorama_creator warp fullres");
            std::vector<cv::Mat> full(static_cast<std::size_t>(m));
            // failed can be used again: it is still false here, as a failure in the first pass has
            // already thrown.
            for_each_image(m, failed, [&](int i) {
                const auto k = static_cast<std::size_t>(i);
                const panorama_projector projector { affine_inverse_of(cam.matrices[k]), s, cam.images[k] };
                ZK_ALG_LOG(log_info, "warping image {}", i);
                cv::Mat mask;
                // Warps only the box found at the small size, not the whole sphere, with the
                // unshrunk picture and s in place of sw.
                projector.warp(corners[k].x, corners[k].y, sizes[k].width, sizes[k].height, s, full[k], mask);
                ZK_ALG_LOG(log_info, "compensating exposure for image {}", i);
                compensator->apply(i, corners[k], full[k], mask);
                ZK_ALG_LOG(log_info, "recomputing mask for image {}", i);
                cv::Mat seam_mask;
                // The small mask is widened by a pixel before enlarging so that neighbours overlap
                // slightly along the seam and no gap opens there through rounding.
                cv::dilate(masks[k], seam_mask, cv::Mat());
                cv::resize(seam_mask, seam_mask, mask.size(), 0, 0, cv::INTER_LINEAR);
                cv::UMat joined;
                // Limits the enlarged seam mask to pixels that really have data. Since the
                // full-size mask holds only 0 or 255, the soft edge values from the interpolation
                // survive where there is data: 128 & 255 stays 128.
                cv::bitwise_and(seam_mask, mask, joined);
                masks[k] = joined;
            });
            if (failed)
                throw std::runtime_error("warping failed");
            cam.images.clear();
            stop_test();

            ZK_ALG_LOG(log_info, "panorama_creator blending");
            for (int i = 0; i < m; ++i) {
                const auto k = static_cast<std::size_t>(i);
                cv::Mat as_short;
                // The blenders take signed 16-bit colour. Each full-size picture is released as
                // soon as it is converted, to limit peak memory.
                full[k].convertTo(as_short, CV_16SC3);
                full[k].release();
                blender->feed(as_short, masks[k], corners[k]);
                masks[k].release();
            }
            advance(g);
            stop_test();

            cv::Mat result;
            cv::Mat result_mask;
            blender->blend(result, result_mask);
            ZK_ALG_LOG(log_info, "panorama_creator composing panorama");
            // The blended result starts at the smallest x and y of all corners, so that point is
            // the position of the piece on the sphere.
            cv::Point top_left = corners[0];
            for (const cv::Point& c : corners)
                top_left = cv::Point(std::min(top_left.x, c.x), std::min(top_left.y, c.y));
            pieces.push_back(result);
            // The clone gives the list pixels of its own, independent of result_mask, which ends
            // with this pass of the loop.
            piece_masks.push_back(result_mask.getUMat(cv::ACCESS_READ).clone());
            piece_sizes.emplace_back(result_mask.cols, result_mask.rows);
            piece_corners.push_back(top_left);
            advance(g);
        }

        ZK_ALG_LOG(log_info, "panorama_creator blend top bottom");
        if (pieces.empty()) {
            ZK_ALG_LOG(log_warning, "panorama_creator found no image that covers the panorama");
            return nullptr;
        }
        cv::Mat panorama;
        // A single piece has no neighbour to blend with and is used directly.
        if (pieces.size() == 1) {
            panorama = pieces[0];
        } else {
            const std::size_t p = pieces.size();
            std::vector<cv::UMat> seam_copies(p);
            std::vector<cv::UMat> seam_masks(p);
            std::vector<cv::Point> seam_corners(p);
            for (std::size_t i = 0; i < p; ++i) {
                cv::Mat small;
                // The seams between pieces are again searched at the reduced size. Positions are
                // multiplied by w here, the reverse of the division used for the pictures.
                cv::resize(pieces[i], small, cv::Size(), w, w, cv::INTER_LINEAR);
                small.convertTo(seam_copies[i], CV_32F);
                cv::resize(piece_masks[i], seam_masks[i], cv::Size(), w, w, cv::INTER_LINEAR);
                seam_corners[i] = cv::Point(static_cast<int>(std::lround(piece_corners[i].x * w)),
                                            static_cast<int>(std::lround(piece_corners[i].y * w)));
            }
            cv::detail::GraphCutSeamFinder seams(cv::detail::GraphCutSeamFinderBase::COST_COLOR, 10000.f, 1000.f);
            seams.find(seam_copies, seam_corners, seam_masks);
            seam_copies.clear();
            // Blender::createDefault passes its GPU flag on as the feather sharpness, so a feather
            // blender made there has weight 0 everywhere and blends to black.
            const cv::Ptr<cv::detail::Blender> feather = cv::makePtr<cv::detail::FeatherBlender>();
            feather->prepare(piece_corners, piece_sizes);
            for (std::size_t i = 0; i < p; ++i) {
                cv::Mat dilated;
                cv::dilate(seam_masks[i], dilated, cv::Mat());
                cv::Mat mask;
                // The mask fed to the blender must have exactly the size of its piece, so the
                // target is the stored size rather than a factor that could round differently.
                cv::resize(dilated, mask, piece_sizes[i], 0, 0, cv::INTER_LINEAR);
                feather->feed(pieces[i], mask, piece_corners[i]);
            }
            cv::Mat panorama_mask;
            feather->blend(panorama, panorama_mask);
        }
        stop_test();

        QString name = QStringLiteral("panorama.png");
        // Without a model the plain default name is used, and without an application instance the
        // folder is left empty.
        if (preset->model)
            name = preset->model->name() + QStringLiteral("_panorama.png");
        const QString folder = zk_application::instance()
            ? zk_application::instance()->getFolderPath(W5::Images, QString()) + QLatin1Char('/')
            : QString();
        // The unique location also reduces the model's name to one safe file-name component.
        const QString path = W5File::makeAbsoluteUniqueLocation(folder, name);
        if (!cv::imwrite(path.toStdString(), panorama)) {
            ZK_ALG_LOG(log_error, "panorama_creator cannot write {}", path.toStdString());
            return nullptr;
        }

        // Places the sphere at the mean camera position and turns it a quarter about x.
        Eigen::Affine3d pose = Eigen::Translation3d(centre) * Eigen::AngleAxisd(pano_pi / 2.0, Eigen::Vector3d::UnitX());
        // Smallest corner over all pieces, which is where the first pixel of the merged panorama
        // lies on the sphere.
        cv::Point top_left = piece_corners[0];
        for (const cv::Point& c : piece_corners)
            top_left = cv::Point(std::min(top_left.x, c.x), std::min(top_left.y, c.y));
        ZK_ALG_LOG(log_info, "panorama_creator create camera object");
        auto camera = std::make_unique<SphereCamera>();
        camera->safeSetGlobalModelViewMatrix(pose);
        camera->getImage().setFilename(path);
        camera->setName(QFileInfo(path).baseName());
        SphereProjection* projection = camera->getProjection();
        projection->setRadius(1.0);
        projection->setResolution(panorama.cols, panorama.rows);
        projection->setFarPlane(100.0);
        const double to_deg = 180.0 / pano_pi;
        // Pixel positions become angles by dividing by s. Column 0 is -180 degrees; with s = 1000,
        // a left edge at 1571 is about -90 degrees. The limits describe just the part of the
        // sphere that the picture covers.
        projection->setHorizontalMin((top_left.x / s - pano_pi) * to_deg);
        projection->setHorizontalMax(((top_left.x + panorama.cols) / s - pano_pi) * to_deg);
        // Rows count downwards from the pole while vertical angles count up from the horizon, so
        // the top row gives the maximum. With s = 1000, row 500 is 0.5 radians below the pole,
        // about 61.4 degrees.
        projection->setVerticalMax((pano_pi / 2.0 - top_left.y / s) * to_deg);
        projection->setVerticalMin((pano_pi / 2.0 - (top_left.y + panorama.rows) / s) * to_deg);
        advance(g);
        ZK_ALG_LOG(log_info, "panorama_creator finished");
        return camera.release();
    } catch (const W5::ProcessCancelException&) {
        return nullptr;
    } catch (const cv::Exception& e) {
        ZK_ALG_LOG(log_error, "opencv exception caught: {}", e.what());
        return nullptr;
    } catch (...) {
        ZK_ALG_LOG(log_error, "Unknow error happened while creating panorama image.");
        return nullptr;
    }
}

// Gives each drawable point the colour of the panorama pixel it projects to and returns the
// colours as a new layer owned by the caller. It works on a second copy loaded from the cloud's
// file and does not attach the layer to the cloud. Null means a missing argument, an image or
// cloud that cannot be opened, a failed allocation, or a stop.
ColorType* panorama_creator::colorize_cloud(UnstructuredPointCloud* cloud, const QString& name, SphereCamera* camera)
{
    if (!cloud || !camera || !camera->getImage().open())
        return nullptr;
    const zk::utils::scope_guard close_image([&] { camera->getImage().close(); });
    // The state has to be read before unload(), because the guard below uses it to decide whether
    // to load the cloud again.
    const bool was_loaded = cloud->getStatus() == 1;
    cloud->unload();
    // The caller's cloud comes back as it was on every exit.
    const zk::utils::scope_guard restore([&] {
        if (was_loaded)
            cloud->load();
    });
    std::unique_ptr<UnstructuredPointCloud> copy(UnstructuredPointCloud::load_from_xml_file(cloud->getFilePath()));
    if (!copy || !copy->load())
        return nullptr;
    // Clears a stop left from earlier work, so only requests made from here on end the colouring.
    m_stop = false;
    const QImage image = camera->getImage().getImage();
    const int w = image.width();
    const int h = image.height();
    const Eigen::Affine3d m = copy->safeGetGlobalModelViewMatrix();
    const float* points = copy->points();
    const QString layer_name = name.isEmpty()
        ? translated(pano_context, "Color from %1").arg(QFileInfo(camera->getImage().getFilename()).baseName())
        : name;
    auto layer = std::make_unique<ColorType>(layer_name, QStringLiteral("3b"));
    const std::uint32_t n = copy->getNumPoints();
    if (!layer->allocateData(n))
        return nullptr;
    auto* rgb = static_cast<unsigned char*>(layer->readData());
    if (!rgb)
        return nullptr;
    int reported = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (copy->isPointDrawable(i)) {
            // Points are stored as packed x, y, z floats in local coordinates; the matrix takes
            // them to the global space that the camera projects from.
            const Eigen::Vector3d p = m * Eigen::Vector3d(points[3 * i], points[3 * i + 1], points[3 * i + 2]);
            double u = 0.0;
            double v = 0.0;
            unsigned char* out = rgb + 3 * static_cast<std::size_t>(i);
            // A drawable point starts black and stays so when it projects outside the picture.
            out[0] = out[1] = out[2] = 0;
            if (camera->reprojectGL(p, u, v) && u >= 0.0 && u < 1.0 && v >= 0.0 && v < 1.0) {
                // v grows upwards while image rows grow downwards, hence 1 - v. With h = 1000, v =
                // 0.25 reads row 750; v = 0 would give row 1000, which the clamp brings back to
                // 999.
                const QRgb c = image.pixel(std::min(w - 1, static_cast<int>(u * w)),
                                           std::min(h - 1, static_cast<int>((1.0 - v) * h)));
                out[0] = static_cast<unsigned char>(qRed(c));
                out[1] = static_cast<unsigned char>(qGreen(c));
                out[2] = static_cast<unsigned char>(qBlue(c));
            }
        }
        const float q = static_cast<float>(i) * 100.f / static_cast<float>(n);
        // Sends progress only when the whole percentage rises: with 1000 points, that is once
        // every 10. The stop flag is polled at the same moments.
        if (static_cast<int>(q) > reported) {
            reported = static_cast<int>(q);
            Q_EMIT progressed(q);
            // A stop during the colouring gives no layer.
            if (m_stop)
                return nullptr;
        }
    }
    copy->unload();
    // Hands the layer to the caller; on the earlier returns the unique_ptr deletes it instead.
    return layer.release();
}

} // namespace zk::vision
