/*
 * Builds a small dialog in code, without a form file, that asks for an up axis through one combo
 * box. The index of the box is the shared currency: it is restored from a file-level variable at
 * construction, cast to the criterion on reading, and stored back at destruction. The order of the
 * entries therefore has to match the numeric values of the Trajectory criterion.
 */
#include "UpVectorDialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

// Holds just the widget that is read after construction; the others are reached through Qt's
// parent ownership.
struct UpVectorDialog::Form
{
    QComboBox* comboUpAxis = nullptr;
};

namespace {

// The last choice of this run; "Y axis" at start.
int remembered_up_vector_choice = Trajectory::Y_AXIS;

// The class has no Q_OBJECT macro, so its own tr() would look in the context of QDialog; the
// context is named explicitly instead.
QString up_vector_text(const char* text)
{
    return QCoreApplication::translate("UpVectorDialogClass", text);
}

} // namespace

UpVectorDialog::UpVectorDialog(QWidget* parent)
    : QDialog(parent)
    , HelpAvailable(this)
    , ui(std::make_unique<Form>())
{
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("UpVectorDialogClass"));
    }
    resize(364, 129);
    setWindowTitle(up_vector_text("Define Up vector"));
    auto* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    auto* label = new QLabel(
        up_vector_text("Please specify the up vector of the camera that runs throughout your trajectory."),
        this);
    label->setObjectName(QStringLiteral("label"));
    label->setWordWrap(true);
    verticalLayout->addWidget(label);

    auto* horizontalLayout_9 = new QHBoxLayout();
    horizontalLayout_9->setObjectName(QStringLiteral("horizontalLayout_9"));
    auto* label_6 = new QLabel(up_vector_text("Up vector axis: "), this);
    label_6->setObjectName(QStringLiteral("label_6"));
    ui->comboUpAxis = new QComboBox(this);
    ui->comboUpAxis->setObjectName(QStringLiteral("comboUpAxis"));
    // The position of each entry is its value: "X axis" is index 0 and "Best fit" index 3.
    // Inserting or reordering entries changes what getUpVectorChoice returns.
    ui->comboUpAxis->addItems({ up_vector_text("X axis"), up_vector_text("Y axis"), up_vector_text("Z axis"),
        up_vector_text("Best fit") });
    horizontalLayout_9->addWidget(label_6);
    horizontalLayout_9->addWidget(ui->comboUpAxis);
    verticalLayout->addLayout(horizontalLayout_9);

    auto* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto* pushButton = new QPushButton(up_vector_text("OK"), this);
    pushButton->setObjectName(QStringLiteral("pushButton"));
    horizontalLayout->addWidget(pushButton);
    verticalLayout->addLayout(horizontalLayout);
    connect(pushButton, &QPushButton::clicked, this, &QDialog::accept);

    ui->comboUpAxis->setCurrentIndex(remembered_up_vector_choice);
}

// The combo box is a child widget, deleted later by the QWidget base destructor, so it can still
// be read here.
UpVectorDialog::~UpVectorDialog()
{
    // Kept whether the dialog was accepted or not.
    remembered_up_vector_choice = ui->comboUpAxis->currentIndex();
}

Trajectory::UpVectorCriterion UpVectorDialog::getUpVectorChoice() const
{
    return Trajectory::UpVectorCriterion(ui->comboUpAxis->currentIndex());
}

QString UpVectorDialog::helpSection() const
{
    return QStringLiteral("UpVectorDialog");
}
