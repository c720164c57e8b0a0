/*
 * Edits a pose as a 4 × 4 table of numbers plus a global offset. The table and the offset widget
 * hold the working state, while m_pose holds the last pose set, picked or committed. setPoseUI
 * writes a pose into the widgets and getPoseFromUI reads one back; the matrix operations write
 * their results through setLocalMatrix, which uses both. Edits reach m_pose through Commit, and
 * Revert shows m_pose again. After each write or cell edit updateCommit decides which buttons may
 * be used.
 */
#include "Matrix4Dialog.h"

#include "EulerDialog.h"
#include "OffsetWidget.h"
#include "W5Widgets.h"
#include "parse_pose_from_text.h"
#include "pose_text_formats.h"

#include <Eigen/LU>

#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

// Plain pointers to objects that Qt parents own and delete. All but offsetWidget are unset until
// build_matrix_form has run, so nothing may read them earlier.
struct Matrix4Dialog::Form
{
    QComboBox* comboPosename;
    QGroupBox* groupTransform;
    QPushButton* postMultButton;
    QTableWidget* tableMatrix;
    QPushButton* preMultButton;
    QPushButton* copyButton;
    QPushButton* pasteButton;
    QPushButton* copyTranslationButton;
    QPushButton* pasteTranslationButton;
    QComboBox* rotation_order_box;
    QPushButton* eulerButton;
    QPushButton* axisAngleButton;
    QPushButton* zeroButton;
    QPushButton* invertButton;
    QPushButton* identityButton;
    QPushButton* transposeButton;
    QVBoxLayout* GCSlayout;
    QPushButton* commitButton;
    QPushButton* revertButton;
    OffsetWidget* offsetWidget = nullptr;
};

