/*
 * Lets the user match labelled points of a photograph with points of a 3D model and computes the
 * camera from the matches. The image canvas and the model viewer hold the points; getPairs()
 * copies them into m_imagePoints and m_modelPoints and joins them by label. A calibration is
 * fitted on a separate candidate and replaces m_calibration only on success; the report, the
 * reprojection, the rectified image and the saved files work from that member. Loading a
 * calibration goes the other way and puts its image, model and pairs back into the views. In
 * assisted mode a point added on one side starts a quick fit that places its partner on the other.
 */
#include "CameraCalibrationDialog.h"

#include "CalibrationReport.h"
#include "CameraCalibrationSettingsDialog.h"
#include "DoubleSpinBoxDelegate.h"
#include "ExtendedTooltip.h"
#include "ImageWidget/ImageWidget.h"
#include "ModelFitterRansac.h"
#include "ModelViewerNavigationToolbar.h"
#include "ModelViewerTableWidget.h"
#include "ParsePointListDialog.h"
#include "QFileDialogEx.h"
#include "Splitter.h"
#include "W5StyledWidgets.h"
#include "W5Widgets.h"
#include "zk_widgets_log.h"

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/Color.h>
#include <W5Core/Entity.h>
#include <W5Core/File.h>
#include <W5Core/FileFilterName.h>
#include <W5Core/Format.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Image.h>
#include <W5Core/MimeDatabase.h>
#include <W5Core/Model.h>
#include <W5Core/ProgressHandler.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <Eigen/Geometry>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDomDocument>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QSpacerItem>
#include <QTableWidget>
#include <QTextEdit>
#include <QTextStream>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <functional>
#include <new>
#include <random>

// Plain pointers to the dialog's widgets, which are owned by their Qt parents and not by this
// struct. They have no initial value, so calib_build_form() must fill them before anything else
// uses the form.
struct CameraCalibrationDialog::Form
{
    Splitter* hSplitter;
    Splitter* vSplitter;
    Splitter* vSplitter2;
    QPushButton* buttonLoadImage;
    QPushButton* buttonClearImagePoints;
    QPushButton* buttonLoadImagePoints;
    QPushButton* buttonSaveImagePoints;
    ImageWidget* image_view;
    ModelViewerNavigationToolbar* viewerNavigationToolbar;
    QPushButton* buttonClearModelPoints;
    QPushButton* buttonLoadModelPoints;
    QPushButton* buttonSave3DPoints;
    ModelViewer* model_view;
    QPushButton* buttonSettings;
    W5BoldButton* buttonCalibrate;
    QPushButton* buttonMakeReprojection;
    QPushButton* buttonRectify;
    QPushButton* buttonLoadCalibration;
    QPushButton* buttonSaveCalibration;
    QLabel* labelTotalPoints;
    QTableWidget* tableImagePoints;
    ModelViewerTableWidget* tableModelPoints;
    QTableWidget* tablePointsError;
    QListWidget* listModels;
    QPushButton* buttonSetReferenceModel;
    QTextEdit* textEdit;
};

namespace {

const char* const calib_dialog_context = "CameraCalibrationDialog";
// Types looked up in the application's MIME database when saving, where they supply the file
// filters and suffixes.
const QString calib_kubit_mime = QStringLiteral("text/vnd.kubit.ori");
const QString calib_partner_mime = QStringLiteral("text/vnd.trivane.camera.calibration.xml");

// The context is the class name that tr() uses inside the dialog, so free functions find the same
// translations.
QString calib_text_of(const char* text)
{
    return QCoreApplication::translate(calib_dialog_context, text);
}

// The object name is not decoration: connectSlotsByName() in the constructor pairs a slot such as
// on_buttonRectify_clicked with the object named buttonRectify. Renaming one side alone silently
// drops the connection. The widget is returned so that creating and naming fit in one expression.
template<class W> W* calib_named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QPushButton* calib_push_button(QWidget* parent, const char* name, const char* text)
{
    return calib_named(new QPushButton(calib_text_of(text), parent), name);
}

void calib_table_look(QTableWidget* table)
{
    table->setMinimumHeight(100);
    table->setAlternatingRowColors(true);
    table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
}

// Creates the group together with its layout and hands the layout back through the last parameter,
// because the caller still has to add the contents.
QGroupBox* calib_flat_group(
    QWidget* parent, const char* name, const char* text, const char* layoutName, QVBoxLayout*& layout)
{
    QGroupBox* group = calib_named(new QGroupBox(calib_text_of(text), parent), name);
    group->setFlat(true);
    layout = calib_named(new QVBoxLayout(group), layoutName);
    layout->setSpacing(6);
    layout->setContentsMargins(0, 3, 0, 0);
    return group;
}

// Builds the whole widget tree. hSplitter stacks two rows: vSplitter with the image on the left
// and the model on the right, and vSplitter2 with the buttons and tables on the left and the model
// list and log on the right. Connections are not made here but in the constructor, after the
// pointers in ui are set.
void calib_build_form(QDialog* dialog, CameraCalibrationDialog::Form& ui)
{
    // A name that was already given to the dialog is kept.
    if (dialog->objectName().isEmpty()) {
        dialog->setObjectName(QStringLiteral("CameraCalibrationDialog"));
    }
    dialog->resize(1003, 445);
    dialog->setSizeGripEnabled(true);
    dialog->setWindowTitle(calib_text_of("Camera Calibration"));
    auto* vboxLayout = calib_named(new QVBoxLayout(dialog), "vboxLayout");
    vboxLayout->setSpacing(6);
    vboxLayout->setContentsMargins(11, 11, 11, 11);

    auto splitter = [](Qt::Orientation orientation, QWidget* parent, const char* name) {
        auto* s = calib_named(new Splitter(orientation, parent), name);
        s->setHandleWidth(6);
        // No pane can be dragged down to nothing, so no view can vanish from the dialog by
        // accident.
        s->setChildrenCollapsible(false);
        return s;
    };
    ui.hSplitter = splitter(Qt::Vertical, dialog, "hSplitter");
    ui.hSplitter->setMidLineWidth(1);
    ui.vSplitter = splitter(Qt::Horizontal, ui.hSplitter, "vSplitter");
    ui.vSplitter->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    auto* layoutWidget = calib_named(new QWidget(ui.vSplitter), "layoutWidget");
    auto* gridLayout = calib_named(new QGridLayout(layoutWidget), "gridLayout");
    gridLayout->setSpacing(6);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    ui.buttonLoadImage = calib_push_button(layoutWidget, "buttonLoadImage", "Load Image...");
    ui.buttonClearImagePoints
        = calib_push_button(layoutWidget, "buttonClearImagePoints", "Clear Image Points");
    ui.buttonLoadImagePoints
        = calib_push_button(layoutWidget, "buttonLoadImagePoints", "Load Image Points...");
    ui.buttonSaveImagePoints
        = calib_push_button(layoutWidget, "buttonSaveImagePoints", "Save Image Points...");
    gridLayout->addWidget(ui.buttonLoadImage, 0, 0);
    gridLayout->addWidget(ui.buttonClearImagePoints, 0, 1);
    gridLayout->addWidget(ui.buttonLoadImagePoints, 0, 2);
    gridLayout->addWidget(ui.buttonSaveImagePoints, 0, 3);
    // The expanding spacer takes up the spare width of the button row, and the image below spans
    // all five columns including it.
    gridLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 4);
    ui.image_view = calib_named(new ImageWidget(layoutWidget, QString()), "image_view");
    ui.image_view->setMinimumSize(0, 0);
    gridLayout->addWidget(ui.image_view, 1, 0, 1, 5);

    auto* layoutWidget_2 = calib_named(new QWidget(ui.vSplitter), "layoutWidget_2");
    auto* gridLayout1 = calib_named(new QGridLayout(layoutWidget_2), "gridLayout1");
    gridLayout1->setSpacing(6);
    gridLayout1->setContentsMargins(0, 0, 0, 0);
    ui.viewerNavigationToolbar
        = calib_named(new ModelViewerNavigationToolbar(layoutWidget_2), "viewerNavigationToolbar");
    ui.viewerNavigationToolbar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* line = calib_named(new QFrame(layoutWidget_2), "line");
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    ui.buttonClearModelPoints
        = calib_push_button(layoutWidget_2, "buttonClearModelPoints", "Clear Model Points");
    ui.buttonLoadModelPoints
        = calib_push_button(layoutWidget_2, "buttonLoadModelPoints", "Load 3D Points...");
    ui.buttonSave3DPoints = calib_push_button(layoutWidget_2, "buttonSave3DPoints", "Save 3D Points...");
    gridLayout1->addWidget(ui.viewerNavigationToolbar, 0, 0);
    gridLayout1->addWidget(line, 0, 1);
    gridLayout1->addWidget(ui.buttonClearModelPoints, 0, 2);
    gridLayout1->addWidget(ui.buttonLoadModelPoints, 0, 3);
    gridLayout1->addWidget(ui.buttonSave3DPoints, 0, 4);
    ui.model_view = calib_named(new ModelViewer(layoutWidget_2), "model_view");
    ui.model_view->setMinimumSize(0, 11);
    gridLayout1->addWidget(ui.model_view, 1, 0, 1, 5);

    ui.vSplitter2 = splitter(Qt::Horizontal, ui.hSplitter, "vSplitter2");
    auto* layoutWidget2 = calib_named(new QWidget(ui.vSplitter2), "layoutWidget2");
    auto* vboxLayout1 = calib_named(new QVBoxLayout(layoutWidget2), "vboxLayout1");
    vboxLayout1->setSpacing(6);
    vboxLayout1->setContentsMargins(11, 11, 11, 11);
    auto* hboxLayout = calib_named(new QHBoxLayout(), "hboxLayout");
    hboxLayout->setSpacing(6);
    ui.buttonSettings = calib_push_button(layoutWidget2, "buttonSettings", "Settings");
    ui.buttonSettings->setIcon(QIcon(QStringLiteral(":/images/SettingsGimped.png")));
    ui.buttonCalibrate
        = calib_named(new W5BoldButton(calib_text_of("Calibrate"), layoutWidget2), "buttonCalibrate");
    // Stays disabled until setModel() has loaded a model. The buttons that need a calibration are
    // switched later by setCalibrationActions().
    ui.buttonCalibrate->setEnabled(false);
    ui.buttonMakeReprojection
        = calib_push_button(layoutWidget2, "buttonMakeReprojection", "Make Reprojection...");
    ui.buttonMakeReprojection->setEnabled(false);
    ui.buttonRectify = calib_push_button(layoutWidget2, "buttonRectify", "Rectify Image...");
    ui.buttonRectify->setEnabled(false);
    ui.buttonLoadCalibration
        = calib_push_button(layoutWidget2, "buttonLoadCalibration", "Load Calibration...");
    ui.buttonSaveCalibration
        = calib_push_button(layoutWidget2, "buttonSaveCalibration", "Save Calibration...");
    ui.buttonSaveCalibration->setEnabled(false);
    hboxLayout->addWidget(ui.buttonSettings);
    hboxLayout->addWidget(ui.buttonCalibrate);
    hboxLayout->addWidget(ui.buttonMakeReprojection);
    hboxLayout->addWidget(ui.buttonRectify);
    hboxLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    hboxLayout->addWidget(ui.buttonLoadCalibration);
    hboxLayout->addWidget(ui.buttonSaveCalibration);
    vboxLayout1->addLayout(hboxLayout);

