/*
 * Shows the properties of one tree item in a two-column table and, for point clouds, controls for
 * the colour layer and point size. setItem and a change of units both lead to refresh, which
 * rebuilds the table and has refreshDisplay update the controls. Edits travel the other way:
 * renameFromTable, chooseColorLayer and choosePointSize write to the item. Filling the widgets
 * would fire the same signals as a user's edit, so the refresh code blocks them first. m_item may
 * be null, and each of these methods checks for that.
 */
#include <W5MainWindow/PropertyEditorWidget.h>

#include <W5Core/ColorType.h>
#include <W5Core/Entity.h>
#include <W5Core/LayerNames.h>
#include <W5Core/Model.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Units.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItem.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHeaderView>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cmath>

TreeItem* PropertyEditorWidget::item() const
{
    return m_item;
}

PropertyEditorWidget::PropertyEditorWidget(QWidget* parent)
    : QWidget(parent)
    , m_table(new QTreeWidget(this))
    , m_display(new QWidget(this))
    , m_colorLayer(new QComboBox(m_display))
    , m_pointSize(new QSpinBox(m_display))
{
    m_table->setColumnCount(2);
    m_table->setHeaderLabels({ tr("Property"), tr("Value") });
    m_table->setRootIsDecorated(false);
    m_table->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_colorLayer->setObjectName(QStringLiteral("colourLayer"));
    m_colorLayer->setToolTip(tr("The layer that colours the points in the 3D view"));
    m_pointSize->setObjectName(QStringLiteral("pointSize"));
    m_pointSize->setRange(1, 10);
    m_pointSize->setSuffix(tr(" px"));
    m_pointSize->setToolTip(tr("The size of the points in the 3D view, in pixels"));
    auto* form = new QFormLayout(m_display);
    form->setContentsMargins(4, 4, 4, 4);
    form->addRow(tr("Colour layer"), m_colorLayer);
    form->addRow(tr("Point size"), m_pointSize);
    m_display->hide();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_table);
    layout->addWidget(m_display);
    connect(m_colorLayer, qOverload<int>(&QComboBox::currentIndexChanged), this, &PropertyEditorWidget::chooseColorLayer);
    connect(m_pointSize, qOverload<int>(&QSpinBox::valueChanged), this, &PropertyEditorWidget::choosePointSize);
    // Only the name's value is editable; a double-click on it starts the edit.
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A double-click in either column opens the editor on column 1, the value.
    connect(m_table, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* line, int) {
        if (line->flags() & Qt::ItemIsEditable)
            m_table->editItem(line, 1);
    });
    connect(m_table, &QTreeWidget::itemChanged, this, &PropertyEditorWidget::renameFromTable);
    // The table holds finished text with units in it, so a change of units means building it
    // again.
    connect(UnitsOfMeasure::instance(), &UnitsOfMeasure::unitsOfMeasureChanged, this, &PropertyEditorWidget::refresh);
}

void PropertyEditorWidget::setItem(TreeItem* item)
{
    // Null is allowed: refresh then leaves the table empty and the display controls hidden.
    m_item = item;
    refresh();
}

void PropertyEditorWidget::clear()
{
    m_item = nullptr;
    m_table->clear();
    m_display->hide();
}

namespace {
// A point in the current length unit, "(x, y, z) m".
QString point_in_units(const Eigen::Vector3d& p)
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const int decimals = units->getDecimalsForLinearMeasures();
    return QStringLiteral("(%1, %2, %3) %4")
        .arg(units->metersToCurr(p.x()), 0, 'f', decimals)
        .arg(units->metersToCurr(p.y()), 0, 'f', decimals)
        .arg(units->metersToCurr(p.z()), 0, 'f', decimals)
        .arg(units->currLengthSuffix());
}