namespace {

// Must match the context written out in the QT_TRANSLATE_NOOP calls, or their texts are not found
// at run time.
const char* const matrix_form_context = "Matrix4DialogClass";

// The text is translated here at run time. The object name is more than a label:
// connectSlotsByName uses it to pair copyButton with on_copyButton_clicked, so renaming a button
// cuts its connection.
QPushButton* matrix_button(QWidget* parent, const char* name, const char* text)
{
    auto* button = new QPushButton(QCoreApplication::translate(matrix_form_context, text), parent);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

// The affine product A · B: bottom rows of the factors are not used.
Eigen::Matrix4d affine_product(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
{
    // Starting from identity fixes the bottom row at 0 0 0 1. Along one axis, with A scaling by 2
    // and moving by 1 and B moving by 3, the result scales by 2 and moves by 2 · 3 + 1 = 7.
    Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
    r.topLeftCorner<3, 3>() = a.topLeftCorner<3, 3>() * b.topLeftCorner<3, 3>();
    r.topRightCorner<3, 1>() = a.topLeftCorner<3, 3>() * b.topRightCorner<3, 1>() + a.topRightCorner<3, 1>();
    return r;
}

// Below this the 3 × 3 block is taken as singular: its inverse would be mostly rounding noise.
constexpr double singular_determinant = 1e-12;

// Runs the parser just for its yes or no; the parsed transform and offset are dropped.
bool holds_registration_transform(const QString& text)
{
    Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign> transform;
    Eigen::Vector3d offset;
    return W5Widgets::getRegistrationTransform(text, transform, offset);
}

void build_matrix_form(Matrix4Dialog* dialog, Matrix4Dialog::Form& ui)
{
    auto* vboxLayout = new QVBoxLayout(dialog);
    vboxLayout->setObjectName(QStringLiteral("vboxLayout"));
    vboxLayout->setSpacing(6);
    vboxLayout->setContentsMargins(9, 9, 9, 9);

    ui.comboPosename = new QComboBox(dialog);
    ui.comboPosename->setObjectName(QStringLiteral("comboPosename"));
    ui.comboPosename->setDuplicatesEnabled(true);
    vboxLayout->addWidget(ui.comboPosename);

    ui.groupTransform
        = new QGroupBox(QCoreApplication::translate(matrix_form_context, "Transform matrix"), dialog);
    ui.groupTransform->setObjectName(QStringLiteral("groupTransform"));
    QWidget* group = ui.groupTransform;
    auto* gridLayout = new QGridLayout(group);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setSpacing(6);
    gridLayout->setContentsMargins(9, 9, 9, 9);
    ui.postMultButton
        = matrix_button(group, "postMultButton", QT_TRANSLATE_NOOP("Matrix4DialogClass", "Post-Multiply..."));
    ui.tableMatrix = new QTableWidget(4, 4, group);
    ui.tableMatrix->setObjectName(QStringLiteral("tableMatrix"));
    ui.tableMatrix->setMinimumSize(300, 100);
    for (int i = 0; i < 4; ++i) {
        ui.tableMatrix->setHorizontalHeaderItem(i, new QTableWidgetItem(QString::number(i)));
        ui.tableMatrix->setVerticalHeaderItem(i, new QTableWidgetItem(QString::number(i)));
    }
    ui.preMultButton
        = matrix_button(group, "preMultButton", QT_TRANSLATE_NOOP("Matrix4DialogClass", "Pre-Multiply..."));
    gridLayout->addWidget(ui.postMultButton, 0, 0);
    gridLayout->addWidget(ui.tableMatrix, 0, 1);
    gridLayout->addWidget(ui.preMultButton, 0, 2);

    auto* gridLayout1 = new QGridLayout();
    gridLayout1->setObjectName(QStringLiteral("gridLayout1"));
    gridLayout1->setSpacing(6);
    gridLayout1->setContentsMargins(0, 0, 0, 0);
    ui.copyButton
        = matrix_button(group, "copyButton", QT_TRANSLATE_NOOP("Matrix4DialogClass", "Copy matrix"));
    ui.pasteButton
        = matrix_button(group, "pasteButton", QT_TRANSLATE_NOOP("Matrix4DialogClass", "Paste matrix"));
    ui.copyTranslationButton = matrix_button(
        group, "copyTranslationButton", QT_TRANSLATE_NOOP("Matrix4DialogClass", "Copy translation"));
    ui.pasteTranslationButton = matrix_button(
        group, "pasteTranslationButton", QT_TRANSLATE_NOOP("Matrix4DialogClass", "Paste translation"));
    gridLayout1->addWidget(ui.copyButton, 0, 0);
    gridLayout1->addWidget(ui.pasteButton, 1, 0);
    gridLayout1->addWidget(ui.copyTranslationButton, 0, 1);
    gridLayout1->addWidget(ui.pasteTranslationButton, 1, 1);
    gridLayout1->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 2, 2, 1);
    auto* horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    ui.rotation_order_box = new QComboBox(group);
    ui.rotation_order_box->setObjectName(QStringLiteral("rotation_order_box"));
    ui.eulerButton
        = matrix_button(group, "eulerButton", QT_TRANSLATE_NOOP("Matrix4DialogClass", "Euler form..."));
    horizontalLayout_2->addWidget(ui.rotation_order_box);
    horizontalLayout_2->addWidget(ui.eulerButton, 1);
    gridLayout1->addLayout(horizontalLayout_2, 0, 4);
    ui.axisAngleButton = matrix_button(
        group, "axisAngleButton", QT_TRANSLATE_NOOP("Matrix4DialogClass", "Axis-angle form..."));
    gridLayout1->addWidget(ui.axisAngleButton, 1, 4, 1, 2);
    gridLayout1->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 6, 2, 1);
    ui.zeroButton = matrix_button(group, "zeroButton", QT_TRANSLATE_NOOP("Matrix4DialogClass", "Zero"));
    ui.invertButton = matrix_button(group, "invertButton", QT_TRANSLATE_NOOP("Matrix4DialogClass", "Invert"));
    ui.identityButton
        = matrix_button(group, "identityButton", QT_TRANSLATE_NOOP("Matrix4DialogClass", "Identity"));
    ui.transposeButton
        = matrix_button(group, "transposeButton", QT_TRANSLATE_NOOP("Matrix4DialogClass", "Transpose"));
    gridLayout1->addWidget(ui.zeroButton, 0, 7);
    gridLayout1->addWidget(ui.invertButton, 1, 7);
    gridLayout1->addWidget(ui.identityButton, 0, 8);
    gridLayout1->addWidget(ui.transposeButton, 1, 8);
    gridLayout->addLayout(gridLayout1, 1, 0, 1, 3);
    vboxLayout->addWidget(ui.groupTransform);

    // Stays empty here; the constructor adds the offset widget as its first item, and
    // showGlobalPos relies on that position.
    ui.GCSlayout = new QVBoxLayout();
    ui.GCSlayout->setObjectName(QStringLiteral("GCSlayout"));
    vboxLayout->addLayout(ui.GCSlayout);

    auto* hboxLayout = new QHBoxLayout();
    hboxLayout->setObjectName(QStringLiteral("hboxLayout"));
    hboxLayout->setSpacing(6);
    hboxLayout->setContentsMargins(0, 0, 0, 0);
    ui.commitButton
        = matrix_button(dialog, "commitButton", QT_TRANSLATE_NOOP("Matrix4DialogClass", "Commit"));
    ui.revertButton
        = matrix_button(dialog, "revertButton", QT_TRANSLATE_NOOP("Matrix4DialogClass", "Revert"));
    hboxLayout->addWidget(ui.commitButton);
    hboxLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    hboxLayout->addWidget(ui.revertButton);
    vboxLayout->addLayout(hboxLayout);

    // setTabOrder links two widgets at a time, so the list is walked in neighbouring pairs: Commit
    // to Revert, Revert to Post-Multiply, and so on, with the table last.
    QWidget* order[] = { ui.commitButton, ui.revertButton, ui.postMultButton, ui.preMultButton, ui.copyButton,
        ui.pasteButton, ui.eulerButton, ui.axisAngleButton, ui.zeroButton, ui.invertButton, ui.identityButton,
        ui.transposeButton, ui.tableMatrix };
    for (std::size_t i = 1; i < std::size(order); ++i) {
        QWidget::setTabOrder(order[i - 1], order[i]);
    }
}

} // namespace

