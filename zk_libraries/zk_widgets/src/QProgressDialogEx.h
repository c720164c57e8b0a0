#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QProgressDialog>

// A progress dialog from 0 to 100 whose Cancel asks "Stop current process?" before it reports the
// cancellation through canceled().
class ZK_WIDGETS_EXPORT QProgressDialogEx : public QProgressDialog
{
    Q_OBJECT

public:
    explicit QProgressDialogEx(const QString& labelText, QWidget* parent = nullptr);
    ~QProgressDialogEx() override;

public Q_SLOTS:
    void onCancelButtonClicked();

protected:
    // Escape and the window system's close ask too, instead of cancelling or hiding silently.
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};
