#include "ambrel_export_survey_dialog.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtGui/QPixmap>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QVBoxLayout>

namespace zk::gui {

namespace {

// The address the contact texts of the services link to.
constexpr const char* kSalesAddress = "sales@lumora.invalid";
constexpr const char* kCintooProcedure = "https://cintoo.com/";

QFrame* styled_frame(QWidget* parent, const char* name)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setFrameShape(QFrame::StyledPanel);
    return frame;
}

QLabel* step_title(const QString& text, QWidget* parent, const char* name = nullptr)
{
    auto* label = new QLabel(text, parent);
    if (name)
        label->setObjectName(QString::fromLatin1(name));
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

} // namespace

QString ambrel_export_survey_dialog::atis_service_name()
{
    return QStringLiteral("ATIS cloud");
}

ambrel_export_survey_dialog::ambrel_export_survey_dialog(AmbrelSurveyItem* survey, int target, QWidget* parent)
    : ambrel_export_dialog_base(survey, tr("The directory already exists."), parent)
{
    resize(729, 804);
    auto* grid = new QGridLayout(this);
    auto* separator = new QFrame(this);
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Sunken);

    // Step 1: destination.
    grid->addWidget(step_title(tr("1. Select export folder"), this), 0, 0, Qt::AlignTop | Qt::AlignLeft);
    QFrame* destination = styled_frame(this, "frame_destination");
    auto* destinationLayout = new QVBoxLayout(destination);
    build_destination(destinationLayout, tr(" Export location"));
    grid->addWidget(destination, 0, 2);

    // Step 2: images and panorama options.
    grid->addWidget(step_title(tr("2. Choose export options"), this), 1, 0, Qt::AlignTop | Qt::AlignLeft);
    QFrame* options = styled_frame(this, "frame_options");
    auto* optionsLayout = new QVBoxLayout(options);
    build_image_sources(optionsLayout);
    frame_panorama_options = styled_frame(options, "frame_panorama_options");
    frame_panorama_options->setFrameShape(QFrame::NoFrame);
    auto* panoramaForm = new QFormLayout(frame_panorama_options);
    auto* modes = new QHBoxLayout();
    radio_export_panoramas = new QRadioButton(tr("3D Panoramas only"), frame_panorama_options);
    radio_export_panoramas->setObjectName(QStringLiteral("radio_export_panoramas"));
    radio_export_cloud_and_images = new QRadioButton(tr("Single cloud and 3D Panoramas"), frame_panorama_options);
    radio_export_cloud_and_images->setObjectName(QStringLiteral("radio_export_cloud_and_images"));
    radio_export_panoramas->setChecked(true);
    modes->addWidget(radio_export_panoramas);
    modes->addWidget(radio_export_cloud_and_images);
    modes->addStretch();
    panoramaForm->addRow(tr("Export mode"), modes);
    optionsLayout->addWidget(frame_panorama_options);
    panorama_rows = new QWidget(options);
    auto* rows = new QVBoxLayout(panorama_rows);
    rows->setContentsMargins(0, 0, 0, 0);
    auto* normals = new QCheckBox(tr("Compute normals for the exported 3D panoramas. Neighborhood size:"), panorama_rows);
    normals->setObjectName(QStringLiteral("checkbox_compute_normals"));
    build_format_and_normals(panoramaForm, rows, normals);
    build_filters(rows);
    optionsLayout->addWidget(panorama_rows);
    upload_step_separator = new QFrame(options);
    upload_step_separator->setObjectName(QStringLiteral("upload_step_separator"));
    upload_step_separator->setFrameShape(QFrame::HLine);
    upload_step_separator->setFrameShadow(QFrame::Sunken);
    optionsLayout->addWidget(upload_step_separator);
    grid->addWidget(options, 1, 2);

