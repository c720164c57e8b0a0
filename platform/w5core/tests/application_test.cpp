/*
 * Tests the application object end to end: its identity, folders, translations, file filters,
 * built-in exports, update parameters and crash handling. The fixture gives each test a private
 * home folder and restores the global application names afterwards; a test calls create() itself
 * once its surroundings are ready. Small import and export filters defined here record how they
 * are called. The crash tests fork a child that really crashes, wait for the reporter it starts,
 * and then read the report, the settings file and the recorded command line from disk.
 */
#include <W5Core/Application.h>
#include <W5Core/CallbackHandlers.h>
#include <W5Core/ExtensionSystem.h>
#include <W5Core/File.h>
#include <W5Core/MimeDatabase.h>
#include <W5Core/PluginInterfaces/IExportFilter.h>
#include <W5Core/PluginInterfaces/IImportFilter.h>
#include <W5Core/PluginInterfaces/IPresetFactory.h>

#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>

#include "cloud_fixtures.h"
#include "log_capture.h"
#include "qt_printers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A private home for one test: standard paths in test mode resolve below it, settings included.
class test_home
{
public:
    // Reads HOME before the body replaces it, so the destructor can put it back. The temporary
    // folder is a member and is removed after the destructor body, when HOME no longer points into
    // it.
    test_home()
        : m_previous(qgetenv("HOME"))
    {
        qputenv("HOME", m_dir.path().toUtf8());
        QStandardPaths::setTestModeEnabled(true);
        // QSettings keeps the folder it found first; point it at this home explicitly.
        QSettings::setPath(
            QSettings::NativeFormat, QSettings::UserScope, m_dir.path() + QStringLiteral("/.config"));
    }
    ~test_home()
    {
        QStandardPaths::setTestModeEnabled(false);
        qputenv("HOME", m_previous);
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
};

// Holds the state shared by the tests. The application is not made in SetUp(), because some tests
// first check that none exists or put translation files in place.
class application_test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The application object sets these; put them back so other tests see the test program's.
        m_names = QStringList { QCoreApplication::applicationName(), QCoreApplication::organizationName(),
            QCoreApplication::organizationDomain(), QCoreApplication::applicationVersion() };
    }
    void TearDown() override
    {
        // The application goes first, while its own names and the private home are still in
        // effect; restoring the names earlier would let it shut down under a foreign identity.
        app.reset();
        QCoreApplication::setApplicationName(m_names[0]);
        QCoreApplication::setOrganizationName(m_names[1]);
        QCoreApplication::setOrganizationDomain(m_names[2]);
        QCoreApplication::setApplicationVersion(m_names[3]);
    }
    void create(const QStringList& translationFolders = {})
    {
        app = std::make_unique<zk_application>(QStringLiteral("Lumora Test"), QStringLiteral("QuorvexTest"),
            QStringLiteral("example.org"), translationFolders);
    }

    // Declared before app and therefore destroyed after it, so the folder outlives an application
    // that uses it.
    test_home home;
    std::unique_ptr<zk_application> app;

private:
    QStringList m_names;
};

// Builds a type with a single suffix, enough for the filter tests that match by suffix or
// description.
Core::MimeType mime(const char* type, const char* suffix, const char* comment)
{
    return Core::MimeType(
        QString::fromLatin1(type), { QString::fromLatin1(suffix) }, QString::fromLatin1(comment));
}

} // namespace

TEST_F(application_test, identity_and_instance)
{
    EXPECT_EQ(zk_application::instance(), nullptr);
    create();
    EXPECT_EQ(zk_application::instance(), app.get());
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("Lumora Test"));
    EXPECT_EQ(QCoreApplication::organizationName(), QStringLiteral("QuorvexTest"));
    EXPECT_EQ(QCoreApplication::organizationDomain(), QStringLiteral("example.org"));
    // A null version would mean that the version string could not be parsed. The next check adds
    // that turning the parsed version back into text loses nothing.
    EXPECT_FALSE(app->getAlternativeVersion().isNull());
    EXPECT_EQ(app->getAlternativeVersion().toString(), QCoreApplication::applicationVersion());

    // The preset factory is published and released with the application.
    QPointer<IPresetFactory> presets = app->extension_system()->getObject<IPresetFactory>();
    ASSERT_TRUE(presets);
    EXPECT_FALSE(app->mimeDatabase()->findByType(QStringLiteral("application/vnd.lumora.upc")).isNull());
    app.reset();
    // A QPointer becomes null when its object is destroyed, so this proves that the factory is
    // gone and not merely unpublished.
    EXPECT_FALSE(presets);
    EXPECT_EQ(zk_application::instance(), nullptr);
}

TEST_F(application_test, second_application_object_is_a_broken_invariant)
{
    create();
    // The fast style forks without starting the program anew, so the child inherits the
    // application made by create() and the second constructor meets an existing instance.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The pattern is matched against the child's standard error, which is why the log is
    // redirected there first. The constructor runs in the child, so the parent's application is
    // untouched.
    EXPECT_DEATH(
        {
            w5test::log_to_stderr();
            zk_application second(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), {});
        },
        "zk_application::instance\\(\\) == nullptr");
}

