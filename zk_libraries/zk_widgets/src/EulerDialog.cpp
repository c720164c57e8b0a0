/*
 * Runs two dialogs that show a transform as editable numbers and build it back from them: one as
 * three angles in one of six rotation orders, the other as an axis and an angle. The fields hold
 * metres and degrees, the calculations use radians. setTransform() fills the fields, a text change
 * runs validate(), which marks what does not read and switches the OK button, and getTransform()
 * parses the fields again. The order number ties together euler_orders, the formula texts and
 * rotation_order_map(), which have to list the orders alike.
 */
#include "EulerDialog.h"

#include "W5StyledWidgets.h"
#include "pose_text_formats.h"

#include <zk_math/constants.hpp>
#include <zk_utils/release_assert.hpp>

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace {

using zk::math::constd;

// The rotation matrix is the product of the turns about a, b and c in this order, so a vector is
// turned about c first. parity is +1 when a, b, c is a cyclic shift of X, Y, Z and -1 otherwise;
// it corrects the signs in decompose_rotation().
struct order_axes
{
    int a, b, c; // X 0, Y 1, Z 2
    int parity;
};

constexpr std::array<order_axes, 6> euler_orders { {
    { 0, 1, 2, +1 }, // XYZ
    { 0, 2, 1, -1 }, // XZY
    { 1, 0, 2, -1 }, // YXZ
    { 1, 2, 0, +1 }, // YZX
    { 2, 0, 1, +1 }, // ZXY
    { 2, 1, 0, -1 }, // ZYX
} };

const order_axes& axes_of(int order)
{
    // Some callers use this function for the check alone, before they index another table or
    // accept an order.
    ZK_RELEASE_ASSERT(order >= 0 && order < 6, zk::utils::assertion_kind::precondition);
    return euler_orders[static_cast<std::size_t>(order)];
}

Eigen::Vector3d unit_axis(int axis)
{
    return Eigen::Vector3d::Unit(axis);
}

// Angles indexed by axis (roll about X, pitch about Y, heading about Z), in radians.
Eigen::Affine3d compose_transform(
    const Eigen::Vector3d& t, double roll, double pitch, double heading, int order)
{
    const order_axes& o = axes_of(order);
    const std::array<double, 3> angle { roll, pitch, heading };
    // The angles are looked up by axis number, so each turn gets its own angle whatever the order:
    // order 4 (ZXY) multiplies heading, roll and pitch in that sequence.
    const Eigen::Quaterniond q = Eigen::AngleAxisd(angle[o.a], unit_axis(o.a))
        * Eigen::AngleAxisd(angle[o.b], unit_axis(o.b)) * Eigen::AngleAxisd(angle[o.c], unit_axis(o.c));
    Eigen::Affine3d result = Eigen::Affine3d::Identity();
    result.linear() = q.toRotationMatrix();
    result.translation() = t;
    return result;
}

// (heading, pitch, roll) in radians of the nearest rotation of the transform's 3 × 3 block.
Eigen::Vector3d decompose_rotation(const Eigen::Affine3d& transform, int order)
{
    const order_axes& o = axes_of(order);
    const Eigen::Matrix3d r = transform.rotation();
    const int i = o.a, j = o.b, k = o.c;
    const double s = o.parity;
    // The absolute cosine of the middle angle. Up to sign, r(i, i) and r(i, j) are the cosine and
    // sine of the last angle times it, and r(k, k) and r(j, k) the same for the first angle, so
    // the four squares add up to twice its square.
    const double cb
        = std::sqrt((r(i, i) * r(i, i) + r(i, j) * r(i, j) + r(j, k) * r(j, k) + r(k, k) * r(k, k)) / 2);
    std::array<double, 3> angle {};
    // As cb is not negative, the middle angle lies within ±90°. In order XYZ a pitch of 100° with
    // no roll or heading therefore comes back as 80° with roll and heading of half a turn each,
    // which is the same rotation.
    angle[o.b] = std::atan2(s * r(i, k), cb);
    // Below this the entries divided in the two lines that follow are rounding noise, and their
    // ratios would give arbitrary angles. Above it cb is a common factor of both arguments and
    // does not change the result.
    if (cb > 4 * std::numeric_limits<double>::epsilon()) {
        angle[o.a] = std::atan2(-s * r(j, k), r(k, k));
        angle[o.c] = std::atan2(-s * r(i, j), r(i, i));
    } else {
        // Gimbal lock: the whole turn about the shared axis goes to the first axis.
        angle[o.c] = 0;
        // Only the sum or the difference of the outer angles is left in the matrix here. Order XYZ
        // with roll 20°, pitch 90° and heading 10° gives roll 30° and heading 0°; with pitch -90°
        // it gives roll 10°.
        if (s * r(i, k) > 0) {
            angle[o.a] = std::atan2(r(j, i) + s * r(k, j), r(j, j) - s * r(k, i));
        } else {
            angle[o.a] = std::atan2(s * (r(k, j) - s * r(j, i)), r(j, j) + s * r(k, i));
        }
    }
    // The array is indexed by axis while the result starts with the heading, hence the reversal.
    return { angle[2], angle[1], angle[0] };
}

QString formula_text(int order)
{
    // The macro only marks the texts for translation; the lookup happens at the return. The rows
    // have to follow euler_orders.
    static const char* const formulas[6] = {
        QT_TRANSLATE_NOOP("EulerDialog", "v' = Rx*Ry*Rz*v + T"),
        QT_TRANSLATE_NOOP("EulerDialog", "v' = Rx*Rz*Ry*v + T"),
        QT_TRANSLATE_NOOP("EulerDialog", "v' = Ry*Rx*Rz*v + T"),
        QT_TRANSLATE_NOOP("EulerDialog", "v' = Ry*Rz*Rx*v + T"),
        QT_TRANSLATE_NOOP("EulerDialog", "v' = Rz*Rx*Ry*v + T"),
        QT_TRANSLATE_NOOP("EulerDialog", "v' = Rz*Ry*Rx*v + T"),
    };
    // Called for its range check: an order outside 0 to 5 has to stop here, before it indexes
    // formulas.
    axes_of(order);
    return QCoreApplication::translate("EulerDialog", formulas[order]);
}

QLineEdit* pose_field(QWidget* parent, const char* name)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

QLabel* pose_label(QWidget* parent, const char* name, const QString& text, QLineEdit* buddy)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    // If the label text holds a mnemonic, its key moves the focus to this field.
    label->setBuddy(buddy);
    return label;
}