    // Step 3: the service.
    auto* uploadColumn = new QWidget(this);
    auto* uploadColumnLayout = new QVBoxLayout(uploadColumn);
    uploadColumnLayout->setContentsMargins(0, 0, 0, 0);
    label_upload_step = step_title(tr("3. Upload your data"), uploadColumn, "label_upload_step");
    uploadColumnLayout->addWidget(label_upload_step);
    label_upload_icon = new QLabel(uploadColumn);
    label_upload_icon->setObjectName(QStringLiteral("label_upload_icon"));
    label_upload_icon->setFixedSize(120, 120);
    label_upload_icon->setScaledContents(true);
    uploadColumnLayout->addWidget(label_upload_icon);
    uploadColumnLayout->addStretch();
    grid->addWidget(uploadColumn, 2, 0, Qt::AlignTop | Qt::AlignLeft);
    QFrame* commercial = styled_frame(this, "frame_commercial_info");
    upload_frame = commercial;
    auto* commercialLayout = new QVBoxLayout(commercial);
    label_commercial_info = new QLabel(commercial);
    label_commercial_info->setObjectName(QStringLiteral("label_commercial_info"));
    label_commercial_info->setWordWrap(true);
    label_commercial_info->setTextFormat(Qt::RichText);
    label_commercial_info->setOpenExternalLinks(true);
    commercialLayout->addWidget(label_commercial_info);
    grid->addWidget(commercial, 2, 2);

    grid->addWidget(separator, 0, 1, 3, 1);
    auto* buttons = new QHBoxLayout();
    grid->addLayout(buttons, 3, 0, 1, 3);
    build_buttons(buttons);

    finish_setup();
    apply_target(target);
    adjustSize();
}

bool ambrel_export_survey_dialog::panoramas_only() const
{
    return !radio_export_cloud_and_images->isChecked();
}

void ambrel_export_survey_dialog::apply_target(int target)
{
    static const char* const titles[] = { nullptr, QT_TR_NOOP("Export to Topcon Collage Web"),
        QT_TR_NOOP("Export to Orbit 3DM"), QT_TR_NOOP("Export to Benaco platform"), QT_TR_NOOP("Export to Cintoo Cloud"),
        QT_TR_NOOP("Export to Geo-plus VisionLidar"), QT_TR_NOOP("Export to 3D Faro Web Share"),
        QT_TR_NOOP("Export to Autodesk ReCap") };
    static const char* const logos[] = { ":/images/atiscloud.png", ":/images/collage_web.svg",
        ":/images/ExportToOrbit.png", ":/images/benaco.png", ":/images/cintoo.svg" };
    if (target == 0)
        setWindowTitle(tr("Export to ") + atis_service_name() + tr(" platform"));
    else if (target > 0 && target < 8)
        setWindowTitle(tr(titles[target]));

    const bool panoramas = target == 4 || target == 6 || target == 7;
    frame_panorama_options->setVisible(panoramas);
    panorama_rows->setVisible(panoramas);
    if (panoramas) {
        radio_export_cloud_and_images->setEnabled(true);
        radio_rcp_export_format->setEnabled(true);
        if (target == 7) {
            radio_export_cloud_and_images->setChecked(true);
            compute_normals_box->setChecked(false);
        } else {
            radio_export_panoramas->setChecked(true);
        }
        // "E57" stays selected: it is the format that is written (ReCap scans are refused).
    }

    if (target >= 0 && target <= 4) {
        label_upload_icon->setPixmap(QPixmap(QString::fromLatin1(logos[target])));
        if (target == 4)
            label_commercial_info->setText(
                tr("Discover how easy it is to share with Cintoo Cloud. Click <a href=\"%1\">here</a>.")
                    .arg(QString::fromLatin1(kCintooProcedure)));
        else
            label_commercial_info->setText(tr("Please contact <a href=\"mailto:%1\">%1</a> for more details.")
                                               .arg(QString::fromLatin1(kSalesAddress)));
    } else if (target == 5) {
        label_upload_icon->hide();
        upload_frame->hide();
    } else {
        label_upload_step->hide();
        upload_step_separator->hide();
        label_upload_icon->hide();
        upload_frame->hide();
    }
}

} // namespace zk::gui
