/*
 * Takes a point typed into three fields, double-clicked in the 3D view or copied from a project
 * item. The constructor builds the controls; setMainWindowAndOptions must run before picking or
 * copying, because both need the workspace manager it stores. Picked and copied points are brought
 * into the current UCS and written in metres through the actual-value setters, while setXYZ takes
 * display units. Typing arrives at manualXYZCoordsEditing through the fields' change signals. All
 * three sources end by emitting XYZChanged, and m_picking, which follows the 3D button, decides
 * whether a double-click in the view counts.
 */
#include "TripletCoordinatesWidget.h"

#include "DoubleAdaptedLineEdit.h"
#include "PointShapeSelectorDialog.h"
#include "TreeItemsPickerDialog.h"
#include "zk_widgets_log.h"

#include <W5Core/Shapes.h>
#include <W5Core/UCS.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <zk_graphics/manipulator_3d.hpp>
#include <zk_utils/release_assert.hpp>

#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>

// The pointers do not own anything: the widgets are children of TripletCoordinatesWidget and Qt
// deletes them with it, while the unique_ptr there frees just this struct.
struct TripletCoordinatesWidget::Form
{
    QHBoxLayout* horizontalLayout;
    QLabel* Xlabel;
    QLabel* Ylabel;
    QLabel* Zlabel;
    DoubleAdaptedLineEdit* pointXDoubleLine;
    DoubleAdaptedLineEdit* pointYDoubleLine;
    DoubleAdaptedLineEdit* pointZDoubleLine;
    QLabel* errorLabel;
    QToolButton* click3DCheckButton;
    QPushButton* copyFromPointButton;
};

namespace {

// Must stay equal to the literal context in the QT_TRANSLATE_NOOP calls below. Those mark the
// strings for extraction under that context, and translate() looks them up at run time under this
// one.
const char* const triplet_context = "TripletWidget";

// The manager is null until setMainWindowAndOptions stores one, so the paths that go on to use it
// check here first. A widget with neither picking nor selection enabled may keep a null manager.
void require_manager(const zk::WorkspaceManager* _workspaceManager)
{
    ZK_RELEASE_ASSERT(_workspaceManager != nullptr, zk::utils::assertion_kind::precondition);
}

// Builds one label and field pair, puts it in the given form row, returns the field and hands the
// label back through the reference argument. The texts arrive untranslated and are translated
// here.
DoubleAdaptedLineEdit* triplet_row(QWidget* parent, QFormLayout* form, int row, const char* labelName,
    const char* labelText, const char* editName, const char* tooltip, QLabel*& label)
{
    label = new QLabel(QCoreApplication::translate(triplet_context, labelText), parent);
    label->setObjectName(QString::fromLatin1(labelName));
    label->setFixedHeight(22);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* edit = new DoubleAdaptedLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(editName));
    // Makes the field convert between the current length unit it shows and the metres it holds,
    // which is what separates value() from actualValue() below.
    edit->setDimensionType(Length);
    edit->setToolTip(QCoreApplication::translate(triplet_context, tooltip));
    edit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    form->setWidget(row, QFormLayout::LabelRole, label);
    form->setWidget(row, QFormLayout::FieldRole, edit);
    return edit;
}

} // namespace

// The title and text reach the point shape selector alone; the entity picker is opened without
// them.
TripletCoordinatesWidget::Options::Options(Flags f, const QString& title, const QString& text)
    : flags(f)
    , selectorTitle(title)
    , selectorText(text)
{ }

