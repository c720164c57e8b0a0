/*
 * Collects the target of an export: a base folder and the name of a new folder inside it. The
 * constructor fills both from the application's export folder, and browsing or typing updates the
 * stored values. Both ways run the same validation, which sets the error text and decides whether
 * the OK button is enabled. Nothing is created on disk here; the caller reads the two parts
 * through the getters.
 */
#include "export_3d_usernet_dialog.h"

#include "ui_export_3d_usernet_dialog.h"

#include "QFileDialogEx.h"

#include <W5Core/Application.h>
#include <W5Core/File.h>
#include <W5Core/FolderName.h>

#include <QDir>
#include <QFileInfo>
#include <QPixmap>

namespace zk::gui {

namespace {

const QString kBaseFolderName = QStringLiteral("3DUserNet");
// Pages of the sharing service.
const QString kLoginUrl = QStringLiteral("https://vision.3dusernet.example/login");
const QString kFreeAccountUrl = QStringLiteral("https://vision.3dusernet.example/signup");
const QString kDiscountUrl = QStringLiteral("https://vision.3dusernet.example/discount-request");

} // namespace

export_3d_usernet_dialog::export_3d_usernet_dialog(QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::export_3d_usernet_dialog>())
{
    m_ui->setupUi(this);
    if (const zk_application* app = zk_application::instance()) {
        m_exportDir = app->getFolderPath(W5::FolderName::Exports, QString());
    }
    m_ui->lineEdit_export_dir->setText(m_exportDir);
    m_folderName = default_folder_name(m_exportDir);
    m_ui->lineEdit_dest_name->setText(m_folderName);
    // The name was filled in before textChanged is connected, so the first validation has to be
    // called directly.
    validate_export_folder();
    connect(m_ui->button_browse, &QPushButton::clicked, this, &export_3d_usernet_dialog::browse_button_clicked);
    connect(m_ui->lineEdit_dest_name, &QLineEdit::textChanged, this,
        &export_3d_usernet_dialog::dest_folder_name_text_changed);

    setWindowTitle(tr("Export to 3DUserNet"));
    m_ui->label_upload_icon->setPixmap(QPixmap(QStringLiteral(":/images/3d_usernet.svg")));
    // The three-string form of arg replaces the markers in one pass, so a percent sign inside an
    // address could not be taken for a marker.
    m_ui->label_commercial_info->setText(
        tr("&#8226; <b>LOGIN</b> to your 3DUsernetVision account. Click <a href=\"%1\">here</a><br>"
           "&#8226; <b>FREE ACCOUNT</b> Click <a href=\"%2\">here</a> to activate your free account<br>"
           "&#8226; <b>BUY</b> the DISCOUNT CODE reserved to Quorvex customers and share your point clouds on "
           "3DUsernetVision. Click <a href=\"%3\">here</a>")
            .arg(kLoginUrl, kFreeAccountUrl, kDiscountUrl));
}

export_3d_usernet_dialog::~export_3d_usernet_dialog() = default;

QString export_3d_usernet_dialog::default_folder_name(const QString& location)
{
    const QDir dir(location);
    QString name = kBaseFolderName;
    // With "3DUserNet" and "3DUserNet (1)" both present as folders, two rounds run and the result
    // is "3DUserNet (2)".
    for (int n = 1; QFileInfo(dir.filePath(name)).isDir(); ++n) {
        name = kBaseFolderName + QStringLiteral(" (%1)").arg(n);
    }
    return name;
}

void export_3d_usernet_dialog::validate_export_folder()
{
    // Starts out invalid, so only the branch that finds no problem has to set the flag.
    m_valid = false;
    if (m_folderName.isEmpty()) {
        m_ui->label_directory_error->setText(
            tr("The field \"Directory name\" is empty. Please, provide a valid name."));
    } else if (!W5File::isRegularWindowsFilename(m_folderName)) {
        m_ui->label_directory_error->setText(tr("The following characters are not allowed: \\ / : *? \" < > |"));
    } else {
        // Hidden and system entries count: the export would mix with them.
        const QDir target(QDir(m_exportDir).filePath(m_folderName));
        // An existing folder is accepted as long as it is empty; content is what makes it
        // occupied.
        const bool occupied = target.exists()
            && !target.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty();
        if (occupied) {
            m_ui->label_directory_error->setText(tr("The directory already exists."));
        } else {
            m_ui->label_directory_error->clear();
            m_valid = true;
        }
    }
    update_export_button();
}

void export_3d_usernet_dialog::update_export_button()
{
    m_ui->button_ok->setEnabled(m_valid);
}

void export_3d_usernet_dialog::browse_button_clicked()
{
    const QString chosen = QFileDialogEx::getExistingDirectory(this, tr("Select the export location"),
        QFileInfo(m_exportDir).absoluteFilePath(), QFileDialog::ShowDirsOnly);
    // An empty string means the user cancelled; the earlier location stays in force.
    if (chosen.isEmpty()) {
        return;
    }
    m_exportDir = QFileInfo(chosen).absoluteFilePath();
    m_ui->lineEdit_export_dir->setText(m_exportDir);
    // The name is kept when the location changes, and a name that was free in the old folder may
    // be taken in the new one.
    validate_export_folder();
}

void export_3d_usernet_dialog::dest_folder_name_text_changed(const QString& text)
{
    // A name of blanks only is thus reported as empty, and export_folder returns the name without
    // outer blanks even while the field still shows them.
    m_folderName = text.trimmed();
    validate_export_folder();
}

} // namespace zk::gui