    auto* hboxLayout1 = calib_named(new QHBoxLayout(), "hboxLayout1");
    hboxLayout1->setSpacing(6);
    // The text keeps the same wording as updateMatchCount(), which replaces it whenever the
    // matches are counted.
    ui.labelTotalPoints = calib_named(
        new QLabel(calib_text_of("Valid matches: %1").arg(0), layoutWidget2), "labelTotalPoints");
    hboxLayout1->addWidget(ui.labelTotalPoints);
    hboxLayout1->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    vboxLayout1->addLayout(hboxLayout1);

    auto* hboxLayout2 = calib_named(new QHBoxLayout(), "hboxLayout2");
    hboxLayout2->setSpacing(6);
    hboxLayout2->setContentsMargins(0, 0, 0, 0);
    ui.tableImagePoints = calib_named(new QTableWidget(0, 3, layoutWidget2), "tableImagePoints");
    ui.tableImagePoints->setHorizontalHeaderLabels(
        { calib_text_of("Label"), calib_text_of("Image x"), calib_text_of("Image y") });
    ui.tableModelPoints = calib_named(new ModelViewerTableWidget(layoutWidget2), "tableModelPoints");
    ui.tablePointsError = calib_named(new QTableWidget(0, 1, layoutWidget2), "tablePointsError");
    ui.tablePointsError->setHorizontalHeaderLabels({ calib_text_of("Error") });
    ui.tablePointsError->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    ui.tablePointsError->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    ui.tablePointsError->horizontalHeader()->setStretchLastSection(true);
    ui.tablePointsError->verticalHeader()->setVisible(true);
    ui.tablePointsError->verticalHeader()->setStretchLastSection(false);
    // The list needs one element type, so the derived table is cast to its base class.
    for (QTableWidget* table :
        { ui.tableImagePoints, static_cast<QTableWidget*>(ui.tableModelPoints), ui.tablePointsError }) {
        calib_table_look(table);
    }
    hboxLayout2->addWidget(ui.tableImagePoints, 2);
    hboxLayout2->addWidget(ui.tableModelPoints, 2);
    hboxLayout2->addWidget(ui.tablePointsError, 1);
    vboxLayout1->addLayout(hboxLayout2);

    auto* layoutWidget3 = calib_named(new QWidget(ui.vSplitter2), "layoutWidget3");
    auto* vboxLayout2 = calib_named(new QVBoxLayout(layoutWidget3), "vboxLayout2");
    vboxLayout2->setSpacing(6);
    vboxLayout2->setContentsMargins(11, 11, 11, 11);
    QVBoxLayout* vboxLayout3 = nullptr;
    QGroupBox* groupBox_2
        = calib_flat_group(layoutWidget3, "groupBox_2", "Models", "vboxLayout3", vboxLayout3);
    ui.listModels = calib_named(new QListWidget(groupBox_2), "listModels");
    ui.listModels->setMinimumSize(200, 50);
    vboxLayout3->addWidget(ui.listModels);
    auto* hboxLayout3 = calib_named(new QHBoxLayout(), "hboxLayout3");
    hboxLayout3->setContentsMargins(0, 0, 0, 0);
    ui.buttonSetReferenceModel
        = calib_push_button(groupBox_2, "buttonSetReferenceModel", "Set Reference Model");
    ui.buttonSetReferenceModel->setEnabled(false);
    hboxLayout3->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    hboxLayout3->addWidget(ui.buttonSetReferenceModel);
    hboxLayout3->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    vboxLayout3->addLayout(hboxLayout3);
    vboxLayout2->addWidget(groupBox_2);
    QVBoxLayout* vboxLayout4 = nullptr;
    QGroupBox* groupBoxLog
        = calib_flat_group(layoutWidget3, "groupBoxLog", "Log", "vboxLayout4", vboxLayout4);
    groupBoxLog->setMinimumHeight(50);
    ui.textEdit = calib_named(new QTextEdit(groupBoxLog), "textEdit");
    ui.textEdit->setReadOnly(true);
    ui.textEdit->setMinimumWidth(200);
    vboxLayout4->addWidget(ui.textEdit);
    vboxLayout2->addWidget(groupBoxLog);

    vboxLayout->addWidget(ui.hSplitter);
}

// Shows the wait cursor on a widget while it lives.
class calib_wait_cursor
{
public:
    explicit calib_wait_cursor(QWidget* widget)
        : m_widget(widget)
    {
        m_widget->setCursor(Qt::WaitCursor);
    }
    // Runs on each way out of the enclosing scope, including early returns and exceptions. It
    // removes the widget's own cursor and does not bring back one that was set before.
    ~calib_wait_cursor() { m_widget->unsetCursor(); }
    // A copy would end the wait cursor a second time, or too early, when it is destroyed.
    calib_wait_cursor(const calib_wait_cursor&) = delete;
    calib_wait_cursor& operator=(const calib_wait_cursor&) = delete;

private:
    QWidget* m_widget;
};

// fit_error() gives errors as a fraction of this length, so multiplying by it yields pixels. The
// products are formed in double because large images would overflow int.
double calib_image_diagonal(const zk::vision::camera_calibration& c)
{
    return std::sqrt(double(c.width) * c.width + double(c.height) * c.height);
}

// 17 significant digits are enough for a double to read back as exactly the same value, which
// keeps saved points and matrices lossless.
QString calib_general17(double value)
{
    return QString::number(value, 'g', 17);
}

// The information box after a saved file, whose "Open Folder" button shows the folder.
void calib_show_saved_box(QWidget* parent, const QString& title, const QString& text, const QString& folder)
{
    // The box is modal, so the pressed button can be asked for right after exec(); the folder
    // opens only for the action button.
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::NoButton, parent);
    QPushButton* open = box.addButton(QStringLiteral("Open Folder"), QMessageBox::ActionRole);
    box.addButton(QMessageBox::Close);
    box.exec();
    if (box.clickedButton() == open) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    }
}

} // namespace

CameraCalibrationDialog::CameraCalibrationDialog(TreeItemModel* model, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint)
    , HelpAvailable(this)
    , ui(std::make_unique<Form>())
    , m_treeModel(model)
{
    // Must come first: every following line of the constructor reaches widgets through ui.
    calib_build_form(this, *ui);
    m_tooltip = new ExtendedTooltip(this, QString(), 15000);
    m_settings = new CameraCalibrationSettingsDialog(model, this);

    ImageWidget* image = ui->image_view;
    image->canvas()->setSelectionMode(ImageCanvas::PointSelection);
    image->showZoomView(false);
    // The canvas is the source of the image points. When one is moved, renamed or removed, the
    // table is rebuilt from it, whereas an added point goes through its own slot because it may
    // also start an assisted search.
    connect(image->canvas(), &ImageCanvas::itemChanged, this, &CameraCalibrationDialog::updateImagePointList);
    connect(image->canvas(), &ImageCanvas::itemRemoved, this, &CameraCalibrationDialog::updateImagePointList);
    connect(image->canvas(), &ImageCanvas::itemAdded, this, &CameraCalibrationDialog::onImagePointAdded);
    // Edits in the table travel back to the canvas. updateImagePointList() blocks the table's
    // signals while it fills the cells, otherwise the two directions would trigger each other.
    connect(
        ui->tableImagePoints, &QTableWidget::itemChanged, this, &CameraCalibrationDialog::itemChangedImage);
    connect(image->canvas(), &ImageCanvas::rectMarginsChanged, image, &ImageWidget::updateZoomBoxMargins);
    connect(this, &CameraCalibrationDialog::imageLoaded, image, &ImageWidget::updateZoomBoxPosition);

    // Columns 1 and 2 hold the image coordinates; the label in column 0 keeps the ordinary text
    // editor.
    for (int column : { 1, 2 }) {
        ui->tableImagePoints->setItemDelegateForColumn(
            column, new MyDoubleSpinBoxDelegate(17, ui->tableImagePoints));
    }

    ui->viewerNavigationToolbar->setModelViewer(ui->model_view);
    ui->tableModelPoints->setViewerAndItemModel(ui->model_view, model);

    connect(ui->model_view, &ModelViewer::pointAdded, this, &CameraCalibrationDialog::onModelPointAdded);
    connect(ui->model_view, &ModelViewer::pointRemoved, this, &CameraCalibrationDialog::onModelPointRemoved);
    // The viewer exposes its image widget only as const, while the connections below need a
    // mutable object.
    auto* viewerImage = const_cast<ImageWidget*>(ui->model_view->imageWidget());
    connect(viewerImage->canvas(), &ImageCanvas::rectMarginsChanged, viewerImage,
        &ImageWidget::updateZoomBoxMargins);
    connect(this, &CameraCalibrationDialog::modelLoaded, viewerImage, &ImageWidget::updateZoomBoxPosition);
    // loadModelPoints does not follow the on_<object>_<signal> pattern, so it has to be connected
    // by hand.
    connect(
        ui->buttonLoadModelPoints, &QPushButton::clicked, this, &CameraCalibrationDialog::loadModelPoints);

    ui->tableImagePoints->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    ui->hSplitter->setStretchFactor(0, 5);
    // Spare width is shared two to three between the image and the model.
    ui->vSplitter->setStretchFactor(0, 2);
    ui->vSplitter->setStretchFactor(1, 3);

    // Connects the slots named on_<object>_<signal>. It finds children by object name, so it can
    // only run once the form is built.
    QMetaObject::connectSlotsByName(this);
}

CameraCalibrationDialog::~CameraCalibrationDialog()
{
    // Gives back the load() done by setModel(). The item is only unloaded here, not deleted.
    if (m_modelItem != nullptr) {
        m_modelItem->unload();
    }
}

