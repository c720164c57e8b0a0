#include <W5Core/Application.h>

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Pose.h>
#include <W5Core/Projection.h>
#include <W5Core/Shapes.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <zk_test_support/log_capture.hpp>
#include <zk_utils/file_locker.hpp>

#include "HostLogging.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <ostream>

#include <sys/prctl.h>
#include <sys/wait.h>

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// One run of the real program with its own home, settings and plug-in folder.
class host_run
{
public:
    explicit host_run(const QString& pluginFolder, const QString& program = QStringLiteral(LUMVIEWER_PROGRAM))
        : m_program(program)
    {
        const QString config = m_home.filePath(QStringLiteral(".config"));
        QDir().mkpath(config + QStringLiteral("/Quorvex"));
        m_settingsFile = config + QStringLiteral("/Quorvex/Lumora Viewer.conf");
        setSetting(QStringLiteral("language"), QStringLiteral("en"));
        // Only the loopback host: the silent update check must not leave this machine.
        setSetting(QStringLiteral("Services/UpdateHost"), QStringLiteral("http://127.0.0.1:9"));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral(".local/share")));
        env.insert(QStringLiteral("LUMORA_PLUGIN_PATH"), pluginFolder);
        env.insert(QStringLiteral("LUMORA_NONINTERACTIVE"), QStringLiteral("1"));
        env.remove(QStringLiteral("LUMVIEWER_TEST_PLUGIN_FAULT"));
        if (!env.contains(QStringLiteral("DISPLAY")))
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // A core file of a crashing run lands in the temporary home.
        m_process.setWorkingDirectory(m_home.path());
    }
    ~host_run()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    void setEnvironment(const QString& name, const QString& value)
    {
        QProcessEnvironment env = m_process.processEnvironment();
        env.insert(name, value);
        m_process.setProcessEnvironment(env);
    }
    // The program's own settings file, read and written between runs.
    void setSetting(const QString& key, const QVariant& value)
    {
        QSettings settings(m_settingsFile, QSettings::IniFormat);
        if (value.isValid())
            settings.setValue(key, value);
        else
            settings.remove(key);
    }
    QVariant setting(const QString& key) const
    {
        return QSettings(m_settingsFile, QSettings::IniFormat).value(key);
    }

    void start(const QStringList& arguments)
    {
        m_output.clear();
        m_process.start(m_program, arguments);
        m_pid = m_process.waitForStarted(60000) ? m_process.processId() : 0;
    }
    bool finished(int ms = 120000) { return m_process.waitForFinished(ms); }
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }
    qint64 pid() const { return m_pid; }

    // Waits until the program's output holds text.
    bool waitForOutput(const QString& text, int ms = 120000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!m_output.contains(text)) {
            if (timer.elapsed() > ms || m_process.state() == QProcess::NotRunning)
                return output().contains(text);
            m_process.waitForReadyRead(500);
            m_output += QString::fromUtf8(m_process.readAll());
        }
        return true;
    }

    // Every log file the runs of this home wrote, joined.
    QString logFiles() const { return readLogs(QStringLiteral("*")); }
    // The log file of the latest run, found by its process id.
    QString runLog() const { return readLogs(QStringLiteral("*_%1_log.txt").arg(m_pid, 0, 16)); }

    QString output()
    {
        m_output += QString::fromUtf8(m_process.readAll());
        return m_output;
    }
    QString home() const { return m_home.path(); }
    QString dataFolder() const
    {
        return m_home.filePath(QStringLiteral(".local/share/Quorvex/Lumora Viewer"));
    }

private:
    QString readLogs(const QString& pattern) const
    {
        QString all;
        QDirIterator it(
            m_home.path(), { QStringLiteral("*") }, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.contains(QLatin1String("/logs/")) || !QDir::match(pattern, it.fileName()))
                continue;
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                all += QString::fromUtf8(f.readAll());
        }
        return all;
    }

    QTemporaryDir m_home;
    QString m_program;
    QString m_settingsFile;
    QProcess m_process;
    QString m_output;
    qint64 m_pid = 0;
};

