/*
 * Puts the checkbox header into a real, shown table view and checks where the box is drawn and
 * which mouse presses toggle it. Expected positions are computed from the header's own section
 * geometry, so they do not depend on style or font. The click test aims inside and outside that
 * same rectangle and counts the toggled signals.
 */
#include "CheckBoxHeader.h"

#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

// The view is declared before the header pointer because the constructor passes its address as the
// header's parent.
struct Table
{
    QStandardItemModel model { 4, 3 };
    QTableView view;
    CheckBoxHeader* header;

    Table(Qt::Orientation orientation, int section)
        : header(new CheckBoxHeader(orientation, section, &view))
    {
        view.setModel(&model);
        if (orientation == Qt::Horizontal) {
            view.setHorizontalHeader(header);
        } else {
            view.setVerticalHeader(header);
            // The vertical header is made wide enough for centring across its width to be visible
            // in the result.
            header->setMinimumWidth(60);
        }
        view.resize(400, 300);
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
};

} // namespace

TEST(CheckBoxHeader, BoxIsCentredInItsSection)
{
    Table horizontal(Qt::Horizontal, 1);
    const QRect box = horizontal.header->checkBoxRect();
    const int start = horizontal.header->sectionViewportPosition(1);
    const int size = horizontal.header->sectionSize(1);
    EXPECT_EQ(box.x(), start + (size - box.width()) / 2);
    EXPECT_EQ(box.y(), (horizontal.header->height() - box.height()) / 2);

    Table vertical(Qt::Vertical, 2);
    const QRect vbox = vertical.header->checkBoxRect();
    EXPECT_EQ(vbox.x(), (vertical.header->width() - vbox.width()) / 2);
    EXPECT_EQ(vbox.y(),
        vertical.header->sectionViewportPosition(2) + (vertical.header->sectionSize(2) - vbox.height()) / 2);
}

TEST(CheckBoxHeader, OnlyAPressOnTheBoxToggles)
{
    Table table(Qt::Horizontal, 1);
    CheckBoxHeader* header = table.header;
    QSignalSpy toggled(header, &CheckBoxHeader::toggled);

    const QRect box = header->checkBoxRect();
    // Two pixels in from the section's left edge, still in the checkbox section; the assertion
    // below guards against a box that reaches that far.
    const QPoint outside(header->sectionViewportPosition(1) + 2, header->height() / 2);
    ASSERT_FALSE(box.contains(outside));
    // A header is a scroll area, so mouse events have to go to its viewport.
    QTest::mousePress(header->viewport(), Qt::LeftButton, {}, outside);
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, outside);
    EXPECT_EQ(toggled.count(), 0);
    EXPECT_FALSE(header->checked());

    QTest::mousePress(header->viewport(), Qt::LeftButton, {}, box.center());
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, box.center());
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_TRUE(toggled.first().first().toBool());
    EXPECT_TRUE(header->checked());

    // Setting the state from code changes it silently: the signal count stays at 1.
    header->setChecked(false);
    EXPECT_FALSE(header->checked());
    EXPECT_EQ(toggled.count(), 1);
}
