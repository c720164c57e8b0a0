/*
 * Wraps Qt's file dialogs so that they start in a remembered folder. A chooser with a key takes
 * its start from startFolder(), runs the static QFileDialog function and, unless the user
 * cancelled, passes the result to updateCurrentDirectory(); its twin without a key calls it with
 * the shared default key. The factories use the same start folder but return a dialog that is not
 * yet run, so the caller has to store the folder through the public updateCurrentDirectory() if it
 * should be remembered. The open dialog can also show an image preview, fed by currentChanged and
 * kept in QPixmapCache.
 */
#include "QFileDialogEx.h"

#include "ui_QFileDialogExTreeView.h"

#include <W5Core/Application.h>
#include <W5Core/File.h>
#include <W5Core/Image.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPixmapCache>
#include <QSettings>

namespace {
// Shared by the choosers without a key and the factories, so a folder stored by one chooser is the
// start of the others.
const QString current_directory_key = QStringLiteral("currentDirectory");
} // namespace

QFileDialogEx::QFileDialogEx(
    QWidget* parent, const QString& caption, const QString& directory, const QString& filter)
    : QFileDialog(parent, caption, directory, filter)
    , m_previewLabel(new QLabel(this))
{
    // Qt's own file dialog already lays its widgets out in a grid; a native one has no layout.
    if (!layout()) {
        setLayout(new QGridLayout(this));
    }
    m_previewLabel->hide();
}

// Looks in three places in order. A stored folder counts when it is an absolute path: "scans"
// would depend on the working directory and is passed over. Next comes the project's folder, if
// the project's path exists on disk, and last the folder of the program, so a first run without
// any setting still has a start.
QString QFileDialogEx::getCurrentDirectory(const QString& key)
{
    const QString stored = QSettings().value(key).toString();
    if (!stored.isEmpty() && !QDir::isRelativePath(stored)) {
        return stored;
    }
    const zk_application* app = zk_application::instance();
    if (app && W5File::exists(app->getCurrentProjectPath())) {
        return app->getCurrentProjectFolder();
    }
    return W5File::getAbsoluteDir(QCoreApplication::applicationFilePath());
}

void QFileDialogEx::updateCurrentDirectory(const QString& key, const QString& path)
{
    // absoluteDir() is the folder that holds the path: "/data/scans/a.las" stores "/data/scans",
    // and a chosen folder "/data/scans" stores "/data".
    const QString folder = QFileInfo(path).absoluteDir().absolutePath();
    QSettings settings;
    // Writes only on a change, so picking from the same folder again leaves the settings
    // untouched.
    if (settings.value(key).toString() != folder) {
        settings.setValue(key, folder);
    }
}

void QFileDialogEx::updateCurrentDirectory(const QString& path)
{
    updateCurrentDirectory(current_directory_key, path);
}

// A folder given by the caller wins over the remembered one; what the user then picks is still
// stored under the key.
QString QFileDialogEx::startFolder(const QString& key, const QString& dir)
{
    return dir.isEmpty() ? getCurrentDirectory(key) : dir;
}

QString QFileDialogEx::getExistingDirectory(
    const QString& key, QWidget* parent, const QString& caption, const QString& dir, Options options)
{
    const QString result = QFileDialog::getExistingDirectory(parent, caption, startFolder(key, dir), options);
    if (!result.isEmpty()) {
        updateCurrentDirectory(key, result);
    }
    return result;
}

QString QFileDialogEx::getExistingDirectory(
    QWidget* parent, const QString& caption, const QString& dir, Options options)
{
    return getExistingDirectory(current_directory_key, parent, caption, dir, options);
}

QString QFileDialogEx::getOpenFileName(const QString& key, QWidget* parent, const QString& caption,
    const QString& dir, const QString& filter, QString* selectedFilter, Options options)
{
    const QString result = QFileDialog::getOpenFileName(
        parent, caption, startFolder(key, dir), filter, selectedFilter, options);
    if (!result.isEmpty()) {
        updateCurrentDirectory(key, result);
    }
    return result;
}

QString QFileDialogEx::getOpenFileName(QWidget* parent, const QString& caption, const QString& dir,
    const QString& filter, QString* selectedFilter, Options options)
{
    return getOpenFileName(current_directory_key, parent, caption, dir, filter, selectedFilter, options);
}

QStringList QFileDialogEx::getOpenFileNames(const QString& key, QWidget* parent, const QString& caption,
    const QString& dir, const QString& filter, QString* selectedFilter, Options options)
{
    const QStringList result = QFileDialog::getOpenFileNames(
        parent, caption, startFolder(key, dir), filter, selectedFilter, options);
    if (!result.isEmpty()) {
        updateCurrentDirectory(key, result.first());
    }
    return result;
}

QStringList QFileDialogEx::getOpenFileNames(QWidget* parent, const QString& caption, const QString& dir,
    const QString& filter, QString* selectedFilter, Options options)
{
    return getOpenFileNames(current_directory_key, parent, caption, dir, filter, selectedFilter, options);
}

QString QFileDialogEx::getSaveFileName(const QString& key, QWidget* parent, const QString& caption,
    const QString& dir, const QString& filter, QString* selectedFilter, Options options)
{
    const QString result = QFileDialog::getSaveFileName(
        parent, caption, startFolder(key, dir), filter, selectedFilter, options);
    if (!result.isEmpty()) {
        updateCurrentDirectory(key, result);
    }
    return result;
}