// A copy of the program in a folder of its own, so that it offers the translation files given here
// (the program looks for them in "translations" beside itself).
class program_copy
{
public:
    explicit program_copy(const std::map<QString, QByteArray>& translations)
    {
        QDir folder(m_folder.path());
        folder.mkpath(QStringLiteral("translations"));
        m_program = folder.filePath(QStringLiteral("LumViewer"));
        std::error_code error;
        std::filesystem::copy_file(LUMVIEWER_PROGRAM, m_program.toStdString(), error);
        EXPECT_FALSE(error) << error.message();
        for (const auto& [name, content] : translations) {
            QFile file(folder.filePath(QStringLiteral("translations/") + name));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size())
                << name.toStdString();
        }
    }
    QString program() const { return m_program; }

private:
    QTemporaryDir m_folder;
    QString m_program;
};

QByteArray german_translation()
{
    QFile file(QStringLiteral(LUMVIEWER_TEST_DATA "/translations/lumora_de.qm"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// The number of the line in text logged at the level letter with exactly message as its text; -1
// when there is none.
qsizetype log_line(const QString& text, const QString& level, const QString& message)
{
    const QString wanted = QStringLiteral(") %1: %2").arg(level, message);
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].endsWith(wanted))
            return i;
    }
    return -1;
}

// A project with one cloud, a 2 x 2 square of points at z = 0 (red left, green right), and a view
// camera 6 units above it.
void write_two_colour_project(const QString& projectPath, const QString& cloudPath)
{
    UnstructuredPointCloud cloud;
    constexpr int n = 200;
    cloud.resize(n * n);
    auto* layer = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
    layer->allocateData(n * n);
    auto* rgb = static_cast<std::uint8_t*>(layer->readData());
    for (int k = 0; k < n * n; ++k) {
        const int i = k % n;
        cloud.points()[3 * k] = -1.0f + 2.0f * float(i) / (n - 1);
        cloud.points()[3 * k + 1] = -1.0f + 2.0f * float(k / n) / (n - 1);
        cloud.points()[3 * k + 2] = 0.0f;
        rgb[3 * k] = i < n / 2 ? 230 : 20;
        rgb[3 * k + 1] = i < n / 2 ? 20 : 220;
        rgb[3 * k + 2] = 20;
    }
    cloud.addColor(layer);
    cloud.computeBoundingBox();
    cloud.setFilePath(cloudPath);
    ASSERT_TRUE(cloud.save(true));

    TreeItemModel model;
    ASSERT_TRUE(model.newProject(projectPath).has_value());
    auto* item = qobject_cast<UnstructuredPointCloudItem*>(model.addModel(cloud.getFilePath()));
    ASSERT_NE(item, nullptr);
    item->setCurrentColor(0);
    model.setExtraProjectElement(
        QStringLiteral("ViewCamera"),
        [](QDomDocument& doc) {
            PerspectiveCamera camera;
            camera.setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
                Eigen::Vector3d(0, 0, 6), Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 1, 0)));
            camera.getProjection()->setNearPlane(0.5);
            camera.getProjection()->setFarPlane(100.0);
            QDomElement element = doc.createElement(QStringLiteral("ViewCamera"));
            element.appendChild(camera.writeNode(doc));
            return element;
        },
        {});
    ASSERT_TRUE(model.saveProject().has_value());
    model.closeProject();
}

