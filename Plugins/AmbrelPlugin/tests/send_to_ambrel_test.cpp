// The send-to-desktop panel: its checks, list and workspace choice, the admission questions, the
// export into a real workspace folder, and the grid split down to the saved slice clouds.
#include "AmbrelPlugin.h"
#include "AmbrelProject.h"
#include "SendToAmbrelTool.h"
#include "SendToAmbrelToolForm.h"
#include "ambrel_test_support.h"
#include "cloud_grid_split.h"
#include "dialog_driver.h"

#include "DoubleAdaptedLineEdit.h"
#include "TripletCoordinatesWidget.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/Recipe.h>

#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/manipulator_3d.hpp>
#include <zk_graphics/screen_selection.hpp>

#include <W5Db/Items/FrameItems.h>
#include <W5Db/Items/GroupItems.h>
#include <W5Db/Items/ModelItems.h>
#include <W5Db/Items/TrajectoryItems.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/ColorType.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Pose.h>
#include <W5Core/UCS.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QThreadPool>
#include <QtCore/QTimer>
#include <QtWidgets/QAction>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include <random>

namespace {

using zkw_test::answer_message_box;
using zkw_test::click_message_box_button;

// Describes a cloud for add_cloud to build. The points are local to the cloud, and position
// becomes the translation of its pose. An empty colourLayer leaves the colour layer out.
struct cloud_spec
{
    std::vector<Eigen::Vector3f> points;
    bool normals = true;
    QString colourLayer = layername::COLOR;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// Shared ground of the panel tests: clouds are written as real files, workspaces as real folders,
// and exported files are read back with jq. The members dir, model, manager and plugin are
// inherited.
class SendToAmbrelTest : public ambrel_test::plugin_project_test
{
protected:
    void SetUp() override
    {
        // The override hides the base version from the test framework, so without this explicit
        // call the base set-up would not run.
        plugin_project_test::SetUp();
        plugin->initCommands(manager);
    }

    // A saved cloud of the project, placed at the position.
    UnstructuredPointCloudItem* add_cloud(const QString& name, const cloud_spec& spec)
    {
        // The file name comes from the cloud's name, so a test that uses a name twice would write
        // over its own earlier file.
        const QString path = dir.filePath(QStringLiteral("site/%1.rup").arg(name));
        {
            // The inner scope ends the life of this object before addModel opens the path, so the
            // project item gets its data from the saved file and not from this instance.
            UnstructuredPointCloud cloud;
            cloud.setFilePath(path);
            const auto n = static_cast<std::uint32_t>(spec.points.size());
            cloud.resize(n);
            for (std::uint32_t i = 0; i < n; ++i)
                for (int k = 0; k < 3; ++k)
                    cloud.points()[3 * i + k] = spec.points[i][k];
            // The INCLINATION layer carries the normals as three floats per point. Index 2 of each
            // triple is 1, so each normal is (0, 0, 1).
            if (spec.normals) {
                auto* layer = cloud.addColor(new ColorType(layername::INCLINATION, QStringLiteral("3f")));
                layer->allocateData(n);
                auto* v = static_cast<float*>(layer->readData());
                for (std::uint32_t i = 0; i < 3 * n; ++i)
                    v[i] = i % 3 == 2 ? 1.0f : 0.0f;
            }
            if (!spec.colourLayer.isEmpty()) {
                auto* layer = cloud.addColor(new ColorType(spec.colourLayer, QStringLiteral("3b")));
                layer->allocateData(n);
                auto* c = static_cast<std::uint8_t*>(layer->readData());
                // The bytes differ from one another by wrapping at 256: index 23 gives 253, and
                // index 24 gives 264, stored as 8.
                for (std::uint32_t i = 0; i < 3 * n; ++i)
                    c[i] = static_cast<std::uint8_t>(i * 11);
            }
            // This layer is there to be left behind: the split test expects that its slices have
            // no layer called "Extra". Its values are not set, as no test reads them.
            auto* extra = cloud.addColor(new ColorType(QStringLiteral("Extra"), QStringLiteral("1f")));
            extra->allocateData(n);
            // The coordinates were written straight into the array, so the count of valid points
            // and the box are computed afterwards, before the file is saved.
            cloud.recompute_num_valid_points();
            cloud.computeBoundingBox();
            Eigen::Affine3d pose = Eigen::Affine3d::Identity();
            pose.translation() = spec.position;
            cloud.setModelView(zk::Pose(pose));
            EXPECT_TRUE(cloud.save(true));
        }
        auto* item = qobject_cast<UnstructuredPointCloudItem*>(model->addModel(path));
        // An ASSERT macro returns without a value and does not compile in a function that returns
        // a pointer. A failure is recorded here, null is returned, and the calling test has to
        // stop on it.
        EXPECT_NE(item, nullptr) << path.toStdString();
        if (item) {
            item->setName(name);
            item->load();
            EXPECT_TRUE(item->getUpc()->save(false));
        }
        return item;
    }

    // Two corner points: the cloud's box runs from lo to hi around its origin.
    static cloud_spec box_cloud(const Eigen::Vector3f& lo, const Eigen::Vector3f& hi, bool normals = true)
    {
        cloud_spec spec;
        // The midpoint makes three points without widening the box. For lo (-2, -2, 0) and hi (2,
        // 2, 1) it is (0, 0, 0.5). The duplicate test relies on the count of 3.
        spec.points = { lo, hi, 0.5f * (lo + hi) };
        spec.normals = normals;
        return spec;
    }

    // A desktop workspace of version 2.5 in the folder above the project, where the panel finds it.
    QString write_workspace(const char* lastId = "41")
    {
        // The value goes in without quotes, so the file starts with the JSON number 41. The export
        // writes a string, which lets the tests tell an untouched file from a rewritten one.
        ambrel_test::write_file(dir.filePath("ws_info.json"),
            QStringLiteral("{\"WorkspaceManager\": {\"skeldDesktopVersion\": \"2.5.0.0\", \"databaseVersion\": "
                           "\"2.0\", \"lastId\": %1}}")
                .arg(QLatin1String(lastId))
                .toUtf8());
        // The canonical path has symbolic links resolved. Tests compare it as text with
        // panel.project(), where two spellings of the same folder would not be equal.
        return QFileInfo(dir.path()).canonicalFilePath();
    }

    // Two pixmaps loaded from the same resource are separate objects, so the pixels are compared
    // as images. A label without a pixmap counts as not showing the image.
    static bool shows(QLabel* label, const char* image)
    {
        return label->pixmap() && label->pixmap()->toImage() == QPixmap(QString::fromLatin1(image)).toImage();
    }

    // Runs the jq program on a file and returns its output on one line, thanks to -c. Strings keep
    // their JSON quotes, so the number 41 reads as 41 and the string as "43" with its quotes. An
    // error exit gives a marker text that equals no expected value.
    static QString jq(const QString& filter, const QString& file)
    {
        QProcess p;
        p.start(QStringLiteral("jq"), { QStringLiteral("-c"), filter, file });
        p.waitForFinished();
        return p.exitCode() == 0 ? QString::fromUtf8(p.readAllStandardOutput()).trimmed()
                                 : QStringLiteral("<jq failed>");
    }