TEST_F(application_test, folders_resolve_under_the_test_home)
{
    create();
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // Stops the test here if the paths point elsewhere, because the calls below create folders and
    // must not do so in the real home.
    ASSERT_TRUE(data.startsWith(home.path())) << data.toStdString();
    EXPECT_EQ(app->getLogFolderPath(), data + QStringLiteral("/logs"));
    EXPECT_TRUE(QFileInfo(app->getLogFolderPath()).isDir());
    EXPECT_EQ(app->getCrashDatabaseFolderPath(), data + QStringLiteral("/crashes"));

    const QString scratch = data + QStringLiteral("/scratch-project");
    EXPECT_EQ(app->getCurrentProjectFolder(), scratch);
    EXPECT_TRUE(app->getCurrentProjectPath().isEmpty());

    struct folder_case
    {
        W5::FolderName kind;
        const char* folder;
    };
    // Pairs each folder kind with its path below the project folder. ProjectFolder has an empty
    // suffix and stands for the project folder itself; GridClouds and Flythroughs live under names
    // that differ from their enumerators.
    const folder_case kinds[] = {
        { W5::Calibrations, "/Calibrations" },
        { W5::ProjectFolder, "" },
        { W5::Images, "/Images" },
        { W5::PointClouds, "/PointClouds" },
        { W5::GridClouds, "/Scans" },
        { W5::Meshes, "/Meshes" },
        { W5::Orthophotos, "/Orthophotos" },
        { W5::Flythroughs, "/Trajectories" },
        { W5::Exchange, "/Exchange" },
        { W5::RegistrationParameters, "/RegistrationParameters" },
        { W5::Reports, "/Reports" },
        { W5::Blueprints, "/Blueprints" },
    };
    // Runs for the scratch project and again for an opened one. Asking for a path is also expected
    // to create the folder, hence the check on disk after each call.
    const auto check_kinds = [&](const QString& project) {
        for (const folder_case& k : kinds) {
            const QString path = app->getFolderPath(k.kind);
            EXPECT_EQ(path, project + QString::fromLatin1(k.folder)) << int(k.kind);
            EXPECT_TRUE(QFileInfo(path).isDir()) << int(k.kind);
        }
    };
    check_kinds(scratch);

    // Exports go to the user's documents, whatever the project.
    const QString exports = app->getFolderPath(W5::Exports);
    EXPECT_EQ(exports,
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
            + QStringLiteral("/Lumora Test Exports"));
    EXPECT_TRUE(exports.startsWith(home.path()));

    // Opening a project moves every project folder into it.
    QSignalSpy changed(app.get(), &zk_application::currentProjectChanged);
    // The blank in the folder name makes sure that paths with spaces pass through unchanged.
    const QString projectFolder = home.path() + QStringLiteral("/work/site A");
    // The project file itself is never created: the folder is derived from the path alone.
    app->setCurrentProject(projectFolder + QStringLiteral("/site.lum"));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(app->getCurrentProjectFileName(), projectFolder + QStringLiteral("/site.lum"));
    EXPECT_EQ(app->getCurrentProjectFolder(), projectFolder);
    check_kinds(projectFolder);
    // An empty path closes the project. This counts as a change too, so the signal fires a second
    // time and the scratch folder is current again.
    app->setCurrentProject(QString());
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(app->getCurrentProjectFolder(), scratch);
}

TEST_F(application_test, sub_paths_stay_inside_their_folder)
{
    create();
    app->setCurrentProject(home.path() + QStringLiteral("/p/p.lum"));
    const QString images = home.path() + QStringLiteral("/p/Images");
    struct sub_case
    {
        const char* sub;
        QString expected;
        bool warns;
    };
    // Paths are normalized before they are judged. "a/../b" stays inside and becomes "b", while in
    // "a/../../escape" the first ".." cancels "a" and the second leaves Images. A path that
    // leaves, or an absolute one, yields the plain Images folder and a warning.
    const sub_case cases[] = {
        { "", images, false },
        { "cam/left", images + QStringLiteral("/cam/left"), false },
        { "cam//./left/", images + QStringLiteral("/cam/left"), false },
        { "a/../b", images + QStringLiteral("/b"), false },
        { "..", images, true },
        { "../../escape", images, true },
        { "a/../../escape", images, true },
        { "/etc", images, true },
    };
    for (const sub_case& c : cases) {
        // A fresh capture for each case keeps the warning of one path from being counted for the
        // next.
        w5test::log_capture log;
        EXPECT_EQ(app->getFolderPath(W5::Images, QString::fromLatin1(c.sub)), c.expected) << c.sub;
        EXPECT_EQ(!log.at_level(8).empty(), c.warns) << c.sub;
    }
    EXPECT_TRUE(QFileInfo(images + QStringLiteral("/cam/left")).isDir());
    // "../../escape" seen from p/Images would be this folder directly under the home, so its
    // absence shows that the rejected path was not created either.
    EXPECT_FALSE(QFileInfo::exists(home.path() + QStringLiteral("/escape")));

    // A value outside the enumeration gives the project folder, with a warning.
    w5test::log_capture log;
    EXPECT_EQ(app->getFolderPath(static_cast<W5::FolderName>(7)), home.path() + QStringLiteral("/p"));
    EXPECT_EQ(log.at_level(8).size(), 1u);

    // The standard-folder helpers of W5File build on the same folders.
    EXPECT_EQ(W5File::makeStandardFolderPlusFilename(W5::PointClouds, QStringLiteral("../scan.rup")),
        home.path() + QStringLiteral("/p/PointClouds/__scan.rup"));
    // The basename variant joins folder and name and adds no suffix.
    EXPECT_EQ(W5File::makeStandardFolderPlusBasename(W5::Calibrations, QStringLiteral("cam")),
        home.path() + QStringLiteral("/p/Calibrations/cam"));
    // Occupies the plain name, so the unique variant has to move on to the first free one,
    // scan_v0.rup. Without this file the test would not reach the numbering.
    QFile taken(home.path() + QStringLiteral("/p/PointClouds/scan.rup"));
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    EXPECT_EQ(W5File::makeStandardFolderPlusUniqueFilename(W5::PointClouds, QStringLiteral("scan.rup")),
        home.path() + QStringLiteral("/p/PointClouds/scan_v0.rup"));
}

