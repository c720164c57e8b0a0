/*
 * Builds a dialog by hand, lists the project's points in a table and gives back the one whose row
 * is selected. The constructor fills the table through checkPointsinProjects, which also selects
 * the row of the point selected in the project. Each row carries its item's ID in a hidden column;
 * a selection change turns that ID back into the item, stores it for the getter and enables the
 * button. The workspace manager is not owned and must outlive the dialog.
 */
#include "PointShapeSelectorDialog.h"

#include "zk_widgets_log.h"

#include <W5Core/Shapes.h>
#include <W5Core/Units.h>
#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <zk_utils/release_assert.hpp>

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QVBoxLayout>

// Only gives access: the widgets and layouts belong to the dialog through their Qt parents, so
// destroying the form deletes none of them. The pointers have no value until the constructor sets
// them.
struct PointShapeSelectorDialog::Form
{
    QLabel* descriptionLabel;
    QVBoxLayout* contentLayout;
    QPushButton* selectButton;
    QPushButton* cancelButton;
};

namespace {

// Depth first, parents before children. item itself is not tested and must not be null; points are
// searched for nested points too.
void collect_point_items(TreeItem* item, QList<PointShapeItem*>& out)
{
    for (TreeItem* child : item->childItems()) {
        if (auto* point = qobject_cast<PointShapeItem*>(child)) {
            out.append(point);
        }
        collect_point_items(child, out);
    }
}

// Returns the first group met in depth-first order, so one nested deep in an earlier branch wins
// over a later one nearer the root.
PointShapes_GroupItem* first_point_group(TreeItem* item)
{
    for (TreeItem* child : item->childItems()) {
        if (auto* group = qobject_cast<PointShapes_GroupItem*>(child)) {
            return group;
        }
        if (PointShapes_GroupItem* found = first_point_group(child)) {
            return found;
        }
    }
    return nullptr;
}

QList<PointShapeItem*> project_points(zk::WorkspaceManager* manager, bool group)
{
    QList<PointShapeItem*> points;
    TreeItem* root = manager->projectHierarchy()->root();
    if (group) {
        // Without a point-shapes group there is nothing to list.
        if (PointShapes_GroupItem* g = first_point_group(root)) {
            collect_point_items(g, points);
        }
    } else {
        collect_point_items(root, points);
    }
    return points;
}

} // namespace

PointShapeSelectorDialog::PointShapeSelectorDialog(const QString& title, const QString& description,
    zk::WorkspaceManager* manager, QWidget* parent, bool group)
    : QDialog(parent, Qt::WindowFlags())
    , ui(std::make_unique<Form>())
    , m_workspaceManager(manager)
    , m_group(group)
{
    const char* context = "PointShapeSelector";
    setObjectName(QStringLiteral("PointShapeSelector"));
    resize(350, 220);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    auto* verticalLayout_2 = new QVBoxLayout(this);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    ui->descriptionLabel = new QLabel(QCoreApplication::translate(context, "TextLabel"), this);
    ui->descriptionLabel->setObjectName(QStringLiteral("descriptionLabel"));
    ui->descriptionLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    verticalLayout_2->addWidget(ui->descriptionLabel);
    ui->contentLayout = new QVBoxLayout();
    ui->contentLayout->setObjectName(QStringLiteral("contentLayout"));
    ui->contentLayout->setSizeConstraint(QLayout::SetNoConstraint);
    verticalLayout_2->addLayout(ui->contentLayout);
    auto* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    ui->selectButton = new QPushButton(QCoreApplication::translate(context, "Set point"), this);
    ui->selectButton->setObjectName(QStringLiteral("selectButton"));
    ui->cancelButton = new QPushButton(QCoreApplication::translate(context, "Cancel"), this);
    ui->cancelButton->setObjectName(QStringLiteral("cancelButton"));
    horizontalLayout->addWidget(ui->selectButton);
    horizontalLayout->addWidget(ui->cancelButton);
    verticalLayout_2->addLayout(horizontalLayout);
    // Connects on_selectButton_clicked and on_cancelButton_clicked by object name, so it must come
    // after the buttons have their names and this dialog as parent. Renaming a button or a slot
    // alone breaks the link.
    QMetaObject::connectSlotsByName(this);

    setWindowModality(Qt::ApplicationModal);
    setWindowTitle(title);
    ui->descriptionLabel->setText(description);
    // Comes before the fill, because a preselected row enables the button again.
    setEnableSelectButton(false);
    checkPointsinProjects();
    connect(UnitsOfMeasure::instance(), &UnitsOfMeasure::unitsOfMeasureChanged, this,
        &PointShapeSelectorDialog::updateUMHeader);
}

// Form is only declared in the header; deleting it needs the complete type from this file.
PointShapeSelectorDialog::~PointShapeSelectorDialog() = default;

QStringList PointShapeSelectorDialog::headerLabels() const
{
    const QString suffix = UnitsOfMeasure::instance()->currLengthSuffix();
    // One translated string serves all five columns: a translation must keep the four semicolons,
    // or the labels shift against the columns.
    return tr("Point name;X [%1];Y [%2];Z [%3];ID").arg(suffix, suffix, suffix).split(QLatin1Char(';'));
}

