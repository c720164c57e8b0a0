/*
 * Checks how AmbrelProject reads, locks and saves a workspace folder, and how the JSON helpers
 * beneath it treat odd values. The fixture writes documents into a temporary folder and captures
 * the log, so a test can compare status, files on disk and messages. Locking between processes is
 * tested by starting this same test program again with a filter for one AmbrelProjectLockHelper
 * test. Parent and helpers share no memory: environment variables name the folders, files in them
 * signal progress, and printed lines carry the results back. Started without those variables, the
 * helper tests skip themselves.
 */
#include "AmbrelProject.h"
#include "ambrel_file_limits.h"
#include "ambrel_json.h"
#include "ambrel_test_support.h"
#include "hostile_files.h"

#include <W5Core/PointCloud.h>
#include <W5Db/Items/ModelItems.h>
#include <zk_utils/process.hpp>
#include <W5Db/Items/TrajectoryItems.h>
#include <W5Db/TreeItem.h>

#include <zk_test_support/log_capture.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <csignal>
#include <random>
#include <cmath>
#include <numbers>

using zk::utils::logging::log_level;

namespace {

// A workspace document with the given version texts (raw JSON values) and element arrays.
QByteArray workspace_json(const QString& version = QStringLiteral("\"2.5.0.0\""),
    const QString& database = QStringLiteral("\"2.0\""), const QString& lastId = QStringLiteral("42"),
    const QString& arrays = QString())
{
    // The texts go in as raw JSON, so a string has to bring its own quotes. That also lets a
    // caller pass a wrong type, such as the bare number 2.5 as version or true as lastId.
    QString wm = QStringLiteral("\"skeldDesktopVersion\": %1, \"lastId\": %2").arg(version, lastId);
    // An empty text leaves the key out altogether, which is a different case from a key with an
    // empty value.
    if (!database.isEmpty())
        wm += QStringLiteral(", \"databaseVersion\": %1").arg(database);
    if (!arrays.isEmpty())
        wm += QStringLiteral(", ") + arrays;
    return QStringLiteral("{\"WorkspaceManager\": {%1, \"masks\": []}}").arg(wm).toUtf8();
}

// Builds one element section of the workspace document. For example kind "loops", entry "loops"
// and one element E give "loops": {"entities": {"array": [{"loops": E}]}}. The elements are
// inserted unchecked, so a test can put malformed ones in.
QString entities(const QString& kind, const QString& entry, const QStringList& elements)
{
    QStringList entries;
    for (const QString& e : elements)
        entries << QStringLiteral("{\"%1\": %2}").arg(entry, e);
    return QStringLiteral("\"%1\": {\"entities\": {\"array\": [%2]}}")
        .arg(kind, entries.join(QLatin1Char(',')));
}

// Each test starts with its own log capture, but the records of all cases within one test pile up
// in it. Tests that loop over cases therefore use a new folder per case, whose path in the message
// tells the records apart.
class AmbrelProjectTest : public ambrel_test::ply_file_test
{
protected:
    // Returns the folder, not the document. A second call with the same name overwrites the
    // document and leaves other files in the folder alone, so a leftover lock would still be
    // there.
    QString workspace(const QByteArray& document, const QString& name = QStringLiteral("ws"))
    {
        const QString folder = dir.filePath(name);
        QDir().mkpath(folder);
        write(name + QStringLiteral("/ws_info.json"), document);
        return folder;
    }
    static QByteArray lock_text(const QString& folder)
    {
        QFile file(folder + QStringLiteral("/lock.txt"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    }
    static QByteArray own_pid() { return QByteArray::number(QCoreApplication::applicationPid()); }

    zk::test_support::log_capture log;
};

// A process that is certainly running and not this one, for as long as the object lives.
struct running_process
{
    // The process id is known only once the child has started, hence the wait. The child ends by
    // itself after 30 seconds, so checks that need it running have to be done by then.
    running_process()
    {
        process.start(QStringLiteral("/bin/sleep"), { QStringLiteral("30") });
        process.waitForStarted();
    }
    ~running_process()
    {
        // Waiting after the kill reaps the child, so its id doesn't linger as a zombie process.
        process.kill();
        process.waitForFinished();
    }
    QByteArray pid() const { return QByteArray::number(process.processId()); }
    QProcess process;
};

qint64 ended_process_id()
{
    QProcess p;
    p.start(QStringLiteral("/bin/true"), QStringList());
    p.waitForFinished();
    const qint64 pid = p.processId();
    return pid > 0 ? pid : 999999;
}

} // namespace

TEST_F(AmbrelProjectTest, VersionsDecideWhatIsAccepted)
{
    const struct
    {
        const char* version; // raw JSON
        int status;
        const char* read;
    } cases[] = {
        { "\"2.3\"", 0, "2.3.0.0" },
        { "\"2.2.99.99\"", 5, "2.2.99.99" },
        { "\"2.6.99\"", 0, "2.6.99.0" },
        { "\"2.7\"", 6, "2.7.0.0" },
        { "\"2..5\"", 5, "2.0.5.0" },
        { "\"abc\"", 5, "0.0.0.0" },
        { "2.5", 5, "0.0.0.0" }, // a number is not a version text
        { "\"2.4.1.7.9\"", 0, "2.4.1.7" },
    };
    int i = 0;
    for (const auto& c : cases) {
        const QString folder
            = workspace(workspace_json(QString::fromLatin1(c.version)), QStringLiteral("v%1").arg(i++));
        // Reading the versions and opening are tried on separate objects, so that each has to find
        // the status from the file without help from the other.
        AmbrelProject versions(folder);
        EXPECT_EQ(versions.read_versions(), c.status) << c.version;
        EXPECT_EQ(versions.version().to_string(), QString::fromLatin1(c.read)) << c.version;
        AmbrelProject opened(folder);
        EXPECT_EQ(opened.open(true), c.status) << c.version;
        EXPECT_EQ(opened.is_open(), c.status == 0);
    }
    EXPECT_TRUE(log.contains(log_level::user_warning,
        QStringLiteral(
            "The Ambrel project \"%1\" is in an old format (version 2.2.99.99) and needs to be converted "
            "before use.")
            .arg(QDir::toNativeSeparators(dir.filePath("v1")) + QDir::separator() + "ws_info.json")
            .toStdString()));

    AmbrelProject noDatabase(workspace(workspace_json("\"2.5\"", QString()), "nodb"));
    EXPECT_EQ(noDatabase.read_versions(), 0);
    EXPECT_EQ(noDatabase.database_version().to_string(), QStringLiteral("0.0.0.0"));
    AmbrelProject database(workspace(workspace_json("\"2.5\"", "\"2.1.9\""), "db"));
    EXPECT_EQ(database.read_versions(), 0);
    EXPECT_EQ(database.database_version().to_string(), QStringLiteral("2.1.0.0"));
    ASSERT_EQ(database.open(true), 0);
    // Status 0 here means that there was nothing to do, not that the file was found good again.
    EXPECT_EQ(database.read_versions(), 0); // open: nothing is read

    // An empty path and a folder that doesn't exist share status 1, so a caller can tell them
    // apart only by the log.
    EXPECT_EQ(AmbrelProject(QString()).read_versions(), 1);
    EXPECT_EQ(AmbrelProject(dir.filePath("none")).read_versions(), 1);
    EXPECT_EQ(AmbrelProject(QString()).open(true), 1);
    EXPECT_TRUE(log.contains(log_level::user_error, "No Ambrel project was specified."));
}

// No workspace is set up here, so the paths have to come from the folder text alone. Ids are
// padded to five digits, 7 becoming 00007, but a longer id such as 123456 is not cut. Folder paths
// end with a slash, which callers may rely on when they append a file name.
TEST_F(AmbrelProjectTest, LayoutPaths)
{
    AmbrelProject p(QStringLiteral("/w"));
    EXPECT_EQ(p.project_file_path(), QStringLiteral("/w/ws_info.json"));
    EXPECT_EQ(p.backup_file_path(), QStringLiteral("/w/~ws_info.json"));
    EXPECT_EQ(p.acquisition_folder(7), QStringLiteral("/w/acquisitions/00007/"));
    EXPECT_EQ(p.acquisition_folder(123456), QStringLiteral("/w/acquisitions/123456/"));
    EXPECT_EQ(p.point_cloud_file_path(12), QStringLiteral("/w/pointClouds/00012/pointCloud.pc"));
    EXPECT_EQ(p.exports_folder(), QStringLiteral("/w/exports/lumora/"));
}

// Whatever "lock.txt" holds that is not another running process does not lock; a writable opening
// replaces it with this process's id, in decimal and nothing else, and removes it on close.
TEST_F(AmbrelProjectTest, LockTable)
{
    // Declared before the cases because two of them use its id, and it has to be running until the
    // loop is done.
    running_process other;
    const QString folder = workspace(workspace_json());
    const struct
    {
        QByteArray text;
        bool locked;
    } cases[] = {
        { own_pid(), false },
        { "0", false },
        { "-5", false },
        { "", false },
        { "letters", false },
        { QByteArray::number(ended_process_id()), false },
        { other.pid(), true },
        { other.pid() + "\n", true },
    };
    // Each text goes through a read-only and then a writable opening of the same object. The file
    // is written anew for each case because a writable opening that succeeds removes it on close.
    for (const auto& c : cases) {
        write("ws/lock.txt", c.text);
        AmbrelProject p(folder);
        EXPECT_EQ(p.is_locked_by_other_process(), c.locked) << c.text.constData();
        // A lock of another running process gives status 2 even for a read-only opening, although
        // that opening would write no lock itself.
        EXPECT_EQ(p.open(true), c.locked ? 2 : 0) << c.text.constData();
        EXPECT_EQ(lock_text(folder), c.text) << "a read-only opening writes no lock";
        p.close();
        EXPECT_EQ(lock_text(folder), c.text) << "closing a read-only opening keeps the lock";
        EXPECT_EQ(p.open(false), c.locked ? 2 : 0) << c.text.constData();
        // When the opening is refused the file must stay byte for byte, including the trailing
        // newline of the last case. Otherwise it holds this process's id and nothing of the old
        // text.
        EXPECT_EQ(lock_text(folder), c.locked ? c.text : own_pid());
        p.close();
        EXPECT_EQ(lock_text(folder), c.locked ? c.text : QByteArray("<none>"));
    }
    EXPECT_TRUE(log.contains(log_level::user_warning,
        QStringLiteral("The Ambrel project \"%1\" is locked by another process.")
            .arg(AmbrelProject(folder).project_file_path())
            .toStdString()));
    // The last case is a locked one, so its "lock.txt" is still there and belongs in the list.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), (QStringList { "lock.txt", "ws_info.json" }))
        << "no temporary lock files left";
}

// Walks one object through its changes of mode. Going from read-only to writable reopens the
// workspace, while any open call on a writable one returns 0 and leaves it as it is.
TEST_F(AmbrelProjectTest, OpeningStates)
{
    const QString folder = workspace(workspace_json());
    AmbrelProject p(folder);
    ASSERT_EQ(p.open(true), 0);
    EXPECT_TRUE(p.is_read_only());
    EXPECT_EQ(lock_text(folder), "<none>");
    ASSERT_EQ(p.open(false), 0); // closes and reopens with the lock
    EXPECT_FALSE(p.is_read_only());
    EXPECT_EQ(lock_text(folder), own_pid());
    // The broken document is a probe: if one of the next two calls read the file again it would
    // fail with status 4, and the last id would not still be 42.
    write("ws/ws_info.json", "not json");
    EXPECT_EQ(p.open(false), 0) << "open for writing: nothing is re-read";
    EXPECT_EQ(p.open(true), 0);
    EXPECT_EQ(p.last_id(), 42);

    // A second object of this process shares the lock; it stays until the last one closes.
    write("ws/ws_info.json", workspace_json());
    // A new object has to read the document itself, so a valid one was put back first. The lock it
    // finds holds this process's own id and doesn't count as foreign.
    AmbrelProject second(folder);
    ASSERT_EQ(second.open(false), 0);
    // The first object wrote the lock, yet its close must not remove it while the second one is
    // still open for writing.
    p.close();
    EXPECT_EQ(lock_text(folder), own_pid());
    second.close();
    EXPECT_EQ(lock_text(folder), "<none>");
}

// A failed opening leaves no lock behind, whichever step failed.
TEST_F(AmbrelProjectTest, FailedOpeningRemovesItsLock)
{
    // A folder in place of the document passes the test for existence, which would give status 1,
    // and fails only when it is read. By then the opening may already have taken the lock.
    const QString unreadable = dir.filePath("unreadable");
    QDir().mkpath(unreadable + "/ws_info.json"); // exists, but cannot be read as a file
    AmbrelProject a(unreadable);
    EXPECT_EQ(a.open(false), 4);
    EXPECT_FALSE(QFileInfo::exists(unreadable + "/lock.txt"));
    EXPECT_TRUE(log.contains(log_level::user_warning,
        QStringLiteral("The Ambrel project \"%1\" couldn't be opened for reading.")
            .arg(a.project_file_path())
            .toStdString()));

    // This text is valid JSON, but the manager is a number. The opening thus gets past reading and
    // parsing and fails at a later step than the one above.
    const QString invalid = workspace("{\"WorkspaceManager\": 3}", "invalid");
    AmbrelProject b(invalid);
    EXPECT_EQ(b.open(false), 4);
    EXPECT_FALSE(QFileInfo::exists(invalid + "/lock.txt"));
    EXPECT_FALSE(b.is_open());
    write("invalid/ws_info.json", workspace_json());
    EXPECT_EQ(b.open(false), 0) << "a failed opening can be retried";
}

// The helper side of the race below: opens the folder for writing when the start file appears, prints
// its status, holds the workspace for a moment and closes.
TEST(AmbrelProjectLockHelper, OpenForWriting)
{
    // In an ordinary run the variable is not set and the test is skipped. The race test sets it
    // for the processes it starts.
    const QString folder = qEnvironmentVariable("AMBREL_LOCK_RACE_FOLDER");
    if (folder.isEmpty())
        GTEST_SKIP() << "run by the lock race test only";
    // The name carries the process id, so each helper leaves a file of its own and the parent can
    // count how many have got this far.
    QFile ready(folder + QStringLiteral("/ready.%1").arg(QCoreApplication::applicationPid()));
    ready.open(QIODevice::WriteOnly);
    ready.close();
    QElapsedTimer timer;
    timer.start();
    // A poll every 200 microseconds lets the helpers reach the opening almost together once the
    // start file appears. After 20 seconds without it the helper goes on and tries the lock
    // anyway.
    while (!QFileInfo::exists(folder + "/go") && timer.elapsed() < 20000)
        QThread::usleep(200);
    AmbrelProject project(folder);
    const int status = project.open(false, true);
    printf("lock-status %d\n", status);
    fflush(stdout);
    // The winner has to keep the lock while the slower helpers try. If it closed at once, a late
    // helper would find the workspace free and become a second winner. The lock goes when the
    // project object is destroyed at the end of the test.
    QThread::msleep(2000);
}

// Helpers racing for the lock, some rounds over a stale "lock.txt" of an ended process: one wins,
// every other one finds the workspace locked.
TEST_F(AmbrelProjectTest, ProcessesRaceForTheLockAndOneWins)
{
    const QString folder = workspace(workspace_json());
    const struct
    {
        int helpers;
        bool stale;
        int rounds;
    } races[] = { { 2, false, 5 }, { 8, true, 8 } };
    for (const auto& race : races)
        for (int round = 0; round < race.rounds; ++round) {
            SCOPED_TRACE(QStringLiteral("%1 helpers, round %2%3")
                             .arg(race.helpers)
                             .arg(round)
                             .arg(race.stale ? ", stale lock" : "")
                             .toStdString());
            // The start file of the round before must be gone before helpers are started, or they
            // would not wait for each other.
            QFile::remove(folder + "/go");
            if (race.stale)
                write("ws/lock.txt", QByteArray::number(ended_process_id()));
            std::vector<std::unique_ptr<QProcess>> helpers;
            for (int i = 0; i < race.helpers; ++i) {
                auto helper = std::make_unique<QProcess>();
                QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
                env.insert("AMBREL_LOCK_RACE_FOLDER", folder);
                env.insert("QT_QPA_PLATFORM", "offscreen");
                helper->setProcessEnvironment(env);
                // Runs this same test program with a filter for the one helper test, so no
                // separate helper binary has to be built.
                helper->start(QCoreApplication::applicationFilePath(),
                    { QStringLiteral("--gtest_filter=AmbrelProjectLockHelper.OpenForWriting") });
                ASSERT_TRUE(helper->waitForStarted());
                helpers.push_back(std::move(helper));
            }
            // All wait for the start file before it is written.
            QElapsedTimer timer;
            timer.start();
            // Until every ready file is there, some helpers are still starting up. Writing the
            // start file now would give the early ones a head start and make the race trivial.
            while (QDir(folder).entryList({ "ready.*" }, QDir::Files).size() < race.helpers && timer.elapsed() < 30000)
                QThread::msleep(5);
            write("ws/go", "");
            int winners = 0;
            int locked = 0;
            QString outputs;
            for (auto& helper : helpers) {
                ASSERT_TRUE(helper->waitForFinished(30000));
                const QString out = QString::fromUtf8(helper->readAllStandardOutput());
                // Keeps just the status that follows the marker, for example " 0" and the line
                // end, so that a failing check prints a short list of what the helpers saw.
                outputs += out.section(QStringLiteral("lock-status"), 1, 1).left(3);
                winners += out.contains("lock-status 0");
                locked += out.contains("lock-status 2");
            }
            EXPECT_EQ(winners, 1) << outputs.toStdString();
            // Losers must report exactly status 2. A helper that failed in another way, or printed
            // nothing, makes this count too small.
            EXPECT_EQ(locked, race.helpers - 1) << outputs.toStdString();
            EXPECT_EQ(lock_text(folder), "<none>") << "the winner removed its lock";
            // Left in place, these files would be counted in the next round and the start file
            // would be written before its helpers are ready.
            for (const QString& name : QDir(folder).entryList({ "ready.*" }, QDir::Files))
                QFile::remove(folder + "/" + name);
        }
}

// The worker side of the stress test below: saves its scans one by one, each under the workspace
// lock, marking the time it holds the lock in the holders folder and listing each saved scan.
TEST(AmbrelProjectLockHelper, SaveScans)
{
    // Both variables are needed: the workspace all writers share, and a scratch folder beside it
    // for marks and lists that must not become part of the workspace.
    const QString folder = qEnvironmentVariable("AMBREL_STRESS_FOLDER");
    const QString scratch = qEnvironmentVariable("AMBREL_STRESS_SCRATCH");
    if (folder.isEmpty() || scratch.isEmpty())
        GTEST_SKIP() << "run by the stress test only";
    const qint64 self = QCoreApplication::applicationPid();
    auto* cloud = new UnstructuredPointCloud();
    cloud->resize(3);
    // Three points of three coordinates make nine values: (0, 1, 2), (3, 4, 5) and (6, 7, 8).
    for (int k = 0; k < 9; ++k)
        cloud->points()[k] = float(k);
    cloud->computeBoundingBox();
    // The process id in the file name keeps the writers from overwriting each other's source
    // cloud.
    cloud->setFilePath(scratch + QStringLiteral("/cloud%1.rup").arg(self));
    ASSERT_TRUE(cloud->save(true));
    UnstructuredPointCloudItem item(cloud);
    for (int k = 0; k < 5; ++k) {
        const QString name = QStringLiteral("w%1_%2").arg(self).arg(k);
        // A new object for each scan makes the writer read the document again, with the scans that
        // others have added since. Saving from an older state would drop theirs.
        AmbrelProject project(folder);
        QElapsedTimer timer;
        timer.start();
        int status = project.open(false, true);
        while (status != 0 && timer.elapsed() < 120000) {
            // Statuses 2 and 3 are the ones worth another try. Any other ends the worker at once,
            // with a failure the parent sees in its exit code.
            ASSERT_TRUE(status == 2 || status == 3) << status;
            QThread::usleep(500);
            status = project.open(false, true);
        }
        ASSERT_EQ(status, 0);
        // Another holder still running is a broken lock; an ended one left its mark behind.
        const QString mark = scratch + QStringLiteral("/holders/%1").arg(self);
        // Each mark is named after the process that holds the lock. Finding one of another process
        // that still runs means that two writers are inside at once, and the printed line tells
        // the parent so.
        for (const QString& other : QDir(scratch + "/holders").entryList(QDir::Files))
            if (other.toLongLong() != self && zk::utils::is_process_running(other.toLongLong()))
                printf("two-holders %lld %s\n", self, qPrintable(other));
        // The file stays empty, as its name says all that is needed. The temporary object closes
        // it again at the end of the statement.
        QFile(mark).open(QIODevice::WriteOnly);
        item.setName(name);
        ASSERT_EQ(project.add_static_scans({ &item }, false, Eigen::Matrix4d::Identity()), 0);
        ASSERT_EQ(project.save(), 0);
        // The name is listed only after the save has returned 0. A writer killed between the two
        // leaves a saved scan that no list mentions, which the parent allows; the reverse, a
        // listed scan missing from the document, would be a loss.
        QFile done(scratch + QStringLiteral("/done/%1").arg(self));
        ASSERT_TRUE(done.open(QIODevice::Append));
        done.write(name.toUtf8() + "\n");
        done.close();
        // The mark has to go while the lock is still held. After close the next holder could come
        // in, find the mark of this running process and report two holders.
        QFile::remove(mark);
        project.close();
    }
    fflush(stdout);
}

// Twenty writers saving scans at once while some, mostly holders of the lock, are killed: never two holders of the
// lock, every scan a writer saw saved is in the document, and once made the backup is always there.
TEST_F(AmbrelProjectTest, ManyWritersWithKillsKeepOneHolderEveryScanAndTheBackup)
{
    // The document starts with last id 42 and no elements, so at the end both the point clouds and
    // the ids handed out can be counted from a known state.
    const QString folder = workspace(workspace_json());
    const QString scratch = dir.filePath("scratch");
    QDir().mkpath(scratch + "/holders");
    QDir().mkpath(scratch + "/done");
    std::vector<std::unique_ptr<QProcess>> workers;
    for (int i = 0; i < 20; ++i) {
        auto worker = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("AMBREL_STRESS_FOLDER", folder);
        env.insert("AMBREL_STRESS_SCRATCH", scratch);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        worker->setProcessEnvironment(env);
        worker->setProcessChannelMode(QProcess::MergedChannels);
        worker->start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--gtest_filter=AmbrelProjectLockHelper.SaveScans") });
        ASSERT_TRUE(worker->waitForStarted());
        workers.push_back(std::move(worker));
    }
    // The fixed seed repeats the same random draws in each run, but which writer is hit still
    // depends on how the processes are scheduled.
    std::mt19937 random(41);
    const QString backup = folder + "/~ws_info.json";
    bool backupSeen = false;
    int checks = 0;
    int kills = 0;
    int backupMissing = 0;
    QSet<qint64> killed;
    int documentMissing = 0;
    // A missing backup counts only once one has been seen, because there is none before the first
    // save. The document exists from the start, so its absence counts from the first check.
    const auto check_files = [&] {
        ++checks;
        const bool present = QFileInfo::exists(backup);
        backupMissing += !present && backupSeen;
        backupSeen = backupSeen || present;
        documentMissing += !QFileInfo::exists(folder + "/ws_info.json");
    };
    QElapsedTimer timer;
    timer.start();
    // No event loop runs here, so a QProcess learns that its child has ended only through a wait
    // call. The state read here is as fresh as the last such call, which is why the loop below
    // polls each worker with a zero wait.
    const auto running = [&] {
        std::vector<QProcess*> alive;
        for (auto& w : workers)
            if (w->state() != QProcess::NotRunning)
                alive.push_back(w.get());
        return alive;
    };
    while (!running().empty() && timer.elapsed() < 240000) {
        // The files are watched without pause between two kills, so that a moment without them is seen.
        QElapsedTimer pause;
        pause.start();
        const int pauseMs = std::uniform_int_distribution<int>(2, 20)(random);
        while (pause.elapsed() < pauseMs)
            check_files();
        std::vector<QProcess*> alive = running();
        // About one pass in three kills a worker, up to 12 in all. With 20 writers at least 8 are
        // left to finish their scans.
        if (kills < 12 && !alive.empty() && std::uniform_int_distribution<int>(0, 2)(random) == 0) {
            // Mostly the holder of the lock, which leaves a stale lock for the others to break.
            QProcess* victim = alive[std::uniform_int_distribution<std::size_t>(0, alive.size() - 1)(random)];
            const qint64 holder = QString::fromUtf8(lock_text(folder)).toLongLong();
            for (QProcess* w : alive)
                if (w->processId() == holder && std::uniform_int_distribution<int>(0, 3)(random) != 0)
                    victim = w;
            // The id is recorded before the kill because processId returns 0 once the process has
            // been waited for.
            killed.insert(victim->processId());
            ::kill(static_cast<pid_t>(victim->processId()), SIGKILL);
            victim->waitForFinished(10000); // reaped: its id no longer names a running process
            ++kills;
        } else {
            for (QProcess* w : alive)
                w->waitForFinished(0);
        }
        check_files();
    }
    for (auto& w : workers)
        ASSERT_TRUE(w->state() == QProcess::NotRunning || w->waitForFinished(60000));
    check_files();
    // Without a single kill the run would pass without having tested a broken-off save or a stale
    // lock.
    EXPECT_GT(kills, 0);
    EXPECT_TRUE(backupSeen);
    EXPECT_EQ(backupMissing, 0) << "of " << checks << " checks";
    EXPECT_EQ(documentMissing, 0) << "of " << checks << " checks";

    QString outputs;
    for (auto& w : workers)
        outputs += QString::fromUtf8(w->readAll());
    EXPECT_FALSE(outputs.contains("two-holders")) << outputs.toStdString();
    // Workers that were not killed finished every scan.
    int finished = 0;
    // Counts clean exits. A killed process reports a crash exit, and a worker whose own assertion
    // failed returns a code other than 0.
    for (auto& w : workers)
        finished += w->exitStatus() == QProcess::NormalExit && w->exitCode() == 0;
    // A lower bound rather than an exact number, as a worker may complete just before the signal
    // reaches it and is then counted both as killed and as finished.
    EXPECT_GE(finished, 20 - kills);

    QStringList saved;
    for (const QString& name : QDir(scratch + "/done").entryList(QDir::Files))
        saved << QString::fromUtf8(ambrel_test::read_file(scratch + "/done/" + name)).split('\n', Qt::SkipEmptyParts);
    // Each worker that wasn't killed lists five scans, so 12 kills leave at least 5 * 8 = 40
    // names. Killed writers may have listed some before they ended.
    EXPECT_GE(saved.size(), 5 * (20 - kills));
    AmbrelProject result(folder);
    ASSERT_EQ(result.open(true, true), 0);
    QSet<QString> labels;
    QSet<std::int32_t> guids;
    for (const auto& [guid, element] : result.elements())
        if (element->type == AmbrelProjectBaseElement::TYPE_POINT_CLOUD) {
            labels.insert(element->label);
            guids.insert(guid);
        }
    // Checked in one direction only: a scan in the document that no list names comes from a writer
    // killed right after its save.
    for (const QString& name : saved)
        EXPECT_TRUE(labels.contains(name)) << "lost scan " << name.toStdString();
    // Every scan that reached the document took one id after 42, so 40 scans give 82. An id taken
    // by a writer that was killed before its save was never written and is given out again.
    EXPECT_EQ(result.last_id(), 42 + labels.size()) << "one guid per saved scan";
    // A writer that ended normally removed its lock; one killed while it held the lock may leave it,
    // and that stale lock keeps the next writer out no more than a missing one.
    const QByteArray left = lock_text(folder);
    if (left != "<none>")
        EXPECT_TRUE(killed.contains(left.toLongLong())) << "lock of a writer that was not killed: " << left.constData();
    // Whatever the kills left behind, one more writer must get the lock at the first try, without
    // the retry loop of the workers.
    AmbrelProject next(folder);
    ASSERT_EQ(next.open(false, true), 0);
    next.close();
    EXPECT_EQ(lock_text(folder), "<none>") << "the next writer removed its lock";
}

// Damaged documents give their status and message, without a crash and without a lock left behind.
TEST_F(AmbrelProjectTest, DamagedDocuments)
{
    // Two messages divide the cases with status 4: text that can't be parsed under strict rules,
    // and valid JSON without the expected structure. The two megabytes of opening brackets are
    // there to show that deep nesting ends as a parse error and doesn't exhaust the stack.
    const struct
    {
        const char* name;
        QByteArray text;
        int status;
        const char* message; // %1 the project file
        // read_versions looks at less than open does. Documents whose only fault is the last id
        // therefore answer 0 here although open refuses them. Among the numbers, 4294967338 is
        // 2^32 + 42 and would pass as 42 if it were simply cut to 32 bits.
        int versions = 4; // what read_versions answers
    } cases[] = {
        { "not json", "{\"WorkspaceManager\": {", 4, "Unable to parse the Ambrel Project file \"%1\"." },
        { "trailing text", workspace_json() + " x", 4, "Unable to parse the Ambrel Project file \"%1\"." },
        { "comment", "// c\n" + workspace_json(), 4, "Unable to parse the Ambrel Project file \"%1\"." },
        { "nested arrays", QByteArray(2 * 1024 * 1024, '['), 4,
            "Unable to parse the Ambrel Project file \"%1\"." },
        { "not utf-8",
            "{\"WorkspaceManager\": {\"skeldDesktopVersion\": \"2.5\", \"lastId\": 1, \"x\": \"\xff\"}}", 4,
            "Unable to parse the Ambrel Project file \"%1\"." },
        { "root array", "[]", 4, "The file \"%1\" is not a valid Ambrel Project file." },
        { "no manager", "{\"Workspace\": {}}", 4, "The file \"%1\" is not a valid Ambrel Project file." },
        { "manager string", "{\"WorkspaceManager\": \"x\"}", 4,
            "The file \"%1\" is not a valid Ambrel Project file." },
        { "no lastId", "{\"WorkspaceManager\": {\"skeldDesktopVersion\": \"2.5\"}}", 4,
            "The file \"%1\" is not a valid Ambrel Project file.", 0 },
        { "no version", "{\"WorkspaceManager\": {\"lastId\": 3}}", 4,
            "The file \"%1\" is not a valid Ambrel Project file." },
        // A "lastId" that no 32-bit guid can continue.
        { "lastId 1e300", workspace_json("\"2.5.0.0\"", "\"2.0\"", "1e300"), 4, "The file \"%1\" is not a valid Ambrel Project file.", 0 },
        { "lastId with a fraction", workspace_json("\"2.5.0.0\"", "\"2.0\"", "41.5"), 4,
            "The file \"%1\" is not a valid Ambrel Project file.", 0 },
        { "lastId past 32 bits", workspace_json("\"2.5.0.0\"", "\"2.0\"", "4294967338"), 4,
            "The file \"%1\" is not a valid Ambrel Project file.", 0 },
        { "lastId far below", workspace_json("\"2.5.0.0\"", "\"2.0\"", "-9223372036854775808"), 4,
            "The file \"%1\" is not a valid Ambrel Project file.", 0 },
        { "lastId text past 32 bits", workspace_json("\"2.5.0.0\"", "\"2.0\"", "\"99999999999\""), 4,
            "The file \"%1\" is not a valid Ambrel Project file.", 0 },
        { "new format", workspace_json("\"2.7.0.1\""), 6,
            "The Ambrel project \"%1\" is in a new unknown format (version 2.7.0.1). A newer version of this "
            "software "
            "is required to use it.",
            6 },
    };
    int i = 0;
    for (const auto& c : cases) {
        const QString folder = workspace(c.text, QStringLiteral("d%1").arg(i++));
        AmbrelProject p(folder);
        // Opened for writing, so that the lock check that follows has something to prove.
        EXPECT_EQ(p.open(false), c.status) << c.name;
        EXPECT_FALSE(QFileInfo::exists(folder + "/lock.txt")) << c.name;
        EXPECT_TRUE(log.contains(
            log_level::user_warning, QString::fromLatin1(c.message).arg(p.project_file_path()).toStdString()))
            << c.name;
        // Asked of the same object after its failed opening. On an open object the call would
        // return 0 without reading the file.
        EXPECT_EQ(p.read_versions(), c.versions) << c.name;
    }
}

// A FIFO, a link to one, a link loop or a file over the limit in place of the workspace's own small
// files: the workspace document and an export's "info.json" are refused as unreadable, a tags file is
// refused as a damaged one, and the lock file names no process, so the workspace is locked over it.
// Each answers at once, and the log says why.
TEST_F(AmbrelProjectTest, HostileSmallFilesAreRefusedAtOnceWithTheReason)
{
    // One kind of small file and how to tell that it was turned away. The callback returns true
    // when the reader behaved as expected, so a lock file that gets replaced counts as refused
    // too.
    struct reader_case
    {
        const char* what;
        QString file;                   // in the workspace
        // The number of bytes this reader accepts, from which the oversized variant of the file is
        // made.
        qint64 limit;
        std::function<bool(const QString&)> refused; // opens or reads the workspace's file
    };
    const QString exports = QStringLiteral("exports/lumora/go/info.json");
    const reader_case readers[] = {
        { "the workspace document", "ws_info.json", ambrel_limits::workspace_document_bytes,
            [](const QString& folder) {
                // Three things have to hold: the opening fails as unreadable, it leaves no lock,
                // and reading only the versions is refused as well.
                AmbrelProject p(folder);
                return p.open(false) == 4 && !QFileInfo::exists(folder + "/lock.txt") && p.read_versions() != 0;
            } },
        { "an export's document", exports, ambrel_limits::export_document_bytes,
            [](const QString& folder) { return AmbrelProject(folder).load_export("go", false) == 4; } },
        { "a tags file", "acquisitions/00001/location.tags", ambrel_limits::tags_file_bytes,
            [](const QString& folder) {
                // A skipped count of -1 stands for a file refused as a whole, as opposed to a
                // number of skipped entries in a file that was read.
                return AmbrelProject::parse_tags(folder + "/acquisitions/00001/location.tags", false).skipped_count == -1;
            } },
        { "the lock file", "lock.txt", ambrel_limits::lock_file_bytes,
            [](const QString& folder) {
                AmbrelProject p(folder);
                const bool opened = p.open(false) == 0;
                // The lock must have become a regular file and not a link, because isFile follows
                // links and a write through one would look the same. The type is tested before
                // lock_text opens the file, as opening a FIFO for reading would block. All of it
                // comes before close, which removes the lock.
                const bool mine = QFileInfo(folder + "/lock.txt").isFile() && !QFileInfo(folder + "/lock.txt").isSymLink()
                    && lock_text(folder) == own_pid();
                p.close();
                return opened && mine; // "refused" as a lock: taken over
            } },
    };
    int i = 0;
    for (const reader_case& reader : readers) {
        // Every reader meets every kind of entry in a folder of its own, so nothing that one case
        // leaves behind can affect the next.
        for (const ambrel_test::hostile_entry entry : ambrel_test::hostile_entries) {
            SCOPED_TRACE(std::string(reader.what) + " as " + ambrel_test::name_of(entry));
            const QString folder = workspace(workspace_json(), QStringLiteral("h%1").arg(i++));
            QDir(folder).mkpath("exports/lumora/go");
            // Each workspace first gets a valid export document. In the export case the hostile
            // entry is then put in its place.
            write(QFileInfo(folder).fileName() + "/exports/lumora/go/info.json", "{\"loopsId\": -1, \"trajectories\": []}");
            const QString path = folder + "/" + reader.file;
            ambrel_test::make_hostile(path, entry, reader.limit);
            // A capture of its own for each case, begun after the file is in place, so that a
            // reason logged for an earlier entry can't satisfy the check below.
            zk::test_support::log_capture seen;
            bool refused = false;
            EXPECT_TRUE(ambrel_test::returns_in_time(path, [&] { refused = reader.refused(folder); }))
                << "the reader waited for a writer";
            EXPECT_TRUE(refused);
            bool told = false;
            // The path and the reason must stand in the same record. Two separate messages, one
            // with the file and one with the cause, would not do.
            for (const auto& record : seen.containing(QDir::toNativeSeparators(path).toStdString()))
                told = told || record.text.find(ambrel_test::reason_of(entry)) != std::string::npos;
            EXPECT_TRUE(told) << "the log names the file and says that it " << ambrel_test::reason_of(entry);
        }
    }
}

TEST_F(AmbrelProjectTest, ElementsReferencesAndPoses)
{
    // References must lead to an element of the right type, not just to a known guid: 20 is a
    // point cloud, so trajectory 12 has no acquisition, and 10 is a trajectory, so loop 51 has no
    // such input instance. Losses also pass down a chain: cloud 21 is malformed, which drops view
    // 31, and with it instance 41.
    const QString arrays = QStringList {
        entities("acquisitions", "acquisition",
            { "{\"guid\": 1, \"label\": \"first\"}", "{\"guid\": \"3\", \"label\": \"a\"}",
                "{\"guid\": 3, \"label\": \"b\"}", "{\"label\": \"no guid\"}" }),
        QStringLiteral("\"trajectories\": {\"entities\": {\"array\": [{\"acquisitions\": {}}, 5, "
                       "{\"trajectory\": {\"guid\": 10, \"acquisition\": 1, \"label\": \"t\"}},"
                       "{\"trajectory\": {\"guid\": 11, \"acquisition\": 3, \"label\": \"t2\", \"start\": null, "
                       "\"end\": 8}},"
                       "{\"trajectory\": {\"guid\": 12, \"acquisition\": 20, \"label\": \"bad\"}}]}}"),
        entities("pointClouds", "pointCloud",
            { "{\"guid\": 20, \"label\": \"pc\", \"initialPose\": \"[1;2;3;0;0;0]\", \"gravityR\": \"0 0 0 "
              "1.5707963267948966 0 0\", \"originalFile\": \"x.ply\"}",
                "{\"guid\": 21, \"label\": \"pc\", \"initialPose\": 5, \"gravityR\": \"[1;2]\"}" }),
        entities("pointCloudViews", "pointCloudView",
            { "{\"guid\": 30, \"pointCloud\": 20, \"label\": \"v\", \"dPose\": \"[0;0;0;0;0;0]\"}",
                "{\"guid\": 31, \"pointCloud\": 21, \"label\": \"v\", \"dPose\": \"[0;0;0;0;0;0]\"}" }),
        entities("pointCloudInstances", "pointCloudInstance",
            { "{\"guid\": 40, \"pointCloudView\": 30, \"label\": \"i\", \"pose\": \"[0;0;0;0;0;0]\"}",
                "{\"guid\": 41, \"pointCloudView\": 31, \"label\": \"i\", \"pose\": \"[0;0;0;0;0;0]\"}" }),
        entities("loops", "loops",
            { "{\"guid\": 50, \"inputPointCloudInstances\": \"[]\", \"inputTrajectories\": \"[10]\", \"label\": "
              "\"l\", \"outputPointCloudInstances\": \"[40]\", \"outputTrajectories\": \"[]\"}",
                "{\"guid\": 51, \"inputPointCloudInstances\": \"[40; 10]\", \"inputTrajectories\": \"[]\", "
                "\"label\": \"l\", \"outputPointCloudInstances\": \"[]\", \"outputTrajectories\": \"[]\"}" }),
    }.join(QStringLiteral(", "));
    // The last id is given as the text "17" here, which is as good as the number. The malformed
    // elements are skipped with a warning, and the opening still returns 0.
    AmbrelProject p(workspace(workspace_json("\"2.5.0.0\"", "\"2.0\"", "\"17\"", arrays)));
    ASSERT_EQ(p.open(true), 0);
    EXPECT_EQ(p.last_id(), 17);
    std::vector<int> guids;
    for (const auto& [guid, element] : p.elements())
        guids.push_back(guid);
    // Elements come in ascending guid order whatever their type. Of those in the document 12, 21,
    // 31, 41 and 51 are missing, each dropped for a reason listed in the messages below.
    EXPECT_EQ(guids, (std::vector<int> { 1, 3, 10, 11, 20, 30, 40, 50 }));
    EXPECT_EQ(p.elements().at(3)->label, QStringLiteral("b"))
        << "a later element with the same guid replaces it";
    // The type is passed to the lookup because the static_cast after it checks nothing.
    const auto* t11 = static_cast<const AmbrelProjectTrajectoryElement*>(
        p.element(11, AmbrelProjectBaseElement::TYPE_TRAJECTORY));
    ASSERT_NE(t11, nullptr);
    // A "start" of null reads as -1, while trajectory 10, which has no "start" at all, keeps the
    // default 0.
    EXPECT_EQ(t11->start, -1);
    EXPECT_EQ(t11->end, 8);
    const auto* t10 = static_cast<const AmbrelProjectTrajectoryElement*>(
        p.element(10, AmbrelProjectBaseElement::TYPE_TRAJECTORY));
    EXPECT_EQ(t10->start, 0);
    EXPECT_EQ(t10->acquisition, 1);
    const auto* pc = static_cast<const AmbrelProjectPointCloudElement*>(
        p.element(20, AmbrelProjectBaseElement::TYPE_POINT_CLOUD));
    ASSERT_NE(pc, nullptr);
    // The pose "[1;2;3;0;0;0]" has its offset first and its angles after it, so three zero angles
    // must leave the rotation part an identity.
    EXPECT_TRUE((pc->initial_pose.topLeftCorner<3, 3>().isIdentity(1e-15)));
    EXPECT_EQ(pc->initial_pose(0, 3), 1.0);
    EXPECT_EQ(pc->initial_pose(2, 3), 3.0);
    // The fourth number is the turn about z, so the angles start with z. This text also has spaces
    // between its numbers and no brackets, which is accepted like the form with semicolons.
    EXPECT_NEAR(pc->gravity_r(1, 0), 1.0, 1e-15); // quarter turn about z
    EXPECT_NEAR(pc->gravity_r(0, 1), -1.0, 1e-15);
    EXPECT_EQ(pc->original_file, QStringLiteral("x.ply"));

    const QStringList expected {
        "Skipping malformed acquisition element in the Ambrel project.",
        "Skipping malformed trajectory data in the Ambrel project.",
        "Skipping trajectory (12) pointing to a missing acquisition (20).",
        "Skipping malformed point cloud element in the Ambrel project.",
        "Skipping point cloud view (31) pointing to a missing point cloud (21).",
        "Skipping point cloud instance (41) pointing to a missing point cloud view (31).",
        "Skipping loop (51) pointing to a missing input point cloud instance (10)",
    };
    for (const QString& text : expected)
        EXPECT_TRUE(log.contains(log_level::user_warning, text.toStdString())) << text.toStdString();
    // The two are the entry with a wrong key and the bare number 5. Trajectory 12 is well formed
    // and gets the message about its missing acquisition instead.
    EXPECT_EQ(
        log.count(log_level::user_warning, "Skipping malformed trajectory data in the Ambrel project."), 2u);

    // Before database version 2.0 the poses are twists.
    const QString twist = entities("pointClouds", "pointCloud",
        { "{\"guid\": 20, \"label\": \"pc\", \"initialPose\": \"[1;2;3;0;0;1.5707963267948966]\", "
          "\"gravityR\": "
          "\"[0;0;0;0;0;0]\", \"originalFile\": \"\"}" });
    // Database version 1.9 selects the older meaning of the six numbers. A last id of true is no
    // number and reads as -1, yet the workspace opens, unlike one whose last id is missing or out
    // of range.
    AmbrelProject old(workspace(workspace_json("\"2.5\"", "\"1.9\"", "true", twist), "old"));
    ASSERT_EQ(old.open(true), 0);
    EXPECT_EQ(old.last_id(), -1);
    const auto* oc = static_cast<const AmbrelProjectPointCloudElement*>(
        old.element(20, AmbrelProjectBaseElement::TYPE_POINT_CLOUD));
    ASSERT_NE(oc, nullptr);
    // All six numbers go through the exponential map together, so the turn also affects the
    // offset. Reading them as a plain offset followed by angles would give another matrix.
    const Eigen::Matrix4d expectedPose
        = zk::rigid_transform_exp((zk::twist6d() << 1, 2, 3, 0, 0, std::numbers::pi / 2).finished());
    EXPECT_TRUE(oc->initial_pose.isApprox(expectedPose, 1e-14));
    // The tolerance is 0, so a twist of zeros has to give the exact identity with no rounding left
    // over.
    EXPECT_TRUE(oc->gravity_r.isIdentity(0.0));
}

TEST(AmbrelJsonTest, ValueReaders)
{
    // The checks address these values by position, counted from 0: the matrix texts are 5 to 7,
    // the list is 8 and the wide or unusual numbers are 9 to 12. A new value belongs at the end,
    // or the indices below shift.
    rapidjson::Document doc;
    ASSERT_TRUE(ambrel_json::parse_strict(doc,
        "[12, \"12\", \"AMBREL://x/12\", true, 1.5, \"MATRIX : [1, 0, 0, 5; 0, 1, 0, 6; 0, 0, 1, 7; 0, 0, 0, "
        "1]\","
        "\"MATRIX : [1, 0, 0, 5; 0, 1, 0, 6; 0, 0, 1, 7]\", \"MATRIX : [1,0,0,5;0,1,0,6;0,0,1,7;0,0,0,1]\", "
        "\"[4; 9 ;x]\", 18446744073709551615, 4294967296, -2147483648, 1e3]"));
    const auto& a = doc.GetArray();
    bool ok = false;
    EXPECT_EQ(ambrel_json::read_int(a[0], &ok), 12);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ambrel_json::read_int(a[1]), 12);
    // Text that is not a number gives 0, whereas a value of the wrong type, such as true or 1.5,
    // gives -1 and clears ok.
    EXPECT_EQ(ambrel_json::read_int(a[2]), 0);
    EXPECT_EQ(ambrel_json::read_int(a[3], &ok), -1);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ambrel_json::read_int(a[4], &ok), -1);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ambrel_json::read_double(a[4]), 1.5);
    // A double can't hold 2^64 - 1 exactly. The literal here rounds in the same way as the value
    // read, so the two are equal.
    EXPECT_EQ(ambrel_json::read_double(a[9]), 18446744073709551615.0);
    // Ids are 32-bit integers: anything wider, or written with an exponent, is none.
    for (int i : { 9, 10, 12 }) {
        EXPECT_EQ(ambrel_json::read_int(a[i], &ok), -1) << i;
        EXPECT_FALSE(ok) << i;
    }
    // The lowest 32-bit value still belongs to the range. The value at 10 is 2^32, whose lower 32
    // bits are 0, so cutting it would produce an id that looks valid.
    EXPECT_EQ(ambrel_json::read_int(a[11], &ok), std::numeric_limits<std::int32_t>::min());
    EXPECT_TRUE(ok);
    EXPECT_EQ(ambrel_json::read_string(a[0], &ok), QString());
    EXPECT_FALSE(ok);
    // The text lists the matrix row by row, so the 5 that ends the first row lands in row 0,
    // column 3.
    const Eigen::Matrix4d m = ambrel_json::read_matrix_text(a[5], &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(m(0, 3), 5.0);
    EXPECT_EQ(m(2, 3), 7.0);
    EXPECT_EQ(m(3, 3), 1.0);
    // The first text has three rows instead of four and the second lacks the spaces after its
    // separators. Either way the result is a matrix of zeros, not an identity, so callers need ok
    // to notice.
    for (int i : { 6, 7 }) {
        EXPECT_TRUE(ambrel_json::read_matrix_text(a[i], &ok).isZero(0.0)) << i;
        EXPECT_FALSE(ok);
    }
    // Spaces around a number are ignored, and an entry that is no number becomes 0 instead of
    // being left out, which keeps the other entries at their positions.
    EXPECT_EQ(ambrel_json::read_int_list(a[8]), (std::vector<std::int32_t> { 4, 9, 0 }));
    // A bare number is not taken as a list of one.
    EXPECT_TRUE(ambrel_json::read_int_list(a[0], &ok).empty());
    EXPECT_FALSE(ok);
}

