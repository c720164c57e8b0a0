/*
 * Checks the language dialog against the application's own translation table: the row order, the
 * preselected key, and the choice and result that remain after Ok, after the window is closed and
 * after exec with or without a user. Expected rows come from zk_application::instance(), so an
 * application object has to exist before these tests run. The literals rest on three translations,
 * with de in the first row and it in the last.
 */
#include "LanguageSelectDialog.h"

#include <W5Core/Application.h>

#include <QCloseEvent>
#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include "dialog_driver.h"
#include "log_capture.h"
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
    // An unknown key and a null string both fall back to row 0, whose key is de.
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
    // The close event goes to the native window, which exists only once the dialog has been shown.
    // The result drops from Accepted to Rejected, yet row 2 stays selected.
    QCoreApplication::sendEvent(dialog.windowHandle(), &close);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(dialog.selected_language(), QStringLiteral("it"));
}

// exec shows the dialog to a user; without one it returns at once as if the window were closed.
TEST(LanguageSelectDialog, ExecWaitsForTheUserUnlessThereIsNone)
{
    using zk::utils::logging::log_level;
    {
        LanguageSelectDialog dialog("de");
        // Registered ahead of exec(), which blocks until the handler's click on Ok ends the
        // dialog.
        zkw_test::when_modal_shows<LanguageSelectDialog>([](LanguageSelectDialog* shown) {
            shown->comboBox()->setCurrentIndex(2);
            shown->findChild<QPushButton*>("pushButton")->click();
        });
        EXPECT_EQ(dialog.exec(), QDialog::Accepted);
        EXPECT_EQ(dialog.selected_language(), QStringLiteral("it"));
    }

    const QByteArray previous = qgetenv("LUMORA_NONINTERACTIVE");
    qputenv("LUMORA_NONINTERACTIVE", "1");
    // Capturing starts before the dialog is built, and the texts are compared as a whole list, so
    // one extra info line fails the test.
    zkw_test::log_capture log;
    LanguageSelectDialog dialog("it");
    const int result = dialog.exec();
    qputenv("LUMORA_NONINTERACTIVE", previous);
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.selected_language(), QStringLiteral("it"));
    EXPECT_EQ(log.texts(log_level::info),
        (std::vector<std::string> {
            "Language dialog shown with it preselected", "No user to answer the language dialog: it kept" }));
}