Matrix4Dialog::Matrix4Dialog(QWidget* parent)
    : QDialog(parent, Qt::Tool)
    , HelpAvailable(this)
    , ui(std::make_unique<Form>())
{
    setObjectName(QStringLiteral("Matrix4DialogClass"));
    setWindowTitle(QCoreApplication::translate(matrix_form_context, "Pose"));
    resize(679, 351);
    build_matrix_form(this, *ui);
    ui->tableMatrix->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    ui->tableMatrix->verticalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Needs the finished child widgets, since it matches slots such as on_invertButton_clicked to
    // children by object name. cellChanged does not follow that naming pattern and is connected by
    // hand below.
    QMetaObject::connectSlotsByName(this);
    connect(ui->tableMatrix, &QTableWidget::itemChanged, this, &Matrix4Dialog::cellChanged);

    ui->offsetWidget = new OffsetWidget();
    ui->GCSlayout->addWidget(ui->offsetWidget);

    ui->rotation_order_box->clear();
    const QMap<QString, int> orders = rotation_order_map();
    // QMap iterates in key order, so the names appear sorted. The box holds names only, and
    // on_eulerButton_clicked looks the number up again by the shown text.
    for (auto it = orders.cbegin(); it != orders.cend(); ++it) {
        ui->rotation_order_box->addItem(it.key());
        if (it.value() == 4) {
            ui->rotation_order_box->setCurrentIndex(ui->rotation_order_box->count() - 1);
        }
    }
    ui->comboPosename->hide();
    ui->offsetWidget->hide();
    // Lower than the content needs, as the table alone asks for 100 pixels; the layout's minimum
    // size then sets the real height.
    resize(400, 50);
    // Fills every cell. Until then the cells have no item, which updateCommit counts as
    // unreadable.
    setPose(zk::Pose());
}

Matrix4Dialog::~Matrix4Dialog() = default;

QString Matrix4Dialog::helpSection() const
{
    return QStringLiteral("PoseTransform");
}