TEST(AmbrelJsonTest, LinkedTreeItems)
{
    // Two items sit below the survey item, one directly and one a level deeper, to show that the
    // search looks past the immediate parent when it leaves out survey items.
    AmbrelSurveyItem survey;
    TreeItem inSurvey(nullptr, &survey);
    TreeItem deep(nullptr, &inSurvey);
    TreeItem outside;
    TreeItem other;
    TreeItem trailing;
    TreeItem noSite;
    inSurvey.setHyperlink("AMBREL://site/12");
    deep.setHyperlink("AMBREL://site/12");
    other.setHyperlink("AMBREL://site/13");
    trailing.setHyperlink("AMBREL://site/12/");
    noSite.setHyperlink("AMBREL://12");
    outside.setHyperlink("AMBREL://site/12");
    QList<TreeItem*> items { &inSurvey, &deep, &trailing, &noSite, &other, &outside };
    // Position 5 is the item outside the survey. Before it, 0 and 1 are passed over as part of the
    // survey, 2 for the slash after the id, 3 because its link has no site, and 4 because its id
    // is 13.
    EXPECT_EQ(find_linked_tree_item(items, 12), items.constBegin() + 5);
    EXPECT_EQ(find_linked_tree_item(items, 13), items.constBegin() + 4);
    // With the one valid item gone the search must return the end of the list and not fall back to
    // one of the near matches.
    items.removeLast();
    EXPECT_EQ(find_linked_tree_item(items, 12), items.constEnd());
}