// Reads a field; an unreadable one is marked and leaves `all` false.
double pose_field_value(QLineEdit* edit, bool& all)
{
    const std::optional<double> v = zk::pose_text::read_interface_number(edit->text());
    zk::pose_text::mark_unreadable(edit, !v);
    // The flag is only ever turned off here, so one variable can run through a series of calls and
    // tell at the end whether all the fields read. The 0.0 returned for an unreadable field is no
    // entry of the user.
    all = all && v.has_value();
    return v.value_or(0.0);
}

// Returns the row without a parent, for the caller to add to a layout that takes it over; the
// buttons belong to the dialog. ok and cancel are set on return, and validate() needs the first of
// them.
QHBoxLayout* ok_cancel_row(QDialog* dialog, QPushButton*& ok, QPushButton*& cancel, const char* context)
{
    auto* row = new QHBoxLayout();
    row->setObjectName(QStringLiteral("hboxLayout"));
    row->setSpacing(6);
    row->setContentsMargins(0, 0, 0, 0);
    // The expanding spacer comes first and pushes both buttons to the right.
    row->addItem(new QSpacerItem(131, 31, QSizePolicy::Expanding, QSizePolicy::Minimum));
    ok = new QPushButton(QCoreApplication::translate(context, "OK"), dialog);
    ok->setObjectName(QStringLiteral("okButton"));
    cancel = new QPushButton(QCoreApplication::translate(context, "Cancel"), dialog);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    row->addWidget(ok);
    row->addWidget(cancel);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    return row;
}

