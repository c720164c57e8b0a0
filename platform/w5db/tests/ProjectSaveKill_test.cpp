// A project save killed or failing at any point leaves the project as it was before the save or as
// the save made it, never a mix. A child process (this test program started again with
// W5DB_SAVE_CHILD naming the project) opens a project of two clouds, a polyline and a flythrough,
// changes them all and saves; it is killed with SIGKILL after a random delay, or before its n-th call
// of one kind of file system call (strace injects the signal or an error), and the project is then
// reopened here.

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/Flythrough.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PolyLine.h>

#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

namespace {

constexpr char childVariable[] = "W5DB_SAVE_CHILD";
constexpr int childSaveFailed = 3;

// Version v of a cloud: its point count and its points differ from every other version's.
std::uint32_t pointCount(int cloud, int version)
{
    return 60000u + 1000u * std::uint32_t(cloud) + 7u * std::uint32_t(version);
}

Eigen::Vector3f pointOf(int cloud, int version, std::uint32_t i)
{
    return { float(i % 1000) + 1000.0f * float(version), float(i / 1000) + float(cloud), float(version) };
}

QString cloudName(int cloud)
{
    return QStringLiteral("cloud %1").arg(cloud);
}

void fill(UnstructuredPointCloud& cloud, int index, int version)
{
    const std::uint32_t n = pointCount(index, version);
    cloud.resize(n);
    float* xyz = cloud.points();
    for (std::uint32_t i = 0; i < n; ++i) {
        const Eigen::Vector3f p = pointOf(index, version, i);
        xyz[3 * i] = p.x();
        xyz[3 * i + 1] = p.y();
        xyz[3 * i + 2] = p.z();
    }
    cloud.computeBoundingBox();
    cloud.setModifiedBinaries();
}

// The version a cloud holds, or -1 when it holds none of them (or cannot be read).
int versionOf(UnstructuredPointCloud& cloud, int index)
{
    if (!cloud.load())
        return -1;
    const float* xyz = cloud.points();
    const int version = cloud.getNumPoints() > 0 ? int(xyz[2]) : -1;
    if (version < 1 || cloud.getNumPoints() != pointCount(index, version))
        return -1;
    for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i) {
        const Eigen::Vector3f p = pointOf(index, version, i);
        if (xyz[3 * i] != p.x() || xyz[3 * i + 1] != p.y() || xyz[3 * i + 2] != p.z())
            return -1;
    }
    return version;
}

// The group whose name tells the version of the project file.
GroupItem* versionGroup(const TreeItemModel& model)
{
    for (TreeItem* item : model.root()->childItems())
        if (auto* group = qobject_cast<GroupItem*>(item);
            group && item->name().startsWith(QLatin1String("v")))
            return group;
    return nullptr;
}

// The polyline, whose vertices tell its version too.
PolyLine* lineOf(const TreeItemModel& model)
{
    const QList<PolyLineItem*> items = model.root()->findChildren<PolyLineItem*>();
    return items.size() == 1 ? items.front()->getPolyLine() : nullptr;
}

void setLineVersion(PolyLine& line, int version)
{
    line.getStrings()
        = { { { double(version), 0, 0 }, { double(version), 1, 0 }, { 0, 0, double(version) } } };
    line.computeBoundingBox();
}

int lineVersion(const PolyLine& line)
{
    const auto& strings = line.getStrings();
    if (strings.size() != 1 || strings[0].size() != 3)
        return -1;
    const int version = int(strings[0][0].x());
    PolyLine expected;
    setLineVersion(expected, version);
    return expected.getStrings() == strings ? version : -1;
}

// The flythrough, whose samples tell their version too.
Flythrough* flythroughOf(const TreeItemModel& model)
{
    const QList<FlythroughItem*> items = model.root()->findChildren<FlythroughItem*>();
    return items.size() == 1 ? items.front()->getFlythrough() : nullptr;
}