    // The names are sorted, so the order of the entries in the widget does not matter, and
    // expected lists have to be written in sorted order.
    static QStringList listed(SendToAmbrelTool& panel)
    {
        QStringList names;
        for (int i = 0; i < panel.form()->cloudList->count(); ++i)
            names << panel.form()->cloudList->item(i)->text();
        names.sort();
        return names;
    }
};

} // namespace

// Each check at its bound: the box extent 200, the inner box's edge a sixth of the width in from the
// side (at any height), and 100000 from the UCS origin.
TEST_F(SendToAmbrelTest, ReadinessChecksAtTheirBounds)
{
    SendToAmbrelTool panel;
    // Each row breaks at most one rule, so a wrong result points at one check. The flags stand in
    // the order normals, size, origin, UCS. For the inner edge, a box from -1 to 5 is 6 wide, and
    // -1 + 6 / 6 = 0 puts the origin exactly on it; starting at -0.99 moves the edge to 0.01 and
    // leaves the origin outside. The rows that are 200 tall lie wholly below z = 0 and still pass
    // the origin check, because height does not count there.
    const struct
    {
        const char* name;
        Eigen::Vector3f lo, hi;
        Eigen::Vector3d position;
        bool normals, size, origin, ucs;
    } cases[] = {
        { "200 wide", { -100.f, -1.f, 0.f }, { 100.f, 1.f, 1.f }, Eigen::Vector3d::Zero(), true, true, true, true },
        { "just over 200", { -100.f, -1.f, 0.f }, { 100.0002f, 1.f, 1.f }, Eigen::Vector3d::Zero(), true, false, true, true },
        { "200 tall", { -1.f, -1.f, -250.f }, { 1.f, 1.f, -50.f }, Eigen::Vector3d::Zero(), true, true, true, true },
        { "taller", { -1.f, -1.f, -250.f }, { 1.f, 1.f, -49.99f }, Eigen::Vector3d::Zero(), true, false, true, true },
        { "origin on the inner edge", { -1.f, -3.f, 10.f }, { 5.f, 3.f, 20.f }, Eigen::Vector3d::Zero(), true, true, true, true },
        { "origin just outside", { -0.99f, -3.f, 10.f }, { 5.01f, 3.f, 20.f }, Eigen::Vector3d::Zero(), true, true, false, true },
        { "origin outside in y", { -3.f, 0.5f, 0.f }, { 3.f, 6.f, 1.f }, Eigen::Vector3d::Zero(), true, true, false, true },
        { "100000 from the UCS", { -1.f, -1.f, 0.f }, { 1.f, 1.f, 1.f }, { 100000.0, 0.0, 0.0 }, true, true, true,
            true },
        { "farther", { -1.f, -1.f, 0.f }, { 1.f, 1.f, 1.f }, { 0.0, 0.0, -100000.01 }, true, true, true, false },
        { "no normals", { -1.f, -1.f, 0.f }, { 1.f, 1.f, 1.f }, Eigen::Vector3d::Zero(), false, true, true, true },
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_spec spec = box_cloud(c.lo, c.hi, c.normals);
        spec.position = c.position;
        // The running number gives each row a file of its own, since add_cloud derives the path
        // from the name.
        UnstructuredPointCloudItem* item = add_cloud(QStringLiteral("check%1").arg(k++), spec);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(panel.checkCloudNormals(item), c.normals);
        EXPECT_EQ(panel.checkCloudSize(item), c.size);
        EXPECT_EQ(panel.checkCloudOrigin(item), c.origin);
        EXPECT_EQ(panel.checkCloudUcs(item), c.ucs);
        // The combined check has to be the conjunction of the four, so one failing rule is enough
        // to fail the cloud.
        EXPECT_EQ(panel.checkCloud(item), c.normals && c.size && c.origin && c.ucs);
    }
}

// The list, the check area and the export button follow the admitted clouds and the chosen workspace.
TEST_F(SendToAmbrelTest, ListChecksAndWorkspaceChoice)
{
    UnstructuredPointCloudItem* good = add_cloud("good", box_cloud({ -2.f, -2.f, 0.f }, { 2.f, 2.f, 1.f }));
    // This cloud breaks two rules: it has no normals, and its box from 5 to 9 does not contain the
    // origin. Its size and its distance from the UCS stay within bounds.
    UnstructuredPointCloudItem* bad = add_cloud("bad", box_cloud({ 5.f, 5.f, 0.f }, { 9.f, 9.f, 1.f }, false));
    ASSERT_TRUE(good && bad);
    {
        // No workspace beside the project: none is chosen and the browse button stays.
        SendToAmbrelTool panel;
        Ui::SendToAmbrelTool* ui = panel.form();
        EXPECT_EQ(panel.windowTitle(), "Send to Ambrel Desktop");
        EXPECT_EQ(ui->ambrelProjectNameLabel->text(), "(No project selected)");
        EXPECT_TRUE(shows(ui->ambrelProjectIcon, ":/images/exclamation-mark.png"));
        EXPECT_FALSE(ui->ambrelProjectBrowseButton->isHidden());
        EXPECT_TRUE(panel.project().isNull());

        EXPECT_FALSE(panel.itemAccepted()) << "nothing selected";
        // A UCS is a valid selection for the tool but not something to export: the call succeeds
        // and the set of admitted clouds stays empty.
        manager->projectSelectionModel()->setSelectedItems(QList<TreeItem*> { model->get_current_ucs() });
        EXPECT_TRUE(panel.itemAccepted()) << "an object, though no cloud";
        EXPECT_TRUE(panel.admittedIds().isEmpty());
        manager->projectSelectionModel()->setSelectedItems(QList<TreeItem*> { good, bad });
        EXPECT_TRUE(panel.itemAccepted());
        EXPECT_EQ(listed(panel), (QStringList { "bad", "good" }));
        EXPECT_FALSE(ui->exportButton->isEnabled()) << "no workspace";

        // The failing cloud is bold red; without a current entry every icon shows the check mark.
        for (int i = 0; i < ui->cloudList->count(); ++i) {
            QListWidgetItem* entry = ui->cloudList->item(i);
            const bool failing = entry->text() == "bad";
            EXPECT_EQ(entry->font().bold(), failing);
            EXPECT_EQ(entry->foreground().color() == QColor(Qt::red), failing);
            // The entry carries the project ID of its cloud, which links a row of the list to the
            // item without relying on the name.
            EXPECT_EQ(entry->data(Qt::UserRole).toUInt(), failing ? bad->getID() : good->getID());
        }
        ui->cloudList->setCurrentItem(nullptr);
        // The list reports no change when there was no current entry to begin with, so the handler
        // is called directly to bring the check area up to date.
        panel.cloudList_selected();
        EXPECT_FALSE(ui->gridWidget->isEnabled());
        for (QLabel* icon : { ui->cloudNormalsStatusIcon, ui->cloudSizeStatusIcon, ui->cloudOriginStatusIcon,
                 ui->cloudUcsStatusIcon })
            EXPECT_TRUE(shows(icon, ":/images/checkmark.png")) << icon->objectName().toStdString();
        // The order of the list is not fixed by this test, so the row is looked up by its text.
        // Making it current is enough here: the icons follow without a call to the handler.
        for (int i = 0; i < ui->cloudList->count(); ++i)
            if (ui->cloudList->item(i)->text() == "bad")
                ui->cloudList->setCurrentRow(i);
        EXPECT_TRUE(ui->gridWidget->isEnabled());
        EXPECT_TRUE(shows(ui->cloudNormalsStatusIcon, ":/images/exclamation-mark.png"));
        EXPECT_TRUE(shows(ui->cloudOriginStatusIcon, ":/images/exclamation-mark.png"));
        EXPECT_TRUE(shows(ui->cloudSizeStatusIcon, ":/images/checkmark.png"));
        EXPECT_TRUE(ui->preprocessCloudButton->isEnabled());

        // A folder that is no workspace of 2.3 or later chooses none.
        panel.setProject(dir.filePath("site"));
        EXPECT_TRUE(panel.project().isNull());
        const QString workspace = write_workspace();
        panel.setProject(workspace);
        EXPECT_EQ(panel.project(), workspace);
        EXPECT_EQ(ui->ambrelProjectNameLabel->text(), QFileInfo(workspace).baseName());
        EXPECT_TRUE(ui->exportButton->isEnabled());
        // Replaces the workspace file in place, so the same path that was accepted a moment ago is
        // now refused on its version. The next call of write_workspace restores version 2.5.
        ambrel_test::write_file(dir.filePath("ws_info.json"),
            "{\"WorkspaceManager\": {\"skeldDesktopVersion\": \"2.2.9.0\", \"lastId\": 1}}");
        panel.setProject(workspace);
        EXPECT_TRUE(panel.project().isNull()) << "older than 2.3";
        EXPECT_FALSE(ui->exportButton->isEnabled());
        write_workspace();
        panel.setProject(workspace);

        // A cloud deleted from the project leaves the list and the set at the next refresh.
        const quint32 goodId = good->getID();
        model->removeItem(good);
        good = nullptr;
        panel.refreshButton_clicked();
        EXPECT_EQ(listed(panel), QStringList { "bad" });
        EXPECT_FALSE(panel.admittedIds().contains(goodId));
        ui->cloudList->setCurrentRow(0);
        panel.removeCloudButton_clicked();
        EXPECT_TRUE(panel.admittedIds().isEmpty());
        // The workspace is still chosen at this point, so it is the empty list that disables the
        // button.
        EXPECT_FALSE(ui->exportButton->isEnabled());
    }
    // A workspace beside the project is taken at once and the browse button goes.
    SendToAmbrelTool panel;
    EXPECT_FALSE(panel.project().isNull());
    EXPECT_TRUE(panel.form()->ambrelProjectBrowseButton->isHidden());
}

// A cloud sent before or inside a survey is admitted only after the user's choice.
TEST_F(SendToAmbrelTest, AdmissionOfSentAndSurveyClouds)
{
    SendToAmbrelTool panel;
    UnstructuredPointCloudItem* sent = add_cloud("sent", box_cloud({ -2.f, -2.f, 0.f }, { 2.f, 2.f, 1.f }));
    ASSERT_NE(sent, nullptr);
    sent->setHyperlink("AMBREL://site/7");

    QString question;
    // The answer has to be arranged before the call that opens the box, because a modal box blocks
    // that call until it is closed. The same order holds wherever a box is expected.
    click_message_box_button("Skip", &question);
    EXPECT_FALSE(panel.addCloud(sent));
    EXPECT_TRUE(question.contains("has already been exported to Ambrel Desktop")) << question.toStdString();
    EXPECT_EQ(sent->getHyperlink(), "AMBREL://site/7");
    EXPECT_TRUE(panel.admittedIds().isEmpty());

    click_message_box_button("Unlink Previous Export");
    EXPECT_TRUE(panel.addCloud(sent));
    // Unlinking clears the mark on the cloud itself and then admits that same cloud, while Skip
    // above left both the link and the set alone.
    EXPECT_TRUE(sent->getHyperlink().isEmpty());
    EXPECT_TRUE(panel.admittedIds().contains(sent->getID()));
    EXPECT_FALSE(panel.addCloud(sent)) << "admitted once; no question asked";

    // A link of another scheme is no mark.
    UnstructuredPointCloudItem* other = add_cloud("other", box_cloud({ -2.f, -2.f, 0.f }, { 2.f, 2.f, 1.f }));
    // The scheme is compared with its case: the lower-case link does not count as an earlier
    // export, so the cloud is admitted without a question.
    other->setHyperlink("ambrel://site/7");
    EXPECT_TRUE(panel.addCloud(other));

    // Inside a survey, also when sent: the survey question, and Move takes it out.
    auto* survey = qobject_cast<AmbrelSurveyItem*>(model->addItem(new AmbrelSurveyItem(nullptr), nullptr));
    ASSERT_NE(survey, nullptr);
    UnstructuredPointCloudItem* surveyed = add_cloud("surveyed", box_cloud({ -2.f, -2.f, 0.f }, { 2.f, 2.f, 1.f }));
    // The cloud is in a survey, carries a link and is locked, all at once. One answer is arranged,
    // and the text that arrives is the survey question, so that one takes precedence over the
    // question about an earlier export.
    ASSERT_TRUE(model->setGroup(surveyed, survey));
    surveyed->setHyperlink("AMBREL://site/8");
    surveyed->setLockState(true);
    manager->projectSelectionModel()->setSelectedItems(QList<TreeItem*> { surveyed });
    click_message_box_button("Move Cloud", &question);
    EXPECT_TRUE(panel.itemAccepted());
    EXPECT_TRUE(question.contains("is already in use in a Ambrel Survey")) << question.toStdString();
    // Move has three effects: the cloud leaves the survey in spite of its lock, loses its link,
    // and is admitted under its own ID.
    EXPECT_NE(surveyed->parentItem(), survey);
    EXPECT_TRUE(surveyed->getHyperlink().isEmpty());
    EXPECT_TRUE(panel.admittedIds().contains(surveyed->getID()));
    EXPECT_EQ(listed(panel), (QStringList { "other", "sent", "surveyed" }));

    // A duplicate takes the first free name beside the source and is admitted in its place.
    UnstructuredPointCloudItem* scan = add_cloud("scan", box_cloud({ -2.f, -2.f, 0.f }, { 2.f, 2.f, 1.f }));
    scan->setHyperlink("AMBREL://site/9");
    // Occupies the first name a copy would take. The duplicate must then become "Copy of
    // scan_v0.rup", and the bytes of this file are compared at the end to show that nothing was
    // written over it.
    ambrel_test::write_file(dir.filePath("site/Copy of scan.rup"), "taken");
    // Receives the ID of the cloud that was really admitted. After a duplication this is the copy
    // and not the cloud passed in, so a caller that goes on with its own pointer would have the
    // wrong one.
    quint32 admitted = 0;
    click_message_box_button("Duplicate Cloud");
    EXPECT_TRUE(panel.addCloud(scan, &admitted));
    auto* copy = qobject_cast<UnstructuredPointCloudItem*>(model->findItemByID(admitted));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, scan);
    EXPECT_EQ(QFileInfo(copy->getUpc()->getFilePath()).fileName(), "Copy of scan_v0.rup");
    EXPECT_TRUE(copy->getHyperlink().isEmpty());
    EXPECT_EQ(scan->getHyperlink(), "AMBREL://site/9") << "the source stays as it was";
    EXPECT_FALSE(panel.admittedIds().contains(scan->getID()));
    EXPECT_EQ(ambrel_test::read_file(dir.filePath("site/Copy of scan.rup")), QByteArray("taken"));
    ASSERT_TRUE(copy->load());
    EXPECT_EQ(copy->getUpc()->getNumPoints(), 3u);
}

