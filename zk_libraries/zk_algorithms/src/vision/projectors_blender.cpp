/*
 * Colours a gridded point cloud from several cameras and returns the blend as an image with one
 * pixel per grid point. Each camera is projected onto the grid in parallel, points hidden behind
 * nearer surfaces are blackened, and the coloured part is cropped with a mask. Exposure gains and
 * seams are then worked out on quarter-size crops, and the full-size crops are blended into one
 * picture, whose black pixels can be filled from reflectance. Crops, masks, corners and sizes are
 * parallel lists, so their order has to stay the same from projection to blending. Cancellation
 * travels as an exception from the progress checks up to the blend call, which then returns a null
 * image.
 */
#include <zk_algorithms/vision/projectors_blender.hpp>

#include "algorithms_assert.hpp"
#include "algorithms_log.hpp"
#include "job_support.hpp"
#include <zk_algorithms/vision/opencv_utils.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Exceptions.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ParallelFor.h>
#include <algorithm>
#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>
#include <opencv2/stitching/detail/exposure_compensate.hpp>
#include <opencv2/stitching/detail/seam_finders.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

namespace zk::vision {

using namespace zk::algorithms::detail;

namespace {

const char* const blender_context = "zk::vision::projectors_blender";

QString blender_tr(const char* text)
{
    return translated(blender_context, text);
}

// The index map stores grid coordinates in 16 bits.
constexpr int blender_max_grid_side = 32767;

} // namespace

class projectors_blender::impl
{
public:
    explicit impl(projectors_blender* owner)
        : m_owner(owner)
    { }

    // The cameras are not owned: nothing here deletes them, so they must outlive the blend.
    std::vector<Camera*> m_cameras;
    // Top-left grid position of each crop. After reproject_all this list and m_sizes hold only the
    // non-empty projections, so an index into them no longer matches m_cameras.
    std::vector<cv::Point> m_corners;
    std::vector<cv::Size> m_sizes;
    std::unique_ptr<GridPointCloud> m_grid;
    // Depth gap, in the units of Camera::getDepthOf, beyond which a point counts as lying behind
    // its neighbour.
    float m_distance_thresh = 0.5f;
    // Percentage done, raised by the workers without a lock; m_reported is the value last sent
    // out, guarded by m_report_mutex.
    std::atomic<float> m_progress { 0.0f };
    // Workers report one at a time and never lower what was reported: receivers connected
    // directly run on the workers' threads.
    std::mutex m_report_mutex;
    float m_reported = 0.0f;
    int m_steps = 3;
    std::atomic<bool> m_stop { false };
    bool m_color_with_reflectance = false;
    // Fed by prepare_seams with the reduced crops, then applied by multi_band_blend to the
    // full-size ones under the same indices.
    cv::Ptr<cv::detail::ExposureCompensator> m_compensator;
    projectors_blender* m_owner;