void Matrix4Dialog::setPose(zk::Pose pose)
{
    m_pose = pose;
    setPoseUI(m_pose);
}

zk::Pose Matrix4Dialog::getPose() const
{
    return m_pose;
}

void Matrix4Dialog::setPoseList(const QList<PoseItem>& poses, int index)
{
    m_poseList = poses;
    ui->comboPosename->clear();
    for (const PoseItem& item : m_poseList) {
        ui->comboPosename->addItem(item.icon, item.name);
    }
    ui->comboPosename->setCurrentIndex(index >= 0 && index < m_poseList.size() ? index : -1);
    // Setting the index by code does not emit activated, so the slot is called directly. It gets
    // the raw index and falls back to a default pose when that is out of range: with three poses,
    // index 3 leaves the box without a choice and shows a default pose.
    on_comboPosename_activated(index);
}

void Matrix4Dialog::showPoseList(bool show)
{
    ui->comboPosename->setVisible(show);
}

void Matrix4Dialog::showGlobalPos(bool show)
{
    ui->GCSlayout->itemAt(0)->widget()->setVisible(show);
    resize(400, 50);
}

void Matrix4Dialog::setReadOnlyMode()
{
    // Set before updateCommit runs at the end; that method would otherwise enable Commit and the
    // operations again.
    m_readOnly = true;
    for (QPushButton* b : { ui->commitButton, ui->pasteButton, ui->pasteTranslationButton, ui->eulerButton,
             ui->axisAngleButton, ui->zeroButton, ui->invertButton, ui->identityButton, ui->transposeButton,
             ui->postMultButton, ui->preMultButton }) {
        b->setEnabled(false);
    }
    ui->groupTransform->setTitle(tr("Transform matrix - read only mode"));
    ui->tableMatrix->setEditTriggers(QAbstractItemView::NoEditTriggers);
    updateCommit();
}

void Matrix4Dialog::setPoseUI(zk::Pose pose)
{
    setUpdatesEnabled(false);
    {
        // Keeps the sixteen replacements from calling cellChanged one by one on a half-filled
        // table; updateCommit checks the whole result once below.
        const QSignalBlocker blocker(ui->tableMatrix);
        const Eigen::Matrix4d m = pose.getLocalViewMatrix().matrix();
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                // The table takes the new item and deletes the old one, which also removes a red
                // background left by a mistyped value.
                ui->tableMatrix->setItem(
                    r, c, new QTableWidgetItem(zk::pose_text::interface_number(m(r, c))));
            }
        }
    }
    ui->offsetWidget->setOffset(pose.getGlobalReference().getOffset());
    setUpdatesEnabled(true);
    updateCommit();
}

// Values pass through text, so an operation starts from the digits in the cells and not from the
// full precision of the last result. A missing or unreadable cell counts as 0 here; the check for
// such cells lies in updateCommit.
Eigen::Matrix4d Matrix4Dialog::localMatrix() const
{
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const QTableWidgetItem* item = ui->tableMatrix->item(r, c);
            m(r, c) = item ? zk::pose_text::read_interface_number(item->text()).value_or(0.0) : 0.0;
        }
    }
    return m;
}

zk::Pose Matrix4Dialog::getPoseFromUI() const
{
    zk::Pose pose;
    Eigen::Affine3d local;
    // The matrix is assigned whole, so the bottom row comes from the table too and is not forced
    // to 0 0 0 1.
    local.matrix() = localMatrix();
    pose.setLocalViewMatrix(local);
    pose.setGlobalReference(OffsetReference(ui->offsetWidget->getOffset()));
    return pose;
}

// Replaces the matrix but keeps the offset now in the offset widget: the pose is read from the
// widgets first and its local part exchanged. m_pose is untouched, so the change can still be
// reverted.
void Matrix4Dialog::setLocalMatrix(const Eigen::Matrix4d& m)
{
    zk::Pose pose = getPoseFromUI();
    Eigen::Affine3d local;
    local.matrix() = m;
    pose.setLocalViewMatrix(local);
    setPoseUI(pose);
}

