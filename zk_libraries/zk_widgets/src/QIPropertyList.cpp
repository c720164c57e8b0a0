/*
 * Holds a list of typed, bounded parameters and keeps it in an XML file. A QIProperty pairs a
 * QVariant of one of five types with its minimum, maximum, comment and access, and its SetValue()
 * overloads refuse another type. QIPropertyList owns its properties and finds them by name. save()
 * turns each named property into an element through StreamToXML(). Load() checks size and depth
 * first, parses the document, rebuilds the properties with LoadFromXML() and only then replaces
 * the old contents, so pointers to the former properties are no longer valid after a successful
 * Load().
 */
#include "QIPropertyList.h"

#include "zk_widgets_log.h"

#include <QDomDocument>
#include <QFile>
#include <QSaveFile>
#include <QTextStream>
#include <QXmlStreamReader>

namespace {

// The constructor from a QVariant and LoadFromXML() both ask here, so a further type needs a case
// here and one in LoadFromXML()'s switch, where it would otherwise be read as text.
bool is_property_type(int type)
{
    switch (type) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Double:
    case QMetaType::QString:
        return true;
    default:
        return false;
    }
}

QString access_text(unsigned access)
{
    QString text;
    if (access & QIProperty::Readable) {
        text += QLatin1Char('R');
    }
    if (access & QIProperty::Writable) {
        text += QLatin1Char('W');
    }
    return text;
}

// Order, case and other characters do not matter: "RW", "wr" and "W, R" give both flags. An absent
// attribute gives 0, neither readable nor writable.
unsigned access_of(const QString& text)
{
    unsigned access = 0;
    if (text.contains(QLatin1Char('R'), Qt::CaseInsensitive)) {
        access |= QIProperty::Readable;
    }
    if (text.contains(QLatin1Char('W'), Qt::CaseInsensitive)) {
        access |= QIProperty::Writable;
    }
    return access;
}

QString without_blanks(QString name)
{
    return name.remove(QLatin1Char(' '));
}

// The tag as an XML element name: characters a name cannot hold become '_' (the reader takes the
// name from "theGUIName", so nothing is lost).
QString element_name(const QString& tag)
{
    QString name;
    for (const QChar c : tag) {
        // A name may start with a letter or '_' but not with a digit, '-' or '.': "2ndPass"
        // becomes "_ndPass" and "Max%" becomes "Max_".
        const bool letter = c.isLetter() || c == QLatin1Char('_');
        const bool inside = letter || c.isDigit() || c == QLatin1Char('-') || c == QLatin1Char('.');
        name += (name.isEmpty() ? letter : inside) ? c : QChar(QLatin1Char('_'));
    }
    if (name.startsWith(QLatin1String("xml"), Qt::CaseInsensitive)) {
        name.prepend(QLatin1Char('_'));
    }
    return name;
}

// A list of parameters is two levels deep and a few kilobytes long. The document parser recurses
// once per level and holds the whole file several times over, so a file beyond these bounds is
// refused before it reaches the parser.
constexpr qint64 max_list_file_bytes = 4 * 1024 * 1024;
// The root element counts as depth 1, so 32 nested elements pass and the 33rd refuses the file.
constexpr int max_list_depth = 32;

bool within_parser_bounds(QFile& file, const QString& path)
{
    if (file.size() > max_list_file_bytes) {
        ZKW_LOG(warning,
            QStringLiteral("The property list \"%1\" is larger than 4 MiB; it is not read.").arg(path));
        return false;
    }
    QXmlStreamReader reader(&file);
    // This pass builds no tree. Start tags raise the depth and end tags lower it, so siblings do
    // not add up; atEnd() also turns true on a syntax error, which ends the loop.
    int depth = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement && ++depth > max_list_depth) {
            ZKW_LOG(warning,
                QStringLiteral("The property list \"%1\" is nested deeper than %2 elements; it is not read.")
                    .arg(path)
                    .arg(max_list_depth));
            return false;
        }
        if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    // Malformed text is the document parser's to refuse, as before.
    return file.seek(0);
}

} // namespace

QIProperty::QIProperty() = default;

QIProperty::QIProperty(const QString& name, const QVariant& value)
{
    // Value, minimum and maximum are the same here: 5 gives the range 5 to 5. An unsupported type
    // becomes the double 0.0 with a comment that says so. Either way the property is only
    // readable.
    if (is_property_type(value.userType())) {
        set(name, value, value, value, QString(), Readable);
    } else {
        set(name, 0.0, 0.0, 0.0, QStringLiteral("non valid type"), Readable);
    }
}

QIProperty::QIProperty(const QString& name, int value, int minimum, int maximum, const QString& comment, unsigned access)
{
    set(name, value, minimum, maximum, comment, access);
}

