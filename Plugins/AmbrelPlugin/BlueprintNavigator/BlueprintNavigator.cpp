#include "BlueprintNavigator.h"

#include "AmbrelCommands.h"
#include "BlueprintNavigatorForm.h"
#include "BlueprintNavigatorLog.h"
#include "BlueprintPlan.h"
#include "BlueprintScene.h"
#include "CameraCircle.h"
#include "TrajectoryPath.h"
#include "ViewCircle.h"
#include "timeshift_calibration_widget.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>

#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/Application.h>
#include <W5Core/ExtensionSystem.h>
#include <W5Core/Frustum.h>
#include <W5Core/Orthophoto.h>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/manipulator_3d.hpp>
#include <zk_graphics/projection_sphere.hpp>

#include <zk_utils/release_assert.hpp>

#include <QtGui/QPixmap>
#include <QtWidgets/QAction>
#include <QtWidgets/QActionGroup>
#include <QtWidgets/QGraphicsPixmapItem>
#include <QtWidgets/QGraphicsView>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QToolButton>

#include <cmath>
#include <limits>

namespace {

constexpr auto kPrecondition = zk::utils::assertion_kind::precondition;
const QString kMenuStyle = QStringLiteral("QMenu { menu-scrollable: 1; }");

IAmbrelCommands* find_commands()
{
    zk::ExtensionSystem* extensions = zk_application::instance() ? zk_application::instance()->extension_system()
                                                                 : nullptr;
    const QList<IAmbrelCommandsFactory*> factories
        = extensions ? extensions->getObjects<IAmbrelCommandsFactory>() : QList<IAmbrelCommandsFactory*> {};
    IAmbrelCommandsFactory* commands_factory = factories.isEmpty() ? nullptr : factories.front();
    ZK_RELEASE_ASSERT(commands_factory != nullptr, kPrecondition);
    // A factory outlives the command object of a plug-in that is gone; the live one is used.
    for (IAmbrelCommandsFactory* factory : factories)
        if (IAmbrelCommands* commands = factory->commands())
            return commands;
    return nullptr;
}

} // namespace