// A project seen from 8 units above the origin: a textured square mesh on the left (blue top half,
// yellow bottom half), a magenta sphere on the right and a cyan camera frustum above the sphere.
void write_mesh_shape_camera_project(const QString& projectPath, const QString& folder)
{
    QDir().mkpath(folder);
    QImage texture(16, 16, QImage::Format_RGB32);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            texture.setPixelColor(x, y, y < 8 ? QColor(20, 40, 240) : QColor(240, 230, 20));
    ASSERT_TRUE(texture.save(folder + QStringLiteral("/square.png")));
    TriangleMeshes meshes;
    IndexedMesh* m = meshes.addMesh(QStringLiteral("square"));
    m->getRawVertexes() = { { -3.5f, -1.5f, 0 }, { -0.5f, -1.5f, 0 }, { -0.5f, 1.5f, 0 }, { -3.5f, 1.5f, 0 } };
    IndexedTriangleVertexes a, b;
    a.v[0] = 0, a.v[1] = 1, a.v[2] = 2;
    b.v[0] = 0, b.v[1] = 2, b.v[2] = 3;
    m->getTriangleVertexes() = { a, b };
    m->getTextureCoordinates() = { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } };
    m->m_flags.hasTexture = true;
    m->setTexturePath(QStringLiteral("square.png"));
    meshes.computeBoundingBox();
    meshes.setFilePath(folder + QStringLiteral("/square.rtm"));
    ASSERT_TRUE(meshes.save(true));

    TreeItemModel model;
    ASSERT_TRUE(model.newProject(projectPath).has_value());
    ASSERT_NE(model.addModel(meshes.getFilePath()), nullptr);
    auto* sphere = new SphereShape(1.2);
    sphere->setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(2.0, 0.0, 0.0))));
    auto* sphereItem = qobject_cast<DrawableItem*>(model.addItem(sphere));
    ASSERT_NE(sphereItem, nullptr);
    sphereItem->setColorID(QColor(230, 20, 230));
    auto* camera = new PerspectiveCamera;
    camera->getProjection()->setResolution(40, 30);
    camera->getProjection()->setFOVY(40.0);
    camera->getProjection()->setNearPlane(0.5);
    camera->getProjection()->setFarPlane(2.5);
    camera->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
        Eigen::Vector3d(2.0, 2.5, 3.0), Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 1, 0)));
    auto* cameraItem = qobject_cast<DrawableItem*>(model.addItem(camera));
    ASSERT_NE(cameraItem, nullptr);
    cameraItem->setColorID(QColor(20, 240, 240));
    model.setExtraProjectElement(
        QStringLiteral("ViewCamera"),
        [](QDomDocument& doc) {
            PerspectiveCamera view;
            view.setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
                Eigen::Vector3d(0, 0, 8), Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 1, 0)));
            view.getProjection()->setNearPlane(0.5);
            view.getProjection()->setFarPlane(100.0);
            QDomElement element = doc.createElement(QStringLiteral("ViewCamera"));
            element.appendChild(view.writeNode(doc));
            return element;
        },
        {});
    ASSERT_TRUE(model.saveProject().has_value());
    model.closeProject();
}

// The X screen as this test program sees it, through a child of its own on the xcb platform.
QImage grab_x_screen(const QString& scratch)
{
    QProcess grabber;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("LUMVIEWER_TEST_GRAB_TO"), scratch);
    grabber.setProcessEnvironment(env);
    grabber.start(QCoreApplication::applicationFilePath(), QStringList());
    if (!grabber.waitForFinished(30000) || grabber.exitCode() != 0)
        return {};
    return QImage(scratch);
}

} // namespace

