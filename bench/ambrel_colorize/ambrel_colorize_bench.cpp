// The survey colouriser on a generated corridor survey: a walk of 1 m/s down a 4 m wide corridor whose
// walls carry the points (times in walking order, normals into the corridor), and a camera stream of
// small panoramas along it. With --spread the same number of points lies scattered over a site of
// 200 m x 200 m around the walk instead (heights 0 .. 3 m, normals towards the walk's line), the case
// where every point has a block of the occupancy grid of its own. Times the colouring by timestamps
// and by proximity and prints the process's peak memory, and how far it rose above the resident size
// before the colouring; run.sh runs it for a range of points, frames and threads.
//
// ambrel_colorize_bench [--points N] [--frames F] [--threads T] [--method time|proximity|occlusion]
//                       [--voxel metres] [--spread] [--folder F]

#include "AmbrelPlugin.h"
#include "colorize/AmbrelSurveyColorizer.h"

#include <W5MainWindow/Controller.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Application.h>
#include <W5Core/ColorType.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Core/Trajectory.h>

#include <zk_ambrel_camera_processing/DataFileWriter.hpp>
#include <zk_ambrel_camera_processing/IdxFileWriter.hpp>

#include <tbb/global_control.h>

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>
#include <QtWidgets/QApplication>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace {

constexpr double kStart = 1700000000.0;
constexpr double kEpoch = 1420066800.0;

long status_kib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::char_traits<char>::length(key)));
    return -1;
}

// The peak so far becomes the present size, so that the next peak is the colouring's own.
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

