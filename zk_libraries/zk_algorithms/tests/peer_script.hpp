#pragma once
// Runs a reference script of another tool (Python with SciPy or Open3D, R with gstat) on files a test
// has written, so that a filter can be compared with an independent implementation. The script
// exits with 77 when its tool or module is missing; the test then skips instead of failing.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace zk::algorithms::testing {

struct peer_run
{
    bool missing = false; // the tool or one of its modules is not installed
    bool ok = false; // ran and exited with 0
    QString output; // standard output and error, for the failure message
};

inline QString python_interpreter()
{
    // Debian's interpreter carries python3-scipy and python3-open3d; a user's own python3 may not.
    return QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                 : QStringLiteral("python3");
}

inline peer_run run_peer_script(const QString& program, const QDir& folder, const QString& script_name,
    const std::string& script, const QStringList& arguments, int timeout_ms = 300000)
{
    peer_run run;
    const QString path = folder.filePath(script_name);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            run.output = QStringLiteral("cannot write ") + path;
            return run;
        }
        file.write(script.data(), qint64(script.size()));
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Parallel ctest on a shared machine: the peers keep to two threads.
    env.insert(QStringLiteral("OMP_NUM_THREADS"), QStringLiteral("2"));
    env.insert(QStringLiteral("OMP_WAIT_POLICY"), QStringLiteral("PASSIVE"));
    process.setProcessEnvironment(env);
    process.start(program, QStringList { path } + arguments);
    if (!process.waitForStarted(30000)) {
        run.missing = true;
        run.output = program + QStringLiteral(" cannot be started");
        return run;
    }
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished(10000);
        run.output = QStringLiteral("timed out: ") + QString::fromLocal8Bit(process.readAll());
        return run;
    }
    run.output = QString::fromLocal8Bit(process.readAll());
    run.missing = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 77;
    run.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return run;
}

template <typename T>
void write_raw(const QString& path, const std::vector<T>& values)
{
    std::ofstream out(path.toStdString(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
}

// Empty when the file is missing or its size is not a whole number of values.
template <typename T>
std::vector<T> read_raw(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    const std::streamsize size = in.tellg();
    if (size < 0 || size % std::streamsize(sizeof(T)) != 0)
        return {};
    std::vector<T> values(std::size_t(size) / sizeof(T));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()), size);
    return values;
}

} // namespace zk::algorithms::testing

// Skips the test when the peer is not installed, fails it when the peer fails.
#define ZK_REQUIRE_PEER(run)                                                                               \
    do {                                                                                                   \
        if ((run).missing)                                                                                 \
            GTEST_SKIP() << "peer not installed: " << (run).output.toStdString();                          \
        ASSERT_TRUE((run).ok) << (run).output.toStdString();                                               \
    } while (false)
