#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QFileDialog>

#include <memory>

class QLabel;

// The file and folder chooser of the whole system. The remembering choosers open in the folder used
// last (the setting "currentDirectory" by default), else in the current project's folder, else in the
// program's folder, and remember the folder of what the user chose. The dialog factories return
// configured dialogs that the caller runs; they never write the remembered folder.
class ZK_WIDGETS_EXPORT QFileDialogEx : public QFileDialog
{
    Q_OBJECT

public:
    explicit QFileDialogEx(QWidget* parent = nullptr, const QString& caption = QString(),
        const QString& directory = QString(), const QString& filter = QString());

    static void updateCurrentDirectory(const QString& path);

    static QString getExistingDirectory(const QString& key, QWidget* parent, const QString& caption,
        const QString& dir, Options options = ShowDirsOnly);
    static QString getExistingDirectory(QWidget* parent = nullptr, const QString& caption = QString(),
        const QString& dir = QString(), Options options = ShowDirsOnly);

    static QString getOpenFileName(const QString& key, QWidget* parent, const QString& caption,
        const QString& dir, const QString& filter, QString* selectedFilter = nullptr,
        Options options = Options());
    static QString getOpenFileName(QWidget* parent = nullptr, const QString& caption = QString(),
        const QString& dir = QString(), const QString& filter = QString(), QString* selectedFilter = nullptr,
        Options options = Options());

    static QStringList getOpenFileNames(const QString& key, QWidget* parent, const QString& caption,
        const QString& dir, const QString& filter, QString* selectedFilter = nullptr,
        Options options = Options());
    static QStringList getOpenFileNames(QWidget* parent = nullptr, const QString& caption = QString(),
        const QString& dir = QString(), const QString& filter = QString(), QString* selectedFilter = nullptr,
        Options options = Options());

    static QString getSaveFileName(const QString& key, QWidget* parent, const QString& caption,
        const QString& dir, const QString& filter, QString* selectedFilter = nullptr,
        Options options = Options());
    static QString getSaveFileName(QWidget* parent = nullptr, const QString& caption = QString(),
        const QString& dir = QString(), const QString& filter = QString(), QString* selectedFilter = nullptr,
        Options options = Options());

    static std::unique_ptr<QFileDialogEx> getOpenFileDialog(bool multiple, bool imagePreview, QWidget* parent,
        const QString& caption, const QString& dir, const QString& filter);
    static std::unique_ptr<QFileDialog> getSaveFileDialog(
        QWidget* parent, const QString& caption, const QString& dir, const QString& filter);
    static std::unique_ptr<QFileDialog> getDirectoryFileDialog(
        QWidget* parent, const QString& caption, const QString& dir);
    // Several folders at once from a folder tree; empty when cancelled. Remembers nothing.
    static QStringList getDirectoryFromTreeFileDialog(
        QWidget* parent, const QString& caption, const QString& dir);

    QLabel* previewLabel() const { return m_previewLabel; }
    int previewSize() const { return m_previewSize; }

private Q_SLOTS:
    void currentImagePreviewChanged(const QString& path);

private:
    static QString getCurrentDirectory(const QString& key);
    static void updateCurrentDirectory(const QString& key, const QString& path);
    static QString startFolder(const QString& key, const QString& dir);

    QLabel* m_previewLabel = nullptr;
    int m_previewSize = 200;
};
