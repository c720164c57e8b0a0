/*
 * Shows one model as a grid image or in 3D and keeps a list of picked points in step with the
 * markers of both views. Points come from clicks in either view or from direct calls, get their
 * id, label and coordinates, and go through store, which adds the 3D shape and announces them.
 * m_points and m_point_shapes run in parallel, entry i of one belonging to entry i of the other,
 * so both must change together. setModel comes first: it clears the points and sets m_has_2d_view,
 * which decides whether grid coordinates and the image page are used.
 */
#include "ModelViewer.h"

#include "ImageWidget/ImageWidget.h"
#include "W5Widgets.h"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_viewport.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_math/matrix_formatter.hpp>

#include <W5Core/Camera.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Shapes.h>
#include <W5Core/Units.h>
#include <W5Db/Items.h>

#include <zk_utils/release_assert.hpp>

#include <QMouseEvent>
#include <QToolTip>

#include <algorithm>
#include <cmath>

using zk::graphics::item_3d_query_result;

const QColor ModelViewer::unselectedColor = Qt::red;
const QColor ModelViewer::selectedColor = Qt::yellow;

// Takes over the grid position, local position and name only. Id and global position depend on the
// viewer and its model, and addModelPoint fills them in.
ModelViewer::ModelPoint::ModelPoint(const Model::TargetPoint& target)
{
    grid_coordinates = QPointF(target.imagePosition.x(), target.imagePosition.y());
    coordinates = target.position;
    label = target.name;
}

// The way back drops the id and the global position; quality and weight are fixed at 1, whatever
// the target had that the point was built from.
Model::TargetPoint ModelViewer::ModelPoint::toTargetPoint() const
{
    Model::TargetPoint target;
    target.imagePosition = Eigen::Vector2d(grid_coordinates.x(), grid_coordinates.y());
    target.name = label;
    target.position = coordinates;
    target.quality = 1.0f;
    target.weight = 1.0f;
    return target;
}

ModelViewer::ModelViewer(QWidget* parent)
    : QStackedWidget(parent)
{
    // Registered by name so that Qt can carry the type through queued signal connections.
    qRegisterMetaType<ModelViewer::ModelPoint>("ModelViewer::ModelPoint");

    m_2d_view = new ImageWidget(this, QString());
    // The order of the two addWidget calls matters: the image becomes page 0 and the 3D container
    // page 1, and the page switches below use these numbers.
    addWidget(m_2d_view);
    ImageCanvas* canvas = m_2d_view->canvas();
    connect(canvas, &ImageCanvas::itemAdded, this, &ModelViewer::addPointFrom2DView);
    connect(canvas, &ImageCanvas::itemRemoved, this, &ModelViewer::removePointFrom2DView);
    connect(canvas, &ImageCanvas::itemChanged, this, &ModelViewer::changePointFrom2DView);
    canvas->setSelectionMode(ImageCanvas::PointSelection);
    m_2d_view->showZoomView(false);

    // The viewport works on its own copy of the main view's camera; without a main view (a
    // dialog shown on its own) a default camera stands in.
    zk::graphics::gl_widget* main = zk::graphics::gl_context_pool::instance().widget();
    zk::graphics::camera_manager fallback;
    m_3d_view = new zk::graphics::gl_viewport(
        main != nullptr ? main->get_camera_manager() : &fallback, zk::graphics::gl_viewport::default_renderer);
    auto& options = m_3d_view->get_camera_manager()->get_draw_options();
    options.draw_normals = false;
    options.screen_side_annotations = false;
    m_3d_view->renderer()->render_models_set_policy_on();
    m_manipulator = m_3d_view->manipulator();
    m_manipulator->set_interaction_style(zk::graphics::manipulator_3d::pix_y7_navigation, true);

    // The container takes ownership of the viewport window, so m_3d_view is not deleted by hand.
    QWidget* container = QWidget::createWindowContainer(m_3d_view, this);
    container->setObjectName(QStringLiteral("modelViewer3DView"));
    container->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    addWidget(container);

    connect(m_manipulator, &zk::graphics::manipulator_3d::item3d_point_double_clicked, this,
        &ModelViewer::addPointFrom3DView);
    connect(m_manipulator, &zk::graphics::manipulator_3d::item3d_point_clicked, this,
        &ModelViewer::removePointFrom3DView);
    connect(m_manipulator, &zk::graphics::manipulator_3d::change_view_size, this, &ModelViewer::updateCameraViewSize);
    setCurrentIndex(0);
}

