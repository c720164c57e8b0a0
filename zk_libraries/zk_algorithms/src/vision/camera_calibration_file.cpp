// The calibration file: the own XML dialect around each lens model's element, and the partner
// scanner's read-only dialect.
#include "algorithms_log.hpp"

#include <zk_algorithms/vision/camera_calibration.hpp>

#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/File.h>
#include <W5Core/FileFilterName.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/MimeDatabase.h>
#include <W5Core/ObjectFactory.h>
#include <zk_math/constants.hpp>

#include <Eigen/Geometry>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextStream>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace zk::vision {

using namespace zk::algorithms::detail;

namespace {

// The suffixes registered for the partner type decide which reader load_from_file uses; the own
// type serves the file dialog filter.
const QString own_mime_type = QStringLiteral("text/vnd.quorvex.cameracalibration");
const QString partner_mime_type = QStringLiteral("text/vnd.trivane.camera.calibration.xml");

// The application's database when there is one; the built-in types otherwise.
Core::MimeType calibration_mime_type(const QString& type)
{
    if (zk_application* app = zk_application::instance(); app && app->mimeDatabase())
        return app->mimeDatabase()->findByType(type);
    static const Core::MimeDatabase built_in;
    return built_in.findByType(type);
}

// Largest image side a calibration may describe.
constexpr int largest_image_side = 65535;
// Largest distance of a principal point from the image origin, in pixels.
constexpr double largest_principal_offset = 4.0 * largest_image_side;

// A number written as text; text that is no number reads as 0, a number beyond the double range
// as an infinity, so that the caller can refuse it.
double number_of(const QString& text)
{
    // "12abc" fails here and ends as 0, since strtod finds a finite 12; "1e999" also fails but
    // comes back as an infinity.
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (ok)
        return value;
    const QByteArray latin = text.trimmed().toLatin1();
    char* end = nullptr;
    const double wide = std::strtod(latin.constData(), &end);
    return end != latin.constData() && std::isinf(wide) ? wide : 0.0;
}

// The first 16 numbers of a whitespace-separated text; later ones are not even split off, so a
// hostile attribute of millions of numbers costs no list of them.
Eigen::Matrix4d parse_matrix_text(const QString& text, bool row_order)
{
    static const QRegularExpression number_run(QStringLiteral("[^\\s\\t]+"));
    // Starting from identity means a text with fewer than 16 numbers keeps the identity entries in
    // the places it does not reach.
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    int k = 0;
    // k is the flat position in the text: number 7, counted from 0, lands in row 1, column 3 for
    // row order and in row 3, column 1 for column order.
    for (auto it = number_run.globalMatch(text); it.hasNext() && k < 16; ++k) {
        const double value = number_of(it.next().captured(0));
        if (row_order)
            m(k / 4, k % 4) = value;
        else
            m(k % 4, k / 4) = value;
    }
    return m;
}

// Entries that are not finite are kept, for the caller to refuse the file.
Eigen::Matrix4d read_matrix4x4(const QDomElement& element)
{
    // RowOrder wins when both attributes are there. A missing element has neither attribute and so
    // reads as identity, which lets callers pass the result of a failed child lookup.
    const QString rows = element.attribute(QStringLiteral("RowOrder"));
    if (!rows.isEmpty())
        return parse_matrix_text(rows, true);
    const QString columns = element.attribute(QStringLiteral("ColumnOrder"));
    if (!columns.isEmpty())
        return parse_matrix_text(columns, false);
    return Eigen::Matrix4d::Identity();
}

// The result is false in every case, so a check can log its reason and fail in a single return
// statement.
bool refuse(const QString& path, const std::string& why)
{
    ZK_ALG_LOG(log_warning, "Calibration file {} is refused: {}", path.toStdString(), why);
    return false;
}

// Focal lengths (0: not set), principal point and orientation of a read calibration.
bool lens_values_usable(const camera_calibration& c, const QString& path)
{
    // The finite test has to stand beside the sign test: NaN compares false with everything, so
    // "fx < 0" alone would let it through.
    const auto finite = [](double v) { return std::isfinite(v); };
    if (!finite(c.fx) || !finite(c.fy) || c.fx < 0.0 || c.fy < 0.0)
        return refuse(path, fmt::format("focal lengths {} and {} are not usable", c.fx, c.fy));
    // Negative values pass, since a principal point may lie outside the picture; the bound is 4 *
    // 65535 = 262140 pixels on either side of the origin.
    if (!finite(c.cx) || !finite(c.cy) || std::abs(c.cx) > largest_principal_offset
        || std::abs(c.cy) > largest_principal_offset)
        return refuse(path, fmt::format("principal point ({}, {}) is not usable", c.cx, c.cy));
    if (!c.to_camera_matrix.allFinite() || !c.trajectory_matrix.allFinite())
        return refuse(path, "a matrix holds entries that are no finite numbers");
    return true;
}

// "Width" or "Height": missing gives 0 (not known); anything but a whole number from 0 to the
// largest side is refused.
bool read_image_side(const QDomElement& root, const QString& name, const QString& path, std::int32_t& side)
{
    // Set before any return, so a missing attribute overwrites whatever the caller had in side.
    // After a refusal it is 0 as well.
    side = 0;
    if (!root.hasAttribute(name))
        return true;
    const QString text = root.attribute(name);
    bool ok = false;
    // Surrounding blanks are accepted, so " 1920 " gives 1920, while "1920.5", "-1" and "65536"
    // are refused.
    const int value = text.trimmed().toInt(&ok);
    if (!ok || value < 0 || value > largest_image_side)
        return refuse(path,
            fmt::format("{} \"{}\" is not an image size from 0 to {}", name.toStdString(),
                text.left(40).toStdString(), largest_image_side));
    side = value;
    return true;
}

// A named file (the photograph, the model) must be a file: text ending in a folder step, or a path
// that is a folder, would make what is written beside it land wherever the calibration points.
bool names_a_file(const QString& text, const QString& resolved, const char* what, const QString& path)
{
    // Having no name is allowed: both the image and the model are optional in a calibration.
    if (text.isEmpty())
        return true;
    // Both slash kinds separate, whatever the platform: "scans/" leaves an empty last part and
    // "scans\.." leaves "..", and both are refused. The folder test after it catches names such as
    // "scans" when that folder exists.
    const QString last = text.section(QRegularExpression(QStringLiteral("[/\\\\]")), -1);
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..")
        || QFileInfo(resolved).isDir())
        return refuse(path, fmt::format("the {} \"{}\" names no file", what, text.left(200).toStdString()));
    return true;
}

