/*
 * Fills a list with the project's clouds and turns the checked rows into a list of items when the
 * dialog is accepted. The radio buttons are presets: their toggled handlers rewrite the row checks
 * through select_only, and accept then reads only those checks, not the radio buttons. Rows are
 * tied to the model by id alone, and resolveRow looks the item up again each time one is needed.
 * The constructor connects the handlers and fills the list before it switches on the starting
 * preset.
 */
#include "CloudsPickerDialog.h"

#include "ui_CloudsPickerDialog.h"

#include <W5Core/PointCloud.h>
#include <W5Db/Items/ModelItems.h>
#include <W5Db/TreeItemModel.h>

namespace {

// The item must not be null. An item without a cloud object counts as not loaded.
bool cloud_is_loaded(const UnstructuredPointCloudItem* item)
{
    const UnstructuredPointCloud* cloud = item->getUpc();
    return cloud && cloud->getStatus() == Model::Loaded;
}

} // namespace

CloudsPickerDialog::CloudsPickerDialog(
    TreeItemModel* model, bool includeHidden, bool followSurvey, QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::CloudsPickerDialog>())
    , m_model(model)
{
    m_ui->setupUi(this);
    m_ui->follow_ambrel_survey_radio->setVisible(followSurvey);
    connect(m_ui->button_box, &QDialogButtonBox::accepted, this, &CloudsPickerDialog::accept);
    connect(m_ui->button_box, &QDialogButtonBox::rejected, this, &CloudsPickerDialog::reject);

    // Following the survey leaves the user nothing to pick, so the list is locked while this
    // choice is on and opened again when another one is taken.
    connect(m_ui->follow_ambrel_survey_radio, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) {
            unselect_all();
        }
        m_ui->cloud_list->setDisabled(checked);
    });
    // toggled also fires for the button being switched off; the test keeps a preset from running
    // again as it is left.
    connect(m_ui->project_clouds_radio, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) {
            select_all();
        }
    });
    connect(m_ui->checked_clouds_radio, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) {
            select_checked();
        }
    });
    connect(m_ui->loadedchecked_clouds_radio, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) {
            select_loadedchecked();
        }
    });

    // Without a model or a root the list just stays empty, and the dialog can still be used.
    if (m_model && m_model->root()) {
        const auto clouds = m_model->root()->findChildren<UnstructuredPointCloudItem*>();
        for (UnstructuredPointCloudItem* item : clouds) {
            if (item->isHiddenInTree() && !includeHidden) {
                continue;
            }
            // Passing the list as parent also appends the row to it.
            auto* row = new QListWidgetItem(item->icon(), item->name(), m_ui->cloud_list);
            row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
            row->setCheckState(Qt::Unchecked);
            row->setData(Qt::UserRole, item->getID());
            // Bold marks the same clouds that the loaded and checked preset would select.
            if (item->checkState() == Qt::Checked && cloud_is_loaded(item)) {
                QFont bold = row->font();
                bold.setBold(true);
                row->setFont(bold);
            }
        }
    }

    // Comes last so that the handler it triggers finds the connections made and the rows present.
    if (followSurvey) {
        m_ui->follow_ambrel_survey_radio->toggle();
    } else {
        m_ui->checked_clouds_radio->toggle();
    }
}

// Defined where Ui::CloudsPickerDialog is a complete type, which unique_ptr needs to delete it.
CloudsPickerDialog::~CloudsPickerDialog() = default;

// The row must lie between 0 and count() - 1, as the list item is used without a test. The result
// is null without a model or when the found object is not a cloud item.
UnstructuredPointCloudItem* CloudsPickerDialog::resolveRow(int row) const
{
    if (!m_model) {
        return nullptr;
    }
    const quint32 id = m_ui->cloud_list->item(row)->data(Qt::UserRole).toUInt();
    return qobject_cast<UnstructuredPointCloudItem*>(m_model->findItemByID(id));
}

// Sets every row one way or the other, so a preset replaces earlier checks and does not add to
// them. The predicate receives null for a row that no longer resolves and has to cope with that.
void CloudsPickerDialog::select_only(const std::function<bool(UnstructuredPointCloudItem*)>& predicate)
{
    for (int row = 0; row < m_ui->cloud_list->count(); ++row) {
        m_ui->cloud_list->item(row)->setCheckState(predicate(resolveRow(row)) ? Qt::Checked : Qt::Unchecked);
    }
}

void CloudsPickerDialog::select_all()
{
    select_only([](UnstructuredPointCloudItem* item) { return item != nullptr; });
}

void CloudsPickerDialog::select_checked()
{
    select_only([](UnstructuredPointCloudItem* item) { return item && item->checkState() == Qt::Checked; });
}

void CloudsPickerDialog::select_loadedchecked()
{
    select_only([](UnstructuredPointCloudItem* item) {
        return item && item->checkState() == Qt::Checked && cloud_is_loaded(item);
    });
}

void CloudsPickerDialog::unselect_all()
{
    select_only([](UnstructuredPointCloudItem* item) { return item == nullptr; });
}

int CloudsPickerDialog::exec()
{
    // Drops the result of an earlier run, so a reused dialog cannot show old clouds while it is
    // open.
    m_selected.clear();
    return QDialog::exec();
}

// Collects the result in list order. With no row checked it still accepts, and the list is empty.
void CloudsPickerDialog::accept()
{
    m_selected.clear();
    for (int row = 0; row < m_ui->cloud_list->count(); ++row) {
        if (m_ui->cloud_list->item(row)->checkState() != Qt::Checked) {
            continue;
        }
        if (UnstructuredPointCloudItem* item = resolveRow(row)) {
            m_selected.append(item);
        }
    }
    QDialog::accept();
}

void CloudsPickerDialog::reject()
{
    m_selected.clear();
    QDialog::reject();
}

// The pointers were looked up in accept; a cloud deleted after that does not drop out of this
// list.
QList<UnstructuredPointCloudItem*> CloudsPickerDialog::selected_clouds() const
{
    return m_selected;
}