ModelViewer::~ModelViewer()
{
    // The renderer holds plain pointers to the shapes, so it has to let go of them before
    // m_point_shapes frees them.
    m_3d_view->renderer()->clear_items_set();
    // While the viewport's window still exists: once the container has destroyed it, its context
    // cannot be made current for the renderer's own GL objects.
    m_3d_view->release_rendering_resources();
    m_point_shapes.clear();
    restoreModelItemProperties();
}

// Null when there is no model or the model is not a grid item; callers use this as their test for
// a grid.
GridPointCloud* ModelViewer::grid() const
{
    auto* item = qobject_cast<GridPointCloudItem*>(m_model);
    return item != nullptr ? item->getGpc() : nullptr;
}

QImage ModelViewer::gridImage() const
{
    return m_2d_view->getImage();
}

void ModelViewer::requestUpdate()
{
    m_3d_view->requestUpdate();
}

// Without a model or an entity the local position is returned unchanged, so local and global
// coordinates are then equal.
Eigen::Vector3d ModelViewer::toGlobal(const Eigen::Vector3d& local) const
{
    const W5Entity* entity = m_model != nullptr ? m_model->getEntity() : nullptr;
    return entity != nullptr ? Eigen::Vector3d(entity->safeGetGlobalModelViewMatrix() * local) : local;
}

// With a grid the canvas is asked, because points set in the image take their ids from its nodes.
// Otherwise the smallest unused id in m_points is searched from 0: with ids 0, 1 and 3 taken, the
// candidates 0 and 1 hit and 2 is returned.
int ModelViewer::findNextFreeId() const
{
    if (m_has_2d_view) {
        ZK_RELEASE_ASSERT(m_2d_view != nullptr, zk::utils::assertion_kind::assertion);
        return int(m_2d_view->canvas()->find_next_free_id());
    }
    int candidate = 0;
    for (bool hit = true; hit;) {
        hit = std::any_of(m_points.begin(), m_points.end(), [candidate](const ModelPoint& p) { return p.id == candidate; });
        if (hit)
            ++candidate;
    }
    return candidate;
}

// Works like findNextFreeId, but the numbers start at 1: with labels "1" and "3" in use the result
// is "2". Labels that are not plain numbers never block a candidate.
QString ModelViewer::find_next_free_label() const
{
    if (m_has_2d_view) {
        ZK_RELEASE_ASSERT(m_2d_view != nullptr, zk::utils::assertion_kind::assertion);
        return m_2d_view->canvas()->find_next_free_label();
    }
    for (int n = 1;; ++n) {
        const QString candidate = QString::number(n);
        if (std::none_of(m_points.begin(), m_points.end(), [&](const ModelPoint& p) { return p.label == candidate; }))
            return candidate;
    }
}

ModelViewer::iterator ModelViewer::findPoint(int id)
{
    return std::find_if(m_points.begin(), m_points.end(), [id](const ModelPoint& p) { return p.id == id; });
}

ModelViewer::const_iterator ModelViewer::findPoint(int id) const
{
    return std::find_if(m_points.begin(), m_points.end(), [id](const ModelPoint& p) { return p.id == id; });
}

// Finds the grid cell of a local position. A negative column or row means that none was found; the
// user is warned and (-1, -1) is returned, which callers store like any other position. Needs a
// grid, so call it only when m_has_2d_view is set.
QPointF ModelViewer::cellOf(const Eigen::Vector3d& local, const char* format) const
{
    const QPoint cell = grid()->find2DCoordinates(local.cast<float>());
    if (cell.x() < 0 || cell.y() < 0) {
        W5Widgets::warningDialog(const_cast<ModelViewer*>(this), tr("Error while computing target 2D coordinates"),
            tr("Unable to compute the 2D grid coordinates from point with local coordinates: %1")
                .arg(QString::fromStdString(fmt::format(fmt::runtime(format), local))));
        return QPointF(-1.0, -1.0);
    }
    return QPointF(cell);
}

// The shape is added before the signal goes out, so a receiver that calls pointShape or
// setPointSelected with the new id finds both entries.
void ModelViewer::store(ModelPoint point)
{
    m_points.push_back(std::move(point));
    addPointShape(m_points.back());
    Q_EMIT pointAdded(m_points.back());
}