TEST_F(application_test, translations_install_by_key)
{
    const QString folder = home.path() + QStringLiteral("/translations");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::copy(
        QStringLiteral(ZK_TEST_DATA_DIR "/lumora_de.qm"), folder + QStringLiteral("/lumora_de.qm")));
    // The file must be in its folder before the application is created, since the folder list is
    // handed over in the constructor.
    create({ folder });

    const auto available = app->available_translations();
    // One file gives two languages: English is offered without a translation file of its own.
    ASSERT_EQ(available.size(), 2u);
    EXPECT_EQ(available.at(QStringLiteral("en")).displayName, QStringLiteral("English"));
    EXPECT_EQ(available.at(QStringLiteral("de")).displayName, QStringLiteral("Deutsch"));
    // The map is ordered by key, so "de" comes before "en".
    EXPECT_EQ(available.begin()->first, QStringLiteral("de"));
    // Holds whatever the locale of the machine running the test: the system's choice must be one
    // of the offered keys.
    EXPECT_TRUE(available.count(app->system_translation().key));

    // The filter string serves as a probe for the installed language, because its "All supported
    // files" label is translated.
    const QList<FileFilterName> filters
        = { FileFilterName(W5::PointClouds, W5::PointClouds, mime("application/x-a", "rup", "Point cloud")) };
    const QString english = QStringLiteral("All supported files (*.rup)");
    EXPECT_EQ(app->getFilterString(filters, true, false), english);
    ASSERT_TRUE(app->install_translation(QStringLiteral("de")));
    EXPECT_EQ(
        app->getFilterString(filters, true, false), QStringLiteral("Alle unterstützten Dateien (*.rup)"));

    // Unknown keys, and keys that would name another file, change nothing.
    for (const char* key : { "fr", "../translations/lumora_de", "" })
        EXPECT_FALSE(app->install_translation(QString::fromLatin1(key))) << key;
    EXPECT_EQ(
        app->getFilterString(filters, true, false), QStringLiteral("Alle unterstützten Dateien (*.rup)"));

    // Going back to English must remove the German texts, not just add another translator on top.
    ASSERT_TRUE(app->install_translation(QStringLiteral("en")));
    EXPECT_EQ(app->getFilterString(filters, true, false), english);

    // A later start installs the stored language by itself.
    app.reset();
    // Written while no application exists. The default QSettings object takes its location from
    // the application names, which are still those of the first start, so the second start finds
    // the value.
    QSettings().setValue(QStringLiteral("language"), QStringLiteral("de"));
    create({ folder });
    EXPECT_EQ(
        app->getFilterString(filters, true, false), QStringLiteral("Alle unterstützten Dateien (*.rup)"));
    app.reset();
    // With the application gone its translator must be gone as well, so the lookup gives back the
    // source text unchanged.
    EXPECT_EQ(QCoreApplication::translate("zk_application", "All supported files (%1)"),
        QStringLiteral("All supported files (%1)"));
}

TEST_F(application_test, filter_strings_and_selection)
{
    create();
    const FileFilterName clouds(
        W5::PointClouds, W5::PointClouds, mime("application/x-a", "rup", "Point cloud"));
    const FileFilterName scans(W5::GridClouds, W5::GridClouds,
        Core::MimeType(QStringLiteral("application/x-b"), { QStringLiteral("rgp"), QStringLiteral("rup") },
            QStringLiteral("Structured scan")));
    // The combined entry lists a suffix once, in order of first appearance: rup comes from the
    // clouds, the scans add rgp, and their own rup is dropped as a duplicate. The separate entries
    // keep their full suffix lists.
    EXPECT_EQ(app->getFilterString({ clouds, scans }, true, true),
        QStringLiteral(
            "All supported files (*.rup *.rgp);;Point cloud (*.rup);;Structured scan (*.rgp *.rup)"));
    EXPECT_EQ(app->getFilterString({ clouds, scans }, false, true),
        QStringLiteral("Point cloud (*.rup);;Structured scan (*.rgp *.rup)"));
    // A file dialog hands back the chosen entry as text, so the whole entry has to lead back to
    // its filter. An unknown entry gives a filter with a null type, as the next line checks.
    EXPECT_EQ(app->findFileFilter({ clouds, scans }, QStringLiteral("Structured scan (*.rgp *.rup)")), scans);
    EXPECT_TRUE(app->findFileFilter({ clouds, scans }, QStringLiteral("Other (*.x)")).mimeType().isNull());
}

