#pragma once
// Asks for the spacing, the sampling radius and the sampling method of a depth grid.
#include <W5Core/Distance2D.h>

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>

class QDialogButtonBox;
class QGroupBox;
class QRadioButton;
class W5DoubleSpinBox;

class ZK_WIDGETS_EXPORT DepthGridSettingsDialog : public QDialog
{
    Q_OBJECT
public:
    // ppm: the orthophoto's pixels per metre; maximumPixels: the larger side of its image.
    DepthGridSettingsDialog(double ppm, int maximumPixels, QWidget* parent = nullptr, Qt::WindowFlags flags = {});

    double grid_spacing() const;
    // 0 for "Single point".
    double sampling_radius() const;
    DepthGrid2D::Sampling_Method sampling_method() const;

Q_SIGNALS:
    void closed();

private Q_SLOTS:
    void sampling_method_toggled(bool state);

private:
    W5DoubleSpinBox* m_spacing = nullptr;
    W5DoubleSpinBox* m_radius = nullptr;
    QGroupBox* m_group = nullptr;
    QRadioButton* m_methods[5] = {};
    QDialogButtonBox* m_buttons = nullptr;
};