// Adds a point from model coordinates. An id of -1 or an empty label asks for the next free one; a
// given id or label is used without a check for duplicates.
void ModelViewer::add3DPoint(const Eigen::Vector3d& local, const QString& label, int id)
{
    ModelPoint point;
    point.coordinates = local;
    point.global_coordinates = toGlobal(local);
    // Id and label are fetched before the marker is added, since the canvas is what answers for
    // them when there is a grid.
    point.id = id == -1 ? findNextFreeId() : id;
    point.label = label.isEmpty() ? find_next_free_label() : label;
    if (m_has_2d_view) {
        point.grid_coordinates = cellOf(local, "{}");
        m_2d_view->canvas()->programmaticallyAddPoint(ImagePoint(point.grid_coordinates, point.label), unsigned(-1));
        m_2d_view->centerZoomView(point.grid_coordinates);
    }
    store(std::move(point));
}

// Adds a point from a grid position, reading its 3D coordinates from the cloud. Returns false
// after a warning, with nothing changed, if there is no grid or the cell lies outside it.
bool ModelViewer::addGridPoint(const QPointF& gridPos, const QString& label, int id)
{
    GridPointCloud* cloud = grid();
    if (cloud == nullptr) {
        W5Widgets::warningDialog(this, tr("Error while adding a grid point"),
            tr("The model shown has no grid: the grid position (%1, %2) cannot be used.").arg(gridPos.x()).arg(gridPos.y()));
        return false;
    }
    // toPoint rounds to the nearest cell, so (2.6, 3.4) reads cell (3, 3), while the marker and
    // the stored point keep the unrounded position.
    const QPoint cell = gridPos.toPoint();
    // A cell outside the grid would read no point and leave a marker off the image.
    if (cell.x() < 0 || cell.y() < 0 || cell.x() >= cloud->getWidth() || cell.y() >= cloud->getHeight()) {
        W5Widgets::warningDialog(this, tr("Error while adding a grid point"),
            tr("The grid position (%1, %2) lies outside the grid of %3 x %4 cells.")
                .arg(gridPos.x())
                .arg(gridPos.y())
                .arg(cloud->getWidth())
                .arg(cloud->getHeight()));
        return false;
    }
    ModelPoint point;
    point.coordinates = cloud->point(cell).cast<double>();
    point.global_coordinates = toGlobal(point.coordinates);
    point.id = id == -1 ? findNextFreeId() : id;
    point.label = label.isEmpty() ? find_next_free_label() : label;
    point.grid_coordinates = gridPos;
    {
        // With the canvas signals blocked, itemAdded does not reach addPointFrom2DView, which
        // would store the same point a second time. The block ends before the view is centered.
        const QSignalBlocker blocker(m_2d_view->canvas());
        m_2d_view->canvas()->addPoint(ImagePoint(gridPos, point.label, unsigned(point.id)));
    }
    m_2d_view->centerZoomView(gridPos);
    store(std::move(point));
    return true;
}

// Adds a copy of a prepared record. Its id and global position are replaced by values that fit
// this viewer; label and grid position are kept if they are set.
void ModelViewer::addModelPoint(const ModelPoint& record)
{
    ModelPoint point = record;
    point.global_coordinates = toGlobal(point.coordinates);
    point.id = findNextFreeId();
    if (point.label.isEmpty())
        point.label = find_next_free_label();
    // A grid position of exactly (-1, -1) counts as unset and is computed from the local
    // coordinates.
    if (m_has_2d_view) {
        if (point.grid_coordinates == QPointF(-1.0, -1.0))
            point.grid_coordinates = cellOf(point.coordinates, "{},");
        m_2d_view->canvas()->programmaticallyAddPoint(ImagePoint(point.grid_coordinates, point.label), unsigned(-1));
        m_2d_view->centerZoomView(point.grid_coordinates);
    }
    store(std::move(point));
}

// Handles a marker that the canvas already holds, so id, label and position are taken from its
// node instead of being chosen here.
void ModelViewer::addPointFrom2DView(unsigned id)
{
    GridPointCloud* cloud = grid();
    IWNode* node = m_2d_view->canvas()->findPoint(id);
    if (cloud == nullptr || node == nullptr)
        return;
    const QPoint cell = node->pos().toPoint();
    // A cell without a drawable point has no usable coordinates: the marker is taken back and
    // nothing is stored.
    if (!cloud->isPointDrawable(cell)) {
        m_2d_view->canvas()->programmaticallyRemovePoint(id);
        return;
    }
    ModelPoint point;
    point.coordinates = cloud->point(cell).cast<double>();
    point.global_coordinates = toGlobal(point.coordinates);
    point.id = int(node->getId());
    point.label = node->name();
    point.grid_coordinates = node->pos();
    store(std::move(point));
}

