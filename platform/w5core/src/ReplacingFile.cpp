#include <W5Core/ReplacingFile.h>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

ReplacingFile::ReplacingFile(const QString& path)
    : m_path(path)
{
    const QFileInfo target(path);
    if (target.exists() && !target.isFile() && !target.isDir())
        m_device = std::make_unique<QFile>(path);
    else
        m_device = std::make_unique<QSaveFile>(path);
}

// An uncommitted QSaveFile removes its temporary file.
ReplacingFile::~ReplacingFile() = default;

bool ReplacingFile::open(bool text)
{
    QIODevice::OpenMode mode = QIODevice::WriteOnly;
    if (text)
        mode |= QIODevice::Text;
    if (!m_path.isEmpty() && qobject_cast<QFile*>(m_device.get()))
        mode |= QIODevice::Truncate;
    return !m_path.isEmpty() && m_device->open(mode);
}

QFileDevice& ReplacingFile::device()
{
    return *m_device;
}

bool ReplacingFile::commit()
{
    if (!m_device->isOpen())
        return false;
    // QSaveFile::commit() does not see an error of the last flush, which its close() does.
    const bool flushed = m_device->flush() && m_device->error() == QFileDevice::NoError;
    if (auto* save = qobject_cast<QSaveFile*>(m_device.get())) {
        if (!flushed) {
            save->cancelWriting();
            return false;
        }
        return save->commit();
    }
    m_device->close();
    return flushed && m_device->error() == QFileDevice::NoError;
}

QString ReplacingFile::errorString() const
{
    return m_device->errorString();
}
