#include <W5MainWindow/PropertyEditorWidget.h>

#include <W5Core/ColorType.h>
#include <W5Core/Entity.h>
#include <W5Core/LayerNames.h>
#include <W5Core/Model.h>
#include <W5Core/PointCloud.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItem.h>

#include <QComboBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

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
}

void PropertyEditorWidget::setItem(TreeItem* item)
{
    m_item = item;
    refresh();
}

void PropertyEditorWidget::clear()
{
    m_item = nullptr;
    m_table->clear();
    m_display->hide();
}

void PropertyEditorWidget::refresh()
{
    m_table->clear();
    refreshDisplay();
    if (!m_item)
        return;
    auto row = [this](const QString& name, const QString& value) {
        m_table->addTopLevelItem(new QTreeWidgetItem({ name, value }));
    };
    row(tr("Name"), m_item->name());
    row(tr("Class"), QString::fromLatin1(m_item->metaObject()->className()));
    row(tr("Id"), QString::number(m_item->getID()));
    QObject* object = m_item->getObject();
    if (auto* model = qobject_cast<Model*>(object))
        row(tr("File"), model->getFilePath());
    if (auto* entity = qobject_cast<W5Entity*>(object)) {
        const Eigen::AlignedBox3d box = entity->getGlobalBoundingBox();
        if (!box.isEmpty())
            row(tr("Bounding box"),
                QStringLiteral("(%1, %2, %3) - (%4, %5, %6)")
                    .arg(box.min().x())
                    .arg(box.min().y())
                    .arg(box.min().z())
                    .arg(box.max().x())
                    .arg(box.max().y())
                    .arg(box.max().z()));
    }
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
    m_pointSize->setValue(cloud->getPointSize());

    // The layers that can colour points, each with its index in the cloud; normals and splat radii
    // colour nothing.
    QList<QPair<QString, int>> layers { { tr("None"), -1 } };
    for (int i = 0; i < points->getNumColors(); ++i) {
        const ColorType* layer = points->getColor(i);
        if (layer && layer->getColorName() != layername::INCLINATION && layer->getColorName() != layername::RADIUS)
            layers.append({ layer->getColorName(), i });
    }
    QList<QPair<QString, int>> shown;
    for (int i = 0; i < m_colorLayer->count(); ++i)
        shown.append({ m_colorLayer->itemText(i), m_colorLayer->itemData(i).toInt() });
    const QSignalBlocker layerBlocker(m_colorLayer);
    // Rebuilt only when the layers changed, so that an open list is not emptied under the user.
    if (shown != layers) {
        m_colorLayer->clear();
        for (const auto& [name, index] : layers)
            m_colorLayer->addItem(name, index);
    }
    const int row = m_colorLayer->findData(cloud->getCurrentColor());
    m_colorLayer->setCurrentIndex(row < 0 ? 0 : row);
}

void PropertyEditorWidget::chooseColorLayer(int row)
{
    auto* cloud = qobject_cast<UnstructuredPointCloudItem*>(m_item.data());
    if (!cloud || row < 0)
        return;
    const int layer = m_colorLayer->itemData(row).toInt();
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
    model->set_dirty_attributes(true);
    model->setPointSize(size);
}
