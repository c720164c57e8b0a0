/*
 * Drives the orthophoto export and contrast dialogs through their child widgets, found by object
 * name, and reads the outcome from the dialogs' getters, result codes and signals. Nested file
 * dialogs are answered by a handler registered beforehand, and clicks that must happen inside
 * exec() are queued with a zero timer. Help requests are caught by a URL handler, so no browser
 * opens. Visibility is checked after show(), because a child of a hidden dialog never counts as
 * visible.
 */
#include "OrthoPhotoViewer/BlueprintContrastDialog.h"
#include "OrthoPhotoViewer/OrthoPhotoExportDialogs.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "dialog_driver.h"

#include <gtest/gtest.h>

namespace {

// Saves a picture of the widget only when ORTHO_SHOTS is set. Its value is the target directory,
// which has to exist, because saving does not create it.
void shoot(QWidget* w, const QString& name)
{
    if (qEnvironmentVariableIsSet("ORTHO_SHOTS"))
        w->grab().save(qEnvironmentVariable("ORTHO_SHOTS") + "/" + name + ".png");
}

// Looks a child up by type and object name. A missing one is recorded as a failure with its name,
// and the null is still returned.
template<class W> W* part(QWidget* dialog, const char* name)
{
    W* w = dialog->findChild<W*>(QLatin1String(name));
    EXPECT_TRUE(w) << name;
    return w;
}

TEST(OrthoPhotoExportDialog, PublishingIsOfferedOnlyWhenAllowed)
{
    for (bool offered : { false, true }) {
        OrthoPhotoExportDialog d(offered);
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        EXPECT_EQ(d.windowTitle(), "Export Orthophoto");
        EXPECT_TRUE(part<QRadioButton>(&d, "radioButtonExportAsImage")->isVisible());
        EXPECT_TRUE(part<QRadioButton>(&d, "radioButtonExportAsScript")->isVisible());
        EXPECT_EQ(part<QRadioButton>(&d, "radioButtonPublishTo2DViewer")->isVisible(), offered);
        // Image export is the default whether or not publishing is offered.
        EXPECT_TRUE(d.exportAsImage());
        EXPECT_FALSE(d.exportAsScript());
        EXPECT_FALSE(d.publishTo2DViewer());
        shoot(&d, offered ? "export_publish" : "export");
        part<QRadioButton>(&d, "radioButtonExportAsScript")->click();
        EXPECT_TRUE(d.exportAsScript());
        EXPECT_FALSE(d.exportAsImage());
    }
}

TEST(OrthophotoAutocadExportDialog, OptionsAndTheUcsRule)
{
    OrthophotoAutocadExportDialog d;
    EXPECT_EQ(d.windowTitle(), "Exporting orthophoto to AutoCAD - settings");
    auto pose = part<QCheckBox>(&d, "poseToAutoCADcheckBox");
    auto ucs = part<QCheckBox>(&d, "ucsToAutoCADcheckBox");
    EXPECT_FALSE(ucs->isEnabled());
    EXPECT_TRUE(d.isCreateLayer());
    EXPECT_FALSE(d.exportDimensionStyle());
    // The UCS option depends on the pose option: turning the pose on enables it, and turning the
    // pose off both clears and disables it.
    pose->click();
    EXPECT_TRUE(ucs->isEnabled());
    ucs->click();
    EXPECT_TRUE(d.isCreateUCS());
    pose->click();
    EXPECT_FALSE(d.isCreateUCS());
    EXPECT_FALSE(ucs->isChecked());
    EXPECT_FALSE(ucs->isEnabled());
    // Checked behind a disabled box still does not count without the pose.
    ucs->setChecked(true);
    EXPECT_FALSE(d.isCreateUCS());

    part<QCheckBox>(&d, "checkBoxDimensionStyle")->setChecked(true);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    shoot(&d, "autocad");
    // The virtual scan view hides the export button and the dimension style box. The box was
    // checked just above, yet exportDimensionStyle() turns false. Switching back restores the
    // button, while the box stays hidden.
    d.setViewForVirtualScanDialog(true);
    EXPECT_FALSE(part<QPushButton>(&d, "buttonExport")->isVisible());
    EXPECT_FALSE(part<QCheckBox>(&d, "checkBoxDimensionStyle")->isVisible());
    EXPECT_FALSE(d.exportDimensionStyle());
    d.setViewForVirtualScanDialog(false);
    EXPECT_TRUE(part<QPushButton>(&d, "buttonExport")->isVisible());
    EXPECT_FALSE(part<QCheckBox>(&d, "checkBoxDimensionStyle")->isVisible());
}

TEST(OrthophotoAutocadExportDialog, ExportAsksForTheScriptAndEndsByTheAnswer)
{
    QTemporaryDir dir;
    struct case_t { bool cancel; };
    // Both answers to the file dialog end the export dialog with one closed(): cancelling rejects
    // it and leaves the path empty, choosing a file accepts it and keeps the path.
    for (const case_t c : { case_t { true }, case_t { false } }) {
        OrthophotoAutocadExportDialog d;
        d.setDefaultExportPath(dir.filePath("start.scr"));
        QSignalSpy closed(&d, &OrthophotoAutocadExportDialog::closed);
        QString title, filter;
        const QString chosen = dir.filePath("plan.scr");
        zkw_test::when_modal_shows<QFileDialog>([&](QFileDialog* f) {
            title = f->windowTitle();
            filter = f->nameFilters().join(";");
            if (c.cancel)
                f->reject();
            else
                zkw_test::type_into_file_dialog(f, chosen);
        });
        // The zero timer fires once exec() runs its event loop, so the click comes while the
        // dialog is modal. The click opens the file dialog, the handler above answers it, and only
        // then does exec() return.
        QTimer::singleShot(0, &d, [&] { part<QPushButton>(&d, "buttonExport")->click(); });
        const int result = d.exec();
        EXPECT_EQ(title, "Select orthophoto export filename");
        EXPECT_EQ(filter, "*.scr");
        EXPECT_EQ(closed.count(), 1);
        if (c.cancel) {
            EXPECT_EQ(result, QDialog::Rejected);
            EXPECT_TRUE(d.exportPath().isEmpty());
        } else {
            EXPECT_EQ(result, QDialog::Accepted);
            EXPECT_EQ(d.exportPath(), chosen);
        }
    }
    // Close: rejected, hidden, one closed().
    OrthophotoAutocadExportDialog d;
    QSignalSpy closed(&d, &OrthophotoAutocadExportDialog::closed);
    QTimer::singleShot(0, &d, [&] { part<QPushButton>(&d, "closeButton")->click(); });
    EXPECT_EQ(d.exec(), QDialog::Rejected);
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(d.isVisible());
}

TEST(OrthophotoAutocadExportDialog, ShowsInTheGivenBottomRightCorner)
{
    OrthophotoAutocadExportDialog d;
    const QPoint corner(1500, 1000);
    d.setBottomRightOnShow(corner);
    // The second round shows that the corner holds for a later show too, not just the first.
    for (int i = 0; i < 2; ++i) {
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        QApplication::processEvents();
        const QRect frame = d.frameGeometry();
        // Adds the size to the top left because QRect::bottomRight() lies one pixel short: a frame
        // from x 1000 with width 500 has its right() at 1499, while the sum gives 1500.
        EXPECT_EQ(frame.topLeft() + QPoint(frame.width(), frame.height()), corner);
        d.hide();
    }
}

// Collects https addresses passed to QDesktopServices instead of letting them open. The handler is
// registered for the whole process and called by slot name, so open() must remain a slot, and the
// destructor unregisters it before the object is gone. Being a Q_OBJECT class in a source file, it
// needs the moc include at the end.
class HelpUrls : public QObject
{
    Q_OBJECT
public:
    HelpUrls() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
    ~HelpUrls() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls.append(url); }
};