// A file the calibration names, relative to its folder; no name stays no path (the folder itself is
// no file, and would be saved as ".").
QString located(const QString& folder, const QString& text)
{
    return text.isEmpty() ? QString() : W5File::makeAbsoluteLocation(folder, text);
}

// The inverse of located: names are kept relative to the calibration's folder, so the folder can
// be moved with its pictures and models. An empty path stays empty in both directions.
QString stored_name(const QString& path, const QString& folder)
{
    return path.isEmpty() ? QString() : W5File::makeRelativeFilePath(path, folder);
}

QDomElement write_matrix4x4(QDomDocument& doc, const Eigen::Matrix4d& m)
{
    QString text;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            text += QString::number(m(r, c), 'g', 17) + QLatin1Char(' ');
    QDomElement e = doc.createElement(QStringLiteral("Matrix4x4"));
    e.setAttribute(QStringLiteral("RowOrder"), text);
    return e;
}

// These attribute names are the ones read_matches looks up, so the two functions have to change
// together.
QDomElement write_matches(QDomDocument& doc, const std::vector<projection_pair>& pairs)
{
    QDomElement matches = doc.createElement(QStringLiteral("Matches"));
    for (const projection_pair& p : pairs) {
        QDomElement m = doc.createElement(QStringLiteral("Match"));
        m.setAttribute(QStringLiteral("ImagePointLabel"), p.image_label);
        m.setAttribute(QStringLiteral("ImageX"), p.image_x);
        m.setAttribute(QStringLiteral("ImageY"), p.image_y);
        m.setAttribute(QStringLiteral("GridPointLabel"), p.grid_label);
        m.setAttribute(QStringLiteral("GridX"), p.grid_x);
        m.setAttribute(QStringLiteral("GridY"), p.grid_y);
        m.setAttribute(QStringLiteral("ModelX"), p.model_x);
        m.setAttribute(QStringLiteral("ModelY"), p.model_y);
        m.setAttribute(QStringLiteral("ModelZ"), p.model_z);
        matches.appendChild(m);
    }
    return matches;
}