namespace {

// Notes its calls as text in one list, so a test can compare both their order and their arguments.
struct recording_import_filter : IImportFilter
{
    QList<FileFilterName> names;
    QStringList calls;
    QList<FileFilterName> fileFilterNames() const override { return names; }
    void setImportOptions(const QVariantMap& options) override
    {
        calls << QStringLiteral("options:") + options.value(QStringLiteral("ShowDialog")).toString();
    }
    void importFile(const QString& path, const FileFilterName& filter, ImportCallbackHandler*) override
    {
        calls << QStringLiteral("import:") + W5File::getFilename(path) + QLatin1Char(':') + filter.suffix();
    }
    void finishImport() override { calls << QStringLiteral("finish"); }
};

// Remembers the filter it was called with and, while writes is set, leaves a one-byte file. With
// writes cleared it returns as if nothing were wrong, so the application has to notice the missing
// file by itself.
struct writing_export_filter : IExportFilter
{
    QList<FileFilterName> names;
    bool writes = true;
    FileFilterName used;
    QList<FileFilterName> fileFilterNames() const override { return names; }
    void exportEntity(QObject*, const QString& targetPath, FileFilterName filter, ExportCallbackHandler*,
        const QVariantMap&) override
    {
        used = filter;
        if (!writes)
            return;
        QFile file(targetPath);
        if (file.open(QIODevice::WriteOnly))
            file.write("x");
    }
};

} // namespace

TEST_F(application_test, import_and_export_go_through_the_filter_of_the_format)
{
    create();
    // Our own formats resolve to the built-in filters, registered before any other.
    const QList<IExportFilter*> builtin = app->exportFilters();
    // Five suffixes are looked up below but there are four filters, so at least one filter serves
    // more than one format.
    ASSERT_EQ(builtin.size(), 4);
    for (const char* suffix : { "rup", "rgp", "ply", "las", "e57" }) {
        FileFilterName own;
        IExportFilter* exporter = app->findFirstExportFilterBySuffix(QString::fromLatin1(suffix), own);
        EXPECT_TRUE(builtin.contains(exporter)) << suffix;
        EXPECT_EQ(own.suffix(), QString::fromLatin1(suffix));
    }
    ASSERT_EQ(app->importFilters().size(), 1);
    EXPECT_EQ(app->importFilters().front()->fileFilterNames().front().suffix(), QStringLiteral("ply"));

    // The two types share the suffix "pts" and differ in name and description. A lookup by suffix
    // cannot tell them apart and takes the one registered first; the full description can pick the
    // second.
    const FileFilterName pts(W5::PointClouds, W5::Exports, mime("model/x-pts", "pts", "PTS"));
    const FileFilterName ptsText(W5::PointClouds, W5::Exports, mime("model/x-pts-ascii", "pts", "PTS text"));
    // The upper-case suffixes here are matched below by lower-case ones, and "pts" by "PTS", so
    // the lookup has to ignore case in both directions.
    const FileFilterName e57(W5::PointClouds, W5::Exports, mime("model/x-e57", "E57", "E57"));
    const FileFilterName fls(W5::PointClouds, W5::Exports, mime("model/x-fls", "FLS", "FLS"));
    writing_export_filter first;
    first.names = { fls, pts };
    writing_export_filter second;
    second.names = { ptsText };
    second.writes = false;
    app->addExportFilter(&first);
    app->addExportFilter(&second);
    // Adding the same filter again has no effect: four built-in filters and two new ones make six,
    // not seven.
    app->addExportFilter(&first);
    EXPECT_EQ(app->exportFilters().size(), 6);

    FileFilterName found;
    EXPECT_EQ(app->findFirstExportFilterBySuffix(QStringLiteral("PTS"), found), &first);
    EXPECT_EQ(found, pts);
    EXPECT_EQ(app->findFirstExportFilterBySuffix(QStringLiteral("fls"), found), &first);
    EXPECT_EQ(found, fls);
    // Starts with a recognizable value to show that a failed lookup leaves the output argument
    // alone.
    FileFilterName untouched = ptsText;
    EXPECT_EQ(app->findFirstExportFilterBySuffix(QStringLiteral("rcs"), untouched), nullptr);
    EXPECT_EQ(untouched, ptsText);

    QObject entity;
    const QString target = home.path() + QStringLiteral("/out.pts");
    // By description; a filter that writes nothing reports failure.
    EXPECT_FALSE(app->exportObject(&entity, target, ptsText.getFullDescription(), nullptr, {}));
    // Shows that the description really chose the second filter. The target's suffix alone would
    // have led to the first, which writes a file and would have returned success.
    EXPECT_EQ(second.used, ptsText);
    // By the target's suffix when no description matches.
    EXPECT_TRUE(app->exportObject(&entity, target, QStringLiteral("unknown"), nullptr, {}));
    EXPECT_EQ(first.used, pts);
    {
        w5test::log_capture log;
        EXPECT_FALSE(
            app->exportObject(&entity, home.path() + QStringLiteral("/out.rcs"), QString(), nullptr, {}));
        EXPECT_TRUE(log.contains(16, "No export filter for " + home.path().toStdString() + "/out.rcs"));
    }

    recording_import_filter importer;
    importer.names = { e57 };
    app->addImportFilter(&importer);
    // The path ends in "e57" and the filter names "E57", so this also covers ignoring case on
    // import. Options have to reach the filter before the file does, and finishImport() closes the
    // sequence.
    EXPECT_TRUE(app->importFile(QStringLiteral("/data/scan.e57"), nullptr,
        { { QStringLiteral("ShowDialog"), QStringLiteral("false") } }));
    EXPECT_EQ(importer.calls,
        (QStringList { QStringLiteral("options:false"), QStringLiteral("import:scan.e57:E57"),
            QStringLiteral("finish") }));
    // Exporting "las" is supported but importing it is not: the two filter lists are separate.
    EXPECT_FALSE(app->importFile(QStringLiteral("/data/scan.las"), nullptr, {}));
}