BlueprintNavigator::BlueprintNavigator(AmbrelSurveyItem* survey, zk::WorkspaceManager* workspace_manager,
    zk::graphics::gl_widget* gl_widget, AmbrelPlugin* plugin, QWidget* parent, Qt::WindowFlags flags)
    : IBlueprintNavigator(parent)
    , ui(std::make_unique<BlueprintNavigatorForm>())
    , m_scene(new BlueprintScene(nullptr))
    , m_workspace_manager(workspace_manager)
    , m_gl_widget(gl_widget)
    , m_plugin(plugin)
{
    if (flags)
        setWindowFlags(flags);
    ZK_RELEASE_ASSERT(survey != nullptr, kPrecondition);
    ui->setupUi(this);
    ui->graphicsView->setScene(m_scene);
    ui->graphicsView->setAutoFillBackground(true);
    ui->graphicsView->setBackgroundBrush(QBrush(Qt::lightGray, Qt::SolidPattern));
    setAttribute(Qt::WA_DeleteOnClose);

    m_commands = find_commands();

    connect(ui->closeButton, &QToolButton::clicked, this, &QWidget::close);
    connect(ui->detachButton, &QToolButton::clicked, this, &BlueprintNavigator::onToggleAttached);
    connect(ui->zoomInButton, &QToolButton::clicked, this, &BlueprintNavigator::onZoomIn);
    connect(ui->zoomOutButton, &QToolButton::clicked, this, &BlueprintNavigator::onZoomOut);
    connect(ui->zoomResetAction, &QAction::triggered, this, &BlueprintNavigator::onZoomReset);
    connect(ui->zoomFitAction, &QAction::triggered, this, &BlueprintNavigator::onZoomFit);
    connect(m_scene, &BlueprintScene::zoom, this, &BlueprintNavigator::onZoomCentered);
    auto* zoomMenu = new QMenu(this);
    zoomMenu->addAction(ui->zoomFitAction);
    zoomMenu->addAction(ui->zoomResetAction);
    ui->zoomInButton->setMenu(zoomMenu);
    ui->adjust_camera_time_offset_action->setShortcutContext(Qt::ApplicationShortcut);
    addAction(ui->adjust_camera_time_offset_action);
    connect(ui->adjust_camera_time_offset_action, &QAction::triggered, this,
        &BlueprintNavigator::open_calibration_mode_current_camera);
    connect(ui->projectorOpacitySlider, &QSlider::valueChanged, this, &BlueprintNavigator::onProjectorSliderChanged);
    connect(ui->projectorOpacityZeroButton, &QToolButton::clicked, this, [this] { ui->projectorOpacitySlider->setValue(0); });
    connect(ui->projectorOpacityMixedButton, &QToolButton::clicked, this, [this] { ui->projectorOpacitySlider->setValue(66); });
    connect(ui->projectorOpacityFullButton, &QToolButton::clicked, this, [this] { ui->projectorOpacitySlider->setValue(100); });
    connect(ui->manageButton, &QToolButton::clicked, this, &BlueprintNavigator::onManageCameras);
    connect(ui->previousCameraButton, &QToolButton::clicked, this, &BlueprintNavigator::goToPreviousCamera);
    connect(ui->nextCameraButton, &QToolButton::clicked, this, &BlueprintNavigator::goToNextCamera);
    connect(ui->previousTrajectoryButton, &QToolButton::clicked, this, &BlueprintNavigator::goToPreviousTrajectory);
    connect(ui->nextTrajectoryButton, &QToolButton::clicked, this, &BlueprintNavigator::goToNextTrajectory);
    const auto menuButton = [this](QToolButton* button, QPointer<QActionGroup>& group, void (BlueprintNavigator::*slot)(QAction*)) {
        auto* menu = new QMenu(this);
        menu->setStyleSheet(kMenuStyle);
        button->setMenu(menu);
        connect(button, &QToolButton::clicked, button, &QToolButton::showMenu);
        group = new QActionGroup(this);
        group->setExclusive(true);
        connect(group.data(), &QActionGroup::triggered, this, slot);
    };
    menuButton(ui->camerasButton, m_item_actions, &BlueprintNavigator::selectedItemChanged);
    connect(ui->playButton, &QToolButton::clicked, this, &BlueprintNavigator::playTrajectory);
    connect(ui->trajectorySlider, &QSlider::valueChanged, this, &BlueprintNavigator::onSliderChanged);
    menuButton(ui->layersButton, m_layer_actions, &BlueprintNavigator::selectedLayerChanged);
    menuButton(ui->groupsButton, m_group_actions, &BlueprintNavigator::selectedGroupChanged);

    if (zk::graphics::camera_manager* cameras = gl_widget ? gl_widget->get_camera_manager() : nullptr) {
        connect(cameras, &zk::graphics::camera_manager::camera_changed, this, &BlueprintNavigator::onCameraChanged);
        connect(cameras, &zk::graphics::camera_manager::camera_pan_tilt_roll_changed, this,
            &BlueprintNavigator::onCameraChanged);
        connect(cameras, &zk::graphics::camera_manager::camera_position_changed, this,
            &BlueprintNavigator::onCameraChanged);
    }
    if (zk::graphics::manipulator_3d* manipulator = gl_widget ? gl_widget->manipulator() : nullptr) {
        connect(manipulator, &zk::graphics::manipulator_3d::change_view_size, this, &BlueprintNavigator::onCameraChanged);
        connect(manipulator, &zk::graphics::manipulator_3d::blueprint_camera_3d_point_double_clicked, this,
            &BlueprintNavigator::onCamera3DClicked);
        connect(manipulator, &zk::graphics::manipulator_3d::interaction_style_changed, this,
            &BlueprintNavigator::screenInteractionStyleChanged);
    }
    if (IAmbrelCommands* commands = m_commands.data()) {
        connect(commands, &IAmbrelCommands::navigatorGoToCamera, this, [this](BlueprintCameraItem* camera) {
            if (surveyShown() && go_to_camera_sub(camera, false))
                syncCameraActions();
        });
        connect(commands, &IAmbrelCommands::navigatorGoToStaticCamera, this, [this](SphereCameraItem* camera) {
            if (surveyShown() && go_to_static_camera_sub(camera, false))
                syncCameraActions();
        });
        connect(commands, &IAmbrelCommands::navigatorGoToTimestamp, this,
            [this](AmbrelTrajectoryItem* trajectory, double t) { go_to_trajectory_timestamp(trajectory, t); });
        connect(commands, &IAmbrelCommands::navigator_go_to_camera_offset_calibration, this,
            &BlueprintNavigator::open_calibration_mode);
        connect(commands, qOverload<const SphereCameraItem*>(&IAmbrelCommands::changedCameraSelection), this,
            qOverload<const SphereCameraItem*>(&BlueprintNavigator::onChangedSelection));
        connect(commands, qOverload<const AmbrelTrajectoryItem*, double>(&IAmbrelCommands::changedCameraSelection),
            this, qOverload<const AmbrelTrajectoryItem*, double>(&BlueprintNavigator::onChangedSelection));
        connect(commands, &IAmbrelCommands::changedCameras, this, &BlueprintNavigator::onChangedBlueprintCameras);
        connect(this, &BlueprintNavigator::current_camera_changed_static, commands,
            &IAmbrelCommands::navigatorWentToStaticCamera);
        connect(this, &BlueprintNavigator::current_camera_changed_ambrel, commands,
            &IAmbrelCommands::navigatorWentToCamera);
        connect(this, &BlueprintNavigator::current_camera_changed_trajectory, commands,
            &IAmbrelCommands::navigatorWentToTimestamp);
    }
    connect(ui->timestampButton, &QPushButton::clicked, this, &BlueprintNavigator::openTimestampSelector);
    connect(ui->followDirectionButton, &QToolButton::toggled, this, &BlueprintNavigator::followCameraDirectionToggled);

    setAmbrelSurvey(survey);
    if (m_closing)
        return;
    if (gl_widget && gl_widget->manipulator())
        gl_widget->manipulator()->set_blueprint_camera_navigation_enabled(true);
    QTimer::singleShot(0, this, &BlueprintNavigator::onResetView);
    m_current_item_time = std::numeric_limits<double>::lowest();
    onSliderChanged(0);
    connect(&m_play_timer, &QTimer::timeout, this, &BlueprintNavigator::playStep);
}

