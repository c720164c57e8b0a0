/*
 * Drives the camera calibration dialog as a user would, by clicking its named buttons and
 * answering the modal boxes that follow, and compares the outcome with a scene whose true camera
 * is known. calibration_scene builds the grid models, the photograph and the projected points;
 * opened_dialog puts them into a dialog, and dialog_parts finds the widgets in it. A modal dialog
 * runs inside the click that opens it, so its answer has to be armed before that click. Saved
 * files are read back, and some also go through xmllint, pngcheck or tiffinfo. A second scene
 * feeds the dialog from a recorded backpack trajectory.
 */
#include "CameraCalibrationDialog.h"
#include "CameraCalibrationSettingsDialog.h"
#include "HelpSystem.h"
#include "ImageWidget/ImageWidget.h"
#include "ModelViewer.h"
#include "ModelViewerTableWidget.h"
#include "ParsePointListDialog.h"

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/Color.h>
#include <W5Core/ColorType.h>
#include <W5Core/FileFilterName.h>
#include <W5Core/File.h>
#include <W5Core/Format.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/MimeDatabase.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <QBuffer>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QtEndian>

#include "dialog_driver.h"
#include "log_capture.h"
#include "model_viewer_fixture.h"
#include "units_scope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <limits>
#include <memory>

#include <sys/resource.h>

using zkw_test::named_child;

namespace {

constexpr int image_width = 1280;
constexpr int image_height = 960;
constexpr int grid_columns = 12;
constexpr int grid_rows = 10;

// A grid scan in front of a known camera: the scanner at (0, 0, -4) sees cell (c, r) along a ray of
// a pinhole grid, at a depth that waves, so the cells are not coplanar and the grid image is a
// perspective view of its own. Every fourth cell along the diagonals is picked, 30 in all, and every
// fifth picked image point is moved by (80, -60) pixels. OpenCV projects the cells into a 1280 x 960
// photograph.
struct calibration_scene
{
    // Declared first and so destroyed last: the project and its models go before the folder that
    // holds their files.
    QTemporaryDir dir;
    zkw_test::main_view mainView;
    // Points into mainView, which has to stay declared above it, because members are initialised
    // in declaration order.
    TreeItemModel* tree = mainView.workspace.projectHierarchy();
    QString gridPath;
    QString secondPath;
    QString imagePath;
    ModelItem* gridItem = nullptr;
    // The true camera: focal lengths 1100 and 1090 pixels and a principal point at (650, 470). It
    // is off the image centre (640, 480), so a calibration that kept a centred start would be
    // noticed.
    cv::Mat k = (cv::Mat_<double>(3, 3) << 1100, 0, 650, 0, 1090, 470, 0, 0, 1);
    // In OpenCV's order k1, k2, p1, p2, k3: a slight radial distortion and no tangential one.
    cv::Mat dist = (cv::Mat_<double>(5, 1) << -0.05, 0.01, 0, 0, 0);
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << 0.1, -0.2, 0.05);
    cv::Mat tvec = (cv::Mat_<double>(3, 1) << 0.3, -0.2, 6.0);
    // cells, object, image and outlier run in parallel: entry i of each describes the point
    // labelled i + 1.
    std::vector<QPoint> cells;
    std::vector<cv::Point3f> object;
    std::vector<cv::Point2f> image;
    std::vector<bool> outlier;

    // The depth lies between 3.2 and 4.8 and is measured from the scanner, so 4 is taken off z to
    // place the scanner at z = -4. Cell (0, 0) has the depth 4.0 and lies at (-5.5 * 0.4, -4.5 *
    // 0.4, 0) = (-2.2, -1.8, 0).
    static Eigen::Vector3f cell(int c, int r)
    {
        const double depth = 4.0 + 0.8 * std::sin(1.3 * c + 0.7 * r);
        return { float((c - 5.5) * 0.1 * depth), float((r - 4.5) * 0.1 * depth), float(depth - 4.0) };
    }

    // Saves a grid of the wavy sheet under that name and adds it to the project; returns its path.
    QString add_grid(const char* name)
    {
        auto* g = new GridPointCloud();
        // Both grids of the scene get this same name, so the tests tell them apart by file path.
        g->setName(QStringLiteral("wall"));
        g->resize(grid_columns, grid_rows);
        auto* rgb = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
        rgb->allocateData(grid_columns * grid_rows);
        auto* bytes = static_cast<std::uint8_t*>(rgb->readData());
        for (int r = 0; r < grid_rows; ++r) {
            for (int c = 0; c < grid_columns; ++c) {
                const int i = r * grid_columns + c;
                const Eigen::Vector3f p = cell(c, r);
                for (int a = 0; a < 3; ++a)
                    g->points()[3 * i + a] = p[a];
                // The largest values are 20 * 11 = 220 and, for the rows, 25 * 9 = 225, so neither
                // ramp wraps around in a byte.
                bytes[3 * i] = std::uint8_t(20 * c);
                bytes[3 * i + 1] = std::uint8_t(25 * r);
                bytes[3 * i + 2] = 180;
            }
        }
        g->addColor(rgb);
        g->computeBoundingBox();
        g->setFilePath(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(g->save(true));
        // The tests compare this text with paths the dialog reports, so it is taken from the grid
        // after saving instead of from the argument. It has to be read before the grid is deleted;
        // the tree is given the path, not this object.
        const QString path = g->getFilePath();
        delete g;
        EXPECT_NE(tree->addModel(path), nullptr);
        return path;
    }

    calibration_scene()
    {
        gridPath = add_grid("wall");
        secondPath = add_grid("wall2");
        gridItem = tree->findModelByFilename(gridPath);

        for (int r = 0; r < grid_rows; ++r) {
            for (int c = 0; c < grid_columns; ++c) {
                // Each row of 12 columns holds 3 such cells, which makes 30 over the 10 rows. They
                // are collected row by row, so entry 29 is cell (11, 9).
                if ((c + r) % 4 == 0) {
                    cells.emplace_back(c, r);
                    const Eigen::Vector3f p = cell(c, r);
                    object.emplace_back(p.x(), p.y(), p.z());
                }
            }
        }
        cv::projectPoints(object, rvec, tvec, k, dist, image);
        for (std::size_t i = 0; i < image.size(); ++i) {
            // Marks the entries 3, 8, 13, 18, 23 and 28, which leaves 24 inliers of the 30 points.
            outlier.push_back(i % 5 == 3);
            if (outlier.back())
                image[i] += cv::Point2f(80, -60);
        }

        QImage photo(image_width, image_height, QImage::Format_RGB32);
        // The colour tells the position, so a sample taken at the wrong place can be noticed. Red
        // and green repeat every 256 pixels, while blue moves on by about 51 over the same
        // distance and tells neighbouring repeats apart.
        for (int y = 0; y < image_height; ++y)
            for (int x = 0; x < image_width; ++x)
                photo.setPixel(x, y, qRgb(x % 256, y % 256, (x / 5 + y / 5) % 256));
        // PNG keeps the pixels unchanged, so a test can load the photograph again and compare
        // colours exactly.
        imagePath = dir.filePath(QStringLiteral("photo.png"));
        EXPECT_TRUE(photo.save(imagePath));
    }

    // Labels count from 1. The dialog pairs an image point with a model point by equal label, so
    // both sides must use this function for the same entry.
    static QString label(std::size_t i) { return QString::number(i + 1); }
};

// A view of a dialog's widgets, looked up once by type or object name. The pointers belong to the
// dialog, so the parts must not be used after it is destroyed.
struct dialog_parts
{
    CameraCalibrationDialog* dialog;
    CameraCalibrationSettingsDialog* settings;
    ImageWidget* image;
    ModelViewer* viewer;

    explicit dialog_parts(CameraCalibrationDialog& d)
        : dialog(&d)
        , settings(d.findChild<CameraCalibrationSettingsDialog*>())
        , image(named_child<ImageWidget>(d, "image_view"))
        , viewer(named_child<ModelViewer>(d, "model_view"))
    { }

    QString log() const { return named_child<QTextEdit>(*dialog, "textEdit")->toPlainText(); }
    QPushButton* button(const char* name) const { return named_child<QPushButton>(*dialog, name); }
    void click(const char* name) const { QTest::mouseClick(button(name), Qt::LeftButton); }
    // Searches the settings dialog, not the whole calibration dialog as button() does. The result
    // is null when no spin box there has that name.
    QSpinBox* spin(const char* name) const
    {
        return settings->findChild<QSpinBox*>(QString::fromLatin1(name));
    }

    // The picked cells on both sides, labelled alike.
    void place_points(const calibration_scene& scene) const
    {
        // Entry i goes into the image at its projected, perhaps displaced, position and onto the
        // grid at its cell, both under the label i + 1, so that all 30 points pair up. The
        // photograph and the grid must already be set.
        for (std::size_t i = 0; i < scene.cells.size(); ++i) {
            image->canvas()->addPoint(
                ImagePoint(QPointF(scene.image[i].x, scene.image[i].y), calibration_scene::label(i)));
            EXPECT_TRUE(viewer->addGridPoint(QPointF(scene.cells[i]), calibration_scene::label(i)));
        }
    }
};

// A dialog on the scene's photograph and grid, with every point placed.
std::unique_ptr<CameraCalibrationDialog> opened_dialog(calibration_scene& scene, bool withPoints = true)
{
    auto dialog = std::make_unique<CameraCalibrationDialog>(scene.tree);
    // The calibration works with random trials. A fixed seed makes them repeat from run to run, so
    // that inlier counts and focal lengths can be asserted.
    dialog->setRandomSeed(17);
    // Assisted placement, on by default, would add partners of its own while the points are placed.
    dialog->findChild<CameraCalibrationSettingsDialog*>()->setAssistedCalibration(false);
    // The order matters: a new image empties the points of both sides, so the photograph and the
    // reference grid are set before any point is placed.
    dialog->setModels({ scene.gridPath });
    EXPECT_TRUE(dialog->setImage(scene.imagePath, 0.0, 0.0));
    EXPECT_TRUE(dialog->setModel(scene.gridPath));
    if (withPoints)
        dialog_parts(*dialog).place_points(scene);
    return dialog;
}

// The click returns when the calibration is over, so callers can read the log and calibration()
// straight away. A failed run shows only there: nothing is returned.
void calibrate(const dialog_parts& parts)
{
    parts.spin("spinIterations")->setValue(100);
    parts.click("buttonCalibrate");
}

QString read_text(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text)) << path.toStdString();
    return QString::fromUtf8(f.readAll());
}

