/*
 * Keeps typed property values behind one manager and builds the widgets that edit them. A
 * QtVariantProperty holds no value itself: its calls go to the manager, which finds the property
 * in m_data, fits the value to its type and attributes, stores it and emits signals. URLs take
 * another road, through an inner property of m_pathManager whose changes m_fromPath leads back to
 * the outer one. The factory answers the manager's signals by refreshing the editors it recorded,
 * and the editors write back through setValue(), so showing a value must not itself count as an
 * edit.
 */
#include "qtvariantproperty.h"

#include "qtpathproperty.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QUrl>

#include <algorithm>
#include <limits>

namespace {
// The type id of enumeration properties; values are indices into "enumNames".
struct QtEnumPropertyType
{ };

const QString kMinimum = QStringLiteral("minimum");
const QString kMaximum = QStringLiteral("maximum");
const QString kDecimals = QStringLiteral("decimals");
const QString kEnumNames = QStringLiteral("enumNames");
} // namespace

Q_DECLARE_METATYPE(QtEnumPropertyType)

QtVariantProperty::QtVariantProperty(QtVariantPropertyManager* manager)
    : QtProperty(manager)
    , m_variantManager(manager)
{ }

QtVariantProperty::~QtVariantProperty() = default;

QVariant QtVariantProperty::value() const
{
    return m_variantManager->value(this);
}

QVariant QtVariantProperty::attributeValue(const QString& attribute) const
{
    return m_variantManager->attributeValue(this, attribute);
}

int QtVariantProperty::valueType() const
{
    return m_variantManager->valueType(this);
}

int QtVariantProperty::propertyType() const
{
    return m_variantManager->propertyType(this);
}

void QtVariantProperty::setValue(const QVariant& value)
{
    m_variantManager->setValue(this, value);
}

void QtVariantProperty::setAttribute(const QString& attribute, const QVariant& value)
{
    m_variantManager->setAttribute(this, attribute, value);
}

QtVariantPropertyManager::QtVariantPropertyManager(QObject* parent)
    : QtAbstractPropertyManager(parent)
    , m_pathManager(new QtPathPropertyManager(this))
{
    connect(m_pathManager, SIGNAL(valueChanged(QtProperty*, const QUrl&)), this,
        SLOT(slotValueChanged(QtProperty*, QUrl)));
}

QtVariantPropertyManager::~QtVariantPropertyManager()
{
    // Done here while uninitializeProperty() still resolves to this class and m_data and
    // m_fromPath exist; once this body ends, neither holds.
    clear();
}

int QtVariantPropertyManager::enumTypeId()
{
    // The id is handed out at run time and cannot be a case label, which is why the switches in
    // this code treat enumerations in their default branch.
    return qMetaTypeId<QtEnumPropertyType>();
}

bool QtVariantPropertyManager::isPropertyTypeSupported(int propertyType) const
{
    switch (propertyType) {
    case QMetaType::Int:
    case QMetaType::Double:
    case QMetaType::Bool:
    case QMetaType::QString:
    case QMetaType::QUrl:
        return true;
    default:
        return propertyType == enumTypeId();
    }
}

QtVariantProperty* QtVariantPropertyManager::addProperty(int propertyType, const QString& name)
{
    if (!isPropertyTypeSupported(propertyType)) {
        return nullptr;
    }
    // initializeProperty() receives the property without its type, so the type travels in this
    // member and is reset once the base has finished.
    m_creatingType = propertyType;
    QtProperty* property = QtAbstractPropertyManager::addProperty(name);
    m_creatingType = QMetaType::UnknownType;
    return static_cast<QtVariantProperty*>(property);
}

QtProperty* QtVariantPropertyManager::createProperty()
{
    return new QtVariantProperty(this);
}

void QtVariantPropertyManager::initializeProperty(QtProperty* property)
{
    data d;
    d.type = m_creatingType;
    switch (d.type) {
    case QMetaType::Int:
        d.value = 0;
        d.minimum = std::numeric_limits<int>::min();
        d.maximum = std::numeric_limits<int>::max();
        break;
    case QMetaType::Double:
        d.value = 0.0;
        // For doubles min() is the smallest positive normal number, so the lowest limit is the
        // negated maximum.
        d.minimum = -std::numeric_limits<double>::max();
        d.maximum = std::numeric_limits<double>::max();
        break;
    case QMetaType::Bool:
        d.value = false;
        break;
    case QMetaType::QString:
        d.value = QString();
        break;
    case QMetaType::QUrl:
        // The URL lives in this inner property and d.value stays unset, so value(), setValue() and
        // valueText() look at path before they use the stored value. The reverse entry lets
        // slotValueChanged() find the outer property.
        d.path = m_pathManager->addProperty(property->propertyName());
        m_fromPath[d.path] = property;
        break;
    default:
        // An enumeration starts with no names, hence no valid index; clamped() moves -1 to 0 once
        // setAttribute() brings names.
        d.value = -1;
        break;
    }
    m_data[property] = d;
}