TEST(OrthophotoAutocadExportDialog, F1AndHelpOpenItsSection)
{
    HelpUrls web;
    // HelpSystem is shared by the whole process, so it is set up only if nothing has done so yet.
    // The base address may therefore differ, and the test compares just the file name.
    if (!HelpSystem::Instance().helper())
        HelpSystem::Instance().initialize(HelpSystem::Online, "https://help.example.org/v1.0/", QString());
    OrthophotoAutocadExportDialog d;
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    QTest::keyClick(&d, Qt::Key_F1);
    part<QPushButton>(&d, "helpButton")->click();
    ASSERT_EQ(web.urls.size(), 2);
    for (const QUrl& u : web.urls)
        EXPECT_EQ(u.fileName(), "OrthophotoAutocadExportDialog.html");
}

TEST(BlueprintContrastDialog, AlgorithmAndGammaCases)
{
    // Inputs first, then the radio button expected to be checked, the state and value of the gamma
    // box, and what the getters return. Gamma is limited to 16, so 20 comes back as 16. For the
    // other algorithms the box is disabled and gamma reads 8, whatever was passed. The numbers 0
    // and 9 end up as the logarithmic choice, 2.
    struct case_t { int algorithm; float gamma; const char* checked; bool boxOn; double shown; int result; float gammaOut; };
    const case_t cases[] = {
        { 3, 2.2f, "contrastRadioGamma", true, 2.2, 3, 2.2f },
        { 3, 20.0f, "contrastRadioGamma", true, 16.0, 3, 16.0f },
        { 1, 2.2f, "contrastRadioLinear", false, 8.0, 1, 8.0f },
        { 5, 2.2f, "contrastRadioNormalize", false, 8.0, 5, 8.0f },
        { 0, 2.2f, "contrastRadioLog", false, 8.0, 2, 8.0f },
        { 9, 2.2f, "contrastRadioLog", false, 8.0, 2, 8.0f },
    };
    for (const case_t& c : cases) {
        BlueprintContrastDialog d(static_cast<Orthoblueprint::contrast_algorithm>(c.algorithm), c.gamma);
        EXPECT_EQ(d.windowTitle(), "X-Ray Orthophoto Generator");
        EXPECT_TRUE(part<QRadioButton>(&d, c.checked)->isChecked()) << c.algorithm;
        auto box = part<QDoubleSpinBox>(&d, "contrastGammaSpinbox");
        EXPECT_EQ(box->isEnabled(), c.boxOn) << c.algorithm;
        EXPECT_DOUBLE_EQ(box->value(), c.shown) << c.algorithm;
        EXPECT_EQ(int(d.contrast_algorithm()), c.result);
        EXPECT_NEAR(d.gamma(), c.gammaOut, 1e-6);
    }
    BlueprintContrastDialog d(Orthoblueprint::gamma, 2.2f);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    shoot(&d, "contrast");
    // text() includes the box's prefix, which value() leaves out.
    EXPECT_EQ(part<QDoubleSpinBox>(&d, "contrastGammaSpinbox")->text(), QStringLiteral("\u03b3= 2.2"));
    part<QRadioButton>(&d, "contrastRadioEqualize")->click();
    EXPECT_FALSE(part<QDoubleSpinBox>(&d, "contrastGammaSpinbox")->isEnabled());
    EXPECT_EQ(d.gamma(), 8.0f);
    EXPECT_EQ(d.contrast_algorithm(), Orthoblueprint::equalization);
    part<QRadioButton>(&d, "contrastRadioGamma")->click();
    EXPECT_TRUE(part<QDoubleSpinBox>(&d, "contrastGammaSpinbox")->isEnabled());
    // The 2.2 returns after the detour through equalization, so the 8 reported meanwhile does not
    // overwrite the chosen gamma.
    EXPECT_NEAR(d.gamma(), 2.2f, 1e-6);
}

} // namespace

#include "OrthoPhotoDialogs_test.moc"