QIProperty::QIProperty(const QString& name, unsigned value, unsigned minimum, unsigned maximum,
    const QString& comment, unsigned access)
{
    set(name, value, minimum, maximum, comment, access);
}

QIProperty::QIProperty(const QString& name, double value, double minimum, double maximum, int decimals,
    const QString& comment, unsigned access)
    : m_decimals(decimals)
{
    set(name, value, minimum, maximum, comment, access);
}

QIProperty::QIProperty(const QString& name, const QString& value, const QString& comment, unsigned access)
{
    set(name, value, QString(), QString(), comment, access);
}

QIProperty::QIProperty(const QString& name, bool value, const QString& comment, unsigned access)
{
    set(name, value, false, true, comment, access);
}

// A QObject cannot be copied, so the base starts fresh: parent, object name and connections stay
// with the original, and only the property's own fields come over.
QIProperty::QIProperty(const QIProperty& other)
    : QObject()
{
    *this = other;
}

QIProperty& QIProperty::operator=(const QIProperty& other)
{
    if (this != &other) {
        set(other.m_name, other.m_value, other.m_minimum, other.m_maximum, other.m_comment, other.m_access);
        // set() has just derived the tag from the name, so a source's own tag has to be copied
        // after it.
        m_tag = other.m_tag;
        m_decimals = other.m_decimals;
    }
    return *this;
}

QIProperty::~QIProperty() = default;

void QIProperty::set(const QString& name, const QVariant& value, const QVariant& minimum, const QVariant& maximum,
    const QString& comment, unsigned access)
{
    m_name = name;
    // The tag is the name without blanks, "Max Distance" giving "MaxDistance"; it becomes the
    // element name on saving, while lookups use the full name.
    m_tag = without_blanks(name);
    m_value = value;
    m_minimum = minimum;
    m_maximum = maximum;
    m_comment = comment;
    m_access = access;
}

// Accepts the exact type only: an int is refused by a double property, not converted. Both bounds
// are included, so with 0 to 10 the value 10 passes, while 11 returns false and leaves the old
// value.
bool QIProperty::SetValue(int v)
{
    if (m_value.userType() != QMetaType::Int || v < m_minimum.toInt() || v > m_maximum.toInt()) {
        return false;
    }
    m_value = v;
    return true;
}

bool QIProperty::SetValue(unsigned v)
{
    if (m_value.userType() != QMetaType::UInt || v < m_minimum.toUInt() || v > m_maximum.toUInt()) {
        return false;
    }
    m_value = v;
    return true;
}

bool QIProperty::SetValue(double v)
{
    if (m_value.userType() != QMetaType::Double || v < m_minimum.toDouble() || v > m_maximum.toDouble()) {
        return false;
    }
    m_value = v;
    return true;
}

bool QIProperty::SetValue(bool v)
{
    if (m_value.userType() != QMetaType::Bool) {
        return false;
    }
    m_value = v;
    return true;
}

bool QIProperty::SetValue(const QString& v)
{
    if (m_value.userType() != QMetaType::QString) {
        return false;
    }
    m_value = v;
    return true;
}

// The type has to match and the bounds are not compared; QIPropertyList::SetValue() comes this
// way.
bool QIProperty::SetValue(const QVariant& v)
{
    if (v.userType() != m_value.userType()) {
        return false;
    }
    m_value = v;
    return true;
}

QDomElement QIProperty::StreamToXML(QDomDocument& document) const
{
    QDomElement element = document.createElement(element_name(m_tag));
    element.setAttribute(QStringLiteral("theGUIName"), m_name);
    element.setAttribute(QStringLiteral("theType"), QString::fromLatin1(m_value.typeName()));
    element.setAttribute(QStringLiteral("theValue"), m_value.toString());
    element.setAttribute(QStringLiteral("theMinValue"), m_minimum.toString());
    element.setAttribute(QStringLiteral("theMaxValue"), m_maximum.toString());
    element.setAttribute(QStringLiteral("decimals"), QString::number(m_decimals));
    element.setAttribute(QStringLiteral("Comment"), m_comment);
    element.setAttribute(QStringLiteral("Access"), access_text(m_access));
    return element;
}

