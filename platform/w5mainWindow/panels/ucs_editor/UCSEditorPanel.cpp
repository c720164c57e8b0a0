/*
 * Moves the pose of the project's current UCS into editable fields and back again. showCurrent is
 * the one way from the project to the fields: creating or selecting a UCS, cancelling, closing and
 * the connected signals end there, and it overwrites what was typed. apply is the only way back,
 * and it raises m_applying so that the signal it sends does not refill the fields halfway.
 * Rotations pass through anglesOf and rotationOf as radians, while the fields hold degrees.
 */
#include "UCSEditorPanel.h"

#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>

#include "MainWindowLog.h"

#include <W5Core/UCS.h>
#include <W5Core/Units.h>

#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <EulerDialog.h>
#include <TripletCoordinatesWidget.h>

#include <zk_graphics/gl_widget.hpp>

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

// The origin's fields, set in metres.
class ucs_origin_field : public TripletCoordinatesWidget
{
public:
    explicit ucs_origin_field(QWidget* parent)
        : TripletCoordinatesWidget(parent)
    {
        // Picking and copying give points in the current UCS, the frame being edited.
        set3DClickButtonVisible(false);
        setItemSelectorButtonVisible(false);
    }
    using TripletCoordinatesWidget::setActualCoordinates;
};

namespace {
// Registered as the system's plug-ins register their panels; a plug-in may replace it.
const bool ucs_editor_registered = [] {
    // Runs during static initialisation and assigns the creator unconditionally, so whoever
    // assigns the same key last provides the panel.
    RecipyWindowFactory::instance().creators()[RecipeWindow::UCSEditor] = [] { return new UCSEditorPanel(); };
    return true;
}();

// Multiply to show an angle, divide to read one: pi/2 radians is 90 in the field.
constexpr double degrees_per_radian = 180.0 / M_PI;
} // namespace

UCSEditorPanel::UCSEditorPanel(QWidget* parent)
    : IBaseRecipyWidget(parent)
    , m_current(new QLabel(this))
    , m_note(new QLabel(this))
    , m_name(new QLineEdit(this))
    , m_origin(new ucs_origin_field(this))
    , m_pose(new QPushButton(tr("Pose…"), this))
    , m_new(new QPushButton(tr("New UCS"), this))
    , m_apply(new QPushButton(tr("Apply"), this))
    , m_cancel(new QPushButton(tr("Cancel"), this))
{
    setObjectName(QStringLiteral("UCSEditorPanel"));
    setWindowTitle(tr("UCS editor"));
    m_current->setObjectName(QStringLiteral("currentUcs"));
    m_note->setObjectName(QStringLiteral("ucsNote"));
    m_note->setWordWrap(true);
    m_name->setObjectName(QStringLiteral("ucsName"));
    m_origin->setObjectName(QStringLiteral("ucsOrigin"));
    m_pose->setObjectName(QStringLiteral("ucsPose"));
    m_pose->setToolTip(tr("Enter the pose as roll, pitch and heading"));
    m_new->setObjectName(QStringLiteral("newUcs"));
    m_new->setToolTip(tr("A new UCS where the current one is; it becomes the current UCS"));
    m_apply->setObjectName(QStringLiteral("applyUcs"));
    m_cancel->setObjectName(QStringLiteral("cancelUcs"));

    auto* form = new QFormLayout;
    form->addRow(tr("Current UCS"), m_current);
    form->addRow(tr("Name"), m_name);
    form->addRow(tr("Origin (global)"), m_origin);
    const char* axes[] = { QT_TR_NOOP("Rotation about X"), QT_TR_NOOP("Rotation about Y"), QT_TR_NOOP("Rotation about Z") };
    // Index 0, 1, 2 stands for x, y, z here and in the vectors of anglesOf and rotationOf; the
    // order must stay the same in all three.
    for (int i = 0; i < 3; ++i) {
        m_angles[i] = new QDoubleSpinBox(this);
        m_angles[i]->setObjectName(QStringLiteral("ucsAngle%1").arg(QLatin1Char("XYZ"[i])));
        m_angles[i]->setRange(-360.0, 360.0);
        // The field rounds to four decimals, so a rotation that passes through it can change by up
        // to 0.00005 degrees per angle.
        m_angles[i]->setDecimals(4);
        m_angles[i]->setSuffix(QStringLiteral(" °"));
        // Stepping past 360 continues at -360, which is the same rotation.
        m_angles[i]->setWrapping(true);
        form->addRow(tr(axes[i]), m_angles[i]);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_new);
    buttons->addWidget(m_pose);
    buttons->addStretch(1);
    buttons->addWidget(m_apply);
    buttons->addWidget(m_cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_note);
    layout->addLayout(buttons);
    layout->addStretch(1);

    connect(m_apply, &QPushButton::clicked, this, &UCSEditorPanel::apply);
    connect(m_cancel, &QPushButton::clicked, this, &UCSEditorPanel::cancel);
    connect(m_new, &QPushButton::clicked, this, &UCSEditorPanel::createUcs);
    connect(m_pose, &QPushButton::clicked, this, &UCSEditorPanel::editPose);
    if (TreeItemModel* tree = model()) {
        // A guarded pointer: once this tree is destroyed it reads null and model() asks the
        // controller instead.
        m_model = tree;
        // Another current UCS, or a change made elsewhere, is shown at once.
        connect(tree, &TreeItemModel::ucs_changed, this, [this] {
            if (!m_applying)
                showCurrent();
        });
        connect(tree, &TreeItemModel::projectLoaded, this, &UCSEditorPanel::showCurrent);
        connect(tree, &TreeItemModel::projectClosed, this, &UCSEditorPanel::showCurrent);
    }
    // The refill comes from the UCS, not from the fields, so a change of units also drops entries
    // not yet applied.
    connect(UnitsOfMeasure::instance(), &UnitsOfMeasure::unitsOfMeasureChanged, this, &UCSEditorPanel::showCurrent);
    showCurrent();
}

