/*
 * Hosts the OpenGL scene widget and turns its manipulator's signals into camera moves, coordinate
 * readouts, measurements and clipboard text. The editing methods act on the points inside the
 * drawn selection shape, refuse to run without one, and then mark the changed clouds for upload.
 * After each frame the extent of the shown entities goes to the camera manager, and resetView uses
 * the same set of entities to frame the scene. Readouts and measurements are kept as text, so that
 * status bar labels added later start with the latest values.
 */
#include <W5MainWindow/SceneView.h>

#include "MainWindowLog.h"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/manipulator_3d.hpp>
#include <zk_graphics/screen_selection.hpp>
#include <zk_graphics/video_selector.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Entity.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Pose.h>
#include <W5Core/Projection.h>
#include <W5Core/Units.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

using zk::graphics::manipulator_3d;

// Below this the orthographic view would collapse to nothing.
constexpr double kSmallestOrthoHeight = 0.01;

// An entity without content has an empty box, and a single infinite or NaN corner would spoil the
// box merged from all entities.
bool usable(const Eigen::AlignedBox3d& box)
{
    return !box.isEmpty() && box.min().allFinite() && box.max().allFinite();
}

void tell_user(const QString& text)
{
    MW_LOG(warning, "{}", text);
    MW_LOG(user_warning, "{}", text);
}

} // namespace

