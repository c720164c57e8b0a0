#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace Ui {
class ExtendedTooltip;
}

// A pale-yellow hint window pinned to the bottom-left corner of its anchor widget, with a close button
// and a "Don't show again" box. It hides after a timeout; the countdown pauses while the mouse rests
// on it. The window starts fully transparent: the caller fades it in.
class ZK_WIDGETS_EXPORT ExtendedTooltip : public QWidget
{
    Q_OBJECT

public:
    explicit ExtendedTooltip(
        QWidget* anchor = nullptr, const QString& text = QString(), int timeoutMs = 15000);
    ~ExtendedTooltip() override;

    void setText(const QString& text);
    QString text() const;
    // Applies to the running countdown and to every later showing.
    void setTimeout(int milliseconds);
    int timeout() const { return m_timeout; }
    // Clears "Don't show again".
    void restore();
    bool dontShowAgain() const;

    QTimer* hideTimer() { return &m_timer; }

    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private Q_SLOTS:
    void on_buttonClose_clicked();
    void onTimeout();

private:
    void placeBottomLeft();

    QPointer<QWidget> m_anchor;
    QTimer m_timer;
    int m_timeout = 15000;
    QElapsedTimer m_clock;
    int m_elapsedAtEnter = 0;
    std::unique_ptr<Ui::ExtendedTooltip> m_ui;
};
