/*
 * Builds an editing panel for the properties that all selected tree items have in common. A change
 * of selection ends in rebuild(), which throws the old rows away, takes the starting values from
 * the first item and makes a row for each shared property it has an editor for. Rows are stored
 * with their property name and a conversion function. When the user edits a row, the manager's
 * valueChanged signal finds it in that table, converts the value and hands it to writeValue(),
 * which sets it on the selected items that are still alive.
 */
#include <W5Db/Processor.h>

#include <qtvariantproperty.h>

#include <QLabel>
#include <QMetaProperty>
#include <QPointer>
#include <QVBoxLayout>

#include <functional>
#include <limits>
#include <map>
#include <memory>

struct PropertyBrowser::Private
{
    struct edited
    {
        QByteArray name;
        // The editor's value as the item's property takes it.
        std::function<QVariant(const QVariant&)> written;
    };

    // Guarded pointers: an item deleted while selected turns null here, so selectedItems() and
    // writeValue() test each entry before use.
    QList<QPointer<TreeItem>> items;
    QLabel* label = nullptr;
    QtTreePropertyBrowser* browser = nullptr;
    std::unique_ptr<QtVariantPropertyManager> manager;
    std::unique_ptr<QtVariantEditorFactory> factory;
    // The keys are owned by the manager and die with it, so rebuild() clears this map whenever it
    // replaces the manager.
    std::map<QtProperty*, edited> editors;
    bool labelVisible = true;
};

namespace {

// The writable properties of the item's own classes (those beyond TreeItem), by name.
QList<QMetaProperty> own_properties(const TreeItem* item)
{
    QList<QMetaProperty> properties;
    const QMetaObject* meta = item->metaObject();
    // Qt numbers inherited properties first, so starting at TreeItem's count skips those of
    // TreeItem and its bases. If that count is 5, the loop begins at index 5.
    for (int i = TreeItem::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.isReadable() && property.isWritable())
            properties.append(property);
    }
    return properties;
}

bool shared_by_all(const QMetaProperty& property, const QList<QPointer<TreeItem>>& items)
{
    for (const QPointer<TreeItem>& item : items) {
        const QMetaObject* meta = item->metaObject();
        // Looked up by name because the items may be of different classes, where the same property
        // can have another index. A different type rules the property out as well, since one
        // written value has to fit all items.
        const int index = meta->indexOfProperty(property.name());
        if (index < 0 || meta->property(index).userType() != property.userType())
            return false;
    }
    return true;
}

} // namespace

PropertyBrowser::PropertyBrowser(QWidget* parent)
    : QWidget(parent)
    , d(std::make_unique<Private>())
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    d->label = new QLabel(this);
    d->label->setObjectName(QStringLiteral("itemLabel"));
    layout->addWidget(d->label);
    d->browser = new QtTreePropertyBrowser(this);
    layout->addWidget(d->browser);
    rebuild();
}

PropertyBrowser::~PropertyBrowser()
{
    // The manager in d is destroyed before ~QWidget deletes the child browser, so the rows are
    // dropped while both still exist.
    d->browser->clear();
}

void PropertyBrowser::setItemLabelVisible(bool visible)
{
    // The wish is stored apart from the actual visibility, so that rebuild() can apply it when a
    // selection arrives.
    d->labelVisible = visible;
    d->label->setVisible(visible && !d->items.isEmpty());
}

void PropertyBrowser::setSelectedItems(const QList<TreeItem*>& items)
{
    d->items.clear();
    for (TreeItem* item : items) {
        if (item)
            d->items.append(item);
    }
    rebuild();
}

QList<TreeItem*> PropertyBrowser::selectedItems() const
{
    QList<TreeItem*> items;
    for (const QPointer<TreeItem>& item : d->items) {
        if (item)
            items.append(item.data());
    }
    return items;
}

void PropertyBrowser::writeValue(const QByteArray& property, const QVariant& value)
{
    for (const QPointer<TreeItem>& item : d->items) {
        if (item)
            item->setProperty(property.constData(), value);
    }
}

