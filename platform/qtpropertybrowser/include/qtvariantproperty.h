/*
 * Declares properties that carry a QVariant, so that one manager and one editor factory can serve
 * several value types at once. The manager keeps a record per property with its type, value and
 * attributes, and reports changes through its own signals. It also holds a path manager, and the
 * factory holds a path editor factory. The typed addProperty() hides the inherited one that takes
 * just a name, so a call through this manager type has to give a property type.
 */
#pragma once

#include <qtpropertybrowser.h>

#include <QMap>
#include <QStringList>
#include <QVariant>

class QtPathPropertyManager;
class QtPathEditFactory;
class QtVariantPropertyManager;

// A property whose value is a variant of one of the types the variant manager supports.
class QTPROPERTYBROWSER_EXPORT QtVariantProperty : public QtProperty
{
public:
    ~QtVariantProperty() override;

    QVariant value() const;
    QVariant attributeValue(const QString& attribute) const;
    int valueType() const;
    int propertyType() const;
    void setValue(const QVariant& value);
    void setAttribute(const QString& attribute, const QVariant& value);

protected:
    explicit QtVariantProperty(QtVariantPropertyManager* manager);

private:
    friend class QtVariantPropertyManager;
    // The same object seen by its own type; the inherited propertyManager() returns just the
    // abstract base.
    QtVariantPropertyManager* m_variantManager = nullptr;
};

// Values of int ("minimum", "maximum"), double ("minimum", "maximum", "decimals"), bool, text,
// enumerations ("enumNames"; the value is the index) and URLs (through a path manager).
class QTPROPERTYBROWSER_EXPORT QtVariantPropertyManager : public QtAbstractPropertyManager
{
    Q_OBJECT

public:
    explicit QtVariantPropertyManager(QObject* parent = nullptr);
    // Once the base destructor runs, virtual calls no longer reach this class, so properties must
    // be deleted before that for uninitializeProperty() to run here.
    ~QtVariantPropertyManager() override;

    // Static, so a caller can name the enumeration type without having a manager.
    static int enumTypeId();

    // Null for a type that is not supported.
    virtual QtVariantProperty* addProperty(int propertyType, const QString& name = QString());
    QtVariantProperty* variantProperty(const QtProperty* property) const;
    virtual bool isPropertyTypeSupported(int propertyType) const;
    virtual QVariant value(const QtProperty* property) const;
    virtual int valueType(const QtProperty* property) const;
    virtual int propertyType(const QtProperty* property) const;
    virtual QVariant attributeValue(const QtProperty* property, const QString& attribute) const;
    virtual QStringList attributes(int propertyType) const;

public Q_SLOTS:
    virtual void setValue(QtProperty* property, const QVariant& value);
    virtual void setAttribute(QtProperty* property, const QString& attribute, const QVariant& value);

Q_SIGNALS:
    void valueChanged(QtProperty* property, const QVariant& value);
    void attributeChanged(QtProperty* property, const QString& attribute, const QVariant& value);

protected:
    QString valueText(const QtProperty* property) const override;
    void initializeProperty(QtProperty* property) override;
    void uninitializeProperty(QtProperty* property) override;
    QtProperty* createProperty() override;

private Q_SLOTS:
    // QUrl by value and const QUrl& have the same normalized signature in Qt, so this slot also
    // fits the path manager's valueChanged in a string-based connect.
    void slotValueChanged(QtProperty* pathProperty, QUrl value);

private:
    // Gives the factory access to the private pathManager() and pathPropertyOf().
    friend class QtVariantEditorFactory;
    struct data
    {
        int type = QMetaType::UnknownType;
        QVariant value;
        // Both bounds start as invalid variants, which is different from a bound of 0.
        QVariant minimum;
        QVariant maximum;
        int decimals = 2;
        QStringList enumNames;
        QtProperty* path = nullptr;
    };
    QVariant clamped(const data& d, const QVariant& value) const;
    QtPathPropertyManager* pathManager() const { return m_pathManager; }
    QtProperty* pathPropertyOf(const QtProperty* property) const;

    QtPathPropertyManager* m_pathManager = nullptr;
    QMap<const QtProperty*, data> m_data;
    QMap<const QtProperty*, QtProperty*> m_fromPath;
    // The inherited addProperty() calls createProperty() and initializeProperty() without any type
    // argument.
    int m_creatingType = QMetaType::UnknownType;
};

// Editors for the variant manager's types: spin boxes, check boxes, line edits, combo boxes and
// path editors.
class QTPROPERTYBROWSER_EXPORT QtVariantEditorFactory : public QtAbstractEditorFactory<QtVariantPropertyManager>
{
    Q_OBJECT

public:
    explicit QtVariantEditorFactory(QObject* parent = nullptr);
    ~QtVariantEditorFactory() override;

protected:
    void connectPropertyManager(QtVariantPropertyManager* manager) override;
    QWidget* createEditor(QtVariantPropertyManager* manager, QtProperty* property, QWidget* parent) override;
    void disconnectPropertyManager(QtVariantPropertyManager* manager) override;

private:
    void showValue(QWidget* editor, QtVariantPropertyManager* manager, QtProperty* property) const;
    void applyAttributes(QWidget* editor, QtVariantPropertyManager* manager, QtProperty* property) const;
    void forget(QWidget* editor);

    // This factory compares propertyManager() with the path managers it serves, so it returns null
    // for a variant property and has to be given the path manager's property. Its two-argument
    // createEditor() is hidden by the override, so call it through a base type.
    QtPathEditFactory* m_pathFactory = nullptr;
    // One property may have several editors, while an editor in m_properties belongs to one
    // property. The two maps mirror each other and have to change together.
    QMap<QtProperty*, QList<QWidget*>> m_editors;
    QMap<QWidget*, QtProperty*> m_properties;
};