void QtVariantPropertyManager::uninitializeProperty(QtProperty* property)
{
    // The entry leaves m_data first and the inner property leaves m_fromPath before it is deleted,
    // so a lookup made during the deletion finds neither.
    const data d = m_data.take(property);
    if (d.path) {
        m_fromPath.remove(d.path);
        delete d.path;
    }
}

QtVariantProperty* QtVariantPropertyManager::variantProperty(const QtProperty* property) const
{
    return m_data.contains(property) ? static_cast<QtVariantProperty*>(const_cast<QtProperty*>(property)) : nullptr;
}

QtProperty* QtVariantPropertyManager::pathPropertyOf(const QtProperty* property) const
{
    return m_data.value(property).path;
}

int QtVariantPropertyManager::propertyType(const QtProperty* property) const
{
    return m_data.contains(property) ? m_data[property].type : int(QMetaType::UnknownType);
}

int QtVariantPropertyManager::valueType(const QtProperty* property) const
{
    const int type = propertyType(property);
    return type == enumTypeId() ? int(QMetaType::Int) : type;
}

QVariant QtVariantPropertyManager::value(const QtProperty* property) const
{
    const auto found = m_data.find(property);
    if (found == m_data.end()) {
        return {};
    }
    if (found->path) {
        return QVariant(m_pathManager->value(found->path));
    }
    return found->value;
}

// The list that gates both attributeValue() and setAttribute(): a name not given here for the type
// is refused there, such as decimals on an integer.
QStringList QtVariantPropertyManager::attributes(int propertyType) const
{
    switch (propertyType) {
    case QMetaType::Int:
        return { kMinimum, kMaximum };
    case QMetaType::Double:
        return { kMinimum, kMaximum, kDecimals };
    default:
        return propertyType == enumTypeId() ? QStringList { kEnumNames } : QStringList {};
    }
}

QVariant QtVariantPropertyManager::attributeValue(const QtProperty* property, const QString& attribute) const
{
    const auto found = m_data.find(property);
    if (found == m_data.end() || !attributes(found->type).contains(attribute)) {
        return {};
    }
    if (attribute == kMinimum) {
        return found->minimum;
    }
    if (attribute == kMaximum) {
        return found->maximum;
    }
    if (attribute == kDecimals) {
        return found->decimals;
    }
    return found->enumNames;
}

// Converts a value to the property's type and brings it within the current limits. URL properties
// do not come here: setValue() branches off before the call and setAttribute() finds no attributes
// for them.
QVariant QtVariantPropertyManager::clamped(const data& d, const QVariant& value) const
{
    switch (d.type) {
    case QMetaType::Int:
        // std::clamp requires the lower bound not to exceed the upper one. Raising the upper bound
        // to the minimum covers crossed limits: with minimum 10 and maximum 5 the result is 10 for
        // whatever value comes in.
        return std::clamp(value.toInt(), d.minimum.toInt(), std::max(d.minimum.toInt(), d.maximum.toInt()));
    case QMetaType::Double:
        return std::clamp(
            value.toDouble(), d.minimum.toDouble(), std::max(d.minimum.toDouble(), d.maximum.toDouble()));
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::QString:
        return value.toString();
    default: {
        const int index = value.toInt();
        // An index outside the names falls to the first name rather than the nearest: with three
        // names, 7 becomes 0. Without names the result is -1, the mark for no choice.
        return index >= 0 && index < d.enumNames.size() ? index : (d.enumNames.isEmpty() ? -1 : 0);
    }
    }
}

void QtVariantPropertyManager::setValue(QtProperty* property, const QVariant& value)
{
    const auto found = m_data.find(property);
    if (found == m_data.end()) {
        return;
    }
    if (found->path) {
        // A URL passes as it is; anything else is converted, and what does not convert is empty.
        QUrl url;
        if (value.userType() == QMetaType::QUrl) {
            url = value.toUrl();
        } else {
            QVariant converted = value;
            if (converted.convert(QMetaType::QUrl)) {
                url = converted.toUrl();
            }
        }
        // No signal is emitted here: the path manager's valueChanged reaches slotValueChanged(),
        // which emits for the outer property.
        m_pathManager->setValue(found->path, url);
        return;
    }
    const QVariant next = clamped(*found, value);
    // Stopping on an equal value also ends the loop in which an editor sets the manager and the
    // manager refreshes the editor.
    if (next == found->value) {
        return;
    }
    // Stored before the signals, because the factory's slot reads the value back through value()
    // instead of taking the signal's argument.
    found->value = next;
    Q_EMIT propertyChanged(property);
    Q_EMIT valueChanged(property, next);
}