BlueprintNavigator::~BlueprintNavigator()
{
    m_play_timer.stop();
    if (m_gl_widget && m_gl_widget->manipulator())
        m_gl_widget->manipulator()->set_blueprint_camera_navigation_enabled(false);
    m_projector_enabled = false;
    m_current_layer = nullptr;
    m_current_group = 0;
    m_current_item_time = 0;
    m_navigator_groups.clear();
    m_navigator_items.clear();
    if (m_workspace_manager && m_gl_widget)
        if (Lum3Controller* controller = Lum3Controller::instance())
            if (controller->navigationCommands())
                controller->navigationCommands()->pivotMode();
    updateProjector();
    m_blueprint_item = nullptr;
    m_view_circle = nullptr;
    m_scene->deleteLater();
    if (m_gl_widget)
        m_gl_widget->update();
}

AmbrelSurveyItem* BlueprintNavigator::survey() const
{
    return m_ambrel_survey_item.data();
}

AmbrelSurveyLayerItem* BlueprintNavigator::currentLayer() const
{
    return m_current_layer.data();
}

bool BlueprintNavigator::surveyShown() const
{
    return !m_closing && m_ambrel_survey_item;
}

void BlueprintNavigator::surveyGone()
{
    if (m_closing)
        return;
    m_closing = true;
    m_play_timer.stop();
    NAVIGATOR_LOG(zk::utils::logging::log_level::info, "The survey shown by the blueprint navigator is gone; it closes");
    close();
}