// The export writes the listed clouds into the workspace, marks them, and reports what it wrote.
TEST_F(SendToAmbrelTest, ExportWritesTheCloudsAndMarksThem)
{
    const QString workspace = write_workspace("41");
    UnstructuredPointCloudItem* good = add_cloud("good", box_cloud({ -2.f, -2.f, 0.f }, { 2.f, 2.f, 1.f }));
    cloud_spec placed = box_cloud({ -3.f, -1.f, 0.f }, { 3.f, 1.f, 2.f });
    // A position away from the origin makes the exported pose recognisable: its x value of 5 is
    // looked for in the workspace file below.
    placed.position = { 5.0, -2.0, 1.5 };
    UnstructuredPointCloudItem* moved = add_cloud("moved", placed);
    // Without normals this cloud is the single problem among the three, which is what the counts
    // in the question refer to.
    UnstructuredPointCloudItem* bare = add_cloud("bare", box_cloud({ -2.f, -2.f, 0.f }, { 2.f, 2.f, 1.f }, false));
    ASSERT_TRUE(good && moved && bare);
    SendToAmbrelTool panel;
    ASSERT_EQ(panel.project(), workspace);
    // The casts give the braced list one element type, which the loop needs to deduce it.
    for (TreeItem* item : { static_cast<TreeItem*>(good), static_cast<TreeItem*>(moved), static_cast<TreeItem*>(bare) })
        ASSERT_TRUE(panel.addCloud(item));
    // The clouds were added by direct calls, so the list and the button are brought up to date
    // before the button is checked.
    panel.refreshButton_clicked();
    ASSERT_TRUE(panel.form()->exportButton->isEnabled());

    // Cancel writes nothing and loads again what was loaded.
    QString text;
    // The road's boxes are titled after the command, on one line: a line break shows as a box glyph.
    QStringList titles;
    // Works like answer_message_box but also records the window title. Title and text are read
    // before the click, since the click closes the box. Both captured targets have to outlive the
    // box.
    const auto answer_titled = [&titles](QMessageBox::StandardButton button, QString* shown) {
        zkw_test::when_modal_shows<QMessageBox>([&titles, button, shown](QMessageBox* box) {
            titles << box->windowTitle();
            *shown = box->text();
            box->button(button)->click();
        });
    };
    answer_titled(QMessageBox::Cancel, &text);
    panel.exportButton_clicked();
    EXPECT_EQ(text,
        "1 problems have been detected, and 1 of the 3 selected clouds may not be processed correctly in Ambrel "
        "Desktop.\n\nDo you want to continue regardless ignoring the problems, or skip the affected clouds?");
    // Still the bare number from write_workspace: a cancelled export has not rewritten the file.
    EXPECT_EQ(jq(".WorkspaceManager.lastId", workspace + "/ws_info.json"), "41");
    EXPECT_EQ(good->getUpc()->getStatus(), Model::Loaded);

    // Skip: the two others are written in the current UCS (the global frame here).
    click_message_box_button("Skip");
    answer_message_box(QMessageBox::Ok, &text);
    panel.exportButton_clicked();
    EXPECT_EQ(text, "2 static clouds were successfully exported to Ambrel Desktop.\n\nThe clouds come back into "
                    "this project only through an export that Ambrel Desktop makes of them.");
    const QString info = workspace + "/ws_info.json";
    // Two clouds were written, so the last ID goes from 41 to 43. The quotes show that the export
    // stores it as a string.
    EXPECT_EQ(jq(".WorkspaceManager.lastId", info), "\"43\"");
    // Sorted by jq, because the order of the entries in the file is not part of what is checked.
    EXPECT_EQ(jq("[.WorkspaceManager.pointClouds.entities.array[].pointCloud.label] | sort", info),
        "[\"good\",\"moved\"]");
    // The first 24 characters are the opening bracket, the x translation 5 with 20 decimals and
    // the separator, which shows both the value and the number format.
    EXPECT_EQ(jq(".WorkspaceManager.pointClouds.entities.array[] | select(.pointCloud.label == \"moved\") | "
                 ".pointCloud.initialPose[0:24]",
                 info),
        "\"[5.00000000000000000000;\"");
    const QString base = QFileInfo(workspace).fileName().section('.', 0, 0);
    // The link is made of the folder name up to its first dot and the new ID. The two IDs are 42
    // and 43 and this test does not fix which cloud gets which, so it compares up to the digit 4.
    EXPECT_TRUE(good->getHyperlink().startsWith(QStringLiteral("AMBREL://%1/4").arg(base)))
        << good->getHyperlink().toStdString();
    // The skipped cloud was not sent, so it must not carry the mark that would raise the question
    // about an earlier export next time.
    EXPECT_TRUE(bare->getHyperlink().isEmpty());
    EXPECT_EQ(good->getUpc()->getStatus(), Model::Loaded) << "loaded again after the run";
    EXPECT_TRUE(QFileInfo::exists(workspace + "/~ws_info.json"));
    EXPECT_FALSE(QFileInfo::exists(workspace + "/lock.txt")) << "the lock goes with the run";

    // A workspace another running program holds is refused before anything is touched.
    QProcess holder;
    // The lock file names a process by its ID, so a process that is really running is needed.
    // Waiting for its start makes sure that processId() has a value to write.
    holder.start("/bin/sleep", { "30" });
    ASSERT_TRUE(holder.waitForStarted());
    ambrel_test::write_file(workspace + "/lock.txt", QByteArray::number(holder.processId()));
    answer_message_box(QMessageBox::Ok, &text);
    panel.exportButton_clicked();
    EXPECT_EQ(text,
        "The Ambrel project couldn't be loaded. Please make sure it is not currently open in other applications and "
        "try again later.");
    // Ends the holder and removes its lock, so that the next export in this test is stopped by the
    // survey rule and not by the lock.
    holder.kill();
    holder.waitForFinished();
    QFile::remove(workspace + "/lock.txt");

    // Clouds inside a survey are never sent.
    auto* survey = qobject_cast<AmbrelSurveyItem*>(model->addItem(new AmbrelSurveyItem(nullptr), nullptr));
    UnstructuredPointCloudItem* surveyed = add_cloud("surveyed", box_cloud({ -2.f, -2.f, 0.f }, { 2.f, 2.f, 1.f }));
    // The cloud is admitted first and moved into the survey afterwards, which avoids the admission
    // question. The export therefore has to look at the group again when it runs and cannot rely
    // on the check made at admission.
    ASSERT_TRUE(panel.addCloud(surveyed));
    ASSERT_TRUE(model->setGroup(surveyed, survey));
    // With the other three gone, the surveyed cloud is the sole candidate, which gives the "1 of
    // the 1" in the warning.
    for (UnstructuredPointCloudItem* item : { good, moved, bare })
        panel.removeCloudId(item->getID());
    zk::test_support::log_capture log;
    answer_titled(QMessageBox::Ok, &text);
    panel.exportButton_clicked();
    EXPECT_EQ(text,
        "The selected point clouds are already part of a Ambrel Survey and cannot be exported as static clouds.");
    // Two boxes went through answer_titled, the cancelled question and this refusal, so two titles
    // are expected.
    EXPECT_EQ(titles, (QStringList { "Send to Ambrel Desktop", "Send to Ambrel Desktop" }));
    EXPECT_TRUE(log.contains(zk::utils::logging::log_level::user_warning,
        "1 of the 1 selected points clouds are part of a Ambrel Survey and will not be exported as static clouds."));
    // The refused export used up no ID: the value is still the one left by the successful run.
    EXPECT_EQ(jq(".WorkspaceManager.lastId", info), "\"43\"");
}

