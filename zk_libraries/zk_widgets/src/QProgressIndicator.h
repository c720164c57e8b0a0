/*
 * Declares a small widget whose animation state is a timer id and an angle, with delay, visibility
 * when stopped and colour exposed as Qt properties. Callers switch it with startAnimation() and
 * stopAnimation(); the timer and paint handlers do the rest.
 */
#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QColor>
#include <QWidget>

// A spinning wheel of twelve capsules that shows a busy state without a percentage.
class ZK_WIDGETS_EXPORT QProgressIndicator : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int delay READ animationDelay WRITE setAnimationDelay)
    Q_PROPERTY(bool displayedWhenStopped READ isDisplayedWhenStopped WRITE setDisplayedWhenStopped)
    Q_PROPERTY(QColor color READ color WRITE setColor)

public:
    explicit QProgressIndicator(QWidget* parent = nullptr);

    int animationDelay() const { return m_delay; }
    bool isAnimated() const { return m_timerId != -1; }
    bool isDisplayedWhenStopped() const { return m_displayedWhenStopped; }
    const QColor& color() const { return m_color; }
    int angle() const { return m_angle; }

    QSize sizeHint() const override;
    int heightForWidth(int w) const override;

public Q_SLOTS:
    void startAnimation();
    void stopAnimation();
    void setAnimationDelay(int delay);
    void setDisplayedWhenStopped(bool state);
    void setColor(const QColor& color);

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int m_angle = 0;
    // -1 means no timer is running; isAnimated() relies on this alone.
    int m_timerId = -1;
    // Milliseconds between two 30-degree steps, so a full turn takes 12 x 40 = 480 ms by default.
    int m_delay = 40;
    // While false, a stopped wheel paints nothing but still keeps its place in the layout.
    bool m_displayedWhenStopped = false;
    QColor m_color = Qt::black;
};
