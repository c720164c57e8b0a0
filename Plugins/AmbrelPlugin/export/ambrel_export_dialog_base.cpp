#include "ambrel_export_dialog_base.h"
#include "ambrel_survey_exporter.h"

#include <W5Db/Items.h>

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Application.h>
#include <W5Core/File.h>
#include <W5Core/FolderName.h>
#include <W5Core/Flythrough.h>
#include <W5Core/Trajectory.h>
#include <W5Core/Units.h>

#include "QFileDialogEx.h"
#include "W5DoubleSpinBox.h"
#include "W5StyledWidgets.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace zk::gui {

namespace {

template<class W> W* named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

W5DoubleSpinBox* double_box(QWidget* parent, const char* name, double minimum, double maximum, double value,
    double step, const QString& suffix)
{
    auto* box = named(new W5DoubleSpinBox(parent), name);
    box->setDecimals(2);
    box->setRange(minimum, maximum);
    box->setSingleStep(step);
    box->setSuffix(suffix);
    box->setValue(value);
    return box;
}

// A length field in metres turned into the current length unit, its value kept in metres.
void adapt_length(W5DoubleSpinBox* box)
{
    const double metres = box->value();
    UnitsOfMeasure::instance()->updateUnitOfMeasure_length(box);
    box->setValue(UnitsOfMeasure::instance()->metersToCurr(metres));
}

} // namespace

QString default_export_directory_name(const QString& location, const QString& survey_name)
{
    const QString base = QFileInfo(survey_name).fileName();
    const QDir folder(location);
    QString candidate = base;
    for (int counter = 1; !candidate.isEmpty() && QFileInfo(folder.absoluteFilePath(candidate)).isDir(); ++counter)
        candidate = QStringLiteral("%1 (%2)").arg(base).arg(counter);
    return candidate;
}

bool folder_has_visible_entries(const QString& path)
{
    return !QDir(path).entryList(QDir::AllEntries | QDir::Drives | QDir::NoDotAndDotDot).isEmpty();
}

ambrel_export_dialog_base::ambrel_export_dialog_base(
    AmbrelSurveyItem* survey, const QString& existing_message, QWidget* parent)
    : QDialog(parent)
    , m_survey(survey)
    , m_existingMessage(existing_message)
{
}

void ambrel_export_dialog_base::build_destination(QVBoxLayout* layout, const QString& location_label)
{
    auto* form = new QFormLayout();
    form->setLabelAlignment(Qt::AlignRight);
    auto* row = new QHBoxLayout();
    lineEdit_export_dir = named(new QLineEdit(this), "lineEdit_export_dir");
    lineEdit_export_dir->setReadOnly(true);
    button_browse = named(new QPushButton(tr("Browse..."), this), "button_browse");
    row->addWidget(lineEdit_export_dir, 1);
    row->addWidget(button_browse);
    form->addRow(location_label, row);
    lineEdit_dest_name = named(new QLineEdit(this), "lineEdit_dest_name");
    form->addRow(tr("Directory name"), lineEdit_dest_name);
    layout->addLayout(form);
    label_directory_error = named(new W5DangerLabel(this), "label_directory_error");
    label_directory_error->setWordWrap(true);
    layout->addWidget(label_directory_error);
    auto* line = named(new QFrame(this), "line");
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
}

void ambrel_export_dialog_base::build_image_sources(QVBoxLayout* layout)
{
    check_box_export_single_shot = named(new QCheckBox(tr("Single-shot images"), this), "check_box_export_single_shot");
    check_box_export_single_shot->setChecked(true);
    layout->addWidget(check_box_export_single_shot);

    group_box_export_streaming = named(new QGroupBox(tr("Streaming images"), this), "group_box_export_streaming");
    group_box_export_streaming->setFlat(true);
    group_box_export_streaming->setCheckable(true);
    group_box_export_streaming->setChecked(false);
    auto* streaming = new QVBoxLayout(group_box_export_streaming);
    auto* stepRow = new QHBoxLayout();
    stepRow->addWidget(named(new QLabel(tr("take an image every:"), group_box_export_streaming), "label"));
    spin_box_streaming_sampling_step = double_box(
        group_box_export_streaming, "spin_box_streaming_sampling_step", 0.01, 9999, 1, 1, QStringLiteral(" m"));
    stepRow->addWidget(spin_box_streaming_sampling_step);
    streaming->addLayout(stepRow);
    checkbox_sharp_frames
        = named(new QCheckBox(tr("Select sharpest frames"), group_box_export_streaming), "checkbox_sharp_frames");
    streaming->addWidget(checkbox_sharp_frames);
    layout->addWidget(group_box_export_streaming);

    label_cameras_count = named(new W5EmphasisLabel(this), "label_cameras_count");
    layout->addWidget(label_cameras_count);
}