// A cloud that cannot be written is reported beside the ones that were.
TEST_F(SendToAmbrelTest, ExportReportsWrittenAndSkippedClouds)
{
    const QString workspace = write_workspace("0");
    UnstructuredPointCloudItem* good = add_cloud("good", box_cloud({ -2.f, -2.f, 0.f }, { 2.f, 2.f, 1.f }));
    UnstructuredPointCloudItem* gone = add_cloud("gone", box_cloud({ -2.f, -2.f, 0.f }, { 2.f, 2.f, 1.f }));
    ASSERT_TRUE(good && gone);
    // Unloading drops the data from memory and the next line removes the file, so nothing is left
    // from which this cloud could be written.
    gone->unload();
    ASSERT_TRUE(QFile::remove(gone->getUpc()->getFilePath()));
    SendToAmbrelTool panel;
    ASSERT_TRUE(panel.addCloud(good));
    ASSERT_TRUE(panel.addCloud(gone));
    QString text;
    answer_message_box(QMessageBox::Ok, &text);
    panel.exportButton_clicked();
    EXPECT_EQ(text, "1 static clouds were successfully exported to Ambrel Desktop; 1 could not be written (see the "
                    "log for details).\n\nThe clouds come back into this project only through an export that "
                    "Ambrel Desktop makes of them.");
    // Counting starts from 0 and the failed cloud takes no ID, so one written cloud leaves the
    // last ID at 1.
    EXPECT_EQ(jq(".WorkspaceManager.lastId", workspace + "/ws_info.json"), "\"1\"");
}