TripletCoordinatesWidget::TripletCoordinatesWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Form>())
{
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("TripletWidget"));
    }
    resize(320, 80);
    setWindowTitle(QCoreApplication::translate(triplet_context, "Form"));
    ui->horizontalLayout = new QHBoxLayout(this);
    ui->horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    ui->horizontalLayout->setContentsMargins(0, 0, 0, 0);
    auto* form = new QFormLayout();
    form->setObjectName(QStringLiteral("formLayout_tripletWidget"));
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setContentsMargins(0, 0, 0, 0);
    // The label argument is filled in by the call, so each row sets two members of Form: the field
    // by assignment and the label by reference.
    ui->pointXDoubleLine = triplet_row(this, form, 0, "Xlabel", QT_TRANSLATE_NOOP("TripletWidget", " X"),
        "pointXDoubleLine", QT_TRANSLATE_NOOP("TripletWidget", "The X UCS-aligned coordinate"), ui->Xlabel);
    ui->pointYDoubleLine = triplet_row(this, form, 1, "Ylabel", QT_TRANSLATE_NOOP("TripletWidget", " Y"),
        "pointYDoubleLine", QT_TRANSLATE_NOOP("TripletWidget", "The Y UCS-aligned coordinate"), ui->Ylabel);
    ui->pointZDoubleLine = triplet_row(this, form, 2, "Zlabel", QT_TRANSLATE_NOOP("TripletWidget", " Z"),
        "pointZDoubleLine", QT_TRANSLATE_NOOP("TripletWidget", "The Z UCS-aligned coordinate"), ui->Zlabel);
    ui->horizontalLayout->addLayout(form);

    ui->errorLabel = new QLabel(this);
    ui->errorLabel->setObjectName(QStringLiteral("errorLabel"));
    ui->errorLabel->setFixedSize(24, 24);
    ui->errorLabel->setPixmap(QPixmap(QStringLiteral(":/images/exclamation-mark.png")));
    ui->errorLabel->setScaledContents(true);
    ui->horizontalLayout->addWidget(ui->errorLabel);

    auto* buttons = new QHBoxLayout();
    buttons->setObjectName(QStringLiteral("horizontalLayout_4"));
    ui->click3DCheckButton = new QToolButton(this);
    ui->click3DCheckButton->setObjectName(QStringLiteral("click3DCheckButton"));
    // A checkable button keeps its state between clicks, so it can stand for "picking is on" until
    // a point is taken. Its toggled signal is connected later, in initPointClickedOn3DOptional,
    // because picking is optional.
    ui->click3DCheckButton->setCheckable(true);
    ui->click3DCheckButton->resize(24, 24);
    ui->click3DCheckButton->setIcon(QIcon(QStringLiteral(":/images/PickPoint.png")));
    ui->click3DCheckButton->setIconSize(QSize(24, 24));
    ui->click3DCheckButton->setText(QCoreApplication::translate(triplet_context, "D"));
    ui->click3DCheckButton->setToolTip(
        QCoreApplication::translate(triplet_context, "Select a point by double-clicking on the 3D scene."));
    ui->copyFromPointButton = new QPushButton(QCoreApplication::translate(triplet_context, "..."), this);
    ui->copyFromPointButton->setObjectName(QStringLiteral("copyFromPointButton"));
    ui->copyFromPointButton->setFixedSize(24, 24);
    ui->copyFromPointButton->setIconSize(QSize(24, 24));
    ui->copyFromPointButton->setToolTip(
        QCoreApplication::translate(triplet_context, "Select a point from the project."));
    buttons->addWidget(ui->click3DCheckButton);
    buttons->addWidget(ui->copyFromPointButton);
    ui->horizontalLayout->addLayout(buttons);

    // Layouts give a hidden widget no room, so the fields take up the space of the error icon
    // while it is not shown.
    ui->errorLabel->hide();
    setReadOnlyInputField(false);
    for (DoubleAdaptedLineEdit* edit : { ui->pointXDoubleLine, ui->pointYDoubleLine, ui->pointZDoubleLine }) {
        // One slot serves the three fields and tells them apart with sender(), so it has to be
        // reached through these connections.
        connect(edit, &DoubleAdaptedLineEdit::valueChanged, this,
            &TripletCoordinatesWidget::manualXYZCoordsEditing);
    }
    connect(ui->copyFromPointButton, &QPushButton::clicked, this,
        &TripletCoordinatesWidget::selectItemButton_clicked);
}

// Defaulted here and not in the header because unique_ptr needs the complete Form to delete it.
TripletCoordinatesWidget::~TripletCoordinatesWidget() = default;

// Stores the manager and options, then shows or hides the controls to match. The manipulator may
// be null unless PickIn3D is set, and the manager may be null when none of PickIn3D, SelectEntity
// and SelectPointShape is set. The Hide flags work one way: a later call without HideX does not
// bring the X field back.
void TripletCoordinatesWidget::setMainWindowAndOptions(
    zk::WorkspaceManager* manager, Options options, zk::graphics::manipulator_3d* glManipulator)
{
    m_workspaceManager = manager;
    m_options = options;
    if (m_options.flags.testFlag(Options::PickIn3D)) {
        ZK_RELEASE_ASSERT(glManipulator != nullptr, zk::utils::assertion_kind::precondition);
        require_manager(m_workspaceManager);
        set3DClickButtonVisible(true);
        initPointClickedOn3DOptional(glManipulator);
    } else {
        set3DClickButtonVisible(false);
    }
    if (m_options.flags.testFlag(Options::SelectEntity)) {
        require_manager(m_workspaceManager);
        setItemSelectorButtonVisible(true);
        // selectItemButton_clicked tests SelectPointShape first, so the bit has to go for the
        // entity branch to be reached. Flags 0x07 become 0x05 here, and options() reports the
        // reduced value.
        m_options.flags &= ~Options::Flags(Options::SelectPointShape);
    } else if (m_options.flags.testFlag(Options::SelectPointShape)) {
        require_manager(m_workspaceManager);
        setItemSelectorButtonVisible(true);
    } else {
        setItemSelectorButtonVisible(false);
    }
    if (m_options.flags.testFlag(Options::HideX)) {
        setXFieldHidden();
    }
    if (m_options.flags.testFlag(Options::HideY)) {
        setYFieldHidden();
    }
    if (m_options.flags.testFlag(Options::HideZ)) {
        setZFieldHidden();
    }
}

