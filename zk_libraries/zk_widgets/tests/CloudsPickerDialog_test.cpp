/*
 * Checks how the radio choices of the clouds picker tick rows of its list and which clouds it
 * returns. Each test builds a project tree with known clouds, reads the list back as short marked
 * strings, and runs the dialog modally to collect the selection. The same dialog is executed more
 * than once in places, so choices made between runs have to carry over. Deleting a cloud while the
 * dialog exists and closing without OK cover the edge cases.
 */
#include "CloudsPickerDialog.h"

#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

#include "dialog_driver.h"
#include "project_tree_fixture.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

// Looks the widgets up once by object name. The pointers belong to the dialog and are valid as
// long as it lives, including across repeated exec() calls.
struct picker_parts
{
    QListWidget* list;
    QRadioButton* follow;
    QRadioButton* all;
    QRadioButton* checked;
    QRadioButton* loadedChecked;
    QRadioButton* custom;

    explicit picker_parts(CloudsPickerDialog& d)
        : list(d.findChild<QListWidget*>(QStringLiteral("cloud_list")))
        , follow(d.findChild<QRadioButton*>(QStringLiteral("follow_ambrel_survey_radio")))
        , all(d.findChild<QRadioButton*>(QStringLiteral("project_clouds_radio")))
        , checked(d.findChild<QRadioButton*>(QStringLiteral("checked_clouds_radio")))
        , loadedChecked(d.findChild<QRadioButton*>(QStringLiteral("loadedchecked_clouds_radio")))
        , custom(d.findChild<QRadioButton*>(QStringLiteral("custom_clouds_radio")))
    { }

    // Row texts with a '+' for a checked row and a '*' for a bold one.
    QStringList rows() const
    {
        QStringList out;
        for (int i = 0; i < list->count(); ++i) {
            const QListWidgetItem* row = list->item(i);
            // A checked, bold row named grid reads "+*grid"; an unchecked plain one is just its
            // name.
            out << QStringLiteral("%1%2%3")
                       .arg(row->checkState() == Qt::Checked ? QStringLiteral("+") : QString(),
                           row->font().bold() ? QStringLiteral("*") : QString(), row->text());
        }
        return out;
    }
};

QStringList names_of(const QList<UnstructuredPointCloudItem*>& items)
{
    QStringList out;
    for (const auto* item : items) {
        out << item->name();
    }
    return out;
}

// The handler is registered first because exec() blocks until OK is pressed. The selection is read
// after the dialog has closed, which is when its result is settled.
QList<UnstructuredPointCloudItem*> run_and_accept(CloudsPickerDialog& dialog)
{
    zkw_test::when_modal_shows<CloudsPickerDialog>([](CloudsPickerDialog* shown) {
        shown->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    return dialog.selected_clouds();
}

} // namespace

TEST(CloudsPickerDialog, EachChoiceChecksItsRows)
{
    zkw_test::project_tree tree;
    CloudsPickerDialog dialog(tree.model, false, false);
    picker_parts parts(dialog);
    // isVisibleTo asks whether the button would show if the dialog did, so it works before the
    // dialog is on screen.
    EXPECT_FALSE(parts.follow->isVisibleTo(&dialog));
    EXPECT_TRUE(parts.checked->isChecked()) << "without the survey choice it opens on the checked clouds";
    EXPECT_TRUE(parts.list->isEnabled());
    EXPECT_EQ(parts.rows(),
        (QStringList { "+*loaded checked", "+stored checked", "loaded unchecked", "+*grid" }));

    // Only "stored checked" loses its tick here, which leaves exactly the bold rows selected.
    parts.loadedChecked->click();
    EXPECT_EQ(parts.rows(), (QStringList { "+*loaded checked", "stored checked", "loaded unchecked", "+*grid" }));
    parts.all->click();
    EXPECT_EQ(parts.rows(),
        (QStringList { "+*loaded checked", "+stored checked", "+loaded unchecked", "+*grid" }));

    // The user may still uncheck single rows; the result keeps list order.
    parts.custom->click();
    // Switching to the custom choice keeps the ticks set by the previous one, so unticking row 1,
    // "stored checked", leaves the other three.
    parts.list->item(1)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(names_of(run_and_accept(dialog)), (QStringList { "loaded checked", "loaded unchecked", "grid" }));
}

TEST(CloudsPickerDialog, FollowingTheSurveyDisablesTheListAndYieldsNothing)
{
    zkw_test::project_tree tree;
    // With both flags set the survey choice is offered and preselected, and the hidden cloud gets
    // a row as well.
    CloudsPickerDialog dialog(tree.model, true, true);
    picker_parts parts(dialog);
    EXPECT_TRUE(parts.follow->isVisibleTo(&dialog));
    EXPECT_TRUE(parts.follow->isChecked());
    EXPECT_FALSE(parts.list->isEnabled());
    EXPECT_EQ(parts.rows(),
        (QStringList { "*loaded checked", "stored checked", "loaded unchecked", "*hidden", "*grid" }))
        << "hidden clouds are listed when asked for";
    EXPECT_TRUE(run_and_accept(dialog).isEmpty());

    // Leaving the survey choice enables the list but ticks nothing, so the user starts from an
    // empty selection.
    parts.custom->click();
    EXPECT_TRUE(parts.list->isEnabled());
    EXPECT_FALSE(parts.rows().join(QString()).contains(QLatin1Char('+')));
    // Row 3 is the hidden cloud, which can be picked like any other once it is listed.
    parts.list->item(3)->setCheckState(Qt::Checked);
    EXPECT_EQ(names_of(run_and_accept(dialog)), QStringList { "hidden" });
}

TEST(CloudsPickerDialog, DeletedCloudsDropOutAndCancelClearsTheChoice)
{
    zkw_test::project_tree tree;
    CloudsPickerDialog dialog(tree.model, false, false);
    picker_parts parts(dialog);
    parts.all->click();
    // The cloud goes away while its row is still ticked; the result has to skip it instead of
    // returning a stale pointer.
    tree.model->removeItem(tree.storedChecked);
    EXPECT_EQ(names_of(run_and_accept(dialog)), (QStringList { "loaded checked", "loaded unchecked", "grid" }));

    // Re-applying a choice unchecks the row of the removed cloud.
    parts.checked->click();
    // The row itself remains in the list, so later row numbers do not shift.
    EXPECT_EQ(parts.rows(), (QStringList { "+*loaded checked", "stored checked", "loaded unchecked", "+*grid" }));

    // Two rows are still ticked at this moment, so the empty result comes from the rejection and
    // not from an empty choice.
    zkw_test::when_modal_shows<CloudsPickerDialog>([](CloudsPickerDialog* shown) {
        shown->close();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(dialog.selected_clouds().isEmpty());
}