    QImage get_reprojection(Camera* projector, bool& projected, cv::Mat& depth_map, cv::Mat& index_map) const;
    void reproject_all(std::vector<cv::Mat>& crops, std::vector<cv::UMat>& masks);
    void reproject_one(std::size_t a, float increment, std::vector<cv::Mat>& crops, std::vector<cv::UMat>& masks);
    void hide_occluded(cv::Mat& depth_map, const cv::Mat& index_map, cv::Mat& reprojection) const;
    void prepare_seams(std::vector<cv::Mat>& crops, std::vector<cv::UMat>& masks);
    void fill_with_reflectance(QImage& image) const;
    // Sends the progress, then throws if a stop was asked for. The lock is released before the
    // throw, and a receiver called directly may call stop(), which takes no lock.
    void progress_or_stop()
    {
        {
            const std::lock_guard<std::mutex> lock(m_report_mutex);
            m_reported = std::max(m_reported, m_progress.load());
            m_owner->emit_progressed(m_reported);
        }
        if (m_stop.load())
            throw W5::ProcessCancelException(blender_tr("Projectors blending canceled by user"));
    }
};

projectors_blender::projectors_blender(std::vector<Camera*>& cameras, const QString& grid_path, QObject* parent)
    : QObject(parent)
    , m_impl(new impl(this))
{
    set_data(cameras, grid_path);
}

projectors_blender::projectors_blender(QObject* parent)
    : QObject(parent)
    , m_impl(new impl(this))
{ }

projectors_blender::~projectors_blender()
{
    delete m_impl;
}

// Takes ownership of the loaded grid but only copies the camera pointers. A null grid is accepted
// here and turned down later by multi_band_blend. It must not run during a blend, which uses the
// same grid and lists.
void projectors_blender::set_data(std::vector<Camera*>& cameras, const QString& grid_path)
{
    impl* d = zk_d_func();
    d->m_grid.reset(GridPointCloud::load_from_xml_file(grid_path));
    d->m_cameras = cameras;
    d->m_corners.clear();
    d->m_sizes.clear();
}

void projectors_blender::set_distance_thresh(float thresh)
{
    zk_d_func()->m_distance_thresh = thresh;
}

void projectors_blender::set_color_with_reflectance(bool enabled)
{
    zk_d_func()->m_color_with_reflectance = enabled;
}

// Only raises an atomic flag, so it can be called from another thread. The blend ends at its next
// check, not at once: the final blend() call, for one, runs through.
void projectors_blender::stop()
{
    zk_d_func()->m_stop.store(true);
}

void projectors_blender::emit_progressed(float value)
{
    Q_EMIT progressed(value);
}

// Returns a grid-sized picture, black where the camera gives no colour, and fills two camera-sized
// maps: the depth seen at each pixel and the grid point it came from. When the picture cannot be
// allocated or the photograph cannot be opened, the maps stay unset and projected is false, so the
// caller must test projected before using them.
QImage projectors_blender::impl::get_reprojection(
    Camera* projector, bool& projected, cv::Mat& depth_map, cv::Mat& index_map) const
{
    const int w = m_grid->getWidth();
    const int h = m_grid->getHeight();
    QImage reprojection(w, h, QImage::Format_RGB32);
    projected = false;
    if (reprojection.isNull())
        return reprojection;
    reprojection.fill(Qt::black);
    ZK_ALG_ASSERT(projector);
    ZK_ALG_LOG(log_info, "Projecting {}", projector->getImage().getFilename());
    if (!projector->getImage().open())
        return reprojection;
    const int cw = projector->getProjection()->getResolutionWidth();
    const int ch = projector->getProjection()->getResolutionHeight();
    // A depth of -1 marks a camera pixel that no grid point has reached; hide_occluded relies on
    // the same mark.
    depth_map = cv::Mat(ch, cw, CV_32FC1, cv::Scalar(-1.0f));
    index_map = cv::Mat(ch, cw, CV_16UC2, cv::Scalar(0, 0));
    const Eigen::Affine3d mv = m_grid->safeGetGlobalModelViewMatrix();
    // Most grid points lie outside a camera's view. A linear projection lets them be set aside
    // before the camera's own reprojection, with a margin that keeps every point it could accept.
    const auto* linear = dynamic_cast<const LinearProjection*>(projector->getProjection());
    Eigen::Matrix4d to_clip = Eigen::Matrix4d::Identity();
    if (linear != nullptr)
        to_clip = linear->getProjectionMatrix().matrix()
            * projector->getModelView().getGlobalViewMatrix().inverse(Eigen::Affine).matrix();
    const float* points = m_grid->points();
    const Model::PointStatus* status = m_grid->getPointStatus();
    // The grid is walked along its rows, as it lies in memory. Where several grid points land on one
    // camera pixel, the one that comes last in column order (larger x, then larger y) keeps it.
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(reprojection.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(x) + std::size_t(y) * std::size_t(w);
            if (status[i] & Model::NOT_DRAWABLE)
                continue;
            const Eigen::Vector3d p = mv * Eigen::Vector3d(points[3 * i], points[3 * i + 1], points[3 * i + 2]);
            if (linear != nullptr) {
                const Eigen::Vector4d clip = to_clip * p.homogeneous();
                // The margin is one percent: with w = 2 the reach is about 2.02, so x = 2.01 still
                // goes to the camera's own test while x = 2.03 is dropped.
                const double reach = 1.01 * std::abs(clip.w()) + 1e-9;
                // Written as a negated comparison so that a NaN w is rejected along with zero and
                // negative ones.
                if (!(clip.w() > 0.0) || std::abs(clip.x()) > reach || std::abs(clip.y()) > reach)
                    continue;
            }
            double u = 0, v = 0, depth = 0;
            QRgb rgb = 0;
            if (!projector->bilinearReprojectGL(p, u, v, depth, rgb))
                continue;
            // The colour is stored before the pixel bounds are tested, so a point whose pixel
            // falls outside the maps keeps its colour but takes no part in the occlusion test.
            line[x] = 0xff000000u | rgb;
            // v grows upwards while map rows grow downwards: with ch = 100, v = 0.7 gives row 99
            // and v = 99.2 gives row 0.
            const int row = ch - 1 - static_cast<int>(v);
            const int column = static_cast<int>(u);
            if (row < 0 || row >= ch || column < 0 || column >= cw)
                continue;
            float& pixel_depth = depth_map.at<float>(row, column);
            cv::Vec2w& pixel_index = index_map.at<cv::Vec2w>(row, column);
            // For example, a pixel held by the point at x = 7, y = 2 is not given to the point at
            // x = 3, y = 5, although that one is visited later.
            if (pixel_depth >= 0.0f && (pixel_index[1] > x || (pixel_index[1] == x && pixel_index[0] > y)))
                continue;
            pixel_depth = static_cast<float>(projector->getDepthOf(p));
            // Stored as row then column, the order in which hide_occluded addresses the
            // reprojection. The casts fit because multi_band_blend refuses grids with a side above
            // 32767.
            pixel_index = cv::Vec2w(static_cast<ushort>(y), static_cast<ushort>(x));
            projected = true;
        }
    }
    projector->getImage().close();
    return reprojection;
}