// ASSERT_TRUE needs a function that returns void, and it leaves this helper only: after a failed
// open the calling test goes on with the file missing or as it was.
void write_text(const QString& path, const QByteArray& text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// Exit code and standard output of an outside program.
std::pair<int, QString> run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    // False both when the program cannot be started and when it runs longer than 60 seconds. The
    // exit code -1 then fails a caller's comparison with 0.
    if (!p.waitForFinished(60000))
        return { -1, {} };
    // Standard error is appended to standard output, so that a tool's complaint appears in the
    // test's failure text.
    return { p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError()) };
}

// Answers the next file dialog with a name, after picking one of its name filters; the check boxes
// the calibration's save dialog adds are set first when given.
void answer_file_dialog(const QString& name, const QString& nameFilter = QString(), int legacy = -1,
    int addToProject = -1, bool* addVisible = nullptr)
{
    // Only arms the answer and returns; the lambda runs once the dialog appears. It therefore
    // copies its arguments, and the bool behind addVisible has to live until the click has
    // returned.
    zkw_test::when_modal_shows<QFileDialog>([=](QFileDialog* dialog) {
        if (!nameFilter.isEmpty()) {
            EXPECT_TRUE(dialog->nameFilters().contains(nameFilter))
                << dialog->nameFilters().join('|').toStdString();
            // Selected before the name is entered: the tests pass names without a suffix and
            // expect the filter's own, so that "legacy" is saved as legacy.cal.
            dialog->selectNameFilter(nameFilter);
        }
        // -1 leaves the box as the dialog set it up, 0 clears it and 1 checks it; addToProject
        // works alike. With another value than -1 the dialog must have the box, since the pointer
        // is used unchecked.
        if (legacy >= 0)
            dialog->findChild<QCheckBox*>(QStringLiteral("checkBoxLegacyCalibration"))
                ->setChecked(legacy == 1);
        // isHidden() tells whether the box itself was hidden. isVisible() would also be false
        // while a parent is not on screen yet.
        if (addVisible)
            *addVisible = !dialog->findChild<QCheckBox*>(QStringLiteral("checkBoxAddToProject"))->isHidden();
        if (addToProject >= 0)
            dialog->findChild<QCheckBox*>(QStringLiteral("checkBoxAddToProject"))
                ->setChecked(addToProject == 1);
        // An empty name plays the user's Cancel.
        if (name.isEmpty())
            dialog->reject();
        else
            zkw_test::type_into_file_dialog(dialog, name);
    });
}

// Loading points shows this dialog after the file dialog, so both answers are armed before the
// click. The settings it proposes are accepted as they are.
void accept_point_list_dialog()
{
    zkw_test::when_modal_shows<ParsePointListDialog>([](ParsePointListDialog* shown) {
        shown->findChild<QPushButton*>(QStringLiteral("buttonOK"))->click();
    });
}

QString own_filter()
{
    return zk::vision::camera_calibration::file_filter_name().getFullDescription();
}

// Builds a filter's text from the registered MIME type, so that answer_file_dialog can find it
// among the entries the save dialog offers. A type that is not registered would give a text that
// matches none of them.
QString full_description(const char* mime)
{
    const Core::MimeType type
        = zk_application::instance()->mimeDatabase()->findByType(QString::fromLatin1(mime));
    return FileFilterName(W5::FolderName(1), W5::FolderName(9), type).getFullDescription();
}

// The brace structure of an orientation text: each "{ key, value }" as a tree of tokens.
struct brace_node
{
    // Set for a single token. A brace group has an empty text and keeps its content in children.
    QString text;
    // A node can hold its children by value because std::vector accepts a type that is still
    // incomplete here, as the standard allows since C++17.
    std::vector<brace_node> children;
};

// Reads from pos to the brace that closes the current group, or to the end of the text at the top
// level, and leaves pos just behind it. "{ a, { 1, 2 } }" gives a node with one child, the outer
// group, whose children are the token a and a group of 1 and 2. Quotes are ordinary characters:
// they stay in the token, and a comma between them would split it.
brace_node parse_braces(const QString& text, int& pos)
{
    brace_node node;
    QString token;
    // Ends the token collected so far. A blank one is dropped, so that the spaces and line breaks
    // between a closing brace and the next comma do not become children.
    auto flush = [&] {
        const QString t = token.trimmed();
        if (!t.isEmpty())
            node.children.push_back({ t, {} });
        token.clear();
    };
    while (pos < text.size()) {
        const QChar ch = text[pos++];
        if (ch == '{') {
            flush();
            node.children.push_back(parse_braces(text, pos));
        } else if (ch == '}') {
            flush();
            return node;
        } else if (ch == ',') {
            flush();
        } else {
            token += ch;
        }
    }
    flush();
    return node;
}

// Collects the numbers depth first, in the order of the text, so a matrix written row by row comes
// out row by row. Key names do not convert and are skipped, and so is the empty text of a group,
// whose children are then visited.
std::vector<double> numbers_in(const brace_node& node)
{
    std::vector<double> out;
    for (const brace_node& child : node.children) {
        bool ok = false;
        const double v = child.text.toDouble(&ok);
        if (ok)
            out.push_back(v);
        const auto inner = numbers_in(child);
        out.insert(out.end(), inner.begin(), inner.end());
    }
    return out;
}

} // namespace

TEST(CameraCalibrationDialog, PairsMatchLabelsExactlyAndAcrossReferenceModels)
{
    calibration_scene scene;
    auto dialog = opened_dialog(scene, false);
    dialog_parts parts(*dialog);
    auto* matches = named_child<QLabel>(*dialog, "labelTotalPoints");
    EXPECT_EQ(matches->text(), QStringLiteral("Valid matches: 0"));
    // Enabled even without a match: too few pairs are refused on the click, while a model that
    // cannot be loaded disables the button, as the end of this test shows.
    EXPECT_TRUE(parts.button("buttonCalibrate")->isEnabled());

    parts.image->canvas()->addPoint(ImagePoint(QPointF(10, 20), QStringLiteral("1")));
    parts.image->canvas()->addPoint(ImagePoint(QPointF(30, 40), QStringLiteral("2")));
    parts.image->canvas()->addPoint(ImagePoint(QPointF(50, 60), QStringLiteral("3")));
    ASSERT_TRUE(parts.viewer->addGridPoint(QPointF(2, 3), QStringLiteral("1")));
    ASSERT_TRUE(parts.viewer->addGridPoint(QPointF(4, 5), QStringLiteral("03")));
    // Placed third here but second in the image, so the pairs checked below can only come from the
    // labels: image point (30, 40) has to meet cell (6, 7).
    ASSERT_TRUE(parts.viewer->addGridPoint(QPointF(6, 7), QStringLiteral("2")));

    std::vector<zk::vision::projection_pair> pairs = dialog->getPairs();
    ASSERT_EQ(pairs.size(), 2u) << "\"3\" and \"03\" do not pair";
    EXPECT_EQ(matches->text(), QStringLiteral("Valid matches: 2"));
    EXPECT_EQ(pairs[0].image_x, 10.f);
    EXPECT_EQ(pairs[0].grid_x, 2.f);
    EXPECT_EQ(pairs[0].grid_y, 3.f);
    // The grid stores floats, so the expected z is the float widened to double, and the comparison
    // can be exact.
    const Eigen::Vector3f cell23 = calibration_scene::cell(2, 3);
    EXPECT_EQ(pairs[0].model_z, double(cell23.z()));
    EXPECT_EQ(pairs[1].image_y, 40.f);
    EXPECT_EQ(pairs[1].grid_x, 6.f);
    EXPECT_TRUE(pairs[1].valid);

    // The image table lists the points with their ids; editing a label there renames the point.
    auto* table = named_child<QTableWidget>(*dialog, "tableImagePoints");
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->item(2, 0)->text(), QStringLiteral("3"));
    // Column 0 holds the label and column 1 the x coordinate; row 1 is the point at (30, 40).
    EXPECT_EQ(table->item(1, 1)->data(Qt::DisplayRole).toDouble(), 30.0);
    table->item(2, 0)->setText(QStringLiteral("03"));
    // The renamed image point now equals the model label "03", and the third pair appears without
    // any further step.
    EXPECT_EQ(dialog->getPairs().size(), 3u);
    EXPECT_EQ(matches->text(), QStringLiteral("Valid matches: 3"));

    // A coordinate edit stays in the table and does not move the point.
    table->item(0, 1)->setData(Qt::DisplayRole, 999.0);
    EXPECT_EQ(parts.image->canvas()->findPoint(QStringLiteral("1"))->pos(), QPointF(10, 20));

    // Another reference model starts empty; the points picked on the first still pair, and an image
    // label used on both models pairs once per model.
    dialog->setModels({ scene.gridPath, scene.secondPath });
    EXPECT_TRUE(parts.settings->globalCoordinates()) << "two models share one frame";
    auto* list = named_child<QListWidget>(*dialog, "listModels");
    ASSERT_EQ(list->count(), 2);
    list->setCurrentRow(1);
    // setCurrentRow does not emit itemClicked, so the signal of a real click is sent by hand. The
    // button is expected to be enabled after it.
    Q_EMIT list->itemClicked(list->item(1));
    ASSERT_TRUE(parts.button("buttonSetReferenceModel")->isEnabled());
    parts.click("buttonSetReferenceModel");
    EXPECT_TRUE(parts.viewer->getPoints().empty());
    EXPECT_EQ(parts.viewer->model(), scene.tree->findModelByFilename(scene.secondPath));
    EXPECT_EQ(dialog->getPairs().size(), 3u);
    EXPECT_FALSE(list->item(1)->flags() & Qt::ItemIsEnabled) << "the reference model is shown disabled";
    ASSERT_TRUE(parts.viewer->addGridPoint(QPointF(1, 1), QStringLiteral("1")));
    pairs = dialog->getPairs();
    // Image label 1 now pairs twice, with cell (2, 3) of the first model and cell (1, 1) of the
    // second: 3 + 1 = 4.
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[3].grid_x, 1.f) << "grouped by model file, the second one last";

    // A model the project does not hold is refused with a message.
    QString text;
    zkw_test::answer_message_box(QMessageBox::Ok, &text);
    EXPECT_FALSE(dialog->setModel(scene.dir.filePath(QStringLiteral("absent"))));
    EXPECT_EQ(text, QStringLiteral("Failed to load model for camera calibration"));
    EXPECT_FALSE(parts.button("buttonCalibrate")->isEnabled());
}