void setFlythroughVersion(Flythrough& flythrough, int version)
{
    std::vector<KeyPair> samples;
    for (int i = 0; i < 4 + version; ++i)
        samples.push_back({ Eigen::Vector3d(version, i, 0), Eigen::Quaterniond::Identity(), double(i) });
    flythrough.setTrajectory(Trajectory::computeTrajectory(samples));
}

int flythroughVersion(const Flythrough& flythrough)
{
    const Trajectory* trajectory = flythrough.trajectory();
    if (!trajectory || trajectory->isEmpty())
        return -1;
    const auto& samples = trajectory->getDataToFit();
    const int version = int(samples.front().position.x());
    if (int(samples.size()) != 4 + version)
        return -1;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (samples[i].position != Eigen::Vector3d(version, double(i), 0) || samples[i].time != double(i))
            return -1;
    return version;
}

UnstructuredPointCloud* cloudOf(const TreeItemModel& model, int index)
{
    ModelItem* item = model.findModelByName(cloudName(index));
    return item ? qobject_cast<UnstructuredPointCloud*>(item->getModel()) : nullptr;
}

// Opens the project, moves the clouds, the polyline, the flythrough and the project file from their
// version to the next one and saves, as a user would; exit status 0 when the save succeeded.
int runChild(const QString& projectPath)
{
    TreeItemModel model;
    if (!model.loadProject(projectPath))
        return 2;
    GroupItem* group = versionGroup(model);
    if (!group)
        return 2;
    const int next = group->name().mid(1).toInt() + 1;
    for (int index : { 1, 2 }) {
        UnstructuredPointCloud* cloud = cloudOf(model, index);
        if (!cloud || !cloud->load())
            return 2;
        fill(*cloud, index, next);
    }
    PolyLine* line = lineOf(model);
    if (!line)
        return 2;
    setLineVersion(*line, next);
    Flythrough* flythrough = flythroughOf(model);
    if (!flythrough)
        return 2;
    setFlythroughVersion(*flythrough, next);
    group->setName(QStringLiteral("v%1").arg(next));
    std::fputs("saving\n", stdout);
    std::fflush(stdout);
    return model.saveProject() ? 0 : childSaveFailed;
}

QString stracePath()
{
    return QStandardPaths::findExecutable(QStringLiteral("strace"));
}

// The file system calls whose n-th call a run is stopped at; each kind is counted on its own.
struct CallKind
{
    const char* name;
    const char* calls;
};
constexpr CallKind callKinds[] = {
    { "rename", "rename,renameat,renameat2" },
    { "unlink", "unlink,unlinkat" },
    { "sync", "fsync,fdatasync" },
    { "link", "link,linkat" },
};

