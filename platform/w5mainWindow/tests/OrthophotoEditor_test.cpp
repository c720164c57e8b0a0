/*
 * Runs the orthophoto editor on small generated pictures and checks opening, drawing, deleting,
 * image export and the report. A test builds an editor_project, show() opens the editor on it, and
 * clicks given in scene pixels go through the viewport to the active tool. Results are read from
 * two sides that must agree: the measure items under the orthophoto in the project, and the linked
 * measures in the view's scene. The last test works in the shared host window instead and puts its
 * layout back.
 */
#include <orthophoto_editor/OpenInOrthophotoEditorCommand.h>
#include <orthophoto_editor/OrthophotoEditor.h>

#include "test_controller.h"

#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/Recipe.h>

#include <OrthoPhotoViewer/BaseMeasure.h>
#include <OrthoPhotoViewer/OrthoPhotoView.h>
#include <PdfReport.h>

#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/TreeItemView.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/Distance2D.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/Units.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QImageReader>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using OrthoPhotoGraphicsItem::BaseMeasure;

// Scene pixels per metre. Dividing a length in pixels by it gives metres, and an area is divided
// by its square.
constexpr double kPpm = 50.0;

// An orthophoto item of w x h pixels (left half dark red, right half light grey) in a new project.
struct editor_project
{
    // Declared before the model so that it is destroyed after it; the project's folder exists for
    // as long as the model does.
    QTemporaryDir dir;
    TreeItemModel model;
    // Set once in the constructor and not cleared when the item is removed from the model, so do
    // not use it after that.
    OrthophotoItem* item = nullptr;

    explicit editor_project(bool blueprint = false, int w = 400, int h = 300)
    {
        // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(model.newProject(dir.filePath("site/site.lum")));
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(QColor(230, 230, 230));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w / 2; ++x)
                image.setPixel(x, y, qRgb(150, 20, 20));
        // PNG is lossless, so the exact red can be compared later in the view.
        const QString path = dir.filePath("plan.png");
        EXPECT_TRUE(image.save(path));
        Orthophoto* photo = blueprint ? new Orthoblueprint() : new Orthophoto();
        // The picture is found through this file name when the item is bound, so the file must be
        // in place by then.
        photo->getImage().setFilename(path);
        photo->setPixelResolution(w, h);
        // Kept in step with the pixel size and the scale: 400 x 300 pixels at 50 per metre are 8 x
        // 6 m.
        photo->getProjection()->setDimensions(w / kPpm, h / kPpm);
        photo->setPpm(kPpm);
        photo->setName("plan");
        item = blueprint ? new OrthoblueprintItem(photo) : new OrthophotoItem(photo);
        item->setName("plan");
        model.addItem(item);
    }
    // Wraps the record in an item and hangs it under the orthophoto. The cast is unchecked and
    // relies on addItem() returning the item it was given.
    Distance2DItem* addMeasure(Distance2D* record)
    {
        return static_cast<Distance2DItem*>(model.addItem(Distance2DItem::create(record, nullptr), item));
    }
    // Walks the direct children on each call, so the list reflects the tree as it is now. Items
    // without a record are counted too.
    QList<Distance2DItem*> measures() const
    {
        QList<Distance2DItem*> found;
        for (TreeItem* child : item->childItems())
            if (auto* m = qobject_cast<Distance2DItem*>(child))
                found << m;
        return found;
    }
};

// The finished measures in the view (a measure tool keeps its next, unfinished one there too).
QList<BaseMeasure*> drawn_measures(const OrthoPhotoView* view)
{
    // The order is the scene's stacking order, not that of creation. Callers match by
    // linkedItem(), or take front() only when a single measure is left.
    QList<BaseMeasure*> found;
    for (QGraphicsItem* g : view->scene()->items())
        if (auto* m = dynamic_cast<BaseMeasure*>(g); m && m->linkedItem())
            found << m;
    return found;
}

struct editor_fixture : ::testing::Test
{
    // Being a fixture member, the editor outlives the project local to a test body, so it must
    // survive the destruction of the model it shows.
    std::unique_ptr<OrthophotoEditor> editor;