// The grid of the split: where slices start and end, which points they hold, and the parameter rules.
TEST(CloudGridSplit, GridAndParameterRules)
{
    using ambrel_split::intervals;
    // A box from (0, 0) to (25, 10), s = 10, o = 0, offsets 0: 3 columns and 2 rows.
    const ambrel_split::grid g = ambrel_split::make_grid(
        Eigen::AlignedBox3d(Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(25, 10, 1)), Eigen::Vector2d::Zero(), 10.0, 0.0);
    // Slices are centred on multiples of 10, so the split lines lie at 5 and 15. The first slice
    // is cut at the box edge 0, and the third, centred on 20, ends exactly at 25.
    EXPECT_EQ(g.xs, (intervals { { 0, 5 }, { 5, 15 }, { 15, 25 } }));
    EXPECT_EQ(g.ys, (intervals { { 0, 5 }, { 5, 10 } }));
    // The result is a half-open range of interval indices. The value 5 lies on a shared line and
    // gives {0, 2}, meaning intervals 0 and 1. The value 7 gives interval 1 alone, and 25.5 lies
    // beyond the last interval and gives the empty range {3, 3}.
    EXPECT_EQ(ambrel_split::intervals_holding(g.xs, 5.0), (std::pair<std::size_t, std::size_t> { 0, 2 }));
    EXPECT_EQ(ambrel_split::intervals_holding(g.xs, 7.0), (std::pair<std::size_t, std::size_t> { 1, 2 }));
    EXPECT_EQ(ambrel_split::intervals_holding(g.xs, 25.5), (std::pair<std::size_t, std::size_t> { 3, 3 }));
    // With overlap the bands are o wide around each split line; a far offset lands on the same grid.
    EXPECT_EQ(ambrel_split::grid_intervals(0, 25, 0, 10, 2), (intervals { { 0, 6 }, { 4, 16 }, { 14, 25 } }));
    EXPECT_EQ(ambrel_split::grid_intervals(0, 25, 1e9, 10, 2), ambrel_split::grid_intervals(0, 25, 0, 10, 2));
    EXPECT_TRUE(ambrel_split::grid_intervals(0, 25, 0, 0, 0).empty()) << "no step, no grid";

    const auto [size, overlap] = ambrel_split::default_parameters(100.0);
    // The overlap is a twentieth of the size: 12.5 / 20 = 0.625.
    EXPECT_DOUBLE_EQ(size, 12.5);
    EXPECT_DOUBLE_EQ(overlap, 0.625);
    EXPECT_EQ(ambrel_split::default_parameters(0.0), (std::pair<double, double> { 0.0, 0.0 }));

    const struct
    {
        // Inputs first, then the expected values. For an extent of 100 the size is held between 5
        // and 50, and the overlap between 0 and a fifth of the size that results. An offset moves
        // by whole sizes, as the grid repeats: 13 becomes 3 for a size of 10.
        double extent, size, overlap, x, y;
        double wantSize, wantOverlap, wantX, wantY;
    } cases[] = {
        { 100, 2, 0, 0, 0, 5, 0, 0, 0 }, // below E / 20
        { 100, 80, 1, 0, 0, 50, 1, 0, 0 }, // above E / 2
        { 100, 10, 3, 0, 0, 10, 2, 0, 0 }, // overlap above s / 5
        { 100, 10, -1, 0, 0, 10, 0, 0, 0 },
        { 100, 10, 2, 4.5, 13, 10, 2, 4.5, 3 }, // 4.5 wraps to -5.5 and back, and stays
        { 100, 10, 2, -4000.5, 1e12, 10, 2, -0.5, 0 },
        { 0, 0, 0, 3, 3, 0, 0, 3, 3 }, // no extent: left alone, never a hang
    };
    for (const auto& c : cases) {
        // The parameters are corrected in place through references, so each row is copied before
        // the call.
        double s = c.size, o = c.overlap, x = c.x, y = c.y;
        ambrel_split::clamp_parameters(c.extent, s, o, x, y);
        EXPECT_DOUBLE_EQ(s, c.wantSize);
        EXPECT_DOUBLE_EQ(o, c.wantOverlap);
        EXPECT_NEAR(x, c.wantX, 1e-6);
        // The looser bound is for the offset 1e12: doubles of that magnitude are about 1.2e-4
        // apart, so a wrapped value cannot be exact to 1e-6.
        EXPECT_NEAR(y, c.wantY, 1e-3);
    }
}

// Every point lands in exactly the slices whose closed intervals hold it in the frame, in storage
// order; a point inside a core is in one slice only, and no point of the box is lost.
TEST(CloudGridSplit, SlicesPartitionThePointsAsTheOverlapAllows)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-40.f, 60.f);
    std::vector<float> points(3 * 20000);
    for (float& v : points)
        v = coordinate(random);
    // Grid lines are hit exactly too.
    for (int i = 0; i < 100; ++i) {
        points[3 * i] = 5.0f + 10.0f * float(i % 5);
        points[3 * i + 1] = 1.0f;
    }
    Eigen::Affine3d frame = Eigen::Affine3d::Identity();
    frame.rotate(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
    // Assigning the translation sets it directly, so it is not turned by the rotation: a point is
    // first rotated by 0.3 rad and then shifted.
    frame.translation() = Eigen::Vector3d(1.5, -2.0, 3.0);
    const auto count = static_cast<std::uint32_t>(points.size() / 3);
    for (unsigned threads : { 1u, 4u }) {
        const Eigen::AlignedBox3d box = ambrel_split::frame_aligned_box(points.data(), count, frame, threads);
        // A default-constructed box is empty, and extending it point by point gives the reference
        // that both the single-threaded and the four-thread measurement must match.
        Eigen::AlignedBox3d direct;
        for (std::uint32_t i = 0; i < count; ++i)
            direct.extend(frame * Eigen::Vector3d(points[3 * i], points[3 * i + 1], points[3 * i + 2]));
        EXPECT_TRUE(box.isApprox(direct)) << threads;
    }
    const Eigen::AlignedBox3d box = ambrel_split::frame_aligned_box(points.data(), count, frame);
    for (const double overlap : { 0.0, 2.0 }) {
        SCOPED_TRACE(overlap);
        const ambrel_split::grid g = ambrel_split::make_grid(box, Eigen::Vector2d(3.0, -1.0), 10.0, overlap);
        std::uint64_t handled = 0;
        // The callback receives point indices as progress. Keeping the largest shows how far the
        // reports go: 19000 is the last multiple of 1000 below the 20000 points.
        const auto slices = ambrel_split::sort_into_slices(
            points.data(), count, frame, g, [&](std::uint64_t i) { handled = std::max(handled, i); });
        EXPECT_EQ(handled, 19000u);
        // Turns the result around, from the points of each slice to the slices of each point, so
        // that each point can be compared with its own expected list.
        std::vector<std::vector<int>> membership(count);
        for (std::size_t k = 0; k < slices.size(); ++k) {
            EXPECT_TRUE(std::is_sorted(slices[k].begin(), slices[k].end()));
            for (std::uint32_t i : slices[k])
                membership[i].push_back(static_cast<int>(k));
        }
        std::size_t single = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const Eigen::Vector3d q = frame * Eigen::Vector3d(points[3 * i], points[3 * i + 1], points[3 * i + 2]);
            // Finds the slices by testing each interval pair, bounds included. Slices are numbered
            // row by row: with n columns, column 1 of row 2 is slice 1 + 2 * n. The loops go up in
            // that number, so the list comes out sorted.
            std::vector<int> expected;
            for (std::size_t y = 0; y < g.ys.size(); ++y)
                for (std::size_t x = 0; x < g.xs.size(); ++x)
                    if (g.xs[x].first <= q.x() && q.x() <= g.xs[x].second && g.ys[y].first <= q.y()
                        && q.y() <= g.ys[y].second)
                        expected.push_back(static_cast<int>(x + y * g.xs.size()));
            std::sort(membership[i].begin(), membership[i].end());
            ASSERT_EQ(membership[i], expected) << "point " << i;
            ASSERT_FALSE(expected.empty()) << "point " << i << " fell out of every slice";
            // The bands are much narrower than the slices, so a coordinate lies in at most two
            // columns and two rows, which makes four slices at a corner.
            ASSERT_LE(expected.size(), 4u);
            single += expected.size() == 1;
        }
        // With an overlap of 2 on a size of 10, about a fifth of each axis is shared, so roughly
        // 0.8 * 0.8 = 64 percent of the points are in one slice. The bound of count - 1000 leaves
        // wide room around that.
        if (overlap == 0.0)
            EXPECT_GT(single, count - 200) << "without overlap only points on a line are shared";
        else
            EXPECT_LT(single, count - 1000);
    }
}