QString CameraCalibrationDialog::helpSection() const
{
    return QStringLiteral("Cameracalibrationonamodel");
}

void CameraCalibrationDialog::warnAndLog(const QString& title, const QString& text)
{
    // Both log entries are written before the message box, because the box blocks until the user
    // answers.
    ZKW_LOG(warning, text);
    ZKW_LOG(user_warning, text);
    QMessageBox::warning(this, title, text, QMessageBox::Ok);
}

// Only a grid cloud can be reprojected, since each of its cells becomes one pixel of the result.
// The class is tested by its name.
bool CameraCalibrationDialog::currentModelIsGrid() const
{
    return m_modelItem != nullptr && m_modelItem->inherits("GridPointCloudItem");
}

// An empty path means that no item, or an item without a model, is set. The same path is the key
// under which the model's points are stored.
QString CameraCalibrationDialog::currentModelPath() const
{
    const Model* model = m_modelItem != nullptr ? m_modelItem->getModel() : nullptr;
    return model != nullptr ? model->getFilePath() : QString();
}

void CameraCalibrationDialog::setCalibrationActions(bool reprojection, bool rectify, bool save)
{
    ui->buttonMakeReprojection->setEnabled(reprojection);
    ui->buttonRectify->setEnabled(rectify);
    ui->buttonSaveCalibration->setEnabled(save);
}

// With m_seed set, the random samples of a fit are the same each time and results can be repeated;
// without it, each fit draws a new seed.
std::uint32_t CameraCalibrationDialog::nextSeed()
{
    return m_seed ? *m_seed : std::random_device {}();
}

// ---- Image, model and lists ----

void CameraCalibrationDialog::setModels(const QStringList& fileNames)
{
    // Points of several models can only be used together in one common frame, so more than one
    // file forces global coordinates; a single file lifts that again.
    m_settings->forceGlobalCoordinates(fileNames.size() > 1);
    ui->listModels->clear();
    ui->listModels->addItems(fileNames);
}

bool CameraCalibrationDialog::setInternalCalibrationFile(const QString& fileName)
{
    return m_settings->setInternalCalibrationFilename(fileName);
}

void CameraCalibrationDialog::setAddProjector(bool add)
{
    // Read when saving: it decides whether the "Add to project" box is shown and whether it starts
    // checked.
    m_addProjector = add;
}

// The common last part of both trajectory entry points. The image comes first, so that the
// trajectory settings are left alone if it cannot be loaded. The lens is then set to spherical and
// the camera position taken from the pose.
bool CameraCalibrationDialog::useAmbrelCamera(const QString& imageFile,
    const AmbrelTrajectoryItem* ambrel_trajectory, double timestamp, const Eigen::Affine3d& cameraPose)
{
    if (!setImage(imageFile, 0.0, 0.0)) {
        return false;
    }
    m_settings->setAmbrelTrajectory(ambrel_trajectory);
    m_settings->setAmbrelTrajectoryTimestamp(timestamp);
    m_settings->setCameraModel(zk::vision::spherical);
    // The inverse of the camera pose, so that the settings show the camera centre.
    m_settings->set_camera_position_from_pose(cameraPose.inverse(Eigen::Affine));
    // The settings and the table must use the same frame, or the listed coordinates would not be
    // those used for the fit.
    ui->tableModelPoints->useGlobalCoordinates(m_settings->globalCoordinates());
    return true;
}

bool CameraCalibrationDialog::set_ambrel_trajectory_singleshot(
    const AmbrelTrajectoryItem* ambrel_trajectory, const BlueprintCameraItem* camera)
{
    // A camera of another trajectory would be calibrated against the wrong poses: refused, the
    // program goes on.
    if (ambrel_trajectory == nullptr || camera == nullptr || camera->parent() != ambrel_trajectory) {
        ZKW_LOG(error,
            QStringLiteral("CameraCalibrationDialog::set_ambrel_trajectory_singleshot: the camera is not a "
                           "child of the trajectory (camera->parent() == ambrel_trajectory)"));
        return false;
    }
    // The pose is looked up by the sum of the camera's offset and its own time stamp: an offset of
    // 100 and a stamp of 12.5 give 112.5.
    const double time = camera->getTimeOffset() + camera->getTimestamp();
    const SphereCamera* sphere = camera->getTypedCamera();
    // A camera without a typed sphere gives an empty name and is refused below together with
    // missing files.
    const QString imageFile = sphere != nullptr ? sphere->getImage().getFilename() : QString();
    if (imageFile.isEmpty() || !QFileInfo::exists(imageFile)) {
        return false;
    }
    return useAmbrelCamera(
        QFileInfo(imageFile).absoluteFilePath(), ambrel_trajectory, time, camera->calibrationPose());
}

// Takes the image out of the stream at the given time, writes it to a file and goes on as with a
// single shot. The file is needed because setImage() and the saved calibration refer to the image
// by path.
bool CameraCalibrationDialog::set_ambrel_trajectory_streaming(
    const AmbrelTrajectoryItem* ambrel_trajectory, double time)
{
    if (ambrel_trajectory == nullptr || !ambrel_trajectory->hasStreamingCamera()) {
        ZKW_LOG(error,
            QStringLiteral("CameraCalibrationDialog::set_ambrel_trajectory_streaming: the trajectory has no "
                           "streaming camera (ambrel_trajectory->hasStreamingCamera())"));
        return false;
    }
    // Whole seconds name the file; a time beyond 64 bits has no such name.
    if (!std::isfinite(time) || std::fabs(time) >= 9.2e18) {
        ZKW_LOG(error,
            QStringLiteral("CameraCalibrationDialog::set_ambrel_trajectory_streaming: invalid time %1")
                .arg(time));
        return false;
    }
    // The tree name comes from survey data or the user: made one safe file name, so that the
    // frame stays inside the images folder.
    const QString name = QStringLiteral("%1_%2.jpg")
                             .arg(W5File::sanitizeFilename(ambrel_trajectory->name()))
                             .arg(static_cast<qint64>(time));
    const QString imageFile = W5File::makeAbsoluteUniqueLocation(
        zk_application::instance()->getFolderPath(W5::FolderName(2), QString()), name);
    const AmbrelTrajectory* trajectory = ambrel_trajectory->getAmbrelTrajectory();
    // The time handed to the trajectory is a separate variable, and the same variable goes on to
    // the settings together with the pose. The file name keeps the time that was asked for.
    double frameTime = time;
    W5Image frame = trajectory->getStreamingCameraImage(frameTime);
    // The frame must open before its image can be read; if either step or the writing fails, the
    // dialog stays as it was.
    if (!frame.open() || !frame.getImage().save(imageFile)) {
        return false;
    }
    frame.close();
    return useAmbrelCamera(imageFile, ambrel_trajectory, frameTime, trajectory->cameraCalibrationPose());
}

// Makes a new image the current one and starts with empty point lists on both sides. Callers that
// restore points, such as the loading of a calibration, must therefore call it before they add
// any.
bool CameraCalibrationDialog::setImage(const QString& fileName, double panAngle, double tiltAngle)
{
    calib_wait_cursor busy(this);
    m_settings->setImagePanAngle(panAngle);
    m_tiltAngle = tiltAngle;
    QPixmap pixmap;
    // Loading is tried before anything is cleared, so a bad file leaves the old image, its title
    // and all points in place.
    if (!pixmap.load(fileName)) {
        QMessageBox::warning(
            this, tr("Loading image"), tr("Failed to load image for camera calibration"), QMessageBox::Ok);
        return false;
    }
    setWindowTitle(tr("Camera Calibration - %1").arg(fileName));
    // The old matches belong to the old photograph. The model points go as well, both the stored
    // lists of all models and those shown in the viewer.
    m_modelPoints.clear();
    m_imagePoints.clear();
    ui->image_view->canvas()->clearPoints();
    ui->model_view->clearPoints();
    ui->image_view->setImage(pixmap, true);
    ui->image_view->showZoomView(true);
    // Before the dialog is shown the viewport may not have a width yet.
    const int viewportWidth = std::max(1, ui->image_view->viewport()->rect().width());
    // Integer division: an image 4000 pixels wide in a viewport of 800 gives 5, and an image
    // narrower than the viewport gives 0.
    ui->image_view->updateZoomBoxMargins(pixmap.width() / viewportWidth);
    // Set only after success. fillCalibration() writes this path into the calibration, from where
    // it also reaches the saved file.
    m_imageFileName = fileName;
    return true;
}

void CameraCalibrationDialog::on_buttonLoadImage_clicked()
{
    zk_application* app = zk_application::instance();
    const QString filters = app->getFilterString(W5Image::getImportFilters(), true, true);
    const QString folder = app->getFolderPath(W5::FolderName(2), QString());
    std::unique_ptr<QFileDialogEx> chooser
        = QFileDialogEx::getOpenFileDialog(false, true, this, tr("Load image"), folder, filters);
    // A cancelled choice keeps the points: only a new image replaces them.
    if (chooser->exec() == QDialog::Accepted && !chooser->selectedFiles().isEmpty()
        && !chooser->selectedFiles().first().isEmpty()) {
        // An image picked by hand has no known mounting, so pan and tilt start at 0.
        setImage(chooser->selectedFiles().first(), 0.0, 0.0);
    }
    updateImagePointList();
}

// Makes the tree's item for this file the reference model and returns whether one is set
// afterwards. The model must already be in the tree, because it is found there by file name and
// not read from disk on its own. After any failure no model is set and calibrating is disabled.
bool CameraCalibrationDialog::setModel(const QString& fileName)
{
    calib_wait_cursor busy(this);
    try {
        ModelItem* item = m_treeModel != nullptr ? m_treeModel->findModelByFilename(fileName) : nullptr;
        if (item != nullptr && item->load()) {
            // The viewer's points become the new model's entry: after a change of the reference
            // model they are none, while the previous model keeps its own entry.
            m_modelItem = item;
            storeCurrentModelPoints();
            ui->model_view->setModel(item);
            const auto stored = m_modelPoints.constFind(fileName);
            if (stored != m_modelPoints.constEnd()) {
                for (const AbsolutePoint& p : *stored) {
                    // An x of -1 marks a point without a place in the grid, which cannot be shown
                    // there.
                    if (p.imagePoint.x() != -1) {
                        ui->model_view->addGridPoint(p.imagePoint, p.label, -1);
                    }
                }
            }
        } else {
            const QString text = tr("Failed to load model for camera calibration");
            ZKW_LOG(warning, text);
            ZKW_LOG(user_warning, text);
            QMessageBox::warning(this, tr("Camera calibration"), text, QMessageBox::Ok);
            m_modelItem = nullptr;
        }
    } catch (const std::bad_alloc&) {
        QMessageBox::warning(this, tr("Loading Model"), tr("Not enough memory!"), QMessageBox::Ok);
        m_modelItem = nullptr;
    }
    // Depends on the model alone. Whether there are enough matches is checked only when the button
    // is pressed.
    ui->buttonCalibrate->setEnabled(m_modelItem != nullptr);
    return m_modelItem != nullptr;
}

