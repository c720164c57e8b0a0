/*
 * Tests tool buttons that open a panel when the pointer rests on them, and the helpers that draw
 * their arrows and place them in toolbars and menus. Hover is simulated with Enter and Leave
 * events sent straight to the button or its panel, and the real timers then run in the event loop.
 * Most tests build a menu_fixture, a shown window with one button and three checkable actions.
 * Waits are tied to OpenDelayMs and CloseDelayMs, so changing those delays keeps most checks
 * valid, but the fixed waits of 100 and 200 ms must stay shorter than the delay they interrupt.
 */
#include "ExpandsOnHover.h"

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QElapsedTimer>
#include <QMenu>
#include <QMouseEvent>
#include <QShowEvent>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include "dialog_driver.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Sends the event directly, so the real pointer does not move. The event is handled before the
// call returns, and only the timers it starts need the event loop.
void hover_enter(QWidget* w)
{
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(w, &enter);
}

// The counterpart of hover_enter(). A move from one widget to another is simulated by a leave on
// the first followed by an enter on the second.
void hover_leave(QWidget* w)
{
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(w, &leave);
}

bool panel_shown(AbstractExpandsOnHoverButton& b)
{
    return b.expandableDialog()->isVisible();
}

// Waits at most the bound for the panel to reach the state; reports how long it took.
bool wait_panel(AbstractExpandsOnHoverButton& b, bool shown, int boundMs, qint64* tookMs = nullptr)
{
    // The clock starts before the first check, so call this right after the event that starts the
    // timer. The time is reported on a timeout as well.
    QElapsedTimer clock;
    clock.start();
    const bool reached = zkw_test::wait_until([&] { return panel_shown(b) == shown; }, boundMs);
    if (tookMs)
        *tookMs = clock.elapsed();
    return reached;
}

// The button is a child of the window and also held by a unique_ptr. It is declared after the
// window, so it is destroyed first and leaves the window's child list, which avoids a second
// delete.
struct menu_fixture
{
    QWidget window;
    std::unique_ptr<ExpandsOnHoverMenuButton> button;
    QAction* main = nullptr;
    QList<QAction*> actions;