QString QFileDialogEx::getSaveFileName(QWidget* parent, const QString& caption, const QString& dir,
    const QString& filter, QString* selectedFilter, Options options)
{
    return getSaveFileName(current_directory_key, parent, caption, dir, filter, selectedFilter, options);
}

std::unique_ptr<QFileDialogEx> QFileDialogEx::getOpenFileDialog(bool multiple, bool imagePreview,
    QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    auto dialog
        = std::make_unique<QFileDialogEx>(parent, caption, startFolder(current_directory_key, dir), filter);
    dialog->setViewMode(QFileDialog::Detail);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (imagePreview) {
        // The preview lives in Qt's own dialog; a native one could not show it.
        dialog->setOption(QFileDialog::DontUseNativeDialog, true);
        QLabel* preview = dialog->m_previewLabel;
        preview->setMinimumSize(dialog->m_previewSize, dialog->m_previewSize);
        preview->setMaximumSize(dialog->m_previewSize, dialog->m_previewSize);
        preview->setFrameShape(QFrame::Box);
        if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
            // columnCount() is read before the label goes in, so the label lands in the first free
            // column: with columns 0 to 2 in use, n is 3. The row span of -1 stretches it to the
            // bottom edge.
            const int n = grid->columnCount();
            grid->addWidget(preview, 0, n, -1, n);
        }
        preview->show();
        connect(dialog.get(), &QFileDialog::currentChanged, dialog.get(),
            &QFileDialogEx::currentImagePreviewChanged);
    }
    return dialog;
}

std::unique_ptr<QFileDialog> QFileDialogEx::getSaveFileDialog(
    QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    auto dialog
        = std::make_unique<QFileDialog>(parent, caption, startFolder(current_directory_key, dir), filter);
    dialog->setViewMode(QFileDialog::Detail);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    return dialog;
}

std::unique_ptr<QFileDialog> QFileDialogEx::getDirectoryFileDialog(
    QWidget* parent, const QString& caption, const QString& dir)
{
    auto dialog
        = std::make_unique<QFileDialog>(parent, caption, startFolder(current_directory_key, dir), QString());
    dialog->setViewMode(QFileDialog::Detail);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Qt honours ShowDirsOnly in Directory mode only, so both settings are needed to offer nothing
    // but folders.
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setFileMode(QFileDialog::Directory);
    return dialog;
}

QStringList QFileDialogEx::getDirectoryFromTreeFileDialog(
    QWidget* parent, const QString& caption, const QString& dir)
{
    const QString start = startFolder(current_directory_key, dir);
    QDialog dialog(parent);
    dialog.setModal(true);
    Ui::QFileDialogExTreeView ui;
    ui.setupUi(&dialog);
    dialog.setWindowTitle(caption);

    QFileSystemModel model;
    // An empty root path covers all drives of the machine; the start folder is only made current
    // in the tree, so the user can leave it upwards.
    model.setRootPath(QString());
    model.setFilter(QDir::Dirs | QDir::AllDirs | QDir::NoDotAndDotDot);
    ui.treeView->setModel(&model);
    ui.treeView->header()->setSectionResizeMode(QHeaderView::Stretch);
    // Hides size, type and date; column 0 holds the name.
    for (int column = 1; column <= 3; ++column) {
        ui.treeView->hideColumn(column);
    }
    const QModelIndex startIndex = model.index(start);
    ui.treeView->setCurrentIndex(startIndex);
    // Folders load in the background: bring the start folder into view once its parent is read.
    ui.treeView->scrollTo(startIndex);
    QObject::connect(
        &model, &QFileSystemModel::directoryLoaded, &dialog, [&ui, &model, start](const QString& path) {
            // Folders above the start folder count too: for "/data/scans/a", loading "/data" or
            // "/data/scans" scrolls again, "/other" does not. The lambda refers to locals of this
            // function, which outlive exec().
            if (start.startsWith(path)) {
                ui.treeView->scrollTo(model.index(start));
            }
        });

    QStringList folders;
    if (dialog.exec() != QDialog::Accepted) {
        return folders;
    }
    // Every column of a selected row is selected; one path per row.
    for (const QModelIndex& index : ui.treeView->selectionModel()->selectedIndexes()) {
        const QString path = model.filePath(index);
        if (!folders.contains(path)) {
            folders.append(path);
        }
    }
    return folders;
}

void QFileDialogEx::currentImagePreviewChanged(const QString& path)
{
    QPixmap pixmap;
    // Scaled pixmaps are cached under the file's path, so going back to an entry does not build
    // its thumbnail again while the cache holds it.
    if (!QPixmapCache::find(path, &pixmap)) {
        const QImage thumbnail = W5Image(path).getThumbnail();
        pixmap = QPixmap::fromImage(thumbnail);
        // A path without a thumbnail gives a null pixmap: it is not cached, so the next visit
        // tries again, and the label is cleared.
        if (!pixmap.isNull()) {
            // The longer side becomes the preview size: 400 x 300 turns into 200 x 150, and 300 x
            // 400 into 150 x 200.
            pixmap = pixmap.width() > pixmap.height()
                ? pixmap.scaledToWidth(m_previewSize, Qt::FastTransformation)
                : pixmap.scaledToHeight(m_previewSize, Qt::FastTransformation);
            QPixmapCache::insert(path, pixmap);
        }
    }
    m_previewLabel->setPixmap(pixmap);
}
