#include <W5Core/FileFilterName.h>

#include <QCoreApplication>

FileFilterName::FileFilterName(
    W5::FolderName openFolder, W5::FolderName saveFolder, const Core::MimeType& mimeType)
    : m_openFolder(openFolder)
    , m_saveFolder(saveFolder)
    , m_mimeType(mimeType)
{ }

QString FileFilterName::getFullDescription() const
{
    if (m_mimeType.isNull())
        return QCoreApplication::translate("FileFilterName", "All files (*)");
    QStringList patterns;
    for (const QString& s : m_mimeType.suffixes())
        patterns.append(QStringLiteral("*.") + s);
    return m_mimeType.comment() + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}
