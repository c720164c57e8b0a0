#pragma once

#include "HelpSystem.h"

#include <zk_widgets/zk_widgets_export.h>

#include <W5Core/ColorScale.h>

#include <QDialog>

#include <cstdint>
#include <vector>

namespace Ui {
class HistogramDialog;
}
class ColorType;
class HistogramDraw;
class QPainterPath;
class UnstructuredPointCloudItem;

// Shows the 256-bin histogram of the grey values of one attribute layer over the drawable points,
// whole (with the chosen levels marked) and stretched to the chosen levels, and applies the levels
// and a shadow recovery to the layer as they change, and the views of the cloud follow. Apply keeps
// the result; Cancel puts the layer's colour scale and value range back as they were when the dialog
// was bound.
class ZK_WIDGETS_EXPORT HistogramDialog : public QDialog, public HelpAvailable
{
    Q_OBJECT

public:
    explicit HistogramDialog(QWidget* parent = nullptr);
    ~HistogramDialog() override;

    // Binds the dialog to layer colorIndex of the item's cloud. True when the layer holds stored
    // levels, which are then shown; false otherwise, and also when the layer's range cannot be
    // computed over the drawable points (the dialog then stays empty).
    bool setModelAndColor(UnstructuredPointCloudItem* item, int colorIndex);
    // Replaces the histogram and redraws both outlines.
    void setHistogram(const std::vector<double>& histogram);

    int minLevel() const;
    int maxLevel() const;

    HistogramDraw* fullDrawing() const { return m_fullDraw; }
    HistogramDraw* stretchedDrawing() const { return m_stretchedDraw; }
    const std::vector<double>& histogram() const { return m_histogram; }

    QString helpSection() const override;

    // Save the cloud's description; reject first puts the bound colour scale back.
    void accept() override;
    void reject() override;

Q_SIGNALS:
    void color_changed();

private Q_SLOTS:
    void on_sliderShadowRecovery_valueChanged(int value);
    void autoMinMax();
    void autoCutOff();

private:
    static constexpr std::uint64_t kBins = 256;

    void set_histogram_min_max(int a, int b);
    void update_color_layer();
    // Tells the item's views that its material follows the layer's new scale: the cloud's material
    // is rebuilt from the layer at the next frame, which the project's change notice asks for.
    void update_material_color();
    // Outline of h in a frame of the drawings' size, bin i taken from h[bin(i)].
    template<class BinOf> QPainterPath outline(std::size_t count, BinOf bin) const;

    Ui::HistogramDialog* m_ui = nullptr;
    HistogramDraw* m_fullDraw = nullptr;
    HistogramDraw* m_stretchedDraw = nullptr;
    std::vector<double> m_histogram;
    double m_histogramMax = 0.0;
    ColorType* m_layer = nullptr;
    UnstructuredPointCloudItem* m_item = nullptr;
    bool m_bound = false; // a histogram of the layer is shown
    color_scale m_savedScale;
    // The layer's value range before binding computed it over the drawable points; Cancel puts it
    // back with the scale, so that the cloud looks as it did.
    double m_savedMin = 0.0;
    double m_savedMax = 0.0;
    std::vector<std::uint8_t> m_grey;
};
