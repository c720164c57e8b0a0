// The backpack import dialogs driven as a user drives them: clicks, typed values, file dialogs and
// message boxes answered through the modal-dialog driver.

#include "AmbrelImportTagsDialog.h"

#include <dialog_driver.h>
#include <units_scope.h>

#include <DoubleAdaptedLineEdit.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Saves a picture of the widget when LUMORA_SCREENSHOT_DIR names a folder.
void screenshot(QWidget& widget, const QString& name)
{
    const QByteArray folder = qgetenv("LUMORA_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(QString::fromLocal8Bit(folder));
    widget.show();
    QCoreApplication::processEvents();
    widget.grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + name + QStringLiteral(".png"));
}

Ambrel::TagImportInfo make_tag(const QString& name, int kind, double timestamp = 1700000000.0)
{
    Ambrel::TagImportInfo tag;
    tag.name = name;
    tag.type = kind == 1 ? QStringLiteral("Target") : QStringLiteral("Note");
    tag.icon = QIcon(kind == 1 ? QStringLiteral(":/images/tag_target.png") : QStringLiteral(":/images/tag_annotation.png"));
    tag.timestamp = timestamp;
    tag.notes = QStringLiteral("notes of %1").arg(name);
    tag.kind = kind;
    return tag;
}

Ambrel::TagListImportInfo make_tag_list(std::initializer_list<int> kinds, double offset = 0.0)
{
    Ambrel::TagListImportInfo list;
    list.file = QStringLiteral("/data/location.tags");
    int i = 0;
    for (const int kind : kinds)
        list.tags.push_back(make_tag(QStringLiteral("tag %1").arg(i++), kind));
    list.vertical_offset = offset;
    return list;
}

QAbstractButton* mode_button(const QDialog& dialog, int row, int mode)
{
    return dialog.findChild<QAbstractButton*>(QStringLiteral("mode_%1_%2").arg(row).arg(mode));
}

int checked_mode(const QDialog& dialog, int row)
{
    for (int mode : { 0, 1, 2 })
        if (QAbstractButton* b = mode_button(dialog, row, mode); b && b->isChecked())
            return mode;
    return -1;
}

// ---- tag list import dialog ----

struct start_mode_case
{
    int kind;
    bool annotations;
    bool targets;
    int expected;
};

TEST(AmbrelImportTagsDialogTest, StartModeFollowsTheTagAndWhatIsAllowed)
{
    const start_mode_case cases[] = {
        { 0, true, true, 0 },
        { 1, true, true, 1 },
        { 2, true, true, 2 },
        { 0, false, true, 2 },
        { 1, true, false, 2 },
        { 1, false, true, 1 },
        { 0, true, false, 0 },
        { 2, false, false, 2 },
    };
    for (const start_mode_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " annotations " << c.annotations << " targets "
                                        << c.targets);
        AmbrelImportTagsDialog dialog(make_tag_list({ c.kind }), c.annotations, c.targets);
        EXPECT_EQ(checked_mode(dialog, 0), c.expected);
        // Buttons of modes that are not allowed do not exist at all.
        EXPECT_EQ(mode_button(dialog, 0, 0) != nullptr, c.annotations);
        EXPECT_EQ(mode_button(dialog, 0, 1) != nullptr, c.targets);
        EXPECT_NE(mode_button(dialog, 0, 2), nullptr);
    }
}