void CameraCalibrationDialog::on_listModels_itemClicked(QListWidgetItem* item)
{
    // The current reference model cannot be selected, so the button offers only a real change.
    ui->buttonSetReferenceModel->setEnabled(item != nullptr && item->isSelected());
}

void CameraCalibrationDialog::on_buttonSetReferenceModel_clicked()
{
    ui->model_view->clearPoints();
    QListWidgetItem* chosen = ui->listModels->currentItem();
    if (chosen == nullptr) {
        return;
    }
    // First every entry is made selectable again, then the chosen one is disabled. This frees the
    // former reference and marks the new one without having to remember which it was.
    for (int i = 0; i < ui->listModels->count(); ++i) {
        QListWidgetItem* item = ui->listModels->item(i);
        item->setFlags(item->flags() | Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    }
    chosen->setFlags(chosen->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
    ui->buttonSetReferenceModel->setEnabled(chosen->isSelected());
    if (setModel(chosen->text())) {
        const ImageWidget* view = ui->model_view->imageWidget();
        // Sends the centre of the view, where the zoom box is placed: a view of 800 x 600 gives
        // (400, 300).
        Q_EMIT modelLoaded(int(0.5 * view->width()), int(0.5 * view->height()));
    }
}

// Rebuilds the table from the canvas and then recounts the matches. It is called after each change
// of the image points and by hand wherever the canvas signals were blocked.
void CameraCalibrationDialog::updateImagePointList()
{
    const QList<ImagePoint> points = ui->image_view->canvas()->getPointList();
    QTableWidget* table = ui->tableImagePoints;
    // Filling a cell emits itemChanged, which would rename the canvas point and lead back here.
    // The former blocking state is restored at the end, so nested calls do not unblock too early.
    const bool blocked = table->blockSignals(true);
    table->setRowCount(points.size());
    for (int i = 0; i < points.size(); ++i) {
        const ImagePoint& p = points[i];
        auto* label = new QTableWidgetItem(p.label);
        // The point's id travels with the label cell. The selection and rename slots use it to
        // find the point, because row numbers change when points are removed.
        label->setData(Qt::UserRole, p.id);
        table->setItem(i, 0, label);
        auto* x = new QTableWidgetItem();
        // Stored as a number and not as text, so that the full precision is kept for editing and
        // saving.
        x->setData(Qt::DisplayRole, p.position.x());
        table->setItem(i, 1, x);
        auto* y = new QTableWidgetItem();
        y->setData(Qt::DisplayRole, p.position.y());
        table->setItem(i, 2, y);
    }
    table->resizeRowsToContents();
    table->blockSignals(blocked);
    updateMatchCount();
}

void CameraCalibrationDialog::updateMatchCount()
{
    // The count is not a plain read: getPairs() also refreshes the internal lists from the two
    // views.
    ui->labelTotalPoints->setText(tr("Valid matches: %1").arg(getPairs().size()));
}

// Copies the viewer's points into the entry of the current model. Entries of other models are left
// alone, which is how matches on several models add up.
void CameraCalibrationDialog::storeCurrentModelPoints()
{
    if (m_modelItem == nullptr) {
        return;
    }
    const std::vector<ModelViewer::ModelPoint>& viewerPoints = ui->model_view->getPoints();
    const QString path = currentModelPath();
    // Creates the entry when the model has none yet.
    std::vector<AbsolutePoint>& entry = m_modelPoints[path];
    // Takes the viewer's size exactly, so points removed there also vanish here; the loop
    // overwrites the remaining ones in order.
    entry.resize(viewerPoints.size());
    const bool global = m_settings->globalCoordinates();
    for (std::size_t j = 0; j < viewerPoints.size(); ++j) {
        const ModelViewer::ModelPoint& p = viewerPoints[j];
        AbsolutePoint& a = entry[j];
        a.modelPath = path;
        a.imagePoint = p.grid_coordinates;
        a.label = p.label;
        a.valid = true;
        // The frame is chosen at the time of copying. fillCalibration() must be told the same
        // choice, so that the matrix fits the points.
        a.point = global ? p.global_coordinates : p.coordinates;
    }
}

// Brings both lists up to date before they are matched. Without a model nothing is copied and the
// lists keep their former content.
void CameraCalibrationDialog::updateInternalPointLists()
{
    if (m_modelItem == nullptr) {
        return;
    }
    storeCurrentModelPoints();
    const QList<ImagePoint> points = ui->image_view->canvas()->getPointList();
    m_imagePoints.resize(std::size_t(points.size()));
    for (int k = 0; k < points.size(); ++k) {
        m_imagePoints[std::size_t(k)].imagePoint = points[k].position;
        m_imagePoints[std::size_t(k)].label = points[k].label;
        m_imagePoints[std::size_t(k)].valid = true;
    }
}

// Joins image and model points with the same label, over the entries of all models. Labels need
// not be unique, and each combination gives a pair: two image points and three model points
// labelled "1" make six. The order of the result matters, since the error table and the mask of
// the fit refer to pairs by position.
std::vector<zk::vision::projection_pair> CameraCalibrationDialog::getPairs()
{
    updateInternalPointLists();
    std::vector<zk::vision::projection_pair> pairs;
    for (auto entry = m_modelPoints.constBegin(); entry != m_modelPoints.constEnd(); ++entry) {
        for (const AbsolutePoint& p : m_imagePoints) {
            if (!p.valid) {
                continue;
            }
            for (const AbsolutePoint& q : entry.value()) {
                if (!q.valid || q.label != p.label) {
                    continue;
                }
                zk::vision::projection_pair pair;
                pair.image_x = float(p.imagePoint.x());
                pair.image_y = float(p.imagePoint.y());
                pair.grid_x = float(q.imagePoint.x());
                pair.grid_y = float(q.imagePoint.y());
                pair.model_x = q.point.x();
                pair.model_y = q.point.y();
                pair.model_z = q.point.z();
                pair.valid = true;
                pairs.push_back(pair);
            }
        }
    }
    return pairs;
}

void CameraCalibrationDialog::on_buttonClearImagePoints_clicked()
{
    ui->image_view->canvas()->clearPoints();
    ui->tableImagePoints->clearContents();
    updateImagePointList();
}

void CameraCalibrationDialog::on_buttonClearModelPoints_clicked()
{
    ui->model_view->clearPoints();
    // The canvas is not involved here, so only the number of matches has to be refreshed.
    updateMatchCount();
}

void CameraCalibrationDialog::on_buttonSettings_clicked()
{
    m_settings->exec();
    // exec() returns after the user closes the settings, where the choice of frame may have
    // changed.
    ui->tableModelPoints->useGlobalCoordinates(m_settings->globalCoordinates());
}

void CameraCalibrationDialog::on_tableImagePoints_itemSelectionChanged()
{
    const QList<QTableWidgetItem*> selected = ui->tableImagePoints->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    // Any cell of the row may be selected, but only the one in column 0 carries the id.
    QTableWidgetItem* first = ui->tableImagePoints->item(selected.first()->row(), 0);
    if (first == nullptr) {
        return;
    }
    // The id may no longer belong to a point, in which case the view stays where it is.
    if (IWNode* node = ui->image_view->canvas()->findPoint(first->data(Qt::UserRole).toUInt())) {
        ui->image_view->centerZoomView(node->pos());
    }
}

void CameraCalibrationDialog::on_tableModelPoints_itemSelectionChanged()
{
    const QList<QTableWidgetItem*> selected = ui->tableModelPoints->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    if (QTableWidgetItem* first = ui->tableModelPoints->item(selected.first()->row(), 0)) {
        ui->model_view->centerOnPoint(first->data(Qt::UserRole).toInt());
    }
}

// Passes an edited label on to the canvas. Only column 0 is handled, and an empty text is ignored,
// so a point cannot lose its label this way.
void CameraCalibrationDialog::itemChangedImage(QTableWidgetItem* item)
{
    if (item == nullptr || item->column() != 0 || item->text().isEmpty()) {
        return;
    }
    if (IWNode* node = ui->image_view->canvas()->findPoint(item->data(Qt::UserRole).toUInt())) {
        node->setName(item->text());
        // Labels decide which points belong together, so a new name can create or break matches.
        updateMatchCount();
    }
}

void CameraCalibrationDialog::itemChangedModel(QTableWidgetItem* item)
{
    if (item == nullptr || item->column() != 0 || item->text().isEmpty()) {
        return;
    }
    // As for the image table, the id in the label cell identifies the point in the viewer.
    ui->model_view->setPointLabel(item->data(Qt::UserRole).toInt(), item->text());
}

// In assisted mode the search for the matching model point runs before the table is rebuilt, so
// the table and the count already include its result.
void CameraCalibrationDialog::onImagePointAdded(unsigned id)
{
    if (m_settings->assistedCalbration()) {
        showPointGuessingToolTip();
        // The signal carries only the id, so the point's position and label are fetched from the
        // canvas.
        if (IWNode* node = ui->image_view->canvas()->findPoint(id)) {
            doBackgroundCalibrationImageToModel(node->toImagePoint());
        }
    }
    updateImagePointList();
}

void CameraCalibrationDialog::onModelPointAdded(const ModelViewer::ModelPoint& point)
{
    if (m_settings->assistedCalbration()) {
        // The viewer's list grows while it reports the point: work on a copy.
        const ModelViewer::ModelPoint copy = point;
        doBackgroundCalibrationModelToImage(copy);
    }
    // Needed after the assisted search as well, which may return early without touching the count.
    updateMatchCount();
}

void CameraCalibrationDialog::onModelPointRemoved(const ModelViewer::ModelPoint&)
{
    updateMatchCount();
}

void CameraCalibrationDialog::closeEvent(QCloseEvent* event)
{
    // saveOwnFormat() and savePartnerFormat() fill this name once their file is written. While it
    // is empty, closing asks first, with "No" as the default answer.
    if (m_calibrationFileName.isEmpty()) {
        const QMessageBox::StandardButton answer = W5Widgets::questionDialog(this, tr("Camera Calibration"),
            tr("The calibration job was not saved.\nIf you close now all the data will be lost, are you sure "
               "you want to continue?"),
            QMessageBox::Ok | QMessageBox::No, QMessageBox::No);
        if (answer == QMessageBox::No) {
            event->ignore();
            return;
        }
    }
    event->accept();
}

void CameraCalibrationDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The size is set before the image is fitted, because the fit depends on the final size of the
    // view.
    W5Widgets::centerResizeWidget(this, 0.97);
    ui->image_view->fitImageInView();
    // The grid image was fitted while the viewer had no size yet.
    if (ui->model_view->has2DView()) {
        const_cast<ImageWidget*>(ui->model_view->imageWidget())->fitImageInView();
    }
}

void CameraCalibrationDialog::showPointGuessingToolTip()
{
    m_tooltip->setText(tr("<b>Assisted calibration:</b> <ul><li>Select a point on the Model <li>Check if the "
                          "point is placed on the image <li>Correct its position or place it manually if "
                          "necessary</ul>"));
    m_tooltip->setTimeout(20000);
    // Shown only when there are enough matches for a quick fit, since before that no point can be
    // placed automatically.
    if (int(getPairs().size()) >= m_settings->minimumCalibPoints()) {
        m_tooltip->show();
    }
}

// ---- Calibration ----

void CameraCalibrationDialog::fillCalibration(zk::vision::camera_calibration& calibration,
    const std::vector<zk::vision::projection_pair>& pairs, bool global) const
{
    // Records everything a calibration needs besides the lens and the matrix: image, size, model,
    // pose and pairs. Both the full run and the quick fit call it, so they see the same input.
    const QImage image = ui->image_view->getImage();
    calibration.image_path = m_imageFileName;
    calibration.width = image.width();
    calibration.height = image.height();
    calibration.model_path = currentModelPath();
    calibration.compensate_tilted_lens = m_settings->compensateTiltedLens();
    const Model* model = m_modelItem != nullptr ? m_modelItem->getModel() : nullptr;
    if (model != nullptr) {
        // The pose is stored with the pairs so that global points can be taken back into the
        // model's own frame when the file is loaded.
        calibration.model_pose = model->getModelView();
    }
    calibration.pairs = pairs;
    // States from which frame the matrix leads to the camera. It must agree with the frame of the
    // pairs, and reprojection, saving and loading later rely on it.
    calibration.to_camera_kind = global ? zk::vision::world_to_camera : zk::vision::model_to_camera;
}

// Runs in three steps: prepare a candidate, let RANSAC pick consistent matches and refit on them,
// then accept or drop the result. m_calibration is replaced only in the last step, so a failure at
// any earlier point leaves the former result usable.
void CameraCalibrationDialog::on_buttonCalibrate_clicked()
{
    const std::vector<zk::vision::projection_pair> pairs = getPairs();
    const int minimum = m_settings->minimumCalibPoints();
    if (int(pairs.size()) < minimum) {
        ui->textEdit->setPlainText(tr("Need at least %1 matches!").arg(minimum));
        return;
    }
    calib_wait_cursor busy(this);
    const bool global = m_settings->globalCoordinates();
    const bool full = m_settings->fullCalibration();
    std::unique_ptr<zk::vision::camera_calibration> candidate;
    Eigen::Matrix4d initial = Eigen::Matrix4d::Identity();
    if (full) {
        // A full calibration starts from the chosen lens model and also fits the lens. Otherwise
        // the lens is read from a file and only the camera's pose is fitted.
        candidate.reset(zk::vision::camera_calibration::from_camera_model(m_settings->cameraModel()));
        // The matrix leads from the world to the camera, so without rotation its translation is
        // the negative camera position: a camera at (2, 0, 1) gives (-2, 0, -1).
        initial.block<3, 1>(0, 3) = -m_settings->cameraPosition();
    } else {
        const QString file = m_settings->internalCalibrationFilename();
        candidate.reset(zk::vision::camera_calibration::load_from_file(file));
        if (!candidate) {
            warnAndLog(tr("Camera Calibration"), tr("Failed to load calibration file %1").arg(file));
            // The calibration held so far stays usable.
            const bool held = m_calibration != nullptr;
            setCalibrationActions(held && currentModelIsGrid(), held, held);
            return;
        }
    }
    if (!candidate) {
        ui->textEdit->setPlainText(tr("Unable to calibrate!"));
        return;
    }
    fillCalibration(*candidate, pairs, global);
    // Set after the pairs and the frame; this is the starting point from which the fit works.
    candidate->to_camera_matrix = initial;
    candidate->trajectory_id = m_settings->ambrel_trajectory_id();
    candidate->trajectory_timestamp = m_settings->ambrel_trajectory_timestamp();
    candidate->trajectory_matrix = m_settings->ambrelTrajectoryPose().matrix();

    // The fitter keeps a plain pointer to the candidate, so the candidate must live at least as
    // long. Moving the unique_ptr into m_calibration later does not move the object it owns.
    std::unique_ptr<zk::vision::full_calibration> fitter = full
        ? std::make_unique<zk::vision::full_calibration>(candidate.get())
        : std::make_unique<zk::vision::external_calibration>(candidate.get());
    zk::deprecated::ModelFitterRansac ransac(fitter.get(), nextSeed());
    const int count = int(pairs.size());
    // A negative error means that no fit was reached; it stays so if an exception leaves the block
    // early.
    double error = -1;
    int inliers = 0;
    try {
        if (m_settings->useAllPoints()) {
            // With a sample as large as the list and a single round, nothing is left to chance:
            // all matches go into the fit.
            ransac.run(count, 1, 100.0, unsigned(count));
        } else {
            ransac.run(m_settings->minInitialPoints(), m_settings->maxIterations(),
                double(m_settings->reprojectionTolerance()), unsigned(m_settings->minConsensusPoints()));
        }
        // RANSAC's own model comes from a small sample. Fitting once more on all matches it
        // accepted uses more data, and the error is then measured on just those matches.
        std::vector<bool> best = ransac.bestMask();
        fitter->fit(&best);
        error = candidate->fit_error(best);
        inliers = ransac.bestInliers();
    } catch (const std::exception& e) {
        ZKW_LOG(warning, QString::fromUtf8(e.what()));
        error = -1;
    } catch (const QString& text) {
        // QString is not derived from std::exception, so it needs its own handler.
        ZKW_LOG(warning, text);
        error = -1;
    }
    // Written as a negation so that NaN fails too, since every comparison with it is false.
    // Infinity passes the first test and is caught by the second.
    if (!(error >= 0) || !std::isfinite(error)) {
        // A failed run keeps the calibration held so far, with its actions.
        ui->textEdit->setPlainText(tr("Unable to calibrate!"));
        const bool held = m_calibration != nullptr;
        setCalibrationActions(held && currentModelIsGrid(), held, held);
        return;
    }
    // From here on the new result counts. printCalib() reads the member, so it must follow this
    // line.
    m_calibration = std::move(candidate);
    setCalibrationActions(currentModelIsGrid(), true, true);
    printCalib(error, inliers);
}

void CameraCalibrationDialog::printCalib(double error, int inliers)
{
    std::optional<Eigen::Vector3d> position;
    // The position is passed on only with trajectory settings in use; it makes the report add the
    // line with position and angles.
    if (m_settings->useAmbrelSettings()) {
        position = m_settings->cameraPosition();
    }
    ui->textEdit->setPlainText(calibration_report(*m_calibration, error, inliers, position));
    updatePointsError();
}

// Lists the error of each current match, including those the fit left out as outliers, which makes
// wrong matches easy to spot. The rows follow the order of getPairs().
void CameraCalibrationDialog::updatePointsError()
{
    const std::vector<zk::vision::projection_pair> pairs = getPairs();
    const double diagonal = calib_image_diagonal(*m_calibration);
    QTableWidget* table = ui->tablePointsError;
    table->setRowCount(int(pairs.size()));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // The error is a fraction of the diagonal: 0.002 on an image of 4000 x 3000 pixels, with a
        // diagonal of 5000, shows as 10.
        const double pixels = m_calibration->fit_error(pairs[i]) * diagonal;
        table->setItem(int(i), 0, new QTableWidgetItem(zk::Format::format_precision_localized(pixels, 6)));
    }
    table->resizeRowsToContents();
}

