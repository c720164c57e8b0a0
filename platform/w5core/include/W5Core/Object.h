#pragma once

#include <W5Core/w5core_export.h>

#include <QtCore/QObject>
#include <QtCore/QString>

#include <atomic>

class QDomDocument;
class QDomElement;

// Base of every data object: a name, data that may load and unload, and two modified flags
// (description and binaries) that callers read to decide what to save.
class W5CORE_EXPORT W5Object : public QObject
{
    Q_OBJECT
public:
    explicit W5Object(QObject* parent = nullptr);
    ~W5Object() override;

    QString name() const;
    void setName(const QString& name);
    virtual QString displayName() const;

    virtual bool load();
    virtual void unload();
    virtual bool save(bool force = false);

    void setModifiedAttributes();
    virtual void setModifiedBinaries();
    virtual void resetModifiedBinaries();
    void resetModifiedAttributes();
    bool isModifiedAttributes() const;
    bool isModifiedBinaries() const;
    virtual bool isModified() const;

    // Inline persistence for objects kept in the project file: an element named after the class
    // with the attribute "name", plus what subclasses add.
    virtual QDomElement writeNode(QDomDocument& doc) const;
    virtual bool parseNode(const QDomElement& element);

Q_SIGNALS:
    void nameChanged(const QString& name);
    void modified();

protected:
    // Emits modified() when the object turns dirty.
    void notifyModified(bool wasClean);

private:
    std::atomic<bool> m_modifiedAttributes{false};
    std::atomic<bool> m_modifiedBinaries{false};
};