struct KilledSaveTest : ::testing::Test
{
    QTemporaryDir dir;
    QString pristine() const { return dir.filePath(QStringLiteral("pristine")); }
    QString work() const { return dir.filePath(QStringLiteral("work")); }
    QString projectOf(const QString& folder) const { return folder + QStringLiteral("/Site.lum"); }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        TreeItemModel model;
        ASSERT_TRUE(model.newProject(projectOf(pristine())));
        model.addGroup(QStringLiteral("v1"));
        for (int index : { 1, 2 }) {
            auto* cloud = new UnstructuredPointCloud();
            fill(*cloud, index, 1);
            w5db_test::saveAs(cloud, pristine() + QStringLiteral("/PointClouds/%1.rup").arg(cloudName(index)),
                cloudName(index));
            model.addItem(cloud);
        }
        auto* line = new PolyLine();
        line->setName(QStringLiteral("outline"));
        setLineVersion(*line, 1);
        model.addItem(line);
        auto* flythrough = new Flythrough();
        flythrough->setName(QStringLiteral("walk"));
        setFlythroughVersion(*flythrough, 1);
        model.addItem(flythrough);
        ASSERT_TRUE(model.saveProject());
        model.closeProject();
    }

    // A fresh copy of the saved project in the work folder.
    void resetWork() const
    {
        QDir(work()).removeRecursively();
        QDirIterator it(
            pristine(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString from = it.next();
            const QString to = work() + QLatin1Char('/') + QDir(pristine()).relativeFilePath(from);
            QDir().mkpath(QFileInfo(to).absolutePath());
            ASSERT_TRUE(QFile::copy(from, to)) << to.toStdString();
        }
    }

    // The child saving the work project, started through program with arguments before its own.
    void startChild(QProcess& child, const QString& program = {}, QStringList arguments = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(childVariable), projectOf(work()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        if (program.isEmpty()) {
            child.start(QCoreApplication::applicationFilePath(), QStringList());
        } else {
            arguments << QCoreApplication::applicationFilePath();
            child.start(program, arguments);
        }
        ASSERT_TRUE(child.waitForStarted());
    }

    // Waits until the child has opened and changed the project and starts to save it.
    static bool waitForSaving(QProcess& child)
    {
        QByteArray out;
        while (!out.contains("saving\n")) {
            if (!child.waitForReadyRead(120000))
                return false;
            out += child.readAllStandardOutput();
        }
        return true;
    }

    // Reopens the work project: its file and everything it names must be at the same version, which
    // is returned. A save after the reopen then reaches the next version.
    int checkWork(const std::string& run) const
    {
        SCOPED_TRACE(run);
        int version = 0;
        {
            TreeItemModel model;
            const auto opened = model.loadProject(projectOf(work()));
            EXPECT_TRUE(opened) << model.lastProjectMessages().join(QLatin1Char('\n')).toStdString();
            if (!opened)
                return -1;
            EXPECT_TRUE(model.lastProjectMessages().isEmpty())
                << model.lastProjectMessages().join(QLatin1Char('\n')).toStdString();
            GroupItem* group = versionGroup(model);
            EXPECT_NE(group, nullptr);
            if (!group)
                return -1;
            version = group->name().mid(1).toInt();
            for (int index : { 1, 2 }) {
                UnstructuredPointCloud* cloud = cloudOf(model, index);
                EXPECT_NE(cloud, nullptr);
                if (!cloud)
                    return -1;
                EXPECT_EQ(versionOf(*cloud, index), version)
                    << cloudName(index).toStdString() << " against the project file's version " << version;
                // The open removed what the stopped save left: the points and their statuses remain.
                const QStringList files
                    = QDir(cloud->getSubfolderPath()).entryList(QDir::Files | QDir::Hidden);
                EXPECT_EQ(files.size(), 2) << files.join(QLatin1Char(' ')).toStdString();
            }
            PolyLine* line = lineOf(model);
            EXPECT_NE(line, nullptr);
            if (!line)
                return -1;
            EXPECT_EQ(lineVersion(*line), version)
                << "the polyline against the project file's version " << version;
            setLineVersion(*line, version + 1);
            Flythrough* flythrough = flythroughOf(model);
            EXPECT_NE(flythrough, nullptr);
            if (!flythrough)
                return -1;
            EXPECT_EQ(flythroughVersion(*flythrough), version)
                << "the flythrough against the project file's version " << version;
            setFlythroughVersion(*flythrough, version + 1);
            // What the stopped save left does not hinder the next one.
            for (int index : { 1, 2 })
                fill(*cloudOf(model, index), index, version + 1);
            group->setName(QStringLiteral("v%1").arg(version + 1));
            EXPECT_TRUE(model.saveProject())
                << model.lastProjectMessages().join(QLatin1Char('\n')).toStdString();
        }
        TreeItemModel model;
        EXPECT_TRUE(model.loadProject(projectOf(work())));
        for (int index : { 1, 2 }) {
            UnstructuredPointCloud* cloud = cloudOf(model, index);
            EXPECT_TRUE(cloud && versionOf(*cloud, index) == version + 1) << cloudName(index).toStdString();
        }
        EXPECT_EQ(versionGroup(model) ? versionGroup(model)->name() : QString(),
            QStringLiteral("v%1").arg(version + 1));
        EXPECT_TRUE(lineOf(model) && lineVersion(*lineOf(model)) == version + 1);
        EXPECT_TRUE(flythroughOf(model) && flythroughVersion(*flythroughOf(model)) == version + 1);
        // Beside the project file and the descriptions, the next save left no temporary file of the
        // stopped one.
        model.closeProject();
        EXPECT_EQ(filesBesideData(work()).join(QStringLiteral(", ")).toStdString(),
            filesBesideData(pristine()).join(QStringLiteral(", ")).toStdString());
        return version;
    }

    // The files of a project folder outside the models' data folders (whose content is checked on
    // its own), relative to the folder, hidden ones included.
    static QStringList filesBesideData(const QString& folder)
    {
        QStringList files;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString relative = QDir(folder).relativeFilePath(it.next());
            if (!relative.contains(QStringLiteral("_data/")))
                files << relative;
        }
        files.sort();
        return files;
    }

    // How many calls of the kind a whole save makes, start-up of the child included.
    int countCalls(const CallKind& kind) const
    {
        resetWork();
        const QString log = dir.filePath(QStringLiteral("calls.log"));
        QProcess child;
        startChild(child, stracePath(),
            { QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"), log, QStringLiteral("-e"),
                QStringLiteral("trace=%1").arg(QString::fromLatin1(kind.calls)) });
        EXPECT_TRUE(child.waitForFinished(120000));
        EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
        QFile file(log);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        int calls = 0;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.isEmpty() && !line.contains("resumed>"))
                ++calls;
        return calls;
    }

    // Runs the child with strace injecting `what` (":signal=KILL", ":error=ENOSPC") at the n-th
    // call of the kind; its exit code, or -1 when it was killed.
    int runInjected(const CallKind& kind, int n, const QString& what) const
    {
        QProcess child;
        startChild(child, stracePath(),
            { QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                QStringLiteral("-e"), QStringLiteral("trace=%1").arg(QString::fromLatin1(kind.calls)),
                QStringLiteral("-e"),
                QStringLiteral("inject=%1%2:when=%3").arg(QString::fromLatin1(kind.calls), what).arg(n) });
        EXPECT_TRUE(child.waitForFinished(120000));
        return child.exitStatus() == QProcess::NormalExit && child.exitCode() != 137 ? child.exitCode() : -1;
    }
};

} // namespace