TEST(AmbrelImportTagsDialogTest, ClickedModesAreReportedAndApplied)
{
    Ambrel::TagListImportInfo list = make_tag_list({ 0, 1, 2, 0 });
    AmbrelImportTagsDialog dialog(list, true, true);
    auto* table = zkw_test::named_child<QTableWidget>(dialog, "tagTable");
    ASSERT_EQ(table->rowCount(), 4);
    EXPECT_EQ(table->columnCount(), 5);
    EXPECT_EQ(table->item(2, 1)->text(), QStringLiteral("tag 2"));
    EXPECT_EQ(table->item(1, 2)->text(), QStringLiteral("Target"));
    EXPECT_EQ(table->item(3, 4)->text(), QStringLiteral("notes of tag 3"));

    QTest::mouseClick(mode_button(dialog, 0, 2), Qt::LeftButton); // annotation -> skip
    QTest::mouseClick(mode_button(dialog, 1, 0), Qt::LeftButton); // target -> annotation
    QTest::mouseClick(mode_button(dialog, 2, 1), Qt::LeftButton); // skip -> target
    EXPECT_EQ(checked_mode(dialog, 0), 2);
    screenshot(dialog, QStringLiteral("tags-dialog"));

    const QMap<int, int> modes = dialog.selectedModes();
    EXPECT_EQ(modes, (QMap<int, int> { { 1, 0 }, { 2, 1 }, { 3, 0 } }));
    AmbrelImportTagsDialog::applyTo(list, modes, 2.5);
    EXPECT_EQ(list.tags[0].kind, 2);
    EXPECT_EQ(list.tags[1].kind, 0);
    EXPECT_EQ(list.tags[2].kind, 1);
    EXPECT_EQ(list.tags[3].kind, 0);
    EXPECT_DOUBLE_EQ(list.vertical_offset, 2.5);

    // Every row on Skip: nothing reported, and the caller marks every tag skipped.
    for (int row = 0; row < 4; ++row)
        QTest::mouseClick(mode_button(dialog, row, 2), Qt::LeftButton);
    EXPECT_TRUE(dialog.selectedModes().isEmpty());
    AmbrelImportTagsDialog::applyTo(list, dialog.selectedModes(), 0.0);
    for (const Ambrel::TagImportInfo& tag : list.tags)
        EXPECT_EQ(tag.kind, 2);
}

TEST(AmbrelImportTagsDialogTest, EmptyListCanOnlyBeCancelled)
{
    AmbrelImportTagsDialog dialog(Ambrel::TagListImportInfo {}, true, true);
    EXPECT_EQ(zkw_test::named_child<QTableWidget>(dialog, "tagTable")->rowCount(), 0);
    EXPECT_FALSE(zkw_test::named_child<QPushButton>(dialog, "buttonImport")->isEnabled());
    EXPECT_TRUE(zkw_test::named_child<QPushButton>(dialog, "buttonCancel")->isEnabled());
    EXPECT_TRUE(dialog.selectedModes().isEmpty());
}

TEST(AmbrelImportTagsDialogTest, OffsetShownInTheUserUnitAndReturnedInMetres)
{
    zkw_test::units_scope feet(UnitsOfMeasure::Feet, UnitsOfMeasure::Degrees);
    AmbrelImportTagsDialog dialog(make_tag_list({ 0 }, 1.5), true, true);
    auto* offset = zkw_test::named_child<DoubleAdaptedLineEdit>(dialog, "verticalOffsetLine");
    EXPECT_NEAR(offset->value(), 1.5 / 0.3048, 1e-9);
    EXPECT_TRUE(offset->text().startsWith(QStringLiteral("4.921"))) << offset->text().toStdString();
    EXPECT_NEAR(dialog.verticalOffset(), 1.5, 1e-12);

    // A typed value is taken in feet.
    offset->setFocus();
    offset->selectAll();
    QTest::keyClicks(offset, QStringLiteral("10"));
    QTest::keyClick(offset, Qt::Key_Return);
    EXPECT_NEAR(dialog.verticalOffset(), 3.048, 1e-9);
}

TEST(AmbrelImportTagsDialogTest, OffsetHeldToItsRange)
{
    zkw_test::units_scope metres(UnitsOfMeasure::Meters, UnitsOfMeasure::Degrees);
    AmbrelImportTagsDialog dialog(make_tag_list({ 0 }), true, true);
    auto* offset = zkw_test::named_child<DoubleAdaptedLineEdit>(dialog, "verticalOffsetLine");
    for (const char* typed : { "12345678", "-12345678" }) {
        offset->selectAll();
        QTest::keyClicks(offset, QString::fromLatin1(typed));
        QTest::keyClick(offset, Qt::Key_Return);
        EXPECT_LE(std::abs(dialog.verticalOffset()), 999999.0) << typed;
    }
}

TEST(AmbrelImportTagsDialogTest, TimestampsDropFractionsOfAMillisecond)
{
    Ambrel::TagListImportInfo list = make_tag_list({ 0, 0 });
    list.tags[0].timestamp = 1700000000.9996; // would round up to the next second
    list.tags[1].timestamp = 1700000000.0004;
    AmbrelImportTagsDialog dialog(list, true, true);
    auto* table = zkw_test::named_child<QTableWidget>(dialog, "tagTable");
    const auto local = [](qint64 ms) {
        return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    };
    EXPECT_EQ(table->item(0, 3)->text(), local(1700000000999));
    EXPECT_TRUE(table->item(0, 3)->text().endsWith(QStringLiteral(".999")));
    EXPECT_EQ(table->item(1, 3)->text(), local(1700000000000));
}

} // namespace
