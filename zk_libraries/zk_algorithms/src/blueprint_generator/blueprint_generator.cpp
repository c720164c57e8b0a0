/*
 * Draws an x-ray image of point clouds by projecting their points onto the blueprint's pixel grid,
 * counting the hits per pixel and turning the counts into the opacity of white pixels.
 * generate_blueprint unloads the callers' clouds, drops those outside the view and reopens the
 * others one at a time from their files; count_cloud adds each to one shared xray_counts, which
 * render_xray then paints. A cancel arrives either as W5::ProcessCancelException or through the
 * owner thread's flag. The blueprint itself changes only after the image has been saved.
 */
#include <zk_algorithms/blueprint_generator/blueprint_generator.hpp>

#include "algorithms_log.hpp"

#include <W5Core/Application.h>
#include <W5Core/Exceptions.h>
#include <W5Core/File.h>
#include <W5Core/Frustum.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/Thread.h>
#include <zk_utils/scope_guard.hpp>

#include <QThread>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

namespace zk::algorithms {

using namespace zk::algorithms::detail;

namespace {

const char* const blueprint_context = "blueprint_generator";

// The thread that hears a cancel: the calling W5Thread, else the never-cancelled system record.
W5Thread* progress_owner()
{
    if (auto* thread = qobject_cast<W5Thread*>(QThread::currentThread()))
        return thread;
    return W5::System::instance();
}

// The cloud's box, grown by `margin` on every side.
zk::OrientedBox3d cloud_box(const UnstructuredPointCloud& cloud, double margin)
{
    const Eigen::AlignedBox3d box = cloud.getLocalBoundingBox();
    const Eigen::Affine3d m = cloud.getModelView().getGlobalViewMatrix();
    zk::OrientedBox3d out;
    out.center = m * box.center();
    // The inverse transpose carries face normals; for a rigid matrix it equals the rotation
    // itself.
    const Eigen::Matrix3d axes = m.linear().inverse().transpose();
    for (int a = 0; a < 3; ++a)
        out.axes.col(a) = axes.col(a).normalized();
    // Extents are half sizes: a side of 10 with margin 0.02 gives 5.02.
    out.extents = box.sizes() / 2.0 + Eigen::Vector3d::Constant(margin);
    return out;
}

// Accumulates over all clouds of a run. Pixels are stored row by row, and row 0 is the bottom of
// the view (ndc y = -1), so the rows are flipped when painted.
struct xray_counts
{
    int width = 0;
    int height = 0;
    std::vector<std::int32_t> counts;
    std::int32_t top = 0; // largest count before an increment; N = top + 1
    // Smallest projected z per pixel, 1 where nothing was hit; empty when the blueprint has no
    // depth enabled.
    std::vector<float> depth;
};

// Adds one loaded cloud to x, whose vectors must already have their full size. It runs on the
// calling thread, so the increments need no locking.
void count_cloud(UnstructuredPointCloud& cloud, const Orthoblueprint& blueprint,
    const std::function<bool(const Eigen::Vector3d&)>& filter, xray_counts& x, ProgressHandler& progress)
{
    // The transforms are taken once per cloud: local to global, global to the blueprint's frame and
    // the orthographic projection, applied as the entities and the projection apply them.
    const Eigen::Affine3d to_global = cloud.getModelView().getGlobalViewMatrix();
    const Eigen::Affine3d to_blueprint = blueprint.getModelView().getGlobalViewMatrix().inverse(Eigen::Affine);
    const Eigen::Matrix4d projection = blueprint.getProjection()->getProjectionMatrix().matrix();
    const float* p = cloud.points();
    const Model::PointStatus* status = cloud.getPointStatus();
    const std::uint32_t n = cloud.getNumPoints();
    std::uint64_t drawable = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (status[i] & Model::NOT_DRAWABLE)
            continue;
        // One step per 10000 drawable points, starting with the first: 25000 points step three
        // times, which matches the 25000 / 10000 + 1 steps the caller announces.
        if (drawable++ % 10000 == 0)
            progress.step(1);
        // The index is widened before the multiplication, because 3 * i would overflow 32 bits
        // beyond about 1.43 billion points. The filter below receives these global coordinates.
        const Eigen::Vector3d g
            = to_global * Eigen::Vector3d(p[3 * std::size_t(i)], p[3 * std::size_t(i) + 1], p[3 * std::size_t(i) + 2]);
        if (filter && !filter(g))
            continue;
        const Eigen::Vector4d clip = projection * (to_blueprint * g).homogeneous();
        if (clip.w() == 0.0)
            continue;
        const Eigen::Vector3d ndc = clip.head<3>() / clip.w();
        // Maps -1..1 to 0..width, 0..height and 0..1: with width 100, x = 0.5 lands at 75.
        const Eigen::Vector3d q((ndc.x() + 1.0) * 0.5 * x.width, (ndc.y() + 1.0) * 0.5 * x.height, (ndc.z() + 1.0) * 0.5);
        const double column = std::round(q.x());
        const double row = std::round(q.y());
        // Rounding sends 99.6 to column 100, which a width of 100 rejects, while -0.4 still counts
        // for column 0. The negated form also drops NaN, for which each comparison is false, and
        // it must come before the casts to an unsigned index.
        if (!(row >= 0 && row < x.height && column >= 0 && column < x.width))
            continue;
        const std::size_t k = static_cast<std::size_t>(column) + static_cast<std::size_t>(row) * std::size_t(x.width);
        // The value before the increment feeds top, so three points in one pixel leave top at 2.
        const std::int32_t before = x.counts[k]++;
        x.top = std::max(x.top, before);
        if (!x.depth.empty() && q.z() < x.depth[k])
            x.depth[k] = static_cast<float>(q.z());
    }
}

int clamp_level(double v)
{
    // Written so that NaN gives 0 as well as negative values. Fractions are cut off, and 256, the
    // result for a full ratio, becomes 255.
    if (!(v > 0.0))
        return 0;
    return static_cast<int>(std::min(v, 255.0));
}

// Look-up table of the two histogram algorithms over the pixels' bins.
std::array<int, 256> histogram_lut(const std::array<std::uint64_t, 256>& h, bool equalise, double pixels)
{
    std::array<int, 256> lut {};
    if (equalise) {
        std::array<std::uint64_t, 256> c {};
        std::uint64_t sum = 0;
        for (int k = 0; k < 256; ++k)
            c[std::size_t(k)] = sum += h[std::size_t(k)];
        // Spreads the levels by cumulative share, leaving out bin 0: with c[0] = 50, c[255] = 100
        // and c[k] = 75, bin k gets 25 / 50 * 256 = 128. If all pixels lie in bin 0, the table
        // stays zero and the division is avoided.
        if (c[255] != c[0])
            for (int k = 0; k < 256; ++k)
                lut[std::size_t(k)] = clamp_level(
                    static_cast<double>(c[std::size_t(k)] - c[0]) / static_cast<double>(c[255] - c[0]) * 256.0);
        return lut;
    }
    // Normalisation cuts off the tails: of 1,000,000 pixels, low is the first bin where the sum
    // from below passes 1500, high the first where the sum from above passes about 500. The bins
    // must add up to pixels; then both are found and low never exceeds high.
    int low = 256;
    std::uint64_t sum = 0;
    for (int k = 0; k < 256; ++k) {
        sum += h[std::size_t(k)];
        if (static_cast<double>(sum) > pixels * 0.0015) {
            low = k;
            break;
        }
    }
    int high = -1;
    sum = 0;
    for (int k = 255; k >= 0; --k) {
        sum += h[std::size_t(k)];
        if (static_cast<double>(sum) > pixels - pixels * 0.9995) {
            high = k;
            break;
        }
    }
    for (int k = 0; k < 256; ++k) {
        // A single remaining bin would divide by zero, so it becomes a hard threshold. Otherwise
        // the range is stretched: low 10 and high 110 take bin 60 to 128.
        if (low == high)
            lut[std::size_t(k)] = k <= low ? 0 : 255;
        else if (k < low)
            lut[std::size_t(k)] = 0;
        else if (k > high)
            lut[std::size_t(k)] = 255;
        else
            lut[std::size_t(k)] = clamp_level(static_cast<double>(k - low) / (high - low) * 256.0);
    }
    return lut;
}

// Fills every pixel from its count; false when the run was cancelled meanwhile (a worker ends
// quietly on a cancel, leaving its rows undrawn).
bool render_xray(const xray_counts& x, Orthoblueprint::contrast_algorithm algorithm, double gamma, QImage& image,
    W5Thread* owner)
{
    // The level is the alpha of a white pixel. A count of 0 gets level 0 from each algorithm, so
    // pixels without points stay fully transparent.
    std::array<QRgb, 256> table {};
    for (int k = 0; k < 256; ++k)
        table[std::size_t(k)] = qRgba(255, 255, 255, k);
    // Equals the largest count, or 1 when no point was hit, so it can be divided by. With n = 100,
    // a linear count of 50 gives 128 and a count of 100 gives 255.
    const double n = static_cast<double>(x.top) + 1.0;
    const int w = x.width;
    const int h = x.height;
    const QString text = translated(blueprint_context, "Generating x-ray orthophoto (rendering)");
    auto paint = [&](ProgressHandler& progress, auto&& level) {
        // Rows can be painted in parallel because each iteration writes its own scan line and only
        // reads the counts.
        w5std::ParallelFor<w5std::DefaultCall>::run(0, h, [&](int row) {
            if (row % 10 == 0)
                progress.step(1);
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(h - 1 - row));
            for (int column = 0; column < w; ++column)
                line[column] = table[std::size_t(level(x.counts[std::size_t(column) + std::size_t(row) * w]))];
        });
    };
    if (algorithm == Orthoblueprint::equalization || algorithm == Orthoblueprint::normalization) {
        // Counting the histogram and painting each step once per ten rows, hence h / 5 steps; the
        // direct algorithms below only paint and need h / 10.
        ProgressHandler progress(text, static_cast<unsigned>(h / 5), 1, owner);
        // The histogram and the painting must share this binning, since the table is indexed by
        // its result.
        auto bin = [n](std::int32_t c) { return clamp_level(c / n * 256.0); };
        std::array<std::uint64_t, 256> hist {};
        for (int row = 0; row < h; ++row) {
            if (row % 10 == 0)
                progress.step(1);
            for (int column = 0; column < w; ++column)
                ++hist[std::size_t(bin(x.counts[std::size_t(column) + std::size_t(row) * w]))];
        }
        const std::array<int, 256> lut
            = histogram_lut(hist, algorithm == Orthoblueprint::equalization, double(w) * double(h));
        paint(progress, [&](std::int32_t c) { return lut[std::size_t(bin(c))]; });
    } else if (algorithm == Orthoblueprint::linear || algorithm == Orthoblueprint::log
        || algorithm == Orthoblueprint::none || algorithm == Orthoblueprint::gamma) {
        ProgressHandler progress(text, static_cast<unsigned>(h / 10), 1, owner);
        // Keeps the exponent 1 / g finite and positive. Gamma 2 brightens sparse pixels: 25 of 100
        // gives 0.5 and level 128.
        const double g = gamma <= 0.0 ? 0.1 : gamma;
        const double log_n = std::log(1.0 + n);
        if (algorithm == Orthoblueprint::linear)
            paint(progress, [&](std::int32_t c) { return clamp_level(c / n * 256.0); });
        else if (algorithm == Orthoblueprint::gamma)
            paint(progress, [&](std::int32_t c) { return clamp_level(std::pow(c / n, 1.0 / g) * 256.0); });
        else
            paint(progress, [&](std::int32_t c) { return clamp_level(std::log(1.0 + c) / log_n * 256.0); });
    }
    return !owner->isProcessCanceled();
}

} // namespace

