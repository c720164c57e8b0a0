#pragma once
// Display settings of one orthophoto in the viewer, and the application's defaults for them.
#include <W5Core/Orthophoto.h>

#include <zk_widgets/zk_widgets_export.h>

#include <QColor>
#include <QObject>

class ZK_WIDGETS_EXPORT OrthoPhotoSettings
{
public:
    // Resolution caps: no side of a regenerated image over this many pixels, nor more pixels in all
    // than a 65536 x 32768 image has; a rejected resolution falls back to this many pixels.
    static constexpr int MAX_SIDE_PIXELS = 65536;
    static constexpr qint64 MAX_TOTAL_PIXELS = qint64(65536) * 32768;
    static constexpr int FALLBACK_SIDE_PIXELS = 4096;

    OrthoPhotoSettings();
    OrthoPhotoSettings(const OrthoPhotoSettings& other);
    explicit OrthoPhotoSettings(const Orthophoto* orthophoto);
    OrthoPhotoSettings& operator=(const OrthoPhotoSettings& other);

    QColor measure_color() const { return m_measureColor; }
    QColor grid_color() const { return m_gridColor; }
    QColor background_color() const { return m_backgroundColor; }
    QColor foreground_color() const { return m_foregroundColor; }
    double arrow_size() const { return m_arrowSize; }
    double text_size() const { return m_textSize; }
    double ppm() const { return m_ppm; }
    double grid_step() const { return m_gridStep; }
    Orthophoto::GridMode grid_mode() const { return m_gridMode; }
    bool changed_ppm() const { return m_changedPpm; }
    bool has_show_instructions() const { return m_showInstructions; }

    void set_measure_color(const QColor& color) { m_measureColor = color; }
    void set_grid_color(const QColor& color) { m_gridColor = color; }
    void set_background_color(const QColor& color) { m_backgroundColor = color; }
    void set_foreground_color(const QColor& color) { m_foregroundColor = color; }
    void set_arrow_size(double size) { m_arrowSize = size; }
    void set_text_size(double size) { m_textSize = size; }
    void set_ppm(double ppm);
    void set_grid(Orthophoto::GridMode mode, double step);
    void set_show_instructions(bool show) { m_showInstructions = show; }

    void loadFromOrthophoto(const Orthophoto* orthophoto);
    void applyToOrthophoto(Orthophoto* orthophoto);
    // Takes the values that defaults carry (sizes, colours, grid); ppm and instructions stay.
    void load_from_settings(const OrthoPhotoSettings& other);

    static QColor inverse_color(const QColor& color);

private:
    QColor m_measureColor;
    QColor m_gridColor;
    QColor m_backgroundColor;
    QColor m_foregroundColor;
    double m_arrowSize = 0.0;
    double m_textSize = 0.0;
    double m_ppm = 500.0;
    double m_gridStep = 1.0;
    Orthophoto::GridMode m_gridMode = Orthophoto::Adaptive;
    bool m_changedPpm = false;
    bool m_showInstructions = true;
};

class ZK_WIDGETS_EXPORT OrthoPhotoGlobalSettings : public QObject
{
    Q_OBJECT
public:
    static OrthoPhotoGlobalSettings& Instance();

    OrthoPhotoSettings& settings() { return m_settings; }
    const OrthoPhotoSettings& settings() const { return m_settings; }

    void loadSettings();
    void saveSettings() const;

private:
    OrthoPhotoGlobalSettings();
    OrthoPhotoSettings m_settings;
};