    void show(editor_project& project)
    {
        editor = std::make_unique<OrthophotoEditor>(&project.model);
        editor->resize(900, 800);
        editor->show();
        // Mapping, clicks and grabs need a window that is laid out and on screen, so the wait
        // comes before the item is bound. A failed ASSERT leaves only this helper, not the calling
        // test.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(editor.get()));
        ASSERT_TRUE(editor->bindItem(project.item));
        editor->view()->zoom1();
    }
    QWidget* viewport() const { return editor->view()->viewport(); }
    // Rounds to whole viewport pixels. Tests that need exact values map the result back with
    // mapToScene() to learn which point was really clicked.
    QPoint at(const QPointF& scene) const { return editor->view()->mapFromScene(scene); }
    void click(const QPointF& scene)
    {
        const QPoint p = at(scene);
        // The move goes first so that the tool knows the cursor's place before the button is
        // pressed, as with a real mouse.
        QMouseEvent move(QEvent::MouseMove, p, viewport()->mapToGlobal(p), Qt::NoButton, Qt::NoButton, {});
        QApplication::sendEvent(viewport(), &move);
        QTest::mouseClick(viewport(), Qt::LeftButton, {}, p);
    }
    void trigger(const char* name)
    {
        QAction* a = editor->action(QLatin1String(name));
        ASSERT_NE(a, nullptr) << name;
        // Triggering a disabled QAction silently does nothing, so without this check a test would
        // fail later with a less helpful message.
        ASSERT_TRUE(a->isEnabled()) << name;
        a->trigger();
    }
};

// The stored measures of the orthophoto are drawn when it opens; one without a record is left out.
TEST_F(editor_fixture, OpensTheOrthophotoWithItsStoredMeasures)
{
    editor_project project;
    const Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    project.addMeasure(new LinearDistance2D({ 2.0f, 0.0f }, 0.5f, LinearDistance2D::Horizontal, pose));
    project.addMeasure(new AreaMeasure2D({ { 0, 0 }, { 1, 0 }, { 1, 1 } }, { 0.5f, 0.5f }, pose));
    // The null record makes this a third measure item in the tree, while only two are expected in
    // the view.
    project.model.addItem(new LinearDistance2DItem(static_cast<QObject*>(nullptr), nullptr), project.item);
    show(project);
    EXPECT_EQ(editor->currentItem(), project.item);
    EXPECT_EQ(editor->view()->orthophoto(), project.item->getOrthophoto());
    const QList<BaseMeasure*> drawn = drawn_measures(editor->view());
    ASSERT_EQ(drawn.size(), 2);
    for (BaseMeasure* m : drawn)
        EXPECT_TRUE(m->linkedItem() && m->linkedItem()->parentItem() == project.item);
    // The picture itself: the left half's red at a pixel of the view.
    const QImage shot = editor->view()->viewport()->grab().toImage();
    // With x = 60 this lies well inside the red half, which ends at x = 200, so no blending at the
    // edge can change the colour.
    const QPoint left = at({ 60, 150 });
    EXPECT_EQ(QColor(shot.pixel(left)), QColor(150, 20, 20));
    // A plain orthophoto has no contrast settings to edit; a blueprint has.
    EXPECT_FALSE(editor->action("dialog.contrast")->isEnabled());
    // The blueprint sits in a second project, so bindItem() must also accept an item of another
    // model than the constructor's, and replace the orthophoto bound before.
    editor_project xray(true);
    ASSERT_TRUE(editor->bindItem(xray.item));
    EXPECT_TRUE(editor->action("dialog.contrast")->isEnabled());
}

TEST_F(editor_fixture, AnOrthophotoWhosePictureDoesNotReadLeavesTheEditorEmpty)
{
    editor_project project;
    // A good orthophoto is opened first, so that the empty editor below is the result of the
    // failed bind and not merely its initial state.
    show(project);
    editor_project broken;
    broken.item->getOrthophoto()->getImage().setFilename(broken.dir.filePath("missing.png"));
    EXPECT_FALSE(editor->bindItem(broken.item));
    EXPECT_EQ(editor->currentItem(), nullptr);
    EXPECT_EQ(editor->view()->orthophoto(), nullptr);
    EXPECT_FALSE(editor->action("tool.linear")->isEnabled());
    EXPECT_FALSE(editor->bindItem(nullptr));
}

