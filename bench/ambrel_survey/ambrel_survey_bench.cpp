// The survey import of a generated backpack survey (a floor and a ceiling seen from a 200 m walk),
// read as a single-trajectory export of a desktop workspace, with every post-processing step, timed
// step by step; and the orientation of the normals toward the
// walk, timed alone on the same number of points and written out for orient_numpy.py to redo with
// numpy. run.sh runs both and the peak memory of the import.
//
// ambrel_survey_bench [--points N] [--threads T] [--folder F] [--import] [--orient]
// (neither --import nor --orient: both)

#include "AmbrelCommands.h"
#include "AmbrelPlugin.h"
#include "AmbrelProject.h"
#include "ambrel_survey_processor.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/JobSystem.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/Application.h>
#include <W5Core/ColorType.h>
#include <W5Core/Flythrough.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <zk_utils/logger.hpp>
#include <zk_utils/sink_base.hpp>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>
#include <QtWidgets/QApplication>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr double kEpoch = 1420066800.0;
constexpr double kSpacing = 0.04; // metres between grid points, and the voxel size
constexpr double kWidth = 40.0; // metres across the walk
constexpr double kStartDevice = 1000.0; // device seconds at the start of the walk

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double peak_mib()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmHWM:") {
            double kib = 0;
            status >> kib;
            return kib / 1024.0;
        }
    return 0;
}

// The length of the walk that gives n points on the two planes at the grid spacing.
double walk_length(std::int64_t n)
{
    const double across = std::floor(kWidth / kSpacing);
    return std::ceil(double(n) / 2.0 / across) * kSpacing;
}

// Point i: floor (z = 0) for the first half, ceiling (z = 4) for the second; x along the walk.
void grid_point(std::int64_t i, std::int64_t n, double& x, double& y, double& z)
{
    const auto across = std::int64_t(std::floor(kWidth / kSpacing));
    const std::int64_t half = n / 2;
    const std::int64_t k = i < half ? i : i - half;
    x = (double(k / across) + 0.5) * kSpacing;
    y = -kWidth / 2 + (double(k % across) + 0.5) * kSpacing;
    z = i < half ? 0.0 : 4.0;
}

// The desktop workspace around the export: one acquisition, its walk (trajectory 10) and a
// single-trajectory export "walk" of it.
bool write_workspace(const QString& folder)
{
    QDir().mkpath(folder + "/exports/lumora/walk");
    std::ofstream document((folder + "/ws_info.json").toStdString());
    document << R"({"WorkspaceManager": {"skeldDesktopVersion": "2.5.1.0", "databaseVersion": "2.0", "lastId": 10,
    "acquisitions": {"entities": {"array": [{"acquisition": {"guid": 1, "label": "Morning"}}]}},
    "trajectories": {"entities": {"array": [{"trajectory": {"guid": 10, "acquisition": 1, "label": "walk"}}]}}}})";
    std::ofstream info((folder + "/exports/lumora/walk/info.json").toStdString());
    info << R"({"loopsId": -1, "trajectories": [{"guidAcquisition": 1, "guidTrajectory": 10}]})";
    return bool(document) && bool(info);
}

// The export's cloud "10.ply" of xyz_n_rgb_t_r_c records, written in blocks, and its walk "10.txt".
bool write_survey(const QString& folder, std::int64_t n)
{
    if (!write_workspace(folder))
        return false;
    const QString exported = folder + "/exports/lumora/walk";
    std::ofstream out((exported + "/10.ply").toStdString(), std::ios::binary);
    out << "ply\nformat binary_little_endian 1.0\nelement vertex " << n
        << "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\n"
           "property float nz\nproperty uchar red\nproperty uchar green\nproperty uchar blue\nproperty double "
           "timestamp\nproperty uchar reflectance\nproperty float confidence\nend_header\n";
    constexpr int record = 40;
    std::vector<char> block(std::size_t(record) * 65536);
    std::size_t used = 0;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> jitter(-0.004f, 0.004f);
    for (std::int64_t i = 0; i < n; ++i) {
        double x, y, z;
        grid_point(i, n, x, y, z);
        const float f[6] = { float(x), float(y), float(z + jitter(rng)), 0.0f, 0.0f, 1.0f };
        char* r = block.data() + used;
        std::memcpy(r, f, 24);
        const std::uint8_t rgb = i % 50 == 0 ? 0 : std::uint8_t(40 + i % 200);
        r[24] = r[25] = r[26] = char(rgb);
        const double t = kStartDevice + x;
        std::memcpy(r + 27, &t, 8);
        r[35] = char(std::uint8_t(i * 7 % 256));
        const float confidence = 1.0f;
        std::memcpy(r + 36, &confidence, 4);
        used += record;
        if (used == block.size()) {
            out.write(block.data(), std::streamsize(used));
            used = 0;
        }
    }
    out.write(block.data(), std::streamsize(used));
    std::ofstream walk((exported + "/10.txt").toStdString());
    walk.precision(17);
    const auto seconds = int(std::ceil(walk_length(n))) + 1;
    for (int s = 0; s <= seconds; ++s)
        walk << kEpoch + kStartDevice + s << " 0 0 0 " << s << " 0 2\n";
    return bool(out) && bool(walk);
}

