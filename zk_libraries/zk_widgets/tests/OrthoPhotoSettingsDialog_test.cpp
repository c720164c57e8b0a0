/*
 * Drives the orthophoto settings dialog through its named child widgets and checks what reaches
 * the view's settings, the signals and the labels. open() builds a picture, an item and a view,
 * and dialog() then creates the dialog on them, so open() has to run first. Values go in through
 * commit() or a widget and come out through view->settings(), a QSignalSpy or the dialog's
 * getters. The dialog deletes itself once it is closed. No event loop runs after the close, so the
 * tests deliver the pending DeferredDelete events themselves before they look at the QPointer.
 */
#include "OrthoPhotoViewer/OrthoPhotoSettingsDialog.h"
#include "OrthoPhotoViewer/OrthoPhotoView.h"

#include <W5Core/Units.h>
#include <W5Db/Items.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "dialog_driver.h"
#include "units_scope.h"

#include <gtest/gtest.h>

namespace {

template<class W> W* part(QWidget* d, const char* name)
{
    // Matches both the object name and the class W, so a widget that was renamed or changed its
    // class comes back as null. The expectation prints the name that was looked for but does not
    // stop the test.
    W* w = d->findChild<W*>(QLatin1String(name));
    EXPECT_TRUE(w) << name;
    return w;
}

// Commits a typed value as a user does: the box emits when editing ends.
void commit(QDoubleSpinBox* box, double value)
{
    // setValue() clamps to the box's range, rounds to its decimals and emits valueChanged only if
    // the stored value differs. Committing the present value is therefore silent.
    box->setValue(value);
}

// Members are destroyed in reverse order: the view goes before the item whose orthophoto it shows,
// and the folder with the picture goes last. photo is a plain alias of the object handed to item.
struct SettingsDialogFixture : ::testing::Test
{
    QTemporaryDir dir;
    std::unique_ptr<OrthophotoItem> item;
    Orthophoto* photo = nullptr;
    std::unique_ptr<OrthoPhotoView> view;