    explicit menu_fixture(bool exclusive, GUI::ExpandingDirection direction = GUI::Below)
    {
        button = std::make_unique<ExpandsOnHoverMenuButton>(&window, exclusive, direction, QSize(16, 16));
        main = new QAction(QStringLiteral("Main"), button.get());
        // The pin test adds a suffix to this tooltip and expects the plain text back afterwards.
        main->setToolTip(QStringLiteral("Tools"));
        button->setDefaultAction(main);
        for (const char* name : { "A", "B", "C" }) {
            auto* a = new QAction(QString::fromLatin1(name), button.get());
            // The entries are checkable because the checked one marks the current choice that a
            // release advances from.
            a->setCheckable(true);
            actions << a;
        }
        button->addActions(actions);
        window.resize(200, 100);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    // Sends a release without a press. The menu button moves to its next action on release,
    // whereas ExpandableOnHoverButton does so on press.
    void release() const
    {
        QMouseEvent up(QEvent::MouseButtonRelease, QPointF(2, 2), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(button.get(), &up);
    }
};

} // namespace

TEST(ExpandsOnHover, PanelOpensAfterRestingAndClosesAfterLeaving)
{
    menu_fixture f(false);
    ExpandsOnHoverMenuButton& b = *f.button;

    // A quick pass never opens it.
    hover_enter(&b);
    QTest::qWait(100);
    hover_leave(&b);
    // Waits beyond the full opening delay, so a timer left running by the leave would have opened
    // the panel by now.
    QTest::qWait(AbstractExpandsOnHoverButton::OpenDelayMs + 150);
    EXPECT_FALSE(panel_shown(b));

    qint64 took = 0;
    hover_enter(&b);
    ASSERT_TRUE(wait_panel(b, true, 3000, &took));
    // Qt's coarse timers may fire up to 5 % early.
    EXPECT_GE(took, AbstractExpandsOnHoverButton::OpenDelayMs * 9 / 10);

    // Into the panel: it stays; out of it: it closes 500 ms later.
    hover_leave(&b);
    // Leaving the button has started the closing delay, and entering the panel must cancel it.
    // Without that, the panel would vanish while the pointer travels to it.
    hover_enter(b.expandableDialog());
    QTest::qWait(AbstractExpandsOnHoverButton::CloseDelayMs + 150);
    EXPECT_TRUE(panel_shown(b));
    hover_leave(b.expandableDialog());
    ASSERT_TRUE(wait_panel(b, false, 3000, &took));
    EXPECT_GE(took, AbstractExpandsOnHoverButton::CloseDelayMs * 9 / 10);

    // Back on the button in time keeps it open.
    hover_enter(&b);
    ASSERT_TRUE(wait_panel(b, true, 3000));
    hover_leave(&b);
    // 200 ms is within the closing delay, so the pointer returns while the close is still pending.
    QTest::qWait(200);
    hover_enter(&b);
    QTest::qWait(AbstractExpandsOnHoverButton::CloseDelayMs + 150);
    EXPECT_TRUE(panel_shown(b));
    hover_leave(&b);
    ASSERT_TRUE(wait_panel(b, false, 3000));

    // The panel was closed just before, so it could only appear here through a new hover.
    b.setEnabled(false);
    hover_enter(&b);
    EXPECT_FALSE(b.hoverTimer()->isActive()) << "a disabled button ignores hover";
    QTest::qWait(AbstractExpandsOnHoverButton::OpenDelayMs + 150);
    EXPECT_FALSE(panel_shown(b));
}

TEST(ExpandsOnHover, HoverAlongAChainKeepsTheParentOpen)
{
    menu_fixture parent(false);
    menu_fixture child(false);
    // Links the child to the parent, so hovering over the child counts as hovering over the
    // parent. The link is set on the child.
    child.button->extendHoveringAnswerTo(parent.button.get());
    hover_enter(parent.button.get());
    ASSERT_TRUE(wait_panel(*parent.button, true, 3000));
    hover_leave(parent.button.get());
    // The child's button and panel answer for the parent.
    hover_enter(child.button.get());
    // The wait exceeds the closing delay started by leaving the parent. The parent stays open only
    // if the child's enter cancelled that close, and the child's own panel opens in the meantime.
    QTest::qWait(AbstractExpandsOnHoverButton::CloseDelayMs + 150);
    EXPECT_TRUE(panel_shown(*parent.button));
    EXPECT_TRUE(panel_shown(*child.button));
    hover_leave(child.button.get());
    // The same hand-over one level down: the child's panel must hold both panels open, not just
    // its own.
    hover_enter(child.button->expandableDialog());
    QTest::qWait(AbstractExpandsOnHoverButton::CloseDelayMs + 150);
    EXPECT_TRUE(panel_shown(*parent.button));
    hover_leave(child.button->expandableDialog());
    // The pointer has now left the whole chain, so both panels must close.
    ASSERT_TRUE(wait_panel(*parent.button, false, 3000));
    ASSERT_TRUE(wait_panel(*child.button, false, 3000));
}

TEST(ExpandsOnHover, PinningKeepsThePanelOpenAndOptionsUnpin)
{
    menu_fixture parent(false);
    menu_fixture f(false);
    ExpandsOnHoverMenuButton& b = *f.button;
    b.extendHoveringAnswerTo(parent.button.get());
    const QString suffix = QStringLiteral("\nPress the button to keep the window open.");
    b.setPinExpandableOnChecked(true);
    // The repeated call shows that switching pinning on again does not append the suffix a second
    // time.
    b.setPinExpandableOnChecked(true);
    EXPECT_EQ(f.main->toolTip(), QStringLiteral("Tools") + suffix) << "the suffix once";
    EXPECT_TRUE(b.isCheckable());
    parent.button->setPinExpandableOnChecked(true);

    // The toggle goes through the default action, whose checked state the tool button shares.
    // Checking it opens the panel without the hover delay.
    parent.main->toggle();
    f.main->toggle();
    EXPECT_TRUE(panel_shown(b)) << "checking shows it at once";
    // An enter followed by a leave would normally close the panel after the delay. The checked
    // state has to prevent that.
    hover_enter(&b);
    hover_leave(&b);
    QTest::qWait(AbstractExpandsOnHoverButton::CloseDelayMs + 150);
    EXPECT_TRUE(panel_shown(b)) << "pinned";

    // An option unpins its panel and the parent's, one level up.
    b.optionButtons().at(1)->click();
    EXPECT_FALSE(b.isChecked());
    EXPECT_FALSE(panel_shown(b));
    EXPECT_FALSE(parent.button->isChecked());
    EXPECT_FALSE(panel_shown(*parent.button));

    // Switching pinning off must undo both changes it made, the tooltip suffix and the checkable
    // state.
    b.setPinExpandableOnChecked(false);
    EXPECT_EQ(f.main->toolTip(), QStringLiteral("Tools"));
    EXPECT_FALSE(b.isCheckable());
}

TEST(ExpandsOnHover, MenuButtonCyclesExclusiveActions)
{
    menu_fixture f(true);
    ExpandsOnHoverMenuButton& b = *f.button;
    EXPECT_TRUE(b.areActionsMutuallyExclusive());
    // The text falls back to the first action, while the index stays -1 because nothing is
    // checked.
    EXPECT_EQ(b.text(), QStringLiteral("A")) << "none checked: the first";
    EXPECT_EQ(b.checkedActionIndex(), -1);
    // With nothing checked the first action counts as current, so the release checks the one after
    // it, index 1, and not index 0.
    f.release();
    EXPECT_TRUE(f.actions.at(1)->isChecked());
    EXPECT_EQ(b.text(), QStringLiteral("B"));
    EXPECT_EQ(b.checkedActionIndex(), 1);
    // Checks C at index 2 so that the next release has to wrap round: (2 + 1) % 3 = 0.
    f.actions.at(2)->setChecked(true);
    f.release();
    EXPECT_TRUE(f.actions.at(0)->isChecked()) << "after C comes A";
    EXPECT_EQ(b.checkedAction(), f.actions.at(0));

    menu_fixture free(false);
    free.actions.at(0)->setChecked(true);
    free.release();
    EXPECT_FALSE(free.actions.at(1)->isChecked()) << "no cycling without a group";
    // A is checked, yet the query returns -1. Without exclusive actions several could be checked
    // at once, so no single index is reported.
    EXPECT_EQ(free.button->checkedActionIndex(), -1);
    EXPECT_EQ(free.button->checkedAction(), nullptr);

    // Visibility of the entries and of the main button.
    f.actions.at(1)->setVisible(false);
    // The panel is closed, so isVisible() would be false for each entry. isVisibleTo() tells
    // whether the entry would show once the panel opens.
    EXPECT_FALSE(b.optionButtons().at(1)->isVisibleTo(b.expandableDialog()));
    for (QAction* a : f.actions)
        a->setVisible(false);
    // Returns whether an entry is left to show. With none, the button and its main action are
    // hidden too, since the panel would be empty.
    EXPECT_FALSE(b.updateVisibleActions());
    EXPECT_FALSE(b.isVisibleTo(&f.window));
    EXPECT_FALSE(f.main->isVisible());
    // One visible entry is enough to bring the button back.
    f.actions.at(2)->setVisible(true);
    EXPECT_TRUE(b.updateVisibleActions());
    EXPECT_TRUE(b.isVisibleTo(&f.window));
}

TEST(ExpandsOnHover, ToolbarFitsItsHeightToTheVisibleEntries)
{
    struct Case
    {
        // Height in pixels beyond what the entries need. A surplus of 30 is trimmed, while 10 is
        // tolerated and left alone.
        int extra;
        bool shrinks;
    };
    for (const Case c : { Case { 30, true }, Case { 10, false } }) {
        menu_fixture f(false);
        ExpandsOnHoverMenuButton& b = *f.button;
        QWidget* panel = b.expandableDialog();
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
        int entries = 0;
        // Counts one spacing for each entry, the last included, so three buttons need three
        // heights and three spacings.
        for (QToolButton* o : b.optionButtons())
            entries += o->height() + b.optionLayout()->spacing();
        // Showing the panel has already limited its height. Both limits must be lifted, or the
        // resize to the test height would not take effect.
        panel->setMaximumHeight(QWIDGETSIZE_MAX);
        panel->setMinimumHeight(0);
        panel->resize(panel->width(), entries + c.extra);
        QCoreApplication::processEvents();
        ASSERT_EQ(panel->height(), entries + c.extra);
        QShowEvent show;
        // Sending the show event by hand runs the fitting again at the prepared height, without
        // hiding the panel first.
        QCoreApplication::sendEvent(panel, &show);
        EXPECT_EQ(panel->height(), c.shrinks ? entries : entries + c.extra) << c.extra;
        // The maximum is set to the final height in both cases, so the panel cannot be stretched
        // afterwards.
        EXPECT_EQ(panel->maximumHeight(), panel->height()) << c.extra;
        // Placed below the button, centred.
        const QPoint below = b.mapToGlobal(QPoint(0, b.height()));
        EXPECT_EQ(panel->geometry().y(), below.y()) << c.extra;
        // The offset is negative when the panel is the wider one. A button of 40 and a panel of
        // 100 pixels give (40 - 100) / 2 = -30, so the panel starts 30 pixels left of the button.
        EXPECT_EQ(panel->geometry().x(), below.x() + (b.width() - panel->width()) / 2) << c.extra;
    }
}

TEST(ExpandsOnHover, OptionButtonShowsTheLastOptionAndAPressAdvances)
{
    QWidget window;
    ExpandableOnHoverButton b(&window, GUI::Below, QSize(16, 16));
    QList<QAction*> actions;
    for (const char* name : { "one", "two", "three" }) {
        // Each action needs a real icon, since the size of the decorated icon is checked below.
        QPixmap pixmap(16, 16);
        pixmap.fill(Qt::white);
        auto* a = new QAction(QIcon(pixmap), QString::fromLatin1(name), &b);
        a->setCheckable(true);
        actions << a;
    }
    b.addActions(actions);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_EQ(b.catchers().size(), 3);

    // Starting from the last of the three options makes the press wrap round to index 0.
    b.setLastClickedId(2);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&b, &press);
    EXPECT_TRUE(actions.at(0)->isChecked()) << "after the last option comes the first";
    // Polled with the event loop running, so the check also holds when the id is updated only
    // after the press has been handled.
    ASSERT_TRUE(zkw_test::wait_until([&] { return b.lastClickedId() == 0; }, 3000));
    EXPECT_EQ(b.text(), QStringLiteral("one"));
    // The arrow needs a strip a quarter of the icon's width: 16 + 16 / 4 = 20. The height is
    // unchanged for a panel that opens below.
    EXPECT_EQ(b.icon().availableSizes().value(0), QSize(20, 16)) << "the decorated icon is wider";