TEST_F(application_test, built_in_filters_write_copies_and_report_failures)
{
    create();
    const QString source = home.path() + QStringLiteral("/source.rup");
    UnstructuredPointCloud cloud;
    cloud_fixtures::fill_random(cloud, 120, 3);
    cloud_fixtures::add_every_layer(cloud);
    cloud.setName(QStringLiteral("Source"));
    cloud.setFilePath(source);
    ASSERT_TRUE(cloud.save(true));
    // Drops the point data from memory, so the first export below has to fetch it from the file by
    // itself.
    cloud.unload();
    ASSERT_EQ(cloud.getStatus(), Model::Unloaded);
    // Reads a copy back as an independent model and compares it with the source. An ASSERT in here
    // leaves just this lambda, and the test goes on with its next step.
    const auto expect_copy = [&](const QString& path, float firstX) {
        std::unique_ptr<UnstructuredPointCloud> copy(UnstructuredPointCloud::load_from_xml_file(path));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->name(), QStringLiteral("Source"));
        ASSERT_EQ(copy->getNumPoints(), 120u);
        EXPECT_EQ(copy->points()[0], firstX);
        EXPECT_EQ(copy->getColorNames(), cloud.getColorNames());
        ColorType* reflectance = copy->findColor(QStringLiteral("Reflectance"));
        ASSERT_NE(reflectance, nullptr);
        ASSERT_NE(reflectance->readData(), nullptr);
        // The expected value is 0.25 times 9, or 2.25, which a float holds exactly, so an exact
        // comparison is fine.
        EXPECT_EQ(reflectance->cast<float>(9), 0.25f * 9);
    };

    // An unloaded model is copied in full and stays as it was.
    const QString unloadedCopy = home.path() + QStringLiteral("/copy.rup");
    // The empty description matches no filter, so the target's suffix decides.
    EXPECT_TRUE(app->exportObject(&cloud, unloadedCopy, QString(), nullptr, {}));
    EXPECT_EQ(cloud.getFilePath(), source);
    EXPECT_EQ(cloud.getStatus(), Model::Unloaded);
    EXPECT_FALSE(cloud.isModified());
    // Loaded again just to learn the first coordinate to expect in the copy, then unloaded before
    // the copy is checked.
    ASSERT_TRUE(cloud.load());
    const float firstX = cloud.points()[0];
    cloud.unload();
    expect_copy(unloadedCopy, firstX);

    // Unsaved changes go into the copy and stay unsaved in the model.
    ASSERT_TRUE(cloud.load());
    // 42 differs from the value in the source file, so the copy reveals whether it was made from
    // memory or from the old file.
    cloud.points()[0] = 42.0f;
    cloud.setModifiedBinaries();
    const QString modifiedCopy = home.path() + QStringLiteral("/modified.rup");
    EXPECT_TRUE(app->exportObject(&cloud, modifiedCopy, QString(), nullptr, {}));
    EXPECT_TRUE(cloud.isModifiedBinaries());
    EXPECT_EQ(cloud.getFilePath(), source);
    expect_copy(modifiedCopy, 42.0f);

    // A grid format for a cloud, and the model's own file, are refused.
    {
        w5test::log_capture log;
        // Both refusals must leave a log entry of their own, hence the count of two below. Writing
        // onto the model's own file would replace the source that the model is bound to.
        EXPECT_FALSE(app->exportObject(&cloud, home.path() + QStringLiteral("/as_grid.rgp"), QString(), nullptr, {}));
        EXPECT_FALSE(app->exportObject(&cloud, source, QString(), nullptr, {}));
        EXPECT_EQ(log.at_level(256).size(), 2u);
    }
    EXPECT_FALSE(QFileInfo::exists(home.path() + QStringLiteral("/as_grid.rgp")));

    // A PLY export that fails keeps the old file, which does not count as exported.
    const QString ply = home.path() + QStringLiteral("/cloud.ply");
    {
        QFile old(ply);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    // Colors are requested while no color layer is chosen, which makes the export fail. The old
    // three bytes must survive, and the existing file must not pass for a successful export.
    EXPECT_FALSE(app->exportObject(&cloud, ply, QString(), nullptr,
        { { QStringLiteral("ExportColor"), true }, { QStringLiteral("ColorIndex"), QStringLiteral("None") } }));
    QFile kept(ply);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("old"));
    EXPECT_TRUE(app->exportObject(&cloud, ply, QString(), nullptr, { { QStringLiteral("ColorIndex"), 0 } }));
    // 120 times 12 is 1440 bytes, far more than the three bytes of the old file, so the file was
    // really replaced.
    EXPECT_GT(QFileInfo(ply).size(), 120 * 12);
}

