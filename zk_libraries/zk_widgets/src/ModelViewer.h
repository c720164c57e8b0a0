#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <zk_graphics/manipulator_3d.hpp>

#include <W5Core/Model.h>

#include <Eigen/Core>

#include <QColor>
#include <QPointF>
#include <QStackedWidget>
#include <QString>

#include <memory>
#include <vector>

class GridPointCloud;
class ImageWidget;
class ModelItem;
class PointShapeItem;
class QMouseEvent;
struct ImagePoint;

namespace zk::graphics {
class gl_viewport;
}

// One model of the project shown as the image of a grid cloud's colour layer (page 0) or in a 3D
// viewport of its own (page 1), on which labelled points are picked, moved and removed.
class ZK_WIDGETS_EXPORT ModelViewer : public QStackedWidget
{
    Q_OBJECT

public:
    struct ZK_WIDGETS_EXPORT ModelPoint
    {
        ModelPoint() = default;
        explicit ModelPoint(const Model::TargetPoint& target);
        Model::TargetPoint toTargetPoint() const;

        // Local (model frame) and global coordinates; every producer sets them.
        Eigen::Vector3d coordinates;
        Eigen::Vector3d global_coordinates;
        // Column and row in the grid image; (-1, -1) for none.
        QPointF grid_coordinates { -1.0, -1.0 };
        int id = -1;
        QString label = QStringLiteral("-1");
        zk::graphics::item_3d_query_result query_result;
    };

    static const QColor unselectedColor;
    static const QColor selectedColor;

    explicit ModelViewer(QWidget* parent = nullptr);
    ~ModelViewer() override;

    void setModel(ModelItem* item);
    ModelItem* model() const { return m_model; }
    GridPointCloud* grid() const;
    bool has2DView() const { return m_has_2d_view; }
    bool is2DView() const { return currentIndex() == 0; }
    const ImageWidget* imageWidget() const { return m_2d_view; }
    QImage gridImage() const;
    zk::graphics::gl_viewport* viewport() const { return m_3d_view; }
    zk::graphics::manipulator_3d* manipulator() const { return m_manipulator; }

    const std::vector<ModelPoint>& getPoints() const { return m_points; }
    void add3DPoint(const Eigen::Vector3d& local, const QString& label = QString(), int id = -1);
    // False, with a message, for a cell outside the grid or without a grid model.
    bool addGridPoint(const QPointF& grid, const QString& label = QString(), int id = -1);
    void addModelPoint(const ModelPoint& point);
    void removePoint(int id);
    void clearPoints();
    bool findPointById(int id, ModelPoint& out) const;
    void setPointLabel(int id, const QString& text);
    void setPointCoordinates(int id, const Eigen::Vector3d& local);
    void setPointSelected(int id, bool selected);
    void centerOnPoint(int id);
    void updatePoints();
    int currentColorLayer() const;
    // The shape drawn for a point; null for an unknown id.
    const PointShapeItem* pointShape(int id) const;

public Q_SLOTS:
    void set2DView(bool show2D);
    void setColorLayer(int index);
    void setBubbleView();
    void setPivotView();
    void setMapView();
    void increasePointSize();
    void decreasePointSize();

Q_SIGNALS:
    void modelWasSet();
    void pointAdded(const ModelViewer::ModelPoint& point);
    void pointRemoved(const ModelViewer::ModelPoint& point);
    void pointChanged(const ModelViewer::ModelPoint& point);
    void pointsCleared();
    void modelViewChanged();

protected:
    void showEvent(QShowEvent* event) override;

private Q_SLOTS:
    void addPointFrom3DView(const zk::graphics::item_3d_query_result& result, QMouseEvent* event);
    void removePointFrom3DView(const zk::graphics::item_3d_query_result& result, QMouseEvent* event);
    void addPointFrom2DView(unsigned id);
    void removePointFrom2DView(const ImagePoint& point);
    void changePointFrom2DView(unsigned id);
    void coordTooltip(QPoint globalPos, QPointF point);
    void updateCameraViewSize(double amount);

private:
    using iterator = std::vector<ModelPoint>::iterator;
    using const_iterator = std::vector<ModelPoint>::const_iterator;

    int findNextFreeId() const;
    QString find_next_free_label() const;
    iterator findPoint(int id);
    const_iterator findPoint(int id) const;
    Eigen::Vector3d toGlobal(const Eigen::Vector3d& local) const;
    // The cell of a local point, (-1, -1) with a warning when it has none; format is the text
    // the local point is written with.
    QPointF cellOf(const Eigen::Vector3d& local, const char* format) const;
    void store(ModelPoint point);
    void addPointShape(const ModelPoint& point);
    void removePointShape(unsigned index);
    void updatePointShape(unsigned index);
    void restoreModelItemProperties();
    void requestUpdate();
    void show2DPage();
    void show3DPage();

    ImageWidget* m_2d_view = nullptr;
    ModelItem* m_model = nullptr;
    // Owned by its window container, a child of the viewer.
    zk::graphics::gl_viewport* m_3d_view = nullptr;
    zk::graphics::manipulator_3d* m_manipulator = nullptr;
    std::vector<ModelPoint> m_points;
    std::vector<std::unique_ptr<PointShapeItem>> m_point_shapes;
    int m_initial_point_size = 1;
    bool m_has_2d_view = false;
};

Q_DECLARE_METATYPE(ModelViewer::ModelPoint)