// May be called repeatedly. The same manipulator is not connected twice, and a different one
// replaces the former, so one double-click does not write the fields twice.
void TripletCoordinatesWidget::initPointClickedOn3DOptional(zk::graphics::manipulator_3d* glManipulator)
{
    set3DClickButtonVisible(true);
    ZK_RELEASE_ASSERT(glManipulator != nullptr, zk::utils::assertion_kind::precondition);
    // The view connection uses a lambda, for which Qt::UniqueConnection does not work, so
    // duplicates are kept out by comparing the stored pointer.
    if (m_manipulator != glManipulator) {
        // Drops every connection from the former manipulator to this widget, the lambda included,
        // since the widget is its context object. Otherwise two views would feed the same fields.
        if (m_manipulator != nullptr)
            disconnect(m_manipulator, nullptr, this, nullptr);
        m_manipulator = glManipulator;
        // Only while the pick button is down does a double-click in the view reach the fields.
        connect(m_manipulator, &zk::graphics::manipulator_3d::item3d_point_double_clicked, this,
            [this](const zk::graphics::item_3d_query_result& result, QMouseEvent* event) {
                if (m_picking)
                    pointPickedIn3D(result.point, event);
            });
    }
    // This runs on each call, even with an unchanged manipulator; the unique flag works here
    // because the slot is a member function.
    connect(ui->click3DCheckButton, &QToolButton::toggled, this, &TripletCoordinatesWidget::enable_picking,
        Qt::UniqueConnection);
}

// Runs when the 3D button is toggled. An override that does not call this version leaves m_picking
// unchanged, and the view's double-clicks are then filtered by the old state.
void TripletCoordinatesWidget::enable_picking(bool enable)
{
    m_picking = enable;
}

// Reads the number in the unit on display. With feet as the current unit, a field showing 10 gives
// 10 here and 3.048 from actualX().
double TripletCoordinatesWidget::X() const
{
    return ui->pointXDoubleLine->value();
}

double TripletCoordinatesWidget::Y() const
{
    return ui->pointYDoubleLine->value();
}

double TripletCoordinatesWidget::Z() const
{
    return ui->pointZDoubleLine->value();
}

Eigen::Vector3d TripletCoordinatesWidget::XYZ() const
{
    return { X(), Y(), Z() };
}

void TripletCoordinatesWidget::setXYZ(double x, double y, double z)
{
    setCurrentCoordinates(x, y, z);
}

// Both overloads go straight to the protected setters and not through each other, so a subclass
// that changes how setXYZ works has to override both.
void TripletCoordinatesWidget::setXYZ(const Eigen::Vector3d& v)
{
    setCurrentCoordinates(v);
}

// Does not go through the virtual actualX(), actualY() and actualZ(), so overriding one of those
// leaves this result as it was.
Eigen::Vector3d TripletCoordinatesWidget::actualXYZ() const
{
    return actualCoordinates();
}

double TripletCoordinatesWidget::actualX() const
{
    return actualCoordinateX();
}

double TripletCoordinatesWidget::actualY() const
{
    return actualCoordinateY();
}

double TripletCoordinatesWidget::actualZ() const
{
    return actualCoordinateZ();
}

double TripletCoordinatesWidget::actualCoordinateX() const
{
    return ui->pointXDoubleLine->actualValue();
}

double TripletCoordinatesWidget::actualCoordinateY() const
{
    return ui->pointYDoubleLine->actualValue();
}

double TripletCoordinatesWidget::actualCoordinateZ() const
{
    return ui->pointZDoubleLine->actualValue();
}

Eigen::Vector3d TripletCoordinatesWidget::actualCoordinates() const
{
    return { actualCoordinateX(), actualCoordinateY(), actualCoordinateZ() };
}

void TripletCoordinatesWidget::setCurrentCoordinates(double x, double y, double z)
{
    setCurrentCoordinateX(x);
    setCurrentCoordinateY(y);
    setCurrentCoordinateZ(z);
}