// Without a usable plug-in the program says why, in the log, at the user's level and in a box, and
// ends with 1 before any main window.
TEST(LumViewerTest, MissingOrEmptyPluginFolderIsReportedAndEndsWithOne)
{
    QTemporaryDir plugins;
    const struct
    {
        const char* name;
        QString folder;
        QString reason;
    } cases[] = {
        { "empty", plugins.path(), QStringLiteral("holds no usable plug-in.") },
        { "missing", plugins.filePath(QStringLiteral("gone")), QStringLiteral("does not exist.") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_run run(c.folder);
        run.start({});
        ASSERT_TRUE(run.finished());
        EXPECT_EQ(run.exitCode(), 1) << run.output().toStdString();
        const QString message
            = QStringLiteral("Lumora Viewer cannot start: the plug-in folder \"%1\" ").arg(c.folder)
            + c.reason;
        const QString log = run.runLog();
        EXPECT_TRUE(log.contains(QStringLiteral("Starting application Lumora Viewer version 1.0.0")))
            << log.toStdString();
        for (const char* name : { "velmarPlugin", "AmbrelPlugin", "gristanplugin" })
            EXPECT_TRUE(
                log.contains(QStringLiteral("Plug-in %1 not found in %2, skipped").arg(name, c.folder)))
                << name;
        // The box (logged by itself without a user) and the log file's line.
        EXPECT_GE(log_line(log, QStringLiteral("E"), QStringLiteral("Plug-ins: ") + message), 0)
            << log.toStdString();
        EXPECT_GE(log_line(log, QStringLiteral("E"), message), 0) << log.toStdString();
        EXPECT_GE(log_line(run.output(), QStringLiteral("UE"), message), 0) << run.output().toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("Main window 0 shown")));
    }
}

