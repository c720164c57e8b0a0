/*
 * Lays out the form for the structuring parameters, wires its buttons and reads the answers
 * straight from the controls. The constructor creates the Form, lets build_structurer_form fill
 * its pointers, and only then connects slots by name, because that step searches the finished
 * children by object name. The getters keep no copy of the values, so they can still be read after
 * the dialog has closed, as long as the object lives. OK passes through the interval checks before
 * the dialog is accepted, while Cancel goes straight to reject.
 */
#include "CloudStructurerDialog.h"

#include "form_naming.h"
#include "W5Widgets.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QVBoxLayout>

// Non-owning pointers: the widgets belong to the dialog through their Qt parents, so destroying
// the Form deletes none of them. They are null until build_structurer_form has run.
struct CloudStructurerDialog::Form
{
    QSpinBox* angularStepMultSpinBox;
    QRadioButton* automaticAngleIntervalRadioButton;
    QRadioButton* manualAngleIntervalRadioButton;
    // Holds both angle rows, so one setEnabled call switches all four limits together.
    QWidget* angularIntervalsWidget;
    QSpinBox* hFovMinSpinBox;
    QSpinBox* hFovMaxSpinBox;
    QSpinBox* vFovMinSpinBox;
    QSpinBox* vFovMaxSpinBox;
    QCheckBox* fillHolesCheckBox;
    QPushButton* okButton;
    QPushButton* cancelButton;
};

namespace {

// The free functions here have no tr() of the class, so the context is given by hand. A text
// without a translation comes back unchanged.
QString structurer_text(const char* text)
{
    return QCoreApplication::translate("CloudStructurerDialog", text);
}

QSpinBox* angle_spin(QWidget* parent, const char* name, int value)
{
    auto* spin = zkw_form::named(new QSpinBox(parent), name);
    // The range has to come before the value: a new QSpinBox allows 0 to 99, so a start value of
    // -10 would be cut to 0.
    spin->setRange(-360, 360);
    spin->setValue(value);
    return spin;
}

// One row of the grid: "<title>", min, "° to", max, "°.".
void angle_row(QGridLayout* grid, QWidget* parent, int row, const char* title, const char* names[3],
    QSpinBox*& min, const char* minName, QSpinBox*& max, const char* maxName)
{
    // names holds the object names of the title, the middle label and the closing label, in that
    // order. The two spin boxes go back to the caller through the reference parameters.
    grid->addWidget(zkw_form::named(new QLabel(structurer_text(title), parent), names[0]), row, 0);
    // The start values -10 and 10 form an increasing interval, so an untouched form passes the
    // checks made on OK.
    min = angle_spin(parent, minName, -10);
    grid->addWidget(min, row, 1);
    grid->addWidget(zkw_form::named(new QLabel(structurer_text("\u00b0 to"), parent), names[1]), row, 2);
    max = angle_spin(parent, maxName, 10);
    grid->addWidget(max, row, 3);
    grid->addWidget(zkw_form::named(new QLabel(structurer_text("\u00b0."), parent), names[2]), row, 4);
}

void build_structurer_form(QDialog* d, CloudStructurerDialog::Form& ui)
{
    if (d->objectName().isEmpty()) {
        d->setObjectName(QStringLiteral("CloudStructurerDialog"));
    }
    d->setWindowTitle(structurer_text("Cloud structuring parameters"));
    auto* verticalLayout_4 = zkw_form::named(new QVBoxLayout(d), "verticalLayout_4");

    QGroupBox* groupBox = zkw_form::named(new QGroupBox(structurer_text("Angular step multiplicator"), d), "groupBox");
    auto* verticalLayout = zkw_form::named(new QVBoxLayout(groupBox), "verticalLayout");
    QLabel* label = zkw_form::named(new QLabel(structurer_text("Please select the angular step multiplicator. The angular "
                                                     "sampling step used by this procedure is equal to this value "
                                                     "multiplied by 20 microradians."),
                              groupBox),
        "label");
    // Wrapping makes the label's height depend on its width, which is why the dialog gets its size
    // only at the end of the build.
    label->setWordWrap(true);
    verticalLayout->addWidget(label);
    QWidget* widget = zkw_form::named(new QWidget(groupBox), "widget");
    auto* horizontalLayout_2 = zkw_form::named(new QHBoxLayout(widget), "horizontalLayout_2");
    horizontalLayout_2->setSpacing(0);
    horizontalLayout_2->setContentsMargins(0, 0, 0, 0);
    // This expanding spacer and its twin after the spin box share the spare width, which keeps the
    // box centred.
    horizontalLayout_2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    ui.angularStepMultSpinBox = zkw_form::named(new QSpinBox(widget), "angularStepMultSpinBox");
    // Starting at 1 rules out a step of zero. The preset 30 gives 30 x 20 = 600 microradians, and
    // the top value 1000 gives 20000 microradians, or 0.02 radians.
    ui.angularStepMultSpinBox->setRange(1, 1000);
    ui.angularStepMultSpinBox->setValue(30);
    horizontalLayout_2->addWidget(ui.angularStepMultSpinBox);
    horizontalLayout_2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout->addWidget(widget);
    verticalLayout_4->addWidget(groupBox);

    QGroupBox* groupBox_2 = zkw_form::named(new QGroupBox(structurer_text("Angular scan interval"), d), "groupBox_2");
    auto* verticalLayout_2 = zkw_form::named(new QVBoxLayout(groupBox_2), "verticalLayout_2");
    ui.automaticAngleIntervalRadioButton
        = zkw_form::named(new QRadioButton(structurer_text("Find angular interval automatically"), groupBox_2),
            "automaticAngleIntervalRadioButton");
    // Both radio buttons have groupBox_2 as their parent, which makes them exclude each other
    // without a QButtonGroup.
    ui.automaticAngleIntervalRadioButton->setChecked(true);
    ui.manualAngleIntervalRadioButton = zkw_form::named(
        new QRadioButton(structurer_text("Set angular interval manually"), groupBox_2), "manualAngleIntervalRadioButton");
    verticalLayout_2->addWidget(ui.automaticAngleIntervalRadioButton);
    verticalLayout_2->addWidget(ui.manualAngleIntervalRadioButton);
    ui.angularIntervalsWidget = zkw_form::named(new QWidget(groupBox_2), "angularIntervalsWidget");
    // Set by hand to match the preset automatic mode: the toggled connection made further down
    // reports changes only, not the state at the start.
    ui.angularIntervalsWidget->setEnabled(false);
    auto* gridLayout = zkw_form::named(new QGridLayout(ui.angularIntervalsWidget), "gridLayout");
    const char* horizontalNames[3] = { "label_2", "label_4", "label_6" };
    const char* verticalNames[3] = { "label_3", "label_5", "label_7" };
    angle_row(gridLayout, ui.angularIntervalsWidget, 0, "Horizontal FOV: ", horizontalNames, ui.hFovMinSpinBox,
        "hFovMinSpinBox", ui.hFovMaxSpinBox, "hFovMaxSpinBox");
    angle_row(gridLayout, ui.angularIntervalsWidget, 1, "Vertical FOV: ", verticalNames, ui.vFovMinSpinBox,
        "vFovMinSpinBox", ui.vFovMaxSpinBox, "vFovMaxSpinBox");
    verticalLayout_2->addWidget(ui.angularIntervalsWidget);
    verticalLayout_4->addWidget(groupBox_2);

    ui.fillHolesCheckBox
        = zkw_form::named(new QCheckBox(structurer_text("Fill holes in grid after structuring"), d), "fillHolesCheckBox");
    ui.fillHolesCheckBox->setChecked(true);
    verticalLayout_4->addWidget(ui.fillHolesCheckBox);
    // Takes up the spare height when the dialog grows, so the groups keep their size and the
    // buttons stay at the bottom.
    verticalLayout_4->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    // Created without a parent; addLayout below hands it to the outer layout, which then owns it.
    auto* horizontalLayout = zkw_form::named(new QHBoxLayout(), "horizontalLayout");
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    // The object name is part of the wiring: connectSlotsByName pairs "okButton" with
    // on_okButton_clicked, and there is no explicit connect for this button.
    ui.okButton = zkw_form::named(new QPushButton(structurer_text("Ok"), d), "okButton");
    ui.cancelButton = zkw_form::named(new QPushButton(structurer_text("Cancel"), d), "cancelButton");
    horizontalLayout->addWidget(ui.okButton);
    horizontalLayout->addWidget(ui.cancelButton);
    verticalLayout_4->addLayout(horizontalLayout);

    // Listening to the manual button alone is enough, since choosing the automatic one unchecks it
    // and sends toggled(false), which disables the rows again.
    QObject::connect(ui.manualAngleIntervalRadioButton, &QRadioButton::toggled, ui.angularIntervalsWidget,
        &QWidget::setEnabled);
    QObject::connect(ui.cancelButton, &QPushButton::clicked, d, &QDialog::reject);
    // The word-wrapped text asks for its height only once the width is known; a size given before the
    // layout exists squeezes the angle rows.
    d->resize(d->sizeHint().expandedTo(QSize(316, 363)));
}

} // namespace