TEST(CameraCalibrationDialog, CalibrateSetsOutliersAsideAgreesWithOpenCVAndKeepsAGoodCalibration)
{
    calibration_scene scene;
    auto dialog = opened_dialog(scene);
    dialog_parts parts(*dialog);
    ASSERT_EQ(dialog->getPairs().size(), 30u);
    ASSERT_EQ(parts.viewer->getPoints().size(), 30u);
    // The error rows further down are compared with scene.outlier by index, so the viewer has to
    // hold the points in the scene's order.
    for (std::size_t i = 0; i < 30; ++i) {
        ASSERT_EQ(parts.viewer->getPoints()[i].label, calibration_scene::label(i));
        ASSERT_EQ(parts.viewer->getPoints()[i].grid_coordinates, QPointF(scene.cells[i]));
    }
    calibrate(parts);
    // Borrowed from the dialog. The pointer is kept to check later that failed runs leave this
    // same object in place and unchanged.
    const zk::vision::camera_calibration* c = dialog->calibration();
    ASSERT_NE(c, nullptr) << parts.log().toStdString();

    // OpenCV's calibration of the true inliers from the same start.
    std::vector<cv::Point3f> object;
    std::vector<cv::Point2f> image;
    for (std::size_t i = 0; i < scene.object.size(); ++i) {
        if (!scene.outlier[i]) {
            object.push_back(scene.object[i]);
            image.push_back(scene.image[i]);
        }
    }
    // The start has the image's width and height as focal lengths and the image centre (640, 480)
    // as principal point. CALIB_USE_INTRINSIC_GUESS below makes OpenCV take it from k.
    cv::Mat k = (cv::Mat_<double>(3, 3) << image_width, 0, image_width * 0.5, 0, image_height,
        image_height * 0.5, 0, 0, 1);
    cv::Mat dist = cv::Mat::zeros(12, 1, CV_64F);
    std::vector<cv::Mat> rvecs, tvecs;
    // There is one photograph, hence outer vectors of one element. The cells are not coplanar, and
    // for such points OpenCV requires an initial camera matrix.
    cv::calibrateCamera(std::vector<std::vector<cv::Point3f>> { object },
        std::vector<std::vector<cv::Point2f>> { image }, cv::Size(image_width, image_height), k, dist, rvecs,
        tvecs, cv::CALIB_USE_INTRINSIC_GUESS);
    // The tolerance of 1e-4 is about 0.11 pixels at a focal length of 1100. The comparison with
    // the true value further down is looser, 5 pixels, since it measures the estimate itself and
    // not the agreement of two solvers.
    EXPECT_NEAR(c->fx, k.at<double>(0, 0), 1e-4 * k.at<double>(0, 0));
    EXPECT_NEAR(c->cy, k.at<double>(1, 2), 1e-4 * k.at<double>(1, 2));
    EXPECT_NEAR(c->fx, 1100, 5);
    EXPECT_EQ(c->width, image_width);
    EXPECT_EQ(c->image_path, scene.imagePath);
    EXPECT_EQ(c->model_path, scene.gridPath);
    EXPECT_EQ(c->to_camera_kind, zk::vision::model_to_camera);

    const QString report = parts.log();
    EXPECT_TRUE(report.startsWith(
        QStringLiteral("Calibration for %1:\n\nResolution 1280 x 960 pixels\n").arg(scene.imagePath)))
        << report.toStdString();
    // The 30 points less the 6 moved ones: no outlier may count as being within the threshold.
    EXPECT_TRUE(report.contains(QStringLiteral("points within reprojection threshold = 24\n")));
    EXPECT_TRUE(report.contains(QStringLiteral("Focal lengths [fx, fy]")));

    // One error row per pair, in pixels: the moved points stand out.
    auto* errors = named_child<QTableWidget>(*dialog, "tablePointsError");
    ASSERT_EQ(errors->rowCount(), 30);
    for (int i = 0; i < 30; ++i) {
        // The table shows its numbers in the default locale, which may write a decimal comma, so
        // the text is converted back with the same locale. A moved point is off by about 100
        // pixels, the length of (80, -60), which leaves a wide gap between the two limits.
        const double pixels = zk::Format::default_locale().toDouble(errors->item(i, 0)->text());
        if (scene.outlier[std::size_t(i)])
            EXPECT_GT(pixels, 50.0) << i;
        else
            EXPECT_LT(pixels, 0.01) << i;
    }
    EXPECT_TRUE(parts.button("buttonMakeReprojection")->isEnabled());
    EXPECT_TRUE(parts.button("buttonRectify")->isEnabled());
    EXPECT_TRUE(parts.button("buttonSaveCalibration")->isEnabled());

    // A run no trial of which reaches the consensus fails, and the good calibration stays usable.
    const double fx = c->fx;
    // More consensus points than the 30 pairs there are, so no trial can succeed.
    parts.spin("spinConsensusPoints")->setValue(999);
    parts.click("buttonCalibrate");
    EXPECT_EQ(parts.log(), QStringLiteral("Unable to calibrate!"));
    ASSERT_EQ(dialog->calibration(), c);
    EXPECT_EQ(c->fx, fx);
    EXPECT_TRUE(parts.button("buttonSaveCalibration")->isEnabled());

    // An external calibration whose internal file does not load keeps it too.
    parts.spin("spinConsensusPoints")->setValue(11);
    // Naming an internal file also puts the dialog into external calibration. That is why the full
    // calibration button is checked again before the number of matches is tested.
    dialog->setInternalCalibrationFile(scene.dir.filePath(QStringLiteral("missing.cal")));
    QString text;
    zkw_test::answer_message_box(QMessageBox::Ok, &text);
    parts.click("buttonCalibrate");
    EXPECT_EQ(
        text, QStringLiteral("Failed to load calibration file %1").arg(scene.dir.filePath("missing.cal")));
    EXPECT_EQ(dialog->calibration(), c);
    EXPECT_TRUE(parts.button("buttonSaveCalibration")->isEnabled());

    // Too few pairs are refused before anything is computed.
    parts.settings->findChild<QRadioButton*>(QStringLiteral("radioButtonFullCalibration"))->setChecked(true);
    // Clearing one side is enough: with no model point left, the 30 image points have no partner
    // and there is no pair.
    parts.click("buttonClearModelPoints");
    parts.click("buttonCalibrate");
    EXPECT_EQ(parts.log(), QStringLiteral("Need at least 11 matches!"));
}

