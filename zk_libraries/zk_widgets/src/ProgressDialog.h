#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>

#include <memory>

namespace Ui {
class ProgressDialog;
}

// A modal window with a text, a progress bar from 0 to 100 and a Cancel button that asks for
// confirmation before it reports canceled().
class ZK_WIDGETS_EXPORT ProgressDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ProgressDialog(const QString& text, QWidget* parent = nullptr);
    ~ProgressDialog() override;

    void setText(const QString& text);
    void setMaximum(int maximum);
    void setValue(int value);
    int value() const;

Q_SIGNALS:
    void canceled();

protected:
    void hideEvent(QHideEvent* event) override;
    // Escape and the window system's close ask as the Cancel button does.
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void askCancel();

    std::unique_ptr<Ui::ProgressDialog> m_ui;
};
