/*
 * Writes files so that an ordinary target keeps its old content until the new content is complete.
 * ReplacingFile offers this as a device: open it, write through device(), then call commit(),
 * without which an ordinary target stays as it was. replaceFileContents() does the whole job for a
 * byte array with its own temporary file, which it syncs and then renames over the target.
 */
#include <W5Core/ReplacingFile.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

ReplacingFile::ReplacingFile(const QString& path)
    : m_path(path)
{
    const QFileInfo target(path);
    // An existing target that is neither file nor directory, such as a device node or pipe, must
    // be written in place, since a rename would put an ordinary file where it was.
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
    // QSaveFile is not a QFile, so this cast succeeds only for the in-place case.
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
        // Abandoning the save here keeps incomplete data from replacing the target.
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

namespace {

const QString replacing_suffix = QStringLiteral(".saving");

// The target a path names: the end of a chain of links, as QSaveFile writes it.
QString replacing_resolved_target(const QString& path)
{
    // Following the links means the later rename replaces the file and leaves the links standing.
    // The limit ends a circular chain, for which the path is used as given.
    QFileInfo info(path);
    for (int depth = 0; depth < 128 && info.isSymLink(); ++depth)
        info.setFile(info.symLinkTarget());
    return info.isSymLink() ? path : info.absoluteFilePath();
}

void replacing_remove_stale(const QDir& folder, const QString& name)
{
    // For a.txt this matches .a.txt.QwErTy.saving, the form replaceFileContents() creates; both
    // must change together. Escaping keeps dots in the name literal.
    const QRegularExpression ours(QStringLiteral("^\\.%1\\.[A-Za-z]{6}%2$")
                                      .arg(QRegularExpression::escape(name), QRegularExpression::escape(replacing_suffix)));
    for (const QFileInfo& entry :
        folder.entryInfoList({ QLatin1Char('*') + replacing_suffix }, QDir::Files | QDir::Hidden | QDir::System)) {
        if (!entry.isSymLink() && ours.match(entry.fileName()).hasMatch())
            QFile::remove(entry.absoluteFilePath());
    }
}

QString replacing_random_letters()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QString text;
    for (int i = 0; i < 6; ++i)
        text += QLatin1Char(letters[QRandomGenerator::global()->bounded(52)]);
    return text;
}

bool replacing_failed(QString* error, const QString& why)
{
    if (error)
        *error = why;
    return false;
}

} // namespace

bool replaceFileContents(const QString& path, const QByteArray& bytes, QString* error)
{
    if (path.isEmpty())
        return replacing_failed(error, QStringLiteral("no file name"));
    const QString target = replacing_resolved_target(path);
    const QFileInfo targetInfo(target);
    const QDir folder = targetInfo.absoluteDir();
    const QString name = targetInfo.fileName();
    replacing_remove_stale(folder, name);

    QFile file;
    for (int attempt = 0; attempt < 16 && !file.isOpen(); ++attempt) {
        // The temporary file sits in the target's own folder because a rename cannot cross file
        // systems.
        file.setFileName(folder.filePath(QLatin1Char('.') + name + QLatin1Char('.') + replacing_random_letters() + replacing_suffix));
        file.open(QIODevice::WriteOnly | QIODevice::NewOnly); // a name taken already: the next one
    }
    if (!file.isOpen())
        return replacing_failed(error, file.errorString());
    // The reason is passed as a finished string, so closing and removing the file cannot alter it.
    const auto abandon = [&](const QString& why) {
        file.close();
        QFile::remove(file.fileName());
        return replacing_failed(error, why);
    };
    // The rename brings the new file's permissions along, so the old ones are copied first. A
    // read-only mode does not stop the writing below, as the file is already open.
    if (targetInfo.exists() && !file.setPermissions(targetInfo.permissions()))
        return abandon(file.errorString());
    if (file.write(bytes) != bytes.size() || !file.flush())
        return abandon(file.errorString());
    // fsync() sees only what flush() has handed to the system. It must come before the rename, or
    // a crash could leave the target's name on incomplete data.
    if (::fsync(file.handle()) != 0)
        return abandon(QString::fromLocal8Bit(std::strerror(errno)));
    file.close();
    if (file.error() != QFileDevice::NoError)
        return abandon(file.errorString());
    if (std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(target).constData()) != 0)
        return abandon(QString::fromLocal8Bit(std::strerror(errno)));
    return true;
}