TEST(CameraCalibrationDialog, AssistedCalibrationPlacesThePartnerOfANewPoint)
{
    calibration_scene scene;
    auto dialog = opened_dialog(scene, false);
    dialog_parts parts(*dialog);
    // The inliers only, but for the last two, which assisted placement is to find.
    std::vector<std::size_t> inliers;
    for (std::size_t i = 0; i < scene.cells.size(); ++i)
        if (!scene.outlier[i])
            inliers.push_back(i);
    // The search visits the even cells only: the image side's cell is one of them.
    const std::size_t modelSide = inliers.back();
    // Takes the last inlier whose column and row are both even, entry 26 at cell (8, 8). The model
    // side has entry 29 at cell (11, 9), so the two points left out are different ones.
    std::size_t imageSide = 0;
    for (std::size_t i : inliers)
        if (i != modelSide && scene.cells[i].x() % 2 == 0 && scene.cells[i].y() % 2 == 0)
            imageSide = i;
    // Places 22 of the 24 inliers on both sides, well above the 11 matches that a full calibration
    // asks for, so the assistant has enough pairs to work from.
    for (std::size_t i : inliers) {
        if (i == modelSide || i == imageSide)
            continue;
        parts.image->canvas()->addPoint(
            ImagePoint(QPointF(scene.image[i].x, scene.image[i].y), calibration_scene::label(i)));
        ASSERT_TRUE(parts.viewer->addGridPoint(QPointF(scene.cells[i]), calibration_scene::label(i)));
    }
    parts.settings->setAssistedCalibration(true);

    // A model point gets its image point at the projection, with the model point's label.
    ASSERT_TRUE(parts.viewer->addGridPoint(QPointF(scene.cells[modelSide]), QStringLiteral("M")));
    IWNode* placed = parts.image->canvas()->findPoint(QStringLiteral("M"));
    ASSERT_NE(placed, nullptr) << parts.log().toStdString();
    EXPECT_NEAR(placed->pos().x(), scene.image[modelSide].x, 0.05);
    EXPECT_NEAR(placed->pos().y(), scene.image[modelSide].y, 0.05);
    EXPECT_TRUE(parts.log().contains(QStringLiteral("point placed at x: "))) << parts.log().toStdString();

    // An image point gets the grid cell whose projection lies nearest, on the even cells searched.
    const std::size_t before = parts.viewer->getPoints().size();
    // Added without a label. The pair count at the end of this step shows that the point and its
    // new partner still end up with the same one.
    parts.image->canvas()->addPoint(
        ImagePoint(QPointF(scene.image[imageSide].x, scene.image[imageSide].y), QString()));
    ASSERT_EQ(parts.viewer->getPoints().size(), before + 1) << parts.log().toStdString();
    const QPoint want = scene.cells[imageSide];
    EXPECT_EQ(parts.viewer->getPoints().back().grid_coordinates, QPointF(want));
    EXPECT_TRUE(parts.log().contains(
        QStringLiteral("Model point placed at x: %1, y: %2").arg(want.x()).arg(want.y())))
        << parts.log().toStdString();
    // The 22 pairs placed by hand and the two completed by the assistant make 24, the number of
    // inliers.
    EXPECT_EQ(dialog->getPairs().size(), inliers.size());

    // A model point that projects outside the photograph is not placed.
    const std::size_t imageCount = parts.image->canvas()->getPointList().size();
    // Built by hand, because no grid cell has such coordinates. The scene's camera sees a point at
    // a depth of roughly z + 6, so at z = -50 it lies behind the camera and has no place in the
    // photograph.
    ModelViewer::ModelPoint behind;
    behind.coordinates = Eigen::Vector3d(0, 0, -50);
    behind.label = QStringLiteral("B");
    behind.grid_coordinates = QPointF(0, 0);
    parts.viewer->addModelPoint(behind);
    EXPECT_EQ(parts.image->canvas()->getPointList().size(), int(imageCount));
    EXPECT_TRUE(parts.log().endsWith(QStringLiteral("Can't place point, please select manually.")));
}

TEST(CameraCalibrationDialog, OwnFormatRoundTripsAndAFailedWriteLeavesTheDialogUnsaved)
{
    calibration_scene scene;
    auto dialog = opened_dialog(scene);
    dialog_parts parts(*dialog);
    calibrate(parts);
    ASSERT_NE(dialog->calibration(), nullptr);

    // A write that fails warns and names no file, so that closing still asks.
    QString warning;
    // Not even root can create a file in /proc, so the failure does not depend on the account that
    // runs the test.
    answer_file_dialog(QStringLiteral("/proc/lumora-calibration"), own_filter());
    zkw_test::answer_message_box(QMessageBox::Ok, &warning);
    parts.click("buttonSaveCalibration");
    EXPECT_EQ(warning, QStringLiteral("Cannot write file /proc/lumora-calibration.cal."));
    EXPECT_TRUE(dialog->getCalibrationFilename().isEmpty());

    // The legacy box decides the Version attribute: 1 when it is checked, 2 when it is not. The
    // legacy format goes first; current.cal, written in the second round, is the file loaded again
    // further down.
    for (int legacy : { 1, 0 }) {
        const QString name
            = scene.dir.filePath(legacy ? QStringLiteral("legacy") : QStringLiteral("current"));
        answer_file_dialog(name, own_filter(), legacy, 0);
        parts.click("buttonSaveCalibration");
        ASSERT_EQ(dialog->getCalibrationFilename(), name + ".cal");
        QDomDocument doc;
        ASSERT_TRUE(doc.setContent(read_text(name + ".cal")));
        EXPECT_EQ(doc.documentElement().tagName(), QStringLiteral("camera_calibration"));
        EXPECT_EQ(doc.documentElement().attribute(QStringLiteral("Version")),
            legacy ? QStringLiteral("1") : QStringLiteral("2"));
        // A second, independent parser has to find the file well formed too.
        EXPECT_EQ(run(QStringLiteral("xmllint"), { QStringLiteral("--noout"), name + ".cal" }).first, 0);
    }

    // With the add-projector flag off the box is hidden, and no camera joins the project.
    dialog->setAddProjector(false);
    // Starts as true, so that the check below fails if the answer to the file dialog never ran.
    bool addVisible = true;
    // Counts the top-level items, which is where the camera added by the last save appears.
    const int items = scene.tree->rowCount(QModelIndex());
    answer_file_dialog(scene.dir.filePath(QStringLiteral("noproj")), own_filter(), 0, -1, &addVisible);
    parts.click("buttonSaveCalibration");
    EXPECT_FALSE(addVisible);
    EXPECT_EQ(scene.tree->rowCount(QModelIndex()), items);
    // With it on, "Add to project" adds the calibrated camera.
    dialog->setAddProjector(true);
    answer_file_dialog(scene.dir.filePath(QStringLiteral("withproj")), own_filter(), 0, 1);
    parts.click("buttonSaveCalibration");
    EXPECT_EQ(scene.tree->rowCount(QModelIndex()), items + 1);

    // Loading gives each pair back as an image point and a model point with one label.
    const std::vector<zk::vision::projection_pair> saved = dialog->getPairs();
    // A new dialog without image, model or points, so everything it shows after loading has to
    // come from the file. The first dialog's points have not changed since current.cal was
    // written, so its pairs still describe that file.
    CameraCalibrationDialog loaded(scene.tree);
    dialog_parts loadedParts(loaded);
    answer_file_dialog(scene.dir.filePath(QStringLiteral("current.cal")));
    loadedParts.click("buttonLoadCalibration");
    ASSERT_NE(loaded.calibration(), nullptr);
    EXPECT_NEAR(loaded.calibration()->fx, dialog->calibration()->fx, 1e-9 * dialog->calibration()->fx);
    EXPECT_EQ(loadedParts.image->canvas()->getPointList().size(), 30);
    const std::vector<zk::vision::projection_pair> again = loaded.getPairs();
    ASSERT_EQ(again.size(), saved.size());
    for (std::size_t i = 0; i < saved.size(); ++i) {
        // The positions pass through text in the file, so they are compared as nearly equal:
        // floats may differ by 4 units in the last place.
        EXPECT_FLOAT_EQ(again[i].image_x, saved[i].image_x) << i;
        EXPECT_FLOAT_EQ(again[i].grid_y, saved[i].grid_y) << i;
        EXPECT_NEAR(again[i].model_z, saved[i].model_z, 1e-6) << i;
    }
    EXPECT_TRUE(loadedParts.button("buttonSaveCalibration")->isEnabled());
    EXPECT_TRUE(loadedParts.button("buttonMakeReprojection")->isEnabled());
    EXPECT_EQ(named_child<QListWidget>(loaded, "listModels")->item(0)->text(), scene.gridPath);
}

TEST(CameraCalibrationDialog, DamagedCalibrationFilesAreRefusedWithAMessage)
{
    calibration_scene scene;
    // One dialog takes all the files below, so anything a refused file left behind would show in a
    // later check.
    CameraCalibrationDialog dialog(scene.tree);
    dialog_parts parts(dialog);
    struct damaged_case
    {
        const char* name;
        QByteArray content;
        const char* message;
    };
    const QString image = scene.dir.filePath(QStringLiteral("gone.png"));
    // The first three have the right suffix but not the content: no XML, a foreign root element
    // and nothing at all. The text file is refused with a message of its own. %1 is filled with
    // the path in the loop.
    const damaged_case cases[] = {
        { "notxml.cal", "this is not XML", "Failed to load calibration file %1" },
        { "otherroot.cal", "<RegistrationParameters/>", "Failed to load calibration file %1" },
        { "empty.cal", "", "Failed to load calibration file %1" },
        { "points.txt", "1 2 3\n", "%1 is not a calibration file." },
    };
    for (const damaged_case& dc : cases) {
        const QString path = scene.dir.filePath(QString::fromLatin1(dc.name));
        write_text(path, dc.content);
        QString text;
        answer_file_dialog(path);
        zkw_test::answer_message_box(QMessageBox::Ok, &text);
        parts.click("buttonLoadCalibration");
        EXPECT_EQ(text, QString::fromLatin1(dc.message).arg(path)) << dc.name;
        EXPECT_EQ(dialog.calibration(), nullptr) << dc.name;
        EXPECT_FALSE(parts.button("buttonSaveCalibration")->isEnabled()) << dc.name;
    }

    // A calibration whose photograph is gone loads, but the image and points are not rebuilt.
    auto good = opened_dialog(scene);
    dialog_parts goodParts(*good);
    calibrate(goodParts);
    answer_file_dialog(scene.dir.filePath(QStringLiteral("good")), own_filter(), 0, 0);
    goodParts.click("buttonSaveCalibration");
    QString cal = read_text(scene.dir.filePath(QStringLiteral("good.cal")));
    // Points the saved image path to a file that does not exist. The coefficients and the pairs in
    // the text stay as they were, so the calibration itself can still be read.
    cal.replace(QStringLiteral("photo.png"), QStringLiteral("gone.png"));
    write_text(scene.dir.filePath(QStringLiteral("gone.cal")), cal.toUtf8());
    QString text;
    answer_file_dialog(scene.dir.filePath(QStringLiteral("gone.cal")));
    zkw_test::answer_message_box(QMessageBox::Ok, &text);
    parts.click("buttonLoadCalibration");
    EXPECT_EQ(text, QStringLiteral("Failed to load image for camera calibration"));
    ASSERT_NE(dialog.calibration(), nullptr);
    EXPECT_TRUE(parts.image->canvas()->getPointList().isEmpty());
}

