/*
 * Supplies the default behaviour of a W5 object: its name, its two modified flags and its XML
 * node. The flags for attributes and for binaries are set and cleared separately, and isModified()
 * combines them. Loading, unloading and saving do nothing here and report success.
 */
#include <W5Core/Object.h>

#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

W5Object::W5Object(QObject* parent) : QObject(parent)
{
}

W5Object::~W5Object() = default;

QString W5Object::name() const
{
    return objectName();
}

void W5Object::setName(const QString& name)
{
    // An unchanged name sends no nameChanged().
    if (name == objectName())
        return;
    setObjectName(name);
    Q_EMIT nameChanged(name);
}

QString W5Object::displayName() const
{
    return name();
}

bool W5Object::load()
{
    return true;
}

void W5Object::unload()
{
}

bool W5Object::save(bool)
{
    return true;
}

void W5Object::notifyModified(bool wasClean)
{
    if (wasClean)
        Q_EMIT modified();
}

void W5Object::setModifiedAttributes()
{
    // The state is taken before the flag is set, so modified() marks only the step from clean to
    // modified: setting the attributes flag and then the binaries flag emits it once.
    const bool wasClean = !isModified();
    m_modifiedAttributes.store(true);
    notifyModified(wasClean);
}

void W5Object::setModifiedBinaries()
{
    const bool wasClean = !isModified();
    m_modifiedBinaries.store(true);
    notifyModified(wasClean);
}

void W5Object::resetModifiedBinaries()
{
    m_modifiedBinaries.store(false);
}

void W5Object::resetModifiedAttributes()
{
    m_modifiedAttributes.store(false);
}

bool W5Object::isModifiedAttributes() const
{
    return m_modifiedAttributes.load();
}

bool W5Object::isModifiedBinaries() const
{
    return m_modifiedBinaries.load();
}

bool W5Object::isModified() const
{
    return isModifiedAttributes() || isModifiedBinaries();
}

QDomElement W5Object::writeNode(QDomDocument& doc) const
{
    QDomElement e = doc.createElement(QString::fromLatin1(metaObject()->className()));
    e.setAttribute(QStringLiteral("name"), name());
    return e;
}

bool W5Object::parseNode(const QDomElement& element)
{
    // writeNode() names the element after the object's actual class, so a node of another class is
    // refused before the name is touched.
    if (element.tagName() != QLatin1String(metaObject()->className()))
        return false;
    setName(element.attribute(QStringLiteral("name")));
    return true;
}
