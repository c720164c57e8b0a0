#include "LanguageSelectDialog.h"

#include <W5Core/Application.h>

#include <QCloseEvent>
#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include "qt_printers.h"

#include <gtest/gtest.h>

TEST(LanguageSelectDialog, ListsTheTranslationsInKeyOrder)
{
    LanguageSelectDialog dialog("it");
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Select language"));
    EXPECT_EQ(dialog.findChild<QPushButton*>("pushButton")->text(), QStringLiteral("Ok"));
    QComboBox* box = dialog.comboBox();
    ASSERT_EQ(box->count(), 3);
    const auto translations = zk_application::instance()->available_translations();
    int row = 0;
    for (const auto& [key, translation] : translations) {
        EXPECT_EQ(box->itemData(row).toString(), key);
        EXPECT_EQ(box->itemText(row), translation.displayName);
        ++row;
    }
    EXPECT_EQ(dialog.selected_language(), QStringLiteral("it"));
}

TEST(LanguageSelectDialog, Preselection)
{
    const QString system = zk_application::instance()->system_translation().key;
    EXPECT_EQ(LanguageSelectDialog(system).selected_language(), system);
    EXPECT_EQ(LanguageSelectDialog("xx").selected_language(), QStringLiteral("de")) << "first key";
    EXPECT_EQ(LanguageSelectDialog(QString()).selected_language(), QStringLiteral("de"));
}

TEST(LanguageSelectDialog, OkAcceptsAndClosingStillLeavesAChoice)
{
    LanguageSelectDialog dialog("de");
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog.comboBox()->setCurrentIndex(2);
    dialog.findChild<QPushButton*>("pushButton")->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);

    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QCloseEvent close;
    QCoreApplication::sendEvent(dialog.windowHandle(), &close);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(dialog.selected_language(), QStringLiteral("it"));
}