CloudStructurerDialog::CloudStructurerDialog(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , ui(std::make_unique<Form>())
{
    build_structurer_form(this, *ui);
    // Has to follow the build, as it only finds children that already exist. Renaming the button
    // or the slot would break the link without a compile error.
    QMetaObject::connectSlotsByName(this);
}

// Defaulted here and not in the header, because unique_ptr needs the complete Form to delete it.
CloudStructurerDialog::~CloudStructurerDialog() = default;

int CloudStructurerDialog::angularStepMult() const
{
    return ui->angularStepMultSpinBox->value();
}

bool CloudStructurerDialog::angularIntervalSpecified() const
{
    return ui->manualAngleIntervalRadioButton->isChecked();
}

// The foh getters read the horizontal row and the fov getters the vertical one; the names differ
// by a single swap of letters. Values are whole degrees from -360 to 360, widened to double.
double CloudStructurerDialog::fohMin() const
{
    return ui->hFovMinSpinBox->value();
}

double CloudStructurerDialog::fohMax() const
{
    return ui->hFovMaxSpinBox->value();
}

double CloudStructurerDialog::fovMin() const
{
    return ui->vFovMinSpinBox->value();
}

double CloudStructurerDialog::fovMax() const
{
    return ui->vFovMaxSpinBox->value();
}

bool CloudStructurerDialog::fillHoles() const
{
    return ui->fillHolesCheckBox->isChecked();
}

// Checks the vertical interval first and the horizontal one second, so at most one warning appears
// per click.
void CloudStructurerDialog::on_okButton_clicked()
{
    const QString title = structurer_text("Inconsistent angles");
    // Equal limits are refused too: 10 to 10 fails, while 9 to 10 passes.
    if (fovMin() >= fovMax()) {
        W5Widgets::warningDialog(
            this, title, structurer_text("The minimum vertical angle cannot be bigger than or equal to the maximum."));
        // Leaving without accept() keeps the dialog open with the entered values in place for
        // correction.
        return;
    }
    if (fohMin() >= fohMax()) {
        W5Widgets::warningDialog(this, title,
            structurer_text("The minimum horizontal angle cannot be bigger than or equal to the maximum."));
        return;
    }
    accept();
}