// The points the cloud holds: deleted and invalid ones are gone, hidden ones are counted apart. An
// unloaded cloud only knows the count its description records.
QString pointCountText(const UnstructuredPointCloud& cloud)
{
    const Model::PointStatus* status = cloud.getPointStatus();
    const std::uint32_t n = cloud.getNumPoints();
    if (!status)
        return QString::number(n);
    constexpr std::uint32_t hidden_bit = 0x400u;
    std::uint32_t held = 0, hidden = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Removed points are skipped before the hidden test, so a point that is both counts in
        // neither number. Of 5 points with one removed and two others hidden, held is 4 and the
        // text reads "4 (2 hidden)".
        if (status[i] & Model::REMOVED)
            continue;
        ++held;
        if (status[i].status & hidden_bit)
            ++hidden;
    }
    if (hidden == 0)
        return QString::number(held);
    return QCoreApplication::translate("PropertyEditorWidget", "%1 (%2 hidden)").arg(held).arg(hidden);
}

// Rotations about x, y and z (applied in that order) in the current angle unit.
QString rotation_in_units(const Eigen::Matrix3d& r)
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    // For R = Rz * Ry * Rx the entry r(2, 0) is -sin(ry). Rounding can push it slightly past 1,
    // where asin gives NaN, hence the clamp. The matrix has to be a pure rotation, as scale would
    // distort this angle. A quarter turn about z has r(1, 0) = 1 and r(0, 0) = 0, giving rz = 90
    // degrees and zero for the others. With ry at 90 degrees either way, rx and rz can no longer
    // be told apart.
    const double ry = std::asin(std::clamp(-r(2, 0), -1.0, 1.0));
    const double rx = std::atan2(r(2, 1), r(2, 2));
    const double rz = std::atan2(r(1, 0), r(0, 0));
    const int decimals = units->getDecimalsForAngularMeasures();
    return QStringLiteral("(%1, %2, %3) %4")
        .arg(units->radiansToCurr(rx), 0, 'f', decimals)
        .arg(units->radiansToCurr(ry), 0, 'f', decimals)
        .arg(units->radiansToCurr(rz), 0, 'f', decimals)
        .arg(units->currAngleSuffix());
}
} // namespace

void PropertyEditorWidget::refresh()
{
    // Changing a line already in the table emits itemChanged, which would run renameFromTable
    // during the rebuild. Only the table's own signals are blocked; its model still updates the
    // view.
    const QSignalBlocker blocker(m_table);
    m_table->clear();
    // Called before the null check, so that the controls are also hidden when there is no item.
    refreshDisplay();
    if (!m_item)
        return;
    auto row = [this](const QString& name, const QString& value) {
        auto* line = new QTreeWidgetItem({ name, value });
        m_table->addTopLevelItem(line);
        return line;
    };
    QTreeWidgetItem* name = row(tr("Name"), m_item->name());
    // renameFromTable knows the line by this tag, since the visible label is translated.
    name->setData(0, Qt::UserRole, QStringLiteral("name"));
    // The name is edited here unless the item is locked.
    if (!m_item->isLocked())
        name->setFlags(name->flags() | Qt::ItemIsEditable);
    row(tr("Class"), QString::fromLatin1(m_item->metaObject()->className()));
    row(tr("Id"), QString::number(m_item->getID()));
    // The casts below are not exclusive, so an object gets the rows of every type it matches. A
    // null object fails them all and leaves just the name, class and id.
    QObject* object = m_item->getObject();
    if (auto* model = qobject_cast<Model*>(object))
        row(tr("File"), model->getFilePath());
    if (auto* cloud = qobject_cast<UnstructuredPointCloud*>(object)) {
        row(tr("Points"), pointCountText(*cloud));
        QStringList layers;
        for (int i = 0; i < cloud->getNumColors(); ++i)
            if (const ColorType* layer = cloud->getColor(i))
                layers << layer->getColorName();
        row(tr("Layers"), layers.isEmpty() ? tr("none") : layers.join(QStringLiteral(", ")));
    }
    if (auto* entity = qobject_cast<W5Entity*>(object)) {
        const Eigen::Affine3d pose = entity->safeGetGlobalModelViewMatrix();
        row(tr("Position"), point_in_units(pose.translation()));
        row(tr("Rotation"), rotation_in_units(pose.linear()));
        const Eigen::AlignedBox3d box = entity->getGlobalBoundingBox();
        // An empty Eigen box has its minimum above its maximum, so its corners would be
        // meaningless numbers.
        if (!box.isEmpty())
            row(tr("Bounding box"), point_in_units(box.min()) + QStringLiteral(" - ") + point_in_units(box.max()));
    }
}

