/*
 * Splits a property sheet into managers that own properties and hold their values, factories that
 * make the editing widgets, and a tree that gives each added property a row. A property reports
 * its changes to its manager, and the tree follows the manager's signals to refresh or drop the
 * row. Factories are typed by manager, but the tree reaches them through an untyped base. Tie a
 * factory to a manager before adding its properties to the tree, because a row's editor is chosen
 * when the row is made.
 */
#pragma once

#include <qtpropertybrowser/qtpropertybrowser_export.h>

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>

class QtAbstractPropertyManager;
class QTreeWidget;
class QTreeWidgetItem;

// One property shown by a browser; its value lives in its manager.
class QTPROPERTYBROWSER_EXPORT QtProperty
{
public:
    // A property may be deleted directly, without clear(): the destructor has the manager drop the
    // value and take the property out of its set.
    virtual ~QtProperty();

    QtAbstractPropertyManager* propertyManager() const { return m_manager; }
    QString propertyName() const { return m_name; }
    void setPropertyName(const QString& name);
    QString toolTip() const { return m_toolTip; }
    void setToolTip(const QString& text);
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    bool hasValue() const;
    QString valueText() const;

protected:
    // Being built is not enough: addProperty() also registers the property, and forget() ignores
    // one that the manager has not registered.
    explicit QtProperty(QtAbstractPropertyManager* manager);
    void propertyChanged();

private:
    friend class QtAbstractPropertyManager;
    QtAbstractPropertyManager* m_manager = nullptr;
    QString m_name;
    QString m_toolTip;
    bool m_enabled = true;
};

// Owns its properties and keeps their values; deleting it deletes them.
class QTPROPERTYBROWSER_EXPORT QtAbstractPropertyManager : public QObject
{
    Q_OBJECT

public:
    explicit QtAbstractPropertyManager(QObject* parent = nullptr);
    ~QtAbstractPropertyManager() override;

    QSet<QtProperty*> properties() const { return m_properties; }
    void clear() const;
    QtProperty* addProperty(const QString& name = QString());

Q_SIGNALS:
    void propertyChanged(QtProperty* property);
    // Sent while the property is being destroyed but before its value is dropped. Receivers must
    // let go of the pointer here.
    void propertyDestroyed(QtProperty* property);

protected:
    virtual bool hasValue(const QtProperty* property) const;
    virtual QString valueText(const QtProperty* property) const;
    virtual void initializeProperty(QtProperty* property) = 0;
    virtual void uninitializeProperty(QtProperty* property);
    // An override may return a derived property, or null, which makes addProperty() return null as
    // well.
    virtual QtProperty* createProperty();

private:
    friend class QtProperty;
    void notifyChanged(QtProperty* property) { Q_EMIT propertyChanged(property); }
    void forget(QtProperty* property);
    // Mutable because clear() is const and yet empties the set, each deletion coming back through
    // forget().
    mutable QSet<QtProperty*> m_properties;
};

// The untyped side of an editor factory, as a browser sees it.
class QTPROPERTYBROWSER_EXPORT QtAbstractEditorFactoryBase : public QObject
{
    Q_OBJECT

public:
    virtual QWidget* createEditor(QtProperty* property, QWidget* parent) = 0;

protected:
    explicit QtAbstractEditorFactoryBase(QObject* parent = nullptr)
        : QObject(parent)
    { }
};

