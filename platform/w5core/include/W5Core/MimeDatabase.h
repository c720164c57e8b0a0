#pragma once
#include <W5Core/w5core_export.h>

#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>

namespace Core {

// A file type: its name, the suffixes its files carry (the first preferred) and a description.
class W5CORE_EXPORT MimeType
{
public:
    MimeType() = default;
    MimeType(const QString& type, const QStringList& suffixes, const QString& comment);

    bool isNull() const { return m_type.isEmpty(); }
    QString type() const { return m_type; }
    QStringList suffixes() const { return m_suffixes; }
    QString preferredSuffix() const;
    // The description, translated in context "Core::MimeDatabase".
    QString comment() const;

private:
    QString m_type;
    QStringList m_suffixes;
    QString m_comment;
};

class W5CORE_EXPORT MimeDatabase
{
public:
    // Holds the system's built-in types.
    MimeDatabase();

    MimeType findByType(const QString& type) const;
    // Case-insensitive, suffix without dot; the first type registered for it.
    MimeType findBySuffix(const QString& suffix) const;
    // Replaces a type of the same name.
    void addMimeType(const MimeType& mimeType);

private:
    mutable std::mutex m_mutex;
    QList<MimeType> m_types;
};

} // namespace Core