// Appends to pairs without clearing it. Missing coordinates become 0.
void read_matches(const QDomElement& matches, std::vector<projection_pair>& pairs)
{
    int number = 0;
    for (QDomNode node = matches.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QDomElement m = node.toElement();
        // Numbering starts at 1 and goes on for labelled matches too, so an unlabelled third match
        // is called "3" whatever the first two are named.
        const QString position = QString::number(++number);
        projection_pair p;
        p.image_label = m.attribute(QStringLiteral("ImagePointLabel"));
        if (p.image_label.isEmpty())
            p.image_label = position;
        p.grid_label = m.attribute(QStringLiteral("GridPointLabel"));
        if (p.grid_label.isEmpty())
            p.grid_label = position;
        p.image_x = m.attribute(QStringLiteral("ImageX"), QStringLiteral("0")).toFloat();
        p.image_y = m.attribute(QStringLiteral("ImageY"), QStringLiteral("0")).toFloat();
        p.grid_x = m.attribute(QStringLiteral("GridX"), QStringLiteral("0")).toFloat();
        p.grid_y = m.attribute(QStringLiteral("GridY"), QStringLiteral("0")).toFloat();
        p.model_x = m.attribute(QStringLiteral("ModelX"), QStringLiteral("0")).toDouble();
        p.model_y = m.attribute(QStringLiteral("ModelY"), QStringLiteral("0")).toDouble();
        p.model_z = m.attribute(QStringLiteral("ModelZ"), QStringLiteral("0")).toDouble();
        pairs.push_back(p);
    }
}

bool open_and_parse(const QString& path, QDomDocument& doc)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ZK_ALG_LOG(log_info, "Cannot read file {}: {}", path.toStdString(), file.errorString().toStdString());
        return false;
    }
    // Namespace processing is off, so tag names are compared exactly as written, prefix included.
    // Malformed XML also gives false, but without a log line.
    return doc.setContent(&file, false);
}

// Returns a typed null, so that each missing element in load_partner_xml is logged and given up in
// one statement.
camera_calibration* partner_failure(const char* what)
{
    ZK_ALG_LOG(log_info, "Failed to read Trivane calibration: {}", what);
    return nullptr;
}