QVBoxLayout* dialog_box_layout(QDialog* dialog)
{
    // With the dialog as its parent the layout installs itself as the top-level one.
    auto* box = new QVBoxLayout(dialog);
    box->setObjectName(QStringLiteral("vboxLayout"));
    box->setSpacing(6);
    box->setContentsMargins(9, 9, 9, 9);
    return box;
}

QGridLayout* field_grid()
{
    // Has no parent until the caller adds it to the outer box, which then owns it.
    auto* grid = new QGridLayout();
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->setSpacing(6);
    grid->setContentsMargins(0, 0, 0, 0);
    return grid;
}

} // namespace

QMap<QString, int> rotation_order_map()
{
    // The keys are translated names, so the map is sorted by them and not by number. If a
    // translation used one name twice, only the later order would remain.
    QMap<QString, int> map;
    map.insert(QCoreApplication::translate("EulerDialog", "XYZ"), 0);
    map.insert(QCoreApplication::translate("EulerDialog", "XZY"), 1);
    map.insert(QCoreApplication::translate("EulerDialog", "YXZ"), 2);
    map.insert(QCoreApplication::translate("EulerDialog", "YZX"), 3);
    map.insert(QCoreApplication::translate("EulerDialog", "ZXY"), 4);
    map.insert(QCoreApplication::translate("EulerDialog", "ZYX"), 5);
    return map;
}

// Plain pointers to widgets that the dialog owns as their parent; destroying the form deletes none
// of them.
struct EulerDialog::Form
{
    QLineEdit* editRoll;
    QLineEdit* editPitch;
    QLineEdit* editHeading;
    QLineEdit* editTx;
    QLineEdit* editTy;
    QLineEdit* editTz;
    W5EmphasisLabel* formula_label;
    QPushButton* okButton;
    QPushButton* cancelButton;
};