TEST(CameraCalibrationDialog, PartnerAndOrientationFiles)
{
    calibration_scene scene;
    auto dialog = opened_dialog(scene);
    dialog_parts parts(*dialog);
    calibrate(parts);
    ASSERT_NE(dialog->calibration(), nullptr);

    // The partner file: the internal file as it is, plus the camera matrix and the pan angle.
    const QString internal = scene.dir.filePath(QStringLiteral("internal.xml"));
    const QByteArray internalText = "<?xml version=\"1.0\"?>\n<TrivaneCameraCalibration>\n"
                                    "    <Cameras count=\"1\">\n        <Camera id=\"0\"/>\n    </Cameras>\n"
                                    "</TrivaneCameraCalibration>\n";
    write_text(internal, internalText);
    dialog->setInternalCalibrationFile(internal);
    // The internal file stays set after this switch: the partner files saved below still copy its
    // content.
    parts.settings->findChild<QRadioButton*>(QStringLiteral("radioButtonFullCalibration"))->setChecked(true);
    const QString partner = full_description("text/vnd.trivane.camera.calibration.xml");
    // Saving twice must not extend what the first save already extended: each file has to hold
    // exactly one matrix and one Cameras element.
    for (const char* name : { "partner1", "partner2" }) {
        answer_file_dialog(scene.dir.filePath(QString::fromLatin1(name)), partner);
        parts.click("buttonSaveCalibration");
        const QString path = scene.dir.filePath(QString::fromLatin1(name) + ".xml");
        ASSERT_EQ(dialog->getCalibrationFilename(), path);
        EXPECT_EQ(run(QStringLiteral("xmllint"), { QStringLiteral("--noout"), path }).first, 0);
        QDomDocument doc;
        ASSERT_TRUE(doc.setContent(read_text(path)));
        const QDomElement root = doc.documentElement();
        EXPECT_EQ(root.elementsByTagName(QStringLiteral("Model2CameraMatrix")).size(), 1);
        EXPECT_EQ(root.elementsByTagName(QStringLiteral("Cameras")).size(), 1);
        EXPECT_EQ(root.lastChildElement().tagName(), QStringLiteral("PanAngle"));
        EXPECT_EQ(root.lastChildElement().text(), QStringLiteral("0.000000"));
        const QString rowOrder = root.firstChildElement(QStringLiteral("Model2CameraMatrix"))
                                     .firstChildElement(QStringLiteral("Matrix4x4"))
                                     .attribute(QStringLiteral("RowOrder"));
        EXPECT_TRUE(rowOrder.endsWith(' '));
        // The attribute ends with a space behind the sixteenth number, so the empty last part has
        // to be skipped to get 16 values.
        const QStringList values = rowOrder.split(' ', Qt::SkipEmptyParts);
        ASSERT_EQ(values.size(), 16);
        // Value i belongs to row i / 4 and column i % 4: value 7 is row 1, column 3, the y
        // translation. The comparison is exact, so the numbers must be written with enough digits
        // to restore each double.
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(values[i].toDouble(), dialog->calibration()->to_camera_matrix(i / 4, i % 4)) << i;
        // Only elements are appended: the internal file's lines come first, unchanged.
        const QStringList written = read_text(path).split('\n');
        const QStringList original = QString::fromUtf8(internalText).split('\n');
        for (int i = 1; i < 4; ++i)
            EXPECT_EQ(written[i], original[i]) << i;
    }

    // A missing internal file stops the save with the partner's message and no name.
    auto fresh = opened_dialog(scene);
    // A dialog of its own, because the first one already carries the name partner2.xml, and here
    // the name has to stay empty.
    dialog_parts freshParts(*fresh);
    calibrate(freshParts);
    fresh->setInternalCalibrationFile(scene.dir.filePath(QStringLiteral("nowhere.xml")));
    QString text;
    answer_file_dialog(scene.dir.filePath(QStringLiteral("partner3")), partner);
    zkw_test::answer_message_box(QMessageBox::Ok, &text);
    freshParts.click("buttonSaveCalibration");
    EXPECT_EQ(text,
        QStringLiteral(
            "Failed to load internal calibration for Trivane cameras. Please check calibration settings"));
    EXPECT_TRUE(fresh->getCalibrationFilename().isEmpty());
    EXPECT_FALSE(QFile::exists(scene.dir.filePath(QStringLiteral("partner3.xml"))));

    // The orientation text beside its PNG; the dialog's file name stays the partner file's.
    answer_file_dialog(
        scene.dir.filePath(QStringLiteral("oriented")), full_description("text/vnd.kubit.ori"));
    parts.click("buttonSaveCalibration");
    EXPECT_EQ(dialog->getCalibrationFilename(), scene.dir.filePath(QStringLiteral("partner2.xml")));
    // One name typed into the file dialog yields two files, oriented.ori and oriented.png; the
    // text names the image without its folder.
    const QString png = scene.dir.filePath(QStringLiteral("oriented.png"));
    const auto pngResult = run(QStringLiteral("pngcheck"), { png });
    EXPECT_EQ(pngResult.first, 0) << pngResult.second.toStdString();
    const QString ori = read_text(scene.dir.filePath(QStringLiteral("oriented.ori")));
    EXPECT_TRUE(
        ori.startsWith(QStringLiteral("{ filename, \"oriented.png\"\n},\n{ orientation,\n\t{\n\t\t{ ")));
    EXPECT_TRUE(ori.endsWith(QStringLiteral("\t\t}\n\t}\n}")));
    int pos = 0;
    const brace_node top = parse_braces(ori, pos);
    // The three groups are the file name, the orientation matrix and the camera data, which is
    // checked by its position.
    ASSERT_EQ(top.children.size(), 3u);
    EXPECT_EQ(top.children[0].children[0].text, QStringLiteral("filename"));
    EXPECT_EQ(top.children[1].children[0].text, QStringLiteral("orientation"));
    EXPECT_EQ(numbers_in(top.children[1]).size(), 16u);
    const std::vector<double> camera = numbers_in(top.children[2]);
    ASSERT_EQ(camera.size(), 5u);
    const zk::vision::camera_calibration& c = *dialog->calibration();
    // The focal length is scaled by 0.001, the value that also stands in the last place. The
    // expected numbers go through QString::number, which keeps six significant digits, to be
    // rounded like those in the file.
    EXPECT_EQ(camera[0], QString::number(c.fy * 0.001).toDouble());
    EXPECT_EQ(camera[1], QString::number(c.cx).toDouble());
    // 959 is the image height less 1: the format counts y from the bottom row, so cy is mirrored,
    // and 470 would become 489.
    EXPECT_EQ(camera[2], QString::number(959 - c.cy).toDouble());
    EXPECT_EQ(camera[4], 0.001);
    // The last row of the orientation is (0, 0, 0, 1) and the rotation is turned half about z.
    const std::vector<double> m = numbers_in(top.children[1]);
    EXPECT_EQ(m[12], 0.0);
    EXPECT_EQ(m[15], 1.0);
}

TEST(CameraCalibrationDialog, PointFilesRoundTripThroughTheListReader)
{
    calibration_scene scene;
    auto dialog = opened_dialog(scene);
    dialog_parts parts(*dialog);

    const QString imageFile = scene.dir.filePath(QStringLiteral("image points.txt"));
    answer_file_dialog(imageFile);
    parts.click("buttonSaveImagePoints");
    const QStringList lines = read_text(imageFile).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 30);
    const QStringList first = lines[0].split(' ');
    ASSERT_EQ(first.size(), 4);
    EXPECT_EQ(first[0].toDouble(), double(scene.image[0].x)) << "17 digits read back exactly";
    EXPECT_EQ(first[2], QStringLiteral("1"));

    const QString modelFile = scene.dir.filePath(QStringLiteral("model points.txt"));
    answer_file_dialog(modelFile);
    parts.click("buttonSave3DPoints");
    const QStringList modelLines = read_text(modelFile).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(modelLines.size(), 30);
    EXPECT_EQ(modelLines[1].split(' ').size(), 7);
    // The third field is z. It is compared exactly with the float that the grid stored.
    EXPECT_EQ(modelLines[1].split(' ')[2].toDouble(),
        double(calibration_scene::cell(scene.cells[1].x(), scene.cells[1].y()).z()));

    const std::vector<zk::vision::projection_pair> before = dialog->getPairs();
    parts.click("buttonClearImagePoints");
    parts.click("buttonClearModelPoints");
    // Shows that the pairs compared below come from the files and not from points left over.
    EXPECT_TRUE(dialog->getPairs().empty());

    answer_file_dialog(imageFile);
    accept_point_list_dialog();
    parts.click("buttonLoadImagePoints");
    answer_file_dialog(modelFile);
    accept_point_list_dialog();
    parts.click("buttonLoadModelPoints");
    const std::vector<zk::vision::projection_pair> after = dialog->getPairs();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        // Compared exactly, unlike the pairs of a .cal file: the digits in the point files have to
        // restore each value unchanged.
        EXPECT_EQ(after[i].image_x, before[i].image_x) << i;
        EXPECT_EQ(after[i].image_y, before[i].image_y) << i;
        EXPECT_EQ(after[i].grid_x, before[i].grid_x) << i;
        EXPECT_EQ(after[i].model_y, before[i].model_y) << i;
    }

    // An unwritable point file warns.
    for (const char* button : { "buttonSaveImagePoints", "buttonSave3DPoints" }) {
        QString text;
        answer_file_dialog(QStringLiteral("/proc/lumora-points.txt"));
        zkw_test::answer_message_box(QMessageBox::Ok, &text);
        parts.click(button);
        EXPECT_TRUE(text.startsWith(QStringLiteral("Cannot write file /proc/lumora-points.txt:"))) << button;
    }

    // A cancelled load keeps the points.
    answer_file_dialog(QString());
    parts.click("buttonLoadImagePoints");
    EXPECT_EQ(parts.image->canvas()->getPointList().size(), 30);
}

