#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDoubleSpinBox>

// The double spin box of the system's dialogs: reports a value when editing is finished (not at each
// key stroke) and corrects an out-of-range entry to the nearest limit.
class ZK_WIDGETS_EXPORT W5DoubleSpinBox : public QDoubleSpinBox
{
    Q_OBJECT

public:
    explicit W5DoubleSpinBox(QWidget* parent = nullptr)
        : QDoubleSpinBox(parent)
    {
        setKeyboardTracking(false);
        setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    }
};