void ambrel_export_dialog_base::build_format_and_normals(QFormLayout* form, QVBoxLayout* layout, QCheckBox* normals_box)
{
    auto* formats = new QHBoxLayout();
    radio_e57_export_format = named(new QRadioButton(tr("E57"), this), "radio_e57_export_format");
    radio_rcp_export_format = named(new QRadioButton(tr("RCP project"), this), "radio_rcp_export_format");
    radio_e57_export_format->setChecked(true);
    auto* group = new QButtonGroup(this);
    group->addButton(radio_e57_export_format);
    group->addButton(radio_rcp_export_format);
    formats->addWidget(radio_e57_export_format);
    formats->addWidget(radio_rcp_export_format);
    formats->addStretch();
    form->addRow(tr("Export format type"), formats);

    compute_normals_box = normals_box;
    compute_normals_box->setChecked(true);
    normals_neighbors_size_box = named(new QSpinBox(this), "normals_neighbors_size");
    normals_neighbors_size_box->setRange(4, 1024);
    normals_neighbors_size_box->setValue(48);
    auto* normals = new QHBoxLayout();
    normals->addWidget(compute_normals_box);
    normals->addWidget(normals_neighbors_size_box);
    normals->addStretch();
    layout->addLayout(normals);
}

void ambrel_export_dialog_base::build_filters(QVBoxLayout* layout)
{
    hide_backfacing_points_checkbox
        = named(new QCheckBox(tr("Hide backfacing points"), this), "hide_backfacing_points_checkbox");
    hide_backfacing_points_checkbox->setChecked(true);
    layout->addWidget(hide_backfacing_points_checkbox);

    auto* window = new QHBoxLayout();
    checkbox_time_window_filter = named(
        new QCheckBox(tr("Time window filter for the exported 3D panoramas:"), this), "checkbox_time_window_filter");
    spin_box_time_filter = double_box(this, "spin_box_time_filter", 0, 999.99, 0.1, 0.1, QStringLiteral(" s"));
    window->addWidget(checkbox_time_window_filter);
    window->addWidget(spin_box_time_filter);
    window->addStretch();
    layout->addLayout(window);

    group_box_depth_discontinuity_filter
        = named(new QGroupBox(tr("Depth discontinuity filter"), this), "group_box_depth_discontinuity_filter");
    group_box_depth_discontinuity_filter->setFlat(true);
    group_box_depth_discontinuity_filter->setCheckable(true);
    group_box_depth_discontinuity_filter->setChecked(false);
    auto* depth = new QFormLayout(group_box_depth_discontinuity_filter);
    spin_box_disc_filter_mask_border
        = named(new QSpinBox(group_box_depth_discontinuity_filter), "spin_box_disc_filter_mask_border");
    spin_box_disc_filter_mask_border->setRange(1, 99);
    spin_box_disc_filter_mask_border->setValue(5);
    depth->addRow(tr("Mask border:"), spin_box_disc_filter_mask_border);
    spin_box_disc_filter_min_jump = double_box(group_box_depth_discontinuity_filter, "spin_box_disc_filter_min_jump",
        0, 99.99, 0.1, 0.1, QStringLiteral(" m"));
    depth->addRow(tr("Minimum jump:"), spin_box_disc_filter_min_jump);
    spin_box_disc_filter_steepness = double_box(group_box_depth_discontinuity_filter,
        "spin_box_disc_filter_steepness", 0, 99.99, 20, 1, QStringLiteral(" %"));
    depth->addRow(tr("Adaptative Steepness:"), spin_box_disc_filter_steepness);
    layout->addWidget(group_box_depth_discontinuity_filter);

    group_box_distance_filter = named(new QGroupBox(tr("Distance filter"), this), "group_box_distance_filter");
    group_box_distance_filter->setFlat(true);
    group_box_distance_filter->setCheckable(true);
    group_box_distance_filter->setChecked(false);
    auto* distance = new QFormLayout(group_box_distance_filter);
    spin_box_dist_filter_min
        = double_box(group_box_distance_filter, "spin_box_dist_filter_min", 0, 99.99, 0, 1, QStringLiteral(" m"));
    distance->addRow(tr("Minimum distance:"), spin_box_dist_filter_min);
    spin_box_dist_filter_max
        = double_box(group_box_distance_filter, "spin_box_dist_filter_max", 0, 999.99, 300, 1, QStringLiteral(" m"));
    distance->addRow(tr("Maximum distance:"), spin_box_dist_filter_max);
    layout->addWidget(group_box_distance_filter);
}

