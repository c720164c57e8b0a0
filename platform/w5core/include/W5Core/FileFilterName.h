#pragma once
#include <W5Core/FolderName.h>
#include <W5Core/MimeDatabase.h>
#include <W5Core/w5core_export.h>

// A file-dialog filter with the standard folder to open from and the one to save into.
class W5CORE_EXPORT FileFilterName
{
public:
    FileFilterName() = default;
    FileFilterName(W5::FolderName openFolder, W5::FolderName saveFolder, const Core::MimeType& mimeType);

    W5::FolderName openFolder() const { return m_openFolder; }
    W5::FolderName saveFolder() const { return m_saveFolder; }
    Core::MimeType mimeType() const { return m_mimeType; }
    QString suffix() const { return m_mimeType.preferredSuffix(); }
    QStringList suffixes() const { return m_mimeType.suffixes(); }

    // "<comment> (*.s1 *.s2)"; "All files (*)" without a mime type.
    QString getFullDescription() const;

    bool operator==(const FileFilterName& other) const
    {
        return m_mimeType.type() == other.m_mimeType.type();
    }

private:
    W5::FolderName m_openFolder = W5::ProjectFolder;
    W5::FolderName m_saveFolder = W5::ProjectFolder;
    Core::MimeType m_mimeType;
};