UCSEditorPanel::~UCSEditorPanel() = default;

TreeItemModel* UCSEditorPanel::model() const
{
    if (m_model)
        return m_model;
    const Lum3Controller* controller = Lum3Controller::instance();
    zk::WorkspaceManager* manager = controller ? controller->workspaceManager() : nullptr;
    return manager ? manager->projectHierarchy() : nullptr;
}

// With R = Rz * Ry * Rx the element (2,0) is -sin y, so -0.5 there gives y = 30 degrees. The
// arcsine keeps y within -90 to 90: a typed (0, 120, 0) comes back as 180, 60, 180, up to the sign
// of the 180s, which is the same rotation.
Eigen::Vector3d UCSEditorPanel::anglesOf(const Eigen::Matrix3d& r)
{
    // Rounding can push the element just past 1, where asin would return NaN; hence the clamp.
    const double y = std::asin(std::clamp(-r(2, 0), -1.0, 1.0));
    double x = 0.0;
    double z = 0.0;
    // The other four elements carry the factor cos y, which vanishes near 90 degrees and would
    // leave atan2 with noise. There only the difference or sum of x and z is defined, so x stays
    // 0: angles of 30, 90, 50 come back as 0, 90, 20.
    if (std::abs(r(2, 0)) < 1.0 - 1e-12) {
        x = std::atan2(r(2, 1), r(2, 2));
        z = std::atan2(r(1, 0), r(0, 0));
    } else {
        // Gimbal lock: the rotation about z takes it all.
        z = std::atan2(-r(0, 1), r(1, 1));
    }
    return { x, y, z };
}