QByteArray jpeg_frame(int index)
{
    QImage image(512, 256, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb((x + index) % 256, (y * 2) % 256, (index * 7) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 85);
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    zk_application application(QStringLiteral("Lumora Bench"), QStringLiteral("QuorvexBench"),
        QStringLiteral("example.org"), {});
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::int64_t n = 10'000'000;
    int frames = 1000;
    int threads = QThreadPool::globalInstance()->maxThreadCount();
    QString method = QStringLiteral("time");
    QTemporaryDir temporary;
    QString folder = temporary.path();
    double voxel = 0.05;
    bool spread = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--spread") {
            spread = true;
            continue;
        }
        if (i + 1 >= args.size())
            break;
        if (args[i] == "--points")
            n = args[++i].toLongLong();
        else if (args[i] == "--frames")
            frames = args[++i].toInt();
        else if (args[i] == "--threads")
            threads = args[++i].toInt();
        else if (args[i] == "--method")
            method = args[++i];
        else if (args[i] == "--folder")
            folder = args[++i];
        else if (args[i] == "--voxel")
            voxel = args[++i].toDouble();
    }
    tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));

    Lum3Controller controller(464);
    controller.initAll();
    TreeItemModel* model = controller.workspaceManager()->projectHierarchy();
    QDir().mkpath(folder + "/project/PointClouds");
    model->newProject(folder + "/project/site.lum");
    zk_application::instance()->setCurrentProject(folder + "/project/site.lum");
    AmbrelPlugin plugin;
    plugin.setWorkspaceManager(controller.workspaceManager());

    // The corridor: length = the walk's duration at 1 m/s; points on both walls at heights 0 .. 3 m.
    const double duration = frames * 0.5;
    const double length = duration;
    const auto count = static_cast<std::uint32_t>(n);
    auto* cloud = new UnstructuredPointCloud();
    cloud->setName("corridor");
    cloud->resize(count);
    auto* times = new ColorType(layername::ambrel::TIMESTAMPS, "1d");
    times->allocateData(count);
    auto* normals = new ColorType(layername::INCLINATION, "3f");
    normals->allocateData(count);
    float* xyz = cloud->points();
    auto* t = times->data<double>();
    auto* nrm = static_cast<float*>(normals->readData());
    std::mt19937 random(3);
    std::uniform_real_distribution<float> height(0.0f, 3.0f);
    std::uniform_real_distribution<float> site(0.0f, 200.0f);
    for (std::uint32_t i = 0; i < count; ++i) {
        const bool left = (i & 1u) != 0;
        const double along = spread ? site(random) : length * (static_cast<double>(i) + 0.5) / count;
        const float across = spread ? site(random) / 2.0f : 2.0f;
        xyz[3 * i] = static_cast<float>(along);
        xyz[3 * i + 1] = left ? across : -across;
        xyz[3 * i + 2] = height(random);
        nrm[3 * i] = 0;
        nrm[3 * i + 1] = left ? -1.0f : 1.0f;
        nrm[3 * i + 2] = 0;
        t[i] = kStart - kEpoch + along; // measured as the walker passed
    }
    cloud->addColor(times);
    cloud->addColor(normals);
    cloud->recompute_num_valid_points();
    cloud->computeBoundingBox();
    cloud->setFilePath(folder + "/project/PointClouds/corridor.rup");
    if (!cloud->save(true)) {
        std::fprintf(stderr, "cannot write the cloud\n");
        return 1;
    }
    AmbrelSurvey* surveyObject = new AmbrelSurvey();
    auto* survey = qobject_cast<AmbrelSurveyItem*>(model->addItem(surveyObject));
    auto* cloudItem = qobject_cast<UnstructuredPointCloudItem*>(model->addItem(cloud, survey));

    // The stream: one panorama every half second along the walk.
    const QString data = folder + "/walk.scamraw";
    {
        zk::ambrel_camera_processing::DataFileWriter dataWriter(data);
        zk::ambrel_camera_processing::IdxFileWriter indexWriter(data + "Index");
        if (!dataWriter.open() || !indexWriter.open())
            return 1;
        std::vector<KeyPair> samples;
        for (int f = 0; f < frames; ++f) {
            const double time = kStart + 0.5 * f;
            const QByteArray payload = jpeg_frame(f);
            const qint64 offset = dataWriter.appendFrame(time, 0.0, payload);
            indexWriter.appendRecord({ time, payload.size(), offset }, 0.0);
            KeyPair k;
            k.position = Eigen::Vector3d(0.5 * f, 0.0, 1.6);
            k.time = time;
            samples.push_back(k);
        }
        dataWriter.close();
        indexWriter.close();
        auto* trajectory = new AmbrelTrajectory();
        trajectory->setName("walk");
        trajectory->setTrajectory(std::unique_ptr<Trajectory>(Trajectory::computeTrajectory(samples)));
        Eigen::Affine3d toImu = Eigen::Affine3d::Identity();
        toImu.linear().col(1) = Eigen::Vector3d(0, 0, 1);
        toImu.linear().col(2) = Eigen::Vector3d(0, -1, 0);
        trajectory->setStreamingCamera(data, data + "Index", 0.0, toImu);
        model->addItem(trajectory, cloudItem);
    }
    cloudItem->unload();
    reset_peak();
    const long before = status_kib("VmRSS:");
    std::printf("survey: %u points %s, %d frames, %d threads; resident before colouring %ld MiB\n", count,
        spread ? "spread over 200 m x 200 m" : "along the corridor", frames, threads, before / 1024);

    const bool proximity = method != QLatin1String("time");
    AmbrelSurveyColorizer colorizer(survey, { QVariant(0) }, proximity ? 1 : 0, false, 0.25, zk::utils::image_mask(),
        zk::utils::image_mask(), false, false, 15, layername::ambrel::RECOLORIZED,
        method == QLatin1String("occlusion"), voxel, 0.05);
    const auto t0 = std::chrono::steady_clock::now();
    colorizer.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long peak = status_kib("VmHWM:");
    std::printf("colouring %s: %.2f s, coloured clouds %d, peak %ld MiB, %ld MiB above the resident before "
                "(%.0f bytes a point)\n",
        method.toStdString().c_str(), seconds, int(colorizer.colouredClouds().size()), peak / 1024,
        (peak - before) / 1024, count ? (peak - before) * 1024.0 / count : 0.0);
    model->newProject(QString());
    return colorizer.colouredClouds().size() == 1 ? 0 : 2;
}