QIProperty* QIProperty::LoadFromXML(const QDomElement& element)
{
    // Maps the stored type name back to its id; a missing or unknown name gives no property type,
    // and null is returned. Otherwise the caller owns the new property.
    const int type = QMetaType::type(element.attribute(QStringLiteral("theType")).toLatin1().constData());
    if (!is_property_type(type)) {
        return nullptr;
    }
    QString name = element.attribute(QStringLiteral("theGUIName"));
    if (name.isEmpty()) {
        name = element.tagName();
    }
    const QString comment = element.attribute(QStringLiteral("Comment"));
    const unsigned access = access_of(element.attribute(QStringLiteral("Access")));
    const QString value = element.attribute(QStringLiteral("theValue"));
    const QString minimum = element.attribute(QStringLiteral("theMinValue"));
    const QString maximum = element.attribute(QStringLiteral("theMaxValue"));
    switch (type) {
    case QMetaType::Bool:
        return new QIProperty(name, value.toLower() == QLatin1String("true"), comment, access);
    // A missing or malformed number reads as 0, bounds included, since the conversions return 0 on
    // failure.
    case QMetaType::Int:
        return new QIProperty(name, value.toInt(), minimum.toInt(), maximum.toInt(), comment, access);
    case QMetaType::UInt:
        return new QIProperty(name, value.toUInt(), minimum.toUInt(), maximum.toUInt(), comment, access);
    case QMetaType::Double:
        return new QIProperty(name, value.toDouble(), minimum.toDouble(), maximum.toDouble(),
            element.attribute(QStringLiteral("decimals")).toInt(), comment, access);
    default:
        return new QIProperty(name, value, comment, access);
    }
}

QIPropertyList::QIPropertyList() = default;

QIPropertyList::QIPropertyList(const QIPropertyList& other)
    : QObject()
{
    // Each list deletes its own properties, so sharing the pointers would delete them twice.
    // Fallbacks are not copied.
    for (const QIProperty* p : other.m_properties) {
        m_properties.append(new QIProperty(*p));
    }
}

QIPropertyList& QIPropertyList::operator=(const QIPropertyList& other)
{
    // Without this test, clear() would delete the properties about to be copied.
    if (this != &other) {
        clear();
        for (const QIProperty* p : other.m_properties) {
            m_properties.append(new QIProperty(*p));
        }
    }
    return *this;
}

QIPropertyList::~QIPropertyList()
{
    ClearList();
}

// Takes ownership: the property has to come from new and be added to one list once, because
// clear() deletes it. Null is ignored.
void QIPropertyList::add(QIProperty* property)
{
    if (property) {
        m_properties.append(property);
    }
}

QIProperty* QIPropertyList::GetValue(const QString& name) const
{
    // Names are not forced to be unique; the first match in list order wins.
    for (QIProperty* p : m_properties) {
        if (p->GetName() == name) {
            return p;
        }
    }
    return nullptr;
}

// A miss does not extend the list: the fallback lives beside it, so save() does not write it and
// SetValue() by that name still returns false.
QIProperty* QIPropertyList::GetValue(const QString& name, const QVariant& defaultValue)
{
    if (QIProperty* found = GetValue(name)) {
        return found;
    }
    // One fallback per name, kept for the list's lifetime: a pointer handed out earlier stays valid.
    auto& fallback = m_fallbacks[name];
    fallback = std::make_unique<QIProperty>(name, defaultValue);
    return fallback.get();
}

bool QIPropertyList::SetValue(const QString& name, const QVariant& value)
{
    QIProperty* p = GetValue(name);
    return p && p->SetValue(value);
}

bool QIPropertyList::Load(const QString& path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return false;
    }
    if (!within_parser_bounds(file, path)) {
        return false;
    }
    QDomDocument document;
    if (!document.setContent(&file)) {
        return false;
    }
    const QDomElement root = document.documentElement();
    if (root.tagName() != QLatin1String("IPropertiesList")) {
        return false;
    }
    // Read into a new list first: a file that cannot be read leaves the current contents.
    QList<QIProperty*> loaded;
    for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        // Elements of an unsupported type are skipped and do not fail the load.
        if (QIProperty* p = QIProperty::LoadFromXML(e)) {
            loaded.append(p);
        }
    }
    clear();
    m_properties = loaded;
    return true;
}

bool QIPropertyList::save(const QString& path) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return false;
    }
    QDomDocument document;
    QDomElement root = document.createElement(QStringLiteral("IPropertiesList"));
    document.appendChild(root);
    for (const QIProperty* p : m_properties) {
        if (!p->GetName().isEmpty()) {
            root.appendChild(p->StreamToXML(document));
        }
    }
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    document.save(stream, 4);
    // QSaveFile writes to a temporary file and replaces the target only in commit(). The flush
    // moves buffered text into it first, and after a write error commit() is not reached, so the
    // old file survives.
    stream.flush();
    return stream.status() == QTextStream::Ok && file.commit();
}

// Deletes the listed properties but keeps the fallbacks, unlike ClearList().
void QIPropertyList::clear()
{
    qDeleteAll(m_properties);
    m_properties.clear();
}

void QIPropertyList::ClearList()
{
    m_fallbacks.clear();
    clear();
}