// A project named on the command line that cannot be opened is reported before the wizard comes up:
// a missing file, and a project that another running program holds (here this test program).
TEST(LumViewerTest, UnopenedCommandLineProjectIsReportedBeforeTheWizardWhoseCancelEndsWithZero)
{
    QTemporaryDir dir;
    const QString locked = dir.filePath(QStringLiteral("held/held.lum"));
    {
        TreeItemModel model;
        ASSERT_TRUE(model.newProject(locked).has_value());
        ASSERT_TRUE(model.saveProject().has_value());
        model.closeProject();
    }
    zk::utils::file_locker holder(locked.toStdString());
    ASSERT_TRUE(holder.is_locked());
    const struct
    {
        const char* name;
        QString path;
        QString message;
    } cases[] = {
        { "missing", QStringLiteral("/no/such/project.lum"),
            QStringLiteral("Open project: The project \"/no/such/project.lum\" does not exist.") },
        { "locked", locked,
            QStringLiteral("Open project: The project \"%1\" is open in another running program.")
                .arg(locked) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_run run(QStringLiteral(LUMORA_PLUGIN_DIR));
        run.start({ c.path });
        ASSERT_TRUE(run.finished());
        EXPECT_EQ(run.exitCode(), 0) << run.output().toStdString();
        const QString log = run.runLog();
        EXPECT_TRUE(log.contains(QStringLiteral("Loaded plug-in Esri Shapefile filter 1.0 by Quorvex")))
            << log.toStdString();
        const qsizetype box = log.indexOf(QStringLiteral(" W: ") + c.message);
        const qsizetype wizard = log.indexOf(QStringLiteral("Project wizard shown"));
        EXPECT_GE(box, 0) << log.toStdString();
        EXPECT_GT(wizard, box);
        EXPECT_TRUE(log.contains(QStringLiteral("Choose a project in the project wizard.")));
        EXPECT_FALSE(log.contains(QStringLiteral("Main window 0 shown")));
    }
    // The reason reached the user's level too.
    host_run again(QStringLiteral(LUMORA_PLUGIN_DIR));
    again.start({ locked });
    ASSERT_TRUE(again.finished());
    EXPECT_TRUE(again.output().contains(
        QStringLiteral("UE: The project \"%1\" is open in another running program.").arg(locked)))
        << again.output().toStdString();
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
    // The backpack plug-in is among the needed ones and initialises with the window.
    EXPECT_TRUE(log.contains(QStringLiteral("Loaded plug-in AmbrelPlugin 1.0 by Quorvex"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("failed to initialise")));
}

// The language is asked for while none is stored: a key that installs is stored and the next start
// does not ask; a key that cannot be installed is not stored, so the next start asks again.
TEST(LumViewerTest, LanguageIsAskedUntilAnInstallableKeyIsStored)
{
    struct language_case
    {
        const char* locale;
        const char* file;
        bool valid;
        const char* preselected;
        const char* stored;
    };
    const language_case cases[] = {
        { "de_DE.UTF-8", "lumora_de.qm", true, "de", "de" }, // the system's language is offered
        { "pt_BR.UTF-8", "lumora_de.qm", true, "en", "en" }, // not offered: English
        { "fr_FR.UTF-8", "lumora_fr.qm", false, "fr", "" }, // offered, but the file is damaged
    };
    for (const language_case& c : cases) {
        SCOPED_TRACE(c.locale);
        program_copy copy({ { QString::fromLatin1(c.file),
            c.valid ? german_translation() : QByteArray("not a translation") } });
        host_run run(QStringLiteral(LUMORA_PLUGIN_DIR), copy.program());
        run.setSetting(QStringLiteral("language"), QVariant());
        run.setEnvironment(QStringLiteral("LC_ALL"), QString::fromLatin1(c.locale));
        run.setEnvironment(QStringLiteral("LANG"), QString::fromLatin1(c.locale));
        const QString asked = QStringLiteral("Language dialog shown with %1 preselected").arg(c.preselected);
        const bool stored = *c.stored != '\0';

        run.start({ QStringLiteral("/no/such/project.lum") });
        ASSERT_TRUE(run.finished());
        EXPECT_EQ(run.exitCode(), 0) << run.output().toStdString();
        const QString first = run.runLog();
        EXPECT_TRUE(first.contains(asked)) << first.toStdString();
        EXPECT_EQ(first.contains(QStringLiteral("Cannot load the translation file")), !c.valid);
        EXPECT_EQ(run.setting(QStringLiteral("language")).isValid(), stored);
        EXPECT_EQ(run.setting(QStringLiteral("language")).toString(), QString::fromLatin1(c.stored));

        run.start({ QStringLiteral("/no/such/project.lum") });
        ASSERT_TRUE(run.finished());
        EXPECT_EQ(run.exitCode(), 0) << run.output().toStdString();
        const QString second = run.runLog();
        EXPECT_EQ(second.contains(QStringLiteral("Language dialog shown")), !stored) << second.toStdString();
        // The stored key is installed by the application object at the later start.
        EXPECT_FALSE(second.contains(QStringLiteral("Cannot install the translation")))
            << second.toStdString();
        EXPECT_EQ(run.setting(QStringLiteral("language")).toString(), QString::fromLatin1(c.stored));
    }
}

// Each kind of exception that escapes start-up (here from creating a plug-in) is shown in a box,
// logged twice and ends the program with -1.
TEST(LumViewerTest, ExceptionEscapingStartUpIsReportedAndEndsWithMinusOne)
{
    struct fault_case
    {
        const char* fault;
        bool cancellation;
        const char* text;
    };
    const fault_case cases[] = {
        { "cancel", true, ": The operation was canceled by the user." },
        { "bad_alloc", false, ": Insufficient RAM memory to complete the operation." },
        { "std", false, ": fault plug-in refused to start." },
        { "qstring", false, ": fault plug-in threw a text." },
        { "unknown", false, ": an unknown error has occurred." },
    };
    const QString prefix
        = QStringLiteral("An unrecoverable error has occurred and Lumora Viewer must close. "
                         "Please send a screenshot of the error message to help@site.test. Message");
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.fault);
        host_run run(QStringLiteral(LUMVIEWER_TEST_PLUGIN_DIR));
        run.setSetting(QStringLiteral("Support/Email"), QStringLiteral("help@site.test"));
        run.setEnvironment(QStringLiteral("LUMVIEWER_TEST_PLUGIN_FAULT"), QString::fromLatin1(c.fault));
        run.start({});
        ASSERT_TRUE(run.finished());
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(run.exitCode(), 255) << "-1 returned from main";

        const QString message = prefix + QString::fromLatin1(c.text);
        const QString level = c.cancellation ? QStringLiteral("W") : QStringLiteral("E");
        const QString box
            = (c.cancellation ? QStringLiteral("Warning: ") : QStringLiteral("Error: ")) + message;
        const QString log = run.runLog();
        // Without a user the box logs its title and text at the box's level, before the host's lines.
        const qsizetype boxLine = log_line(log, level, box);
        const qsizetype messageLine = log_line(log, level, message);
        EXPECT_GE(boxLine, 0) << log.toStdString();
        EXPECT_GT(messageLine, boxLine) << log.toStdString();
        // The level addressed to the user does not go to files; the console shows it.
        const QString output = run.output();
        EXPECT_GE(log_line(output, c.cancellation ? QStringLiteral("UW") : QStringLiteral("UE"), message), 0)
            << output.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("Project wizard shown")));
    }
}