// Writes past `bytes` fail while it lives, as on a full disk (the signal they raise is ignored).
class calib_file_size_limit
{
public:
    // The limit applies to the whole process, so other files written meanwhile are cut off as
    // well. Keep the object's scope down to the save under test.
    explicit calib_file_size_limit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        // The default action of SIGXFSZ ends the process. With the signal ignored, the write
        // returns an error, which the code under test can handle.
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_previous;
        // Only the soft limit is lowered. A process without privileges could not raise the hard
        // limit again, and the destructor could not restore it.
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~calib_file_size_limit()
    {
        // The limit goes first and the handler second, so no write can meet the low limit while
        // the default action is back in force.
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_handler);
    }
    // A copy would restore the saved limit and handler a second time, perhaps while another limit
    // is in force.
    calib_file_size_limit(const calib_file_size_limit&) = delete;
    calib_file_size_limit& operator=(const calib_file_size_limit&) = delete;

private:
    rlimit m_previous {};
    void (*m_handler)(int) = nullptr;
};

// Confirms replacing an existing file when asked, then records the text of the warning that follows.
void replace_and_record_warning(QString* text)
{
    zkw_test::when_modal_shows<QMessageBox>([text](QMessageBox* box) {
        // The question about replacing a file is told by its Yes button. The next answer is armed
        // before Yes is clicked, because the save goes on from that click and ends in the warning.
        // A box without Yes is taken to be the warning itself.
        if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
            zkw_test::answer_message_box(QMessageBox::Ok, text);
            yes->click();
            return;
        }
        *text = box->text();
        box->accept();
    });
}

// A save that fails part-way warns and leaves the previous point files and partner file as they were.
TEST(CameraCalibrationDialog, FailedSavesKeepThePreviousFiles)
{
    calibration_scene scene;
    auto dialog = opened_dialog(scene);
    dialog_parts parts(*dialog);
    calibrate(parts);
    ASSERT_NE(dialog->calibration(), nullptr);

    const QString internal = scene.dir.filePath(QStringLiteral("internal.xml"));
    write_text(internal,
        "<?xml version=\"1.0\"?>\n<TrivaneCameraCalibration>\n"
        "    <Cameras count=\"1\">\n        <Camera id=\"0\"/>\n    </Cameras>\n"
        "</TrivaneCameraCalibration>\n");
    dialog->setInternalCalibrationFile(internal);
    parts.settings->findChild<QRadioButton*>(QStringLiteral("radioButtonFullCalibration"))->setChecked(true);
    const QString partner = full_description("text/vnd.trivane.camera.calibration.xml");

    struct save_case
    {
        const char* button;
        const char* file;
        QString filter;
    } cases[] = {
        { "buttonSaveImagePoints", "image points.txt", QString() },
        { "buttonSave3DPoints", "model points.txt", QString() },
        { "buttonSaveCalibration", "partner.xml", partner },
    };
    for (const save_case& sc : cases) {
        const QString path = scene.dir.filePath(QString::fromLatin1(sc.file));
        // The partner filter adds its suffix itself, so the four characters of ".xml" are taken
        // off: partner.xml is typed as partner.
        const QString answer = sc.filter.isEmpty() ? path : path.chopped(4);
        // The first save runs without a limit and creates the file that the failing save has to
        // leave alone.
        answer_file_dialog(answer, sc.filter);
        parts.click(sc.button);
        const QString before = read_text(path);
        ASSERT_FALSE(before.isEmpty()) << sc.button;

        QString text;
        {
            // Each of the three files is longer than 16 bytes, so writing stops part-way. The
            // block ends the limit before the file is read again and before a failed check is
            // reported.
            const calib_file_size_limit limit(16);
            answer_file_dialog(answer, sc.filter);
            replace_and_record_warning(&text);
            parts.click(sc.button);
        }
        EXPECT_TRUE(text.startsWith(QStringLiteral("Cannot write file %1:").arg(path))) << sc.button;
        EXPECT_EQ(read_text(path), before) << sc.button;
    }
    // The three are the two point files and partner.xml; internal.xml matches neither pattern. A
    // temporary file named after its target would match and raise the count.
    EXPECT_EQ(QDir(scene.dir.path())
                  .entryList({ QStringLiteral("*points*"), QStringLiteral("partner*") }, QDir::Files)
                  .size(),
        3)
        << "no temporary file is left behind";
}