bool BlueprintNavigator::setAmbrelSurvey(AmbrelSurveyItem* ambrel_survey_item)
{
    ZK_RELEASE_ASSERT(ambrel_survey_item != nullptr, kPrecondition);
    if (m_calibration_mode)
        close_calibration_mode();
    if (m_ambrel_survey_item)
        disconnect(m_ambrel_survey_item.data(), &QObject::destroyed, this, nullptr);
    m_ambrel_survey_item = ambrel_survey_item;
    // A survey deleted while shown closes the panel, whichever way it went.
    connect(ambrel_survey_item, &QObject::destroyed, this, &BlueprintNavigator::surveyGone);
    changedSurvey();
    return true;
}

bool BlueprintNavigator::showsItem(TreeItem* item) const
{
    if (!item || !m_ambrel_survey_item)
        return false;
    for (QObject* o = item; o; o = o->parent()) {
        auto* tree = qobject_cast<TreeItem*>(o);
        if (!tree)
            break;
        if (tree == m_ambrel_survey_item.data())
            return true;
    }
    return false;
}

void BlueprintNavigator::changedSurvey()
{
    if (!surveyShown())
        return surveyGone();
    if (m_calibration_mode)
        close_calibration_mode();
    m_current_layer = nullptr;
    changedLayers();
}

void BlueprintNavigator::changedLayers()
{
    if (!surveyShown())
        return surveyGone();
    if (m_calibration_mode)
        close_calibration_mode();
    for (QAction* a : m_layer_actions->actions())
        delete a;
    ui->layersButton->menu()->clear();

    AmbrelSurveyLayerItem* candidate = nullptr;
    QAction* marked = nullptr;
    bool withBlueprint = false;
    const QList<AmbrelSurveyLayerItem*> layers = m_ambrel_survey_item->layers();
    for (AmbrelSurveyLayerItem* layer : layers) {
        OrthoblueprintItem* blueprint = m_ambrel_survey_item->blueprint(layer);
        auto* action = blueprint ? new QAction(blueprint->icon(), layer->name(), m_layer_actions)
                                 : new QAction(layer->name(), m_layer_actions);
        if (!candidate || candidate->is_default()) {
            candidate = layer;
            marked = action;
        }
        if (blueprint && !withBlueprint) {
            withBlueprint = true;
            candidate = layer;
            marked = action;
        }
        action->setData(layer->index());
        action->setCheckable(true);
        ui->layersButton->menu()->addAction(action);
    }
    if (marked)
        marked->setChecked(true);
    ui->layersButton->setEnabled(layers.size() > 1);
    m_current_layer = candidate;
    changedLayerSelection();
}

void BlueprintNavigator::changedLayerSelection()
{
    if (!surveyShown())
        return surveyGone();
    // A survey whose layers were never made has no layer to show: its lists are still walked.
    if (m_calibration_mode)
        close_calibration_mode();

    m_blueprint_item = nullptr;
    for (NavigatorGroup& g : m_navigator_groups)
        g.path = nullptr;
    for (NavigatorItem& i : m_navigator_items)
        i.circle = nullptr;
    m_view_circle = nullptr;
    m_scene->clear();

    OrthoblueprintItem* blueprint = m_current_layer ? m_ambrel_survey_item->blueprint(m_current_layer) : nullptr;
    Orthoblueprint* image_source = blueprint ? qobject_cast<Orthoblueprint*>(blueprint->getOrthophoto()) : nullptr;
    if (blueprint && image_source && !image_source->isImageUpdated()) {
        QMessageBox box(QMessageBox::Warning, tr("Blueprint Navigator"),
            tr("Blueprint %1 is not up to date!\n Do you want to snap it?").arg(blueprint->name()));
        QPushButton* snap = box.addButton(tr("Snap"), QMessageBox::AcceptRole);
        box.addButton(tr("Cancel"), QMessageBox::RejectRole);
        box.exec();
        const QPointer<OrthoblueprintItem> guarded(blueprint);
        bool snapped = false;
        if (box.clickedButton() == snap)
            if (Lum3Controller* controller = Lum3Controller::instance())
                snapped = controller->cameraCommands() && guarded
                    && controller->cameraCommands()->orthophotoSnap(guarded.data());
        if (!snapped || !guarded || !surveyShown()) {
            blueprint = nullptr;
            image_source = nullptr;
        }
        if (!surveyShown())
            return surveyGone();
    }
    const QImage* image = image_source ? image_source->getRenderedImage(true) : nullptr;
    if (image && !image->isNull()) {
        m_blueprint_item = new QGraphicsPixmapItem(QPixmap::fromImage(*image));
        // The plan keeps its own copy: the blueprint's is not held twice while the plan shows it,
        // nor after the navigator closes.
        image_source->resetRenderedImage();
        m_blueprint_item->setZValue(0);
        m_blueprint_item->setShapeMode(QGraphicsPixmapItem::BoundingRectShape);
        m_blueprint_item->setFlags({});
        m_scene->addItem(m_blueprint_item);
        const QBrush background(image_source->backgroundColor(), Qt::SolidPattern);
        ui->graphicsView->setBackgroundBrush(background);
        m_scene->setBackgroundBrush(background);
        m_scene->setSceneRect(0, 0, m_blueprint_item->pixmap().width(), m_blueprint_item->pixmap().height());
        ui->graphicsView->translate(1, 1);
        ui->graphicsView->show();
        setMaximumHeight(QWIDGETSIZE_MAX);
    } else {
        ui->graphicsView->hide();
        setMaximumHeight(ui->widget->sizeHint().height());
    }
    ui->zoomInButton->setVisible(m_blueprint_item != nullptr);
    ui->zoomOutButton->setVisible(m_blueprint_item != nullptr);
    changedGroups();
}