// The split makes one saved cloud per non-empty slice inside a new group, with the colour and normal
// layers only, and takes the source's place in the list.
// The box is measured by as many workers as the global pool allows, while the GUI thread goes on
// handling its events: a timer due before the measure fires during it, and the box is the points'.
TEST(CloudGridSplit, BoxIsMeasuredWithTheEventLoopRunning)
{
    std::vector<float> points;
    // The three moduli give each coordinate its own period, and the large number of points gives
    // the workers something to share out.
    for (int i = 0; i < 300000; ++i)
        for (const float v : { float(i % 997) * 0.01f, float(i % 491) * -0.02f, float(i % 13) })
            points.push_back(v);
    Eigen::Affine3d frame(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()));
    frame.translation() = Eigen::Vector3d(10.0, -5.0, 2.0);
    const auto count = static_cast<std::uint32_t>(points.size() / 3);
    Eigen::AlignedBox3d direct;
    for (std::uint32_t i = 0; i < count; ++i)
        direct.extend(frame * Eigen::Vector3d(points[3 * i], points[3 * i + 1], points[3 * i + 2]));

    QThreadPool* pool = QThreadPool::globalInstance();
    // The global pool belongs to the whole process, so its limit is remembered here and put back
    // at the end; otherwise later tests would run with 3 threads. The checks in the loop do not
    // return early, so the restoring line is reached.
    const int before = pool->maxThreadCount();
    for (const int limit : { 1, 3 }) {
        SCOPED_TRACE(limit);
        pool->setMaxThreadCount(limit);
        bool measuring = false;
        bool firedWhileMeasuring = false;
        // A timer of 0 ms fires once events are handled, not at once. The flag is true just for
        // the duration of the measurement, so the timer can see it set only if the measurement
        // itself lets events run.
        QTimer::singleShot(0, [&] { firedWhileMeasuring = measuring; });
        measuring = true;
        const Eigen::AlignedBox3d box = ambrel_split::frame_aligned_box(points.data(), count, frame);
        measuring = false;
        EXPECT_TRUE(firedWhileMeasuring);
        EXPECT_TRUE(box.min().isApprox(direct.min()) && box.max().isApprox(direct.max()));
        // The timer's function refers to the two flags of this pass. If it is still waiting, it
        // runs here, while they exist.
        QCoreApplication::processEvents();
    }
    pool->setMaxThreadCount(before);
}