// When each step of the job began, from its log line.
class step_sink : public zk::utils::logging::sink_base
{
public:
    void sink_msg(const zk::utils::logging::log_message& msg) override
    {
        if (msg.text.rfind("Start ", 0) != 0 || msg.text.find(" step.") == std::string::npos)
            return;
        std::lock_guard lock(mutex);
        starts.emplace_back(msg.text, msg.time);
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, zk::utils::logging::log_time_point>> starts;
};

int run_import(const QString& folder, std::int64_t n)
{
    Lum3Controller controller(464);
    controller.initAll();
    TreeItemModel* model = controller.workspaceManager()->projectHierarchy();
    QDir().mkpath(folder + "/project");
    model->newProject(folder + "/project/site.lum");
    zk_application::instance()->setCurrentProject(folder + "/project/site.lum");
    AmbrelPlugin plugin;
    plugin.setWorkspaceManager(controller.workspaceManager());
    AmbrelCommands* commands = plugin.commands();

    auto t0 = clock_type::now();
    if (!write_survey(folder, n))
        return 1;
    std::printf("write survey        %8.2f s  (%lld points, walk %.0f m)\n", seconds_since(t0), (long long)n,
        walk_length(n));

    auto* survey = qobject_cast<AmbrelSurveyItem*>(model->addItem(new AmbrelSurvey()));
    zk::ambrel::survey_result_helper* result = plugin.surveyResult();
    result->survey = survey;
    const std::optional<float> voxel = float(kSpacing);
    // Through the workspace, as the import command reads an export.
    t0 = clock_type::now();
    AmbrelProject workspace(folder);
    if (workspace.read_versions() != 0 || workspace.load_export(QStringLiteral("walk"), true) != 0)
        return 2;
    bool globalOptimization = true;
    if (workspace.import_into_survey(QStringLiteral("walk"), {}, model, commands, survey, result->clouds,
            result->trajectories, globalOptimization, voxel, false)
            != 0
        || result->clouds.size() != 1 || result->trajectories.size() != 1)
        return 3;
    std::printf("read export (voxel) %8.2f s  (%u points kept, cloud and trajectory)\n", seconds_since(t0),
        result->clouds.front()->getUpc()->getNumPoints());

    zk::ambrel::survey_processing_options options;
    options.denoise = options.outliers = options.statistical_outliers = options.normals = options.radius
        = options.reflectance_3d = options.hide_black_points = true;
    options.voxel_size = voxel;
    auto* sink = new step_sink;
    zk::utils::logging::logger::instance().sinks.emplace_back(sink);
    std::vector<zk::job_system::job_unit_t> units = zk::ambrel::prepare_process_survey(options, result);
    zk::job_system::job_handler handler;
    t0 = clock_type::now();
    for (auto& unit : units)
        unit.work(&handler);
    QCoreApplication::processEvents();
    const double total = seconds_since(t0);
    const auto jobEnd = std::chrono::time_point_cast<zk::utils::logging::log_ticks>(std::chrono::system_clock::now());
    {
        std::lock_guard lock(sink->mutex);
        for (std::size_t i = 0; i < sink->starts.size(); ++i) {
            const zk::utils::logging::log_time_point end
                = i + 1 < sink->starts.size() ? sink->starts[i + 1].second : jobEnd;
            std::printf("  %-42s %8.2f s\n", sink->starts[i].first.c_str(),
                std::chrono::duration<double>(end - sink->starts[i].second).count());
        }
    }
    std::printf("post-processing     %8.2f s\n", total);
    std::printf("peak resident       %8.0f MiB\n", peak_mib());
    zk::utils::logging::logger::instance().remove_sink(sink);
    model->newProject(QString());
    return 0;
}

// The orientation pass alone on n points, best of three, with half the normals turned away; its inputs
// and its flips are written for orient_numpy.py.
int run_orientation(const QString& folder, std::int64_t n)
{
    UnstructuredPointCloud cloud;
    cloud.resize(std::uint32_t(n));
    auto* normals = new ColorType(layername::INCLINATION, QStringLiteral("3f"));
    normals->allocateData(std::uint32_t(n));
    auto* times = new ColorType(layername::ambrel::TIMESTAMPS, QStringLiteral("1d"));
    times->allocateData(std::uint32_t(n));
    cloud.addColor(normals);
    cloud.addColor(times);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> tilt(-0.3f, 0.3f);
    auto* nv = static_cast<float*>(normals->readData());
    auto* tv = times->data<double>();
    for (std::int64_t i = 0; i < n; ++i) {
        double x, y, z;
        grid_point(i, n, x, y, z);
        cloud.points()[3 * i] = float(x);
        cloud.points()[3 * i + 1] = float(y);
        cloud.points()[3 * i + 2] = float(z);
        const float sign = (rng() & 1) ? 1.0f : -1.0f;
        nv[3 * i] = tilt(rng);
        nv[3 * i + 1] = tilt(rng);
        nv[3 * i + 2] = sign;
        tv[i] = kStartDevice + x;
    }
    const std::vector<float> original(nv, nv + 3 * n);
    std::vector<KeyPair> samples;
    const auto seconds = int(std::ceil(walk_length(n))) + 1;
    for (int s = 0; s <= seconds; ++s) {
        KeyPair k;
        k.time = kEpoch + kStartDevice + s;
        k.position = { double(s), 0.0, 2.0 };
        samples.push_back(k);
    }
    Flythrough walk;
    walk.setTrajectory(std::unique_ptr<Trajectory>(Trajectory::computeTrajectory(samples)));

    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        std::copy(original.begin(), original.end(), nv);
        const auto t0 = clock_type::now();
        if (!zk::ambrel::orient_normals_toward_trajectory(&cloud, walk, nullptr))
            return 4;
        best = std::min(best, seconds_since(t0));
    }
    std::printf("orientation pass    %8.3f s  (best of 3, %lld points, %d threads)\n", best, (long long)n,
        QThreadPool::globalInstance()->maxThreadCount());

