#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>
#include <QPointer>

class QLabel;
class QProgressIndicator;

// A frameless, application-modal box with a spinning wheel and a text. It sets the wait cursor for
// its lifetime (nested boxes nest their cursors).
class ZK_WIDGETS_EXPORT WaitDialog : public QDialog
{
    Q_OBJECT

public:
    explicit WaitDialog(const QString& text, QWidget* parent = nullptr);
    ~WaitDialog() override;

    QProgressIndicator* indicator() const { return m_indicator; }
    QLabel* label() const { return m_label; }

private:
    QProgressIndicator* m_indicator = nullptr;
    QLabel* m_label = nullptr;
};

// Shows a WaitDialog, the wait cursor and keeps the computer awake for the lifetime of a block of
// code, including one left by an exception. Does nothing in a process without a GUI application.
class ZK_WIDGETS_EXPORT ShowWait
{
public:
    explicit ShowWait(const QString& text, QWidget* parent = nullptr);
    ~ShowWait();

    ShowWait(const ShowWait&) = delete;
    ShowWait& operator=(const ShowWait&) = delete;

    WaitDialog* dialog() const { return m_dialog.data(); }

private:
    QPointer<WaitDialog> m_dialog;
    bool m_active = false;
};
