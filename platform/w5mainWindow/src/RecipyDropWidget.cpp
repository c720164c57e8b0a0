/*
 * Shows a slot for one item of the project tree, filled by drag and drop. A drag is checked
 * against the class name given to initialize, and a drop only emits itemChanged: the slot holds
 * the item once setItem is called with it. The label also answers the mouse, through an event
 * filter, and leads to the held item's properties or its place in the view. Changes of item or
 * prompt end in showItem, which brings the label and the clear button in line.
 */
#include <W5MainWindow/Commands.h>
#include <W5MainWindow/PropertyEditorWidget.h>
#include <W5MainWindow/Recipe.h>

#include <W5Db/TreeItem.h>
#include <W5Db/TreeItemModel.h>

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QToolButton>

namespace {
// The drag data of the project tree: item ids separated by ';'.
constexpr char tree_item_ids_mime[] = "application/x-w5db-item-ids";
} // namespace

RecipyDropWidget::RecipyDropWidget(QWidget* parent)
    : QWidget(parent)
    , m_icon(new QLabel(this))
    , m_label(new QLabel(this))
    , m_create(new QToolButton(this))
    , m_clear(new QToolButton(this))
{
    setAcceptDrops(true);
    m_icon->setFixedSize(32, 32);
    m_icon->setScaledContents(true);
    m_label->setObjectName(QStringLiteral("dropLabel"));
    m_label->setFrameShape(QFrame::StyledPanel);
    m_label->setMinimumHeight(32);
    m_label->setCursor(Qt::PointingHandCursor);
    // A QLabel has no click signal, so its mouse events are caught in eventFilter.
    m_label->installEventFilter(this);
    m_create->setObjectName(QStringLiteral("createButton"));
    m_create->setText(tr("New"));
    m_create->setToolTip(tr("Create a new one"));
    m_clear->setObjectName(QStringLiteral("clearButton"));
    m_clear->setText(tr("Clear"));
    m_clear->setToolTip(tr("Let go of the item"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_icon);
    layout->addWidget(m_label, 1);
    layout->addWidget(m_create);
    layout->addWidget(m_clear);
    connect(m_create, &QToolButton::clicked, this, &RecipyDropWidget::createButtonClicked);
    connect(m_clear, &QToolButton::clicked, this, &RecipyDropWidget::clearButtonClicked);
    showItem();
}

// The three pointers may be null: without a model no drop is accepted, without the other two a
// click or double click on the label does nothing.
void RecipyDropWidget::initialize(const QString& className, const QString& iconPath, const QString& text,
    ModelCommands* modelCommands, TreeItemModel* model, PropertyEditorWidget* properties)
{
    m_className = className;
    m_text = text;
    m_modelCommands = modelCommands;
    m_model = model;
    m_properties = properties;
    m_icon->setPixmap(QPixmap(iconPath));
    showItem();
}

void RecipyDropWidget::setItem(TreeItem* item)
{
    if (m_item == item)
        return;
    // The link to the former item is cut first, or its later destruction would still refresh a
    // slot that shows another item.
    disconnect(m_itemGone);
    m_item = item;
    if (item)
        m_itemGone = connect(item, &QObject::destroyed, this, [this] { showItem(); });
    showItem();
}

bool RecipyDropWidget::acceptsItem(const TreeItem* item) const
{
    // The class name is matched against base classes too, so an item of a derived class fits.
    // Before initialize the name is empty and nothing fits.
    return item && !m_className.isEmpty() && item->inherits(m_className.toLatin1().constData());
}

void RecipyDropWidget::clear()
{
    setItem(nullptr);
}

TreeItem* RecipyDropWidget::acceptableItemOf(const QMimeData* data) const
{
    if (!data || !m_model || !data->hasFormat(QString::fromLatin1(tree_item_ids_mime)))
        return nullptr;
    // The first fitting id wins. With "x;0;12;15", x is no number, 0 is skipped and 12 is looked
    // up; if that item fits, 15 is never tried.
    for (const QByteArray& part : data->data(QString::fromLatin1(tree_item_ids_mime)).split(';')) {
        bool ok = false;
        const quint32 id = part.toUInt(&ok);
        TreeItem* item = ok && id != 0 ? m_model->findItemByID(id) : nullptr;
        if (acceptsItem(item))
            return item;
    }
    return nullptr;
}

void RecipyDropWidget::dragEnterEvent(QDragEnterEvent* event)
{
    if (acceptableItemOf(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void RecipyDropWidget::dragMoveEvent(QDragMoveEvent* event)
{
    if (acceptableItemOf(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void RecipyDropWidget::dropEvent(QDropEvent* event)
{
    TreeItem* item = acceptableItemOf(event->mimeData());
    if (!item) {
        event->ignore();
        return;
    }
    // The tree offers a move only; the model removes no rows for a drop outside the tree.
    event->acceptProposedAction();
    // The held item is still the old one here; the label changes only through setItem.
    Q_EMIT itemChanged(item);
}

bool RecipyDropWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_label && m_item) {
        // Qt sends a release before the double click, so a double click shows the properties as
        // well as going to the item.
        if (event->type() == QEvent::MouseButtonRelease && m_properties)
            m_properties->setItem(m_item);
        else if (event->type() == QEvent::MouseButtonDblClick && m_modelCommands)
            m_modelCommands->entityGoTo(m_item);
    }
    return QWidget::eventFilter(watched, event);
}

void RecipyDropWidget::showItem()
{
    if (m_item) {
        m_label->setText(m_item->name());
        m_label->setToolTip(tr("Click to show its properties"));
    } else {
        m_label->setText(m_text.isEmpty() ? tr("Drop an item here") : m_text);
        m_label->setToolTip(QString());
    }
    m_clear->setEnabled(m_item != nullptr);
}