// Returns true only once the image is on disk and the blueprint refers to it. On false, cancel
// tells a cancelled run from a failed one. Clouds that were loaded are unloaded meanwhile, so
// their points must not be used during the call.
bool generate_blueprint(const std::vector<UnstructuredPointCloud*>& clouds, Orthoblueprint* blueprint,
    std::function<bool(const Eigen::Vector3d&)> filter, bool* cancel)
{
    const int w = blueprint->getProjection()->getResolutionWidth();
    const int h = blueprint->getProjection()->getResolutionHeight();
    ZK_ALG_LOG(log_debug, "generate_blueprint start");
    ZK_ALG_LOG(log_debug, "blueprint size: {}, {}", w, h);
    if (cancel != nullptr)
        *cancel = false;
    // Limits the image to just under 2 GiB at 4 bytes per pixel: 23170 x 23170 passes, 23171 x
    // 23171 does not. The 64-bit product keeps the test itself from overflowing.
    if (w < 1 || h < 1 || std::int64_t(w) * std::int64_t(h) * 4 > 2147483646) {
        ZK_ALG_LOG(log_info, "Requested image resolution is too high. (width: {}, height: {})", w, h);
        return false;
    }
    if (clouds.empty()) {
        ZK_ALG_LOG(log_info, "No models found for x-ray orthophoto generation");
        return false;
    }
    W5Thread* owner = progress_owner();

    ZK_ALG_LOG(log_debug, "collecting clouds");
    Frustum frustum(*blueprint->getProjection());
    // The frustum is moved to global coordinates, the frame of the cloud boxes, before its planes
    // are made.
    frustum.transform(blueprint->getModelView().getGlobalViewMatrix());
    frustum.makePlanes();
    // Rounding to the nearest pixel counts points up to half a pixel outside the view volume, so the
    // boxes are grown by a pixel before the test: a cloud whose points count is never culled.
    const double margin = blueprint->getProjection()->getPixelMetrics().cwiseAbs().maxCoeff();
    std::vector<UnstructuredPointCloud*> unloaded;
    // The project's clouds come back loaded on every way out, a failure included.
    const zk::utils::scope_guard reload([&unloaded] {
        ZK_ALG_LOG(log_debug, "restoring loaded clouds");
        for (UnstructuredPointCloud* c : unloaded)
            c->load();
    });
    QStringList used;
    for (UnstructuredPointCloud* cloud : clouds) {
        const zk::OrientedBox3d box = cloud_box(*cloud, margin);
        // Only clouds found loaded are recorded, so the others are not loaded at the end. This
        // also unloads clouds that the test below skips.
        if (cloud->getStatus() == Model::Loaded) {
            unloaded.push_back(cloud);
            cloud->unload();
        }
        if (frustum.isBoxOverlapping(box)) {
            // Paths are not made unique: a cloud listed twice is counted twice.
            used << cloud->getFilePath();
            ZK_ALG_LOG(log_debug, "using {}", cloud->getFilePath());
        } else {
            ZK_ALG_LOG(log_debug, "skipping non-intersecting {}", cloud->getFilePath());
        }
    }

    bool cancelled = false;
    bool failed = false;
    xray_counts x;
    QImage image;
    try {
        x.width = w;
        x.height = h;
        if (blueprint->depth_enabled())
            x.depth.assign(std::size_t(w) * std::size_t(h), 1.0f);
        x.counts.assign(std::size_t(w) * std::size_t(h), 0);
        ZK_ALG_LOG(log_debug, "{}", blueprint->depth_enabled() ? "extracting x-ray and depth images" : "extracting x-ray image");
        int opened = 0;
        for (const QString& path : used) {
            // A separate object is read from the file and destroyed after its turn, so the clouds
            // are opened one after another. A file that gives no point cloud or does not load is
            // skipped, and the image is made from the rest.
            std::unique_ptr<W5Object> object(ObjectFactory::instance()->createObject(path));
            auto* cloud = qobject_cast<UnstructuredPointCloud*>(object.get());
            if (cloud == nullptr || !cloud->load())
                continue;
            ++opened;
            ProgressHandler progress(translated(blueprint_context, "Generating x-ray orthophoto (cloud %1 of %2)")
                                         .arg(opened)
                                         .arg(used.size()),
                cloud->getNumPoints() / 10000 + 1, 1, owner);
            // Declared after object, so the unload runs before the object is destroyed, also when
            // an exception leaves count_cloud.
            const zk::utils::scope_guard unload([cloud] { cloud->unload(); });
            count_cloud(*cloud, *blueprint, filter, x, progress);
        }
        ZK_ALG_LOG(log_debug, "running contrast algorithm");
        image = QImage(w, h, QImage::Format_ARGB32);
        // QImage reports a failed allocation as a null image and not as std::bad_alloc, so it
        // needs its own test.
        if (image.isNull()) {
            ZK_ALG_LOG(log_warning,
                "Unable to allocate image resource for x-ray orthophoto generation (width: {}, height: {})", w, h);
            failed = true;
        } else {
            // A new QImage has undefined pixels; clearing it leaves rows that are not painted
            // transparent.
            image.fill(0);
            cancelled = !render_xray(x, blueprint->generation_contrast_algorithm(),
                blueprint->generation_contrast_gamma(), image, owner);
        }
    } catch (const W5::ProcessCancelException&) {
        cancelled = true;
    } catch (const std::bad_alloc&) {
        ZK_ALG_LOG(log_warning, "Unable to allocate buffer for x-ray orthophoto generation. (width: {}, height: {})",
            w, h);
        failed = true;
    }
    if (cancelled) {
        ZK_ALG_LOG(log_info, "Orthophoto generation was cancelled.");
        if (cancel != nullptr)
            *cancel = true;
    }
    // Reading the flag again also discards the image when it was set through the caller's pointer
    // during the run.
    if (cancelled || failed || (cancel != nullptr && *cancel)) {
        if (!failed)
            ZK_ALG_LOG(log_debug, "user cancelled, returning");
        return false;
    }

    ZK_ALG_LOG(log_debug, "saving blueprint");
    QString name = W5File::sanitizeFilename(blueprint->name());
    if (name.isEmpty())
        name = QStringLiteral("blueprint");
    const QString base
        = zk_application::instance()->getFolderPath(W5::FolderName::Blueprints, QString()) + QLatin1Char('/') + name;
    QString file = base + QStringLiteral(".png");
    // Takes the first free name in the order name.png, name_v0.png, name_v1.png, so existing files
    // are not overwritten.
    for (int v = 0; W5File::exists(file); ++v)
        file = base + QStringLiteral("_v%1").arg(v) + QStringLiteral(".png");
    if (!image.save(file)) {
        ZK_ALG_LOG_USER(log_error, "{}",
            translated(blueprint_context, "The x-ray blueprint could not be written to %1.").arg(file));
        return false;
    }
    blueprint->getImage().setFilename(file);
    blueprint->setImageUpdated(true);
    blueprint->resetRenderedImage();
    // The depth buffer is handed over without a copy and is empty when depth is disabled; x must
    // not be used for depth afterwards.
    blueprint->setDepthValues(std::move(x.depth));
    ZK_ALG_LOG(log_debug, "all done, returning");
    return true;
}

} // namespace zk::algorithms
