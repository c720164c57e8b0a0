#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <map>
#include <memory>

class QDomDocument;
class QDomElement;

// One typed parameter of a property list: bool, int, unsigned, double or text, with bounds, a
// comment and access flags (bit 0 readable, bit 1 writable).
class ZK_WIDGETS_EXPORT QIProperty : public QObject
{
    Q_OBJECT

public:
    enum Access : unsigned { Readable = 1, Writable = 2 };

    QIProperty();
    QIProperty(const QString& name, const QVariant& value);
    QIProperty(const QString& name, int value, int minimum, int maximum, const QString& comment, unsigned access);
    QIProperty(const QString& name, unsigned value, unsigned minimum, unsigned maximum, const QString& comment,
        unsigned access);
    QIProperty(const QString& name, double value, double minimum, double maximum, int decimals,
        const QString& comment, unsigned access);
    QIProperty(const QString& name, const QString& value, const QString& comment, unsigned access);
    QIProperty(const QString& name, bool value, const QString& comment, unsigned access);
    QIProperty(const QIProperty& other);
    QIProperty& operator=(const QIProperty& other);
    ~QIProperty() override;

    QString GetName() const { return m_name; }
    QString GetTag() const { return m_tag; }
    QString GetComment() const { return m_comment; }
    unsigned GetAccess() const { return m_access; }
    int GetDecimals() const { return m_decimals; }
    QVariant GetValue() const { return m_value; }
    QVariant getMinValue() const { return m_minimum; }
    QVariant getMaxValue() const { return m_maximum; }

    bool GetValueBOOL() const { return m_value.toBool(); }
    int GetValueINT() const { return m_value.toInt(); }
    unsigned GetValueUINT() const { return m_value.toUInt(); }
    double GetValueDouble() const { return m_value.toDouble(); }
    QString GetValueString() const { return m_value.toString(); }

    bool SetValue(int v);
    bool SetValue(unsigned v);
    bool SetValue(double v);
    bool SetValue(bool v);
    bool SetValue(const QString& v);
    bool SetValue(const char* v) { return SetValue(QString::fromUtf8(v)); }
    bool SetValue(const QVariant& v);

    // Null for an element whose type is not one of the five.
    static QIProperty* LoadFromXML(const QDomElement& element);

protected:
    friend class QIPropertyList;
    void set(const QString& name, const QVariant& value, const QVariant& minimum, const QVariant& maximum,
        const QString& comment, unsigned access);
    QDomElement StreamToXML(QDomDocument& document) const;

private:
    unsigned m_access = Readable;
    QString m_name;
    QString m_tag;
    QString m_comment;
    QVariant m_value;
    QVariant m_minimum;
    QVariant m_maximum;
    int m_decimals = 2;
};

// An ordered list of owned properties, saved to and loaded from XML files with the root
// "IPropertiesList".
class ZK_WIDGETS_EXPORT QIPropertyList : public QObject
{
    Q_OBJECT

public:
    QIPropertyList();
    QIPropertyList(const QIPropertyList& other);
    QIPropertyList& operator=(const QIPropertyList& other);
    ~QIPropertyList() override;

    // Takes ownership; names may repeat.
    void add(QIProperty* property);
    int size() const { return static_cast<int>(m_properties.size()); }
    QIProperty* at(int index) const { return m_properties.value(index); }

    // The first property of that name (case-sensitive), or null.
    QIProperty* GetValue(const QString& name) const;
    // The named property; for a missing name a property holding the default, owned by the list
    // (not part of it) and valid as long as the list.
    QIProperty* GetValue(const QString& name, const QVariant& defaultValue);
    bool SetValue(const QString& name, const QVariant& value);

    // Replaces the contents from a file; on failure the list is left as it was.
    bool Load(const QString& path);
    // False when the file could not be written completely.
    bool save(const QString& path) const;
    void clear();

protected:
    void ClearList();

private:
    QList<QIProperty*> m_properties;
    std::map<QString, std::unique_ptr<QIProperty>> m_fallbacks;
};