void BlueprintNavigator::selectedLayerChanged(QAction* action)
{
    if (!action || !action->isChecked())
        return;
    if (m_calibration_mode)
        close_calibration_mode();
    if (!surveyShown())
        return surveyGone();
    const int index = action->data().toInt();
    for (AmbrelSurveyLayerItem* layer : m_ambrel_survey_item->layers())
        if (layer->index() == index) {
            if (layer != m_current_layer) {
                m_current_layer = layer;
                changedLayerSelection();
            }
            return;
        }
}

void BlueprintNavigator::onZoomCentered(double factor, QPointF p)
{
    if (!surveyShown() || !m_current_layer || !m_blueprint_item)
        return;
    const double s = std::pow(1.0015, factor);
    QGraphicsView* view = ui->graphicsView;
    const QPoint a = view->mapFromScene(p);
    view->scale(s, s);
    view->centerOn(p);
    const QPoint b = view->mapFromScene(p);
    const int w = view->viewport()->width();
    const int h = view->viewport()->height();
    const QPointF centre(b.x() - (a.x() - w / 2.0), b.y() - (a.y() - h / 2.0));
    view->centerOn(view->mapToScene(centre.toPoint()));
    updateViewCircle();
}

void BlueprintNavigator::onZoomIn()
{
    if (!surveyShown() || !m_current_layer || !m_blueprint_item)
        return;
    QGraphicsView* view = ui->graphicsView;
    onZoomCentered(125, view->mapToScene(QPoint(view->viewport()->width() / 2, view->viewport()->height() / 2)));
}

void BlueprintNavigator::onZoomOut()
{
    if (!surveyShown() || !m_current_layer || !m_blueprint_item)
        return;
    QGraphicsView* view = ui->graphicsView;
    onZoomCentered(-125, view->mapToScene(QPoint(view->viewport()->width() / 2, view->viewport()->height() / 2)));
}

void BlueprintNavigator::onZoomFit()
{
    if (!surveyShown() || !m_current_layer || !m_blueprint_item)
        return;
    ui->graphicsView->fitInView(m_scene->sceneRect(), Qt::KeepAspectRatio);
    updateViewCircle();
}

void BlueprintNavigator::onZoomReset()
{
    if (!surveyShown() || !m_current_layer || !m_blueprint_item)
        return;
    const double m = ui->graphicsView->transform().m11();
    if (m != 0.0)
        ui->graphicsView->scale(1.0 / m, 1.0 / m);
    updateViewCircle();
}