EulerDialog::EulerDialog(int rotationOrder, QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Form>())
    , m_order(rotationOrder)
{
    // Stops a bad order before any widget is built, instead of later in setTransform() or
    // getTransform().
    axes_of(rotationOrder);
    setObjectName(QStringLiteral("EulerDialogClass"));
    const char* context = "EulerDialogClass";
    setWindowTitle(QCoreApplication::translate(context, "Euler angles"));
    resize(492, 159);
    QVBoxLayout* box = dialog_box_layout(this);
    QGridLayout* grid = field_grid();
    ui->editRoll = pose_field(this, "editRoll");
    ui->editPitch = pose_field(this, "editPitch");
    ui->editHeading = pose_field(this, "editHeading");
    ui->editTx = pose_field(this, "editTx");
    ui->editTy = pose_field(this, "editTy");
    ui->editTz = pose_field(this, "editTz");
    grid->addWidget(pose_label(this, "label_3",
                        QCoreApplication::translate(context, "Roll (rotation about X) [deg]"), ui->editRoll),
        0, 0);
    grid->addWidget(ui->editRoll, 0, 1);
    grid->addWidget(
        pose_label(this, "label_4", QCoreApplication::translate(context, "Tx [m]"), ui->editTx), 0, 2);
    grid->addWidget(ui->editTx, 0, 3);
    grid->addWidget(
        pose_label(this, "label", QCoreApplication::translate(context, "Pitch (rotation about Y) [deg]"),
            ui->editPitch),
        2, 0);
    grid->addWidget(ui->editPitch, 2, 1);
    grid->addWidget(
        pose_label(this, "label_5", QCoreApplication::translate(context, "Ty [m]"), ui->editTy), 2, 2);
    grid->addWidget(ui->editTy, 2, 3);
    grid->addWidget(
        pose_label(this, "label_2", QCoreApplication::translate(context, "Heading (rotation about Z) [deg]"),
            ui->editHeading),
        3, 0);
    grid->addWidget(ui->editHeading, 3, 1);
    grid->addWidget(
        pose_label(this, "label_6", QCoreApplication::translate(context, "Tz [m]"), ui->editTz), 3, 2);
    grid->addWidget(ui->editTz, 3, 3);
    box->addLayout(grid);
    ui->formula_label = new W5EmphasisLabel(this);
    ui->formula_label->setObjectName(QStringLiteral("formula_label"));
    ui->formula_label->setAlignment(Qt::AlignCenter);
    ui->formula_label->setText(
        tr("To transform a vector v, apply the formula %1").arg(formula_text(rotationOrder)));
    box->addWidget(ui->formula_label);
    box->addLayout(ok_cancel_row(this, ui->okButton, ui->cancelButton, context));
    // Each call places the second widget after the first, so the chain is built in sequence: OK,
    // Cancel, the three angles, then the translation.
    setTabOrder(ui->okButton, ui->cancelButton);
    setTabOrder(ui->cancelButton, ui->editRoll);
    setTabOrder(ui->editRoll, ui->editPitch);
    setTabOrder(ui->editPitch, ui->editHeading);
    setTabOrder(ui->editHeading, ui->editTx);
    setTabOrder(ui->editTx, ui->editTy);
    setTabOrder(ui->editTy, ui->editTz);
    for (QLineEdit* edit :
        { ui->editRoll, ui->editPitch, ui->editHeading, ui->editTx, ui->editTy, ui->editTz }) {
        // Connected once all the widgets exist, since validate() touches each field and the OK
        // button.
        connect(edit, &QLineEdit::textChanged, this, &EulerDialog::validate);
    }
    // The signals report later edits only, so the OK button gets its first state here.
    validate();
}

// Defined here, where Form is a complete type, because the unique_ptr has to delete it.
EulerDialog::~EulerDialog() = default;

void EulerDialog::validate()
{
    bool all = true;
    // The loop goes on after an unreadable field so that each field gets or loses its mark.
    for (QLineEdit* edit :
        { ui->editRoll, ui->editPitch, ui->editHeading, ui->editTx, ui->editTy, ui->editTz }) {
        pose_field_value(edit, all);
    }
    ui->okButton->setEnabled(all);
}

void EulerDialog::setTransform(const Eigen::Affine3d& transform)
{
    // Only rotation and translation reach the fields: a scale or shear in the transform is
    // dropped, and getTransform() cannot give it back. The vector runs heading, pitch, roll, so
    // the roll is element 2.
    const Eigen::Vector3d hpr = decompose_rotation(transform, m_order);
    using zk::pose_text::show_interface_number;
    show_interface_number(ui->editRoll, hpr[2] * constd::RAD_TO_DEG);
    show_interface_number(ui->editPitch, hpr[1] * constd::RAD_TO_DEG);
    show_interface_number(ui->editHeading, hpr[0] * constd::RAD_TO_DEG);
    show_interface_number(ui->editTx, transform.translation().x());
    show_interface_number(ui->editTy, transform.translation().y());
    show_interface_number(ui->editTz, transform.translation().z());
}

Eigen::Affine3d EulerDialog::getTransform() const
{
    // The flag is not passed on. An unreadable field counts as 0, so the result matches the
    // entries only while validate() leaves the OK button enabled.
    bool all = true;
    // C++ leaves the order of evaluating these arguments open, which does not matter as each call
    // reads a field of its own.
    const Eigen::Vector3d t(pose_field_value(ui->editTx, all), pose_field_value(ui->editTy, all),
        pose_field_value(ui->editTz, all));
    return compose_transform(t, pose_field_value(ui->editRoll, all) * constd::DEG_TO_RAD,
        pose_field_value(ui->editPitch, all) * constd::DEG_TO_RAD,
        pose_field_value(ui->editHeading, all) * constd::DEG_TO_RAD, m_order);
}