std::unique_ptr<zk::vision::camera_calibration> CameraCalibrationDialog::quickCalibration(
    int iterations, bool& fitted)
{
    // Callers tell two failures apart. A null result means there was nothing to fit, with too few
    // matches or no lens file. A result with fitted still false means that the fit itself failed,
    // which they report to the user.
    fitted = false;
    const std::vector<zk::vision::projection_pair> pairs = getPairs();
    const int minimum = m_settings->minimumCalibPoints();
    if (int(pairs.size()) < minimum) {
        return {};
    }
    calib_wait_cursor busy(this);
    const bool full = m_settings->fullCalibration();
    // A full quick fit uses the pinhole lens, whatever lens model is chosen in the settings.
    std::unique_ptr<zk::vision::camera_calibration> quick(full
            ? zk::vision::camera_calibration::from_camera_model(zk::vision::opencv)
            : zk::vision::camera_calibration::load_from_file(m_settings->internalCalibrationFilename()));
    if (!quick) {
        return {};
    }
    fillCalibration(*quick, pairs, m_settings->globalCoordinates());
    quick->to_camera_matrix = Eigen::Matrix4d::Identity();
    std::unique_ptr<zk::vision::full_calibration> fitter = full
        ? std::make_unique<zk::vision::full_calibration>(quick.get())
        : std::make_unique<zk::vision::external_calibration>(quick.get());
    zk::deprecated::ModelFitterRansac ransac(fitter.get(), nextSeed());
    double error = -1;
    try {
        // The smallest allowed sample also serves as the required consensus. The number of rounds
        // comes from the caller and is kept low, because the user waits after each click.
        ransac.run(minimum, iterations, 0.05, unsigned(minimum));
        std::vector<bool> best = ransac.bestMask();
        fitter->fit(&best);
        error = quick->fit_error(best);
    } catch (const std::exception&) {
        error = -1;
    } catch (const QString&) {
        error = -1;
    }
    // The same test as in the full run: not negative, not NaN and not infinite.
    fitted = error >= 0 && std::isfinite(error);
    return quick;
}

