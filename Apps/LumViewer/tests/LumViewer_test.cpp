#include <W5Core/Application.h>

#include <W5Db/TreeItemModel.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// One run of the real program with its own home, settings and plug-in folder.
class host_run
{
public:
    explicit host_run(const QString& pluginFolder)
    {
        const QString config = m_home.filePath(QStringLiteral(".config"));
        QDir().mkpath(config + QStringLiteral("/Quorvex"));
        QSettings settings(config + QStringLiteral("/Quorvex/Lumora Viewer.conf"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("language"), QStringLiteral("en"));
        // Only the loopback host: the silent update check must not leave this machine.
        settings.setValue(QStringLiteral("Services/UpdateHost"), QStringLiteral("http://127.0.0.1:9"));
        settings.sync();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral(".local/share")));
        env.insert(QStringLiteral("LUMORA_PLUGIN_PATH"), pluginFolder);
        env.insert(QStringLiteral("LUMORA_NONINTERACTIVE"), QStringLiteral("1"));
        if (!env.contains(QStringLiteral("DISPLAY")))
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~host_run()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    void start(const QStringList& arguments)
    {
        m_process.start(QStringLiteral(LUMVIEWER_PROGRAM), arguments);
    }
    bool finished(int ms = 120000) { return m_process.waitForFinished(ms); }
    int exitCode() const { return m_process.exitCode(); }

    // Waits until the program's output holds text.
    bool waitForOutput(const QString& text, int ms = 120000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!m_output.contains(text)) {
            if (timer.elapsed() > ms || m_process.state() == QProcess::NotRunning)
                return m_output.contains(text);
            m_process.waitForReadyRead(500);
            m_output += QString::fromUtf8(m_process.readAll());
        }
        return true;
    }

    // Every log file the runs of this home wrote, joined.
    QString logFiles() const
    {
        QString all;
        QDirIterator it(
            m_home.path(), { QStringLiteral("*") }, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.contains(QLatin1String("/logs/")))
                continue;
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                all += QString::fromUtf8(f.readAll());
        }
        return all;
    }
    QString output()
    {
        m_output += QString::fromUtf8(m_process.readAll());
        return m_output;
    }
    QString home() const { return m_home.path(); }

private:
    QTemporaryDir m_home;
    QProcess m_process;
    QString m_output;
};

} // namespace

TEST(LumViewerTest, EmptyPluginFolderEndsWithOneAfterLoggingEveryMissingName)
{
    QTemporaryDir plugins;
    host_run run(plugins.path());
    run.start({});
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.exitCode(), 1) << run.output().toStdString();
    const QString log = run.logFiles();
    EXPECT_TRUE(log.contains(QStringLiteral("Starting application Lumora Viewer version 1.0.0")))
        << log.toStdString();
    for (const char* name : { "velmarPlugin", "AmbrelPlugin", "gristanplugin" })
        EXPECT_TRUE(
            log.contains(QStringLiteral("Plug-in %1 not found in %2, skipped").arg(name, plugins.path())))
            << name;
    EXPECT_FALSE(log.contains(QStringLiteral("Main window 0 shown")));
}

TEST(LumViewerTest, MissingProjectLeadsToTheWizardWhoseCancelEndsWithZero)
{
    host_run run(QStringLiteral(LUMORA_PLUGIN_DIR));
    run.start({ QStringLiteral("/no/such/project.lum") });
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.exitCode(), 0) << run.output().toStdString();
    const QString log = run.logFiles();
    EXPECT_TRUE(log.contains(QStringLiteral("Loaded plug-in Esri Shapefile filter 1.0 by Quorvex")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Project wizard shown")));
    EXPECT_FALSE(log.contains(QStringLiteral("Main window 0 shown")));
}

TEST(LumViewerTest, QuotedBackslashPathArgumentOpensTheProjectInTheMainWindow)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("site/site.lum"));
    {
        TreeItemModel model;
        ASSERT_TRUE(model.newProject(path).has_value());
        ASSERT_TRUE(model.saveProject().has_value());
        model.closeProject();
    }
    host_run run(QStringLiteral(LUMORA_PLUGIN_DIR));
    QString argument = path;
    argument.replace(QLatin1Char('/'), QLatin1Char('\\'));
    run.start({ QLatin1Char('\'') + argument + QLatin1Char('\'') });
    // The window names the project and its tree shows the project's top level.
    ASSERT_TRUE(run.waitForOutput(QStringLiteral("project tree: "))) << run.output().toStdString();
    ASSERT_TRUE(run.waitForOutput(QStringLiteral("\n"))) << run.output().toStdString();
    EXPECT_TRUE(run.output().contains(QStringLiteral(
        "Main window 0 shown: Lumora Viewer \u2013 site (Viewer); project tree: Global coordinate system\n")))
        << run.output().toStdString();
    const QString log = run.logFiles();
    EXPECT_TRUE(log.contains(QStringLiteral("Opened project %1 (").arg(path))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Project wizard shown")));
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    zk_application application(
        QStringLiteral("LumViewer_tests"), QStringLiteral("Lumora"), QStringLiteral("lumora.test"), {});
    return RUN_ALL_TESTS();
}