// A measure drawn with the mouse becomes a project item under the orthophoto with the record of what
// was drawn; deleting it in the view takes it out of the project.
TEST_F(editor_fixture, DrawnMeasuresBecomeProjectItemsAndDeletedOnesLeaveIt)
{
    editor_project project;
    show(project);
    // Building the project may have set the flag; once cleared, only the drawn measure can set it
    // again.
    project.model.setProjectModified(false);
    trigger("tool.linear");
    EXPECT_EQ(editor->view()->currentManipulatorType(), OrthoPhotoView::LinearMeasure);
    // The first two clicks are the measured points, 200 pixels or about 4 m apart horizontally
    // although their heights differ by 20 pixels. The third finishes the measure.
    click({ 50, 200 });
    click({ 250, 180 });
    click({ 150, 60 });
    ASSERT_EQ(project.measures().size(), 1);
    Distance2DItem* stored = project.measures().front();
    auto* record = dynamic_cast<const LinearDistance2D*>(stored->distance2D());
    ASSERT_NE(record, nullptr);
    // The expected length comes from the rounded click positions, not from the numbers passed to
    // click(), or the tolerance of 1e-5 would be too tight.
    const QPointF a = editor->view()->mapToScene(at({ 50, 200 }));
    const QPointF b = editor->view()->mapToScene(at({ 250, 180 }));
    EXPECT_EQ(record->direction(), LinearDistance2D::Horizontal);
    EXPECT_NEAR(std::abs(record->anchorPoint().first), std::abs(b.x() - a.x()) / kPpm, 1e-5);
    EXPECT_TRUE(project.model.isProjectModified());
    EXPECT_FALSE(stored->name().isEmpty());

    // Three corners are followed by a click on the first one again, which closes the outline, and
    // one more inside the triangle. The new measure is expected only after all five.
    trigger("tool.area");
    for (const QPointF& p :
        { QPointF(20, 20), QPointF(120, 20), QPointF(120, 100), QPointF(20, 20), QPointF(60, 50) })
        click(p);
    ASSERT_EQ(project.measures().size(), 2);
    ASSERT_NE(dynamic_cast<const AreaMeasure2D*>(project.measures().back()->distance2D()), nullptr);
    // The triangle of the clicked pixels, in square metres.
    const QPointF p0 = editor->view()->mapToScene(at({ 20, 20 })),
                  p1 = editor->view()->mapToScene(at({ 120, 20 })),
                  p2 = editor->view()->mapToScene(at({ 120, 100 }));
    // Half the cross product of two edges: 100 * 80 / 2 = 4000 square pixels, which at 50 per
    // metre is 4000 / 2500 = 1.6 square metres.
    const double pixels
        = std::abs((p1.x() - p0.x()) * (p2.y() - p0.y()) - (p2.x() - p0.x()) * (p1.y() - p0.y())) / 2;
    EXPECT_EQ(project.measures().back()->measureText(),
        UnitsOfMeasure::instance()->format_area_suf_localized(pixels / (kPpm * kPpm)));

    // The measure to delete is found through its project item, since its position in the list says
    // nothing.
    QList<BaseMeasure*> drawn = drawn_measures(editor->view());
    for (BaseMeasure* m : drawn)
        if (m->linkedItem() == stored)
            m->setSelected(true);
    trigger("view.delete");
    ASSERT_EQ(project.measures().size(), 1);
    // Compares addresses only; stored may point to a deleted item by now and must not be
    // dereferenced.
    EXPECT_NE(project.measures().front(), stored);
    EXPECT_EQ(drawn_measures(editor->view()).size(), 1);
}