    const auto dump = [&](const QString& name, const void* data, std::size_t bytes) {
        QFile f(folder + "/" + name);
        return f.open(QIODevice::WriteOnly) && f.write(static_cast<const char*>(data), qint64(bytes)) == qint64(bytes);
    };
    std::vector<std::uint8_t> flipped(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        flipped[std::size_t(i)] = nv[3 * i + 2] != original[std::size_t(3 * i + 2)];
    std::vector<double> sampleData;
    for (const KeyPair& k : samples)
        sampleData.insert(sampleData.end(), { k.time, k.position.x(), k.position.y(), k.position.z() });
    const bool ok = dump("points.f32", cloud.points(), std::size_t(n) * 12)
        && dump("normals.f32", original.data(), original.size() * 4) && dump("times.f64", tv, std::size_t(n) * 8)
        && dump("flipped.u8", flipped.data(), flipped.size())
        && dump("walk.f64", sampleData.data(), sampleData.size() * 8);
    std::printf("orientation data in %s (%s)\n", qPrintable(folder), ok ? "written" : "NOT written");
    return ok ? 0 : 5;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The reader and the project name their files in the application's standard folders.
    zk_application application(QStringLiteral("Lumora Bench"), QStringLiteral("QuorvexBench"),
        QStringLiteral("example.org"), {});
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Ok);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::int64_t n = 10'000'000;
    int threads = 3;
    bool doImport = false;
    bool doOrient = false;
    QTemporaryDir temporary;
    QString folder = temporary.path();
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--points" && i + 1 < args.size())
            n = args[++i].toLongLong();
        else if (args[i] == "--threads" && i + 1 < args.size())
            threads = args[++i].toInt();
        else if (args[i] == "--folder" && i + 1 < args.size())
            folder = args[++i];
        else if (args[i] == "--import")
            doImport = true;
        else if (args[i] == "--orient")
            doOrient = true;
    }
    if (!doImport && !doOrient)
        doImport = doOrient = true;
    QDir().mkpath(folder);
    QThreadPool::globalInstance()->setMaxThreadCount(threads);
    int code = 0;
    if (doOrient)
        code = run_orientation(folder, n);
    if (code == 0 && doImport)
        code = run_import(folder, n);
    return code;
}
