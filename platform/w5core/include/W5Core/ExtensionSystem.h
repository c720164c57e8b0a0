#pragma once
#include <W5Core/w5core_export.h>

#include <QList>
#include <QObject>

#include <mutex>

namespace zk {

// Objects published by the application and its plug-ins, found by the interface they implement.
class W5CORE_EXPORT ExtensionSystem : public QObject
{
    Q_OBJECT

public:
    explicit ExtensionSystem(QObject* parent = nullptr);
    // Deletes the auto-release objects, the last published first.
    ~ExtensionSystem() override;

    // Publishes without taking ownership; a destroyed object leaves the list by itself.
    void addObject(QObject* object);
    // Publishes and takes ownership.
    void addAutoReleaseObject(QObject* object);
    void removeObject(QObject* object);
    void releaseAutoReleaseObjects();

    // In registration order.
    QList<QObject*> allObjects() const;

    template<class T> T* getObject() const
    {
        for (QObject* object : allObjects()) {
            if (T* typed = dynamic_cast<T*>(object))
                return typed;
        }
        return nullptr;
    }

    template<class T> QList<T*> getObjects() const
    {
        QList<T*> result;
        for (QObject* object : allObjects()) {
            if (T* typed = dynamic_cast<T*>(object))
                result.append(typed);
        }
        return result;
    }

Q_SIGNALS:
    void objectAdded(QObject* object);
    void aboutToRemoveObject(QObject* object);

private:
    void publish(QObject* object, bool autoRelease);
    void forget(QObject* object);

    mutable std::mutex m_mutex;
    QList<QObject*> m_objects;
    QList<QObject*> m_autoRelease;
};

} // namespace zk
