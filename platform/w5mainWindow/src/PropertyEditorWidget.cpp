#include <W5MainWindow/PropertyEditorWidget.h>

#include <W5Core/Entity.h>
#include <W5Core/Model.h>

#include <W5Db/TreeItem.h>

#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>

TreeItem* PropertyEditorWidget::item() const
{
    return m_item;
}

PropertyEditorWidget::PropertyEditorWidget(QWidget* parent)
    : QWidget(parent)
    , m_table(new QTreeWidget(this))
{
    m_table->setColumnCount(2);
    m_table->setHeaderLabels({ tr("Property"), tr("Value") });
    m_table->setRootIsDecorated(false);
    m_table->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_table);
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
}

void PropertyEditorWidget::refresh()
{
    m_table->clear();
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