// Colouring the cell emits itemChanged again and re-enters this slot. The second pass sets the
// same background, which QTableWidgetItem ignores, and that ends the recursion; a value that
// differed on each pass would not.
void Matrix4Dialog::cellChanged(QTableWidgetItem* item)
{
    const bool unreadable = !zk::pose_text::read_interface_number(item->text());
    if (unreadable) {
        item->setBackground(QColor(255, 176, 176));
    } else {
        item->setData(Qt::BackgroundRole, QVariant());
    }
    updateCommit();
}

// A cell that does not read keeps Commit and every operation that reads the matrix disabled, so no
// mistyped value turns into 0 unnoticed.
void Matrix4Dialog::updateCommit()
{
    bool all = true;
    for (int r = 0; r < 4 && all; ++r) {
        for (int c = 0; c < 4 && all; ++c) {
            const QTableWidgetItem* item = ui->tableMatrix->item(r, c);
            all = item && zk::pose_text::read_interface_number(item->text()).has_value();
        }
    }
    // Copying changes nothing, so it follows the cell check in read-only mode as well; the return
    // below leaves the editing buttons disabled there.
    ui->copyButton->setEnabled(all);
    ui->copyTranslationButton->setEnabled(all);
    if (m_readOnly) {
        return;
    }
    // Paste matrix and Identity are not listed: they supply all sixteen values themselves and can
    // replace a mistyped cell.
    for (QPushButton* b : { ui->commitButton, ui->eulerButton, ui->axisAngleButton, ui->invertButton,
             ui->transposeButton, ui->postMultButton, ui->preMultButton }) {
        b->setEnabled(all);
    }
}

// Also called by setPoseList. Picking a pose replaces both m_pose and the shown values, so
// uncommitted edits are dropped.
void Matrix4Dialog::on_comboPosename_activated(int index)
{
    m_pose = index >= 0 && index < m_poseList.size() ? m_poseList.at(index).pose : zk::Pose();
    setPoseUI(m_pose);
}

void Matrix4Dialog::on_eulerButton_clicked()
{
    // The order falls back to 0 when the shown text is no key of the map.
    const int order = rotation_order_map().value(ui->rotation_order_box->currentText(), 0);
    EulerDialog dialog(order, this);
    Eigen::Affine3d local;
    local.matrix() = localMatrix();
    dialog.setTransform(local);
    if (dialog.exec() == QDialog::Accepted) {
        setLocalMatrix(dialog.getTransform().matrix());
    }
}

void Matrix4Dialog::on_axisAngleButton_clicked()
{
    AxisAngleDialog dialog(this);
    Eigen::Affine3d local;
    local.matrix() = localMatrix();
    dialog.setTransform(local);
    if (dialog.exec() == QDialog::Accepted) {
        setLocalMatrix(dialog.getTransform().matrix());
    }
}

// Asks for the second factor in another Matrix4Dialog, which starts from a default pose and
// returns what was committed there. That dialog has its own multiply buttons, so the calls can
// nest.
void Matrix4Dialog::multiply(bool post)
{
    Matrix4Dialog nested(this);
    nested.setWindowTitle(post ? QStringLiteral("Post-multiply pose") : QStringLiteral("Pre-multiply pose"));
    nested.setPose(zk::Pose());
    nested.showGlobalPos(false);
    if (nested.exec() != QDialog::Accepted) {
        return;
    }
    const Eigen::Matrix4d m = nested.getPose().getLocalViewMatrix().matrix();
    const Eigen::Matrix4d c = localMatrix();
    // Post computes entered · current and pre computes current · entered. With current scaling by
    // 2 and entered moving by 3 along x, post gives a translation of 3 and pre one of 2 · 3 = 6.
    setLocalMatrix(post ? affine_product(m, c) : affine_product(c, m));
}

void Matrix4Dialog::on_postMultButton_clicked()
{
    multiply(true);
}

void Matrix4Dialog::on_preMultButton_clicked()
{
    multiply(false);
}