// Adds a point on a double click with the left button. The hit is in global coordinates, so here
// the local position is derived from the global one, the reverse of the other ways to add a point.
void ModelViewer::addPointFrom3DView(const item_3d_query_result& result, QMouseEvent* event)
{
    if (event == nullptr || event->button() != Qt::LeftButton || m_model == nullptr)
        return;
    ModelPoint point;
    point.global_coordinates = result.point;
    const W5Entity* entity = m_model->getEntity();
    point.coordinates = entity != nullptr ? Eigen::Vector3d(entity->safeGetGlobalCameraViewMatrix() * result.point) : result.point;
    point.id = findNextFreeId();
    point.label = find_next_free_label();
    point.query_result = result;
    if (m_has_2d_view) {
        // The element index counts cells row by row: with a width of 100, index 250 is column 50,
        // row 2. The minimum of 1 prevents a division by zero.
        const auto width = std::uint32_t(std::max(1, grid()->getWidth()));
        point.grid_coordinates = QPointF(double(result.element_index % width), double(result.element_index / width));
        m_2d_view->canvas()->programmaticallyAddPoint(ImagePoint(point.grid_coordinates, point.label), unsigned(-1));
    }
    store(std::move(point));
}

// Follows a marker moved in the image: the new cell supplies new local coordinates, from which the
// global ones and the shape are updated before pointChanged is sent.
void ModelViewer::changePointFrom2DView(unsigned id)
{
    IWNode* node = m_2d_view->canvas()->findPoint(id);
    GridPointCloud* cloud = grid();
    if (node == nullptr || cloud == nullptr)
        return;
    const QPointF pos = node->pos();
    // The point is matched by label, and only if its stored position differs, so a change that
    // leaves the marker in place ends here without a signal.
    auto it = std::find_if(m_points.begin(), m_points.end(),
        [&](const ModelPoint& p) { return p.label == node->name() && p.grid_coordinates != pos; });
    if (it == m_points.end())
        return;
    it->grid_coordinates = pos;
    it->coordinates = cloud->point(pos.toPoint()).cast<double>();
    it->global_coordinates = toGlobal(it->coordinates);
    updatePointShape(unsigned(it - m_points.begin()));
    Q_EMIT pointChanged(*it);
}

// Removes a point from canvas, shapes and list; an unknown id is ignored. The canvas is addressed
// with the same id, so list and canvas ids have to agree.
void ModelViewer::removePoint(int id)
{
    auto it = findPoint(id);
    if (it == m_points.end())
        return;
    m_2d_view->canvas()->programmaticallyRemovePoint(unsigned(id));
    removePointShape(unsigned(it - m_points.begin()));
    // The copy is needed because erase destroys the entry. The signal follows the erase, so
    // receivers see a list that no longer contains the point.
    const ModelPoint removed = *it;
    m_points.erase(it);
    Q_EMIT pointRemoved(removed);
}

// Removes a point on a right click; the other buttons are ignored.
void ModelViewer::removePointFrom3DView(const item_3d_query_result& result, QMouseEvent* event)
{
    if (event == nullptr || event->button() != Qt::RightButton)
        return;
    // The first point in list order closer than 0.1 to the hit in global coordinates is taken, not
    // the nearest: with points at 0.08 and 0.02, the one stored earlier goes.
    auto it = std::find_if(m_points.begin(), m_points.end(),
        [&](const ModelPoint& p) { return float((p.global_coordinates - result.point).norm()) < 0.1f; });
    if (it != m_points.end())
        removePoint(it->id);
}

// The counterpart of removePoint for removals that start in the image. It finds the point by the
// marker's label and leaves the canvas alone.
void ModelViewer::removePointFrom2DView(const ImagePoint& marker)
{
    auto it = std::find_if(m_points.begin(), m_points.end(), [&](const ModelPoint& p) { return p.label == marker.label; });
    if (it == m_points.end())
        return;
    removePointShape(unsigned(it - m_points.begin()));
    const ModelPoint removed = *it;
    m_points.erase(it);
    Q_EMIT pointRemoved(removed);
}

