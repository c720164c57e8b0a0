/*
 * Passes changes from properties through their manager to the tree, and clears up when any of them
 * is deleted. A setter has the manager emit propertyChanged, and the tree refreshes that row.
 * Deleting a property leads to forget(), whose propertyDestroyed signal removes the row before the
 * value is dropped. Rows are kept in a map for lookup and in a list for order, and addProperty()
 * and removeProperty() change both together.
 */
#include "qtpropertybrowser.h"

#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

QtProperty::QtProperty(QtAbstractPropertyManager* manager)
    : m_manager(manager)
{ }

QtProperty::~QtProperty()
{
    // Runs after any derived part of the property is gone, so the manager must treat it as a plain
    // QtProperty from here on.
    if (m_manager) {
        m_manager->forget(this);
    }
}

void QtProperty::setPropertyName(const QString& name)
{
    // Only a real change is announced, here and in the other setters, which spares the tree a
    // refresh.
    if (name != m_name) {
        m_name = name;
        propertyChanged();
    }
}

void QtProperty::setToolTip(const QString& text)
{
    if (text != m_toolTip) {
        m_toolTip = text;
        propertyChanged();
    }
}

void QtProperty::setEnabled(bool enabled)
{
    if (enabled != m_enabled) {
        m_enabled = enabled;
        propertyChanged();
    }
}

bool QtProperty::hasValue() const
{
    return m_manager && m_manager->hasValue(this);
}

QString QtProperty::valueText() const
{
    return m_manager ? m_manager->valueText(this) : QString();
}

void QtProperty::propertyChanged()
{
    if (m_manager) {
        m_manager->notifyChanged(this);
    }
}

QtAbstractPropertyManager::QtAbstractPropertyManager(QObject* parent)
    : QObject(parent)
{
    // Properties travel in queued connections and signal spies.
    qRegisterMetaType<QtProperty*>();
}

QtAbstractPropertyManager::~QtAbstractPropertyManager()
{
    // Virtual calls made from here stop at this class. A derived manager that keeps values clears
    // in its own destructor, and this call then finds nothing left.
    clear();
}

void QtAbstractPropertyManager::clear() const
{
    // Each deletion removes its property from the set through forget(), which is what ends the
    // loop. Starting again from begin() avoids an iterator that the removal would make invalid.
    while (!m_properties.isEmpty()) {
        delete *m_properties.begin();
    }
}

QtProperty* QtAbstractPropertyManager::addProperty(const QString& name)
{
    QtProperty* property = createProperty();
    if (!property) {
        return nullptr;
    }
    // Written directly and not through the setter, so no change is announced before the value
    // exists.
    property->m_name = name;
    // Registered before initialization, so the property already belongs to the manager while
    // initializeProperty() runs.
    m_properties.insert(property);
    initializeProperty(property);
    return property;
}

void QtAbstractPropertyManager::forget(QtProperty* property)
{
    if (!m_properties.contains(property)) {
        return;
    }
    // The order matters: receivers can still read the value during the signal, then it is dropped,
    // and the property leaves the set last.
    Q_EMIT propertyDestroyed(property);
    uninitializeProperty(property);
    m_properties.remove(property);
}

bool QtAbstractPropertyManager::hasValue(const QtProperty*) const
{
    return true;
}

QString QtAbstractPropertyManager::valueText(const QtProperty*) const
{
    return {};
}

void QtAbstractPropertyManager::uninitializeProperty(QtProperty*) { }

QtProperty* QtAbstractPropertyManager::createProperty()
{
    return new QtProperty(this);
}

QtTreePropertyBrowser::QtTreePropertyBrowser(QWidget* parent)
    : QWidget(parent)
    , m_tree(new QTreeWidget(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_tree);
    m_tree->setColumnCount(2);
    m_tree->setHeaderLabels({ tr("Property"), tr("Value") });
    m_tree->setRootIsDecorated(false);
    m_tree->setAlternatingRowColors(true);
    m_tree->setSelectionMode(QAbstractItemView::NoSelection);
    // The name column follows its longest text and the value column takes the remaining width.
    m_tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_tree->header()->setStretchLastSection(true);
}

QtTreePropertyBrowser::~QtTreePropertyBrowser()
{
    // Removes the rows and their editors; the properties belong to their managers and live on.
    clear();
}

