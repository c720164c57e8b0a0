#include <W5Core/ExtensionSystem.h>

namespace zk {

ExtensionSystem::ExtensionSystem(QObject* parent)
    : QObject(parent)
{ }

ExtensionSystem::~ExtensionSystem()
{
    releaseAutoReleaseObjects();
}

void ExtensionSystem::addObject(QObject* object)
{
    publish(object, false);
}

void ExtensionSystem::addAutoReleaseObject(QObject* object)
{
    publish(object, true);
}

void ExtensionSystem::publish(QObject* object, bool autoRelease)
{
    if (!object)
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_objects.contains(object)) {
            if (autoRelease && !m_autoRelease.contains(object))
                m_autoRelease.append(object);
            return;
        }
        m_objects.append(object);
        if (autoRelease)
            m_autoRelease.append(object);
    }
    connect(
        object, &QObject::destroyed, this, [this](QObject* gone) { forget(gone); }, Qt::DirectConnection);
    Q_EMIT objectAdded(object);
}

void ExtensionSystem::removeObject(QObject* object)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_objects.contains(object))
            return;
    }
    Q_EMIT aboutToRemoveObject(object);
    disconnect(object, &QObject::destroyed, this, nullptr);
    forget(object);
}

void ExtensionSystem::forget(QObject* object)
{
    std::lock_guard lock(m_mutex);
    m_objects.removeAll(object);
    m_autoRelease.removeAll(object);
}

void ExtensionSystem::releaseAutoReleaseObjects()
{
    for (;;) {
        QObject* last = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_autoRelease.isEmpty())
                return;
            last = m_autoRelease.takeLast();
        }
        removeObject(last);
        delete last;
    }
}

QList<QObject*> ExtensionSystem::allObjects() const
{
    std::lock_guard lock(m_mutex);
    return m_objects;
}

} // namespace zk