    void open(bool blueprint = false)
    {
        // The sizes agree with each other: 200 x 100 pixels over 2.0 x 1.0 m make 100 pixels per
        // metre. A test that changes one of them has to change the others too.
        QImage image(200, 100, QImage::Format_ARGB32);
        image.fill(QColor(0, 0, 0, 128));
        const QString path = dir.filePath("p.png");
        image.save(path);
        Orthophoto* p = blueprint ? new Orthoblueprint() : new Orthophoto();
        p->getImage().setFilename(path);
        p->getProjection()->setDimensions(2.0, 1.0);
        p->setPixelResolution(200, 100);
        p->setPpm(100);
        p->setBackgroundColor(QColor(10, 20, 30));
        p->setMeasureColor(QColor(200, 0, 0));
        p->set_grid_color(QColor(0, 200, 0));
        p->setGridMode(Orthophoto::Fixed);
        p->setGridStep(0.5f);
        p->setMeasurePointerScale(2.0f);
        p->setMeasureLabelScale(3.0f);
        item = std::make_unique<OrthophotoItem>(p);
        photo = p;
        view = std::make_unique<OrthoPhotoView>();
        view->resize(600, 400);
        ASSERT_TRUE(view->setOrthophoto(photo));
    }
    QPointer<OrthoPhotoSettingsDialog> dialog(bool resolution = true, bool toAll = false)
    {
        // The dialog gets the address of the view's own settings, so an edit shows in
        // view->settings() at once. The QPointer turns null when the dialog deletes itself, which
        // is how the tests observe its end.
        return new OrthoPhotoSettingsDialog(item.get(), view.get(), &view->settings(), resolution, toAll);
    }
};

TEST_F(SettingsDialogFixture, TitlesRowsAndTheResolutionBox)
{
    for (bool blueprint : { false, true }) {
        open(blueprint);
        QPointer<OrthoPhotoSettingsDialog> d = dialog(false);
        d->show();
        // isVisible() is true for a child only once its window is shown, so the checks of the
        // foreground colour row need the exposed window.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
        EXPECT_EQ(d->windowTitle(), blueprint ? "X-Ray settings" : "Orthophoto Settings");
        EXPECT_EQ(part<QGroupBox>(d, "orthophotoGroupBox")->title(), blueprint ? "X-Ray Properties" : "Orthophoto Properties");
        EXPECT_EQ(part<QWidget>(d, "buttonForegroundColor")->isVisible(), blueprint);
        EXPECT_EQ(part<QWidget>(d, "labelForegroundColor")->isVisible(), blueprint);
        auto res = part<QDoubleSpinBox>(d, "spinBoxResolution");
        EXPECT_TRUE(res->isReadOnly());
        EXPECT_FALSE(res->isEnabled());
        EXPECT_EQ(res->value(), 100.0);
        EXPECT_EQ(part<QLabel>(d, "labelPhotoSize")->text(), "200 x 100 px");
        // The orthophoto stores scales while the dialog reports metres: 2.0 x 0.05 = 0.1 for the
        // arrow and 3.0 x 0.10 = 0.3 for the text.
        EXPECT_NEAR(d->measureArrowSize(), 2.0 * 0.05, 1e-6);
        EXPECT_NEAR(d->measureTextSize(), 3.0 * 0.10, 1e-6);
        EXPECT_NEAR(d->gridStep(), 0.5, 1e-9);
        EXPECT_TRUE(part<QWidget>(d, "gridStepSpinBox")->isEnabled());
        if (qEnvironmentVariableIsSet("ORTHO_SHOTS"))
            d->grab().save(qEnvironmentVariable("ORTHO_SHOTS") + (blueprint ? "/settings_xray.png" : "/settings.png"));
        d->close();
        // Deletion by deleteLater() waits for an event loop; sending the posted DeferredDelete
        // events by hand makes it happen here.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(d.isNull()) << "deletes itself";
    }
}

TEST_F(SettingsDialogFixture, ResolutionEditsAndTheRegenerationQuestion)
{
    open();
    QPointer<OrthoPhotoSettingsDialog> d = dialog();
    QSignalSpy changed(d.data(), &OrthoPhotoSettingsDialog::settingsChanged);
    QSignalSpy saved(d.data(), &OrthoPhotoSettingsDialog::saveRequested);
    auto res = part<QDoubleSpinBox>(d, "spinBoxResolution");
    auto ok = part<QToolButton>(d, "okButton");
    EXPECT_FALSE(ok->isEnabled());
    // The box already holds 100, so this commit must count as no edit: no signal and OK still
    // disabled.
    commit(res, 100.0);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(ok->isEnabled());
    commit(res, 250.0);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(ok->isEnabled());
    // The size label follows the typed resolution: 2.0 m x 250 = 500 and 1.0 m x 250 = 250 pixels.
    // The HUD keeps 200 x 100, as the orthophoto itself is not changed before saving.
    EXPECT_EQ(part<QLabel>(d, "labelPhotoSize")->text(), "500 x 250 px");
    EXPECT_TRUE(view->HUD()->infoText().contains("200 x 100 px"));
    commit(part<QDoubleSpinBox>(d, "spinboxArrowSize"), 0.2);
    EXPECT_EQ(changed.count(), 1) << "once per series of edits";
    // The second edit reaches the view's settings although settingsChanged was not emitted again.
    EXPECT_NEAR(view->settings().arrow_size(), 0.2, 1e-9);

    QString question;
    // The answer must be arranged before the click, because click() does not return until the
    // modal box is closed. Cancel has to leave the dialog open, still modified and without a save
    // request.
    zkw_test::answer_message_box(QMessageBox::Cancel, &question);
    ok->click();
    EXPECT_TRUE(question.startsWith("The orthophoto resolution has been modified.\nIn order to apply"));
    EXPECT_FALSE(d.isNull());
    EXPECT_TRUE(d->isModified());
    EXPECT_EQ(saved.count(), 0);
    d->show();
    zkw_test::answer_message_box(QMessageBox::Save);
    ok->click();
    ASSERT_EQ(saved.count(), 1);
    // The argument of saveRequested tells whether the settings go to all orthophotos; the plain OK
    // button sends false.
    EXPECT_EQ(saved.at(0).at(0).toBool(), false);
    // result() has to be read before the deferred deletion is delivered, as the dialog is gone
    // afterwards.
    EXPECT_EQ(d->result(), QDialog::Accepted);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(d.isNull());
}

TEST_F(SettingsDialogFixture, ToAllActionsOnlyWhenOffered)
{
    open();
    for (bool offered : { false, true }) {
        QPointer<OrthoPhotoSettingsDialog> d = dialog(true, offered);
        QSignalSpy saved(d.data(), &OrthoPhotoSettingsDialog::saveRequested);
        EXPECT_EQ(part<QToolButton>(d, "okButton")->menu() != nullptr, offered);
        EXPECT_EQ(part<QToolButton>(d, "applyButton")->menu() != nullptr, offered);
        if (offered) {
            commit(part<QDoubleSpinBox>(d, "spinboxTextSize"), 0.5);
            part<QAction>(d, "actionApply_to_all")->trigger();
            ASSERT_EQ(saved.count(), 1);
            EXPECT_TRUE(saved.at(0).at(0).toBool());
            // Applying keeps the dialog open but clears its modified state, so the next commit
            // needs a new value, 0.6 after 0.5, to count as an edit.
            EXPECT_FALSE(d->isModified());
            commit(part<QDoubleSpinBox>(d, "spinboxTextSize"), 0.6);
            part<QAction>(d, "actionOk_to_all")->trigger();
            ASSERT_EQ(saved.count(), 2);
            EXPECT_TRUE(saved.at(1).at(0).toBool());
        } else {
            d->close();
        }
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(SettingsDialogFixture, CancelGivesBackTheOrthophotosOwnSettings)
{
    open();
    // Gives the application defaults a colour that differs from the orthophoto's (200, 0, 0), so
    // that a cancel restoring from the wrong source would show (1, 2, 3).
    OrthoPhotoGlobalSettings::Instance().settings().set_measure_color(QColor(1, 2, 3));
    QPointer<OrthoPhotoSettingsDialog> d = dialog();
    commit(part<QDoubleSpinBox>(d, "spinboxArrowSize"), 0.7);
    // Index 0 is the mode without a grid, which leaves the step without a meaning and disables its
    // box.
    part<QComboBox>(d, "gridModeComboBox")->setCurrentIndex(0);
    EXPECT_FALSE(part<QWidget>(d, "gridStepSpinBox")->isEnabled());
    part<QComboBox>(d, "gridModeComboBox")->setCurrentIndex(-1);  // cleared: ignored
    EXPECT_EQ(view->settings().grid_mode(), Orthophoto::None);
    d->reject();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(d.isNull());
    const OrthoPhotoSettings& s = view->settings();
    EXPECT_EQ(s.measure_color(), QColor(200, 0, 0)) << "not the application defaults";
    EXPECT_NEAR(s.arrow_size(), 0.1, 1e-6);
    EXPECT_EQ(s.grid_mode(), Orthophoto::Fixed);
    EXPECT_NEAR(s.grid_step(), 0.5, 1e-9);
}

TEST_F(SettingsDialogFixture, UnitsDefaultsAndGeometry)
{
    open();
    // Metres must be current before the dialog is built, as the box is first expected to show the
    // plain 0.1.
    zkw_test::units_scope metres(UnitsOfMeasure::Meters, UnitsOfMeasure::Degrees);
    QPointer<OrthoPhotoSettingsDialog> d = dialog();
    auto arrow = part<QDoubleSpinBox>(d, "spinboxArrowSize");
    EXPECT_NEAR(arrow->value(), 0.1, 1e-9);
    UnitsOfMeasure::instance()->setCurrLengthUnit(UnitsOfMeasure::Centimeters);
    UnitsOfMeasure::instance()->notifyChange();
    // The same length is shown in the new unit, 0.1 m as 10 cm, while measureArrowSize() keeps
    // answering in metres. The minimum stays 0.001 in whatever unit is displayed.
    EXPECT_NEAR(arrow->value(), 10.0, 1e-9);
    EXPECT_TRUE(arrow->suffix().contains("cm"));
    EXPECT_NEAR(arrow->minimum(), 0.001, 1e-12);
    EXPECT_NEAR(d->measureArrowSize(), 0.1, 1e-9);
    EXPECT_TRUE(part<QLabel>(d, "unitsLabel")->text().startsWith("cm, "));

    // "Save as default settings" writes the group, read back by configparser.
    QTemporaryDir config;
    // Sends the settings written below to a temporary folder instead of the user's own
    // configuration. setPath() affects QSettings objects created later, so it comes before the
    // click and before store.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    commit(arrow, 25.0);
    part<QPushButton>(d, "saveDefaultButton")->click();
    QSettings store;
    store.sync();
    QProcess py;
    // configparser turns option names to lower case by default, which is why the key is looked for
    // as "ppm".
    py.start("/usr/bin/python3", { "-c", "import configparser,sys;c=configparser.ConfigParser();c.read(sys.argv[1]);"
                                         "print(sorted(c['OrthophotoViewerSettings'].keys()))", store.fileName() });
    ASSERT_TRUE(py.waitForFinished(30000));
    const QString keys = QString::fromUtf8(py.readAllStandardOutput());
    EXPECT_TRUE(keys.contains("ppm")) << keys.toStdString() << py.readAllStandardError().toStdString();

    d->resize(420, 530);
    d->move(130, 140);
    d->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
    // Taken before closing, since d deletes itself. Just the size is compared with the second
    // dialog, not the position.
    const QRect before = d->geometry();
    d->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QPointer<OrthoPhotoSettingsDialog> again = dialog();
    again->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(again));
    EXPECT_EQ(again->geometry().size(), before.size());
    again->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