// Empties list, shapes and canvas together and sends a single pointsCleared in place of one
// pointRemoved for each point.
void ModelViewer::clearPoints()
{
    m_2d_view->canvas()->clearPointsWithoutSignal();
    zk::graphics::gl_renderer* renderer = m_3d_view->renderer();
    // The renderer is emptied before the shapes are freed, as it refers to them by plain pointer.
    // That also drops the model, which is put back at once.
    renderer->clear_items_set();
    if (m_model != nullptr)
        renderer->set_items_set({ m_model });
    m_point_shapes.clear();
    m_points.clear();
    Q_EMIT pointsCleared();
}

bool ModelViewer::findPointById(int id, ModelPoint& out) const
{
    auto it = findPoint(id);
    if (it == m_points.end())
        return false;
    out = *it;
    return true;
}

void ModelViewer::setPointLabel(int id, const QString& text)
{
    auto it = findPoint(id);
    if (it == m_points.end())
        return;
    // The node is looked up by the old label, so it must be renamed before it->label is
    // overwritten.
    if (IWNode* node = m_2d_view->canvas()->findPoint(it->label))
        node->setName(text);
    it->label = text;
    updatePointShape(unsigned(it - m_points.begin()));
}

// Moves a point to new local coordinates and sends no signal. With a grid, the cell and the marker
// follow.
void ModelViewer::setPointCoordinates(int id, const Eigen::Vector3d& local)
{
    auto it = findPoint(id);
    if (it == m_points.end())
        return;
    it->coordinates = local;
    it->global_coordinates = toGlobal(local);
    if (m_has_2d_view) {
        // The list is updated before the node moves. If the canvas reports the move,
        // changePointFrom2DView finds no difference and does nothing.
        it->grid_coordinates = QPointF(grid()->find2DCoordinates(local.cast<float>()));
        if (IWNode* node = m_2d_view->canvas()->findPoint(it->label))
            node->setPos(it->grid_coordinates);
    }
    updatePointShape(unsigned(it - m_points.begin()));
}

// Recolors the shape; the shape's color is the only place where the selection is kept. With a
// grid, selecting also centers the zoom view on the point, while deselecting leaves it where it
// is.
void ModelViewer::setPointSelected(int id, bool selected)
{
    auto it = findPoint(id);
    if (it == m_points.end())
        return;
    m_point_shapes[std::size_t(it - m_points.begin())]->setColorID(selected ? selectedColor : unselectedColor);
    requestUpdate();
    if (m_has_2d_view && selected)
        m_2d_view->centerZoomView(it->grid_coordinates);
}

void ModelViewer::centerOnPoint(int id)
{
    auto it = findPoint(id);
    if (it != m_points.end())
        m_2d_view->centerZoomView(it->grid_coordinates);
}

// Derives the global positions again from the local ones, for use after the model's entity has
// moved.
void ModelViewer::updatePoints()
{
    for (ModelPoint& point : m_points)
        point.global_coordinates = toGlobal(point.coordinates);
}

const PointShapeItem* ModelViewer::pointShape(int id) const
{
    auto it = findPoint(id);
    return it == m_points.end() ? nullptr : m_point_shapes[std::size_t(it - m_points.begin())].get();
}

// Must run right after the point is appended to m_points, so that the new shape gets the same
// index. The renderer receives a plain pointer; m_point_shapes owns the item.
void ModelViewer::addPointShape(const ModelPoint& point)
{
    auto item = std::make_unique<PointShapeItem>(new PointShape(point.global_coordinates));
    item->setDrawAnnotation(true);
    item->setName(point.label);
    item->setColorID(unselectedColor);
    m_3d_view->renderer()->add_item(item.get());
    m_point_shapes.push_back(std::move(item));
    requestUpdate();
}

// Call it while the point is still in m_points, since the index is computed from the point's place
// there. The renderer lets go of the item before erase frees it.
void ModelViewer::removePointShape(unsigned index)
{
    m_3d_view->renderer()->remove_item(m_point_shapes[index].get());
    m_point_shapes.erase(m_point_shapes.begin() + index);
    requestUpdate();
}

// Copies position and label from m_points to the shape. The dirty flag tells the renderer that the
// geometry has changed.
void ModelViewer::updatePointShape(unsigned index)
{
    PointShapeItem* item = m_point_shapes[index].get();
    item->pointShape()->setPoint(m_points[index].global_coordinates);
    item->setName(m_points[index].label);
    item->set_dirty_geometry(true);
    requestUpdate();
}