    EXPECT_TRUE(b.programmaticClick(actions.at(2)));
    ASSERT_TRUE(zkw_test::wait_until([&] { return b.lastClickedId() == 2; }, 3000));
    EXPECT_EQ(b.checkedAction(), actions.at(2));
    QAction other(QStringLiteral("other"));
    // An action the button does not own is refused with false, so a caller can tell that nothing
    // was clicked.
    EXPECT_FALSE(b.programmaticClick(&other));

    // The style has to be passed on to the option button inside each catcher, not just kept by the
    // main button.
    b.setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    for (ToolButtonCatcher* c : b.catchers())
        EXPECT_EQ(c->optionButton()->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    // Opens the panel directly, without a hover event or delay.
    b.showDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(b.expandableDialog()));
}

TEST(ExpandsOnHover, ArrowIconsPixelByPixel)
{
    // A 48 x 48 opaque white icon: the arrow is 9 pixels wide at its base and 5 rows high.
    QImage white(48, 48, QImage::Format_ARGB32);
    white.fill(qRgba(255, 255, 255, 255));
    const QRgb black = qRgba(0, 0, 0, 255);
    struct Case
    {
        GUI::ExpandingDirection direction;
        // The icon grows by a quarter, 48 + 12 = 60, to the right for Below and Above and at the
        // bottom for Right and Left.
        QSize size;
        // Arrow step j (0 = base): the line of pixels it covers.
        std::function<bool(int x, int y)> onArrow;
    };
    // For Below, row 24 is the base and covers x = 50 to 58. Each further row loses a pixel on
    // both sides, down to the tip at x = 54 in row 28. The middle, 54, is the centre of the 12
    // pixel strip that starts at 48. Above runs the rows upwards, and Right and Left swap x and y.
    const Case cases[] = {
        { GUI::Below, { 60, 48 }, [](int x, int y) { const int j = y - 24; return j >= 0 && j <= 4 && x >= 50 + j && x <= 58 - j; } },
        { GUI::Above, { 60, 48 }, [](int x, int y) { const int j = 24 - y; return j >= 0 && j <= 4 && x >= 50 + j && x <= 58 - j; } },
        { GUI::Right, { 48, 60 }, [](int x, int y) { const int k = x - 24; return k >= 0 && k <= 4 && y >= 50 + k && y <= 58 - k; } },
        { GUI::Left, { 48, 60 }, [](int x, int y) { const int k = 24 - x; return k >= 0 && k <= 4 && y >= 50 + k && y <= 58 - k; } },
    };
    for (const Case& c : cases) {
        const QImage out = ToolButtonCatcher::decorate(white, c.direction);
        ASSERT_EQ(out.size(), c.size) << c.direction;
        int wrong = 0;
        for (int y = 0; y < out.height(); ++y) {
            for (int x = 0; x < out.width(); ++x) {
                // Three kinds of pixel are expected: black on the arrow, the untouched white icon,
                // and fully transparent for the rest of the added strip.
                const QRgb expected = c.onArrow(x, y) ? black : (x < 48 && y < 48 ? qRgba(255, 255, 255, 255) : 0u);
                // Mismatches are counted and checked once, since one expectation for each of the
                // 2880 pixels could flood the output.
                if (out.pixel(x, y) != expected)
                    ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0) << "direction " << c.direction;
    }
    // Small icons get no arrow: the arrow would have no rows.
    QImage small(8, 8, QImage::Format_ARGB32);
    small.fill(qRgba(255, 255, 255, 255));
    const QImage none = ToolButtonCatcher::decorate(small, GUI::Below);
    int blacks = 0;
    // Scans the size of the returned image, so the check holds whether or not a small icon is
    // widened.
    for (int y = 0; y < none.height(); ++y)
        for (int x = 0; x < none.width(); ++x)
            blacks += none.pixel(x, y) == black;
    EXPECT_EQ(blacks, 0);
}

TEST(ExpandsOnHover, ActionPutsTheButtonIntoToolbarsAndMenus)
{
    QWidget window;
    // The button starts without a parent and is handed to the action, which places it in whatever
    // container it is added to. Its text is set first because the action takes its own text from
    // it.
    auto* button = new ExpandsOnHoverMenuButton(nullptr, false, GUI::Below, QSize(16, 16));
    button->setText(QStringLiteral("Measure"));
    auto action = std::make_unique<AbstractExpandsOnHoverAction>(button, nullptr);
    EXPECT_EQ(action->text(), QStringLiteral("Measure"));
    EXPECT_EQ(action->iconText(), QStringLiteral("Measure"));
    {
        // The inner scope destroys the toolbar while the action is still alive. The button, by
        // then a child of the toolbar, is deleted with it, and the action must notice.
        QToolBar bar(&window);
        bar.addAction(action.get());
        EXPECT_EQ(button->parentWidget(), &bar);
    }
    // The toolbar took the button with it; the action does not delete it twice.
    action.reset();

    auto* second = new ExpandsOnHoverMenuButton(nullptr, false, GUI::Below, QSize(16, 16));
    AbstractExpandsOnHoverAction inMenu(second, nullptr);
    QMenu menu;
    menu.addAction(&inMenu);
    EXPECT_EQ(second->parentWidget(), nullptr) << "a menu gets a plain entry";
    // The menu entry holds no button to hover over, so triggering it has to open the panel itself.
    inMenu.trigger();
    EXPECT_TRUE(panel_shown(*second));
}