// Translates the partner dialect into an opencv model. The caller owns the result; null means the
// file could not be read or its values were refused.
camera_calibration* load_partner_xml(const QString& path)
{
    QDomDocument doc;
    if (!open_and_parse(path, doc))
        return nullptr;
    const QDomElement root = doc.firstChildElement(QStringLiteral("TrivaneCameraCalibration"));
    zk::Pose pose;
    pose.parseNode(root.firstChildElement(QStringLiteral("Pose")));
    const QDomElement m2c = root.firstChildElement(QStringLiteral("Model2CameraMatrix"));
    // A file without this element gets the identity, while an element that lacks its inner
    // Matrix4x4 ends at the identity too, through read_matrix4x4.
    const Eigen::Matrix4d to_camera = m2c.isNull()
        ? Eigen::Matrix4d::Identity()
        : read_matrix4x4(m2c.firstChildElement(QStringLiteral("Matrix4x4")));
    const float pan = root.firstChildElement(QStringLiteral("PanAngle")).text().toFloat();

    // This search covers all depths below the root, not just direct children. If there are several
    // cameras, the first in document order is used.
    const QDomNodeList cameras = root.elementsByTagName(QStringLiteral("Camera"));
    if (cameras.isEmpty())
        return partner_failure("no cam nodes found in xml");
    const QDomElement camera = cameras.at(0).toElement();
    const QDomElement io = camera.firstChildElement(QStringLiteral("IO"));
    if (io.isNull())
        return partner_failure("no internal parameters found in xml");
    const QDomElement dist = camera.firstChildElement(QStringLiteral("DistortionParameters"));
    if (dist.isNull())
        return partner_failure("no distortion parameters found in xml");
    // Its "rowOrder" matrix (translation in millimetres) is not the orientation used: that comes
    // from "Model2CameraMatrix". The element is still required.
    if (camera.firstChildElement(QStringLiteral("TransformationParameters")).isNull())
        return partner_failure("no external parameters found in xml");

    // The smart pointer frees the object when the values are refused below; release hands it over
    // only on success.
    auto c = std::unique_ptr<camera_calibration>(camera_calibration::from_camera_model(opencv));
    // 32-bit values: beyond the float range a number is an infinity and refused below.
    const auto f = [](const QDomElement& e, const char* name) {
        return static_cast<double>(static_cast<float>(number_of(e.attribute(QString::fromLatin1(name)))));
    };
    // An absent attribute reads as 0 through number_of. For a focal length that means "not set"
    // and still passes the check below.
    c->fx = f(io, "fx");
    c->fy = f(io, "fy");
    c->cx = f(io, "cx");
    c->cy = f(io, "cy");
    c->distortion[0] = f(dist, "k1");
    c->distortion[1] = f(dist, "k2");
    // The coefficients are kept in OpenCV's order k1, k2, p1, p2, k3, which is why k3 goes to
    // index 4 and the tangential pair to 2 and 3.
    c->distortion[4] = f(dist, "k3");
    c->distortion[2] = f(dist, "p1");
    c->distortion[3] = f(dist, "p2");
    c->pan_angle = pan;
    c->to_camera_matrix = to_camera;
    c->model_pose = pose;
    c->to_camera_kind = model_to_camera;
    if (!lens_values_usable(*c, path))
        return nullptr;
    return c.release();
}

// The calibration reader of the core's object factory, which cannot link this library: a camera
// entity for the project, in the viewer's convention.
const bool calibration_reader_registered = [] {
    ObjectFactory::instance()->registerCalibrationCameraReader([](const QString& path) -> Camera* {
        std::unique_ptr<camera_calibration> c(camera_calibration::load_from_file(path));
        if (!c)
            return nullptr;
        return qobject_cast<Camera*>(c->create_viewer_camera());
    });
    return true;
}();

} // namespace

