// The orthophoto view on a 20 000 x 20 000 px picture with 200 measures: frame times while panning
// with mouse drags and while wheel-zooming from the fitted view to 8:1, and the off-screen rendering
// of an 8000 x 8000 px orthophoto. Run under Xvfb; peak memory with /usr/bin/time -v.

#include "OrthoPhotoViewer/OrthoPhotoView.h"

#include <W5Core/Distance2D.h>
#include <W5Core/Orthophoto.h>
#include <W5Db/Items.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

std::unique_ptr<Orthophoto> make_photo(const QTemporaryDir& dir, int side, double ppm)
{
    QImage image(side, side, QImage::Format_RGB32);
    for (int y = 0; y < side; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < side; ++x)
            line[x] = qRgb((x >> 4) & 255, (y >> 4) & 255, ((x ^ y) >> 6) & 255);
    }
    // Uncompressed PNG: quick to write and read at this size.
    const QString path = dir.filePath(QStringLiteral("photo_%1.png").arg(side));
    image.save(path, "PNG", 100);
    auto photo = std::make_unique<Orthophoto>();
    photo->getImage().setFilename(path);
    photo->getProjection()->setDimensions(side / ppm, side / ppm);
    photo->setPixelResolution(side, side);
    photo->setPpm(ppm);
    photo->setGridMode(Orthophoto::Adaptive);
    return photo;
}

// 200 linear and aligned measures spread over the picture.
std::vector<std::unique_ptr<Distance2DItem>> make_measures(double metres)
{
    std::vector<std::unique_ptr<Distance2DItem>> items;
    for (int i = 0; i < 200; ++i) {
        const double x = std::fmod(i * 7.3, metres) - metres / 2, y = std::fmod(i * 11.9, metres) - metres / 2;
        const Eigen::Affine3d pose(Eigen::Translation3d(x, y, 0));
        Distance2D* r = i % 2 ? static_cast<Distance2D*>(new AlignedDistance2D(3.0f, 0.5f, pose))
                              : new LinearDistance2D({ 2.5f, 1.0f }, -0.4f, LinearDistance2D::Horizontal, pose);
        items.emplace_back(Distance2DItem::create(r, nullptr));
    }
    return items;
}

struct frame_stats
{
    double median = 0, worst = 0;
};

frame_stats stats(std::vector<double> t)
{
    std::sort(t.begin(), t.end());
    return { t[t.size() / 2], t.back() };
}

// Time of one full repaint of the viewport after an input event.
double frame(OrthoPhotoView& view)
{
    QElapsedTimer clock;
    clock.start();
    view.viewport()->repaint();
    QApplication::processEvents();
    return clock.nsecsElapsed() * 1e-6;
}

void BM_PanAndZoom(benchmark::State& state)
{
    QTemporaryDir dir;
    const int side = int(state.range(0));
    auto photo = make_photo(dir, side, 100.0);
    auto measures = make_measures(side / 100.0);
    OrthoPhotoView view;
    view.resize(1600, 1000);
    if (!view.setOrthophoto(photo.get()) || !view.pixmapItem()) {
        state.SkipWithError("the orthophoto did not load");
        return;
    }
    int shown = 0;
    for (auto& m : measures)
        shown += view.addMeasure(m.get()) != nullptr;
    view.show();
    QTest::qWaitForWindowExposed(&view);
    std::vector<double> pan, zoom;
    for (auto _ : state) {
        view.zoomViewAll();
        // Wheel notches from the fitted view up to 8 screen pixels per image pixel.
        const QPoint centre = view.viewport()->rect().center();
        while (view.transform().m11() < 8.0) {
            QWheelEvent wheel(QPointF(centre), view.viewport()->mapToGlobal(centre), QPoint(), QPoint(0, 120),
                Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(view.viewport(), &wheel);
            zoom.push_back(frame(view));
        }
        // Drags of 40 moves across the view at 8:1 and at 1:1.
        for (double scale : { 8.0, 1.0 }) {
            view.setTransform(QTransform::fromScale(scale, scale));
            QTest::mousePress(view.viewport(), Qt::LeftButton, {}, centre);
            for (int k = 1; k <= 40; ++k) {
                QTest::mouseMove(view.viewport(), centre - QPoint(15 * k, 9 * k));
                pan.push_back(frame(view));
            }
            QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, centre - QPoint(600, 360));
        }
    }
    const frame_stats p = stats(pan), z = stats(zoom);
    state.counters["pan_median_ms"] = p.median;
    state.counters["pan_worst_ms"] = p.worst;
    state.counters["zoom_median_ms"] = z.median;
    state.counters["zoom_worst_ms"] = z.worst;
    state.counters["frames"] = double(pan.size() + zoom.size());
    state.counters["measures"] = shown;
    state.counters["scene_px"] = view.sceneRect().width() * view.sceneRect().height();
}
BENCHMARK(BM_PanAndZoom)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RenderOrthophoto(benchmark::State& state)
{
    QTemporaryDir dir;
    const int side = int(state.range(0));
    auto item = std::make_unique<OrthophotoItem>(make_photo(dir, side, 100.0).release());
    for (auto& m : make_measures(side / 100.0))
        m.release()->setParent(item.get());
    for (auto _ : state) {
        const QImage image = OrthoPhotoView::render_orthophoto(item.get(), nullptr, QSize(side, side));
        if (image.isNull()) {
            state.SkipWithError("the orthophoto did not render");
            return;
        }
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_RenderOrthophoto)->Arg(8000)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