// The rightmost factor acts first, so the turn about x comes before y and z, each about the fixed
// axes. anglesOf relies on this very order.
Eigen::Matrix3d UCSEditorPanel::rotationOf(const Eigen::Vector3d& a)
{
    return (Eigen::AngleAxisd(a.z(), Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(a.y(), Eigen::Vector3d::UnitY())
        * Eigen::AngleAxisd(a.x(), Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

// The linear part is rebuilt from the angles alone, so the result is a pure rotation plus the
// origin; a scale in a pose given to setEnteredPose is not carried over.
Eigen::Affine3d UCSEditorPanel::enteredPose() const
{
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    const Eigen::Vector3d angles(m_angles[0]->value(), m_angles[1]->value(), m_angles[2]->value());
    pose.linear() = rotationOf(angles / degrees_per_radian);
    pose.translation() = m_origin->actualXYZ();
    return pose;
}

// Changes the fields only; the UCS keeps its pose until apply runs.
void UCSEditorPanel::setEnteredPose(const Eigen::Affine3d& pose)
{
    m_origin->setActualCoordinates(pose.translation());
    const Eigen::Vector3d angles = anglesOf(pose.linear()) * degrees_per_radian;
    for (int i = 0; i < 3; ++i)
        m_angles[i]->setValue(angles[i]);
}

void UCSEditorPanel::showCurrent()
{
    TreeItemModel* tree = model();
    m_ucs = tree ? tree->get_current_ucs() : nullptr;
    // A non-null m_ucs implies a tree, so the order of these tests keeps tree from being
    // dereferenced when null.
    const bool editable = m_ucs && m_ucs != tree->gcs() && m_ucs->getUCS();
    m_current->setText(m_ucs ? m_ucs->name() : tr("none"));
    m_name->setText(m_ucs ? m_ucs->name() : QString());
    setEnteredPose(m_ucs && m_ucs->getUCS() ? m_ucs->getUCS()->safeGetGlobalModelViewMatrix() : Eigen::Affine3d::Identity());
    m_name->setReadOnly(!editable);
    m_origin->setReadOnlyInputField(!editable);
    for (QDoubleSpinBox* angle : m_angles)
        angle->setReadOnly(!editable);
    m_pose->setEnabled(editable);
    m_apply->setEnabled(editable);
    // Needs only a project: a new UCS can also start from the global frame, which is not editable
    // itself.
    m_new->setEnabled(tree != nullptr);
    m_note->setText(editable ? QString()
                             : tr("The global coordinate system cannot be changed. \"New UCS\" makes one that can."));
}

// Repeats the tests behind the Apply button's enabled state, because callers can also reach this
// method without the button.
bool UCSEditorPanel::apply()
{
    TreeItemModel* tree = model();
    if (!tree || !m_ucs || m_ucs == tree->gcs() || !m_ucs->getUCS())
        return false;
    const QString name = m_name->text().trimmed();
    // A name of blanks counts as empty. The old name returns to its field, while the entered
    // origin and angles stay for another try.
    if (name.isEmpty()) {
        MW_LOG(user_warning, "{}", tr("A UCS needs a name.").toStdString());
        m_name->setText(m_ucs->name());
        return false;
    }
    // Read and checked before the first write, so a pose with NaN or infinity leaves the name and
    // the frame as they were.
    const Eigen::Affine3d pose = enteredPose();
    if (!pose.matrix().allFinite())
        return false;
    UCSItem* item = m_ucs;
    // Set until ucs_changed has been delivered; the panel's own handler would otherwise call
    // showCurrent in the middle of the change.
    m_applying = true;
    item->setName(name);
    item->getUCS()->safeSetGlobalModelViewMatrix(pose);
    item->set_dirty_geometry(true);
    tree->setProjectModified(true);
    // The view and everything that works in the current UCS take it from here.
    Q_EMIT tree->ucs_changed(item);
    m_applying = false;
    MW_LOG(info, "UCS {} now at ({}, {}, {})", name.toStdString(), pose.translation().x(), pose.translation().y(),
        pose.translation().z());
    if (auto* window = qobject_cast<HostMainWindow*>(
            Lum3Controller::instance() ? Lum3Controller::instance()->activeMainWindow() : nullptr))
        window->updateGlScene();
    // Catches up on the refill held back above and shows the angles as anglesOf normalises them.
    showCurrent();
    return true;
}

void UCSEditorPanel::cancel()
{
    // Refilled before closing, so that dropped entries do not show up again when the panel is next
    // used.
    showCurrent();
    closeRecipyWindow();
}

void UCSEditorPanel::recipyWindowClosing()
{
    // Unapplied entries are dropped.
    showCurrent();
}

// The new frame gets its pose before it enters the tree, and its standard name before it becomes
// current, so the fields show both at once. Without a current UCS it keeps the pose of a default
// UCS.
UCSItem* UCSEditorPanel::createUcs()
{
    TreeItemModel* tree = model();
    if (!tree)
        return nullptr;
    const UCSItem* from = tree->get_current_ucs();
    auto* frame = new UCS();
    if (from && from->getUCS())
        frame->safeSetGlobalModelViewMatrix(from->getUCS()->safeGetGlobalModelViewMatrix());
    auto* item = qobject_cast<UCSItem*>(tree->addItem(frame));
    if (!item)
        return nullptr;
    tree->setStandardName(item);
    item->setDrawCoordinateFrame(true);
    tree->set_current_ucs(item);
    showCurrent();
    // Must follow showCurrent, since setting the text clears the selection; typing then replaces
    // the proposed name.
    m_name->setFocus();
    m_name->selectAll();
    return item;
}

bool UCSEditorPanel::itemAccepted()
{
    const Lum3Controller* controller = Lum3Controller::instance();
    TreeItemModel* tree = model();
    if (!controller || !tree)
        return false;
    // The first UCS in the selection wins and the rest are ignored; a selection without one
    // changes nothing.
    for (TreeItem* item : controller->workspaceManager()->projectSelectionModel()->selectedItems()) {
        if (auto* ucs = qobject_cast<UCSItem*>(item)) {
            tree->set_current_ucs(ucs);
            showCurrent();
            return true;
        }
    }
    return false;
}

void UCSEditorPanel::editPose()
{
    // Starts from the fields, including entries not yet applied, and returns to the fields only.
    // Rejecting the dialog leaves them alone.
    EulerDialog dialog(0, this);
    dialog.setTransform(enteredPose());
    if (dialog.exec() == QDialog::Accepted)
        setEnteredPose(dialog.getTransform());
}
