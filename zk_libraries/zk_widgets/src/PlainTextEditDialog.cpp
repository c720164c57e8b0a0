/*
 * Builds one dialog around a plain text editor and gives it its role through a configure call. The
 * log role locks the editor and follows style changes; the other role makes it editable. A log
 * message becomes an escaped HTML paragraph whose class picks the colour from the document's
 * default style sheet, and it is appended on the GUI thread.
 */
#include "PlainTextEditDialog.h"

#include "GUIStyleHub.h"
#include "W5Widgets.h"

#include "ui_PlainTextEditDialog.h"

#include <W5Core/QtUtils.h>

#include <zk_utils/date_time.hpp>

#include <QApplication>
#include <QPointer>
#include <QThread>

#include <fmt/format.h>

PlainTextEditDialog::PlainTextEditDialog(QWidget* parent)
    : QDialog(parent, Qt::Tool)
    , m_ui(std::make_unique<Ui::PlainTextEditDialog>())
{
    m_ui->setupUi(this);
    W5Widgets::makeLiquidLayoutsSpacingMargins({ m_ui->verticalLayout, m_ui->horizontalLayout });
    resize(W5Widgets::scaleH(450), W5Widgets::scaleV(400));
}

// Defined here because the header only forward declares the Ui class, and unique_ptr needs the
// complete type to delete it.
PlainTextEditDialog::~PlainTextEditDialog() = default;

QPlainTextEdit* PlainTextEditDialog::editor() const
{
    return m_ui->plainTextEdit;
}

void PlainTextEditDialog::configureAsLogDialog()
{
    setWindowTitle(tr("Log messages"));
    m_ui->plainTextEdit->setReadOnly(true);
    // Must follow setReadOnly, which resets the interaction flags and would drop selection by
    // keyboard.
    m_ui->plainTextEdit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_ui->invitingMessageLabel->hide();
    m_ui->okCancelButtonsWidget->hide();
    applyDefaultStyle();
    // UniqueConnection keeps a repeated call from running the slot twice per style change.
    connect(&GUIStyleHub::instance(), &GUIStyleHub::currentStyleChanged, this,
        &PlainTextEditDialog::applyDefaultStyle, Qt::UniqueConnection);
}

void PlainTextEditDialog::configureAsTextEditDialog(const QString& title, const QString& invitingMessage)
{
    setWindowTitle(title);
    m_ui->invitingMessageLabel->setText(invitingMessage);
    m_ui->plainTextEdit->setReadOnly(false);
}

void PlainTextEditDialog::applyDefaultStyle()
{
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        // Qt applies a default style sheet only to HTML inserted later, so lines already shown
        // keep their colours.
        m_ui->plainTextEdit->document()->setDefaultStyleSheet(app->styleSheet());
    }
}

PlainTextEditDialog::ColoredLogMsg PlainTextEditDialog::addLogLine(
    const zk::utils::logging::log_message& message)
{
    using zk::utils::logging::log_level;
    QString word;
    QString styleClass;
    switch (message.level) {
    case log_level::user_info:
        word = tr("INFO");
        styleClass = QStringLiteral("info");
        break;
    case log_level::user_warning:
        word = tr("WARNING");
        styleClass = QStringLiteral("warning");
        break;
    case log_level::user_error:
        word = tr("ERROR");
        styleClass = QStringLiteral("critical");
        break;
    // Any other level still gets a line, with the look of an info message.
    default:
        word = tr("UNKNOWN");
        styleClass = QStringLiteral("info");
        break;
    }

    const std::string time = fmt::format("{:%H:%M:%S}", zk::utils::date_time(message.time));
    ColoredLogMsg result;
    result.line = QString::fromStdString(time) + QStringLiteral(" (") + word + QStringLiteral("): ")
        + QString::fromStdString(message.text);
    // The two-argument arg fills both places in one pass, so a "%1" inside the message stays as
    // written. Escaping keeps angle brackets in it from being read as markup.
    result.html = QStringLiteral("<p style='white-space:pre'class='msg-%1'>%2</p>")
                      .arg(styleClass, result.line.toHtmlEscaped());
    result.styleClass = styleClass;

    // The guarded pointer and the copied HTML let the call run later without touching a destroyed
    // editor.
    QPointer<QPlainTextEdit> editor = m_ui->plainTextEdit;
    const QString html = result.html;
    const auto append = [editor, html] {
        if (editor) {
            editor->appendHtml(html);
        }
    };
    const QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) {
        append();
    } else {
        zk::qt_utils::gui_thread_caller::instance().call(append);
    }
    return result;
}

void PlainTextEditDialog::addLogLine(const QString& text)
{
    m_ui->plainTextEdit->appendPlainText(text);
}

QString PlainTextEditDialog::getText() const
{
    return m_ui->plainTextEdit->toPlainText();
}

void PlainTextEditDialog::clear()
{
    m_ui->plainTextEdit->clear();
}