// Reads either dialect, chosen by file suffix. The caller owns the result; null covers an
// unreadable file, an unknown lens model and refused values alike.
camera_calibration* camera_calibration::load_from_file(const QString& path)
{
    // Takes the text after the last dot in lower case, so "Room.A.XML" gives "xml" and the suffix
    // lookup does not depend on case.
    const QString suffix = QFileInfo(path).fileName().section(QLatin1Char('.'), -1).toLower();
    if (path.contains(QLatin1Char('.')) && calibration_mime_type(partner_mime_type).suffixes().contains(suffix))
        return load_partner_xml(path);

    QDomDocument doc;
    if (!open_and_parse(path, doc))
        return nullptr;
    const QDomElement root = doc.documentElement();
    // A file without a Version counts as version 1, the layout save_to_file treats as legacy. The
    // number is handed to the lens model's reader.
    const int version = root.attribute(QStringLiteral("Version"), QStringLiteral("1")).toInt();

    QDomElement model_element;
    std::unique_ptr<camera_calibration> c;
    // The first child whose tag is a known lens model decides the class, and later ones are
    // ignored. The element is only remembered here, because its contents are read last.
    for (QDomNode node = root.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QDomElement e = node.toElement();
        if (e.isNull() || !camera_model_names().contains(e.tagName()))
            continue;
        c.reset(from_camera_model(camera_model_names().value(e.tagName())));
        model_element = e;
        break;
    }
    if (!c)
        return nullptr;

    // Relative names in the file start from the calibration's own folder, not from the working
    // directory of the process.
    const QString folder = W5File::getAbsoluteDir(path);
    const QString image_text = root.attribute(QStringLiteral("Image"));
    c->image_path = located(folder, image_text);
    // The checks run left to right and stop at the first refusal, so at most one reason is logged.
    // Returning here frees the half-filled object.
    if (!names_a_file(image_text, c->image_path, "image", path)
        || !read_image_side(root, QStringLiteral("Width"), path, c->width)
        || !read_image_side(root, QStringLiteral("Height"), path, c->height))
        return nullptr;
    // The plain numbers from here to the pan angle fall back to 0, both when the attribute is
    // missing and when its text is no number.
    c->fov_x = root.attribute(QStringLiteral("FOVX"), QStringLiteral("0")).toDouble();
    c->fov_y = root.attribute(QStringLiteral("FOVY"), QStringLiteral("0")).toDouble();
    c->focal_length = root.attribute(QStringLiteral("FocalLength"), QStringLiteral("0")).toDouble();
    c->sensor_width = root.attribute(QStringLiteral("SensorWidth"), QStringLiteral("0")).toDouble();
    c->sensor_height = root.attribute(QStringLiteral("SensorHeight"), QStringLiteral("0")).toDouble();
    c->pan_angle = root.attribute(QStringLiteral("PanAngle"), QStringLiteral("0")).toDouble();

    const QDomElement model = root.firstChildElement(QStringLiteral("Model"));
    c->model_pose.parseNode(model.firstChildElement(QStringLiteral("Pose")));
    read_matches(model.firstChildElement(QStringLiteral("Matches")), c->pairs);
    c->model_path = located(folder, model.attribute(QStringLiteral("Filename")));
    if (!names_a_file(model.attribute(QStringLiteral("Filename")), c->model_path, "model", path))
        return nullptr;
    // When the model is a scan that can be loaded, its own pose replaces the one just read from
    // the calibration. If the file is gone or cannot be loaded, the stored pose stays, so the
    // calibration still opens.
    const QFileInfo model_file(c->model_path);
    if (!model.attribute(QStringLiteral("Filename")).isEmpty() && model_file.isFile()
        && model_file.suffix() == QLatin1String("rgp")) {
        std::unique_ptr<GridPointCloud> scan(GridPointCloud::load_from_xml_file(c->model_path));
        if (scan)
            c->model_pose = scan->getModelView();
    }

    const QDomElement m2c = root.firstChildElement(QStringLiteral("Model2CameraMatrix"));
    if (!m2c.isNull()) {
        c->to_camera_kind = model_to_camera;
        c->to_camera_matrix = read_matrix4x4(m2c.firstChildElement(QStringLiteral("Matrix4x4")));
    }
    // Read after the model matrix, so the world matrix wins when a file holds both. With neither,
    // the kind and matrix the object was created with remain.
    const QDomElement w2c = root.firstChildElement(QStringLiteral("World2CameraMatrix"));
    if (!w2c.isNull()) {
        c->to_camera_kind = world_to_camera;
        c->to_camera_matrix = read_matrix4x4(w2c.firstChildElement(QStringLiteral("Matrix4x4")));
    }
    const QDomElement trajectory = root.firstChildElement(QStringLiteral("Trajectory"));
    if (!trajectory.isNull()) {
        c->trajectory_id = trajectory.attribute(QStringLiteral("id"), QStringLiteral("-1")).toInt();
        c->trajectory_timestamp = trajectory.attribute(QStringLiteral("timestamp")).toDouble();
        // An id of -1, also the default for a missing one, means no trajectory: its matrix is not
        // read, and save_to_file leaves the whole element out.
        if (c->trajectory_id != -1)
            c->trajectory_matrix = read_matrix4x4(trajectory.firstChildElement(QStringLiteral("Matrix4x4")));
    }
    // Comes after the common values, so a model's reader finds the image size, poses and matrices
    // already set. The check below has to follow it to cover what it sets as well.
    c->read_model_element(model_element, version);
    if (!lens_values_usable(*c, path))
        return nullptr;
    return c.release();
}