// Called by main() when the program was started as the saving child.
int runProjectSaveChildIfAsked()
{
    const QString project = qEnvironmentVariable(childVariable);
    return project.isEmpty() ? -1 : runChild(project);
}

TEST_F(KilledSaveTest, AKillBeforeAnyFileStepLeavesTheOldOrTheNewProject)
{
    if (stracePath().isEmpty())
        GTEST_SKIP() << "strace is not installed";
    bool sawOld = false, sawNew = false;
    for (const CallKind& kind : callKinds) {
        const int calls = countCalls(kind);
        std::printf("%s: %d calls\n", kind.name, calls);
        for (int n = 1; n <= calls; ++n) {
            resetWork();
            const int exit = runInjected(kind, n, QStringLiteral(":signal=KILL"));
            const std::string run
                = std::string(kind.name) + " " + std::to_string(n) + " of " + std::to_string(calls);
            // A run that makes fewer calls than counted ends its save.
            const int version = checkWork(run);
            EXPECT_TRUE(version == 2 || (version == 1 && exit == -1)) << run << ": version " << version;
            sawOld |= version == 1;
            sawNew |= version == 2;
            if (::testing::Test::HasFailure())
                return;
        }
    }
    // The runs stopped the save on both sides of its commit.
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawNew);
}

