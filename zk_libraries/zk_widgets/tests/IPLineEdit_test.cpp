/*
 * Drives the address field through its validator, through simulated keys and clicks, and through
 * its signals, then reads back text, cursor and selection. Each test builds its own widget, so no
 * state passes between them. The cursor positions are indices into the whole text, dots included,
 * and a move to another octet shows up as that octet being selected.
 */
#include "IPLineEdit.h"

#include <QSignalSpy>
#include <QTest>
#include <QValidator>

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {
// Makes the protected cursorRect() public, so that the click test can turn a cursor index into a
// pixel position whatever the font.
struct OpenEdit : IPLineEdit
{
    using QLineEdit::cursorRect;
};
} // namespace

TEST(IPLineEdit, AcceptsOnlyTextThatCanBecomeAnAddress)
{
    IPLineEdit edit;
    const QValidator* validator = edit.validator();
    ASSERT_NE(validator, nullptr);
    struct Case
    {
        const char* text;
        QValidator::State state;
    };
    const Case cases[] = {
        { "10.0.0.255", QValidator::Acceptable },
        { "10.0.0.256", QValidator::Invalid },
        { "10.0.0.1000", QValidator::Invalid },
        { "10.0.0.", QValidator::Acceptable },
        { "10..0.1", QValidator::Acceptable },
        { "10.0.0.1.5", QValidator::Invalid },
        { "10.a.0.1", QValidator::Invalid },
        { "192.168.0", QValidator::Intermediate },
    };
    for (const Case& c : cases) {
        // validate() takes text and position by non-const reference, so each case needs its own
        // modifiable copy.
        QString text = QString::fromLatin1(c.text);
        int pos = 0;
        EXPECT_EQ(validator->validate(text, pos), c.state) << c.text;
    }
    int pos = 0;
    QString initial = edit.text();
    EXPECT_EQ(validator->validate(initial, pos), QValidator::Acceptable) << initial.toStdString();
}

TEST(IPLineEdit, TypingIsFilteredOctetByOctet)
{
    IPLineEdit edit;
    edit.setText("10.0.0.");
    edit.setCursorPosition(edit.text().length());
    // The 2 and the 5 go in; the 6 would make 256 and is dropped, leaving 25.
    QTest::keyClicks(&edit, "256");
    EXPECT_EQ(edit.text(), QStringLiteral("10.0.0.25"));
    edit.setText("10.0.0.");
    edit.setCursorPosition(edit.text().length());
    QTest::keyClicks(&edit, "255");
    EXPECT_EQ(edit.text(), QStringLiteral("10.0.0.255"));
}

TEST(IPLineEdit, DotAndArrowsMoveBetweenOctets)
{
    IPLineEdit edit;
    edit.setText("10.0.0.1");
    // Index 2 is just before the first dot. The period adds no character but selects the next
    // octet, which starts at index 3.
    edit.setCursorPosition(2);
    QTest::keyClick(&edit, Qt::Key_Period);
    EXPECT_EQ(edit.text(), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(edit.selectionStart(), 3);
    EXPECT_EQ(edit.selectedText(), QStringLiteral("0"));

    edit.setText("10.20.30.40");
    edit.setCursorPosition(6); // right after the second dot
    QTest::keyClick(&edit, Qt::Key_Left);
    EXPECT_EQ(edit.selectedText(), QStringLiteral("20"));

    edit.setCursorPosition(5); // before the second dot
    QTest::keyClick(&edit, Qt::Key_Right);
    EXPECT_EQ(edit.selectedText(), QStringLiteral("30"));

    edit.setCursorPosition(1); // inside an octet: an ordinary cursor move
    QTest::keyClick(&edit, Qt::Key_Right);
    EXPECT_FALSE(edit.hasSelectedText());
    EXPECT_EQ(edit.cursorPosition(), 2);
}

TEST(IPLineEdit, ClickSelectsTheOctetUnderTheCursor)
{
    OpenEdit edit;
    edit.resize(200, 30);
    edit.setText("10.20.30.40");
    edit.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
    edit.setCursorPosition(7); // between the digits of the third octet
    const QPoint insideThird(edit.cursorRect().center().x(), edit.height() / 2);
    // Moves the cursor away, so that the selection can only come from the click.
    edit.setCursorPosition(0);
    QTest::mouseClick(&edit, Qt::LeftButton, {}, insideThird);
    EXPECT_EQ(edit.selectedText(), QStringLiteral("30"));

    QTest::mouseClick(&edit, Qt::LeftButton, {}, QPoint(edit.width() - 5, edit.height() / 2));
    EXPECT_EQ(edit.selectedText(), QStringLiteral("40"));
}

TEST(IPLineEdit, ReturnEmitsEnterPressedOnly)
{
    IPLineEdit edit;
    // For acceptable text, as the initial text is, a plain QLineEdit would emit returnPressed for
    // both keys.
    QSignalSpy enter(&edit, &IPLineEdit::enterPressed);
    QSignalSpy returnPressed(&edit, &QLineEdit::returnPressed);
    QTest::keyClick(&edit, Qt::Key_Return);
    QTest::keyClick(&edit, Qt::Key_Enter);
    EXPECT_EQ(enter.count(), 2);
    EXPECT_EQ(returnPressed.count(), 0);
}