// Looks for the model point that belongs to a new image point. It makes a quick fit, derives the
// line in the grid image on which the partner must lie, and takes the cell near that line whose
// reprojection comes closest to the click.
void CameraCalibrationDialog::doBackgroundCalibrationImageToModel(const ImagePoint& point)
{
    const Model* model = m_modelItem != nullptr ? m_modelItem->getModel() : nullptr;
    const auto* cloud = qobject_cast<const GridPointCloud*>(model);
    // Searches only while the viewer has fewer points than the image. This also ends the chain
    // when the point placed below is reported as new, because the counts are then equal.
    if (cloud == nullptr
        || int(ui->model_view->getPoints().size()) >= ui->image_view->canvas()->getPointList().size()) {
        return;
    }
    ui->textEdit->setPlainText(tr("Assisted calibration: finding Model point..."));
    const int pairCount = int(getPairs().size());
    if (pairCount < m_settings->minimumCalibPoints()) {
        return;
    }
    bool fitted = false;
    std::unique_ptr<zk::vision::camera_calibration> quick = quickCalibration(3, fitted);
    if (!quick) {
        return;
    }
    const QString cannot = tr("Can't place point, please select manually.");
    if (!fitted) {
        ui->textEdit->append(cannot);
        return;
    }
    // Holds a, b and c of the line a·x + b·y + c = 0 in the grid image.
    Eigen::Vector3f line;
    if (!quick->compute_corresponding_epiline(point.position, 1, line)) {
        ui->textEdit->append(cannot);
        return;
    }
    const QImage grid = ui->model_view->gridImage();
    const bool global = m_settings->globalCoordinates();
    // Used when the pairs are in global coordinates, so that the cells are compared in the same
    // frame as the fit.
    const Eigen::Affine3d ucs
        = m_treeModel != nullptr ? m_treeModel->getCurrentUCSglobalModelView() : Eigen::Affine3d::Identity();
    // A squared distance in pixels. It starts far above the limit tested after the loops, so
    // finding no cell at all ends in the same message as finding only distant ones.
    double best = 9999999999.0;
    QPoint bestCell(-1, -1);
    // Steps of two in both directions visit a quarter of the cells, which shortens the search at
    // the cost of being one cell off.
    for (int x = 0; x < grid.width(); x += 2) {
        for (int y = 0; y < grid.height(); y += 2) {
            const QPoint cell(x, y);
            if (!cloud->isPointDrawable(cell)) {
                continue;
            }
            // Cells away from the line are dropped before their point is read and reprojected,
            // which is the costly part.
            if (std::abs(line[0] * float(x) + line[1] * float(y) + line[2]) >= 1.0f) {
                continue;
            }
            Eigen::Vector3d p = cloud->point(cell).cast<double>();
            if (global) {
                p = ucs * p;
            }
            double u = 0;
            double v = 0;
            // The point has to fall inside the photograph; a reprojection outside it cannot be the
            // clicked place.
            if (quick->reproject_world(p, u, v) && u > 0 && u < quick->width && v > 0 && v < quick->height) {
                const double d = (v - point.position.y()) * (v - point.position.y())
                    + (u - point.position.x()) * (u - point.position.x());
                if (d < best) {
                    best = d;
                    bestCell = cell;
                }
            }
        }
    }
    // The limit is squared too: 3000 corresponds to about 55 pixels between the click and the best
    // candidate.
    if (best > 3000) {
        ui->textEdit->append(cannot);
        return;
    }
    ui->model_view->addGridPoint(QPointF(bestCell), QString(), -1);
    ui->textEdit->append(tr("Model point placed at x: %1, y: %2").arg(bestCell.x()).arg(bestCell.y()));
}

// The opposite direction is simpler: the model point is known in space, so the quick fit projects
// it straight into the image without any search.
void CameraCalibrationDialog::doBackgroundCalibrationModelToImage(const ModelViewer::ModelPoint& point)
{
    // Works only while the image has fewer points than the model, the mirror image of the test in
    // the other search.
    if (ui->image_view->canvas()->getPointList().size() >= int(ui->model_view->getPoints().size())) {
        return;
    }
    ui->textEdit->setPlainText(tr("Assisted calibration: finding image point..."));
    if (int(getPairs().size()) < m_settings->minimumCalibPoints()) {
        return;
    }
    bool fitted = false;
    // Ten rounds instead of three, as no grid search follows here.
    std::unique_ptr<zk::vision::camera_calibration> quick = quickCalibration(10, fitted);
    if (!quick) {
        return;
    }
    const QString cannot = tr("Can't place point, please select manually.");
    if (!fitted) {
        ui->textEdit->append(cannot);
        return;
    }
    double u = 0;
    double v = 0;
    // Must be the frame of the pairs used by the quick fit, because its matrix expects that frame.
    const Eigen::Vector3d p = m_settings->globalCoordinates() ? point.global_coordinates : point.coordinates;
    // The ranges are negated as a whole, so that NaN coordinates are refused as well.
    if (!quick->reproject_world(p, u, v) || !(u > 0 && u < quick->width) || !(v > 0 && v < quick->height)) {
        ui->textEdit->append(cannot);
        return;
    }
    ui->textEdit->append(tr("point placed at x: %1, y: %2").arg(u).arg(v));
    ImageCanvas* canvas = ui->image_view->canvas();
    // Otherwise the new point would reach onImagePointAdded() and start a search in the other
    // direction. The table is therefore refreshed by hand below.
    const bool blocked = canvas->blockSignals(true);
    // The point takes over the label of the model point, and this shared label is what makes the
    // two a match.
    canvas->addPoint(ImagePoint(QPointF(u, v), point.label));
    ui->image_view->centerZoomView(QPointF(u, v));
    canvas->blockSignals(blocked);
    updateImagePointList();
}

// ---- Reprojection and rectified image ----

void CameraCalibrationDialog::on_buttonMakeReprojection_clicked()
{
    const Model* model = m_modelItem != nullptr ? m_modelItem->getModel() : nullptr;
    const auto* cloud = qobject_cast<const GridPointCloud*>(model);
    // The cast gives null for a missing model and for one that is not a grid. A non-null cloud
    // thus also means a non-null model, on which the file names below rely.
    if (m_calibration == nullptr || cloud == nullptr) {
        return;
    }
    zk_application* app = zk_application::instance();
    const QString name
        = QStringLiteral("%1-reprojected_on-%2")
              .arg(W5File::getBasename(m_imageFileName), W5File::getBasename(model->getFilePath()));
    const QList<FileFilterName> filters = W5Image::getExportFilters();
    const QString filterString = app->getFilterString(filters, false, true);
    // Preselects the format and receives the user's choice, from which the suffix is derived
    // later.
    QString selected = QStringLiteral("png (*.png)");
    const QString start = W5File::makeAbsoluteLocation(W5File::getAbsoluteDir(model->getFilePath()), name);
    const QString chosen
        = QFileDialogEx::getSaveFileName(this, tr("Save reprojection"), start, filterString, &selected);
    if (chosen.isEmpty()) {
        return;
    }
    const QImage camera = ui->image_view->getImage();
    const int columns = cloud->getWidth();
    const int rows = cloud->getHeight();
    // One pixel for each grid cell, so the picture lies exactly over the scan's own grid.
    QImage out(columns, rows, QImage::Format_RGB32);
    // Cells without a point, or that the camera model cannot project, stay black.
    out.fill(0);
    // Taken from the calibration and not from the settings, which may have changed since the fit.
    const bool global = m_calibration->to_camera_kind == zk::vision::world_to_camera;
    const Eigen::Affine3d modelView = cloud->safeGetGlobalModelViewMatrix();
    {
        // The inner braces end the progress display before the file is saved and any message box
        // opens.
        ProgressHandler progress(tr("Reprojecting"), unsigned(rows), 10, nullptr);
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < columns; ++j) {
                const QPoint cell(j, i);
                if (!cloud->isPointDrawable(cell)) {
                    continue;
                }
                Eigen::Vector3d p = cloud->point(cell).cast<double>();
                if (global) {
                    p = modelView * p;
                }
                double u = 0;
                double v = 0;
                if (m_calibration->reproject_world(p, u, v)) {
                    // The projected position usually falls between pixels, so the colour is
                    // interpolated. The cell's column is x and its row is y.
                    out.setPixel(j, i, W5Color::BilinearFilterImage(camera, u, v));
                }
            }
            progress.step();
        }
    }
    const FileFilterName filter = app->findFileFilter(filters, selected);
    // Makes the name end in the suffix of the chosen format; QImage picks the format from that
    // suffix.
    const QString target = W5File::checkLastSuffix(chosen, filter.suffix());
    const QString folder = W5File::getAbsoluteDir(target);
    if (!out.save(target)) {
        warnAndLog(tr("Save reprojection"), tr("Couldn't save the reprojection to %1").arg(target));
        return;
    }
    calib_show_saved_box(this, tr("Save reprojection"),
        tr("Reprojection \"%1\" has been saved to \n\"%2\".").arg(target, folder), folder);
}

void CameraCalibrationDialog::on_buttonRectify_clicked()
{
    if (m_calibration == nullptr) {
        return;
    }
    const QString folder = QFileDialogEx::getExistingDirectory(
        this, tr("Save rectified image"), QString(), QFileDialog::ShowDirsOnly);
    if (folder.isEmpty()) {
        return;
    }
    // Returns the path of the written file, and an empty one if writing failed.
    const QString written = m_calibration->save_rectified_image(folder);
    if (written.isEmpty()) {
        QMessageBox::warning(
            this, tr("Save rectified image"), tr("Couldn't save the rectified image to %1").arg(folder));
        return;
    }
    calib_show_saved_box(this, tr("Save rectified image"),
        tr("Rectified image \"%1\" has been saved to \n\"%2\".").arg(written, folder), folder);
}

// ---- Calibration files ----