void QtVariantPropertyManager::setAttribute(QtProperty* property, const QString& attribute, const QVariant& value)
{
    const auto found = m_data.find(property);
    if (found == m_data.end() || !attributes(found->type).contains(attribute)) {
        return;
    }
    if (attribute == kMinimum) {
        found->minimum = found->type == QMetaType::Int ? QVariant(value.toInt()) : QVariant(value.toDouble());
    } else if (attribute == kMaximum) {
        found->maximum = found->type == QMetaType::Int ? QVariant(value.toInt()) : QVariant(value.toDouble());
    } else if (attribute == kDecimals) {
        found->decimals = std::clamp(value.toInt(), 0, 13);
    } else {
        found->enumNames = value.toStringList();
    }
    // Sent before the value is refitted, with the attribute as stored: decimals given as 20 is
    // announced as 13. Editors thus take their new range first and the refitted value after it.
    Q_EMIT attributeChanged(property, attribute, attributeValue(property, attribute));
    const QVariant next = clamped(*found, found->value);
    if (next != found->value) {
        found->value = next;
        Q_EMIT valueChanged(property, next);
    }
    Q_EMIT propertyChanged(property);
}

QString QtVariantPropertyManager::valueText(const QtProperty* property) const
{
    const auto found = m_data.find(property);
    if (found == m_data.end()) {
        return {};
    }
    if (found->path) {
        return m_pathManager->value(found->path).toString();
    }
    switch (found->type) {
    case QMetaType::Double:
        return QLocale().toString(found->value.toDouble(), 'f', found->decimals);
    case QMetaType::Bool:
        return found->value.toBool() ? tr("True") : tr("False");
    case QMetaType::Int:
    case QMetaType::QString:
        return found->value.toString();
    default:
        return found->enumNames.value(found->value.toInt());
    }
}

void QtVariantPropertyManager::slotValueChanged(QtProperty* pathProperty, QUrl value)
{
    if (QtProperty* property = m_fromPath.value(pathProperty)) {
        Q_EMIT propertyChanged(property);
        Q_EMIT valueChanged(property, QVariant(value));
    }
}

QtVariantEditorFactory::QtVariantEditorFactory(QObject* parent)
    : QtAbstractEditorFactory<QtVariantPropertyManager>(parent)
    , m_pathFactory(new QtPathEditFactory(this))
{ }

QtVariantEditorFactory::~QtVariantEditorFactory()
{
    const auto editors = m_properties.keys();
    for (QWidget* editor : editors) {
        // Cuts the destroyed connection first, so that forget() does not change the maps while
        // this loop deletes the editors listed in the copied keys.
        disconnect(editor, nullptr, this, nullptr);
        delete editor;
    }
}

void QtVariantEditorFactory::connectPropertyManager(QtVariantPropertyManager* manager)
{
    // URL properties are served by the path factory on the inner manager. Their editors are not in
    // m_editors, so the two slots below find an empty list for them.
    m_pathFactory->addPropertyManager(manager->pathManager());
    connect(manager, &QtVariantPropertyManager::valueChanged, this, [this, manager](QtProperty* property, const QVariant&) {
        for (QWidget* editor : m_editors.value(property)) {
            showValue(editor, manager, property);
        }
    });
    connect(manager, &QtVariantPropertyManager::attributeChanged, this,
        [this, manager](QtProperty* property, const QString&, const QVariant&) {
            for (QWidget* editor : m_editors.value(property)) {
                applyAttributes(editor, manager, property);
                showValue(editor, manager, property);
            }
        });
}

void QtVariantEditorFactory::disconnectPropertyManager(QtVariantPropertyManager* manager)
{
    m_pathFactory->removePropertyManager(manager->pathManager());
    disconnect(manager, nullptr, this, nullptr);
}