void ambrel_export_dialog_base::build_buttons(QBoxLayout* layout)
{
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    button_ok = named(new QPushButton(tr("Export"), this), "button_ok");
    button_cancel = named(new QPushButton(tr("Cancel"), this), "button_cancel");
    buttons->addWidget(button_ok);
    buttons->addWidget(button_cancel);
    layout->addLayout(buttons);
    connect(button_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(button_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void ambrel_export_dialog_base::finish_setup()
{
    bool streaming = false;
    int singleShots = 0;
    if (m_survey) {
        for (UnstructuredPointCloudItem* cloud : m_survey->clouds()) {
            AmbrelTrajectoryItem* trajectory = m_survey->trajectoryFlythrough(cloud);
            streaming = streaming || (trajectory && trajectory->hasStreamingCamera());
            singleShots += int(m_survey->blueprintCameras(cloud).size());
        }
    }
    group_box_export_streaming->setEnabled(streaming);
    check_box_export_single_shot->setEnabled(singleShots > 0);
    if (singleShots == 0)
        check_box_export_single_shot->setChecked(false);
    adapt_length(spin_box_streaming_sampling_step);
    adapt_length(spin_box_disc_filter_min_jump);

    m_exportLocation = zk_application::instance()->getFolderPath(W5::Exports);
    lineEdit_export_dir->setText(m_exportLocation);
    m_directoryName = default_export_directory_name(m_exportLocation, m_survey ? m_survey->name() : QString());
    lineEdit_dest_name->setText(m_directoryName);

    check_destination();
    update_image_count();
    update_export_button();

    connect(check_box_export_single_shot, &QCheckBox::toggled, this, &ambrel_export_dialog_base::update_image_count);
    connect(group_box_export_streaming, &QGroupBox::toggled, this, &ambrel_export_dialog_base::update_image_count);
    connect(spin_box_streaming_sampling_step, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
        &ambrel_export_dialog_base::update_image_count);
    connect(button_browse, &QPushButton::clicked, this, &ambrel_export_dialog_base::browse_button_clicked);
    connect(lineEdit_dest_name, &QLineEdit::textChanged, this, &ambrel_export_dialog_base::dest_folder_name_text_changed);
}

QString ambrel_export_dialog_base::export_directory() const
{
    return m_exportLocation + QLatin1Char('/') + m_directoryName + QLatin1Char('/');
}

int ambrel_export_dialog_base::image_sources() const
{
    int sources = 0;
    if (check_box_export_single_shot->isChecked())
        sources |= 1;
    if (group_box_export_streaming->isChecked())
        sources |= 2;
    return sources;
}

double ambrel_export_dialog_base::streaming_sampling_step() const
{
    return UnitsOfMeasure::instance()->currToMeters(spin_box_streaming_sampling_step->value());
}

bool ambrel_export_dialog_base::sharp_frames_only() const
{
    return checkbox_sharp_frames->isChecked();
}

int ambrel_export_dialog_base::export_format() const
{
    return radio_e57_export_format->isChecked() ? 0 : 1;
}

bool ambrel_export_dialog_base::compute_normals() const
{
    return compute_normals_box->isChecked();
}

int ambrel_export_dialog_base::normals_neighbors_size() const
{
    return normals_neighbors_size_box->value();
}

bool ambrel_export_dialog_base::hide_backfacing_points() const
{
    return hide_backfacing_points_checkbox->isChecked();
}

bool ambrel_export_dialog_base::time_window_filter_enabled() const
{
    return checkbox_time_window_filter->isChecked();
}

double ambrel_export_dialog_base::time_window() const
{
    return spin_box_time_filter->value();
}

bool ambrel_export_dialog_base::depth_discontinuity_filter_enabled() const
{
    return group_box_depth_discontinuity_filter->isChecked();
}

int ambrel_export_dialog_base::mask_border() const
{
    return spin_box_disc_filter_mask_border->value();
}

double ambrel_export_dialog_base::min_jump() const
{
    return UnitsOfMeasure::instance()->currToMeters(spin_box_disc_filter_min_jump->value());
}

double ambrel_export_dialog_base::steepness() const
{
    return spin_box_disc_filter_steepness->value();
}

bool ambrel_export_dialog_base::distance_filter_enabled() const
{
    return group_box_distance_filter->isChecked();
}

double ambrel_export_dialog_base::min_distance() const
{
    return spin_box_dist_filter_min->value();
}

double ambrel_export_dialog_base::max_distance() const
{
    return spin_box_dist_filter_max->value();
}

QString ambrel_export_dialog_base::existing_text(const QString& destination) const
{
    return m_existingMessage.contains(QLatin1String("%1")) ? m_existingMessage.arg(destination) : m_existingMessage;
}

void ambrel_export_dialog_base::update_export_button()
{
    button_ok->setEnabled(m_imageCount > 0 && m_destinationValid);
}

void ambrel_export_dialog_base::check_destination()
{
    const QString destination = export_directory();
    if (m_directoryName.isEmpty()) {
        label_directory_error->setText(tr("The field \"Directory name\" is empty. Please, provide a valid name."));
        m_destinationValid = false;
    } else if (!W5File::isRegularWindowsFilename(m_directoryName)) {
        label_directory_error->setText(tr("The following characters are not allowed: \\ / : *? \" < > |"));
        m_destinationValid = false;
    } else if (QFileInfo(destination).isDir()) {
        m_destinationValid = !folder_has_visible_entries(destination);
        label_directory_error->setText(m_destinationValid ? QString() : existing_text(destination));
    } else if (QFileInfo::exists(QDir(m_exportLocation).absoluteFilePath(m_directoryName))) {
        // A plain file of that name: the folder cannot be made there.
        label_directory_error->setText(existing_text(destination));
        m_destinationValid = false;
    } else {
        label_directory_error->clear();
        m_destinationValid = true;
    }
    label_cameras_count->setText(tr("%Ln image(s) will be exported", nullptr, m_imageCount));
    update_export_button();
}

void ambrel_export_dialog_base::update_image_count()
{
    int count = 0;
    if (m_survey) {
        const QList<UnstructuredPointCloudItem*> clouds = m_survey->clouds();
        if (check_box_export_single_shot->isChecked())
            for (UnstructuredPointCloudItem* cloud : clouds)
                count += int(m_survey->blueprintCameras(cloud).size());
        if (group_box_export_streaming->isChecked()) {
            const double step = streaming_sampling_step();
            for (UnstructuredPointCloudItem* cloud : clouds) {
                // The frames the export keeps, one per step along the trajectory: what it writes, not the
                // trajectory's length over the step (frames far apart give fewer). A trajectory without
                // a camera stream gives no streaming image.
                AmbrelTrajectoryItem* item = m_survey->trajectoryFlythrough(cloud);
                const AmbrelTrajectory* trajectory = item ? item->getAmbrelTrajectory() : nullptr;
                if (item && item->hasStreamingCamera() && trajectory && step > 0)
                    count += zk::ambrel::streaming_frame_count(*trajectory, step);
            }
        }
    }
    m_imageCount = count;
    label_cameras_count->setText(tr("%Ln image(s) will be exported", nullptr, m_imageCount));
    update_export_button();
}

void ambrel_export_dialog_base::dest_folder_name_text_changed(const QString& text)
{
    m_directoryName = text.trimmed();
    check_destination();
}

void ambrel_export_dialog_base::browse_button_clicked()
{
    const QString chosen = QFileDialogEx::getExistingDirectory(this, tr("Select the export location"),
        QDir(m_exportLocation).absolutePath(), QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty())
        return;
    m_exportLocation = QDir(chosen).absolutePath();
    lineEdit_export_dir->setText(m_exportLocation);
    check_destination();
}

} // namespace zk::gui