void PropertyBrowser::rebuild()
{
    // The previous editing goes first: deleting the manager removes its rows and editors.
    d->browser->clear();
    d->editors.clear();
    d->manager = std::make_unique<QtVariantPropertyManager>();
    d->factory = std::make_unique<QtVariantEditorFactory>();
    d->browser->setFactoryForManager(d->manager.get(), d->factory.get());

    QStringList names;
    for (const QPointer<TreeItem>& item : d->items)
        names.append(item->objectName());
    // Items named "A", "A" and "B" give the label "A, B".
    names.removeDuplicates();
    d->label->setText(names.join(QStringLiteral(", ")));
    d->label->setVisible(d->labelVisible && !d->items.isEmpty());
    d->browser->setVisible(!d->items.isEmpty());
    if (d->items.isEmpty())
        return;

    const TreeItem* first = d->items.first();
    for (const QMetaProperty& property : own_properties(first)) {
        if (!shared_by_all(property, d->items))
            continue;
        const QByteArray name = property.name();
        const QVariant value = property.read(first);
        const int type = property.userType();
        QtVariantProperty* shown = nullptr;
        std::function<QVariant(const QVariant&)> written;
        if (property.isEnumType()) {
            const QMetaEnum enumerator = property.enumerator();
            QStringList keys;
            // Stays -1 when the item's value matches no enumerator.
            int current = -1;
            for (int k = 0; k < enumerator.keyCount(); ++k) {
                keys.append(QString::fromLatin1(enumerator.key(k)));
                if (enumerator.value(k) == value.toInt())
                    current = k;
            }
            shown = d->manager->addProperty(QtVariantPropertyManager::enumTypeId(), QString::fromLatin1(name));
            shown->setAttribute(QStringLiteral("enumNames"), keys);
            shown->setValue(current);
            // The enum editor deals in positions within enumNames, not in enumerator values: with
            // keys of value 0 and 4, position 1 is written as 4.
            written = [enumerator](const QVariant& index) { return QVariant(enumerator.value(index.toInt())); };
        } else {
            switch (type) {
            case QMetaType::Bool:
            case QMetaType::QString:
                shown = d->manager->addProperty(type, QString::fromLatin1(name));
                break;
            case QMetaType::Int:
            case QMetaType::UInt:
                shown = d->manager->addProperty(QMetaType::Int, QString::fromLatin1(name));
                // One int editor serves both types; for UInt the minimum of 0 keeps negative
                // entries out.
                shown->setAttribute(QStringLiteral("minimum"),
                    type == QMetaType::UInt ? 0 : std::numeric_limits<int>::min());
                shown->setAttribute(QStringLiteral("maximum"), std::numeric_limits<int>::max());
                break;
            case QMetaType::Double:
            case QMetaType::Float:
                shown = d->manager->addProperty(QMetaType::Double, QString::fromLatin1(name));
                shown->setAttribute(QStringLiteral("decimals"), 6);
                shown->setAttribute(QStringLiteral("minimum"), -std::numeric_limits<double>::max());
                shown->setAttribute(QStringLiteral("maximum"), std::numeric_limits<double>::max());
                break;
            default:
                break;
            }
            if (shown)
                shown->setValue(value);
            // The editor's type can differ from the property's, as double does for a float, so the
            // value is converted back before it is written.
            written = [type](const QVariant& v) {
                QVariant converted(v);
                converted.convert(type);
                return converted;
            };
        }
        // A property type without a case above gets no row.
        if (!shown)
            continue;
        d->browser->addProperty(shown);
        if (QWidget* editor = d->browser->editor(shown))
            editor->setObjectName(QString::fromLatin1(name));
        d->editors[shown] = { name, written };
    }
    // Connected after the starting values are set, so that filling the rows writes nothing back to
    // the items. The connection ends with its manager at the next rebuild().
    connect(d->manager.get(), &QtVariantPropertyManager::valueChanged, this,
        [this](QtProperty* property, const QVariant& value) {
            const auto found = d->editors.find(property);
            if (found != d->editors.end())
                writeValue(found->second.name, found->second.written(value));
        });
}
