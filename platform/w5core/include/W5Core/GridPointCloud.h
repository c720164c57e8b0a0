#pragma once

#include <W5Core/PointCloud.h>
#include <W5Core/w5core_export.h>

#include <QtCore/QPoint>
#include <QtGui/QImage>

#include <memory>
#include <mutex>

// An organised scan: width x height cells, point index = row * width + column, row 0 at the top.
class W5CORE_EXPORT GridPointCloud : public UnstructuredPointCloud
{
    Q_OBJECT
public:
    explicit GridPointCloud(QObject* parent = nullptr);
    // Deep copy of points, statuses, layers, pose and description; not saved (no path).
    GridPointCloud(const GridPointCloud& other);
    ~GridPointCloud() override;

    static GridPointCloud* load_from_xml_file(const QString& path);
    static FileFilterName fileFilterName();
    QString defaultSuffix() const override;

    using UnstructuredPointCloud::resize;
    void resize(int width, int height);
    int getWidth() const { return m_width; }
    int getHeight() const { return m_height; }

    // -1 outside the grid.
    int getPointIndex(const QPoint& cell) const;
    int getPointIndex(int column, int row) const;
    // (0, 0, 0) outside the grid or when not loaded.
    Eigen::Vector3f point(const QPoint& cell) const;
    using UnstructuredPointCloud::isPointDrawable;
    bool isPointDrawable(const QPoint& cell) const;

    // The cell of the drawable point at local (within 1 mm + 1e-5 |local|), else (-1, -1).
    QPoint find2DCoordinates(const Eigen::Vector3f& local) const;

    // One RGB32 pixel per cell in the layer's display colours, black where not drawable.
    bool getImageFromColor(int layerIndex, QImage& image) const;
    ColorType* addColorFromImage(const QImage& image, const QString& name, bool replace);
    ColorType* addColorFromImage(const QString& name, const QImage& image, bool replace);

    // Radians: the value set, else the azimuth span of the drawable points.
    double getHorizontalFov() const;
    void setHorizontalFov(double radians);

    // Cells with a non-finite coordinate or exactly (0, 0, 0) become INVALID.
    void invalidateCorruptedPoints();
    // A "1f" layer holding the dot product of each drawable point's global position with axis.
    ColorType* colorWithAltitudes(const QString& name, const Eigen::Vector3d& axis);

    bool isStructured() const override;

protected:
    bool readDescription(const QDomElement& root, const std::vector<array_record>& arrays, QString& error) override;
    void writeDescription(QDomDocument& doc, QDomElement& root, const save_context& ctx) const override;
    bool saveBinaries(save_context& ctx, QString& error) override;

private:
    int m_width = 0;
    int m_height = 0;
    int m_storedWidth = 0; // size of the stored arrays
    int m_storedHeight = 0;
    double m_horizontalFov = -1.0; // negative: not set

    mutable std::mutex m_pickMutex;
    mutable std::unique_ptr<UpcKdtree> m_pickTree;
    mutable std::vector<std::uint32_t> m_pickIndexes;
};