void BlueprintNavigator::screenInteractionStyleChanged(int)
{
    if (!m_gl_widget || !m_gl_widget->manipulator())
        return;
    if (m_gl_widget->manipulator()->get_interaction_style() == zk::graphics::manipulator_3d::bubble_view_navigation)
        return;
    if (zk::graphics::gl_renderer* renderer = m_gl_widget->renderer())
        if (renderer->shared_resources() && renderer->shared_resources()->projection_sphere)
            renderer->shared_resources()->projection_sphere->disable();
}

Eigen::Affine3d BlueprintNavigator::rotated(const Eigen::Affine3d& t, double a, double b, double c)
{
    Eigen::Affine3d out = t;
    out.linear() = (Eigen::AngleAxisd(a, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(b, Eigen::Vector3d::UnitZ())
        * Eigen::AngleAxisd(c, Eigen::Vector3d::UnitX()))
                       .toRotationMatrix();
    return out;
}

void BlueprintNavigator::updateViewCircle()
{
    if (!surveyShown() || !m_current_layer || !m_blueprint_item || !m_gl_widget)
        return;
    OrthoblueprintItem* blueprintItem = m_ambrel_survey_item->blueprint(m_current_layer);
    auto* blueprint = blueprintItem ? qobject_cast<Orthoblueprint*>(blueprintItem->getOrthophoto()) : nullptr;
    zk::graphics::camera_manager* cameras = m_gl_widget->get_camera_manager();
    Camera* camera = cameras ? cameras->get_camera() : nullptr;
    if (!blueprint || !camera)
        return;
    const double H = m_scene->sceneRect().height();
    const Eigen::Vector3d eye = camera->getCameraView().getOrigin().getGlobalCoordinates();
    const Eigen::Vector3d image = blueprint->getProjection()->normalizedProjectedPoint(blueprint->safeGlobalToLocal(eye));
    const QPointF c(image.x(), image.y());
    const QPointF p(image.x(), H - image.y());

    double angle = 0.0;
    switch (camera->getProjectionType()) {
    case Camera::Perspective:
        angle = static_cast<const PerspectiveProjection*>(camera->getProjection())->getFOVX();
        break;
    case Camera::Orthographic:
        angle = 0.0;
        break;
    default:
        return;
    }
    QPointF direction(0, 0);
    if (const auto* linear = dynamic_cast<const LinearProjection*>(camera->getProjection())) {
        Frustum frustum(*linear);
        frustum.transform(camera->safeGetGlobalModelViewMatrix());
        frustum.transform(blueprint->safeGetGlobalCameraViewMatrix());
        // The centre of the far plane: on the view's axis ahead of the camera.
        const auto& k = frustum.corners();
        const Eigen::Vector3d ahead = (k[4] + k[5] + k[6] + k[7]) / 4.0;
        const Eigen::Vector3d q = blueprint->getProjection()->normalizedProjectedPoint(ahead);
        direction = QPointF(q.x(), q.y()) - c;
        const double length = std::hypot(direction.x(), direction.y());
        if (length > 0.0 && std::isfinite(length))
            direction /= length;
        else
            direction = QPointF(0, 0);
    }
    if (m_view_circle) {
        m_view_circle->setDirection(direction.x(), direction.y());
        m_view_circle->setAngle(angle);
    } else {
        m_view_circle = new ViewCircle(direction.x(), direction.y(), angle);
        m_scene->addItem(m_view_circle);
    }
    if (m_view_circle->pos() != p)
        m_view_circle->setPos(p);
}

QString BlueprintNavigator::timeText(double d)
{
    // A time into a walk is the difference of two Unix times near 1.7e9 s, a few tenths of a
    // microsecond off: 5.1 s comes as 5.0999998 s. It is nudged by a microsecond away from zero before
    // the truncation to milliseconds, so that such a time does not lose a whole millisecond.
    d += std::copysign(1e-6, d);
    const long long s = static_cast<long long>(std::trunc(d));
    const long long hours = s / 3600;
    const long long minutes = s / 60 - 60 * hours;
    const long long seconds = s % 60;
    const long long millis = static_cast<long long>(std::trunc(1000.0 * d)) % 1000;
    return QString::asprintf("%02lld:%02lld:%02lld.%03lld", hours, minutes, seconds, millis);
}