void QtTreePropertyBrowser::registerFactory(QtAbstractPropertyManager* manager, QtAbstractEditorFactoryBase* factory)
{
    // A later factory for the same manager replaces the earlier one, for rows made from then on.
    m_factories[manager] = factory;
    watchManager(manager);
    connect(factory, &QObject::destroyed, this, [this, factory] {
        // One factory may serve several managers. If it serves two of three, both entries go and
        // the third stays; erase() returns the next position, so the loop never steps from an
        // erased entry.
        for (auto it = m_factories.begin(); it != m_factories.end();) {
            it = it->second == factory ? m_factories.erase(it) : std::next(it);
        }
    });
}

void QtTreePropertyBrowser::unsetFactoryForManager(QtAbstractPropertyManager* manager)
{
    m_factories.erase(manager);
}

void QtTreePropertyBrowser::watchManager(QtAbstractPropertyManager* manager)
{
    // A second set of connections would refresh a row twice for each change.
    if (m_watched.contains(manager)) {
        return;
    }
    m_watched.insert(manager);
    connect(manager, &QtAbstractPropertyManager::propertyChanged, this, &QtTreePropertyBrowser::refresh);
    connect(manager, &QtAbstractPropertyManager::propertyDestroyed, this, &QtTreePropertyBrowser::removeProperty);
    // The manager is already being destroyed here, so its pointer is used as a key and nothing
    // more.
    connect(manager, &QObject::destroyed, this, [this, manager] {
        m_watched.remove(manager);
        m_factories.erase(manager);
    });
}

void QtTreePropertyBrowser::makeEditor(QtProperty* property, row& r)
{
    const auto factory = m_factories.find(property->propertyManager());
    QWidget* editor = factory != m_factories.end() ? factory->second->createEditor(property, m_tree) : nullptr;
    // Covers both a manager without a factory and a factory that returns null.
    if (!editor) {
        editor = new QLabel(property->valueText(), m_tree);
    }
    r.editor = editor;
    m_tree->setItemWidget(r.item, 1, editor);
}

void QtTreePropertyBrowser::addProperty(QtProperty* property)
{
    // A property has at most one row in a tree, so adding it again changes nothing.
    if (!property || m_rows.count(property)) {
        return;
    }
    // Needed even without a factory, so that the row follows changes and goes away with its
    // property.
    watchManager(property->propertyManager());
    row r;
    r.item = new QTreeWidgetItem(m_tree);
    m_rows[property] = r;
    m_order.append(property);
    // Passes the stored row and not the local copy, so the editor is recorded where refresh() will
    // find it.
    makeEditor(property, m_rows[property]);
    refresh(property);
}

void QtTreePropertyBrowser::refresh(QtProperty* property)
{
    // The manager reports on all its properties, including those without a row in this tree.
    const auto found = m_rows.find(property);
    if (found == m_rows.end()) {
        return;
    }
    row& r = found->second;
    r.item->setText(0, property->propertyName());
    r.item->setToolTip(0, property->toolTip());
    r.item->setToolTip(1, property->toolTip());
    r.item->setDisabled(!property->isEnabled());
    if (r.editor) {
        r.editor->setEnabled(property->isEnabled());
        r.editor->setToolTip(property->toolTip());
        // A label has no factory to update it, so its text is set here. Other editors get their
        // values from their factory.
        if (auto* label = qobject_cast<QLabel*>(r.editor)) {
            label->setText(property->valueText());
        }
    }
}

void QtTreePropertyBrowser::removeProperty(QtProperty* property)
{
    // May be called from the property's destructor, so the pointer is only compared and never
    // followed.
    const auto found = m_rows.find(property);
    if (found == m_rows.end()) {
        return;
    }
    // The editor goes at once, not later with the item: it refers to the property.
    delete found->second.editor;
    delete found->second.item;
    m_rows.erase(found);
    m_order.removeAll(property);
}

void QtTreePropertyBrowser::clear()
{
    // removeProperty() returns early for a property without a row, so this loop ends only because
    // m_order holds no such property.
    while (!m_order.isEmpty()) {
        removeProperty(m_order.first());
    }
}

QList<QtProperty*> QtTreePropertyBrowser::properties() const
{
    return m_order;
}

QWidget* QtTreePropertyBrowser::editor(QtProperty* property) const
{
    const auto found = m_rows.find(property);
    return found != m_rows.end() ? found->second.editor : nullptr;
}
