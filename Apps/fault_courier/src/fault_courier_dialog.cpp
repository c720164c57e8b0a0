/*
 * Shows the crash dialog and carries one report from the form to the service. Both buttons end in
 * send_report_and_close, which fills a record through prepare_report, uploads it on a worker
 * thread while a nested event loop runs, and then explains the outcome in a message box before the
 * dialog is accepted. The record lives on that function's stack, so the same data can still be
 * saved to a folder when the upload fails. m_sending links the send to closeEvent: it is set while
 * the report is prepared and uploaded.
 */
#include "fault_courier_dialog.hpp"

#include "crash_report.hpp"
#include "crash_report_upload.hpp"
#include "ui_fault_courier_dialog.h"

#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileSystemModel>
#include <QMessageBox>
#include <QProcess>
#include <QThread>

#include <cstdio>
#include <exception>

namespace {

// Texts are looked up in the translation context "QDialog", not under this class's name, so a
// translation has to be filed there to be found. A text without a translation comes back
// unchanged, with its %1 markers still to be filled by the caller.
QString courier_text(const char* text)
{
    return QCoreApplication::translate("QDialog", text);
}

QString courier_path_qstring(const std::filesystem::path& path)
{
    const std::u8string u8 = path.u8string();
    // The cast is needed because u8string() yields char8_t, while fromUtf8 takes char. The length
    // is passed along, so the text is not cut at a terminator.
    return QString::fromUtf8(reinterpret_cast<const char*>(u8.data()), static_cast<int>(u8.size()));
}

std::filesystem::path courier_qstring_path(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // Building the path from a u8string marks the bytes as UTF-8; a plain std::string would be
    // read in the platform's narrow encoding, which can differ on Windows.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// What the user is told of a report that goes, or is saved, without the program's log; empty when
// nothing is left out.
QString courier_log_note(std::int32_t reason, const QString& app_name)
{
    switch (reason) {
    case log_left_out::folder_unreadable:
        return courier_text("The %1 log folder could not be read: the report holds no log file.").arg(app_name);
    case log_left_out::too_large:
        return courier_text("The %1 log file is larger than %2 MiB and was left out of the report.")
            .arg(app_name)
            .arg(largest_log_bytes >> 20);
    case log_left_out::unreadable:
        return courier_text("The %1 log file could not be read and was left out of the report.").arg(app_name);
    // An unset or unknown reason gives an empty note, and with_note then leaves the message as it
    // is.
    default:
        return {};
    }
}

QString with_note(const QString& text, const QString& note)
{
    return note.isEmpty() ? text : text + QStringLiteral("\n\n") + note;
}

} // namespace

fault_courier_dialog::fault_courier_dialog(fault_courier_options options, QWidget* parent)
    : QDialog(parent)
    , m_options(std::move(options))
    , m_ui(std::make_unique<Ui::fault_courier_dialog>())
{
    // The form's widgets exist only after setupUi, so this must come before the lines below that
    // read and extend their texts. From here on m_options is used, as the parameter has been moved
    // from.
    m_ui->setupUi(this);
    const QString app_name = QString::fromStdString(m_options.app_name);
    const QString org_name = QString::fromStdString(m_options.org_name);

    setWindowTitle(app_name + QLatin1Char(' ') + courier_text("error report"));
    m_ui->label_main_description->setText(app_name + QLatin1Char(' ') + m_ui->label_main_description->text());
    m_ui->label_report_description->setText(app_name + QLatin1Char(' ') + m_ui->label_report_description->text());
    m_ui->group_box_send_feedback->setTitle(m_ui->group_box_send_feedback->title() + QLatin1Char(' ') + app_name);
    m_ui->button_restart->setText(m_ui->button_restart->text() + QLatin1Char(' ') + app_name);
    // One arg() call fills all three %1 markers with the organization's name.
    m_ui->label_email_privacy_notice->setText(
        courier_text("By sending your email address you accept that your data will be internally managed by %1 to "
                     "provide support and  improve the performances of %1\u2019s software and products. Your email "
                     "address will be accessible to %1\u2019s Technical and Administration departments and will not "
                     "be used for any commercial or marketing actions.")
            .arg(org_name));

    // The crashed program's own icon; the form's icon stays when the file gives none, or only the
    // desktop's icon of any file (what a program file without an icon of its own shows).
    const QString exe = courier_path_qstring(m_options.exe_path);
    QFileSystemModel files;
    files.setRootPath(exe);
    // Both icons are drawn at this size, in the same mode and state, because they are compared
    // pixel by pixel below and images of different sizes never compare equal.
    const QSize size = m_ui->label_app_icon->size();
    const QPixmap icon = files.fileIcon(files.index(exe)).pixmap(size, QIcon::Normal, QIcon::Off);
    const QFileIconProvider provider;
    const QImage generic = provider.icon(QFileIconProvider::File).pixmap(size, QIcon::Normal, QIcon::Off).toImage();
    if (!icon.isNull() && icon.toImage() != generic)
        m_ui->label_app_icon->setPixmap(icon);

    connect(m_ui->button_quit, &QPushButton::clicked, this, &fault_courier_dialog::send_report_and_close);
    connect(m_ui->button_restart, &QPushButton::clicked, this, &fault_courier_dialog::restart_and_send);
}

// Defined here rather than in the header, where Ui::fault_courier_dialog is only declared:
// unique_ptr needs the complete type to delete it.
fault_courier_dialog::~fault_courier_dialog() = default;

void fault_courier_dialog::closeEvent(QCloseEvent* event)
{
    // Returning before the base class is called matters as well: QDialog::closeEvent would reject
    // the dialog while send_report_and_close is still running.
    if (m_sending) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// The program is started before the report is sent, so the user does not wait for an upload that
// may last until its time-out. A failed start is only logged, and the report is sent all the same.
void fault_courier_dialog::restart_and_send()
{
    QProcess process;
    process.setProgram(courier_path_qstring(m_options.exe_path));
    QStringList arguments;
    // An unknown project adds no argument at all; an empty path would reach the program as an
    // empty argument.
    if (!m_options.project_file.empty())
        arguments << courier_path_qstring(m_options.project_file);
    process.setArguments(arguments);
    if (!process.startDetached())
        std::fprintf(stderr, "fault_courier: the program could not be started again\n");
    send_report_and_close();
}

void fault_courier_dialog::send_report_and_close()
{
    // With the feedback group unchecked nothing is prepared or sent. After Restart the program has
    // already been started by this point.
    if (!m_ui->group_box_send_feedback->isChecked()) {
        accept();
        return;
    }
    // Disabling the whole dialog keeps either button from starting a second send while the nested
    // loop below handles events.
    setEnabled(false);
    m_sending = true;

    crash_report_data data;
    data.user_comment = m_ui->text_edit_comment->toPlainText().toStdString();
    // An address typed while the box is unticked does not reach the record, which gets an empty
    // string instead.
    data.user_email = m_ui->check_box_send_email->isChecked() ? m_ui->line_edit_email->text().toStdString() : std::string();

    upload_result result;
    try {
        result.code = prepare_report(data, m_options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fault_courier: %s\n", error.what());
        // transfer_setup has no case of its own in the switch below, so an exception ends in the
        // internal error message.
        result.code = report_status::transfer_setup;
    }
    if (result.code == report_status::ok) {
        // On a worker thread, so that the window keeps repainting while the service answers.
        const upload_settings settings = load_upload_settings();
        QEventLoop wait;
        // The lambda holds references to locals of this function. They stay valid because the
        // function does not go on before worker->wait() has returned, and result needs no lock
        // because it is read only after that.
        std::unique_ptr<QThread> worker(QThread::create([&result, &data, &settings]() {
            try {
                result = upload_report(data, settings);
            } catch (const std::exception& error) {
                // An exception that left the thread's function would end the whole process, so it
                // is turned into a result here.
                std::fprintf(stderr, "fault_courier: %s\n", error.what());
                result = {report_status::transfer_setup, -1};
            }
        }));
        // Connected before the start, so that a quick finish is not missed. The signal comes from
        // the worker thread and is queued for this one, so quit() takes effect only once the loop
        // is running.
        connect(worker.get(), &QThread::finished, &wait, &QEventLoop::quit);
        worker->start();
        wait.exec(QEventLoop::ExcludeUserInputEvents);
        // finished is emitted shortly before the thread has really ended, and destroying a QThread
        // that still runs aborts the program.
        worker->wait();
    }
    m_sending = false;
    // The result boxes are children of the dialog: they would be disabled with it.
    setEnabled(true);

    const QString app_name = QString::fromStdString(m_options.app_name);
    switch (result.code) {
    case report_status::ok:
        QMessageBox(QMessageBox::Information, windowTitle(),
                    with_note(courier_text("Thank you for your feedback. Your report has been submitted and will be "
                                           "analyzed by our support team."),
                              courier_log_note(result.log_left_out, app_name)),
                    QMessageBox::Ok, this)
            .exec();
        break;
    // This status comes from prepare_report, or from the upload when the file has vanished since.
    // There is nothing left to save, so the box offers only Close.
    case report_status::no_report:
        QMessageBox(QMessageBox::Critical, windowTitle(),
                    courier_text("Your report has not been submitted because the %1 crash information couldn't be "
                                 "found.")
                        .arg(app_name),
                    QMessageBox::Close, this)
            .exec();
        break;
    case report_status::database_unreadable:
        QMessageBox(QMessageBox::Critical, windowTitle(),
                    courier_text("Your report has not been submitted because the %1 crash information couldn't be "
                                 "processed.")
                        .arg(app_name),
                    QMessageBox::Close, this)
            .exec();
        break;
    // In these four cases a report was found but not delivered, so they share the offer to save it
    // and differ only in the text.
    case report_status::transfer_failed:
    case report_status::submission_disabled:
    case report_status::address_refused:
    case report_status::report_too_large: {
        QString text;
        if (result.code == report_status::transfer_failed)
            text = courier_text("Your report has not been submitted because an error occurred during the upload "
                                "process.\nError code: %1\n\nDo you want to save the crash report to disk?")
                       .arg(result.detail);
        else if (result.code == report_status::submission_disabled)
            text = courier_text("Your report has not been submitted because crash report submission is disabled in "
                                "this version of %1.\n\nDo you want to save the crash report to disk?")
                       .arg(app_name);
        else if (result.code == report_status::address_refused)
            text = courier_text("Your report has not been submitted because the address of the crash report service "
                                "was refused: only an https address ending in /submit is used.\n\nDo you want to "
                                "save the crash report to disk?");
        else
            text = courier_text("Your report has not been submitted because the %1 crash information is larger than "
                                "%2 MiB.\n\nDo you want to save the crash report to disk?")
                       .arg(app_name)
                       .arg(largest_report_bytes >> 20);
        QMessageBox box(QMessageBox::Warning, windowTitle(), text, QMessageBox::Save | QMessageBox::Close, this);
        if (box.exec() == QMessageBox::Save)
            offer_to_save(data);
        break;
    }
    default:
        tell_internal_error();
        break;
    }
    // Reached after every outcome, so there is no second attempt: once the message is closed the
    // dialog goes too.
    accept();
}

void fault_courier_dialog::offer_to_save(const crash_report_data& data)
{
    const QString dir = QFileDialog::getExistingDirectory(
        this, courier_text("Choose an existing directory where to create the crash report"), QString(),
        QFileDialog::ShowDirsOnly);
    // A cancelled choice gives an empty text. Both cases return without a message, and the caller
    // then closes the dialog.
    if (dir.isEmpty() || !QDir(dir).exists())
        return;
    bool saved = false;
    // Saving can fail in two ways: an exception leads to the internal error box, while a false
    // result leads to the box below that names the folder.
    try {
        saved = save_report_to_folder(data, courier_qstring_path(dir));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fault_courier: %s\n", error.what());
        tell_internal_error();
        return;
    }
    // The report's own sub-folder is shown, not the chosen one: "/tmp/out" with the id "3f2a"
    // gives "/tmp/out/3f2a".
    const QString folder = QDir(dir).filePath(QString::fromStdString(data.report_uuid.value_or(std::string())));
    if (saved) {
        QMessageBox(QMessageBox::Information, windowTitle(),
                    with_note(courier_text("The crash report has been saved to %1.").arg(QDir::toNativeSeparators(folder)),
                              courier_log_note(data.log_left_out, QString::fromStdString(m_options.app_name))),
                    QMessageBox::Ok, this)
            .exec();
    } else {
        QMessageBox(QMessageBox::Critical, windowTitle(),
                    courier_text("The crash report could not be saved to %1.").arg(QDir::toNativeSeparators(folder)),
                    QMessageBox::Close, this)
            .exec();
    }
}

void fault_courier_dialog::tell_internal_error()
{
    // The wording also fits a failed save, because saving is offered only after the submission has
    // failed.
    QMessageBox(QMessageBox::Critical, windowTitle(),
                courier_text("Your report has not been submitted because an internal error occurred."),
                QMessageBox::Close, this)
        .exec();
}