TEST_F(application_test, update_parameters_are_kept)
{
    create();
    app->setUpdateCheckParameters(QStringLiteral("https://updates.example.org/sw-version-check"),
        QStringLiteral("viewer-latest"), QString());
    EXPECT_EQ(app->getUpdateUrl(), QStringLiteral("https://updates.example.org/sw-version-check"));
    EXPECT_EQ(app->getUpdateProductId(), QStringLiteral("viewer-latest"));
    EXPECT_TRUE(app->getUpgradeProductId().isEmpty());
}

namespace {

// How a crash case ends its child process.
enum class crash_kind { null_write, abort_call, raised_illegal, stack_overflow };

// Recurses until the stack is gone; the handler then runs on its own stack.
volatile int stack_depth_limit = 1 << 30; // never reached: the stack ends first

// Must not be inlined, so that each level of recursion takes a stack frame of its own.
[[gnu::noinline]] int exhaust_stack(int depth)
{
    // One KiB per call ends the stack quickly: 8 MiB would last for about 8000 calls. Being
    // volatile, the array cannot be optimized away.
    volatile char frame[1024];
    frame[depth % sizeof(frame)] = static_cast<char>(depth);
    if (depth > stack_depth_limit)
        return frame[0];
    // The addition after the call keeps it from being a tail call, which could be turned into a
    // loop that uses no more stack.
    return exhaust_stack(depth + 1) + frame[0];
}

// Ends the process in the requested way. It is meant for the forked child, as it does not come
// back to its caller.
[[noreturn]] void crash_now(crash_kind kind)
{
    switch (kind) {
    case crash_kind::null_write: {
        // The pointer itself is volatile too, so the compiler cannot know that it is null and drop
        // or replace the write.
        volatile int* volatile target = nullptr;
        *target = 7;
        break;
    }
    case crash_kind::abort_call:
        std::abort();
    case crash_kind::raised_illegal:
        std::raise(SIGILL);
        break;
    case crash_kind::stack_overflow:
        exhaust_stack(0);
        break;
    }
    // _exit() skips the exit handlers and buffered output copied from the parent. The code 99
    // becomes -99 in crash_child(), which equals no signal number, so the test fails clearly.
    _exit(99); // not reached when the handler re-raises
}

// The signal dispositions of the test program, put back after a case installed the crash handler.
class saved_crash_signals
{
public:
    // A null new action makes sigaction() report the current one without changing it. The object
    // must be created before the crash handler is installed, or it would save that handler
    // instead.
    saved_crash_signals()
    {
        for (std::size_t i = 0; i < signals.size(); ++i)
            sigaction(signals[i], nullptr, &m_saved[i]);
    }
    ~saved_crash_signals()
    {
        for (std::size_t i = 0; i < signals.size(); ++i)
            sigaction(signals[i], &m_saved[i], nullptr);
    }
    // The position in this list is also the index into m_saved, so both arrays need the same
    // length and order.
    static constexpr std::array<int, 5> signals = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT };

private:
    std::array<struct sigaction, 5> m_saved {};
};