// What the project takes away is let go by the editor first: a measure removed from the tree goes from
// the view, and the orthophoto removed leaves an empty editor.
TEST_F(editor_fixture, ItemsRemovedFromTheProjectLeaveTheView)
{
    editor_project project;
    const Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    Distance2DItem* first = project.addMeasure(new AlignedDistance2D(1.0f, 0.2f, pose));
    project.addMeasure(new DepthMeasure2D(0.5f, pose));
    show(project);
    ASSERT_EQ(drawn_measures(editor->view()).size(), 2);
    // No events are processed before the next check, so the view has to drop the measure within
    // this call.
    project.model.removeItem(first);
    ASSERT_EQ(drawn_measures(editor->view()).size(), 1);
    // The one left can still be selected and deleted through the view.
    drawn_measures(editor->view()).front()->setSelected(true);
    trigger("view.delete");
    EXPECT_TRUE(project.measures().isEmpty());

    // The editor still has this orthophoto open, so it must let go of both item and picture during
    // the removal.
    project.model.removeItem(project.item);
    EXPECT_EQ(editor->currentItem(), nullptr);
    EXPECT_EQ(editor->view()->orthophoto(), nullptr);
    EXPECT_TRUE(drawn_measures(editor->view()).isEmpty());
    EXPECT_FALSE(editor->action("dialog.export")->isEnabled());
}

// The image export writes the whole orthophoto in the format of the suffix.
TEST_F(editor_fixture, ExportsTheImageInTheFormatOfItsSuffix)
{
    // A size other than the default, compared in full below, so a grab of the visible part would
    // not pass.
    editor_project project(false, 320, 200);
    show(project);
    for (const char* suffix : { "png", "tif", "jpg" }) {
        SCOPED_TRACE(suffix);
        const QString path = project.dir.filePath(QStringLiteral("out.") + QLatin1String(suffix));
        ASSERT_TRUE(editor->exportImageTo(path));
        QImageReader reader(path);
        // Qt reports "jpeg" and "tiff" for the suffixes jpg and tif. The std::string makes ==
        // compare the text and not two char pointers.
        EXPECT_EQ(reader.format(),
            QByteArray(suffix == std::string("jpg") ? "jpeg"
                    : suffix == std::string("tif")  ? "tiff"
                                                    : suffix));
        EXPECT_EQ(reader.size(), QSize(320, 200));
    }
    // Missing folders are not created; the export just returns false.
    EXPECT_FALSE(editor->exportImageTo(project.dir.filePath("no/such/folder/out.png")));
}