// Every camera pixel that has a depth hides those in the 5 x 5 window around it that lie farther
// by more than the threshold. With a threshold of 0.5 and a centre at 2.0, a neighbour at 2.6 is
// blackened in the reprojection and one at 2.4 stays. The reprojection must already be CV_16SC3,
// since it is written as Vec3s.
void projectors_blender::impl::hide_occluded(cv::Mat& depth_map, const cv::Mat& index_map, cv::Mat& reprojection) const
{
    const int rows = depth_map.rows;
    const int cols = depth_map.cols;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const float centre = depth_map.at<float>(r, c);
            if (centre < 0.0f)
                continue;
            for (int rr = std::max(0, r - 2); rr <= std::min(rows - 1, r + 2); ++rr)
                for (int cc = std::max(0, c - 2); cc <= std::min(cols - 1, c + 2); ++cc) {
                    float& f = depth_map.at<float>(rr, cc);
                    if (f < 0.0f || !(f - centre > m_distance_thresh))
                        continue;
                    // The mark is set in the map being scanned, so a hidden point whose turn has
                    // not come yet will not hide others.
                    f = -1.0f;
                    const cv::Vec2w& at = index_map.at<cv::Vec2w>(rr, cc);
                    reprojection.at<cv::Vec3s>(at[0], at[1]) = cv::Vec3s(0, 0, 0);
                }
        }
}

// Runs on a worker thread for camera a and writes only slot a of the lists, which reproject_all
// has sized beforehand; this is why the slots need no lock. An empty projection leaves its size at
// 0 x 0, the sign by which it is removed later.
void projectors_blender::impl::reproject_one(
    std::size_t a, float increment, std::vector<cv::Mat>& crops, std::vector<cv::UMat>& masks)
{
    bool projected = false;
    cv::Mat depth_map, index_map;
    const QImage image = get_reprojection(m_cameras[a], projected, depth_map, index_map);
    if (projected) {
        cv::Mat reprojection = QImageToCvMat(image, true);
        reprojection.convertTo(reprojection, CV_16SC3);
        // The bounds start inverted and close in on the coloured pixels: pixels at row 2, column 3
        // and row 5, column 4 give a box 2 wide and 4 high.
        int top = reprojection.rows - 1, left = reprojection.cols - 1, bottom = 0, right = 0;
        for (int r = 0; r < reprojection.rows; ++r)
            for (int c = 0; c < reprojection.cols; ++c)
                if (reprojection.at<cv::Vec3s>(r, c) != cv::Vec3s(0, 0, 0)) {
                    top = std::min(top, r);
                    left = std::min(left, c);
                    bottom = std::max(bottom, r);
                    right = std::max(right, c);
                }
        // A projection whose only coloured pixel is the top-left one counts as empty.
        if (bottom != 0 || right != 0) {
            ZK_ALG_LOG(log_debug,
                "Reprojection matrix size: {}, depth map matrix size: {}, index map matrix size:{}",
                reprojection.total(), depth_map.total(), index_map.total());
            // The box was measured before this call, so the crop may have borders, or even a whole
            // area, that turned black here; the mask built below leaves them out.
            hide_occluded(depth_map, index_map, reprojection);
            const cv::Rect box(left, top, right - left + 1, bottom - top + 1);
            // Cloned so that the crop does not keep the whole grid-sized matrix alive.
            cv::Mat crop = reprojection(box).clone();
            // The mask is 0 wherever the crop is pure black, so a point whose photographed colour
            // is pure black counts as uncoloured too.
            cv::Mat mask(crop.size(), CV_8UC1, cv::Scalar(255));
            for (int r = 0; r < crop.rows; ++r)
                for (int c = 0; c < crop.cols; ++c)
                    if (crop.at<cv::Vec3s>(r, c) == cv::Vec3s(0, 0, 0))
                        mask.at<uchar>(r, c) = 0;
            m_corners[a] = box.tl();
            m_sizes[a] = box.size();
            crops[a] = crop;
            mask.copyTo(masks[a]);
        }
    }
    // Reports before adding this camera's own share, so the value sent covers work already
    // finished. When stopped, it throws into the guard set up by reproject_all.
    progress_or_stop();
    m_progress.fetch_add(increment);
}