// Gives -1 when there is no model or it is not an unstructured point cloud item.
int ModelViewer::currentColorLayer() const
{
    auto* item = qobject_cast<UnstructuredPointCloudItem*>(m_model);
    return item != nullptr ? item->getCurrentColor() : -1;
}

// The image and the 3D item are handled by separate tests, since a model may answer to one, both
// or neither. If the cloud yields no image for the index, the old one stays.
void ModelViewer::setColorLayer(int index)
{
    if (GridPointCloud* cloud = grid()) {
        QImage image;
        if (cloud->getImageFromColor(index, image))
            m_2d_view->setImage(QPixmap::fromImage(image), true);
    }
    if (auto* item = qobject_cast<UnstructuredPointCloudItem*>(m_model)) {
        item->setCurrentColor(index);
        requestUpdate();
    }
}

void ModelViewer::show2DPage()
{
    setCurrentIndex(0);
    m_2d_view->showZoomView(true);
    ImageCanvas* canvas = m_2d_view->canvas();
    // All receivers of currentPoint are dropped first, so that coordTooltip alone sets the
    // tooltip; show3DPage brings the default handler back.
    QObject::disconnect(canvas, &ImageCanvas::currentPoint, nullptr, nullptr);
    connect(canvas, &ImageCanvas::currentPoint, this, &ModelViewer::coordTooltip, Qt::UniqueConnection);
}

void ModelViewer::show3DPage()
{
    m_2d_view->showZoomView(false);
    m_2d_view->setTooltipDefaultHandler();
    setCurrentIndex(1);
}

// A request for the image page without a grid is ignored, and modelViewChanged is then not sent.
void ModelViewer::set2DView(bool show2D)
{
    if (show2D) {
        if (!m_has_2d_view)
            return;
        show2DPage();
    } else {
        show3DPage();
    }
    Q_EMIT modelViewChanged();
}

void ModelViewer::setPivotView()
{
    zk::graphics::camera_manager* camera = m_3d_view->get_camera_manager();
    camera->set_default_projection_type(Camera::Perspective);
    if (m_model != nullptr)
        camera->goto_model(m_model->getEntity());
    m_manipulator->set_interaction_style(zk::graphics::manipulator_3d::pix_y7_navigation, true);
    requestUpdate();
}

// Differs from setPivotView in where the camera goes, the model's local origin, and in the
// navigation style. Without a model only projection and style change.
void ModelViewer::setBubbleView()
{
    zk::graphics::camera_manager* camera = m_3d_view->get_camera_manager();
    camera->set_default_projection_type(Camera::Perspective);
    if (m_model != nullptr)
        camera->goto_model_local_origin(m_model->getEntity());
    m_manipulator->set_interaction_style(zk::graphics::manipulator_3d::pix_y7_bubble_navigation, true);
    requestUpdate();
}

// Looks at the model's xy plane in parallel projection, sized so that the height of its bounding
// box fills the view. Does nothing without a model.
void ModelViewer::setMapView()
{
    if (m_model == nullptr)
        return;
    zk::graphics::camera_manager* camera = m_3d_view->get_camera_manager();
    camera->align_neg_xy_plane(m_model);
    auto& options = camera->get_draw_options();
    options.near_plane = 0.5;
    options.far_plane = 10000.0;
    // A viewport not yet laid out is 0 wide or high: a square stands in.
    const double width = m_3d_view->width();
    const double height = m_3d_view->height();
    const double aspect = width > 0.0 && height > 0.0 ? width / height : 1.0;
    const Eigen::AlignedBox3d box = m_model->getBoundingBox();
    const double h = box.isEmpty() ? 1.0 : box.max().y() - box.min().y();
    // A viewport of 800 x 400 has an aspect of 2, so a box 10 high gives 20 x 10. The size goes
    // into the draw options and, below, into the projection now in use.
    options.ortho_projection.setDimensions(aspect * h, h);
    camera->set_default_projection_type(Camera::Orthographic);
    if (auto* ortho = dynamic_cast<OrthoProjection*>(camera->get_camera()->getProjection()))
        ortho->setDimensions(aspect * h, h);
    camera->goto_models({ m_model->getEntity() });
    m_manipulator->set_interaction_style(zk::graphics::manipulator_3d::pix_y7_map_navigation, true);
    requestUpdate();
}