void QtVariantEditorFactory::applyAttributes(QWidget* editor, QtVariantPropertyManager* manager, QtProperty* property) const
{
    // Setting a range or refilling a combo box can change the widget's value. Unblocked, clear()
    // would report index -1, the manager would turn it into 0 and the user's choice would be lost.
    const QSignalBlocker block(editor);
    if (auto* spin = qobject_cast<QSpinBox*>(editor)) {
        spin->setRange(manager->attributeValue(property, kMinimum).toInt(), manager->attributeValue(property, kMaximum).toInt());
    } else if (auto* dspin = qobject_cast<QDoubleSpinBox*>(editor)) {
        // Decimals come before the range because the spin box rounds its limits to the current
        // decimals: a minimum of 0.001 set at two decimals would become 0.
        dspin->setDecimals(manager->attributeValue(property, kDecimals).toInt());
        dspin->setRange(manager->attributeValue(property, kMinimum).toDouble(),
            manager->attributeValue(property, kMaximum).toDouble());
    } else if (auto* combo = qobject_cast<QComboBox*>(editor)) {
        combo->clear();
        combo->addItems(manager->attributeValue(property, kEnumNames).toStringList());
    }
}

void QtVariantEditorFactory::showValue(QWidget* editor, QtVariantPropertyManager* manager, QtProperty* property) const
{
    // A double spin box rounds what it shows. With two decimals it turns 1.23456 into 1.23, and
    // without the blocker that would be written back over the exact value.
    const QSignalBlocker block(editor);
    const QVariant value = manager->value(property);
    if (auto* spin = qobject_cast<QSpinBox*>(editor)) {
        spin->setValue(value.toInt());
    } else if (auto* dspin = qobject_cast<QDoubleSpinBox*>(editor)) {
        dspin->setValue(value.toDouble());
    } else if (auto* box = qobject_cast<QCheckBox*>(editor)) {
        box->setChecked(value.toBool());
    } else if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        // setText() moves the cursor to the end and drops the undo history, so an unchanged text
        // is left alone.
        if (line->text() != value.toString()) {
            line->setText(value.toString());
        }
    } else if (auto* combo = qobject_cast<QComboBox*>(editor)) {
        combo->setCurrentIndex(value.toInt());
    }
}

// Runs from the editor's destroyed signal, when the widget part is already gone; the pointer
// serves as a key and must not be used otherwise.
void QtVariantEditorFactory::forget(QWidget* editor)
{
    const auto found = m_properties.find(editor);
    if (found == m_properties.end()) {
        return;
    }
    QList<QWidget*>& list = m_editors[found.value()];
    list.removeAll(editor);
    if (list.isEmpty()) {
        m_editors.remove(found.value());
    }
    m_properties.erase(found);
}

QWidget* QtVariantEditorFactory::createEditor(QtVariantPropertyManager* manager, QtProperty* property, QWidget* parent)
{
    const int type = manager->propertyType(property);
    if (type == QMetaType::QUrl) {
        QtProperty* path = manager->pathPropertyOf(property);
        return path ? static_cast<QtAbstractEditorFactoryBase*>(m_pathFactory)->createEditor(path, parent) : nullptr;
    }
    QWidget* editor = nullptr;
    // The editor writes only what the user changes: values are shown with its signals blocked.
    switch (type) {
    case QMetaType::Int: {
        auto* spin = new QSpinBox(parent);
        spin->setKeyboardTracking(false);
        connect(spin, qOverload<int>(&QSpinBox::valueChanged), manager, [manager, property](int v) { manager->setValue(property, v); });
        editor = spin;
        break;
    }
    case QMetaType::Double: {
        auto* spin = new QDoubleSpinBox(parent);
        spin->setKeyboardTracking(false);
        connect(spin, qOverload<double>(&QDoubleSpinBox::valueChanged), manager,
            [manager, property](double v) { manager->setValue(property, v); });
        editor = spin;
        break;
    }
    case QMetaType::Bool: {
        auto* box = new QCheckBox(parent);
        connect(box, &QCheckBox::toggled, manager, [manager, property](bool on) { manager->setValue(property, on); });
        editor = box;
        break;
    }
    case QMetaType::QString: {
        auto* line = new QLineEdit(parent);
        // A text is taken when the user finishes typing, not at each key.
        connect(line, &QLineEdit::editingFinished, manager,
            [manager, property, line] { manager->setValue(property, line->text()); });
        editor = line;
        break;
    }
    default: {
        auto* combo = new QComboBox(parent);
        connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), manager,
            [manager, property](int index) { manager->setValue(property, index); });
        editor = combo;
        break;
    }
    }
    m_editors[property].append(editor);
    m_properties[editor] = property;
    connect(editor, &QObject::destroyed, this, [this, editor] { forget(editor); });
    // A new spin box spans 0 to 99, so 500 would be shown as 99 if the range came after the value.
    // Both calls follow the connections and rely on their blockers to keep from writing.
    applyAttributes(editor, manager, property);
    showValue(editor, manager, property);
    return editor;
}