// Builds the whole document in memory before the disk is touched. The object is not changed; false
// means a logged write failure.
bool camera_calibration::save_to_file(const QString& path, int version) const
{
    QDomDocument doc;
    // This has to be the first node, and its encoding is the one the final save uses.
    doc.appendChild(doc.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version='1.0' encoding='utf-8'")));
    QDomElement root = doc.createElement(QStringLiteral("camera_calibration"));
    doc.appendChild(root);
    const QString folder = W5File::getAbsoluteDir(path);
    root.setAttribute(QStringLiteral("Version"), version);
    root.setAttribute(QStringLiteral("Image"), stored_name(image_path, folder));
    root.setAttribute(QStringLiteral("Width"), width);
    root.setAttribute(QStringLiteral("Height"), height);
    root.setAttribute(QStringLiteral("FOVX"), fov_x);
    root.setAttribute(QStringLiteral("FOVY"), fov_y);
    root.setAttribute(QStringLiteral("FocalLength"), focal_length);
    root.setAttribute(QStringLiteral("SensorWidth"), sensor_width);
    root.setAttribute(QStringLiteral("SensorHeight"), sensor_height);
    root.setAttribute(QStringLiteral("PanAngle"), pan_angle);
    // The model element writer is not const in every model; it only reads the object.
    root.appendChild(const_cast<camera_calibration*>(this)->write_model_element(doc));

    // The legacy layout stores the camera frame turned by pi about z. Only the file gets the turned
    // matrix: turning the object too would rotate it again on every legacy save.
    Eigen::Matrix4d stored = to_camera_matrix;
    if (version == 1) {
        Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
        r.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(-zk::math::constants<double>::PI, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        // Multiplying on the left turns the camera axes, not the model: a point seen at (1, 2, 5)
        // is stored as (-1, -2, 5), so depth is kept.
        stored = r * to_camera_matrix;
    }
    // At most one matrix element is written, its tag recording the kind. Any other kind writes
    // none, and the reader then keeps its defaults.
    if (to_camera_kind == model_to_camera || to_camera_kind == world_to_camera) {
        QDomElement kind = doc.createElement(
            to_camera_kind == model_to_camera ? QStringLiteral("Model2CameraMatrix") : QStringLiteral("World2CameraMatrix"));
        kind.appendChild(write_matrix4x4(doc, stored));
        root.appendChild(kind);
    }
    QDomElement model = doc.createElement(QStringLiteral("Model"));
    model.setAttribute(QStringLiteral("Filename"), stored_name(model_path, folder));
    model.appendChild(model_pose.writeNode(doc));
    model.appendChild(write_matches(doc, pairs));
    root.appendChild(model);
    // The same -1 marker as in load_from_file. Timestamp, id and matrix are written together or
    // not at all.
    if (trajectory_id != -1) {
        QDomElement trajectory = doc.createElement(QStringLiteral("Trajectory"));
        trajectory.setAttribute(QStringLiteral("timestamp"), trajectory_timestamp);
        trajectory.setAttribute(QStringLiteral("id"), trajectory_id);
        trajectory.appendChild(write_matrix4x4(doc, trajectory_matrix));
        root.appendChild(trajectory);
    }

    // Written beside the target and moved over it only when complete: a failed save keeps the
    // previous file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        ZK_ALG_LOG(log_warning, "Cannot write file {}: {}", path.toStdString(), file.errorString().toStdString());
        return false;
    }
    QTextStream stream(&file);
    doc.save(stream, 4, QDomNode::EncodingFromDocument);
    // The stream buffers its text, so a full disk may show up only when the data reaches the file.
    // Without this flush the check below could pass too early.
    stream.flush();
    if (stream.status() != QTextStream::Ok || file.error() != QFileDevice::NoError) {
        ZK_ALG_LOG(
            log_warning, "Cannot write file {}: {}", path.toStdString(), file.errorString().toStdString());
        // Drops the temporary file, leaving the target as it was.
        file.cancelWriting();
        return false;
    }
    // Only commit puts the new contents in place of the target, so its result decides whether the
    // save succeeded, even when all writes went well.
    if (!file.commit()) {
        ZK_ALG_LOG(
            log_warning, "Cannot write file {}: {}", path.toStdString(), file.errorString().toStdString());
        return false;
    }
    return true;
}

FileFilterName camera_calibration::file_filter_name()
{
    // Offers the own type alone, as the partner's dialect can be read but not written.
    return FileFilterName(W5::Calibrations, W5::Calibrations, calibration_mime_type(own_mime_type));
}

} // namespace zk::vision