void CameraCalibrationDialog::on_buttonSaveCalibration_clicked()
{
    if (m_calibration == nullptr) {
        return;
    }
    zk_application* app = zk_application::instance();
    const FileFilterName own = zk::vision::camera_calibration::file_filter_name();
    const FileFilterName kubit(
        W5::FolderName(1), W5::FolderName(9), app->mimeDatabase()->findByType(calib_kubit_mime));
    const Core::MimeType partnerType = app->mimeDatabase()->findByType(calib_partner_mime);
    QList<FileFilterName> filters { own, kubit };
    if (!partnerType.isNull()) {
        // Must stay the last entry: the choice is recognised further down through filters.last().
        filters.append(FileFilterName(W5::FolderName(1), W5::FolderName(9), partnerType));
    }
    const QString filterString = app->getFilterString(filters, false, true);
    // Suggests the names of image and model joined by a hyphen: photo.jpg and scan.xyz give
    // photo-scan.
    const QString defaultName = W5File::makeStandardFolderPlusBasename(own.saveFolder(),
        QStringLiteral("%1-%2").arg(
            W5File::getBasename(m_calibration->image_path), W5File::getBasename(m_calibration->model_path)));
    std::unique_ptr<QFileDialog> chooser
        = QFileDialogEx::getSaveFileDialog(this, tr("Save calibration"), defaultName, filterString);
    // The chooser owns the widget and its boxes, so they may be read only while the chooser
    // exists.
    auto* extra = new QWidget(chooser.get());
    auto* form = new QFormLayout(extra);
    auto* addToProject = new QCheckBox(tr("Add to project"), extra);
    addToProject->setObjectName(QStringLiteral("checkBoxAddToProject"));
    addToProject->setChecked(m_addProjector);
    // When hidden, the box is also unchecked, so reading it later gives false without a special
    // case.
    addToProject->setVisible(m_addProjector);
    auto* legacy = new QCheckBox(tr("Legacy calibration file"), extra);
    legacy->setObjectName(QStringLiteral("checkBoxLegacyCalibration"));
    legacy->setToolTip(tr("Save as legacy calibration file version, for compatibility with software versions "
                          "previous to 3.3.2"));
    form->addRow(addToProject);
    form->addRow(legacy);
    // rowCount() is the first free row, and the boxes span the full width there. The layout type
    // is tested because it belongs to Qt's dialog and not to this code.
    if (auto* grid = qobject_cast<QGridLayout*>(chooser->layout())) {
        grid->addWidget(extra, grid->rowCount(), 0, 1, grid->columnCount());
    } else if (chooser->layout() != nullptr) {
        chooser->layout()->addWidget(extra);
    }
    if (chooser->exec() != QDialog::Accepted || chooser->selectedFiles().isEmpty()
        || chooser->selectedFiles().first().isEmpty()) {
        return;
    }
    const QString chosen = chooser->selectedFiles().first();
    // Angles and trajectory data are taken from the settings at this moment, so changes made after
    // the fit still reach the file.
    m_calibration->pan_angle = m_settings->imagePanAngle();
    m_calibration->tilt_angle = m_tiltAngle;
    if (m_settings->useAmbrelSettings()) {
        m_calibration->trajectory_id = m_settings->ambrel_trajectory_id();
        m_calibration->trajectory_timestamp = m_settings->ambrel_trajectory_timestamp();
        m_calibration->trajectory_matrix = m_settings->ambrelTrajectoryPose().matrix();
    }
    const QString selected = chooser->selectedNameFilter();
    // The chosen format is recognised by comparing the filter's full text, so the descriptions of
    // the formats must differ from each other.
    if (selected == own.getFullDescription()) {
        saveOwnFormat(
            W5File::checkLastSuffix(chosen, own.suffix()), legacy->isChecked(), addToProject->isChecked());
    } else if (!partnerType.isNull() && selected == filters.last().getFullDescription()) {
        savePartnerFormat(W5File::checkLastSuffix(chosen, partnerType.preferredSuffix()));
    } else if (selected == kubit.getFullDescription()) {
        saveKubitFormat(chosen);
    }
}

// Writes the dialog's own format, as version 1 for the legacy box and as version 2 otherwise.
// Adding to the project comes last because the tree reads the finished file.
void CameraCalibrationDialog::saveOwnFormat(const QString& fileName, bool legacy, bool addToProject)
{
    // The name is taken only once the file is written, so that closing still warns after a failure.
    if (!m_calibration->save_to_file(fileName, legacy ? 1 : 2)) {
        warnAndLog(tr("Camera Calibration"), tr("Cannot write file %1.").arg(fileName));
        return;
    }
    m_calibrationFileName = fileName;
    if (addToProject && m_treeModel != nullptr) {
        m_treeModel->loadProjectorFromCalibration(fileName);
    }
}

// Uses the internal calibration file as a template: its XML is read whole, the camera matrix and
// the pan angle are appended to the root, and the result is stored under the new name. The lens
// data therefore come from that file and not from the fit.
void CameraCalibrationDialog::savePartnerFormat(const QString& fileName)
{
    const QString internal = m_settings->internalCalibrationFilename();
    QFile in(internal);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QMessageBox::critical(this, tr("Camera Calibration"),
            tr("Failed to load internal calibration for Trivane cameras. Please check calibration settings"),
            QMessageBox::Ok);
        // The reason is kept in the log, while the user gets a hint at the settings.
        const QString text = tr("Cannot read file %1: %2").arg(internal, in.errorString());
        ZKW_LOG(error, text);
        ZKW_LOG(user_error, text);
        return;
    }
    QDomDocument document;
    QString parseError;
    if (!document.setContent(&in, &parseError)) {
        const QString text = tr("Cannot read file %1: %2").arg(internal, parseError);
        ZKW_LOG(error, text);
        ZKW_LOG(user_error, text);
        QMessageBox::warning(this, tr("Camera Calibration"), text, QMessageBox::Ok);
        return;
    }
    in.close();
    QDomElement root = document.documentElement();
    const std::int32_t kind = m_calibration->to_camera_kind;
    // A matrix is written only for the two known frames, and the element name tells the reader
    // which one it is.
    if (kind == zk::vision::model_to_camera || kind == zk::vision::world_to_camera) {
        QDomElement matrixElement = document.createElement(kind == zk::vision::model_to_camera
                ? QStringLiteral("Model2CameraMatrix")
                : QStringLiteral("World2CameraMatrix"));
        QDomElement matrix4 = document.createElement(QStringLiteral("Matrix4x4"));
        // Sixteen numbers, row after row, each followed by a space; an identity matrix starts with
        // "1 0 0 0 0 1 0 0".
        QString rowOrder;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                rowOrder += calib_general17(m_calibration->to_camera_matrix(r, c)) + QLatin1Char(' ');
            }
        }
        matrix4.setAttribute(QStringLiteral("RowOrder"), rowOrder);
        matrixElement.appendChild(matrix4);
        root.appendChild(matrixElement);
    }
    QDomElement pan = document.createElement(QStringLiteral("PanAngle"));
    pan.appendChild(document.createTextNode(QString::number(m_calibration->pan_angle, 'f', 6)));
    root.appendChild(pan);

    // Written beside the target and moved over it only when complete.
    QSaveFile out(fileName);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) {
        const QString text = tr("Cannot write file %1:\n%2.").arg(fileName, out.errorString());
        ZKW_LOG(error, text);
        ZKW_LOG(user_error, text);
        QMessageBox::warning(this, tr("Camera Calibration"), text, QMessageBox::Ok);
        return;
    }
    QTextStream stream(&out);
    document.save(stream, 4);
    // The stream buffers its text. Only after flushing does its status show whether everything
    // reached the file.
    stream.flush();
    if (stream.status() != QTextStream::Ok) {
        // Makes the commit() below fail, so an incomplete text never replaces an existing file and
        // one error path handles both cases.
        out.cancelWriting();
    }
    if (!out.commit()) {
        const QString text = tr("Cannot write file %1:\n%2.").arg(fileName, out.errorString());
        ZKW_LOG(error, text);
        ZKW_LOG(user_error, text);
        QMessageBox::warning(this, tr("Camera Calibration"), text, QMessageBox::Ok);
        return;
    }
    // Reached only after a successful commit, so closeEvent() does not stop warning after a failed
    // save.
    m_calibrationFileName = fileName;
}

