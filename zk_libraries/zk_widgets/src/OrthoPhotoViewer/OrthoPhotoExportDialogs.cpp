/*
 * Builds two option dialogs in code and answers for their choices through plain getters. The first
 * offers exclusive radio buttons. The second gathers the AutoCAD options and, on Export, asks for
 * a file name before it accepts or rejects. Its slots are attached by connectSlotsByName, so the
 * object names given to the widgets are part of the wiring, and hiding it emits closed however it
 * was hidden.
 */
#include "OrthoPhotoExportDialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

OrthoPhotoExportDialog::OrthoPhotoExportDialog(bool publishOffered, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Export Orthophoto"));
    resize(320, 149);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto layout = new QVBoxLayout(this);
    auto group = new QGroupBox(tr("Export Orthophoto as:"), this);
    group->setObjectName(QStringLiteral("groupBox"));
    auto column = new QVBoxLayout(group);
    m_image = new QRadioButton(tr("Image file"), group);
    m_image->setObjectName(QStringLiteral("radioButtonExportAsImage"));
    m_image->setChecked(true);
    m_script = new QRadioButton(tr("AutoCad script"), group);
    m_script->setObjectName(QStringLiteral("radioButtonExportAsScript"));
    m_publish = new QRadioButton(tr("Publish to Orvanta"), group);
    m_publish->setObjectName(QStringLiteral("radioButtonPublishTo2DViewer"));
    for (QRadioButton* b : { m_image, m_script, m_publish })
        column->addWidget(b);
    layout->addWidget(group);
    auto buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Image stays the checked button, so with the choice hidden and disabled the user cannot make
    // publishTo2DViewer return true.
    if (!publishOffered) {
        m_publish->setEnabled(false);
        m_publish->setVisible(false);
    }
}

bool OrthoPhotoExportDialog::exportAsImage() const
{
    return m_image->isChecked();
}

bool OrthoPhotoExportDialog::exportAsScript() const
{
    return m_script->isChecked();
}

bool OrthoPhotoExportDialog::publishTo2DViewer() const
{
    return m_publish->isChecked();
}

OrthophotoAutocadExportDialog::OrthophotoAutocadExportDialog(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , HelpAvailable(this)
{
    setWindowTitle(tr("Exporting orthophoto to AutoCAD - settings"));
    resize(415, 146);
    auto layout = new QVBoxLayout(this);
    // The object name has to match the on_name_signal slots: poseToAutoCADcheckBox leads to
    // on_poseToAutoCADcheckBox_toggled. Renaming one without the other drops the connection.
    auto box = [&](const char* name, const QString& text) {
        auto b = new QCheckBox(text, this);
        b->setObjectName(QLatin1String(name));
        layout->addWidget(b);
        return b;
    };
    m_pose = box("poseToAutoCADcheckBox", tr("Export 3D position and orientation of orthophoto to AutoCAD"));
    m_ucs = box("ucsToAutoCADcheckBox", tr("Create new UCS in AutoCAD with same position and orientation of orthophoto"));
    // Matches the pose box, which starts unchecked; the toggled slot keeps the two in step
    // afterwards.
    m_ucs->setEnabled(false);
    m_layer = box("createLayerCheckBox", tr("Create new layer in AutoCAD containing the orthophoto"));
    m_layer->setChecked(true);
    m_dimensionStyle = box("checkBoxDimensionStyle", tr("Export dimension style"));
    layout->addStretch();
    auto row = new QHBoxLayout();
    auto button = [&](const char* name, const QString& text, const QString& icon) {
        auto b = new QPushButton(QIcon(icon), text, this);
        b->setObjectName(QLatin1String(name));
        b->setIconSize(QSize(20, 20));
        // Buttons in a dialog are auto default unless told otherwise, which would let Enter press
        // one of them.
        b->setAutoDefault(false);
        return b;
    };
    QPushButton* help = button("helpButton", tr("Help"), QStringLiteral(":/images/Help.png"));
    m_export = button("buttonExport", tr("Export"), QStringLiteral(":/images/Export.png"));
    m_export->setMinimumHeight(28);
    QPushButton* close = button("closeButton", tr("Close"), QStringLiteral(":/images/cancel48.png"));
    close->setMinimumHeight(28);
    row->addWidget(help);
    row->addStretch();
    row->addWidget(m_export);
    row->addWidget(close);
    layout->addLayout(row);
    // The form's own connection: Close rejects before the slot hides.
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    // Has to come after the widgets are created and named, because it searches the existing
    // children by object name.
    QMetaObject::connectSlotsByName(this);
}

void OrthophotoAutocadExportDialog::setDefaultExportPath(const QString& path)
{
    m_exportPath = path;
}

// Stores the point for showEvent; the flag marks it as given, since a QPoint alone cannot tell (0,
// 0) from unset.
void OrthophotoAutocadExportDialog::setBottomRightOnShow(QPoint point)
{
    m_bottomRight = point;
    m_bottomRightSet = true;
}

// Only the Export button depends on the argument. The dimension style box is cleared and hidden
// for either value, so exportDimensionStyle then returns false.
void OrthophotoAutocadExportDialog::setViewForVirtualScanDialog(bool on)
{
    m_export->setVisible(!on);
    m_dimensionStyle->setChecked(false);
    m_dimensionStyle->setVisible(false);
}

bool OrthophotoAutocadExportDialog::isPoseToAutoCAD() const
{
    return m_pose->isChecked();
}

bool OrthophotoAutocadExportDialog::isCreateUCS() const
{
    return m_pose->isChecked() && m_ucs->isChecked();
}

bool OrthophotoAutocadExportDialog::isCreateLayer() const
{
    return m_layer->isChecked();
}

bool OrthophotoAutocadExportDialog::exportDimensionStyle() const
{
    return m_dimensionStyle->isChecked();
}

QString OrthophotoAutocadExportDialog::helpSection() const
{
    return QStringLiteral("OrthophotoAutocadExportDialog");
}

void OrthophotoAutocadExportDialog::on_closeButton_clicked()
{
    setVisible(false);
}

void OrthophotoAutocadExportDialog::on_helpButton_clicked()
{
    openHelp();
}

void OrthophotoAutocadExportDialog::on_poseToAutoCADcheckBox_toggled(bool on)
{
    // A coordinate system without the pose makes no sense here, so turning the pose off also
    // clears the box.
    m_ucs->setEnabled(on);
    if (!on)
        m_ucs->setChecked(false);
}

// Hiding first emits closed before the file dialog opens. m_exportPath goes in as the suggested
// path and comes out as the choice; a cancelled file dialog gives an empty string, which turns
// into a reject.
void OrthophotoAutocadExportDialog::on_buttonExport_clicked()
{
    hide();
    m_exportPath = QFileDialog::getSaveFileName(this, tr("Select orthophoto export filename"), m_exportPath,
        QStringLiteral("*.scr"));
    if (m_exportPath.isEmpty())
        reject();
    else
        accept();
}

void OrthophotoAutocadExportDialog::showEvent(QShowEvent*)
{
    if (!m_bottomRightSet)
        return;
    // The frame size includes title bar and borders. A corner at (1000, 800) and a frame of 400 by
    // 200 put the window at (600, 600).
    const QSize frame = frameGeometry().size();
    move(m_bottomRight.x() - frame.width(), m_bottomRight.y() - frame.height());
}

void OrthophotoAutocadExportDialog::hideEvent(QHideEvent*)
{
    Q_EMIT closed();
}
