#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <zk_utils/log_message.hpp>

#include <QDialog>

#include <memory>

namespace Ui {
class PlainTextEditDialog;
}
class QPlainTextEdit;

// One tool window with two uses: the read-only, coloured view of the log messages addressed to the
// user (one HTML paragraph per message, coloured by the current style sheet; lines may come from any
// thread), or a small editor with an inviting message and Ok and Cancel.
class ZK_WIDGETS_EXPORT PlainTextEditDialog : public QDialog
{
    Q_OBJECT

public:
    struct ColoredLogMsg
    {
        QString line;
        QString html;
        QString styleClass;
    };

    explicit PlainTextEditDialog(QWidget* parent = nullptr);
    ~PlainTextEditDialog() override;

    void configureAsLogDialog();
    void configureAsTextEditDialog(const QString& title, const QString& invitingMessage);

    // Callable from any thread; off the GUI thread it waits until the GUI thread has shown the line,
    // so the GUI thread must never wait for such a caller.
    ColoredLogMsg addLogLine(const zk::utils::logging::log_message& message);
    void addLogLine(const QString& text);

    QString getText() const;
    void clear();

    QPlainTextEdit* editor() const;

private:
    void applyDefaultStyle();

    std::unique_ptr<Ui::PlainTextEditDialog> m_ui;
};