void projectors_blender::impl::reproject_all(std::vector<cv::Mat>& crops, std::vector<cv::UMat>& masks)
{
    const std::size_t n = m_cameras.size();
    // Each camera gets an equal part of one step: with 3 steps and 4 cameras, about 8.33 percent.
    const float increment = n == 0 ? 0.0f : (100.0f / static_cast<float>(m_steps)) / static_cast<float>(n);
    m_corners.assign(n, cv::Point());
    m_sizes.assign(n, cv::Size(0, 0));
    crops.assign(n, cv::Mat());
    masks.assign(n, cv::UMat());
    worker_failure failures;
    w5std::ParallelFor<w5std::DefaultCall>::run(std::size_t(0), n, [&](std::size_t a) {
        failures.guard([&] { reproject_one(a, increment, crops, masks); });
    });
    // A worker's failure is logged by the loop and would otherwise pass as an empty projection.
    failures.rethrow_if_failed();
    // Catches a stop that came after the last worker had made its own check.
    if (m_stop.load())
        throw W5::ProcessCancelException(blender_tr("Projectors blending canceled by user"));
    // Closes the gaps left by empty projections, keeping the order. If the second of three cameras
    // is empty, slot 2 moves to slot 1 and kept ends at 2. As kept never passes a, no slot is
    // overwritten before it has been read.
    std::size_t kept = 0;
    for (std::size_t a = 0; a < n; ++a) {
        if (m_sizes[a] == cv::Size(0, 0)) {
            ZK_ALG_LOG(log_info, "Image {} removed because projection was empty", m_cameras[a]->getImage().getFilename());
            continue;
        }
        m_corners[kept] = m_corners[a];
        m_sizes[kept] = m_sizes[a];
        crops[kept] = crops[a];
        masks[kept] = masks[a];
        ++kept;
    }
    m_corners.resize(kept);
    m_sizes.resize(kept);
    crops.resize(kept);
    masks.resize(kept);
}