void PropertyEditorWidget::renameFromTable(QTreeWidgetItem* line, int column)
{
    if (column != 1 || !m_item || m_item->isLocked() || line->data(0, Qt::UserRole).toString() != QLatin1String("name"))
        return;
    const QString name = line->text(1).trimmed();
    if (name.isEmpty() || name == m_item->name()) {
        // Puts the stored name back in place of a blank or merely padded one. The rebuild deletes
        // the line, so it must not be used afterwards.
        refresh();
        return;
    }
    m_item->setName(name);
}

void PropertyEditorWidget::refreshDisplay()
{
    // Point sizes and colour layers are those of clouds.
    auto* cloud = qobject_cast<UnstructuredPointCloudItem*>(m_item.data());
    const UnstructuredPointCloud* points = cloud ? cloud->getUpc() : nullptr;
    m_display->setVisible(points != nullptr);
    if (!points)
        return;
    const QSignalBlocker sizeBlocker(m_pointSize);
    // The spin box limits what it shows to 1 to 10. A stored size of 12 appears as 10, but with
    // signals blocked the item keeps its 12.
    m_pointSize->setValue(cloud->getPointSize());

    // The layers that can colour points, each with its index in the cloud; normals and splat radii
    // colour nothing.
    QList<QPair<QString, int>> layers { { tr("None"), -1 } };
    // Skipped layers make rows and cloud indices differ, so each entry carries its index. If layer
    // 1 of three is a normals layer, the rows hold -1, 0 and 2, and row 2 stands for layer 2.
    for (int i = 0; i < points->getNumColors(); ++i) {
        const ColorType* layer = points->getColor(i);
        if (layer && layer->getColorName() != layername::INCLINATION && layer->getColorName() != layername::RADIUS)
            layers.append({ layer->getColorName(), i });
    }
    QList<QPair<QString, int>> shown;
    for (int i = 0; i < m_colorLayer->count(); ++i)
        shown.append({ m_colorLayer->itemText(i), m_colorLayer->itemData(i).toInt() });
    // Refilling the box moves its current row, which would otherwise reach chooseColorLayer and
    // overwrite the item's layer.
    const QSignalBlocker layerBlocker(m_colorLayer);
    // Rebuilt only when the layers changed, so that an open list is not emptied under the user.
    if (shown != layers) {
        m_colorLayer->clear();
        for (const auto& [name, index] : layers)
            m_colorLayer->addItem(name, index);
    }
    // A current layer that is not offered, such as the normals, is shown as "None" without
    // changing the item.
    const int row = m_colorLayer->findData(cloud->getCurrentColor());
    m_colorLayer->setCurrentIndex(row < 0 ? 0 : row);
}

void PropertyEditorWidget::chooseColorLayer(int row)
{
    // The row is negative when the box has no current entry, and then there is nothing to apply.
    auto* cloud = qobject_cast<UnstructuredPointCloudItem*>(m_item.data());
    if (!cloud || row < 0)
        return;
    const int layer = m_colorLayer->itemData(row).toInt();
    // Choosing the layer already in use returns here, which spares a needless upload of the
    // points.
    if (layer == cloud->getCurrentColor())
        return;
    // The colours travel with the uploaded points: they are uploaded again.
    cloud->set_dirty_geometry(true);
    cloud->set_dirty_attributes(true);
    cloud->setCurrentColor(layer);
}

void PropertyEditorWidget::choosePointSize(int size)
{
    auto* model = qobject_cast<UnstructuredPointCloudItem*>(m_item.data());
    if (!model || size == model->getPointSize())
        return;
    // Unlike a change of colour layer, a new size marks only the attributes and not the geometry.
    model->set_dirty_attributes(true);
    model->setPointSize(size);
}