TEST_F(KilledSaveTest, AKillAfterARandomDelayLeavesTheOldOrTheNewProject)
{
    // How long a whole save takes, from the child's "saving" to its end.
    resetWork();
    QElapsedTimer timer;
    {
        QProcess child;
        startChild(child);
        ASSERT_TRUE(waitForSaving(child));
        timer.start();
        ASSERT_TRUE(child.waitForFinished(120000));
        ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
    }
    const auto saveTime = std::chrono::nanoseconds(timer.nsecsElapsed());
    ASSERT_EQ(checkWork("uninterrupted"), 2);

    std::mt19937 random(20261217u);
    std::uniform_int_distribution<std::int64_t> delay(0, saveTime.count() * 5 / 4);
    int old = 0, fresh = 0;
    for (int run = 0; run < 40; ++run) {
        resetWork();
        QProcess child;
        startChild(child);
        ASSERT_TRUE(waitForSaving(child));
        std::this_thread::sleep_for(std::chrono::nanoseconds(delay(random)));
        child.kill();
        ASSERT_TRUE(child.waitForFinished(120000));
        const bool completed = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
        const int version = checkWork("run " + std::to_string(run));
        EXPECT_TRUE(version == 2 || (version == 1 && !completed)) << "run " << run << ": version " << version;
        (version == 1 ? old : fresh) += 1;
        if (::testing::Test::HasFailure())
            return;
    }
    std::printf("random kills: %d left the old project, %d the new one\n", old, fresh);
}

// A disk that fills up or fails at any step: a save that reports failure leaves the old project,
// one that reports success the new one.
TEST_F(KilledSaveTest, AFailingFileStepLeavesTheOldProjectAndIsReported)
{
    if (stracePath().isEmpty())
        GTEST_SKIP() << "strace is not installed";
    const struct
    {
        CallKind kind;
        const char* error;
    } failures[] = {
        { callKinds[0], ":error=ENOSPC" },
        { callKinds[2], ":error=EIO" },
    };
    bool sawFailure = false;
    for (const auto& failure : failures) {
        const int calls = countCalls(failure.kind);
        for (int n = 1; n <= calls; ++n) {
            resetWork();
            const int exit = runInjected(failure.kind, n, QString::fromLatin1(failure.error));
            const std::string run = std::string(failure.kind.name) + failure.error + " " + std::to_string(n)
                + " of " + std::to_string(calls);
            EXPECT_TRUE(exit == 0 || exit == childSaveFailed || exit == 2) << run << ": exit " << exit;
            const int version = checkWork(run);
            // 2: the open itself failed, before any change.
            EXPECT_EQ(version, exit == 0 ? 2 : 1) << run << ": exit " << exit;
            sawFailure |= exit == childSaveFailed;
            if (::testing::Test::HasFailure())
                return;
        }
    }
    EXPECT_TRUE(sawFailure);
}

// A model saved on its own after the project (its generation passes the one the project file
// names), and a project file of older saves that names no generations, open as stored.
TEST_F(KilledSaveTest, ModelsSavedOnTheirOwnAndProjectFilesWithoutGenerationsOpenAsStored)
{
    resetWork();
    {
        TreeItemModel model;
        ASSERT_TRUE(model.loadProject(projectOf(work())));
        UnstructuredPointCloud* cloud = cloudOf(model, 1);
        ASSERT_TRUE(cloud && cloud->load());
        fill(*cloud, 1, 5);
        ASSERT_TRUE(cloud->save());
        model.closeProject();
    }
    const auto expectVersions = [&](const char* what) {
        SCOPED_TRACE(what);
        TreeItemModel model;
        ASSERT_TRUE(model.loadProject(projectOf(work())));
        EXPECT_TRUE(model.lastProjectMessages().isEmpty())
            << model.lastProjectMessages().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(versionOf(*cloudOf(model, 1), 1), 5);
        EXPECT_EQ(versionOf(*cloudOf(model, 2), 2), 1);
    };
    expectVersions("saved on its own");

    QFile file(projectOf(work()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(file.readAll());
    file.close();
    ASSERT_TRUE(text.contains(QStringLiteral(" generation=\"")));
    text.remove(QRegularExpression(QStringLiteral(" generation=\"\\d+\"")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
    file.close();
    expectVersions("no generations");
}