// Makes editors for the properties of the managers of one type it serves.
template<class PropertyManager> class QtAbstractEditorFactory : public QtAbstractEditorFactoryBase
{
public:
    explicit QtAbstractEditorFactory(QObject* parent = nullptr)
        : QtAbstractEditorFactoryBase(parent)
    { }

    QWidget* createEditor(QtProperty* property, QWidget* parent) override
    {
        // Comparing pointers finds the typed manager without a cast. A property of a manager not
        // served here gets null, which the tree answers with a plain label.
        for (PropertyManager* manager : m_managers) {
            if (manager == property->propertyManager()) {
                return createEditor(manager, property, parent);
            }
        }
        return nullptr;
    }

    void addPropertyManager(PropertyManager* manager)
    {
        // A second registration would connect the manager again, and one change would then run the
        // factory's slot twice.
        if (!manager || m_managers.contains(manager)) {
            return;
        }
        m_managers.insert(manager);
        connectPropertyManager(manager);
        // By the time this runs the derived manager is gone, so its pointer serves only as a key
        // and disconnectPropertyManager() is not called; Qt drops the connections of a destroyed
        // object itself.
        QObject::connect(manager, &QObject::destroyed, this, [this, manager] { m_managers.remove(manager); });
    }

    void removePropertyManager(PropertyManager* manager)
    {
        if (!m_managers.remove(manager)) {
            return;
        }
        // Without this, removing a manager and adding it again would leave two of these
        // connections.
        QObject::disconnect(manager, &QObject::destroyed, this, nullptr);
        disconnectPropertyManager(manager);
    }

    QSet<PropertyManager*> propertyManagers() const { return m_managers; }

    PropertyManager* propertyManager(QtProperty* property) const
    {
        for (PropertyManager* manager : m_managers) {
            if (manager == property->propertyManager()) {
                return manager;
            }
        }
        return nullptr;
    }

protected:
    virtual void connectPropertyManager(PropertyManager* manager) = 0;
    virtual QWidget* createEditor(PropertyManager* manager, QtProperty* property, QWidget* parent) = 0;
    virtual void disconnectPropertyManager(PropertyManager* manager) = 0;

private:
    QSet<PropertyManager*> m_managers;
};

// A two-column tree of property names and their editors. The editors stay open: every row shows
// the editor its manager's factory makes, or the value text when there is no factory.
class QTPROPERTYBROWSER_EXPORT QtTreePropertyBrowser : public QWidget
{
    Q_OBJECT

public:
    explicit QtTreePropertyBrowser(QWidget* parent = nullptr);
    ~QtTreePropertyBrowser() override;

    template<class PropertyManager>
    void setFactoryForManager(PropertyManager* manager, QtAbstractEditorFactory<PropertyManager>* factory)
    {
        // The factory has to know the manager before the tree asks it for an editor, or
        // createEditor() would return null.
        factory->addPropertyManager(manager);
        registerFactory(manager, factory);
    }
    // Affects rows made later: a row already shown keeps its editor, and the factory itself goes
    // on serving the manager.
    void unsetFactoryForManager(QtAbstractPropertyManager* manager);

    void addProperty(QtProperty* property);
    void removeProperty(QtProperty* property);
    void clear();
    QList<QtProperty*> properties() const;
    // The editor of a shown property, or null.
    QWidget* editor(QtProperty* property) const;
    QTreeWidget* treeWidget() const { return m_tree; }

private:
    struct row
    {
        QTreeWidgetItem* item = nullptr;
        QWidget* editor = nullptr;
    };
    void registerFactory(QtAbstractPropertyManager* manager, QtAbstractEditorFactoryBase* factory);
    void watchManager(QtAbstractPropertyManager* manager);
    void refresh(QtProperty* property);
    void makeEditor(QtProperty* property, row& r);

    QTreeWidget* m_tree = nullptr;
    // The order in which properties were added, which m_rows, sorted by pointer, cannot give. Both
    // must hold the same properties.
    QList<QtProperty*> m_order;
    std::map<QtProperty*, row> m_rows;
    std::map<QtAbstractPropertyManager*, QtAbstractEditorFactoryBase*> m_factories;
    // Managers whose signals are connected, whether or not they have a factory.
    QSet<QtAbstractPropertyManager*> m_watched;
};

// Lets the pointer type be registered with Qt's meta-type system and be carried in a QVariant.
Q_DECLARE_METATYPE(QtProperty*)