void TripletCoordinatesWidget::setCurrentCoordinates(const Eigen::Vector3d& v)
{
    setCurrentCoordinates(v.x(), v.y(), v.z());
}

void TripletCoordinatesWidget::setCurrentCoordinateX(double v)
{
    ui->pointXDoubleLine->setValue(v);
}

void TripletCoordinatesWidget::setCurrentCoordinateY(double v)
{
    ui->pointYDoubleLine->setValue(v);
}

void TripletCoordinatesWidget::setCurrentCoordinateZ(double v)
{
    ui->pointZDoubleLine->setValue(v);
}

// Expects metres in the current UCS. It does not emit XYZChanged itself; the picking and copying
// code does so afterwards, when all three fields hold the new point.
void TripletCoordinatesWidget::setActualCoordinates(const Eigen::Vector3d& v)
{
    setActualCoordinateX(v.x());
    setActualCoordinateY(v.y());
    setActualCoordinateZ(v.z());
}

void TripletCoordinatesWidget::setActualCoordinateX(double v)
{
    ui->pointXDoubleLine->setActualValue(v);
}

void TripletCoordinatesWidget::setActualCoordinateY(double v)
{
    ui->pointYDoubleLine->setActualValue(v);
}

void TripletCoordinatesWidget::setActualCoordinateZ(double v)
{
    ui->pointZDoubleLine->setActualValue(v);
}

void TripletCoordinatesWidget::clear()
{
    for (DoubleAdaptedLineEdit* edit : { ui->pointXDoubleLine, ui->pointYDoubleLine, ui->pointZDoubleLine }) {
        edit->clear();
    }
}

// Not the opposite of coordsAvaialable: with X filled and Y and Z blank, both return false. Text
// is tested and not the value, so a field showing 0 counts as filled.
bool TripletCoordinatesWidget::isEmpty() const
{
    return ui->pointXDoubleLine->text().isEmpty() && ui->pointYDoubleLine->text().isEmpty()
        && ui->pointZDoubleLine->text().isEmpty();
}

// Hidden fields count too. With HideZ set and Z blank this stays false until something fills Z,
// which manualXYZCoordsEditing does with 0 on the first edit of X or Y.
bool TripletCoordinatesWidget::coordsAvaialable() const
{
    return !ui->pointXDoubleLine->text().isEmpty() && !ui->pointYDoubleLine->text().isEmpty()
        && !ui->pointZDoubleLine->text().isEmpty();
}

// Affects the three fields alone; the pick and copy buttons are not disabled here.
void TripletCoordinatesWidget::setReadOnlyInputField(bool readOnly)
{
    for (DoubleAdaptedLineEdit* edit : { ui->pointXDoubleLine, ui->pointYDoubleLine, ui->pointZDoubleLine }) {
        edit->setReadOnly(readOnly);
    }
}

// The label stays owned by this widget, as do the other controls handed out below, so callers may
// adjust them but must not delete them.
QLabel* TripletCoordinatesWidget::XLabel() const
{
    return ui->Xlabel;
}

QLabel* TripletCoordinatesWidget::YLabel() const
{
    return ui->Ylabel;
}

QLabel* TripletCoordinatesWidget::ZLabel() const
{
    return ui->Zlabel;
}

QToolButton* TripletCoordinatesWidget::click3DCheckButton() const
{
    return ui->click3DCheckButton;
}

DoubleAdaptedLineEdit* TripletCoordinatesWidget::pointXDoubleLine() const
{
    return ui->pointXDoubleLine;
}

DoubleAdaptedLineEdit* TripletCoordinatesWidget::pointYDoubleLine() const
{
    return ui->pointYDoubleLine;
}

DoubleAdaptedLineEdit* TripletCoordinatesWidget::pointZDoubleLine() const
{
    return ui->pointZDoubleLine;
}

// The label and field are hidden together so that no lone caption remains in the row. The field
// keeps its value and still takes part in XYZ(), actualXYZ() and the blank checks.
void TripletCoordinatesWidget::setXFieldHidden()
{
    ui->Xlabel->hide();
    ui->pointXDoubleLine->hide();
}

void TripletCoordinatesWidget::setYFieldHidden()
{
    ui->Ylabel->hide();
    ui->pointYDoubleLine->hide();
}

void TripletCoordinatesWidget::setZFieldHidden()
{
    ui->Zlabel->hide();
    ui->pointZDoubleLine->hide();
}

void TripletCoordinatesWidget::set3DClickButtonVisible(bool visible)
{
    ui->click3DCheckButton->setVisible(visible);
}