// Finds gains and seams at a quarter of the size to save work, then enlarges the cut masks and
// puts them in place of the originals. It expects at least one crop, with corners and masks in the
// same order.
void projectors_blender::impl::prepare_seams(std::vector<cv::Mat>& crops, std::vector<cv::UMat>& masks)
{
    ZK_ALG_LOG(log_info, "converting images");
    const std::size_t n = crops.size();
    std::vector<cv::UMat> small_images(n), small_masks(n);
    std::vector<cv::Point> small_corners(n);
    for (std::size_t i = 0; i < n; ++i) {
        // At least one pixel a side, because a crop 3 wide would otherwise shrink to a width of 0,
        // which resize rejects.
        const cv::Size size(std::max(static_cast<int>(crops[i].cols * 0.25), 1),
            std::max(static_cast<int>(crops[i].rows * 0.25), 1));
        cv::Mat eight;
        crops[i].convertTo(eight, CV_8UC3);
        cv::resize(eight, small_images[i], size, 0, 0, cv::INTER_LINEAR);
        cv::resize(masks[i], small_masks[i], size, 0, 0, cv::INTER_LINEAR);
        // Corners are scaled by the same quarter so that the reduced crops overlap as the full
        // ones do; x = 10 becomes 3.
        small_corners[i] = cv::Point(static_cast<int>(std::lround(m_corners[i].x * 0.25)),
            static_cast<int>(std::lround(m_corners[i].y * 0.25)));
    }
    ZK_ALG_LOG(log_info, "compensating exposures");
    m_compensator = cv::detail::ExposureCompensator::createDefault(cv::detail::ExposureCompensator::CHANNELS);
    // Must come before the seam search: gains are estimated where the masks overlap, and the
    // search cuts those overlaps away.
    m_compensator->feed(small_corners, small_images, small_masks);
    ZK_ALG_LOG(log_info, "converting images");
    std::vector<cv::UMat> float_images(n);
    for (std::size_t i = 0; i < n; ++i)
        small_images[i].convertTo(float_images[i], CV_32F);
    ZK_ALG_LOG(log_info, "running seams finder");
    const cv::Ptr<cv::detail::SeamFinder> seams
        = cv::detail::SeamFinder::createDefault(cv::detail::SeamFinder::VORONOI_SEAM);
    seams->find(float_images, small_corners, small_masks);
    for (std::size_t i = 0; i < n; ++i) {
        cv::UMat full;
        // Linear enlargement gives in-between mask values along the seams, which the blender takes
        // as weights.
        cv::resize(small_masks[i], full, masks[i].size(), 0, 0, cv::INTER_LINEAR);
        masks[i] = full;
    }
    m_progress.fetch_add(100.0f / static_cast<float>(m_steps));
    progress_or_stop();
    ZK_ALG_LOG(log_info, "done");
}

// Paints the pixels that are still black in grey from the reflectance layer. The image must have
// the grid's width and height, as its pixel position serves directly as the index into the layer,
// and the grid must be loaded. Without a reflectance layer the image stays as it is.
void projectors_blender::impl::fill_with_reflectance(QImage& image) const
{
    ColorType* layer = m_grid->findColor(layername::REFLECTANCE);
    if (layer == nullptr)
        return;
    const float* values = nullptr;
    if (layer->getElementType() == ColorType::Float && layer->getNumChannels() == 1)
        values = static_cast<const float*>(layer->readData());
    if (values == nullptr) {
        ZK_ALG_LOG(log_info, "cannot read reflectance data");
        return;
    }
    const int w = image.width();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < w; ++x) {
            if (image.pixel(x, y) != 0xff000000u)
                continue;
            // A reflectance of 0.5 gives grey 127; 1.2 would give 306 and is held at 255.
            const int g = std::clamp(static_cast<int>(values[x + std::size_t(y) * w] * 255.0f), 0, 255);
            image.setPixel(x, y, qRgb(g, g, g));
        }
    layer->unload();
}