// Orphans of the crashed child (the started reporter) become children of this process, so that the test
// can wait for them; ends that role when done.
class reporter_reaper
{
public:
    // Linux gives orphans to the nearest ancestor with this role instead of to the init process.
    // Without it the reporter would be a grandchild that waitpid() here cannot see.
    reporter_reaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~reporter_reaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    // Waits for the started reporter: its exit code, or -1 when nothing was started.
    static int wait_reporter()
    {
        int status = 0;
        pid_t pid;
        // Waits for any child, so crash_child() must have collected the crashed process before. An
        // interrupted call is repeated; any other failure means that no child is left.
        do
            pid = waitpid(-1, &status, 0);
        while (pid < 0 && errno == EINTR);
        if (pid < 0)
            return -1;
        // A reporter killed by a signal gives 1000 plus its number, 1009 for signal 9, which
        // cannot be confused with an exit code of 0 to 255.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
};

// Forks a child that crashes with the handler that the parent installed; returns the child's end.
int crash_child(crash_kind kind, pid_t& child)
{
    // The child gets a copy of the parent's signal handlers and of the current project, so
    // whatever is set before this call is what the crash handler works with.
    child = fork();
    if (child == 0)
        crash_now(kind);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    // A positive result is a signal number, while an exit code comes back negated or as zero.
    // Death by SIGSEGV gives 11 on Linux, a plain exit with 99 gives -99.
    return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
}

// A stand-in reporter: writes its arguments, NUL-separated, into a file.
QString write_argv_recorder(const QString& folder, const QString& output)
{
    const QString path = folder + QStringLiteral("/record-argv.sh");
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        return QString();
    // The shell's printf repeats its format for each argument, so a NUL follows every one. Blanks
    // as in "Lumora Test" therefore cannot blur where an argument ends. "$0" comes first and
    // records the path under which the script was started.
    script.write("#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + QFile::encodeName(output) + "'\n");
    // Closing flushes the text and is needed before the start: Linux refuses to execute a file
    // that is still open for writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QByteArrayList read_argv(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArrayList parts = file.readAll().split('\0');
    // The last argument ends with a NUL as well, so "a", NUL, "b", NUL splits into three parts
    // with an empty one at the end. Just that one is removed; an argument that is really empty
    // stays.
    if (!parts.isEmpty() && parts.last().isEmpty())
        parts.removeLast();
    return parts;
}

QByteArray read_all(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, which the content checks of the callers then
    // reject.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The lines of a report between the section line "name" and the next section (or the end).
QByteArrayList report_section(const QByteArray& report, const QByteArray& name, const QByteArray& next)
{
    const QByteArrayList lines = report.split('\n');
    const qsizetype from = lines.indexOf(name);
    if (from < 0)
        return {};
    // The search for the end starts behind the section's own line. If the next section is absent,
    // the rest of the report counts as this section.
    qsizetype to = next.isEmpty() ? lines.size() : lines.indexOf(next, from + 1);
    if (to < 0)
        to = lines.size();
    return lines.mid(from + 1, to - from - 1);
}

// The form of a random UUID in lower case: the third group starts with version 4, the fourth with
// one of 8, 9, a or b.
const QRegularExpression uuid_form(
    QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

} // namespace

TEST_F(application_test, crash_writes_a_report_and_starts_the_reporter_with_the_program_options)
{
    create();
    QTemporaryDir work;
    const QString argvFile = work.filePath(QStringLiteral("argv.bin"));
    const QString recorder = write_argv_recorder(work.path(), argvFile);
    ASSERT_FALSE(recorder.isEmpty());
    const QString database = app->getCrashDatabaseFolderPath();
    const QString reports = database + QStringLiteral("/reports");
    const QString project = work.filePath(QStringLiteral("site/site.lum"));

    struct crash_case
    {
        const char* name;
        crash_kind kind;
        int signal;
        QString project; // open when the program crashes; empty: none
        QString passedProject; // what the reporter must be given
    };
    // The cases share one database and run in this order, so later ones also check what earlier
    // ones left behind. The 5000 characters of the last path exceed the usual Linux limit of 4096;
    // for it the reporter must get no project at all.
    const crash_case cases[] = {
        { "null write with a project open", crash_kind::null_write, SIGSEGV, project, project },
        { "abort after the project was closed", crash_kind::abort_call, SIGABRT, QString(), QString() },
        // A path the handler cannot hold whole is not passed cut short.
        { "stack overflow", crash_kind::stack_overflow, SIGSEGV, project, project },
        { "raised SIGILL, project path too long", crash_kind::raised_illegal, SIGILL,
            QStringLiteral("/") + QString(5000, QLatin1Char('p')) + QStringLiteral("/x.lum"), QString() },
    };

    // Both outlive the loop: clientId keeps the settings text of the first crash, seen the report
    // names found so far.
    QByteArray clientId;
    QStringList seen;
    for (const crash_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the record of the previous case, which could otherwise pass for the command line
        // of this one.
        QFile::remove(argvFile);
        app->setCurrentProject(project); // an earlier project, replaced below
        pid_t child = 0;
        int ended = 0;
        {
            // Saved before init_crash_handler() below and restored at the end of this block, so a
            // failure in the later checks is not handled by the crash handler.
            saved_crash_signals restore;
            reporter_reaper reaper;
            app->init_crash_handler(recorder);
            ASSERT_TRUE(QFileInfo(reports).isDir());
            // Set after the handler was installed, so the handler has to follow later project
            // changes. An empty path must also erase the earlier project, or the reporter would be
            // given one that is closed.
            app->setCurrentProject(c.project);
            ended = crash_child(c.kind, child);
            // Waiting is needed for more than the exit code: until the script has ended, its
            // argument file may be missing or incomplete.
            EXPECT_EQ(reporter_reaper::wait_reporter(), 0);
        }
        EXPECT_EQ(ended, c.signal) << "the program must end by its signal";

        // One new report named by a uuid, nothing left under a temporary name.
        QStringList now = QDir(reports).entryList(QDir::Files);
        // Reports of earlier cases stay in the folder, so they are taken out before the new one is
        // counted.
        for (const QString& old : seen)
            now.removeOne(old);
        ASSERT_EQ(now.size(), 1) << now.join(QLatin1Char(' ')).toStdString();
        ASSERT_TRUE(now[0].endsWith(QStringLiteral(".dmp")));
        // Cutting the four characters of ".dmp" leaves the bare uuid.
        EXPECT_TRUE(uuid_form.match(now[0].chopped(4)).hasMatch()) << now[0].toStdString();
        seen << now[0];

        const QByteArray report = read_all(reports + QLatin1Char('/') + now[0]);
        const QByteArrayList lines = report.split('\n');
        ASSERT_GE(lines.size(), 3);
        // On Linux the first line reads "signal 11 SIGSEGV" for a null write, for example.
        EXPECT_EQ(lines[0],
            QByteArray("signal ") + QByteArray::number(c.signal) + ' '
                + (c.signal == SIGSEGV        ? "SIGSEGV"
                        : c.signal == SIGABRT ? "SIGABRT"
                                              : "SIGILL"));
        // A faulting access has an address: zero for the null write, some other value for the
        // exhausted stack. Signals from abort() and raise() are sent by the process to itself, so
        // the report names the sender, here the child.
        if (c.kind == crash_kind::null_write)
            EXPECT_TRUE(lines.contains("address 0x0")) << report.left(300).toStdString();
        else if (c.kind == crash_kind::stack_overflow)
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                [](const QByteArray& l) { return l.startsWith("address 0x") && l != "address 0x0"; }))
                << report.left(300).toStdString();
        else
            EXPECT_TRUE(lines.contains("sent by process " + QByteArray::number(child)))
                << report.left(300).toStdString();
        EXPECT_TRUE(lines.contains("process " + QByteArray::number(child)));
        EXPECT_TRUE(lines.contains("application Lumora Test"));

        // The crashing thread's frames reach back into this test program (named as it was started).
        const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
        // The slash and the opening bracket enclose the file name, as in "/name(function+0x1f)
        // [0x...]", so a longer name that merely contains it does not match.
        const QByteArray programName = "/" + QFile::encodeName(QFileInfo(program).fileName()) + "(";
        const QByteArrayList frames = report_section(report, "backtrace", "modules");
        EXPECT_GE(frames.size(), 3);
        // One frame of this program is enough, since the others may belong to the handler or to
        // system libraries. The line must also end with its address in brackets.
        EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [&](const QByteArray& f) {
            return f.contains(programName)
                && QRegularExpression(QStringLiteral("\\[0x[0-9a-f]+\\]$"))
                       .match(QString::fromUtf8(f))
                       .hasMatch();
        })) << report.left(2000).toStdString();
        // The loaded modules are the lines of the process's memory map, this program among them.
        const QByteArrayList modules = report_section(report, "modules", QByteArray());
        const QRegularExpression mapLine(QStringLiteral("^[0-9a-f]+-[0-9a-f]+ [r-][w-][x-][ps] [0-9a-f]+ "));
        // Looks for the executable mapping of this program: permissions "r-xp" and the program's
        // path at the end of the line.
        EXPECT_TRUE(std::any_of(modules.begin(), modules.end(), [&](const QByteArray& m) {
            return m.endsWith(program) && m.contains(" r-xp ")
                && mapLine.match(QString::fromUtf8(m)).hasMatch();
        }));