// Writes two files: the rectified image as PNG and a text file with the orientation that refers to
// it. The image goes first, so that no text file is left pointing to an image that could not be
// written.
void CameraCalibrationDialog::saveKubitFormat(const QString& fileName)
{
    const QImage rectified = m_calibration->rectified_image();
    if (rectified.isNull()) {
        warnAndLog(tr("Camera Calibration"),
            tr("The calibration has no rectified image: the orientation file %1 was not written.")
                .arg(fileName));
        return;
    }
    const QString imageName = W5File::checkLastSuffix(fileName, QStringLiteral("png"));
    if (!rectified.save(imageName, "PNG")) {
        warnAndLog(tr("Camera Calibration"), tr("Cannot write file %1.").arg(imageName));
        return;
    }
    zk_application* app = zk_application::instance();
    const QString textName = W5File::checkLastSuffix(
        fileName, app->mimeDatabase()->findByType(calib_kubit_mime).preferredSuffix());
    std::unique_ptr<W5Entity> camera(m_calibration->create_camera());
    Eigen::Affine3d view = camera->getModelView().getGlobalViewMatrix();
    // Turns the view by 180° about its own z axis, which negates the first two columns of the
    // rotation; the position is not affected.
    view.linear() = view.linear() * Eigen::AngleAxisd(EIGEN_PI, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Matrix4d m = view.matrix();
    const zk::vision::camera_calibration& c = *m_calibration;
    writeTextFile(textName, tr("Camera Calibration"), [&](QTextStream& out) {
        // Only the bare file name is written, without its folder, so the two files have to stay
        // together.
        out << QStringLiteral("{ filename, \"%1\"\n},\n").arg(W5File::getFilename(imageName));
        QString orientation = QStringLiteral("{ orientation,\n\t{\n\t\t{ %1, %2, %3, %4 },\n\t\t{ %5, %6, "
                                             "%7, %8 },\n\t\t{ %9, %10, %11, %12 },"
                                             "\n\t\t{ %13, %14, %15, %16 }\n\t}\n},\n");
        for (int r = 0; r < 4; ++r) {
            for (int col = 0; col < 4; ++col) {
                // Each call replaces the lowest marker still left, so the row-by-row loop fills %1
                // to %16 in order and the translation lands in %4, %8 and %12.
                orientation = orientation.arg(m(r, col));
            }
        }
        out << orientation;
        // The image centre is counted from the bottom row: with a height of 3000 and cy = 1400 it
        // becomes 1599. The focal length is scaled by 0.001, so 2000 pixels are written as 2.
        out << QStringLiteral(
            "{ camera,\n\t{ kubit,\n\t\t{\n\t\t\t{ focal_length, %1 },\n\t\t\t{ image_center, "
            "{ %2, %3 } },\n\t\t\t{ sensor_element_size, { %4, %5 } }\n\t\t}\n\t}\n}")
                   .arg(c.fy * 0.001)
                   .arg(c.cx)
                   .arg((c.height - 1) - c.cy)
                   .arg(c.fx * 0.001 / c.fy)
                   .arg(0.001);
    });
}

void CameraCalibrationDialog::on_buttonLoadCalibration_clicked()
{
    // Restoring saved points must not look like picking new ones. Assisted mode is therefore off
    // and the canvas silent until the end, as each added point could otherwise start a quick fit
    // and rebuild the table.
    const bool assisted = m_settings->assistedCalbration();
    m_settings->setAssistedCalibration(false);
    const bool blocked = ui->image_view->canvas()->blockSignals(true);
    // Puts both states back when the function is left, whichever of the returns is taken.
    struct restore
    {
        CameraCalibrationDialog* dialog;
        CameraCalibrationSettingsDialog* settings;
        ImageCanvas* canvas;
        bool assisted;
        bool blocked;
        ~restore()
        {
            settings->setAssistedCalibration(assisted);
            canvas->blockSignals(blocked);
        }
    } restorer { this, m_settings, ui->image_view->canvas(), assisted, blocked };

    zk_application* app = zk_application::instance();
    const FileFilterName own = zk::vision::camera_calibration::file_filter_name();
    const QString file = QFileDialogEx::getOpenFileName(this, tr("Load calibrated camera"),
        app->getFolderPath(own.openFolder(), QString()), app->getFilterString({ own }, false, true));
    if (file.isEmpty()) {
        return;
    }
    calib_wait_cursor busy(this);
    // Judged by the suffix before reading, without regard to upper or lower case.
    if (!own.suffixes().contains(W5File::getLastSuffix(file).toLower())) {
        warnAndLog(tr("Camera Calibration"), tr("%1 is not a calibration file.").arg(file));
        updateImagePointList();
        return;
    }
    std::unique_ptr<zk::vision::camera_calibration> loaded(
        zk::vision::camera_calibration::load_from_file(file));
    if (!loaded) {
        setCalibrationActions(false, false, false);
        warnAndLog(tr("Camera Calibration"), tr("Failed to load calibration file %1").arg(file));
        return;
    }
    // Replaces the held calibration. c refers to the new object and is valid only while
    // m_calibration is not replaced again.
    m_calibration = std::move(loaded);
    const zk::vision::camera_calibration& c = *m_calibration;
    // A model that is already set is not replaced at this point. The log entry is enough here,
    // since setModel() has shown its own message.
    if (m_modelItem == nullptr && !setModel(c.model_path)) {
        ZKW_LOG(warning, tr("Model not set"));
    }
    setCalibrationActions(currentModelIsGrid(), m_modelItem != nullptr, true);
    m_settings->setCameraModel(c.model_type());
    setModels({ c.model_path });
    // The file decides the frame, and the settings and the table follow, so that the restored
    // points are read as they were saved.
    const bool global = c.to_camera_kind == zk::vision::world_to_camera;
    m_settings->setGlobalCoordinates(global);
    ui->tableModelPoints->useGlobalCoordinates(global);
    // A negative id stands for no trajectory. An id can also belong to another kind of item in the
    // current tree, in which case the cast gives null and the settings stay as they are.
    if (m_treeModel != nullptr && c.trajectory_id >= 0) {
        if (auto* trajectory
            = qobject_cast<AmbrelTrajectoryItem*>(m_treeModel->findItemByID(quint32(c.trajectory_id)))) {
            m_settings->setAmbrelTrajectory(trajectory);
            m_settings->setAmbrelTrajectoryTimestamp(c.trajectory_timestamp);
            m_settings->set_camera_position_from_pose(
                Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>(c.to_camera_matrix));
        }
    }
    // Copies: setImage and setModel do not touch the calibration, but keep the pairs apart from it.
    const std::vector<zk::vision::projection_pair> pairs = c.pairs;
    const QString modelPath = c.model_path;
    const zk::Pose modelPose = c.model_pose;
    // The image must come first, because setImage() clears the points of both views. If it cannot
    // be loaded, the model is not tried and no points are restored.
    if (setImage(c.image_path, c.pan_angle, 0.0) && setModel(modelPath)) {
        // Leads from the global frame back to the model's own, with the pose stored at calibration
        // time. For a model shifted by (10, 0, 0) the saved point (12, 0, 0) becomes (2, 0, 0).
        const Eigen::Affine3d toLocal = modelPose.getGlobalViewMatrix().inverse(Eigen::Affine);
        for (const zk::vision::projection_pair& pair : pairs) {
            ui->image_view->canvas()->addPoint(
                ImagePoint(QPointF(pair.image_x, pair.image_y), pair.image_label, unsigned(-1)));
            ModelViewer::ModelPoint point;
            point.grid_coordinates = QPointF(pair.grid_x, pair.grid_y);
            point.label = pair.image_label;
            const Eigen::Vector3d model(pair.model_x, pair.model_y, pair.model_z);
            // The viewer is given local coordinates, so global pairs are taken back first. The
            // explicit Vector3d gives both branches one type instead of an unevaluated Eigen
            // product.
            point.coordinates = global ? Eigen::Vector3d(toLocal * model) : model;
            ui->model_view->addModelPoint(point);
        }
    }
    // The canvas is still silent, so the table and the count are refreshed by hand.
    updateImagePointList();
}

// ---- Point files ----

bool CameraCalibrationDialog::writeTextFile(
    const QString& fileName, const QString& title, const std::function<void(QTextStream&)>& write)
{
    // Written beside the target and moved over it only when complete.
    QSaveFile file(fileName);
    // The caller supplies only the text; opening, flushing, committing and reporting happen here.
    // Failures to open, write or commit all end in the message at the bottom.
    if (file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        QTextStream out(&file);
        write(out);
        out.flush();
        if (out.status() != QTextStream::Ok) {
            // After this commit() returns false and the former file stays as it was.
            file.cancelWriting();
        }
        if (file.commit()) {
            return true;
        }
    }
    warnAndLog(title, tr("Cannot write file %1:\n%2.").arg(fileName, file.errorString()));
    return false;
}

void CameraCalibrationDialog::on_buttonSaveImagePoints_clicked()
{
    const QString title = tr("Save image points");
    const QString fileName = QFileDialogEx::getSaveFileName(this, title, QString(), tr("Text file (*.txt)"));
    if (fileName.isEmpty()) {
        return;
    }
    const QTableWidget* table = ui->tableImagePoints;
    writeTextFile(fileName, title, [table](QTextStream& out) {
        // Reads the table and not the canvas, so the rows are written in the order the user sees.
        for (int row = 0; row < table->rowCount(); ++row) {
            const QTableWidgetItem* label = table->item(row, 0);
            const QTableWidgetItem* x = table->item(row, 1);
            const QTableWidgetItem* y = table->item(row, 2);
            // A row with a missing cell cannot give a full record and is left out.
            if (label == nullptr || x == nullptr || y == nullptr) {
                continue;
            }
            // Writes x, y, label and id, the order in which the loading slot's preset reads them:
            // "1.5 2 P1 7". All values go into one arg() call, so a label that contains something
            // like "%1" is not taken for a marker.
            out << QStringLiteral("%1 %2 %3 %4\n")
                       .arg(calib_general17(x->data(Qt::DisplayRole).toDouble()),
                           calib_general17(y->data(Qt::DisplayRole).toDouble()), label->text(),
                           label->data(Qt::UserRole).toString());
        }
    });
}

void CameraCalibrationDialog::on_buttonLoadImagePoints_clicked()
{
    const QString fileName
        = QFileDialogEx::getOpenFileName(this, tr("Load image points"), QString(), tr("Text file (*.txt)"));
    if (fileName.isEmpty()) {
        return;
    }
    ParsePointListDialog::coordinates_info info;
    // The preset names the expected column order, which starts with the columns written by the
    // saving slot.
    const std::vector<AbsolutePoint> records = ParsePointListDialog::readPointListFromFile(
        this, fileName, info, ParsePointListDialog::ImageXY_Label_Id_XYZ);
    // Checked before clearing, so an empty list or a cancelled import keeps the present points.
    if (records.empty()) {
        return;
    }
    ui->image_view->canvas()->clearPoints();
    for (const AbsolutePoint& record : records) {
        // The ids of the file are kept instead of being assigned anew.
        ui->image_view->canvas()->addPoint(ImagePoint(record.imagePoint, record.label, unsigned(record.id)));
    }
    updateImagePointList();
}

void CameraCalibrationDialog::on_buttonSave3DPoints_clicked()
{
    const QString title = tr("Save Model points");
    const QString fileName = QFileDialogEx::getSaveFileName(this, title, QString(), tr("Text file (*.txt)"));
    if (fileName.isEmpty()) {
        return;
    }
    // Coordinates are written in the frame chosen now, and the file does not say which one it was.
    const bool global = m_settings->globalCoordinates();
    const std::vector<ModelViewer::ModelPoint>& points = ui->model_view->getPoints();
    writeTextFile(fileName, title, [global, &points](QTextStream& out) {
        for (const ModelViewer::ModelPoint& p : points) {
            const Eigen::Vector3d xyz = global ? p.global_coordinates : p.coordinates;
            // The order is X, Y, Z, grid x, grid y, label and id, matching the preset used by
            // loadModelPoints(). As for the image points, a single arg() call leaves percent signs
            // in labels alone.
            out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7\n")
                       .arg(calib_general17(xyz.x()), calib_general17(xyz.y()), calib_general17(xyz.z()),
                           calib_general17(p.grid_coordinates.x()), calib_general17(p.grid_coordinates.y()),
                           p.label, QString::number(p.id));
        }
    });
}

// Restores points through their grid position, label and id. The coordinates in the file are read
// but not passed on, so the file has to belong to the model that is shown.
void CameraCalibrationDialog::loadModelPoints()
{
    const QString fileName
        = QFileDialogEx::getOpenFileName(this, tr("Load 3D points"), QString(), tr("Text file (*.txt)"));
    if (fileName.isEmpty()) {
        return;
    }
    ParsePointListDialog::coordinates_info info;
    const std::vector<AbsolutePoint> records = ParsePointListDialog::readPointListFromFile(
        this, fileName, info, ParsePointListDialog::XYZ_ImageXY_Label_Id);
    // As with image points, nothing is cleared unless there is something to put in its place.
    if (records.empty()) {
        return;
    }
    ui->model_view->clearPoints();
    for (const AbsolutePoint& record : records) {
        ui->model_view->addGridPoint(record.imagePoint, record.label, record.id);
    }
    updateMatchCount();
}