TEST(CameraCalibrationDialog, ReprojectionAndRectifiedImage)
{
    calibration_scene scene;
    auto dialog = opened_dialog(scene);
    dialog_parts parts(*dialog);
    calibrate(parts);
    ASSERT_NE(dialog->calibration(), nullptr);

    // Every grid cell takes the colour of the photograph where it projects.
    const QString target = scene.dir.filePath(QStringLiteral("reprojected"));
    QString text;
    // The name is typed without a suffix, and the dialog is expected to add .png.
    answer_file_dialog(target);
    zkw_test::click_message_box_button(QStringLiteral("Close"), &text);
    parts.click("buttonMakeReprojection");
    EXPECT_EQ(text,
        QStringLiteral("Reprojection \"%1.png\" has been saved to \n\"%2\".").arg(target, scene.dir.path()));
    const auto check = run(QStringLiteral("pngcheck"), { target + ".png" });
    EXPECT_EQ(check.first, 0) << check.second.toStdString();
    const QImage reprojected(target + ".png");
    ASSERT_EQ(reprojected.size(), QSize(grid_columns, grid_rows));
    const QImage photo(scene.imagePath);
    const zk::vision::camera_calibration& c = *dialog->calibration();
    // Two opposite corners of the grid and one cell from its middle.
    for (const QPoint cell : { QPoint(0, 0), QPoint(5, 4), QPoint(11, 9) }) {
        double u = 0, v = 0;
        // The expected place comes from the calibration just computed, not from the scene's true
        // camera, so small errors of the estimate do not disturb the comparison of colours.
        ASSERT_TRUE(c.reproject_world(calibration_scene::cell(cell.x(), cell.y()).cast<double>(), u, v));
        // The mask drops the alpha byte and leaves the three colour bytes.
        EXPECT_EQ(reprojected.pixel(cell) & 0xffffffu, W5Color::BilinearFilterImage(photo, u, v) & 0xffffffu)
            << cell.x() << "," << cell.y();
    }

    // A failed save warns and shows no success box.
    answer_file_dialog(QStringLiteral("/proc/lumora-reprojected"));
    zkw_test::answer_message_box(QMessageBox::Ok, &text);
    parts.click("buttonMakeReprojection");
    EXPECT_EQ(text, QStringLiteral("Couldn't save the reprojection to /proc/lumora-reprojected.png"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // The rectified photograph goes into the chosen folder as a TIFF.
    QDir(scene.dir.path()).mkdir(QStringLiteral("rectified"));
    // Created beforehand, because a dialog that picks a folder takes an existing one.
    const QString folder = scene.dir.filePath(QStringLiteral("rectified"));
    answer_file_dialog(folder);
    zkw_test::click_message_box_button(QStringLiteral("Close"), &text);
    parts.click("buttonRectify");
    // The name is "Rectified-" and the photograph's name without its suffix: photo.png becomes
    // Rectified-photo.tif.
    const QString tif = folder + "/Rectified-photo.tif";
    EXPECT_TRUE(text.startsWith(QStringLiteral("Rectified image \""))) << text.toStdString();
    const auto info = run(QStringLiteral("tiffinfo"), { tif });
    EXPECT_EQ(info.first, 0) << info.second.toStdString();
    // The undistorted image keeps the whole photograph, so it is at least as large.
    const QImage rectified(tif);
    EXPECT_GE(rectified.width(), image_width);
    EXPECT_GE(rectified.height(), image_height);
    // The size Qt read is compared with what tiffinfo finds in the file, so the two readers have
    // to agree.
    EXPECT_TRUE(info.second.contains(
        QStringLiteral("Image Width: %1 Image Length: %2").arg(rectified.width()).arg(rectified.height())))
        << info.second.toStdString();
}

TEST(CameraCalibrationDialog, ImageLoadingClosingAndHelp)
{
    calibration_scene scene;
    auto dialog = opened_dialog(scene);
    dialog_parts parts(*dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Camera Calibration - %1").arg(scene.imagePath));

    // A cancelled "Load Image..." keeps every point.
    answer_file_dialog(QString());
    parts.click("buttonLoadImage");
    EXPECT_EQ(parts.image->canvas()->getPointList().size(), 30);
    EXPECT_EQ(dialog->getPairs().size(), 30u);

    // An unreadable image is refused and changes nothing else.
    const QString broken = scene.dir.filePath(QStringLiteral("broken.png"));
    // The suffix promises a PNG, but the content is plain text, so the failure comes from decoding
    // and not from a missing file.
    write_text(broken, "no picture");
    QString text;
    zkw_test::answer_message_box(QMessageBox::Ok, &text);
    EXPECT_FALSE(dialog->setImage(broken, 0, 0));
    EXPECT_EQ(text, QStringLiteral("Failed to load image for camera calibration"));
    EXPECT_EQ(parts.image->canvas()->getPointList().size(), 30);

    // The dialog has to be on screen first, since isVisible() is what tells below whether closing
    // was refused.
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));

    // Closing unsaved asks; No keeps the dialog open, OK closes it.
    zkw_test::answer_message_box(QMessageBox::No, &text);
    // No calibration has been run in this test, yet the question comes: the dialog has no saved
    // file to its name.
    dialog->close();
    EXPECT_TRUE(text.startsWith(QStringLiteral("The calibration job was not saved.")));
    EXPECT_TRUE(dialog->isVisible());
    zkw_test::answer_message_box(QMessageBox::Ok);
    dialog->close();
    EXPECT_FALSE(dialog->isVisible());

    // A new image empties the points of both sides.
    EXPECT_TRUE(dialog->setImage(scene.imagePath, 0, 0));
    // The photograph is the same as before, but loading it again still counts as a new image.
    EXPECT_TRUE(parts.image->canvas()->getPointList().isEmpty());
    EXPECT_TRUE(parts.viewer->getPoints().empty());
    EXPECT_EQ(dialog->helpSection(), QStringLiteral("Cameracalibrationonamodel"));
}

namespace {

// A backpack project: a trajectory from t = 10 s to 20 s whose streaming camera recorded frames at
// 11, 12.4 and 13 s (a data file without its index, which the reader then walks), with a camera
// calibration pose that is turned and shifted.
struct backpack_scene
{
    QTemporaryDir dir;
    zkw_test::main_view mainView;
    TreeItemModel* tree = mainView.workspace.projectHierarchy();
    zkw_test::units_scope units { UnitsOfMeasure::Meters, UnitsOfMeasure::Degrees, 6 };
    AmbrelTrajectoryItem* item = nullptr;
    AmbrelTrajectory* trajectory = nullptr;
    QString streamPath;
    Eigen::Affine3d calibrationPose = Eigen::Affine3d::Identity();
    // Seconds on the trajectory's time scale. write_stream() stores them as microseconds, and the
    // spacing is uneven so that a wrong choice of frame shows.
    static constexpr double frameTimes[3] = { 11.0, 12.4, 13.0 };

    backpack_scene()
    {
        EXPECT_TRUE(tree->newProject(dir.filePath(QStringLiteral("site/walk.lum"))));
        trajectory = new AmbrelTrajectory();
        trajectory->setName(QStringLiteral("walk"));
        // Runs from the origin at 10 s to x = 10 at 20 s without turning. The camera centres
        // expected below are the calibration pose's translation alone, so the position along the
        // path must not enter them.
        trajectory->setTrajectory(Trajectory::computeTrajectory({
            { Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity(), 10 },
            { Eigen::Vector3d(10, 0, 0), Eigen::Quaterniond::Identity(), 20 },
        }));
        calibrationPose.linear() = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        calibrationPose.translation() = Eigen::Vector3d(0.125, -0.25, 1.5);
        trajectory->setCameraCalibrationPose(calibrationPose);
        streamPath = write_stream();
        // Device time counts from the backpack's epoch: this offset makes it Unix time.
        trajectory->setStreamingCamera(streamPath, {}, -1420066800.0, Eigen::Affine3d::Identity());
        item = qobject_cast<AmbrelTrajectoryItem*>(tree->addItem(new AmbrelTrajectoryItem(trajectory)));
        EXPECT_NE(item, nullptr);
        // EXPECT_NE does not stop the constructor, so the pointer is tested again before it is
        // used.
        EXPECT_TRUE(item && item->hasStreamingCamera());
    }
    // The current project is shared by the whole process and is reset for the tests that follow.
    // This body runs before the members are destroyed, while the tree and the folder still exist.
    ~backpack_scene() { zk_application::instance()->setCurrentProject(QString()); }

    // Frame i is a 96 x 48 panorama whose red channel tells its index.
    static QImage frame(int i)
    {
        // Red is 40, 120 or 200 for frames 0 to 2, steps wide enough to survive JPEG. Green
        // reaches 2 * 95 = 190 and blue 4 * 47 = 188, so nothing wraps around.
        QImage image(96, 48, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, qRgb(40 + 80 * i, 2 * x, 4 * y));
        return image;
    }

    // Writes one text line, then for each frame a 24-byte head followed by the PNG itself. The
    // head holds three little-endian 64-bit integers: the index at offset 0, the time in
    // microseconds at 8 and the size of the PNG in bytes at 16. Frame 1 at 12.4 s is stored with
    // the time 12400000.
    QString write_stream() const
    {
        QByteArray data("KWB-OWQ-DAMIK-STREAMINGCAMERADATA-1.0\n");
        for (int i = 0; i < 3; ++i) {
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            frame(i).save(&buffer, "PNG");
            char header[24];
            qToLittleEndian<qint64>(i, header);
            // Rounded and not cut off: a product such as 12.4 * 1e6 may land just below the whole
            // number, and a cast would then lose a microsecond.
            qToLittleEndian<qint64>(std::llround(frameTimes[i] * 1e6), header + 8);
            qToLittleEndian<qint64>(png.size(), header + 16);
            data.append(header, 24).append(png);
        }
        const QString path = dir.filePath(QStringLiteral("cam.scamraw"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(data) == data.size());
        return path;
    }

    QString imagesFolder() const { return zk_application::instance()->getFolderPath(W5::Images); }
    // Every file below the scene's folder, relative to it.
    QStringList files() const
    {
        QStringList found;
        QDirIterator it(dir.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << QDir(dir.path()).relativeFilePath(it.next());
        // The iterator promises no order, and the tests compare whole lists.
        found.sort();
        return found;
    }
};

struct backpack_dialog
{
    // Has to stay declared before parts, whose initialiser dereferences it. The dialog starts
    // without image or model.
    std::unique_ptr<CameraCalibrationDialog> dialog;
    dialog_parts parts;

    explicit backpack_dialog(backpack_scene& scene)
        : dialog(std::make_unique<CameraCalibrationDialog>(scene.tree))
        , parts(*dialog)
    { }

    // The settings a backpack camera leaves, when the dialog took one.
    void expect_prepared(const backpack_scene& scene, double timestamp, const Eigen::Vector3d& centre) const
    {
        const CameraCalibrationSettingsDialog* settings = parts.settings;
        EXPECT_TRUE(settings->useAmbrelSettings());
        EXPECT_EQ(settings->ambrel_trajectory_id(), int(scene.item->getID()));
        EXPECT_NEAR(settings->ambrel_trajectory_timestamp(), timestamp, 1e-5);
        EXPECT_EQ(settings->cameraModel(), zk::vision::spherical);
        EXPECT_LT((settings->cameraPosition() - centre).norm(), 1e-6) << settings->cameraPosition().transpose();
        EXPECT_TRUE(settings->globalCoordinates());
        // The table of model points has its own switch, which must follow the one in the settings.
        EXPECT_TRUE(named_child<ModelViewerTableWidget>(*dialog, "tableModelPoints")->globalCoordinates());
    }

    // Compares with the values a new dialog starts with, such as the trajectory id -1 and the
    // opencv model. It therefore suits only a dialog that has not taken a camera before.
    void expect_untouched() const
    {
        EXPECT_FALSE(parts.settings->useAmbrelSettings());
        EXPECT_EQ(parts.settings->ambrel_trajectory_id(), -1);
        EXPECT_EQ(parts.settings->cameraModel(), zk::vision::opencv);
        EXPECT_TRUE(parts.image->getImage().isNull());
    }
};

void save_shot(QWidget* widget, const QString& name)
{
    // Pictures are written only when this variable names a folder; otherwise the function does
    // nothing, and no check depends on it.
    const QString folder = qEnvironmentVariable("CALIBRATION_SHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    EXPECT_TRUE(widget->grab().save(QDir(folder).filePath(name)));
}

} // namespace

TEST(CameraCalibrationDialog, StreamingFramesAreSavedUnderSafeUniqueNamesAndPrepareTheBackpackCamera)
{
    backpack_scene scene;
    backpack_dialog d(scene);
    const QString images = scene.imagesFolder();

    // asked is the time passed in, and file is the name expected for it. frameTime and frame
    // describe the recorded frame that has to be found: asking for 11.2 s gives the one at 11 s,
    // frame 0.
    struct streaming_case
    {
        const char* trajectoryName;
        double asked;
        // The seconds in the name are cut toward zero: 12.9 gives 12, and -3.7 gives -3, not -4.
        const char* file;
        double frameTime;
        int frame;
    };
    // 12.9 s names the file by its whole seconds, while the frame found is the one at 13 s; the same
    // call again writes a second file; a time before the stream takes its first frame; names that
    // would leave the images folder are made one safe file name.
    const streaming_case cases[] = {
        { "walk", 12.9, "walk_12.jpg", 13.0, 2 },
        { "walk", 12.9, "walk_12_v0.jpg", 13.0, 2 },
        { "walk", -3.7, "walk_-3.jpg", 11.0, 0 },
        { "../x", 12.4, "__x_12.jpg", 12.4, 1 },
        { "a/b", 11.2, "a_b_11.jpg", 11.0, 0 },
    };
    QStringList written;
    for (const streaming_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.trajectoryName << " at " << c.asked);
        scene.item->setName(QString::fromLatin1(c.trajectoryName));
        ASSERT_TRUE(d.dialog->set_ambrel_trajectory_streaming(scene.item, c.asked));
        const QString path = QDir(images).filePath(QString::fromLatin1(c.file));
        ASSERT_TRUE(QFileInfo::exists(path)) << scene.files().join(' ').toStdString();
        written << QDir(scene.dir.path()).relativeFilePath(path);

        QImageReader reader(path);
        EXPECT_EQ(reader.format(), QByteArray("jpeg"));
        const QImage saved = reader.read();
        ASSERT_EQ(saved.size(), QSize(96, 48));
        // JPEG shifts colours a little, so red may differ by up to 20, a quarter of the step of 80
        // between two frames.
        EXPECT_NEAR(qRed(saved.pixel(48, 24)), 40 + 80 * c.frame, 20);
        EXPECT_EQ(d.parts.image->getImage().size(), QSize(96, 48));
        EXPECT_EQ(d.dialog->windowTitle(), QStringLiteral("Camera Calibration - %1").arg(path));
        // The settings have to hold the time of the frame that was found, not the time asked for:
        // 13.0 after asking for 12.9.
        d.expect_prepared(scene, c.frameTime, scene.calibrationPose.translation());
    }
    // Nothing but the frames was written, each in the images folder, none over another.
    written << QStringLiteral("cam.scamraw");
    written.sort();
    QStringList files = scene.files();
    // The project file belongs to the scene and is left out of the comparison. removeAll does
    // nothing if it is not on disk.
    files.removeAll(QStringLiteral("site/walk.lum"));
    EXPECT_EQ(files, written);

    d.dialog->resize(1280, 820);
    d.dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d.dialog.get()));
    QTest::qWait(100);
    save_shot(d.dialog.get(), QStringLiteral("backpack_streaming_dialog.png"));
    // The backpack group shows only where the desktop product enables it.
    CameraCalibrationSettingsDialog* settings = d.parts.settings;
    // The settings dialog is modal, so its picture has to be taken from inside this handler.
    // Rejecting it lets the click on the settings button return.
    zkw_test::when_modal_shows<CameraCalibrationSettingsDialog>([](CameraCalibrationSettingsDialog* shown) {
        save_shot(shown, QStringLiteral("backpack_streaming_settings.png"));
        shown->reject();
    });
    settings->findChild<QGroupBox*>(QStringLiteral("groupBoxAmbrelSettings"))->setVisible(true);
    d.parts.click("buttonSettings");
    // The last case renamed the trajectory to "a/b". The settings show that name as it is; only
    // the file name is altered.
    EXPECT_EQ(settings->findChild<QLineEdit*>(QStringLiteral("lineEditAmbrelTrajectoryName"))->text(),
        QStringLiteral("a/b"));
}

TEST(CameraCalibrationDialog, SingleShotCameraTakesItsImageAtTimeStampPlusOffset)
{
    backpack_scene scene;
    backpack_dialog d(scene);
    const QString image = scene.dir.filePath(QStringLiteral("frame 7.png"));
    ASSERT_TRUE(backpack_scene::frame(1).save(image));

    // Differs from the scene's calibrationPose, so the check on the camera centre shows that the
    // pose of the single camera is used. The axis is normalised because AngleAxisd expects a unit
    // vector.
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    pose.linear() = Eigen::AngleAxisd(-0.8, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    pose.translation() = Eigen::Vector3d(2.5, -1.25, 0.75);
    struct single_case
    {
        // The expected times are 12.5 + 0 = 12.5 and 15 - 2.25 = 12.75, both within the
        // trajectory's 10 to 20 s.
        double stamp, offset;
    };
    // A negative offset is added like any other.
    for (const single_case c : { single_case { 12.5, 0.0 }, { 15.0, -2.25 } }) {
        SCOPED_TRACE(c.offset);
        auto* camera = new BlueprintCameraItem(new SphereCamera());
        camera->getTypedCamera()->getImage().setFilename(image);
        camera->setTimestamp(c.stamp);
        camera->setTimeOffset(c.offset);
        camera->setCalibrationPose(pose);
        // The camera has to hang below the trajectory's item: one that belongs to another
        // trajectory is refused, as the next test shows.
        ASSERT_EQ(scene.tree->addItem(camera, scene.item), camera);
        ASSERT_TRUE(d.dialog->set_ambrel_trajectory_singleshot(scene.item, camera));
        EXPECT_EQ(d.parts.image->getImage().size(), QSize(96, 48));
        EXPECT_EQ(d.dialog->windowTitle(), QStringLiteral("Camera Calibration - %1").arg(image));
        d.expect_prepared(scene, c.stamp + c.offset, pose.translation());
    }
}

TEST(CameraCalibrationDialog, BackpackCameraFailuresReturnFalseAndLeaveTheDialogAsItWas)
{
    backpack_scene scene;
    const QString picture = scene.dir.filePath(QStringLiteral("picture.png"));
    ASSERT_TRUE(backpack_scene::frame(0).save(picture));
    const QString notAnImage = scene.dir.filePath(QStringLiteral("notes.png"));
    write_text(notAnImage, "not a picture");

    // A trajectory without a streaming camera. It serves two cases: asking it for a frame, and
    // being the parent of a camera that is then offered for the other trajectory.
    auto* bare = new AmbrelTrajectory();
    bare->setName(QStringLiteral("bare"));
    bare->setTrajectory(Trajectory::computeTrajectory({ { Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity(), 0 },
        { Eigen::Vector3d(1, 0, 0), Eigen::Quaterniond::Identity(), 5 } }));
    auto* noStream = qobject_cast<AmbrelTrajectoryItem*>(scene.tree->addItem(new AmbrelTrajectoryItem(bare)));
    ASSERT_NE(noStream, nullptr);
    const auto camera_below = [&](TreeItem* parent, const QString& imageFile) {
        auto* camera = new BlueprintCameraItem(new SphereCamera());
        camera->getTypedCamera()->getImage().setFilename(imageFile);
        camera->setTimestamp(12);
        EXPECT_EQ(scene.tree->addItem(camera, parent), camera);
        return camera;
    };
    BlueprintCameraItem* ofOther = camera_below(noStream, picture);
    BlueprintCameraItem* missing = camera_below(scene.item, scene.dir.filePath(QStringLiteral("gone.png")));
    BlueprintCameraItem* damaged = camera_below(scene.item, notAnImage);

    // logged asks for an error in the log, warned for a message box. A missing image file expects
    // neither: the false result is all the caller gets.
    struct failure_case
    {
        const char* what;
        std::function<bool(CameraCalibrationDialog&)> call;
        bool logged;
        bool warned;
    };
    const failure_case cases[] = {
        { "camera of another trajectory",
            [&](CameraCalibrationDialog& d) { return d.set_ambrel_trajectory_singleshot(scene.item, ofOther); },
            true, false },
        { "no camera", [&](CameraCalibrationDialog& d) { return d.set_ambrel_trajectory_singleshot(scene.item, nullptr); },
            true, false },
        { "missing image file",
            [&](CameraCalibrationDialog& d) { return d.set_ambrel_trajectory_singleshot(scene.item, missing); },
            false, false },
        { "unreadable image file",
            [&](CameraCalibrationDialog& d) { return d.set_ambrel_trajectory_singleshot(scene.item, damaged); },
            false, true },
        { "trajectory without a stream",
            [&](CameraCalibrationDialog& d) { return d.set_ambrel_trajectory_streaming(noStream, 12); }, true,
            false },
        { "no trajectory", [&](CameraCalibrationDialog& d) { return d.set_ambrel_trajectory_streaming(nullptr, 12); },
            true, false },
        { "time without whole seconds",
            [&](CameraCalibrationDialog& d) {
                return d.set_ambrel_trajectory_streaming(scene.item, std::numeric_limits<double>::quiet_NaN());
            },
            true, false },
    };
    const QStringList before = scene.files();
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new dialog for each case, because expect_untouched() compares with the starting
        // values.
        backpack_dialog d(scene);
        zkw_test::log_capture log;
        QString warning;
        if (c.warned)
            zkw_test::answer_message_box(QMessageBox::Ok, &warning);
        EXPECT_FALSE(c.call(*d.dialog));
        d.expect_untouched();
        EXPECT_EQ(!log.at_level(zk::utils::logging::log_level::error).empty(), c.logged);
        EXPECT_EQ(warning.isEmpty(), !c.warned);
        // A call that fails must not leave a file behind either, such as a frame saved before the
        // failure was noticed.
        EXPECT_EQ(scene.files(), before);
    }

    // A stream whose frame data is gone gives no frame: false, no file, nothing said here.
    ASSERT_TRUE(QFile(scene.streamPath).resize(0));
    // The stream was emptied after the trajectory had taken it, so the item still has a streaming
    // camera, but no frame can be read from it.
    backpack_dialog d(scene);
    zkw_test::log_capture log;
    EXPECT_FALSE(d.dialog->set_ambrel_trajectory_streaming(scene.item, 12));
    d.expect_untouched();
    EXPECT_TRUE(log.at_level(zk::utils::logging::log_level::error).empty());
    // Also holds when the images folder was never created, since listing a folder that does not
    // exist gives an empty list.
    EXPECT_TRUE(QDir(scene.imagesFolder()).entryList(QDir::Files).isEmpty());
}
