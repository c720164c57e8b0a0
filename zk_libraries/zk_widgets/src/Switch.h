/*
 * Offers an on/off switch in two forms: the bare button, and a widget that puts a text label
 * beside it and forwards state and size to the button inside. The state is the checked flag of
 * QAbstractButton, while the thumb's position is kept apart in m_offset, so that it can be
 * animated between the two ends.
 */
#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QAbstractButton>
#include <QBrush>
#include <QWidget>

class QLabel;
class QPropertyAnimation;

// An on/off toggle drawn as a flat track with a sliding rectangular thumb. Its size always keeps the
// ratio width = 1.6666666 × height.
class ZK_WIDGETS_EXPORT Switch : public QAbstractButton
{
    Q_OBJECT
    Q_PROPERTY(int offset READ offset WRITE setOffset)

public:
    explicit Switch(QWidget* parent = nullptr);

    QSize sizeHint() const override;

    void setHeight(int h);
    void setWidth(int w);

    int offset() const { return m_offset; }
    // Called by code and, through the offset property, by the animation; the value is not clamped
    // to the track.
    void setOffset(int offset);

    int thumbWidth() const { return m_thumbWidth; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;

private:
    void onToggled(bool checked);
    int targetOffset() const;

    int m_offset = 0;
    // Half the height, rounded down. setHeight() and setWidth() recompute it, and targetOffset()
    // relies on it.
    int m_thumbWidth = 0;
    QBrush m_thumbBrush;
    QBrush m_trackBrush;
    QPropertyAnimation* m_animation = nullptr;
    // True only while the base class handles a mouse release.
    bool m_clicking = false;
};

// A label followed by a Switch; the sizing operations keep the switch's proportions.
class ZK_WIDGETS_EXPORT LabeledSwitch : public QWidget
{
    Q_OBJECT

public:
    LabeledSwitch(QWidget* parent, const QString& text);

    Q_INVOKABLE bool isChecked() const;
    Q_INVOKABLE void setChecked(bool checked);
    Q_INVOKABLE QString text() const;
    Q_INVOKABLE void setText(const QString& text);

    Q_INVOKABLE void setFixedHeight(int h);
    Q_INVOKABLE void setMinimumHeight(int h);
    Q_INVOKABLE void setMaximumHeight(int h);
    Q_INVOKABLE void setFixedSize(const QSize& s);
    Q_INVOKABLE void setMinimumSize(const QSize& s);
    Q_INVOKABLE void setMaximumSize(const QSize& s);
    Q_INVOKABLE void setFixedWidth(int w);
    Q_INVOKABLE void setMinimumWidth(int w);
    Q_INVOKABLE void setMaximumWidth(int w);

    Switch* switchButton() const { return m_switch; }
    QLabel* label() const { return m_label; }

Q_SIGNALS:
    void toggled(bool checked);

private:
    QLabel* m_label = nullptr;
    Switch* m_switch = nullptr;
};
