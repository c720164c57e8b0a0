/*
 * Checks that the up vector choice carries over from one dialog to the next and that F1 opens the
 * dialog's help page. The dialogs run in a fixed order, each expecting the choice its predecessor
 * left: Y at first, then best fit, then Z. Help requests end in a URL handler that records them.
 */
#include "HelpSystem.h"
#include "UpVectorDialog.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include "dialog_driver.h"

#include <gtest/gtest.h>

namespace {

// Takes over https links for as long as it lives, so the help page is recorded and no browser
// starts. QDesktopServices calls the slot by its name, which is why the class needs Q_OBJECT and
// the moc include at the end.
class UpVectorHelpCatcher : public QObject
{
    Q_OBJECT

public:
    UpVectorHelpCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
    ~UpVectorHelpCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
    QList<QUrl> urls;

public Q_SLOTS:
    void open(const QUrl& url) { urls.append(url); }
};

} // namespace

// The remembered choice lives for the whole program, so the run's dialogs are all in this one test.
TEST(UpVectorDialog, StartsAtYAndRemembersTheLastChoiceAcceptedOrNot)
{
    {
        UpVectorDialog first;
        auto* combo = zkw_test::named_child<QComboBox>(first, "comboUpAxis");
        EXPECT_EQ(combo->currentText(), QStringLiteral("Y axis"));
        EXPECT_EQ(first.getUpVectorChoice(), Trajectory::Y_AXIS);
        EXPECT_EQ(combo->count(), 4);
        EXPECT_EQ(first.windowTitle(), QStringLiteral("Define Up vector"));
        // Chosen, then the window is closed: the dialog is rejected, the choice still remembered.
        QTimer::singleShot(0, &first, [&first, combo] {
            combo->setCurrentIndex(3);
            first.close();
        });
        EXPECT_EQ(first.exec(), QDialog::Rejected);
    }
    {
        UpVectorDialog second;
        EXPECT_EQ(second.getUpVectorChoice(), Trajectory::BEST_FIT);
        auto* combo = zkw_test::named_child<QComboBox>(second, "comboUpAxis");
        // Queued before exec() and run by its event loop. Row 2 is the Z axis, whose enum value is
        // 2 as well.
        QTimer::singleShot(0, &second, [&second, combo] {
            combo->setCurrentIndex(2);
            QTest::mouseClick(zkw_test::named_child<QPushButton>(second, "pushButton"), Qt::LeftButton);
        });
        EXPECT_EQ(second.exec(), QDialog::Accepted);
        EXPECT_EQ(second.getUpVectorChoice(), Trajectory::Z_AXIS);
        EXPECT_EQ(int(second.getUpVectorChoice()), 2);
    }
    UpVectorHelpCatcher web;
    // The help system is shared by the whole program and may already be set up, so only the page's
    // file name is compared below, not the address in front of it.
    if (!HelpSystem::Instance().helper()) {
        HelpSystem::Instance().initialize(HelpSystem::Online, "https://help.example.org/v1.0/", QString());
    }
    UpVectorDialog third;
    EXPECT_EQ(third.getUpVectorChoice(), Trajectory::Z_AXIS);
    third.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&third));
    QTest::keyClick(&third, Qt::Key_F1);
    ASSERT_EQ(web.urls.size(), 1);
    EXPECT_EQ(web.urls[0].fileName(), QStringLiteral("UpVectorDialog.html"));
}

#include "UpVectorDialog_test.moc"