// Runs the external pdftotext, where "-" sends the text to standard output. If the tool cannot
// start, the expectation fails and the text is empty.
QString pdf_text(const QString& path)
{
    QProcess process;
    process.start(QStringLiteral("pdftotext"), { path, QStringLiteral("-") });
    EXPECT_TRUE(process.waitForFinished(60000));
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The report holds what was entered in the dialog and the values of the orthophoto's measures.
TEST_F(editor_fixture, TheReportHoldsTheEnteredTextsAndTheMeasures)
{
    editor_project project;
    project.addMeasure(new LinearDistance2D(
        { 2.5f, 0.0f }, 0.5f, LinearDistance2D::Horizontal, Eigen::Affine3d::Identity()));
    show(project);
    PdfReport dialog;
    // The dialog is never shown; its fields are filled through their object names, so renaming one
    // makes findChild() return null here.
    dialog.findChild<QLineEdit*>("siteNameLineEdit")->setText("North quarry");
    dialog.findChild<QLineEdit*>("companyNameLineEdit")->setText("Survey Works");
    dialog.findChild<QLineEdit*>("surveyOperatorNameLineEdit")->setText("Ana");
    dialog.findChild<QGroupBox*>("notesGroupBox")->setChecked(true);
    dialog.findChild<QPlainTextEdit*>("notesTextEdit")->setPlainText("north wall\nsouth wall");
    const QString path = project.dir.filePath("report.pdf");
    dialog.setFilename(path);
    QImage shot(200, 100, QImage::Format_RGB32);
    shot.fill(Qt::darkGreen);
    ASSERT_TRUE(editor->writeReport(dialog, shot));
    const QString text = pdf_text(path);
    // The measure's value is taken from the item and not written out, because its text follows the
    // current units. Numbering starts at 1.
    for (const QString& expected : { QStringLiteral("Survey Works"), QStringLiteral("North quarry"),
             QStringLiteral("Survey operator name: Ana."), QStringLiteral("north wall"),
             QStringLiteral("south wall"),
             QStringLiteral("Measure 1: ") + project.measures().front()->measureText() })
        EXPECT_TRUE(text.contains(expected)) << expected.toStdString() << " in\n" << text.toStdString();
    QProcess check;
    // Finding the texts does not prove that the file is well formed, so qpdf checks its structure
    // as well.
    check.start(QStringLiteral("qpdf"), { QStringLiteral("--check"), path });
    ASSERT_TRUE(check.waitForFinished(60000));
    EXPECT_EQ(check.exitCode(), 0);
    // A report that cannot be written says so.
    dialog.setFilename(project.dir.filePath("no/such/folder/report.pdf"));
    EXPECT_FALSE(editor->writeReport(dialog, shot));
}

// In the program: the command and a double-click in the project tree open the orthophoto in the
// recipe window's editor.
TEST(OrthophotoEditorHost, TheCommandAndTheTreeOpenTheOrthophotoInTheEditor)
{
    HostMainWindow* window = w5mw_test::host_window();
    ASSERT_NE(window, nullptr);
    // The editor makes its dock wider and taller; the tests after this one find the window as it was.
    struct restore_layout
    {
        HostMainWindow* window;
        QByteArray state;
        ~restore_layout()
        {
            // Runs on every way out of the test, a failed ASSERT included. The editor is closed
            // first so that its size no longer holds the dock open when the old state is restored;
            // the events then let the layout settle.
            window->recipeWindow()->closeCurrent();
            window->restoreState(state);
            QCoreApplication::processEvents();
        }
    } restore { window, window->saveState() };
    TreeItemModel* model = w5mw_test::project_tree();
    QTemporaryDir dir;
    ASSERT_TRUE(model->newProject(dir.filePath("host/host.lum")));
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkBlue);
    ASSERT_TRUE(image.save(dir.filePath("host.png")));
    auto* photo = new Orthophoto();
    photo->getImage().setFilename(dir.filePath("host.png"));
    photo->setPixelResolution(64, 48);
    photo->setPpm(20.0);
    auto* item = static_cast<OrthophotoItem*>(model->addItem(new OrthophotoItem(photo)));
    ASSERT_NE(item, nullptr);

    zk::Command* command
        = window->workspaceManager()->findCommand(OpenInOrthophotoEditorCommand::identifier_text);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->text(), QStringLiteral("Open in orthophoto editor"));
    ASSERT_NE(window->toolbox("lum.ui.toolbox.orthophotos.and.sections"), nullptr);
    EXPECT_TRUE(window->toolboxOffers("lum.ui.toolbox.orthophotos.and.sections", command->action()));
    // The command is given no item, so the selection has to be made before it is triggered.
    model->setItemSelection(item);
    command->trigger();
    auto* editor = qobject_cast<OrthophotoEditor*>(window->recipeWindow()->currentRecipy());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->currentItem(), item);

    window->recipeWindow()->closeCurrent();
    EXPECT_EQ(window->recipeWindow()->currentRecipy(), nullptr);
    // Stands for the double-click in the tree: the signal is emitted directly, without mouse
    // events.
    Q_EMIT window->projectTreeView()->itemActivated(item);
    // The same pointer as before closing, so closing hides the editor from the recipe window
    // without destroying it, and the next opening uses it again.
    EXPECT_EQ(window->recipeWindow()->currentRecipy(), editor);
    EXPECT_EQ(editor->currentItem(), item);
    // Closing the project takes the item away while the editor is open. After this, item must not
    // be dereferenced, so only the editor's own pointer is checked.
    model->closeProject();
    EXPECT_EQ(editor->currentItem(), nullptr);
}

} // namespace