void TripletCoordinatesWidget::setItemSelectorButtonVisible(bool visible)
{
    ui->copyFromPointButton->setVisible(visible);
}

// Completes a partly typed point: blank fields other than the edited one become 0, so typing 5
// into X of an empty widget gives 5, 0, 0. The edited field is left out because the user may just
// have emptied it, and a 0 would reappear under the cursor.
void TripletCoordinatesWidget::manualXYZCoordsEditing()
{
    for (DoubleAdaptedLineEdit* edit : { ui->pointXDoubleLine, ui->pointYDoubleLine, ui->pointZDoubleLine }) {
        if (edit != sender() && edit->text().isEmpty()) {
            edit->setActualValue(0.0);
        }
    }
    Q_EMIT XYZChanged();
}

// Returns the point unchanged when no UCS is current or the current item carries none, so global
// coordinates act as the default frame. The manager is used without a check here; both callers
// assert it first.
Eigen::Vector3d TripletCoordinatesWidget::globalToCurrentUcs(const Eigen::Vector3d& global) const
{
    const UCSItem* ucsItem = m_workspaceManager->projectHierarchy()->get_current_ucs();
    const UCS* ucs = ucsItem ? ucsItem->getUCS() : nullptr;
    return ucs ? ucs->safeGlobalToLocal(global) : global;
}

bool TripletCoordinatesWidget::pointPickedIn3D(const Eigen::Vector3d& global, const QMouseEvent* event)
{
    require_manager(m_workspaceManager);
    // Alt is compared for equality, so Alt with another modifier still picks. A refused event
    // returns false before the fields, the signal or the button are touched.
    if (!event || !(event->buttons() & Qt::LeftButton) || event->modifiers() == Qt::AltModifier
        || !isEnabled()) {
        return false;
    }
    setActualCoordinates(globalToCurrentUcs(global));
    Q_EMIT XYZChanged();
    // The button is down when the call comes from the view connection, so this releases it and
    // toggled leads to enable_picking(false). Each press of the button therefore yields one point.
    ui->click3DCheckButton->toggle();
    return true;
}

void TripletCoordinatesWidget::selectItemButton_clicked()
{
    require_manager(m_workspaceManager);
    // Ends 3D picking first, so that a double-click in the view cannot overwrite the point about
    // to be copied.
    ui->click3DCheckButton->setChecked(false);
    TreeItemModel* model = m_workspaceManager->projectHierarchy();
    // At most one branch applies, since setMainWindowAndOptions clears this flag when SelectEntity
    // is set. Cancelling or ending without a usable item returns early, with the fields untouched
    // and no signal sent.
    if (m_options.flags.testFlag(Options::SelectPointShape)) {
        PointShapeSelectorDialog selector(m_options.selectorTitle, m_options.selectorText, m_workspaceManager,
            qobject_cast<QWidget*>(parent()), false);
        // Checked before exec() so the user gets a message instead of an empty selector.
        if (selector.checkPointsinProjects() == 0) {
            QMessageBox::information(this, tr("Points Selection"), tr("No points found in project"));
            ZKW_LOG(info, std::string("No points found in project."));
            return;
        }
        if (selector.exec() != QDialog::Accepted) {
            return;
        }
        PointShapeItem* item = selector.getPointShapeItemSelected();
        if (!item || !item->pointShape()) {
            return;
        }
        const UCSItem* ucsItem = model->get_current_ucs();
        // The shape converts itself to the UCS it is given, so globalToCurrentUcs is not needed;
        // null is passed when there is no current UCS.
        setActualCoordinates(item->pointShape()->XYZInUCSFrame(ucsItem ? ucsItem->getUCS() : nullptr));
        Q_EMIT XYZChanged();
    } else if (m_options.flags.testFlag(Options::SelectEntity)) {
        TreeItemsPickerDialog picker(
            model, QStringList { QStringLiteral("EntityItem") }, true, {}, {}, false, nullptr);
        if (picker.exec() != QDialog::Accepted) {
            return;
        }
        // The cast gives null for a null pick as well as for another type, so both cases end at
        // the entity check below.
        auto* item = qobject_cast<EntityItem*>(picker.pickedItem());
        W5Entity* entity = item ? item->getEntity() : nullptr;
        if (!entity) {
            return;
        }
        // The copied point is the entity's local origin, taken to global and then to the current
        // UCS. For an origin at global (10, 5, 0) and an unrotated UCS based at (4, 5, 0), the
        // fields get (6, 0, 0).
        setActualCoordinates(globalToCurrentUcs(entity->safeLocalToGlobal(Eigen::Vector3d::Zero())));
        Q_EMIT XYZChanged();
    }
}