// The box is still in the user's language: the application object outlives the handlers.
TEST(LumViewerTest, FatalErrorBoxSpeaksTheStoredLanguage)
{
    program_copy copy({ { QStringLiteral("lumora_de.qm"), german_translation() } });
    host_run run(QStringLiteral(LUMVIEWER_TEST_PLUGIN_DIR), copy.program());
    run.setSetting(QStringLiteral("language"), QStringLiteral("de"));
    run.setEnvironment(QStringLiteral("LUMVIEWER_TEST_PLUGIN_FAULT"), QStringLiteral("std"));
    run.start({});
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.exitCode(), 255);
    const QString log = run.runLog();
    EXPECT_TRUE(log.contains(QStringLiteral(" E: Fehler: An unrecoverable error has occurred")))
        << log.toStdString();
}

// A crash leaves a report in the crash database, gives the database a client id, starts the crash
// reporter found beside the program with the program's options, and the program still ends by the signal.
TEST(LumViewerTest, CrashLeavesAReportStartsTheReporterAndEndsByTheSignal)
{
    program_copy copy({});
    // The reporter beside the program is a stand-in that writes its arguments, NUL-separated.
    const QString argvFile = QFileInfo(copy.program()).absolutePath() + QStringLiteral("/reporter-argv.bin");
    const QString reporter = QFileInfo(copy.program()).absolutePath() + QStringLiteral("/fault_courier");
    {
        QFile script(reporter);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + QFile::encodeName(argvFile) + "'\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The reporter outlives the crashed program: it becomes a child of this test, which waits for it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    host_run run(QStringLiteral(LUMVIEWER_TEST_PLUGIN_DIR), copy.program());
    run.setEnvironment(QStringLiteral("LUMVIEWER_TEST_PLUGIN_FAULT"), QStringLiteral("segv"));
    run.start({});
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.exitStatus(), QProcess::CrashExit) << run.output().toStdString();
    EXPECT_EQ(run.exitCode(), SIGSEGV);
    int status = -1;
    const pid_t started = waitpid(-1, &status, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_GT(started, 0) << "no reporter was started";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const QString database = run.dataFolder() + QStringLiteral("/crashes");
    const QDir reports(database + QStringLiteral("/reports"));
    const QStringList names = reports.entryList(QDir::Files);
    ASSERT_EQ(names.size(), 1) << reports.path().toStdString();
    EXPECT_TRUE(QRegularExpression(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
                       "\\.dmp$"))
                    .match(names[0])
                    .hasMatch())
        << names[0].toStdString();
    QFile report(reports.filePath(names[0]));
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    const QByteArray content = report.readAll();
    EXPECT_TRUE(content.startsWith("signal 11 SIGSEGV\n")) << content.left(400).toStdString();
    EXPECT_TRUE(content.contains("\nprocess " + QByteArray::number(run.pid()) + '\n'));
    // The backtrace passes through the plug-in that crashed.
    EXPECT_TRUE(content.contains("liblumviewer_fault_plugin.so")) << content.toStdString();
    const QRegularExpressionMatch version
        = QRegularExpression(QStringLiteral("\nversion (\\d+\\.\\d+\\.\\d+)\n"))
              .match(QString::fromUtf8(content));
    ASSERT_TRUE(version.hasMatch()) << content.left(400).toStdString();

    QFile settings(database + QStringLiteral("/settings.txt"));
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^client_id=[0-9a-f-]{36}\n$"))
                    .match(QString::fromLatin1(settings.readAll()))
                    .hasMatch());

    QFile argv(argvFile);
    ASSERT_TRUE(argv.open(QIODevice::ReadOnly));
    QByteArrayList arguments = argv.readAll().split('\0');
    arguments.removeLast();
    const QByteArray program = QFile::encodeName(QFileInfo(copy.program()).canonicalFilePath());
    const QByteArrayList expected { QFile::encodeName(QFileInfo(reporter).canonicalFilePath()), "--app_name",
        "Lumora Viewer", "--app_version", version.captured(1).toUtf8(), "--org_name", "Quorvex", "--exe_path",
        program, "--log_folder", QFile::encodeName(run.dataFolder() + QStringLiteral("/logs")),
        "--crash_db_folder", QFile::encodeName(database) };
    EXPECT_EQ(arguments, expected);

    const QString log = run.runLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Starting application Lumora Viewer"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("unrecoverable")));
}