// Zooms the parallel projection. In perspective the cast gives null and only a redraw is
// requested.
void ModelViewer::updateCameraViewSize(double amount)
{
    if (auto* ortho = dynamic_cast<OrthoProjection*>(m_3d_view->get_camera_manager()->get_camera()->getProjection())) {
        const double ratio = ortho->getAspectRatio();
        // Each unit of amount changes the height by 2.5 percent: from 10, an amount of 2 gives
        // 10.5. The ratio is read beforehand, so the width scales along.
        const double h = ortho->getHeight() + amount * 0.025 * ortho->getHeight();
        ortho->setDimensions(h * ratio, h);
    }
    requestUpdate();
}

// Together with decreasePointSize this keeps the size within 1 to 100, in steps of 1. The size is
// set on the model itself, hence restoreModelItemProperties.
void ModelViewer::increasePointSize()
{
    if (m_model == nullptr || m_model->getPointSize() >= 100)
        return;
    m_model->setPointSize(m_model->getPointSize() + 1);
    requestUpdate();
}

void ModelViewer::decreasePointSize()
{
    if (m_model == nullptr || m_model->getPointSize() <= 1)
        return;
    m_model->setPointSize(m_model->getPointSize() - 1);
    requestUpdate();
}

void ModelViewer::coordTooltip(QPoint globalPos, QPointF pos)
{
    GridPointCloud* cloud = grid();
    if (cloud == nullptr)
        return;
    // A cloud with status 0 is loaded first, since the cell is read right after.
    if (cloud->getStatus() == 0)
        cloud->load();
    const QPoint cell = pos.toPoint();
    if (cloud->isPointDrawable(cell)) {
        const Eigen::Vector3f p = cloud->point(cell);
        const UnitsOfMeasure* units = UnitsOfMeasure::instance();
        QToolTip::showText(globalPos,
            QStringLiteral("%1, %2, %3")
                .arg(units->format_length_suf_localized(p.x()), units->format_length_suf_localized(p.y()),
                    units->format_length_suf_localized(p.z())));
    } else {
        QToolTip::showText(globalPos, tr("Invalid point!"));
    }
}

// Puts back the point size the model had when it was set and saves the item, so that size changes
// made in the viewer do not stay with it.
void ModelViewer::restoreModelItemProperties()
{
    if (m_model == nullptr)
        return;
    m_model->setPointSize(m_initial_point_size);
    m_model->save();
    m_model->updateProperties();
}

// Switches to another model, or to none with null. Points are discarded in either case, and
// modelWasSet is sent last, when view and camera are ready.
void ModelViewer::setModel(ModelItem* item)
{
    // Both calls work on the outgoing model and must come before m_model is replaced; otherwise
    // the old point size would be written to the new item.
    clearPoints();
    restoreModelItemProperties();
    m_model = item;
    zk::graphics::gl_renderer* renderer = m_3d_view->renderer();
    if (item != nullptr) {
        item->load();
        m_initial_point_size = item->getPointSize();
        // Decided before the page is chosen and the image fetched; grid() can be used here because
        // m_model is already the new item.
        m_has_2d_view = item->inherits("GridPointCloudItem");
        renderer->set_items_set({ item });
        if (m_has_2d_view) {
            QImage image;
            grid()->getImageFromColor(0, image);
            m_2d_view->setImage(QPixmap::fromImage(image), true);
        }
        if (auto* cloudItem = qobject_cast<UnstructuredPointCloudItem*>(item)) {
            cloudItem->setCurrentColor(0);
            requestUpdate();
        }
        if (m_has_2d_view)
            show2DPage();
        else
            show3DPage();
        Q_EMIT modelViewChanged();
        setPivotView();
    } else {
        // Without a model the viewer falls back to an empty image page with the default tooltip,
        // and later points are handled as if there were no grid.
        m_2d_view->setTooltipDefaultHandler();
        setCurrentIndex(0);
        m_2d_view->showZoomView(false);
        renderer->clear_items_set();
        m_2d_view->setImage(QPixmap(), true);
        m_has_2d_view = false;
    }
    Q_EMIT modelWasSet();
}

// The base class handles the event first; the image is then fitted each time the viewer is shown,
// as it may have been set while hidden.
void ModelViewer::showEvent(QShowEvent* event)
{
    QStackedWidget::showEvent(event);
    if (m_has_2d_view)
        m_2d_view->fitImageInView();
}