void Matrix4Dialog::on_pasteButton_clicked()
{
    const QString text = zk::pose_text::clipboard_text();
    // Checked before the number test, so this text gets its own message even if its leading values
    // could pass as a matrix.
    if (holds_registration_transform(text)) {
        W5Widgets::warningDialog(this, tr("Data mismatch in clipboard"),
            tr("Warning: the clipboard contains a Registration Transform, not a 4x4 matrix. To use this "
               "transform, "
               "please go to Registration->Matrix transform->Apply registration transform."));
        return;
    }
    // A token among the first sixteen that is no number would otherwise be pasted as 0.
    if (!zk::pose_text::matrix_tokens_read(text)) {
        W5Widgets::warningDialog(this, tr("Warning"), tr("No matrix to paste from the system clipboard"));
        return;
    }
    setLocalMatrix(parse_pose_from_text(text, true));
}

void Matrix4Dialog::on_copyButton_clicked()
{
    zk::pose_text::set_clipboard_text(zk::pose_text::matrix_text(localMatrix()));
}

void Matrix4Dialog::on_copyTranslationButton_clicked()
{
    const Eigen::Matrix4d c = localMatrix();
    zk::pose_text::set_clipboard_text(zk::pose_text::triple_text(Eigen::Vector3d(c(0, 3), c(1, 3), c(2, 3))));
}

void Matrix4Dialog::on_pasteTranslationButton_clicked()
{
    const QString text = zk::pose_text::clipboard_text();
    if (holds_registration_transform(text)) {
        W5Widgets::warningDialog(this, tr("Data mismatch in clipboard"),
            tr("Warning: the clipboard contains a Registration Transform, not a translation. To use this "
               "transform, "
               "please go to Registration->Matrix transform->Apply registration transform."));
        return;
    }
    const std::optional<Eigen::Vector3d> t = zk::pose_text::read_triple_text(text);
    if (!t) {
        W5Widgets::warningDialog(
            this, tr("Warning"), tr("No translation to paste from the system clipboard"));
        return;
    }
    Eigen::Matrix4d c = localMatrix();
    c.block<3, 1>(0, 3) = *t;
    setLocalMatrix(c);
}

void Matrix4Dialog::on_transposeButton_clicked()
{
    // The transpose covers all sixteen cells, so a translation of 5 in row 0, column 3 goes to row
    // 3, column 0.
    setLocalMatrix(localMatrix().transpose());
}

void Matrix4Dialog::on_invertButton_clicked()
{
    const Eigen::Matrix4d c = localMatrix();
    const Eigen::Matrix3d l = c.topLeftCorner<3, 3>();
    const double det = l.determinant();
    // A NaN compares false with everything, so without isfinite a NaN determinant would get past
    // the size test.
    if (!std::isfinite(det) || std::abs(det) < singular_determinant) {
        W5Widgets::warningDialog(
            this, tr("Warning"), tr("The rotation part of the matrix cannot be inverted."));
        return;
    }
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    // From y = L x + t follows x = L⁻¹ y − L⁻¹ t, hence the negated product. A scale of 2 with
    // translation 4 along x inverts to a scale of 0.5 with translation −2.
    const Eigen::Matrix3d li = l.inverse();
    inverse.topLeftCorner<3, 3>() = li;
    inverse.topRightCorner<3, 1>() = -li * c.topRightCorner<3, 1>();
    setLocalMatrix(inverse);
}

void Matrix4Dialog::on_identityButton_clicked()
{
    setLocalMatrix(Eigen::Matrix4d::Identity());
}

void Matrix4Dialog::on_zeroButton_clicked()
{
    setLocalMatrix(Eigen::Matrix4d::Identity());
}

void Matrix4Dialog::on_revertButton_clicked()
{
    // Restores the offset along with the matrix, because setPoseUI rewrites both.
    setPoseUI(m_pose);
}

void Matrix4Dialog::on_commitButton_clicked()
{
    // Stored before accept() ends the dialog, so a caller returning from exec, such as multiply,
    // finds the edited pose in getPose.
    m_pose = getPoseFromUI();
    accept();
}
