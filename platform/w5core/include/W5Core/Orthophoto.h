#pragma once
// Orthographic images of the project: an orthographic camera with its picture and optional depth
// values per pixel, and the x-ray blueprint, whose picture holds point counts as opacity.
#include <W5Core/Camera.h>
#include <W5Core/w5core_export.h>

#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <memory>
#include <vector>

class W5CORE_EXPORT Orthophoto : public OrthoCamera
{
    Q_OBJECT
public:
    enum GridMode { None = 0, Adaptive = 1, Fixed = 2 };

    explicit Orthophoto(QObject* parent = nullptr);
    Orthophoto(const Orthophoto& other);
    ~Orthophoto() override;

    // Opens the picture; false when it does not read.
    bool load();
    // The picture as shown (owned by the orthophoto, valid until the next reset); null without one.
    virtual QImage* getRenderedImage(bool currentColors = true);
    void resetRenderedImage();
    // The picture as shown with neither side above maxSide pixels, made for the caller and not kept:
    // without a rendered picture it is read scaled from the file, so the whole picture is not held.
    // Null when the picture does not read.
    QImage fittedRenderedImage(int maxSide);
    void setImageUpdated(bool updated) { m_imageUpdated = updated; }
    bool isImageUpdated() const { return m_imageUpdated; }

    double ppm() const { return m_ppm; }
    void setPpm(double ppm) { m_ppm = ppm; }
    int getImageWidth() const { return getProjection()->getResolutionWidth(); }
    int getImageHeight() const { return getProjection()->getResolutionHeight(); }
    void setPixelResolution(int width, int height) { getProjection()->setResolution(width, height); }
    double getWidthMeters() const { return getProjection()->getWidth(); }
    double getHeightMeters() const { return getProjection()->getHeight(); }
    double viewVolumeDepth() const { return getProjection()->getFarPlane() - getProjection()->getNearPlane(); }

    QPointF origin_2d() const { return m_origin2d; }
    void set_origin_2d(const QPointF& origin) { m_origin2d = origin; }
    // The picture's place in the local XY plane, centred on the camera axis.
    QRectF imageRectangle() const;

    bool depth_enabled() const { return m_depthEnabled; }
    void setDepthEnabled(bool enabled) { m_depthEnabled = enabled; }
    bool has_depth_data() const { return !m_depth.empty(); }
    // Rows from the bottom; NaN where there is none and outside the image.
    double depth(int column, int row) const;
    double depth_offset() const { return m_depthOffset; }
    void set_depth_offset(double offset) { m_depthOffset = offset; }
    bool inverted_depth() const { return m_invertedDepth; }
    void setInvertedDepth(bool inverted) { m_invertedDepth = inverted; }
    // Row-major from the bottom row; an empty vector clears them; any other size than width x height
    // is refused with an error log.
    void setDepthValues(std::vector<float> values);

    QColor measureColor() const { return m_measureColor; }
    void setMeasureColor(const QColor& c) { m_measureColor = c; }
    QColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const QColor& c) { m_backgroundColor = c; }
    QColor grid_color() const { return m_gridColor; }
    void set_grid_color(const QColor& c) { m_gridColor = c; }
    int gridMode() const { return m_gridMode; }
    void setGridMode(int mode) { m_gridMode = mode; }
    float gridStep() const { return m_gridStep; }
    void setGridStep(float step) { m_gridStep = step; }
    float measurePointerScale() const { return m_pointerScale; }
    void setMeasurePointerScale(float s) { m_pointerScale = s; }
    float measureLabelScale() const { return m_labelScale; }
    void setMeasureLabelScale(float s) { m_labelScale = s; }

    // The nearest point of the image rectangle (z = 0).
    Eigen::Vector3d closestPoint(const Eigen::Vector3d& local) const;

    // The camera's element with a child "Orthophoto": pixels per metre, axes origin, depth offset,
    // display settings and whether the picture is up to date (the depth values themselves are not
    // stored). parseNode refuses a
    // pixels-per-metre value that is not a positive number and keeps defaults for absent values.
    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

protected:
    // The picture as shown from its stored pixels.
    virtual QImage renderedFrom(const QImage& stored) const { return stored; }

    std::unique_ptr<QImage> m_rendered;

private:
    bool m_imageUpdated = false;
    double m_ppm = 100.0;
    QPointF m_origin2d;
    bool m_depthEnabled = false;
    std::vector<float> m_depth;
    double m_depthOffset = 0.0;
    bool m_invertedDepth = false;
    QColor m_measureColor { Qt::red };
    QColor m_backgroundColor { Qt::white };
    QColor m_gridColor { Qt::lightGray };
    int m_gridMode = None;
    float m_gridStep = 1.0f;
    float m_pointerScale = 1.0f;
    float m_labelScale = 1.0f;
};

class W5CORE_EXPORT Orthoblueprint : public Orthophoto
{
    Q_OBJECT
public:
    enum contrast_algorithm { none = 0, linear = 1, log = 2, gamma = 3, equalization = 4, normalization = 5 };

    explicit Orthoblueprint(QObject* parent = nullptr);
    Orthoblueprint(const Orthoblueprint& other);
    ~Orthoblueprint() override;

    QColor foregroundColor() const { return m_foreground; }
    void setForegroundColor(const QColor& c) { m_foreground = c; }
    contrast_algorithm generation_contrast_algorithm() const { return m_contrast; }
    void set_generation_contrast_algorithm(contrast_algorithm a) { m_contrast = a; }
    double generation_contrast_gamma() const { return m_gamma; }
    void set_generation_contrast_gamma(double g) { m_gamma = g; }

    // The picture's opacity laid from the background onto the foreground colour.
    // Made once and kept until the next reset; the stored picture is closed again when it was not
    // open before.
    QImage* getRenderedImage(bool currentColors = true) override;

    // The orthophoto's element with a child "Orthoblueprint": foreground colour and contrast settings.
    QDomElement writeNode(QDomDocument& doc) const override;
    bool parseNode(const QDomElement& element) override;

protected:
    QImage renderedFrom(const QImage& stored) const override;

private:
    QColor m_foreground { Qt::black };
    contrast_algorithm m_contrast = log;
    double m_gamma = 1.0;
};
