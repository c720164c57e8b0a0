/*
 * Checks the cloud structuring dialog: its defaults, the clamping of its spin boxes, and the
 * interval check behind OK. The limits widget follows the manual and automatic radio buttons, yet
 * the interval check runs in both modes. Because a refusal opens a message box that blocks the
 * click, a polling timer closes the boxes and counts them. Cancel is shown to skip the check
 * altogether.
 */
#include "CloudStructurerDialog.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>

#include "dialog_driver.h"

#include <gtest/gtest.h>

TEST(CloudStructurerDialog, StartsWithItsDefaultsAndManualModeEnablesTheLimits)
{
    CloudStructurerDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Cloud structuring parameters"));
    EXPECT_EQ(dialog.angularStepMult(), 30);
    QSpinBox* mult = zkw_test::named_child<QSpinBox>(dialog, "angularStepMultSpinBox");
    // Out-of-range values are clamped instead of refused: 0 becomes 1 and 5000 becomes 1000.
    mult->setValue(0);
    EXPECT_EQ(dialog.angularStepMult(), 1);
    mult->setValue(5000);
    EXPECT_EQ(dialog.angularStepMult(), 1000);
    EXPECT_FALSE(dialog.angularIntervalSpecified());
    EXPECT_EQ(dialog.fohMin(), -10);
    EXPECT_EQ(dialog.fohMax(), 10);
    EXPECT_EQ(dialog.fovMin(), -10);
    EXPECT_EQ(dialog.fovMax(), 10);
    EXPECT_TRUE(dialog.fillHoles());

    QWidget* limits = zkw_test::named_child<QWidget>(dialog, "angularIntervalsWidget");
    EXPECT_FALSE(limits->isEnabled());
    zkw_test::named_child<QRadioButton>(dialog, "manualAngleIntervalRadioButton")->setChecked(true);
    EXPECT_TRUE(limits->isEnabled());
    EXPECT_TRUE(dialog.angularIntervalSpecified());
    zkw_test::named_child<QRadioButton>(dialog, "automaticAngleIntervalRadioButton")->setChecked(true);
    EXPECT_FALSE(limits->isEnabled());
    // The limits widget is disabled again at this point, but setValue still works on it from code;
    // 400 is cut to 360.
    zkw_test::named_child<QSpinBox>(dialog, "hFovMaxSpinBox")->setValue(400);
    EXPECT_EQ(dialog.fohMax(), 360);
}

// OK checks the vertical interval first, then the horizontal one, in either mode.
TEST(CloudStructurerDialog, OkRefusesEmptyOrInvertedIntervals)
{
    // Equal bounds count as empty and are refused, as in 20 to 20. The row with 30, -30 and 50, 40
    // has both intervals wrong and must report just the vertical one. The last row shows that
    // automatic mode does not excuse an inverted interval.
    const struct
    {
        int h_min, h_max, v_min, v_max;
        bool manual;
        const char* warning; // nullptr: accepted
    } cases[] = {
        { -10, 10, -10, 10, false, nullptr },
        { -180, 180, -45, 90, true, nullptr },
        { -10, 10, 20, 20, true, "The minimum vertical angle cannot be bigger than or equal to the maximum." },
        { 20, 20, -10, 10, true, "The minimum horizontal angle cannot be bigger than or equal to the maximum." },
        { 30, -30, 50, 40, true, "The minimum vertical angle cannot be bigger than or equal to the maximum." },
        { 30, -30, -10, 10, false, "The minimum horizontal angle cannot be bigger than or equal to the maximum." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.h_min << " " << c.h_max << " " << c.v_min << " " << c.v_max);
        CloudStructurerDialog dialog;
        zkw_test::named_child<QRadioButton>(dialog, c.manual ? "manualAngleIntervalRadioButton" : "automaticAngleIntervalRadioButton")
            ->setChecked(true);
        zkw_test::named_child<QSpinBox>(dialog, "hFovMinSpinBox")->setValue(c.h_min);
        zkw_test::named_child<QSpinBox>(dialog, "hFovMaxSpinBox")->setValue(c.h_max);
        zkw_test::named_child<QSpinBox>(dialog, "vFovMinSpinBox")->setValue(c.v_min);
        zkw_test::named_child<QSpinBox>(dialog, "vFovMaxSpinBox")->setValue(c.v_max);
        dialog.show();
        // Every box that shows is counted and closed, so a second warning cannot block the press.
        int boxes = 0;
        QString text;
        // A warning runs its own event loop inside the click, and this timer keeps firing there.
        // Without a warning the click returns before a tick is handled, so the count stays 0.
        QTimer closer;
        closer.setInterval(10);
        QObject::connect(&closer, &QTimer::timeout, [&boxes, &text] {
            // The visibility test keeps a box that has already been closed from being counted
            // twice.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box && box->isVisible()) {
                ++boxes;
                text = box->text();
                EXPECT_EQ(box->windowTitle(), QStringLiteral("Inconsistent angles"));
                box->accept();
            }
        });
        closer.start();
        // By the time this returns, any warnings have been shown and closed, so the counter and
        // text are final.
        zkw_test::named_child<QPushButton>(dialog, "okButton")->click();
        closer.stop();
        if (c.warning) {
            EXPECT_EQ(boxes, 1) << "one warning per press";
            EXPECT_EQ(text, QString::fromUtf8(c.warning));
            EXPECT_TRUE(dialog.isVisible()) << "the dialog stays open";
        } else {
            EXPECT_EQ(boxes, 0);
            EXPECT_FALSE(dialog.isVisible());
            // Being hidden is not proof enough, as a rejected dialog is hidden too; the result
            // code tells them apart.
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
        }
    }
}

TEST(CloudStructurerDialog, CancelRejectsWithoutChecking)
{
    CloudStructurerDialog dialog;
    // A vertical interval of 20 to 20 would make OK refuse, so a rejection without a warning shows
    // that Cancel does not check.
    zkw_test::named_child<QSpinBox>(dialog, "vFovMinSpinBox")->setValue(20);
    zkw_test::named_child<QSpinBox>(dialog, "vFovMaxSpinBox")->setValue(20);
    // A zero timer fires once exec() has started its event loop, so the click reaches a dialog
    // that is already running.
    QTimer::singleShot(0, &dialog, [&dialog] { zkw_test::named_child<QPushButton>(dialog, "cancelButton")->click(); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
}