struct AxisAngleDialog::Form
{
    QLineEdit* editAxisX;
    QLineEdit* editAxisY;
    QLineEdit* editAxisZ;
    QLineEdit* editAxisAngle;
    QLineEdit* editTx;
    QLineEdit* editTy;
    QLineEdit* editTz;
    QPushButton* okButton;
    QPushButton* cancelButton;
};

AxisAngleDialog::AxisAngleDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Form>())
{
    setObjectName(QStringLiteral("AxisAngleDialogClass"));
    const char* context = "AxisAngleDialogClass";
    setWindowTitle(QCoreApplication::translate(context, "Axis, angle (Rodrigues quaternion)"));
    resize(577, 184);
    QVBoxLayout* box = dialog_box_layout(this);
    QGridLayout* grid = field_grid();
    ui->editAxisX = pose_field(this, "editAxisX");
    ui->editAxisY = pose_field(this, "editAxisY");
    ui->editAxisZ = pose_field(this, "editAxisZ");
    ui->editAxisAngle = pose_field(this, "editAxisAngle");
    ui->editTx = pose_field(this, "editTx");
    ui->editTy = pose_field(this, "editTy");
    ui->editTz = pose_field(this, "editTz");
    grid->addWidget(
        pose_label(this, "label_7", QCoreApplication::translate(context, "X dir"), ui->editAxisX), 0, 0);
    grid->addWidget(ui->editAxisX, 0, 1);
    grid->addWidget(
        pose_label(this, "label_8", QCoreApplication::translate(context, "Tx [m]"), ui->editTx), 0, 2);
    grid->addWidget(ui->editTx, 0, 3);
    grid->addWidget(
        pose_label(this, "label_12", QCoreApplication::translate(context, "Y dir"), ui->editAxisY), 1, 0);
    grid->addWidget(ui->editAxisY, 1, 1);
    grid->addWidget(
        pose_label(this, "label_11", QCoreApplication::translate(context, "Ty [m]"), ui->editTy), 1, 2);
    grid->addWidget(ui->editTy, 1, 3);
    grid->addWidget(
        pose_label(this, "label_9", QCoreApplication::translate(context, "Z dir"), ui->editAxisZ), 2, 0);
    grid->addWidget(ui->editAxisZ, 2, 1);
    grid->addWidget(
        pose_label(this, "label_10", QCoreApplication::translate(context, "Tz [m]"), ui->editTz), 2, 2);
    grid->addWidget(ui->editTz, 2, 3);
    grid->addWidget(
        pose_label(this, "label_13", QCoreApplication::translate(context, "Angle [deg]"), ui->editAxisAngle),
        3, 0);
    grid->addWidget(ui->editAxisAngle, 3, 1);
    box->addLayout(grid);
    // Takes up spare height, so the fields stay together above it.
    box->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    box->addLayout(ok_cancel_row(this, ui->okButton, ui->cancelButton, context));
    setTabOrder(ui->okButton, ui->cancelButton);
    setTabOrder(ui->cancelButton, ui->editAxisX);
    setTabOrder(ui->editAxisX, ui->editAxisY);
    setTabOrder(ui->editAxisY, ui->editAxisZ);
    setTabOrder(ui->editAxisZ, ui->editAxisAngle);
    setTabOrder(ui->editAxisAngle, ui->editTx);
    setTabOrder(ui->editTx, ui->editTy);
    setTabOrder(ui->editTy, ui->editTz);
    for (QLineEdit* edit : { ui->editAxisX, ui->editAxisY, ui->editAxisZ, ui->editAxisAngle, ui->editTx,
             ui->editTy, ui->editTz }) {
        connect(edit, &QLineEdit::textChanged, this, &AxisAngleDialog::validate);
    }
    validate();
}

AxisAngleDialog::~AxisAngleDialog() = default;