// The model may be null: no project signals are connected then, and shownEntities stays empty.
SceneView::SceneView(TreeItemModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_glWidget(new zk::graphics::gl_widget(model, this))
{
    setObjectName(QStringLiteral("SceneView"));
    m_glWidget->setObjectName(QStringLiteral("glScene"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_glWidget);
    connectManipulator();
    // The mouse navigates from the first moment: the three-button pivot navigation.
    m_glWidget->manipulator()->set_interaction_style(manipulator_3d::pivot_manipulator, true);
    // Every frame tells the camera what the scene holds, so that its near and far planes keep it.
    connect(m_glWidget, &QOpenGLWidget::frameSwapped, this, &SceneView::updateSceneBounds);
    // A shape drawn over one project selects nothing of the next: a new, opened or closed project
    // starts without one.
    if (m_model) {
        connect(m_model, &TreeItemModel::projectLoaded, this, &SceneView::clearSelection);
        connect(m_model, &TreeItemModel::projectClosed, this, &SceneView::clearSelection);
        connect(m_model, &QAbstractItemModel::modelReset, this, &SceneView::clearSelection);
    }
}

SceneView::~SceneView() = default;

void SceneView::connectManipulator()
{
    manipulator_3d* m = m_glWidget->manipulator();
    connect(m, &manipulator_3d::set_default_view, this, &SceneView::resetView);
    connect(m, &manipulator_3d::change_view_size, this, &SceneView::changeViewSize);
    connect(m, &manipulator_3d::current_coords, this, &SceneView::showReadout);
    connect(m, &manipulator_3d::point_copy_requested, this, [this] { copyPointUnderCursor(); });
    connect(m, &manipulator_3d::distance_annotation, this, &SceneView::reportDistance);
    connect(m, &manipulator_3d::angle_annotation, this, &SceneView::reportAngle);
    // The animator's Escape: the mouse navigates again.
    connect(m, &manipulator_3d::stop_animation, this, [m] {
        // The signal can arrive while another style is active; that style is then left alone.
        if (m->get_interaction_style() == manipulator_3d::animator)
            m->set_interaction_style(m->get_last_navigation_used(), true);
    });
    // A tool that ended its gesture leaves its rubber band behind until the next frame.
    connect(m, &manipulator_3d::reset_manipulator, m_glWidget, [this] { m_glWidget->update(); });
}

bool SceneView::selectionPresent() const
{
    return m_glWidget->get_screen_selection()->selection_present();
}

void SceneView::clearSelection()
{
    zk::graphics::screen_selection* selection = m_glWidget->get_screen_selection();
    // A shape still being drawn counts as well, so a half-finished rubber band is dropped too.
    // With neither, no repaint is asked for.
    if (!selection->selection_present() && !selection->rubber_banding())
        return;
    selection->clear_selection();
    m_glWidget->update();
}

// Gate for the editing methods: without a shape it tells the user and returns false, so the
// callers only have to return.
bool SceneView::requireSelection() const
{
    if (selectionPresent())
        return true;
    tell_user(tr("Nothing is selected."));
    return false;
}

UnstructuredPointCloud* SceneView::getNewCloudWithSelectedPoints()
{
    // The caller owns the returned cloud, since release() gives it up. Unlike the editing methods,
    // this one neither checks for a selection nor redraws.
    return m_glWidget->get_video_selector()->new_cloud_with_selected_points().release();
}

bool SceneView::deleteSelectedPoints(bool invert)
{
    // The check comes before invert is looked at, so an inverted call with no shape drawn is
    // refused instead of reaching the clouds.
    if (!requireSelection())
        return false;
    m_glWidget->get_video_selector()->delete_selected_3d_points(invert);
    redrawEditedClouds();
    return true;
}

unsigned SceneView::hideSelectedPoints(bool invert)
{
    // A result of 0 can mean that no shape was drawn or that the selector counted no points; only
    // the first case is reported to the user.
    if (!requireSelection())
        return 0;
    const unsigned count = m_glWidget->get_video_selector()->hide_selected_3d_points(invert);
    redrawEditedClouds();
    return count;
}

unsigned SceneView::labelSelectedPoints(quint16 label, bool visible, bool invert)
{
    if (!requireSelection())
        return 0;
    // The selector takes invert first, while this method takes it last.
    const unsigned count = m_glWidget->get_video_selector()->label_selected_3d_points_as(invert, label, visible);
    redrawEditedClouds();
    return count;
}

// Called after each edit. Clouds without modified binaries are passed over, which spares them an
// upload; the flag is not reset here, so a cloud modified by an earlier edit is marked again.
void SceneView::redrawEditedClouds()
{
    // The edited statuses reach the GPU only when the clouds upload their points again.
    if (TreeItemModel* model = m_glWidget->renderer()->tree_item_model())
        for (UnstructuredPointCloudItem* item : model->root()->findChildren<UnstructuredPointCloudItem*>())
            if (item->getUpc() && item->getUpc()->isModifiedBinaries()) {
                item->set_dirty_geometry(true);
                item->set_dirty_attributes(true);
                // Its point counts as the properties show them.
                item->updateProperties();
            }
    m_glWidget->update();
}

// Collects what counts as content in view, for both the scene bounds and resetView. The pointers
// are borrowed from the tree's items, so the list is built anew for each use and not kept.
std::vector<const W5Entity*> SceneView::shownEntities() const
{
    std::vector<const W5Entity*> shown;
    if (!m_model)
        return shown;
    for (const EntityItem* item : m_model->root()->findChildren<EntityItem*>()) {
        const W5Entity* entity = item->getEntity();
        // The coordinate systems mark frames, not content.
        if (!entity || qobject_cast<const UCSItem*>(item))
            continue;
        // A model must be loaded as well as checked. Other items are left out only when fully
        // unchecked, so a partially checked one still counts.
        if (const auto* model = qobject_cast<const ModelItem*>(item); model ? !model->isLoadedAndChecked()
                                                                            : item->checkState() == Qt::Unchecked)
            continue;
        if (usable(entity->getGlobalBoundingBox()))
            shown.push_back(entity);
    }
    return shown;
}

// With nothing shown, the empty box is passed on as it is.
void SceneView::updateSceneBounds()
{
    Eigen::AlignedBox3d box;
    for (const W5Entity* entity : shownEntities())
        box.extend(entity->getGlobalBoundingBox());
    // This runs after every frame, and a repaint brings the next frame: an unconditional update
    // would keep the view drawing without end.
    if (m_glWidget->get_camera_manager()->set_scene_bounds(box))
        m_glWidget->update();
}

// First puts the camera in a fixed pose that does not depend on the scene, then lets goto_models
// frame what is shown. When nothing is shown, the fixed pose remains.
void SceneView::resetView()
{
    zk::graphics::camera_manager& camera = *m_glWidget->get_camera_manager();
    // Seen from the south-west and above, whatever state the camera was left in.
    const Eigen::Vector3d direction = Eigen::Vector3d(1, 1, -1).normalized();
    // The direction is about (0.577, 0.577, -0.577), so the eye stands near (-5.77, -5.77, 5.77),
    // ten units from the origin and looking straight at it.
    const Eigen::Vector3d eye = -10.0 * direction;
    const zk::Pose view = zk::Pose::buildCameraViewFromReferenceFrame(eye, direction, Eigen::Vector3d(0, 0, 1));
    camera.goto_position(view.getLocalViewMatrix().inverse(), false);
    camera.change_model_view_centre(Eigen::Vector3d::Zero());
    camera.calculate_model_view_matrix();
    // The bounds are renewed before the framing, so that the camera manager does not work with
    // those of the last frame.
    updateSceneBounds();
    const std::vector<const W5Entity*> shown = shownEntities();
    if (!shown.empty())
        camera.goto_models(shown);
    m_glWidget->update();
    MW_LOG(info, "{}", tr("The view shows the whole scene again."));
}

// The amount is added to the vertical field of view in a perspective view and to the height in an
// orthographic one, so a positive amount shows more of the scene. Any other projection is left
// alone.
void SceneView::changeViewSize(double amount)
{
    zk::graphics::camera_manager& camera = *m_glWidget->get_camera_manager();
    Projection* projection = camera.get_camera()->getProjection();
    if (auto* perspective = dynamic_cast<PerspectiveProjection*>(projection)) {
        const double f
            = std::clamp(perspective->getFOVY() + amount, 1.0, double(PerspectiveProjection::MAX_VISUALIZATION_FOV));
        perspective->setFOVY(f);
        // The draw options hold their own copy of the projection settings, which has to follow the
        // camera's.
        camera.get_draw_options().perspective_projection.setFOVY(f);
    } else if (auto* ortho = dynamic_cast<OrthoProjection*>(projection)) {
        // The aspect ratio is kept. A view 20 wide and 10 high has ratio 2: an amount of -2 makes
        // it 16 by 8, and an amount of -15 stops at 0.02 by 0.01. A height of zero would divide by
        // zero, so the ratio is 1 then.
        const double ratio = ortho->getHeight() > 0.0 ? ortho->getWidth() / ortho->getHeight() : 1.0;
        const double h = std::max(ortho->getHeight() + amount, kSmallestOrthoHeight);
        ortho->setDimensions(h * ratio, h);
        camera.get_draw_options().ortho_projection.setDimensions(h * ratio, h);
    } else {
        return;
    }
    m_glWidget->update();
}

bool SceneView::copyPointUnderCursor()
{
    const manipulator_3d* m = m_glWidget->manipulator();
    if (!m->pixel_valid()) {
        tell_user(tr("There is no point under the cursor to copy."));
        return false;
    }
    const Camera* camera = m_glWidget->get_camera_manager()->get_camera();
    // The unprojected point is relative to the camera's reference, so it is turned into global
    // coordinates before it leaves the view.
    const Eigen::Vector3d p = camera->getCameraView().getGlobalReference().getGlobalCoordinates(m->pixel_unprojected_point());
    // Four decimals with a point as separator, whatever the locale: (1, 2.5, -3) gives "1.0000
    // 2.5000 -3.0000". No unit conversion is applied, unlike in the status bar readout.
    const QString text = QStringLiteral("%1 %2 %3")
                             .arg(p.x(), 0, 'f', 4)
                             .arg(p.y(), 0, 'f', 4)
                             .arg(p.z(), 0, 'f', 4);
    QGuiApplication::clipboard()->setText(text);
    const QString told = tr("Point %1 copied to the clipboard.").arg(text);
    MW_LOG(info, "{}", told);
    MW_LOG(user_info, "{}", told);
    return true;
}

// A readout that is not valid gives an empty text, which clears the label once the cursor leaves
// the points.
void SceneView::showReadout(const zk::graphics::point_readout& readout)
{
    QString text;
    if (readout.valid) {
        const Camera* camera = m_glWidget->get_camera_manager()->get_camera();
        const Eigen::Vector3d p = camera->getCameraView().getGlobalReference().getGlobalCoordinates(readout.point);
        const UnitsOfMeasure* units = UnitsOfMeasure::instance();
        text = QStringLiteral("X %1  Y %2  Z %3")
                   .arg(units->format_length_suf_localized(p.x()), units->format_length_suf_localized(p.y()),
                       units->format_length_suf_localized(p.z()));
    }
    // Cursor moves that do not change the formatted text stop here, so coordinatesChanged is
    // emitted only for a new text.
    if (text == m_coordinates)
        return;
    m_coordinates = text;
    if (m_coordinatesLabel)
        m_coordinatesLabel->setText(text);
    Q_EMIT coordinatesChanged(text);
}

// Only the first status bar given gets the labels; later calls do nothing. The bar is their parent
// and deletes them.
void SceneView::showCoordinatesIn(QStatusBar* bar)
{
    if (!bar || m_coordinatesLabel)
        return;
    m_measurementLabel = new QLabel(bar);
    m_measurementLabel->setObjectName(QStringLiteral("measurementLabel"));
    m_measurementLabel->setText(m_measurement);
    bar->addPermanentWidget(m_measurementLabel);
    m_coordinatesLabel = new QLabel(bar);
    m_coordinatesLabel->setObjectName(QStringLiteral("coordinatesLabel"));
    m_coordinatesLabel->setText(m_coordinates);
    bar->addPermanentWidget(m_coordinatesLabel);
}

void SceneView::showMeasurement(const QString& text)
{
    MW_LOG(info, "{}", text);
    MW_LOG(user_info, "{}", text);
    // The tool's return to the navigation announces itself right after: the status bar's message
    // changes, the measurement stays beside it.
    m_measurement = text;
    if (m_measurementLabel)
        m_measurementLabel->setText(text);
}

void SceneView::reportDistance(const zk::Point3D& a, const zk::Point3D& b)
{
    // Both ends are taken in global coordinates, because each point may carry its own reference.
    const double d = (b.getGlobalCoordinates() - a.getGlobalCoordinates()).norm();
    showMeasurement(tr("Distance: %1").arg(UnitsOfMeasure::instance()->format_length_suf_localized(d)));
}

void SceneView::reportAngle(const zk::Point3D& a, const zk::Point3D& vertex, const zk::Point3D& c)
{
    const Eigen::Vector3d u = a.getGlobalCoordinates() - vertex.getGlobalCoordinates();
    const Eigen::Vector3d v = c.getGlobalCoordinates() - vertex.getGlobalCoordinates();
    // A side of length zero has no direction, and atan2(0, 0) would report an angle of 0 as if it
    // had been measured.
    if (u.norm() == 0.0 || v.norm() == 0.0) {
        tell_user(tr("The angle has a side of length zero: no angle is measured."));
        return;
    }
    // The result lies between 0 and 180 degrees. Sides (1,0,0) and (0,2,0) give atan2(2, 0), which
    // is 90 degrees; opposite sides give atan2(0, -1), which is 180. Lengths cancel out, and the
    // result stays accurate near 0 and 180, where acos would lose digits.
    const double angle = std::atan2(u.cross(v).norm(), u.dot(v));
    showMeasurement(tr("Angle: %1").arg(UnitsOfMeasure::instance()->format_angle_suf_localized(angle)));
}
