/*
 * Asks for a PLY file and an optional voxel size, then reads the file into the open project and
 * draws the clouds that come out. Browsing stores the path and unlocks the Import button, and the
 * state of the voxel spin box decides whether a size is passed on. The import runs after the
 * dialog has closed but inside the same button slot. A handler carries the results: the importer
 * feeds it, a null result from it becomes an error, and its list of clouds is then named, coloured
 * and shown.
 */
#include "import_track_odo_dialog.h"

#include "AmbrelImport.h"
#include "ambrel_ply_importer.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/ProcessListWindow.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/Application.h>
#include <W5Core/File.h>
#include <W5Core/Model.h>
#include <W5Core/PointCloud.h>

#include <zk_utils/log_source.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <memory>

#define TRACK_ODO_DIALOG_LOG(level, ...)                                                                     \
    ZK_LOG_FROM(::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

using zk::utils::logging::log_level;

namespace {
// The form's texts belong to the form's own translation context.
QString form_text(const char* text)
{
    return QCoreApplication::translate("Form", text);
}

// The survey import's handler, except that a cloud it cannot save or add to the project is a failure
// of the import (reported by the reader like any other), not a silent loss after "read correctly".
class track_odo_import_handler : public AmbrelImportCallbackHandler
{
public:
    using AmbrelImportCallbackHandler::AmbrelImportCallbackHandler;

    // The base class does the work, and a null item from it is turned into an exception. What is
    // thrown is a QString by value, not a std::exception, so only a handler that catches QString
    // or everything will stop it.
    TreeItem* handleImportedModel(QObject* object, bool flag, TreeItem* parent) override
    {
        TreeItem* item = AmbrelImportCallbackHandler::handleImportedModel(object, flag, parent);
        if (!item) {
            // An object that is not a Model leaves the path empty, and the message then ends in a
            // pair of empty quotes.
            auto* model = qobject_cast<Model*>(object);
            throw import_track_odo_dialog::tr("The changes map could not be saved to \"%1\"")
                .arg(model ? model->getFilePath() : QString());
        }
        return item;
    }
};
} // namespace

import_track_odo_dialog::import_track_odo_dialog(zk::WorkspaceManager* manager, QWidget* parent)
    : QDialog(parent)
    , m_manager(manager)
{
    // Has to come before the connections, which use the widgets created there.
    setupUi();
    connect(m_browseButton, &QPushButton::clicked, this, &import_track_odo_dialog::browse_changes_map);
    connect(m_voxelCheck, &QCheckBox::toggled, this, &import_track_odo_dialog::toggle_voxelization);
    connect(m_importButton, &QPushButton::clicked, this, &import_track_odo_dialog::import_changes_map);
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

import_track_odo_dialog::~import_track_odo_dialog() = default;

void import_track_odo_dialog::setupUi()
{
    setObjectName(QStringLiteral("Form"));
    resize(599, 104);
    setWindowTitle(tr("Import changes map"));

    m_label = new QLabel(form_text("Path to changes map:"), this);
    m_label->setObjectName(QStringLiteral("label"));
    m_pathEdit = new QLineEdit(this);
    m_pathEdit->setObjectName(QStringLiteral("track_odo_file_lineedit"));
    m_pathEdit->setReadOnly(true);
    m_browseButton = new QPushButton(form_text("Browse..."), this);
    m_browseButton->setObjectName(QStringLiteral("browse_button"));

    m_voxelCheck = new QCheckBox(form_text("Voxelize"), this);
    m_voxelCheck->setObjectName(QStringLiteral("enable_voxel_checkbox"));
    m_voxelCheck->setChecked(false);
    m_voxelLabel = new QLabel(form_text("Voxel size (m)"), this);
    m_voxelLabel->setObjectName(QStringLiteral("label_voxel_size"));
    m_voxelLabel->setEnabled(false);
    m_voxelSpin = new QDoubleSpinBox(this);
    m_voxelSpin->setObjectName(QStringLiteral("voxel_size_spinbox"));
    // Three decimals let a size such as 0.025 be typed, although the arrows move in steps of 0.01,
    // from 0.02 to 0.03.
    m_voxelSpin->setDecimals(3);
    m_voxelSpin->setRange(0.01, 1.0);
    m_voxelSpin->setSingleStep(0.01);
    m_voxelSpin->setValue(0.02);
    m_voxelSpin->setEnabled(false);

    m_importButton = new QPushButton(form_text("Import"), this);
    m_importButton->setObjectName(QStringLiteral("import_button"));
    // Stays disabled until browse_changes_map has a file.
    m_importButton->setEnabled(false);
    m_cancelButton = new QPushButton(form_text("Cancel"), this);
    m_cancelButton->setObjectName(QStringLiteral("cancel_button"));

    auto* grid = new QGridLayout(this);
    grid->addWidget(m_label, 0, 0);
    grid->addWidget(m_pathEdit, 0, 1, 1, 3);
    grid->addWidget(m_browseButton, 0, 4);
    grid->addWidget(m_voxelCheck, 1, 0);
    grid->addWidget(m_voxelLabel, 1, 1);
    grid->addWidget(m_voxelSpin, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_importButton);
    buttons->addWidget(m_cancelButton);
    grid->addLayout(buttons, 1, 3, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
}

// Tests the spin box's enabled state, not the check box, so the two must be kept in step by
// toggle_voxelization. Ticked with the initial value this gives 0.02f; unticked it gives no value,
// even though the spin box still shows a number.
std::optional<float> import_track_odo_dialog::voxelSize() const
{
    if (!m_voxelSpin->isEnabled())
        return std::nullopt;
    return static_cast<float>(m_voxelSpin->value());
}

void import_track_odo_dialog::browse_changes_map()
{
    // With the project folder "/data/ws/project" the chooser is given "/data/ws/exports/lumora".
    // An empty project folder makes QDir fall back on the working directory, so the path is then
    // built from that directory's parent.
    QString projectFolder
        = zk_application::instance() ? zk_application::instance()->getCurrentProjectFolder() : QString();
    // One level up from the project folder, whether or not the exports are there yet.
    const QString folder = QDir::cleanPath(QDir(projectFolder).absoluteFilePath(QStringLiteral("..")))
        + QStringLiteral("/exports/lumora");
    TRACK_ODO_DIALOG_LOG(log_level::debug, "Ambrel export path: {}", folder.toStdString());
    const QString chosen = QFileDialog::getOpenFileName(
        this, tr("Import tracking odometer"), folder, tr("Image Files (*.ply)"));
    // Cancelling keeps an earlier choice, and Import stays enabled for it.
    if (chosen.isEmpty())
        return;
    m_path = chosen;
    m_pathEdit->setText(chosen);
    m_importButton->setEnabled(true);
}

// The number in the spin box survives switching off and on again.
void import_track_odo_dialog::toggle_voxelization(bool checked)
{
    m_voxelLabel->setEnabled(checked);
    m_voxelSpin->setEnabled(checked);
}

void import_track_odo_dialog::import_changes_map()
{
    // The dialog closes first; exec() returns once the import below is over.
    const std::optional<float> voxel = voxelSize();
    hide();
    // exec() therefore returns Rejected even after a successful import, so a caller can't tell the
    // outcome from the result code. The slot goes on reading m_path and m_manager, so the dialog
    // must not be destroyed by anything that reacts to the rejection directly.
    reject();
    if (m_path.isEmpty())
        return;
    // The project may have been closed with its manager while the dialog was open: then there is no
    // tree to put the cloud into, and nothing is read.
    zk::WorkspaceManager* manager = m_manager.data();
    TreeItemModel* model = manager ? manager->projectHierarchy() : nullptr;
    if (!model) {
        TRACK_ODO_DIALOG_LOG(
            log_level::warning, "No project to import the changes map \"{}\" into", m_path.toStdString());
        return;
    }
    // Owned here and lent as a raw pointer to the process list and the importer. The inner block
    // below ends the importer's life before the handler's clouds are read.
    auto handler = std::make_unique<track_odo_import_handler>(manager, model);
    Lum3Controller* controller = Lum3Controller::instance();
    if (ProcessListWindow* processes = controller ? controller->processListWindow() : nullptr)
        processes->addProcess(handler.get());
    {
        ambrel::ply_importer importer;
        importer.import_track_odo_file(m_path, handler.get(), voxel);
    }
    // The new cloud is named after its file, shown in its "Changes" colours and drawn.
    HostMainWindow* window = controller ? qobject_cast<HostMainWindow*>(controller->mainWindow(0)) : nullptr;
    for (UnstructuredPointCloudItem* item : handler->importedClouds()) {
        UnstructuredPointCloud* cloud = item ? item->getUpc() : nullptr;
        if (!cloud)
            continue;
        // A name the item already has is kept; otherwise it comes from the cloud's own file path,
        // not from m_path.
        if (item->name().isEmpty())
            item->renameTo(W5File::getBasename(cloud->getFilePath()));
        // A negative index counts as no colour chosen yet, so an existing choice is left alone.
        if (item->getCurrentColor() < 0)
            item->setCurrentColor(ModelCommands::defaultColorLayer(cloud));
        // Done after naming and colouring; without a main window the cloud is still named and
        // coloured, just not shown.
        if (window)
            window->showModel(item);
    }
    // Released only after the loop, which reads the list of clouds from it.
    handler.reset();
}