namespace {

// The entered axis, unit length; nothing when a field does not read or the axis is zero.
std::optional<Eigen::Vector3d> entered_axis(QLineEdit* x, QLineEdit* y, QLineEdit* z, bool& all)
{
    // The flag has to come in true: a false left by an earlier field would end the function below
    // even when the axis itself reads. Both callers therefore read the axis before the other
    // fields.
    const Eigen::Vector3d axis(pose_field_value(x, all), pose_field_value(y, all), pose_field_value(z, all));
    if (!all) {
        return std::nullopt;
    }
    // The stable norm: a tiny axis such as (0, 1e-300, 0) squares to 0 and would look like none.
    const double n = axis.stableNorm();
    // Written as !(n > 0) so that a NaN is refused like a zero; an infinite length could not be
    // divided out either.
    const bool zero = !(n > 0) || !std::isfinite(n);
    for (QLineEdit* edit : { x, y, z }) {
        // Reached only when all three fields read, so it marks them together for a zero axis and
        // clears the marks once the axis is usable.
        zk::pose_text::mark_unreadable(edit, zero);
    }
    if (zero) {
        all = false;
        return std::nullopt;
    }
    // An entry of (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8).
    return Eigen::Vector3d(axis / n);
}

} // namespace

void AxisAngleDialog::validate()
{
    bool all = true;
    // The vector is dropped; validation needs only the marks and the flag.
    entered_axis(ui->editAxisX, ui->editAxisY, ui->editAxisZ, all);
    for (QLineEdit* edit : { ui->editAxisAngle, ui->editTx, ui->editTy, ui->editTz }) {
        pose_field_value(edit, all);
    }
    ui->okButton->setEnabled(all);
}

void AxisAngleDialog::setTransform(const Eigen::Affine3d& transform)
{
    // A quaternion can hold a rotation but no scale or shear, so rotation() takes those out of the
    // matrix first.
    const Eigen::Quaterniond q(Eigen::Matrix3d(transform.rotation()));
    const Eigen::AngleAxisd aa(q);
    Eigen::Vector3d axis = aa.axis();
    double angle = aa.angle();
    // A transform without rotation has no axis of its own. X with angle 0 is shown then, so that
    // validate() does not find a zero axis.
    if (!(angle != 0) || !axis.allFinite()) {
        axis = Eigen::Vector3d::UnitX();
        angle = 0;
    }
    using zk::pose_text::show_interface_number;
    show_interface_number(ui->editAxisX, axis.x());
    show_interface_number(ui->editAxisY, axis.y());
    show_interface_number(ui->editAxisZ, axis.z());
    show_interface_number(ui->editAxisAngle, angle * constd::RAD_TO_DEG);
    show_interface_number(ui->editTx, transform.translation().x());
    show_interface_number(ui->editTy, transform.translation().y());
    show_interface_number(ui->editTz, transform.translation().z());
}

Eigen::Affine3d AxisAngleDialog::getTransform() const
{
    bool all = true;
    // Without a usable axis X takes its place while the entered angle still applies. As in the
    // Euler dialog the flag goes no further, so the caller has to rely on the OK button.
    const Eigen::Vector3d axis
        = entered_axis(ui->editAxisX, ui->editAxisY, ui->editAxisZ, all).value_or(Eigen::Vector3d::UnitX());
    const double angle = pose_field_value(ui->editAxisAngle, all) * constd::DEG_TO_RAD;
    Eigen::Affine3d result = Eigen::Affine3d::Identity();
    // AngleAxisd expects a unit axis, which entered_axis() provides: (0, 0, 2) with 90° becomes
    // (0, 0, 1) and turns X into Y. An axis of another length would not give a rotation matrix.
    result.linear() = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
    result.translation() = Eigen::Vector3d(pose_field_value(ui->editTx, all),
        pose_field_value(ui->editTy, all), pose_field_value(ui->editTz, all));
    return result;
}
