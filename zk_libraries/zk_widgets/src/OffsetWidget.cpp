/*
 * Shows a three-part offset in read-only fields and exchanges it with the clipboard as one text.
 * The line edits are the storage: setOffset writes numbers as text and getOffset parses them back,
 * so there is no separate copy to keep in step. Copy goes through getOffset and paste through
 * setOffset. The button slots are connected by object name at the end of the constructor.
 */
#include "OffsetWidget.h"

#include "W5Widgets.h"
#include "pose_text_formats.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

// Plain pointers into the widget tree; Qt's parent ownership deletes the widgets, not this struct.
struct OffsetWidget::Form
{
    QGroupBox* group;
    QLineEdit* editX;
    QLineEdit* editY;
    QLineEdit* editZ;
    QPushButton* copyButton;
    QPushButton* pasteButton;
};

namespace {

// Adds one labelled field to the form and returns the edit. The text arrives untranslated and is
// looked up here, under the same context its caller marked it with; a different context would miss
// the translation.
QLineEdit* offset_row(QFormLayout* form, QWidget* parent, int row, const char* labelName,
    const char* editName, const char* text)
{
    auto* edit = new QLineEdit(QStringLiteral("0"), parent);
    edit->setObjectName(QString::fromLatin1(editName));
    // Stops typing but not setText, so setOffset can still change the field.
    edit->setReadOnly(true);
    auto* label = new QLabel(QCoreApplication::translate("OffsetWidgetClass", text), parent);
    label->setObjectName(QString::fromLatin1(labelName));
    label->setBuddy(edit);
    form->setWidget(row, QFormLayout::LabelRole, label);
    form->setWidget(row, QFormLayout::FieldRole, edit);
    return edit;
}

// Gives a new item on each call, because the layout that receives a spacer owns and deletes it.
QSpacerItem* offset_spacer()
{
    return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

} // namespace

OffsetWidget::OffsetWidget(QWidget* parent)
    : QWidget(parent)
    , HelpAvailable(this)
    , ui(std::make_unique<Form>())
{
    const char* context = "OffsetWidgetClass";
    setObjectName(QStringLiteral("OffsetWidgetClass"));
    setWindowTitle(QCoreApplication::translate(context, "Form"));
    resize(357, 183);
    auto* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    ui->group = new QGroupBox(
        QCoreApplication::translate(context, "Global offset, managed by the system - read only value"), this);
    ui->group->setObjectName(QStringLiteral("group"));
    auto* verticalLayout_2 = new QVBoxLayout(ui->group);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    auto* horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    auto* formLayout = new QFormLayout();
    formLayout->setObjectName(QStringLiteral("formLayout"));
    formLayout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    ui->editX = offset_row(formLayout, ui->group, 0, "label_14", "editX",
        QT_TRANSLATE_NOOP("OffsetWidgetClass", "East (X) [m]"));
    ui->editY = offset_row(formLayout, ui->group, 1, "label_15", "editY",
        QT_TRANSLATE_NOOP("OffsetWidgetClass", "North (Y) [m]"));
    ui->editZ = offset_row(
        formLayout, ui->group, 2, "label_16", "editZ", QT_TRANSLATE_NOOP("OffsetWidgetClass", "H (Z) [m]"));
    // Equal expanding spacers on both sides keep the form centred as the widget widens.
    horizontalLayout_2->addItem(offset_spacer());
    horizontalLayout_2->addLayout(formLayout);
    horizontalLayout_2->addItem(offset_spacer());
    verticalLayout_2->addLayout(horizontalLayout_2);
    auto* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    ui->copyButton = new QPushButton(QCoreApplication::translate(context, "Copy in clipboard"), ui->group);
    // This name is part of the wiring: on_copyButton_clicked is found through it. The same holds
    // for pasteButton and its slot.
    ui->copyButton->setObjectName(QStringLiteral("copyButton"));
    ui->pasteButton
        = new QPushButton(QCoreApplication::translate(context, "Paste from clipboard"), ui->group);
    ui->pasteButton->setObjectName(QStringLiteral("pasteButton"));
    // A disabled button emits no clicks, so the paste slot stays idle until the button is enabled.
    ui->pasteButton->setEnabled(false);
    horizontalLayout->addItem(offset_spacer());
    horizontalLayout->addWidget(ui->copyButton);
    horizontalLayout->addWidget(ui->pasteButton);
    horizontalLayout->addItem(offset_spacer());
    verticalLayout_2->addLayout(horizontalLayout);
    verticalLayout->addWidget(ui->group);
    // Must come after the buttons exist and have their names, since it searches the children for
    // names that match the on_..._clicked slots.
    QMetaObject::connectSlotsByName(this);
}

// Form is complete in this file, which deleting it through ui requires.
OffsetWidget::~OffsetWidget() = default;

// Parses the shown text, so the result has the precision of the display rather than that of the
// value given to setOffset. A field that cannot be read counts as 0 without affecting the other
// two.
Eigen::Vector3d OffsetWidget::getOffset() const
{
    using zk::pose_text::read_interface_number;
    return { read_interface_number(ui->editX->text()).value_or(0.0),
        read_interface_number(ui->editY->text()).value_or(0.0),
        read_interface_number(ui->editZ->text()).value_or(0.0) };
}

void OffsetWidget::setOffset(const Eigen::Vector3d& offset)
{
    zk::pose_text::show_interface_number(ui->editX, offset.x());
    zk::pose_text::show_interface_number(ui->editY, offset.y());
    zk::pose_text::show_interface_number(ui->editZ, offset.z());
}

QString OffsetWidget::helpSection() const
{
    return QStringLiteral("OffsetWidget");
}

void OffsetWidget::on_copyButton_clicked()
{
    // Copies what the fields show, as a single text holding the three values.
    zk::pose_text::set_clipboard_text(zk::pose_text::triple_text(getOffset()));
}

void OffsetWidget::on_pasteButton_clicked()
{
    const std::optional<Eigen::Vector3d> offset
        = zk::pose_text::read_triple_text(zk::pose_text::clipboard_text());
    // Nothing has been written yet, so a clipboard without a readable triple leaves the three
    // fields as they were.
    if (!offset) {
        W5Widgets::warningDialog(
            this, tr("Warning"), tr("No translation to paste from the system clipboard"));
        return;
    }
    setOffset(*offset);
}
