/*
 * Checks that the tool button's menu is cleared and refilled through a signal whenever the combo
 * box entry changes, and that a supplied combo box is adopted.
 */
#include "ComboBoxMenu.h"

#include <QComboBox>
#include <QMenu>
#include <QSignalSpy>
#include <QToolButton>

#include "qt_printers.h"

#include <gtest/gtest.h>

TEST(ComboBoxMenu, MenuIsRebuiltForTheCurrentEntry)
{
    // QSignalSpy can record the menu pointer argument only if its type is registered.
    qRegisterMetaType<QMenu*>();
    ComboBoxMenu widget;
    EXPECT_EQ(widget.toolButton()->arrowType(), Qt::RightArrow);
    EXPECT_EQ(widget.toolButton()->popupMode(), QToolButton::InstantPopup);
    EXPECT_EQ(widget.toolButton()->menu(), nullptr);

    QObject::connect(&widget, &ComboBoxMenu::menuRequested, [](int index, QMenu* menu) {
        EXPECT_TRUE(menu->actions().isEmpty()) << "the menu is cleared before it is filled";
        for (int i = 0; i <= index; ++i) {
            menu->addAction(QStringLiteral("action %1").arg(i));
        }
    });
    QSignalSpy requested(&widget, &ComboBoxMenu::menuRequested);
    widget.comboBox()->addItems({ "a", "b", "c" });
    // Filling an empty combo box makes entry 0 current, which causes one request and one action.
    ASSERT_EQ(requested.count(), 1);
    EXPECT_EQ(widget.toolButton()->menu(), widget.menu());
    EXPECT_EQ(widget.menu()->actions().size(), 1);

    // Index 2 adds three actions; a menu that was not cleared would hold four.
    widget.comboBox()->setCurrentIndex(2);
    EXPECT_EQ(widget.menu()->actions().size(), 3);
    EXPECT_EQ(requested.last().at(0).toInt(), 2);
}

TEST(ComboBoxMenu, UsesTheComboBoxItIsGiven)
{
    auto* combo = new QComboBox;
    ComboBoxMenu widget(nullptr, combo);
    EXPECT_EQ(widget.comboBox(), combo);
    // The widget becomes the parent of the combo box and so deletes it.
    EXPECT_EQ(combo->parentWidget(), &widget);
}