        // The database's client id is made by the first crash and kept by the next ones.
        const QByteArray settings = read_all(database + QStringLiteral("/settings.txt"));
        ASSERT_TRUE(settings.startsWith("client_id=") && settings.endsWith('\n')) << settings.toStdString();
        // "client_id=" has ten characters, and the final newline is cut off, which leaves the
        // uuid.
        EXPECT_TRUE(uuid_form.match(QString::fromLatin1(settings.mid(10).chopped(1))).hasMatch());
        if (clientId.isEmpty())
            clientId = settings;
        EXPECT_EQ(settings, clientId);
        // Lists files and not folders, so "reports" does not appear; a temporary file left beside
        // the settings would.
        EXPECT_EQ(QDir(database).entryList(QDir::Files), QStringList { QStringLiteral("settings.txt") });

        // The reporter's command line: the program's names, path, folders and the open project.
        QByteArrayList expected { QFile::encodeName(recorder), "--app_name", "Lumora Test", "--app_version",
            QCoreApplication::applicationVersion().toUtf8(), "--org_name", "QuorvexTest", "--exe_path",
            program };
        // Without a usable project the option is left out altogether instead of being passed with
        // an empty value.
        if (!c.passedProject.isEmpty())
            expected << "--project_file" << QFile::encodeName(c.passedProject);
        expected << "--log_folder" << QFile::encodeName(app->getLogFolderPath()) << "--crash_db_folder"
                 << QFile::encodeName(database);
        // Compares the whole list, so missing, additional or reordered arguments fail as well.
        EXPECT_EQ(read_argv(argvFile), expected);
    }
    // Characters 10 to 45 of the settings text are the 36 characters of the client id. It must be
    // an id of its own, not that of the first report.
    EXPECT_NE(clientId.mid(10, 36), seen[0].left(36).toLatin1());
}

TEST_F(application_test, crash_without_a_reporter_program_still_leaves_its_report)
{
    create();
    QTemporaryDir work;
    const QString notExecutable = work.filePath(QStringLiteral("fault_courier"));
    QFile plain(notExecutable);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    // The file is created empty and without permission to execute, so it exists but cannot be
    // started. The loop also tries a path where nothing exists.
    plain.close();
    for (const QString& reporter : { notExecutable, work.filePath(QStringLiteral("missing")) }) {
        SCOPED_TRACE(reporter.toStdString());
        pid_t child = 0;
        int ended = 0;
        {
            saved_crash_signals restore;
            reporter_reaper reaper;
            app->init_crash_handler(reporter);
            ended = crash_child(crash_kind::null_write, child);
            // The crashed child was already collected by crash_child(), so -1 here means that no
            // further process came from the crash.
            EXPECT_EQ(reporter_reaper::wait_reporter(), -1) << "nothing may be started";
        }
        EXPECT_EQ(ended, SIGSEGV);
    }
    // Both crashes share the database, so two reports are expected: writing one does not depend on
    // whether a reporter can be started.
    EXPECT_EQ(QDir(app->getCrashDatabaseFolderPath() + QStringLiteral("/reports"))
                  .entryList({ QStringLiteral("*.dmp") }, QDir::Files)
                  .size(),
        2);
}
