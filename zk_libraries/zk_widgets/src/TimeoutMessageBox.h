#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QMessageBox>
#include <QPointer>
#include <QTimer>

// A message box whose first custom button counts the seconds down ("Close (3)", "Close (2)", ...) and
// closes the box with result 0 when the count reaches zero.
class ZK_WIDGETS_EXPORT TimeoutMessageBox : public QMessageBox
{
    Q_OBJECT

public:
    TimeoutMessageBox();

    // Both take effect at the next show. The timeout is at least one second.
    void setAutoClose(bool autoClose);
    void setTimeout(int seconds);
    int timeout() const { return m_timeout; }

    // The custom-button overloads are shadowed to learn which button was added first.
    using QMessageBox::addButton;
    void addButton(QAbstractButton* button, ButtonRole role);
    QPushButton* addButton(const QString& text, ButtonRole role);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void tick();
    void updateButtonText();

    bool m_autoClose = false;
    int m_timeout = 1;
    QString m_buttonText;
    QPointer<QAbstractButton> m_firstCustomButton;
    QTimer m_timer;
};