// Runs the whole blend on the calling thread, apart from the projection workers, and emits
// finished() on each way out shown here, including refusal, cancellation and failure, where the
// image returned is null. If no camera sees the grid, that is not a failure: the result is a black
// image, open to the reflectance fill.
QImage projectors_blender::multi_band_blend(int bands)
{
    impl* d = zk_d_func();
    ZK_ALG_LOG(log_info, "Device has opencl: {}", cv::ocl::haveOpenCL());
    if (cv::ocl::haveOpenCL()) {
        ZK_ALG_LOG(log_info, "Device opencl enabled: {}", cv::ocl::useOpenCL());
        std::vector<cv::ocl::PlatformInfo> platforms;
        cv::ocl::getPlatfomsInfo(platforms);
        for (const cv::ocl::PlatformInfo& platform : platforms)
            ZK_ALG_LOG(log_debug, "Device #{} {} vendor {}", platform.deviceNumber(), platform.name(), platform.vendor());
        // From here on OpenCV's UMat operations on this thread take the CPU path; the setting is
        // not restored afterwards.
        cv::ocl::setUseOpenCL(false);
        ZK_ALG_LOG(log_info, "Device opencl enabled: {}", cv::ocl::useOpenCL());
    }
    ZK_ALG_LOG(log_info, "Multi-band blending started");
    Q_EMIT started();
    Q_EMIT current_step_changed(blender_tr("Multi-band blending projectors..."));
    // The three equal shares are projecting, finding seams and feeding the blender.
    d->m_steps = 3;
    d->m_progress.store(0.0f);
    // Has to be reset with m_progress, since progress_or_stop never lowers it and would keep
    // reporting the end value of an earlier run.
    d->m_reported = 0.0f;
    Q_EMIT progressed(0.0f);

    GridPointCloud* grid = d->m_grid.get();
    if (grid == nullptr || grid->getWidth() < 1 || grid->getHeight() < 1 || grid->getWidth() > blender_max_grid_side
        || grid->getHeight() > blender_max_grid_side) {
        ZK_ALG_LOG_USER(log_error, "{}", blender_tr("The blend needs a loaded grid of at most 32767 x 32767 points."));
        Q_EMIT finished();
        return {};
    }
    cv::Mat result(grid->getHeight(), grid->getWidth(), CV_16SC3, cv::Scalar(0, 0, 0));
    bool blended = false;
    try {
        cv::detail::MultiBandBlender blender(false, 5, CV_32F);
        // Replaces the 5 bands given to the constructor just above.
        blender.setNumBands(bands);
        ZK_ALG_LOG(log_info, "getting reprojections");
        std::vector<cv::Mat> crops;
        std::vector<cv::UMat> masks;
        grid->load();
        {
            // Unloads the grid points when the block ends, also when reproject_all throws on a
            // stop or a failed worker. Seams and blending work on the crops alone and do not need
            // the points in memory.
            struct unload_on_exit
            {
                GridPointCloud* g;
                ~unload_on_exit() { g->unload(); }
            } unloader { grid };
            d->reproject_all(crops, masks);
        }
        if (!crops.empty()) {
            ZK_ALG_LOG(log_info, "finding stitching areas");
            d->prepare_seams(crops, masks);
            ZK_ALG_LOG(log_info, "preparing blender");
            const float increment = (100.0f / static_cast<float>(d->m_steps)) / static_cast<float>(crops.size());
            // The cast is needed because MultiBandBlender declares its own prepare(Rect), which
            // hides the base class overload taking corners and sizes.
            static_cast<cv::detail::Blender&>(blender).prepare(d->m_corners, d->m_sizes);
            for (std::size_t i = 0; i < crops.size(); ++i) {
                cv::Mat eight;
                crops[i].convertTo(eight, CV_8UC3);
                // Index i must be the one under which the crop was fed in prepare_seams, otherwise
                // it would get another camera's gains.
                d->m_compensator->apply(static_cast<int>(i), d->m_corners[i], eight, masks[i]);
                eight.convertTo(crops[i], CV_16SC3);
                blender.feed(crops[i], masks[i], d->m_corners[i]);
                d->progress_or_stop();
                d->m_progress.fetch_add(increment);
            }
            ZK_ALG_LOG(log_info, "blending");
            cv::Mat dst, dst_mask;
            blender.blend(dst, dst_mask);
            // The blended picture covers the box around all crops, so its origin is the smallest x
            // and the smallest y, perhaps from different crops: corners (40, 10) and (25, 30)
            // place it at (25, 10).
            int x0 = std::numeric_limits<int>::max(), y0 = std::numeric_limits<int>::max();
            for (const cv::Point& c : d->m_corners) {
                x0 = std::min(x0, c.x);
                y0 = std::min(y0, c.y);
            }
            // The target is a view into result with the same size and type, so copyTo writes into
            // the grid-sized picture instead of allocating a new one.
            dst.copyTo(result(cv::Rect(x0, y0, dst.cols, dst.rows)));
        }
        blended = true;
    } catch (const W5::ProcessCancelException&) {
    } catch (const cv::Exception& e) {
        ZK_ALG_LOG(log_user_error, "opencv exception caught while multiband blending: {}", e.what());
    } catch (...) {
        ZK_ALG_LOG_USER(log_error, "{}", blender_tr("Unknow error happened while blending."));
    }
    if (!blended) {
        // A stopped or failed blend holds only part of the cameras, or none: not a colouring.
        Q_EMIT finished();
        return {};
    }
    ZK_ALG_LOG(log_info, "writing final image");
    cv::Mat eight;
    // Blending bands can overshoot the 8-bit range; the conversion saturates, turning -3 into 0
    // and 260 into 255.
    result.convertTo(eight, CV_8UC3);
    QImage image = cvMatToQImage(eight);
    if (d->m_color_with_reflectance) {
        // The points were unloaded after projection, so the grid is loaded again just for the
        // reflectance values.
        grid->load();
        d->fill_with_reflectance(image);
        grid->unload();
    }
    image.detach();
    Q_EMIT finished();
    return image;
}

} // namespace zk::vision
