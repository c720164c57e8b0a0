#include <W5Db/Processor.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaProperty>
#include <QPointer>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>

struct PropertyBrowser::Private
{
    QList<QPointer<TreeItem>> items;
    QLabel* label = nullptr;
    QWidget* form = nullptr;
    bool labelVisible = true;
};

namespace {

// The writable properties of the item's own classes (those beyond TreeItem), by name.
QList<QMetaProperty> own_properties(const TreeItem* item)
{
    QList<QMetaProperty> properties;
    const QMetaObject* meta = item->metaObject();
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
    layout->addStretch();
    rebuild();
}

PropertyBrowser::~PropertyBrowser() = default;

void PropertyBrowser::setItemLabelVisible(bool visible)
{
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
    delete d->form;
    d->form = new QWidget(this);
    auto* form = new QFormLayout(d->form);
    static_cast<QVBoxLayout*>(layout())->insertWidget(1, d->form);

    QStringList names;
    for (const QPointer<TreeItem>& item : d->items)
        names.append(item->objectName());
    names.removeDuplicates();
    d->label->setText(names.join(QStringLiteral(", ")));
    d->label->setVisible(d->labelVisible && !d->items.isEmpty());
    if (d->items.isEmpty())
        return;

    const TreeItem* first = d->items.first();
    for (const QMetaProperty& property : own_properties(first)) {
        if (!shared_by_all(property, d->items))
            continue;
        const QByteArray name = property.name();
        const QVariant value = property.read(first);
        QWidget* editor = nullptr;
        if (property.isEnumType()) {
            auto* combo = new QComboBox;
            const QMetaEnum enumerator = property.enumerator();
            for (int k = 0; k < enumerator.keyCount(); ++k)
                combo->addItem(QString::fromLatin1(enumerator.key(k)), enumerator.value(k));
            combo->setCurrentIndex(combo->findData(value.toInt()));
            connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                [this, name, combo](int) { writeValue(name, combo->currentData()); });
            editor = combo;
        } else {
            switch (property.userType()) {
            case QMetaType::Bool: {
                auto* box = new QCheckBox;
                box->setChecked(value.toBool());
                connect(box, &QCheckBox::toggled, this, [this, name](bool on) { writeValue(name, on); });
                editor = box;
                break;
            }
            case QMetaType::Int:
            case QMetaType::UInt: {
                auto* spin = new QSpinBox;
                spin->setRange(property.userType() == QMetaType::UInt ? 0 : std::numeric_limits<int>::min(),
                    std::numeric_limits<int>::max());
                spin->setValue(value.toInt());
                const int type = property.userType();
                connect(spin, QOverload<int>::of(&QSpinBox::valueChanged), this, [this, name, type](int v) {
                    QVariant written(v);
                    written.convert(type);
                    writeValue(name, written);
                });
                editor = spin;
                break;
            }
            case QMetaType::Double:
            case QMetaType::Float: {
                auto* spin = new QDoubleSpinBox;
                spin->setDecimals(6);
                spin->setRange(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
                spin->setValue(value.toDouble());
                const int type = property.userType();
                connect(spin, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
                    [this, name, type](double v) {
                        QVariant written(v);
                        written.convert(type);
                        writeValue(name, written);
                    });
                editor = spin;
                break;
            }
            case QMetaType::QString: {
                auto* line = new QLineEdit(value.toString());
                connect(line, &QLineEdit::editingFinished, this,
                    [this, name, line] { writeValue(name, line->text()); });
                editor = line;
                break;
            }
            default:
                break;
            }
        }
        if (editor) {
            editor->setObjectName(QString::fromLatin1(name));
            form->addRow(QString::fromLatin1(name), editor);
        }
    }
}