int PointShapeSelectorDialog::checkPointsinProjects()
{
    const int rows = initTablePoints();
    if (rows > 0) {
        const QList<TreeItem*> selection = m_workspaceManager->projectSelectionModel()->selectedItems();
        if (!selection.isEmpty()) {
            // Only the first selected item counts; when it is not a point the cast gives null and
            // no row is selected.
            m_preselected = qobject_cast<PointShapeItem*>(selection.first());
            if (QTableWidgetItem* cell = findTableItemFromTreeItemProject()) {
                // m_table is set by now, so the selection signal stores m_selected and enables the
                // button just as a click does.
                m_table->selectRow(cell->row());
            }
        }
    }
    return rows;
}

int PointShapeSelectorDialog::initTablePoints()
{
    // Cleared first, so that a rebuild that finds no points leaves no item from the former table.
    m_preselected = nullptr;
    m_selected = nullptr;
    if (m_table) {
        ui->contentLayout->removeWidget(m_table);
        // m_table is a QPointer and becomes null here, so the early return below leaves no
        // dangling table.
        delete m_table;
    }
    ZK_RELEASE_ASSERT(m_workspaceManager != nullptr, zk::utils::assertion_kind::precondition);
    const QList<PointShapeItem*> points = project_points(m_workspaceManager, m_group);
    if (points.isEmpty()) {
        return 0;
    }
    auto* table = new QTableWidget(points.size(), 5, this);
    table->setObjectName(QStringLiteral("pointTable"));
    // Connected before m_table is set at the end; the slot returns at once while it is null, so
    // signals during the fill have no effect.
    connect(table, &QTableWidget::itemSelectionChanged, this,
        &PointShapeSelectorDialog::point_itemSelectionChanged);
    table->setHorizontalHeaderLabels(headerLabels());
    TreeItemModel* model = m_workspaceManager->projectHierarchy();
    const UCSItem* ucsItem = model->get_current_ucs();
    const UCS* ucs = ucsItem ? ucsItem->getUCS() : nullptr;
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    for (int row = 0; row < points.size(); ++row) {
        PointShapeItem* item = points.at(row);
        table->setItem(row, 0, new QTableWidgetItem(item->name()));
        // Without a shape the three coordinate cells stay empty, but the row can still be chosen
        // through its ID.
        if (const PointShape* shape = item->pointShape()) {
            const Eigen::Vector3d p = shape->XYZInUCSFrame(ucs);
            const auto zone = shape->getModelView().getUTMZone();
            table->setItem(row, 1, new QTableWidgetItem(units->to_current_cs_x_localized(p, zone)));
            table->setItem(row, 2, new QTableWidgetItem(units->to_current_cs_y_localized(p, zone)));
            table->setItem(row, 3, new QTableWidgetItem(units->to_current_cs_z_localized(p, zone)));
        }
        // Rows are matched to items by this decimal text, not by name.
        table->setItem(row, 4, new QTableWidgetItem(QString::number(item->getID())));
    }
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    table->scrollToTop();
    table->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    ui->contentLayout->addWidget(table);
    // Hidden cells remain readable through item(), which both lookups by ID rely on.
    table->setColumnHidden(4, true);
    m_table = table;
    return points.size();
}

QTableWidgetItem* PointShapeSelectorDialog::findTableItemFromTreeItemProject() const
{
    if (!m_table || !m_preselected) {
        return nullptr;
    }
    const QString id = QString::number(m_preselected->getID());
    for (int row = 0; row < m_table->rowCount(); ++row) {
        QTableWidgetItem* cell = m_table->item(row, 4);
        if (cell && cell->text() == id) {
            return cell;
        }
    }
    return nullptr;
}

void PointShapeSelectorDialog::setEnableSelectButton(bool enable)
{
    ui->selectButton->setEnabled(enable);
}

void PointShapeSelectorDialog::on_selectButton_clicked()
{
    accept();
}

void PointShapeSelectorDialog::on_cancelButton_clicked()
{
    // m_selected is kept, so the caller must check the dialog's result before using the getter.
    reject();
}

void PointShapeSelectorDialog::point_itemSelectionChanged()
{
    if (!m_table) {
        return;
    }
    const QModelIndexList rows = m_table->selectionModel()->selectedRows(0);
    if (rows.isEmpty()) {
        setEnableSelectButton(false);
        return;
    }
    setEnableSelectButton(true);
    const QTableWidgetItem* idCell = m_table->item(rows.first().row(), 4);
    if (!idCell) {
        const QString text = QStringLiteral("Cannot retrieve the item from the point list.");
        ZKW_LOG(warning, text);
        ZKW_LOG(user_warning, text);
        return;
    }
    TreeItem* found = m_workspaceManager->projectHierarchy()->findItemByID(idCell->text().toUInt());
    // The cast gives null when the ID belongs to something other than a point.
    m_selected = qobject_cast<PointShapeItem*>(found);
}

void PointShapeSelectorDialog::updateUMHeader()
{
    ZK_RELEASE_ASSERT(m_workspaceManager != nullptr, zk::utils::assertion_kind::precondition);
    if (m_table && !project_points(m_workspaceManager, false).isEmpty()) {
        m_table->setHorizontalHeaderLabels(headerLabels());
    }
}
