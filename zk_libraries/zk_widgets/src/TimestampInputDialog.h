#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>

#include <memory>

namespace Ui {
class TimestampInputDialog;
}

// Picks one instant of a time range, given and returned as UNIX seconds (millisecond resolution):
// as an absolute timestamp, with a slider, or relative to the range's start. The three stay in step.
class ZK_WIDGETS_EXPORT TimestampInputDialog : public QDialog
{
    Q_OBJECT

public:
    TimestampInputDialog(double timestamp, double start, double end, QWidget* parent = nullptr,
        Qt::WindowFlags flags = {});
    ~TimestampInputDialog() override;

    double timestamp() const { return m_start + m_offset; }
    // "yyyy-MM-dd hh:mm:ss.zzz" in local time.
    static QString timestampToString(double seconds);

private:
    void changedSlider(int value);
    void changedUnixSpinBox(double value);
    void changedRelativeSpinBox();
    void updateSlider();
    void updateRelativeTimeControls();
    void updateAbsoluteTimeControls();
    void updateLabel();

    std::unique_ptr<Ui::TimestampInputDialog> m_ui;
    double m_start = 0.0;
    double m_end = 0.0;
    double m_offset = 0.0;
};