// A log folder that cannot be used disables only the log file: the program warns and runs on.
TEST(LumViewerTest, UnusableLogFolderOnlyDisablesTheLogFile)
{
    host_run run(QStringLiteral(LUMORA_PLUGIN_DIR));
    const QString folder = run.dataFolder() + QStringLiteral("/logs");
    ASSERT_TRUE(QDir().mkpath(run.dataFolder()));
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    run.start({ QStringLiteral("/no/such/project.lum") });
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.exitCode(), 0) << run.output().toStdString();
    const QString output = run.output();
    EXPECT_GE(log_line(output, QStringLiteral("W"),
                  QStringLiteral("Failed create log file at %1, logging to file is disabled").arg(folder)),
        0)
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Project wizard shown"))) << output.toStdString();
    EXPECT_TRUE(QFileInfo(folder).isFile());
}

// A logger without a per-process file sink breaks the start-up invariant: the program ends with the
// assertion that names the sink.
TEST(LumViewerDeathTest, MissingPidFileSinkEndsWithTheAssertionThatNamesIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto& log = zk::utils::logging::logger::instance();
            log.set_log_to(zk::utils::logging::log_sinks(zk::utils::logging::log_sink::daily_file));
            zk::test_support::log_to_stderr();
            lum::first_pid_file_sink(log);
        },
        "Assertion failed at .*: pid_file_sink != nullptr");
    auto& log = zk::utils::logging::logger::instance();
    log.set_log_to(zk::utils::logging::log_sinks(zk::utils::logging::log_sink::pid_file));
    EXPECT_NE(lum::first_pid_file_sink(log), nullptr);
    log.set_log_to(zk::utils::logging::log_sinks());
}

// The program on a generated project: its 3D view shows the coloured cloud through the project's
// view camera.
TEST(LumViewerTest, TheMainWindowsViewShowsTheProjectsColouredCloud)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs an X display (xvfb-run)";
    QTemporaryDir dir;
    const QString project = dir.filePath(QStringLiteral("square/square.lum"));
    write_two_colour_project(project, dir.filePath(QStringLiteral("clouds/square.rup")));
    host_run run(QStringLiteral(LUMORA_PLUGIN_DIR));
    run.setEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    run.start({ project });
    ASSERT_TRUE(run.waitForOutput(QStringLiteral("Main window 0 shown"))) << run.output().toStdString();
    int red = 0, green = 0, wrongSide = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60000 && (red < 400 || green < 400)) {
        const QImage screen = grab_x_screen(dir.filePath(QStringLiteral("screen.png")));
        ASSERT_FALSE(screen.isNull());
        red = green = wrongSide = 0;
        int minRedX = screen.width(), maxRedX = -1, minGreenX = screen.width();
        // The cloud's own colours: the navigation aids draw reds and greens of their own.
        auto near = [](const QColor& p, int r, int g, int b) {
            return std::abs(p.red() - r) <= 12 && std::abs(p.green() - g) <= 12 && std::abs(p.blue() - b) <= 12;
        };
        for (int y = 0; y < screen.height(); ++y) {
            for (int x = 0; x < screen.width(); ++x) {
                const QColor p = screen.pixelColor(x, y);
                if (near(p, 230, 20, 20)) {
                    ++red;
                    minRedX = std::min(minRedX, x);
                    maxRedX = std::max(maxRedX, x);
                } else if (near(p, 20, 220, 20)) {
                    ++green;
                    minGreenX = std::min(minGreenX, x);
                }
            }
        }
        wrongSide = (red > 0 && green > 0 && minGreenX <= minRedX) ? 1 : 0;
        QThread::msleep(300);
    }
    EXPECT_GE(red, 400) << run.output().toStdString();
    EXPECT_GE(green, 400);
    EXPECT_EQ(wrongSide, 0); // red on the left of green, as the view camera looks
}