// Follows one split from the panel's fields down to the files on disk. The source has an RGB
// layer, normals and the extra layer, so it can be seen which layers the slices take over.
TEST_F(SendToAmbrelTest, SplitMakesSavedSlicesInAGroup)
{
    cloud_spec spec;
    spec.colourLayer = layername::RGB;
    // 4 m by 2 m: a point every 0.5 m, a 2 x 1 grid with 2 m slices.
    for (int x = 0; x <= 8; ++x)
        for (int y = 0; y <= 4; ++y)
            spec.points.emplace_back(0.5f * float(x) - 2.0f, 0.5f * float(y) - 1.0f, 0.0f);
    UnstructuredPointCloudItem* scan = add_cloud("Scan", spec);
    ASSERT_NE(scan, nullptr);
    // The source is placed in a group so that the position of the new group can be checked: it has
    // to appear beside the source and not at the root.
    auto* parentGroup = model->addGroup("Site", nullptr);
    ASSERT_TRUE(model->setGroup(scan, parentGroup));
    SendToAmbrelTool panel;
    ASSERT_TRUE(panel.addCloud(scan));
    panel.refreshButton_clicked();
    panel.form()->cloudList->setCurrentRow(0);
    panel.gridSplitAction_triggered();
    ASSERT_EQ(panel.mode(), SendToAmbrelTool::SplitCloud);
    Ui::SendToAmbrelTool* ui = panel.form();
    EXPECT_EQ(ui->cloudNameLabel->text(), "Scan");
    // With an extent of 4 m these are the largest values allowed: a size of 4 / 2 = 2 and an
    // overlap of 2 / 5 = 0.4. Anything larger would be reduced and the expected slices would
    // change.
    ui->splitSizeLineEdit->setActualValue(2.0);
    ui->overlapLineEdit->setActualValue(0.4);
    ui->offsetXLineEdit->setActualValue(-1.0);
    ui->offsetYLineEdit->setActualValue(0.0);

    QString question;
    click_message_box_button("Split", &question);
    // The capture starts before the confirmation, so that it sees the messages from the beginning
    // of the split.
    zk::test_support::log_capture splitLog;
    panel.splitConfirmButton_clicked();
    EXPECT_TRUE(question.contains("This operation will create up to 6 separate point clouds")) << question.toStdString();
    // Each message of the split carries the line that says it, for the user too.
    std::map<std::string, std::set<int>> linesOf;
    // Quoted names and numbers are removed from each text, so messages that differ just in a cloud
    // name or a count fall under one key. Each key collects the source lines that its messages
    // came from.
    for (const auto& r : splitLog.records())
        if (r.file.find("SendToAmbrel") != std::string::npos && (r.level == 4 || r.level == 64))
            linesOf[std::regex_replace(r.text, std::regex(R"("[^"]*"|[0-9]+)"), "")].insert(r.line);
    ASSERT_GE(linesOf.size(), 4u) << "the split's kinds of messages";
    std::set<int> all;
    for (const auto& [start, lines] : linesOf) {
        EXPECT_EQ(lines.size(), 1u) << start;
        all.insert(lines.begin(), lines.end());
    }
    // Each kind has one line by now. If two kinds shared a line, the set of lines would be smaller
    // than the number of kinds.
    EXPECT_EQ(all.size(), linesOf.size()) << "two kinds of messages under one source line";
    EXPECT_EQ(panel.mode(), SendToAmbrelTool::None);
    // Slices centred at x = -1 and 1 (1.2 wide, the band [-0.2, 0.2] shared) in one row.
    EXPECT_EQ(listed(panel), (QStringList { "Scan - split 1_1", "Scan - split 2_1" }));
    EXPECT_FALSE(panel.admittedIds().contains(scan->getID()));
    GroupItem* group = nullptr;
    // The group is searched by name through the whole tree, and its parent is checked separately,
    // so a group made in the wrong place is found and reported as such.
    for (GroupItem* g : model->root()->findChildren<GroupItem*>())
        if (g->name() == "Scan splits")
            group = g;
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->parentItem(), parentGroup);
    std::uint32_t total = 0;
    for (quint32 id : panel.admittedIds()) {
        auto* slice = qobject_cast<UnstructuredPointCloudItem*>(model->findItemByID(id));
        ASSERT_NE(slice, nullptr);
        EXPECT_EQ(slice->parentItem(), group);
        EXPECT_FALSE(slice->getUpc()->isModified()) << "saved as it is named: nothing to ask about on unload";
        ASSERT_NE(slice->getCurrentColorType(), nullptr) << "a slice shows its colours, not white points";
        EXPECT_EQ(slice->getCurrentColorType()->getColorName(), layername::RGB);
        // Opens the slice's file as a new object, so what follows checks the data on disk and not
        // the copy the project holds. The unique_ptr owns the object; cloud is a typed view of it.
        std::unique_ptr<W5Object> stored(ObjectFactory::instance()->createObject(slice->getUpc()->getFilePath()));
        auto* cloud = qobject_cast<UnstructuredPointCloud*>(stored.get());
        ASSERT_TRUE(cloud && cloud->load());
        // The slices cover x from -2 to 0.2 and from -0.2 to 2. The first holds the columns -2,
        // -1.5, -1, -0.5 and 0, and the second starts with the column at 0 again.
        EXPECT_EQ(cloud->getNumPoints(), 25u) << "5 columns of 5 points each, the middle column in both";
        total += cloud->getNumPoints();
        EXPECT_GE(cloud->getColorIndex(layername::RGB), 0);
        EXPECT_GE(cloud->getColorIndex(layername::INCLINATION), 0);
        EXPECT_EQ(cloud->getColorIndex("Extra"), -1);
        EXPECT_EQ(cloud->getColorIndex(layername::COLOR), -1);
    }
    EXPECT_EQ(total, 45u + 5u);
    EXPECT_EQ(scan->getUpc()->getNumPoints(), 45u) << "the source is untouched";
}

// A cloud without horizontal extent, or unloaded behind the editor's back, never reaches the loops.
TEST_F(SendToAmbrelTest, SplitRefusesWhatItCannotCut)
{
    cloud_spec column;
    // Two points above each other give a box with height but no width or depth, so there is no
    // extent from which a block size could be derived.
    column.points = { { 0.f, 0.f, 0.f }, { 0.f, 0.f, 3.f } };
    UnstructuredPointCloudItem* pole = add_cloud("pole", column);
    UnstructuredPointCloudItem* wide = add_cloud("wide", box_cloud({ -10.f, -10.f, 0.f }, { 10.f, 10.f, 1.f }));
    ASSERT_TRUE(pole && wide);
    SendToAmbrelTool panel;
    QString text;
    answer_message_box(QMessageBox::Ok, &text);
    panel.openSplitCloudEditor(pole);
    EXPECT_EQ(text, "The cloud \"pole\" has no extent in X and Y and cannot be split.");
    EXPECT_EQ(panel.mode(), SendToAmbrelTool::None);

    panel.openSplitCloudEditor(wide);
    ASSERT_EQ(panel.mode(), SendToAmbrelTool::SplitCloud);
    // The cloud is unloaded while the editor is open, and splitCloud is then called directly with
    // a box that is still plausible. It has to notice the missing data by itself and return an
    // empty result.
    wide->unload();
    const auto none = panel.splitCloud(wide, model->get_current_ucs()->getUCS(),
        Eigen::AlignedBox3d(Eigen::Vector3d(-10, -10, 0), Eigen::Vector3d(10, 10, 1)), Eigen::Vector2d::Zero(), 5.0,
        0.5, nullptr);
    EXPECT_TRUE(none.empty());
    // The confirmation loads it again and splits.
    click_message_box_button("Split");
    panel.splitConfirmButton_clicked();
    EXPECT_EQ(panel.mode(), SendToAmbrelTool::None);
    EXPECT_FALSE(panel.admittedIds().isEmpty());
}

// UCSs made from a cloud are named in turn and become current; a UCS changed anywhere is followed by
// the checks and by the open split editor, whose box is rebuilt in it.
TEST_F(SendToAmbrelTest, ExportUcsIsGeneratedChosenAndFollowed)
{
    cloud_spec far = box_cloud({ -30.f, -10.f, 0.f }, { 30.f, 10.f, 1.f });
    // A distance of 250000 is beyond the limit of 100000, so the cloud fails the UCS check until a
    // UCS is made near it.
    far.position = { 250000.0, 10.0, 0.0 };
    UnstructuredPointCloudItem* item = add_cloud("far", far);
    ASSERT_NE(item, nullptr);
    SendToAmbrelTool panel;
    ASSERT_TRUE(panel.addCloud(item));
    panel.refreshButton_clicked();
    Ui::SendToAmbrelTool* ui = panel.form();
    ui->cloudList->setCurrentRow(0);
    EXPECT_FALSE(panel.checkCloudUcs(item));
    EXPECT_TRUE(shows(ui->cloudUcsStatusIcon, ":/images/exclamation-mark.png"));

    panel.openSplitCloudEditor(item);
    ASSERT_EQ(panel.mode(), SendToAmbrelTool::SplitCloud);
    // E = 60: c = 1, n = 8.5, block 8.5 m, overlap 0.425 m.
    EXPECT_NEAR(ui->splitSizeLineEdit->actualValue(), 8.5, 1e-9);
    // A valid value other than the default, as half the extent is 30. It makes the return to 8.5
    // after the new UCS visible; without it, an editor that kept its old fields would pass too.
    ui->splitSizeLineEdit->setActualValue(20.0);

    ui->generateUcsAction->trigger();
    UCSItem* first = model->get_current_ucs();
    EXPECT_EQ(first->name(), "UCS from Ambrel Export");
    EXPECT_TRUE(first->getDrawCoordinateFrame());
    // The generated UCS takes over the rotation of the cloud, so that the two are aligned.
    EXPECT_TRUE(first->getUCS()->getModelView().getLocalRotationMatrix().isApprox(
        item->getUpc()->getModelView().getLocalRotationMatrix()));
    EXPECT_EQ(ui->ucsNameLabel->text(), "UCS from Ambrel Export");
    EXPECT_TRUE(panel.checkCloudUcs(item));
    EXPECT_EQ(panel.mode(), SendToAmbrelTool::SplitCloud) << "the editor was opened again";
    EXPECT_NEAR(ui->splitSizeLineEdit->actualValue(), 8.5, 1e-9) << "with its defaults";
    // The list was rebuilt for the new UCS: a cloud is chosen again before each generation.
    ui->cloudList->setCurrentRow(0);
    // The plain name is still in use by the first UCS, so the second gets the suffix (1). Once the
    // first is renamed, the third can have the plain name although (1) still exists.
    ui->generateUcsAction->trigger();
    EXPECT_EQ(model->get_current_ucs()->name(), "UCS from Ambrel Export (1)");
    first->setName("renamed");
    ui->cloudList->setCurrentRow(0);
    ui->generateUcsAction->trigger();
    EXPECT_EQ(model->get_current_ucs()->name(), "UCS from Ambrel Export") << "the plain name is free again";

    // Another tool makes the global frame current: the panel follows without being asked.
    panel.closeSplitCloudEditor();
    UCSItem* global = nullptr;
    // The global frame is found by its type, since each GCSItem is also a UCSItem and is returned
    // by the same search.
    for (UCSItem* ucs : model->root()->findChildren<UCSItem*>())
        if (qobject_cast<GCSItem*>(ucs))
            global = ucs;
    ASSERT_NE(global, nullptr);
    // Set on the model and not through the panel, so the label and the icon below change only if
    // the panel listens to the model. In the global frame the cloud is 250000 away again.
    model->set_current_ucs(global);
    EXPECT_EQ(ui->ucsNameLabel->text(), global->name());
    ui->cloudList->setCurrentRow(0);
    EXPECT_TRUE(shows(ui->cloudUcsStatusIcon, ":/images/exclamation-mark.png"));
}

// The new origin starts at the ground of the box, stays inside the box whatever is typed, and the
// recompute moves the origin there while every point keeps its place in space.
TEST_F(SendToAmbrelTest, GroundLevelOriginStaysInTheBoxAndKeepsThePoints)
{
    // With the position added, this box runs in space from 90 to 130 in x, 46 to 56 in y and 9 to
    // 37 in z. The expected values below follow from these limits.
    cloud_spec spec = box_cloud({ -10.f, -4.f, 2.f }, { 30.f, 6.f, 30.f });
    spec.position = { 100.0, 50.0, 7.0 };
    UnstructuredPointCloudItem* item = add_cloud("site scan", spec);
    cloud_spec tall = box_cloud({ -1.f, -1.f, -3.f }, { 1.f, 1.f, 40.f });
    UnstructuredPointCloudItem* tower = add_cloud("tower", tall);
    ASSERT_TRUE(item && tower);
    SendToAmbrelTool panel;
    Ui::SendToAmbrelTool* ui = panel.form();
    const auto shown = [&] { return Eigen::Vector3d(ui->originTripletWidget->actualXYZ()); };

    panel.openGroundLevelSelector(tower);
    ASSERT_EQ(panel.mode(), SendToAmbrelTool::GroundLevelSelector);
    EXPECT_TRUE(shown().isApprox(Eigen::Vector3d::Zero(), 1e-9)) << "z0 = 0 lies inside [-3, 40]";
    // An offset of 50 from z = 0 would end above the box. The point moves down to the bottom at -3
    // and the offset is cut to the box height, 40 - (-3) = 43, so that the new origin is at 40.
    ui->groundOffsetLine->setActualValue(50.0);
    Eigen::Vector4d n = panel.groundLevelOrigin();
    EXPECT_DOUBLE_EQ(ui->groundOffsetLine->actualValue(), 43.0) << "no higher than the box";
    EXPECT_NEAR(n.z(), 40.0, 1e-9) << "from P moved to the bottom, 43 m up is the top";
    EXPECT_NEAR(shown().z(), -3.0, 1e-9);

    panel.openGroundLevelSelector(item);
    ASSERT_EQ(panel.mode(), SendToAmbrelTool::GroundLevelSelector);
    EXPECT_EQ(ui->cloudNameLabel3->text(), "site scan");
    EXPECT_TRUE(shown().isApprox(Eigen::Vector3d(100.0, 50.0, 9.0), 1e-9)) << "the cloud-local point (0, 0, 2)";
    // The x value 500 lies outside and is pulled back to 130; 52 and 15 are inside and stay. In
    // the cloud's own coordinates this is (30, 2, 8), and the offset of 1.5 raises it to 9.5. The
    // fourth component returns the offset.
    ui->originTripletWidget->setXYZ(500.0, 52.0, 15.0);
    ui->groundOffsetLine->setActualValue(1.5);
    n = panel.groundLevelOrigin();
    EXPECT_TRUE(shown().isApprox(Eigen::Vector3d(130.0, 52.0, 15.0), 1e-9)) << "moved to the box's edge in x";
    EXPECT_TRUE(n.head<3>().isApprox(Eigen::Vector3d(30.0, 2.0, 9.5), 1e-9)) << n.transpose();
    EXPECT_DOUBLE_EQ(n.w(), 1.5);

    // Applies the cloud's pose to each point. The recompute changes both the pose and the stored
    // coordinates, so positions in space are what can be compared before and after.
    const auto global_points = [](UnstructuredPointCloud* cloud) {
        std::vector<Eigen::Vector3d> out;
        for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
            out.push_back(cloud->safeLocalToGlobal(
                Eigen::Vector3d(cloud->points()[3 * i], cloud->points()[3 * i + 1], cloud->points()[3 * i + 2])));
        return out;
    };
    // Taken now, because the recompute changes the item's cloud in place and the old positions
    // would be lost.
    const std::vector<Eigen::Vector3d> before = global_points(item->getUpc());
    QString question;
    click_message_box_button("Recompute", &question);
    panel.recomputeConfirmButton_clicked();
    EXPECT_TRUE(question.startsWith("Do you want to recompute the origin for the cloud \"site scan\"?"));
    EXPECT_EQ(panel.mode(), SendToAmbrelTool::None);
    // The new local zero is the chosen point (130, 52, 15) raised by the offset of 1.5.
    EXPECT_TRUE(item->getUpc()->safeLocalToGlobal(Eigen::Vector3d::Zero()).isApprox(Eigen::Vector3d(130.0, 52.0, 16.5), 1e-6));
    EXPECT_FALSE(item->getUpc()->isModified()) << "saved at once";
    // What was saved is the moved cloud with the points in place.
    std::unique_ptr<W5Object> stored(ObjectFactory::instance()->createObject(item->getUpc()->getFilePath()));
    auto* saved = qobject_cast<UnstructuredPointCloud*>(stored.get());
    ASSERT_TRUE(saved && saved->load());
    const std::vector<Eigen::Vector3d> after = global_points(saved);
    // The sizes are compared first and stop the test if they differ, since the loop indexes both
    // lists. The tolerance there is relative: at positions over 100 m from the origin, 1e-5 is
    // about a millimetre.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_TRUE(after[i].isApprox(before[i], 1e-5)) << i << ": " << after[i].transpose();
}

// The subset extractor keeps its toggle, its shape buttons and the 3D view's manipulator in step, and
// extracts nothing without a drawn selection.
TEST_F(SendToAmbrelTest, SubsetExtractorFollowsTheViewsSelectionMode)
{
    UnstructuredPointCloudItem* scan = add_cloud("Scan", box_cloud({ -2.f, -2.f, 0.f }, { 2.f, 2.f, 1.f }));
    UnstructuredPointCloudItem* other = add_cloud("other", box_cloud({ -2.f, -2.f, 0.f }, { 2.f, 2.f, 1.f }));
    ASSERT_TRUE(scan && other);
    auto* window = qobject_cast<HostMainWindow*>(Lum3Controller::instance()->mainWindow(0));
    ASSERT_TRUE(window && window->glScene() && window->glScene()->manipulator());
    zk::graphics::manipulator_3d* manipulator = window->glScene()->manipulator();
    using style = zk::graphics::manipulator_3d::interaction_style;
    // The lasso was the last selection tool used.
    manipulator->set_interaction_style(style::selection_lasso, true);
    // Returning to navigation leaves the lasso remembered as the last selection tool. The panel is
    // expected to pick it up again, so the test has to set this history before it opens the
    // extractor.
    manipulator->set_interaction_style(manipulator->get_last_navigation_used(), true);

    SendToAmbrelTool panel;
    Ui::SendToAmbrelTool* ui = panel.form();
    ASSERT_TRUE(panel.addCloud(scan));
    panel.refreshButton_clicked();
    ui->cloudList->setCurrentRow(0);
    ui->manualSplitAction->trigger();
    ASSERT_EQ(panel.mode(), SendToAmbrelTool::SubsetExtractor);
    EXPECT_EQ(ui->mainStack->currentWidget(), ui->pointSelectionPage);
    EXPECT_EQ(ui->cloudNameLabel2->text(), "Scan");
    EXPECT_EQ(manipulator->get_interaction_style(), style::selection_lasso) << "the last selection tool again";
    EXPECT_TRUE(ui->toggleSelectionButton->isChecked());
    EXPECT_TRUE(ui->lassoButton->isChecked());
    EXPECT_FALSE(ui->rectButton->isChecked());
    // The selection mode is on but nothing has been selected yet, so Extract stays off until a
    // selection is completed.
    EXPECT_FALSE(ui->extractConfirmButton->isEnabled());
    EXPECT_EQ(other->checkState(), Qt::Checked) << "opening hides nothing";

    // Back to navigation from the view (Space, a navigation tool): the panel follows.
    manipulator->set_interaction_style(manipulator->get_last_navigation_used(), true);
    EXPECT_FALSE(ui->toggleSelectionButton->isChecked());
    EXPECT_FALSE(ui->lassoButton->isEnabled());
    EXPECT_FALSE(ui->extractConfirmButton->isEnabled());
    // The other direction: the button in the panel switches the manipulator back to selection, and
    // the shape buttons become usable again.
    ui->toggleSelectionButton->click();
    EXPECT_EQ(manipulator->get_interaction_type(), zk::graphics::manipulator_3d::selection);
    EXPECT_TRUE(ui->rectButton->isEnabled());

    // A completed selection enables Extract; with nothing drawn in the view it extracts nothing.
    Q_EMIT window->glScene()->get_screen_selection()->selection_completed();
    EXPECT_TRUE(ui->extractConfirmButton->isEnabled());
    const int before = model->getModels().size();
    panel.extractConfirmButton_clicked();
    // Neither a new model nor a further admitted cloud may appear; the one that remains admitted
    // is the scan itself.
    EXPECT_EQ(model->getModels().size(), before);
    EXPECT_EQ(panel.admittedIds().size(), 1);

    // Closing has to hand the view back in navigation mode, or the user would be left with a
    // selection tool and no panel for it.
    panel.closeCloudSubsetExtractor();
    EXPECT_EQ(panel.mode(), SendToAmbrelTool::None);
    EXPECT_EQ(manipulator->get_interaction_type(), zk::graphics::manipulator_3d::navigation);
    EXPECT_EQ(ui->cloudNameLabel2->text(), "---");
}

// A duplicate the project cannot take is reported, admits nothing and leaves no copy behind.
TEST_F(SendToAmbrelTest, FailedDuplicateIsReportedAndRemoved)
{
    UnstructuredPointCloudItem* scan = add_cloud("scan", box_cloud({ -2.f, -2.f, 0.f }, { 2.f, 2.f, 1.f }));
    ASSERT_NE(scan, nullptr);
    scan->setHyperlink("AMBREL://site/3");
    // A file where the copy's data folder would go: its data cannot be copied.
    ambrel_test::write_file(dir.filePath("site/Copy of scan_data"), "not a folder");
    SendToAmbrelTool panel;
    // The number of models is kept so that a copy which was added and not taken out again would
    // show up as a difference.
    const int models = model->getModels().size();
    QString text;
    // The second answer is arranged inside the first and before its click, because the click leads
    // straight on to the report. Arranged later, it would come too late for a box that blocks.
    zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* box) {
        // The question is answered first; the report follows.
        zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* report) {
            text = report->text();
            report->accept();
        });
        // The button is found by its text, as it is a custom button of the box and has no standard
        // code to ask for.
        for (QAbstractButton* b : box->buttons())
            if (b->text() == "Duplicate Cloud")
                b->click();
    });
    EXPECT_FALSE(panel.addCloud(scan));
    EXPECT_EQ(text, "The point cloud \"scan\" could not be duplicated.");
    EXPECT_TRUE(panel.admittedIds().isEmpty());
    // The failure has to be undone completely: no model is left in the project and no .rup file on
    // disk. The file that was in the way keeps its content, and the source keeps its link.
    EXPECT_EQ(model->getModels().size(), models);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("site/Copy of scan.rup")));
    EXPECT_EQ(ambrel_test::read_file(dir.filePath("site/Copy of scan_data")), QByteArray("not a folder"));
    EXPECT_EQ(scan->getHyperlink(), "AMBREL://site/3");
}
