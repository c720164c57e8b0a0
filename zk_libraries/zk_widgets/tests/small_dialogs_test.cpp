/*
 * Drives two dialogs through key presses and button clicks and checks what they report. The
 * ambient light dialog runs modally, so each action is queued before exec() blocks. The rename
 * dialog is shown without blocking, and its OK button and warning label are read after each typed
 * name. The final test expects a null cloud to end the process.
 */
#include "ambient_light_dialog.h"
#include "rename_color_dialog.h"

#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "dialog_driver.h"
#include "log_capture.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

QPushButton* ok_of(QDialog& d)
{
    return d.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
}

} // namespace

TEST(ambient_light_dialog, QualityGivesTheResolution)
{
    struct Case
    {
        int index;
        int resolution;
    };
    // Index -1 leaves the box untouched and so checks the default, Medium, which gives 256. The
    // other entries double from 128: index 0 gives 128, 1 gives 256 and 2 gives 512.
    for (const Case& c : { Case { -1, 256 }, Case { 2, 512 }, Case { 0, 128 }, Case { 1, 256 } }) {
        ambient_light_dialog dialog;
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Ambient light computer"));
        auto* quality = dialog.findChild<QComboBox*>();
        EXPECT_EQ(quality->currentText(), QStringLiteral("Medium"));
        // This must come before exec(), which does not return until the dialog closes.
        zkw_test::when_modal_shows<ambient_light_dialog>([c, quality](ambient_light_dialog* shown) {
            if (c.index >= 0)
                quality->setCurrentIndex(c.index);
            QTest::keyClick(shown, Qt::Key_Return);
        });
        EXPECT_EQ(dialog.exec(), QDialog::Accepted) << "Enter starts";
        EXPECT_EQ(int(dialog.get_res()), c.resolution);
    }
    ambient_light_dialog dialog;
    zkw_test::when_modal_shows<ambient_light_dialog>([](ambient_light_dialog* shown) { QTest::keyClick(shown, Qt::Key_Escape); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    QPushButton* cancel = nullptr;
    // The text is compared with its mnemonic ampersand, as QPushButton::text() returns it.
    for (QPushButton* b : dialog.findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("&Cancel"))
            cancel = b;
    ASSERT_NE(cancel, nullptr);
    zkw_test::when_modal_shows<ambient_light_dialog>([cancel](ambient_light_dialog*) { cancel->click(); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
}

TEST(rename_color_dialog, ValidatesTheNameAgainstTheCloud)
{
    UnstructuredPointCloud cloud;
    cloud.resize(1);
    cloud.addColor(new ColorType(QStringLiteral("Intensity"), QStringLiteral("1f")));
    zk::gui::rename_color_dialog dialog(&cloud);
    // A child of a hidden window reports isVisible() as false, so without show() the warning
    // checks would mean nothing.
    dialog.show();
    auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("name"));
    auto* warning = dialog.findChild<QLabel*>(QStringLiteral("warning"));
    EXPECT_FALSE(ok_of(dialog)->isEnabled());
    EXPECT_FALSE(warning->isVisible());

    // Key events follow the path of real typing, so characters the field refuses are dropped:
    // eight keys leave seven characters.
    QTest::keyClicks(name, QStringLiteral("my layer"));
    EXPECT_EQ(dialog.get_entered_text(), QStringLiteral("mylayer")) << "a space cannot be typed";
    name->clear();
    QTest::keyClicks(name, QStringLiteral("abcdefghijklmnopqrstuvwxyz"));
    EXPECT_EQ(dialog.get_entered_text().size(), 25) << "no 26th character";
    EXPECT_TRUE(ok_of(dialog)->isEnabled());

    struct Case
    {
        const char* typed;
        bool ok;
        const char* warning;
    };
    // A warning and a disabled OK are independent: a duplicate name brings both, a native name
    // only the warning, an empty name only the disabled button. The order matters too, as the
    // third case shows that an earlier warning goes away.
    const Case cases[] = {
        { "Intensity", false, "Please insert a different name for 'Intensity'. A layer with the specified name already exists." },
        { "range", true, "Please note that color renaming is not permitted when using one of the Lumora's native names "
                         "Reflectance, Inclination, Radius, Confidence, Curvature, Range." },
        { "my-layer_2", true, nullptr },
        { "", false, nullptr },
    };
    for (const Case& c : cases) {
        name->clear();
        QTest::keyClicks(name, QString::fromLatin1(c.typed));
        EXPECT_EQ(ok_of(dialog)->isEnabled(), c.ok) << c.typed;
        EXPECT_EQ(warning->isVisible(), c.warning != nullptr) << c.typed;
        if (c.warning)
            EXPECT_EQ(warning->text(), QString::fromLatin1(c.warning));
    }
    // The match ignores case but needs the whole name, so a trailing s is enough to pass.
    EXPECT_TRUE(zk::gui::rename_color_dialog::forbidden_color_name(QStringLiteral("RANGE")));
    EXPECT_FALSE(zk::gui::rename_color_dialog::forbidden_color_name(QStringLiteral("Ranges")));
}

TEST(rename_color_dialogDeathTest, NeedsACloud)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_DEATH matches its pattern against the child's stderr, so the log is sent there first,
    // inside the statement that the child runs.
    EXPECT_DEATH(
        {
            zk::test_support::log_to_stderr();
            zk::gui::rename_color_dialog dialog(nullptr);
        },
        "Precondition check failed at .*: m_upc");
}