TEST(LumViewerTest, TheMainWindowsViewShowsATexturedMeshAShapeAndACameraFrustum)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs an X display (xvfb-run)";
    QTemporaryDir dir;
    const QString project = dir.filePath(QStringLiteral("scene/scene.lum"));
    write_mesh_shape_camera_project(project, dir.filePath(QStringLiteral("models")));
    host_run run(QStringLiteral(LUMORA_PLUGIN_DIR));
    run.setEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    run.start({ project });
    ASSERT_TRUE(run.waitForOutput(QStringLiteral("Main window 0 shown"))) << run.output().toStdString();
    auto is = [](const QColor& p, int r, int g, int b) {
        return std::abs(p.red() - r) < 40 && std::abs(p.green() - g) < 40 && std::abs(p.blue() - b) < 40;
    };
    int blue = 0, yellow = 0, magenta = 0, cyan = 0, blueBelowYellow = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60000 && (blue < 400 || yellow < 400 || magenta < 200 || cyan < 20)) {
        const QImage screen = grab_x_screen(dir.filePath(QStringLiteral("screen.png")));
        ASSERT_FALSE(screen.isNull());
        blue = yellow = magenta = cyan = 0;
        long blueY = 0, yellowY = 0, blueX = 0, magentaX = 0;
        for (int y = 0; y < screen.height(); ++y) {
            for (int x = 0; x < screen.width(); ++x) {
                const QColor p = screen.pixelColor(x, y);
                if (is(p, 20, 40, 240)) {
                    ++blue, blueY += y, blueX += x;
                } else if (is(p, 240, 230, 20)) {
                    ++yellow, yellowY += y;
                } else if (p.red() > 100 && p.blue() > 100 && p.green() < 0.4 * p.red()) {
                    ++magenta, magentaX += x;
                } else if (is(p, 20, 240, 240)) {
                    ++cyan;
                }
            }
        }
        // The texture's top half is blue: above the yellow on screen. The sphere is right of the mesh.
        blueBelowYellow = (blue && yellow && blueY / blue > yellowY / yellow) ? 1 : 0;
        if (blue && magenta && magentaX / magenta < blueX / blue)
            blueBelowYellow = 1;
        QThread::msleep(300);
    }
    EXPECT_GE(blue, 400) << run.output().toStdString();
    EXPECT_GE(yellow, 400);
    EXPECT_GE(magenta, 200);
    EXPECT_GE(cyan, 20);
    EXPECT_EQ(blueBelowYellow, 0);
}

int main(int argc, char** argv)
{
    // A helper run of this program: grab the X screen into a file and end.
    if (const QByteArray target = qgetenv("LUMVIEWER_TEST_GRAB_TO"); !target.isEmpty()) {
        QGuiApplication app(argc, argv);
        return QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(target)) ? 0 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    zk_application application(
        QStringLiteral("LumViewer_tests"), QStringLiteral("Lumora"), QStringLiteral("lumora.test"), {});
    return RUN_ALL_TESTS();
}
