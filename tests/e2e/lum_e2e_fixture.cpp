// Writes the projects the end-to-end cases open and reads back the clouds they save, in the
// program's own file formats. Numbers cross as raw little-endian arrays written and read by numpy:
//
//   lum_e2e_fixture project <project.lum> <cloud.rup> <points.f64> <colours.u8>
//                           [--offset x y z] [--camera ex ey ez dx dy dz ux uy uz near far fovy]
//                           [--cloud <cloud.rup> <points.f64> <colours.u8>]...
//     points: n x 3 doubles (global coordinates), colours: n x 3 bytes (an "RGB" layer);
//     the cloud's positions are stored relative to the offset (its global reference). A cloud path
//     of "-" (with "-" for both arrays) writes a project without a cloud. Each --cloud adds one
//     more cloud of the same kind after the first, with the same offset.
//     --colour-name <name> names every cloud's colour layer (default "RGB");
//     --layer <cloud.rup> <name> <1f|3f|1d> <values> adds to the cloud of that path a float layer
//     of one or three channels (n or n x 3 floats) or a layer of n doubles;
//     --mesh <mesh.rtm> <vertices.f64> <colours.u8> adds a triangle mesh: each three vertices (n x 3
//     doubles, global coordinates) make one triangle, each vertex with its colour (n x 3 bytes).
//     --grid <cloud.rgp> <width> <height> <points.f64> <layers> (repeatable): each adds a grid cloud of width x height cells (points: width x height x 3 doubles,
//     row by row from the top, stored as they are; a cell with a NaN coordinate is not drawable).
//     layers: comma-separated name:channels:values.f32 entries (width x height x channels floats),
//     with ":distance" appended for a layer of distances.
//     --wall-grid <cloud.rgp> <width> <height> (repeatable): adds a grid cloud generated here, for
//     clouds too large to hand over as arrays: a wall of width x height points 2 mm apart, 3 m in
//     front of the origin and facing it, with "Inclination" (0, 0, -1), "Radius" 2 mm and the
//     distance layer "Distance": 0.17 in the middle third of the wall, a deterministic noise of at
//     most 2 mm elsewhere.
//   lum_e2e_fixture textured-meshes <project.lum> <folder> <width> <height> <count>
//     count square meshes sharing one JPEG texture of width x height pixels (top half red, bottom
//     half blue), seen from above.
//   lum_e2e_fixture orthophoto <project.lum> <name> <pixels.u8> <width> <height> <ppm> [--blueprint]
//     an orthophoto (or an X-ray blueprint) named name of width x height pixels at ppm pixels per
//     metre; pixels: width x height x 3 bytes, rows from the top, written as <project folder>/
//     Orthophotos/<name>.png. A blueprint shows the red channel as its opacity.
//   lum_e2e_fixture cameras <project.lum> <trajectory name> <seconds>... [--images <folder> <rgb>...]
//     single-shot cameras on the backpack trajectory of that name, at those seconds after its start,
//     upright and looking along it; prints "camera <id> <name> <time>" and the sixteen numbers of
//     its global pose (camera frame to global), row by row, for each. With --images each camera gets
//     a 360 x 180 panorama <folder>/<camera name>.png whose upper half (above the camera's horizon)
//     has the first and whose lower half has the second colour of its six numbers r g b r g b.
//   lum_e2e_fixture stream <project.lum> <trajectory name> <data file> <index file>
//     gives the backpack trajectory of that name the camera stream of those files (frame times in
//     the files' device time, no offset, the camera at the trajectory's pose); prints
//     "frames <n>".
//   lum_e2e_fixture dump <cloud.rup> <prefix> [--layer <name>]
//     writes <prefix>.f64 (n x 3 doubles, global), <prefix>.status (n uint32) and, when the cloud
//     has a layer named "RGB" (or the layer given) or any "3b" layer, <prefix>.u8 (n x 3 bytes), and
//     for each layer of one channel <prefix>.<layer name>.f64 (n doubles), for each layer of three
//     float channels <prefix>.<layer name>.f64 (n x 3 doubles), <prefix>.#<layer index>.f64 for a
//     layer whose name takes more than 200 bytes; prints "points <n>".

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/ColorType.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Pose.h>
#include <W5Core/Projection.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

int fail(const QString& message)
{
    std::fprintf(stderr, "lum_e2e_fixture: %s\n", qPrintable(message));
    return 2;
}

std::optional<QByteArray> read_all(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

bool write_all(const QString& path, const void* data, std::size_t bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(static_cast<const char*>(data), qint64(bytes)) == qint64(bytes);
}

bool numbers(const QStringList& args, int from, int count, double* out)
{
    if (from + count > args.size())
        return false;
    for (int i = 0; i < count; ++i) {
        bool ok = false;
        out[i] = args[from + i].toDouble(&ok);
        if (!ok)
            return false;
    }
    return true;
}

// The project's view camera: eye, direction, up, near, far and vertical field of view.
void set_view_camera(TreeItemModel& model, const std::array<double, 12>& c)
{
    model.setExtraProjectElement(
        QStringLiteral("ViewCamera"),
        [c](QDomDocument& doc) {
            PerspectiveCamera view;
            // A frame of its own at the eye keeps map coordinates exact.
            const Eigen::Vector3d eye(c[0], c[1], c[2]);
            view.setCameraView(zk::Pose(zk::Pose::buildCameraViewFromReferenceFrame(Eigen::Vector3d::Zero(),
                                            Eigen::Vector3d(c[3], c[4], c[5]), Eigen::Vector3d(c[6], c[7], c[8]))
                                            .getLocalViewMatrix(),
                OffsetReference(eye)));
            view.getProjection()->setNearPlane(c[9]);
            view.getProjection()->setFarPlane(c[10]);
            static_cast<PerspectiveProjection*>(view.getProjection())->setFOVY(c[11]);
            QDomElement element = doc.createElement(QStringLiteral("ViewCamera"));
            element.appendChild(view.writeNode(doc));
            return element;
        },
        {});
}

// A float layer of one or three channels, or a layer of doubles, for a cloud given with --layer.
struct ExtraLayer
{
    QString cloudPath, name, typeTag, valuesPath;
};

// A cloud of the given global points with a colour layer (named colourName) and the extra float
// layers given for its path, saved and added to the project.
int add_cloud(TreeItemModel& model, const QString& cloudPath, const QByteArray& points, const QByteArray& colours,
    const double* offset, const QString& colourName, const std::vector<ExtraLayer>& extras)
{
    const std::size_t n = std::size_t(points.size()) / (3 * sizeof(double));
    if (n == 0 || std::size_t(points.size()) != n * 3 * sizeof(double) || std::size_t(colours.size()) != n * 3)
        return fail(QStringLiteral("the point and colour files do not describe the same points"));
    UnstructuredPointCloud cloud;
    cloud.resize(std::uint32_t(n));
    std::vector<double> xyz(3 * n);
    std::memcpy(xyz.data(), points.constData(), xyz.size() * sizeof(double));
    for (std::size_t k = 0; k < 3 * n; ++k)
        cloud.points()[k] = float(xyz[k] - offset[k % 3]);
    auto* layer = new ColorType(colourName, QStringLiteral("3b"));
    if (!layer->allocateData(std::uint32_t(n)))
        return fail(QStringLiteral("out of memory"));
    std::memcpy(layer->readData(), colours.constData(), 3 * n);
    layer->markModified();
    cloud.addColor(layer);
    for (const ExtraLayer& extra : extras) {
        if (extra.cloudPath != cloudPath)
            continue;
        const std::size_t channels = extra.typeTag == QLatin1String("3f") ? 3 : 1;
        const std::size_t size = extra.typeTag == QLatin1String("1d") ? sizeof(double) : sizeof(float);
        const auto values = read_all(extra.valuesPath);
        if (!values || std::size_t(values->size()) != n * channels * size)
            return fail(QStringLiteral("the values of the layer ") + extra.name + QStringLiteral(" do not fit the cloud"));
        auto* floats = new ColorType(extra.name, extra.typeTag);
        if (!floats->allocateData(std::uint32_t(n)))
            return fail(QStringLiteral("out of memory"));
        std::memcpy(floats->readData(), values->constData(), std::size_t(values->size()));
        floats->markModified();
        cloud.addColor(floats);
    }
    cloud.setModelView(zk::Pose(Eigen::Affine3d::Identity(), OffsetReference(offset[0], offset[1], offset[2])));
    cloud.computeBoundingBox();
    cloud.setFilePath(cloudPath);
    cloud.setName(QFileInfo(cloudPath).completeBaseName());
    if (!cloud.save(true))
        return fail(QStringLiteral("cannot save the cloud ") + cloudPath);
    auto* item = qobject_cast<UnstructuredPointCloudItem*>(model.addModel(cloud.getFilePath()));
    if (!item)
        return fail(QStringLiteral("the project does not take the cloud"));
    item->setCurrentColor(0);
    return 0;
}

// Triangles of the given global vertices (three per triangle), each vertex with its colour, saved
// and added to the project.
int add_mesh(TreeItemModel& model, const QString& meshPath, const QByteArray& vertices, const QByteArray& colours)
{
    const std::size_t n = std::size_t(vertices.size()) / (3 * sizeof(double));
    if (n == 0 || n % 3 != 0 || std::size_t(vertices.size()) != n * 3 * sizeof(double)
        || std::size_t(colours.size()) != n * 3)
        return fail(QStringLiteral("the vertex and colour files do not describe the same triangles"));
    std::vector<double> xyz(3 * n);
    std::memcpy(xyz.data(), vertices.constData(), xyz.size() * sizeof(double));
    TriangleMeshes meshes;
    IndexedMesh* m = meshes.addMesh(QFileInfo(meshPath).completeBaseName());
    for (std::size_t i = 0; i < n; ++i) {
        m->getRawVertexes().emplace_back(float(xyz[3 * i]), float(xyz[3 * i + 1]), float(xyz[3 * i + 2]));
        const auto* c = reinterpret_cast<const unsigned char*>(colours.constData()) + 3 * i;
        m->getVertexColors().push_back({ c[0], c[1], c[2] });
    }
    for (std::size_t t = 0; t < n / 3; ++t) {
        IndexedTriangleVertexes triangle;
        for (int k = 0; k < 3; ++k)
            triangle.v[k] = std::uint32_t(3 * t + std::size_t(k));
        m->getTriangleVertexes().push_back(triangle);
    }
    m->m_flags.hasVertexColors = true;
    meshes.computeNormals();
    meshes.computeBoundingBox();
    meshes.setName(QFileInfo(meshPath).completeBaseName());
    meshes.setFilePath(meshPath);
    if (!meshes.save(true))
        return fail(QStringLiteral("cannot save the mesh ") + meshPath);
    if (!model.addModel(meshes.getFilePath()))
        return fail(QStringLiteral("the project does not take the mesh"));
    return 0;
}

// A grid cloud with float layers, saved and added to the project.
int add_grid(TreeItemModel& model, const QString& cloudPath, int width, int height, const QByteArray& points,
    const QString& layers)
{
    const std::size_t n = std::size_t(width) * std::size_t(height);
    if (width <= 0 || height <= 0 || std::size_t(points.size()) != n * 3 * sizeof(double))
        return fail(QStringLiteral("the grid's points do not fill width x height cells"));
    GridPointCloud cloud;
    cloud.resize(width, height);
    std::vector<double> xyz(3 * n);
    std::memcpy(xyz.data(), points.constData(), xyz.size() * sizeof(double));
    for (std::size_t i = 0; i < n; ++i) {
        const bool valid = std::isfinite(xyz[3 * i]) && std::isfinite(xyz[3 * i + 1]) && std::isfinite(xyz[3 * i + 2]);
        for (int k = 0; k < 3; ++k)
            cloud.points()[3 * i + k] = valid ? float(xyz[3 * i + k]) : 0.0f;
        if (!valid)
            cloud.setPointStatus(std::uint32_t(i), Model::INVALID);
    }
    for (const QString& entry : layers.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = entry.split(QLatin1Char(':'));
        const int channels = parts.value(1).toInt();
        const auto values = read_all(parts.value(2));
        if (parts.size() < 3 || channels < 1 || channels > 4 || !values
            || std::size_t(values->size()) != n * std::size_t(channels) * sizeof(float))
            return fail(QStringLiteral("bad grid layer ") + entry);
        auto* layer = new ColorType(parts[0], QStringLiteral("%1f").arg(channels));
        if (!layer->allocateData(std::uint32_t(n)))
            return fail(QStringLiteral("out of memory"));
        std::memcpy(layer->readData(), values->constData(), std::size_t(values->size()));
        layer->markModified();
        if (parts.value(3) == QLatin1String("distance"))
            layer->setDataSemantics(ColorType::Distance);
        cloud.addColor(layer);
    }
    cloud.recompute_num_valid_points();
    cloud.computeBoundingBox();
    cloud.setFilePath(cloudPath);
    cloud.setName(QFileInfo(cloudPath).completeBaseName());
    if (!cloud.save(true))
        return fail(QStringLiteral("cannot save the grid ") + cloudPath);
    if (!qobject_cast<GridPointCloudItem*>(model.addModel(cloud.getFilePath())))
        return fail(QStringLiteral("the project does not take the grid"));
    return 0;
}

// The generated wall of --wall-grid, saved and added to the project.
int add_wall_grid(TreeItemModel& model, const QString& cloudPath, int width, int height)
{
    if (width <= 0 || height <= 0)
        return fail(QStringLiteral("--wall-grid needs a positive width and height"));
    const std::size_t n = std::size_t(width) * std::size_t(height);
    GridPointCloud cloud;
    cloud.resize(width, height);
    auto* normals = new ColorType(QStringLiteral("Inclination"), QStringLiteral("3f"));
    auto* radius = new ColorType(QStringLiteral("Radius"), QStringLiteral("1f"));
    auto* distance = new ColorType(QStringLiteral("Distance"), QStringLiteral("1f"));
    if (!normals->allocateData(std::uint32_t(n)) || !radius->allocateData(std::uint32_t(n))
        || !distance->allocateData(std::uint32_t(n)))
        return fail(QStringLiteral("out of memory"));
    distance->setDataSemantics(ColorType::Distance);
    float* p = cloud.points();
    auto* normal = static_cast<float*>(normals->readData());
    auto* r = static_cast<float*>(radius->readData());
    auto* d = static_cast<float*>(distance->readData());
    constexpr float spacing = 0.002f;
    std::uint32_t noise = 12345u;
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const std::size_t i = std::size_t(row) * std::size_t(width) + std::size_t(column);
            p[3 * i] = float(column - width / 2) * spacing;
            p[3 * i + 1] = float(height / 2 - row) * spacing;
            p[3 * i + 2] = 3.0f;
            normal[3 * i + 2] = -1.0f;
            r[i] = spacing;
            noise = noise * 1664525u + 1013904223u;
            const bool moved = column >= width / 3 && column < 2 * width / 3 && row >= height / 3 && row < 2 * height / 3;
            d[i] = moved ? 0.17f : (float(noise >> 8) / float(1u << 24) - 0.5f) * 0.004f;
        }
    for (ColorType* layer : { normals, radius, distance }) {
        layer->markModified();
        cloud.addColor(layer);
    }
    cloud.recompute_num_valid_points();
    cloud.computeBoundingBox();
    cloud.setFilePath(cloudPath);
    cloud.setName(QFileInfo(cloudPath).completeBaseName());
    if (!cloud.save(true))
        return fail(QStringLiteral("cannot save the grid ") + cloudPath);
    if (!qobject_cast<GridPointCloudItem*>(model.addModel(cloud.getFilePath())))
        return fail(QStringLiteral("the project does not take the grid"));
    return 0;
}

int write_project(const QStringList& args)
{
    if (args.size() < 6)
        return fail(QStringLiteral("project needs <project.lum> <cloud.rup> <points.f64> <colours.u8>"));
    const QString projectPath = args[2], cloudPath = args[3];
    double offset[3] = { 0, 0, 0 };
    std::optional<std::array<double, 12>> camera;
    QStringList more; // path, points, colours of each further cloud
    QStringList meshes; // path, vertices, colours of each mesh
    QString colourName = QStringLiteral("RGB");
    std::vector<ExtraLayer> extras;
    QStringList grids; // path, width, height, points, layers of each grid
    QStringList walls; // path, width, height of each generated wall
    for (int i = 6; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--offset")) {
            if (!numbers(args, i + 1, 3, offset))
                return fail(QStringLiteral("--offset needs x y z"));
            i += 3;
        } else if (args[i] == QLatin1String("--camera")) {
            std::array<double, 12> c {};
            if (!numbers(args, i + 1, 12, c.data()))
                return fail(QStringLiteral("--camera needs eye, direction, up, near, far and fovy"));
            camera = c;
            i += 12;
        } else if (args[i] == QLatin1String("--cloud")) {
            if (i + 3 >= args.size())
                return fail(QStringLiteral("--cloud needs <cloud.rup> <points.f64> <colours.u8>"));
            more << args[i + 1] << args[i + 2] << args[i + 3];
            i += 3;
        } else if (args[i] == QLatin1String("--colour-name")) {
            if (i + 1 >= args.size() || args[i + 1].isEmpty())
                return fail(QStringLiteral("--colour-name needs a name"));
            colourName = args[++i];
        } else if (args[i] == QLatin1String("--layer")) {
            if (i + 4 >= args.size()
                || (args[i + 3] != QLatin1String("1f") && args[i + 3] != QLatin1String("3f")
                    && args[i + 3] != QLatin1String("1d")))
                return fail(QStringLiteral("--layer needs <cloud.rup> <name> <1f|3f|1d> <values>"));
            extras.push_back({ args[i + 1], args[i + 2], args[i + 3], args[i + 4] });
            i += 4;
        } else if (args[i] == QLatin1String("--mesh")) {
            if (i + 3 >= args.size())
                return fail(QStringLiteral("--mesh needs <mesh.rtm> <vertices.f64> <colours.u8>"));
            meshes << args[i + 1] << args[i + 2] << args[i + 3];
            i += 3;
        } else if (args[i] == QLatin1String("--grid")) {
            if (i + 5 >= args.size())
                return fail(QStringLiteral("--grid needs <cloud.rgp> <width> <height> <points.f64> <layers>"));
            grids << args.mid(i + 1, 5);
            i += 5;
        } else if (args[i] == QLatin1String("--wall-grid")) {
            if (i + 3 >= args.size())
                return fail(QStringLiteral("--wall-grid needs <cloud.rgp> <width> <height>"));
            walls << args.mid(i + 1, 3);
            i += 3;
        } else {
            return fail(QStringLiteral("unknown option ") + args[i]);
        }
    }

    TreeItemModel model;
    if (!model.newProject(projectPath))
        return fail(QStringLiteral("cannot create the project ") + projectPath);
    if (cloudPath != QLatin1String("-")) {
        const auto points = read_all(args[4]);
        const auto colours = read_all(args[5]);
        if (!points || !colours)
            return fail(QStringLiteral("cannot read the point or colour file"));
        if (const int failed = add_cloud(model, cloudPath, *points, *colours, offset, colourName, extras))
            return failed;
    }
    for (int k = 0; k + 2 < more.size(); k += 3) {
        const auto points = read_all(more[k + 1]);
        const auto colours = read_all(more[k + 2]);
        if (!points || !colours)
            return fail(QStringLiteral("cannot read the point or colour file of ") + more[k]);
        if (const int failed = add_cloud(model, more[k], *points, *colours, offset, colourName, extras))
            return failed;
    }
    for (int k = 0; k + 2 < meshes.size(); k += 3) {
        const auto vertices = read_all(meshes[k + 1]);
        const auto colours = read_all(meshes[k + 2]);
        if (!vertices || !colours)
            return fail(QStringLiteral("cannot read the vertex or colour file of ") + meshes[k]);
        if (const int failed = add_mesh(model, meshes[k], *vertices, *colours))
            return failed;
    }
    for (int k = 0; k + 4 < grids.size(); k += 5) {
        const auto points = read_all(grids[k + 3]);
        if (!points)
            return fail(QStringLiteral("cannot read the points of ") + grids[k]);
        if (const int failed
            = add_grid(model, grids[k], grids[k + 1].toInt(), grids[k + 2].toInt(), *points, grids[k + 4]))
            return failed;
    }
    for (int k = 0; k + 2 < walls.size(); k += 3)
        if (const int failed = add_wall_grid(model, walls[k], walls[k + 1].toInt(), walls[k + 2].toInt()))
            return failed;
    if (camera)
        set_view_camera(model, *camera);
    if (!model.saveProject())
        return fail(QStringLiteral("cannot save the project ") + projectPath);
    model.closeProject();
    return 0;
}

// Square meshes of side 2 in a row along x on z = 0, each textured with the same image file of the
// given size (its top half red, its bottom half blue), seen from 8 above their middle.
int write_textured_meshes(const QStringList& args)
{
    if (args.size() != 7)
        return fail(QStringLiteral("textured-meshes needs <project.lum> <folder> <width> <height> <count>"));
    const QString projectPath = args[2], folder = args[3];
    const int width = args[4].toInt(), height = args[5].toInt(), count = args[6].toInt();
    if (width <= 0 || height <= 0 || count <= 0)
        return fail(QStringLiteral("the size and the count must be positive"));
    QDir().mkpath(folder);
    const QString imagePath = folder + QStringLiteral("/texture.jpg");
    {
        QImage image(width, height, QImage::Format_RGB32);
        if (image.isNull())
            return fail(QStringLiteral("out of memory for the image"));
        for (int y = 0; y < height; ++y)
            std::fill_n(reinterpret_cast<QRgb*>(image.scanLine(y)), width, y < height / 2 ? qRgb(230, 30, 30) : qRgb(30, 30, 230));
        if (!image.save(imagePath, "JPG", 90))
            return fail(QStringLiteral("cannot write ") + imagePath);
    }
    TreeItemModel model;
    if (!model.newProject(projectPath))
        return fail(QStringLiteral("cannot create the project ") + projectPath);
    const float first = -1.25f * float(count - 1);
    for (int i = 0; i < count; ++i) {
        TriangleMeshes meshes;
        IndexedMesh* m = meshes.addMesh(QStringLiteral("square"));
        const float x = first + 2.5f * float(i);
        m->getRawVertexes() = { { x - 1, -1, 0 }, { x + 1, -1, 0 }, { x + 1, 1, 0 }, { x - 1, 1, 0 } };
        IndexedTriangleVertexes a, b;
        a.v[0] = 0, a.v[1] = 1, a.v[2] = 2;
        b.v[0] = 0, b.v[1] = 2, b.v[2] = 3;
        m->getTriangleVertexes() = { a, b };
        m->getTextureCoordinates() = { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } };
        m->m_flags.hasTexture = true;
        m->setTexturePath(QStringLiteral("texture.jpg"));
        meshes.computeBoundingBox();
        meshes.setFilePath(folder + QStringLiteral("/square%1.rtm").arg(i));
        if (!meshes.save(true))
            return fail(QStringLiteral("cannot save the mesh ") + meshes.getFilePath());
        if (!model.addModel(meshes.getFilePath()))
            return fail(QStringLiteral("the project does not take the mesh"));
    }
    set_view_camera(model, { 0, 0, 8, 0, 0, -1, 0, 1, 0, 0.5, 100.0, 40.0 });
    if (!model.saveProject())
        return fail(QStringLiteral("cannot save the project ") + projectPath);
    model.closeProject();
    return 0;
}

int write_orthophoto(const QStringList& args)
{
    if (args.size() != 8 && !(args.size() == 9 && args[8] == QLatin1String("--blueprint")))
        return fail(QStringLiteral("orthophoto needs <project.lum> <name> <pixels.u8> <width> <height> <ppm> [--blueprint]"));
    const QString projectPath = args[2], name = args[3];
    const int width = args[5].toInt(), height = args[6].toInt();
    const double ppm = args[7].toDouble();
    const bool blueprint = args.size() == 9;
    const auto pixels = read_all(args[4]);
    if (width <= 0 || height <= 0 || !(ppm > 0.0) || !pixels || pixels->size() != qsizetype(width) * height * 3)
        return fail(QStringLiteral("the pixels do not fit the size, or the size or the ppm is not positive"));
    QImage image(width, height, blueprint ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const auto* bytes = reinterpret_cast<const uchar*>(pixels->constData());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uchar* p = bytes + 3 * (std::size_t(y) * std::size_t(width) + std::size_t(x));
            image.setPixel(x, y, blueprint ? qRgba(255, 255, 255, p[0]) : qRgb(p[0], p[1], p[2]));
        }
    TreeItemModel model;
    if (!model.newProject(projectPath))
        return fail(QStringLiteral("cannot create the project ") + projectPath);
    const QString folder = QFileInfo(projectPath).absolutePath() + QStringLiteral("/Orthophotos");
    QDir().mkpath(folder);
    const QString imagePath = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!image.save(imagePath, "PNG"))
        return fail(QStringLiteral("cannot write ") + imagePath);
    Orthophoto* photo = blueprint ? new Orthoblueprint() : new Orthophoto();
    photo->setName(name);
    photo->getImage().setFilename(imagePath);
    photo->setPixelResolution(width, height);
    photo->getProjection()->setDimensions(width / ppm, height / ppm);
    photo->setPpm(ppm);
    TreeItem* item = blueprint ? static_cast<TreeItem*>(new OrthoblueprintItem(photo)) : new OrthophotoItem(photo);
    item->setName(name);
    if (!model.addItem(item))
        return fail(QStringLiteral("the project does not take the orthophoto"));
    if (!model.saveProject())
        return fail(QStringLiteral("cannot save the project ") + projectPath);
    model.closeProject();
    return 0;
}

int dump(const QStringList& args)
{
    const bool named = args.size() == 6 && args[4] == QLatin1String("--layer");
    if (args.size() != 4 && !named)
        return fail(QStringLiteral("dump needs <cloud.rup> <prefix> [--layer <name>]"));
    std::unique_ptr<UnstructuredPointCloud> cloud(UnstructuredPointCloud::load_from_xml_file(args[2]));
    if (!cloud)
        return fail(QStringLiteral("cannot load the cloud ") + args[2]);
    const std::uint32_t n = cloud->getNumPoints();
    const zk::Pose pose = cloud->getModelView();
    std::vector<double> xyz(3 * std::size_t(n));
    for (std::uint32_t i = 0; i < n; ++i) {
        const float* p = cloud->points() + 3 * std::size_t(i);
        const Eigen::Vector3d g = pose.fromLocalToGlobalCoordinates(Eigen::Vector3d(p[0], p[1], p[2]));
        for (int k = 0; k < 3; ++k)
            xyz[3 * std::size_t(i) + k] = g[k];
    }
    const QString prefix = args[3];
    if (!write_all(prefix + QStringLiteral(".f64"), xyz.data(), xyz.size() * sizeof(double))
        || !write_all(prefix + QStringLiteral(".status"), cloud->getPointStatus(), std::size_t(n) * 4))
        return fail(QStringLiteral("cannot write ") + prefix);
    ColorType* rgb = cloud->findColor(named ? args[5] : QStringLiteral("RGB"));
    if (named && !rgb)
        return fail(QStringLiteral("the cloud has no layer ") + args[5]);
    for (int i = 0; !rgb && i < cloud->getNumColors(); ++i)
        if (cloud->getColor(i)->getTypeTag() == QLatin1String("3b"))
            rgb = cloud->getColor(i);
    if (rgb && rgb->getTypeTag() == QLatin1String("3b") && rgb->readData()
        && !write_all(prefix + QStringLiteral(".u8"), rgb->readData(), std::size_t(n) * 3))
        return fail(QStringLiteral("cannot write ") + prefix);
    // Every one-channel layer and every three-channel float layer (normals) as doubles, for the
    // cases that check a layer's values.
    for (int i = 0; i < cloud->getNumColors(); ++i) {
        ColorType* layer = cloud->getColor(i);
        const int channels = layer->getNumChannels();
        if (!(channels == 1 || (channels == 3 && layer->getElementType() == ColorType::Float)) || !layer->readData())
            continue;
        std::vector<double> values(std::size_t(n) * std::size_t(channels));
        for (std::uint32_t k = 0; k < n; ++k)
            for (int c = 0; c < channels; ++c)
                values[std::size_t(k) * std::size_t(channels) + std::size_t(c)] = layer->cast<double>(k, c);
        const QString name = layer->getColorName().toUtf8().size() > 200 ? QStringLiteral("#%1").arg(i)
                                                                          : layer->getColorName();
        if (!write_all(prefix + QLatin1Char('.') + name + QStringLiteral(".f64"), values.data(),
                values.size() * sizeof(double)))
            return fail(QStringLiteral("cannot write ") + prefix);
    }
    std::printf("points %u\n", n);
    return 0;
}

int add_cameras(const QStringList& args)
{
    if (args.size() < 5)
        return fail(QStringLiteral("cameras needs <project.lum> <trajectory name> <seconds>... [--images <folder> <rgb>...]"));
    QStringList seconds = args.mid(4);
    QString imageFolder;
    std::vector<int> colours;
    if (const int at = int(seconds.indexOf(QStringLiteral("--images"))); at >= 0) {
        if (at + 1 >= seconds.size())
            return fail(QStringLiteral("--images needs a folder"));
        imageFolder = seconds[at + 1];
        for (const QString& v : seconds.mid(at + 2)) {
            bool ok = false;
            colours.push_back(v.toInt(&ok));
            if (!ok || colours.back() < 0 || colours.back() > 255)
                return fail(QStringLiteral("not a colour channel: ") + v);
        }
        seconds = seconds.mid(0, at);
        if (colours.size() != 6 * std::size_t(seconds.size()))
            return fail(QStringLiteral("--images needs two colours (six numbers) per camera"));
        QDir().mkpath(imageFolder);
    }
    TreeItemModel model;
    if (!model.loadProject(args[2]))
        return fail(QStringLiteral("cannot open the project ") + args[2]);
    AmbrelTrajectoryItem* trajectory = nullptr;
    for (AmbrelTrajectoryItem* t : model.root()->findChildren<AmbrelTrajectoryItem*>())
        if (t->name() == args[3])
            trajectory = t;
    const Trajectory* path = trajectory && trajectory->getFlythrough() ? trajectory->getFlythrough()->trajectory() : nullptr;
    if (!path || path->isEmpty())
        return fail(QStringLiteral("no trajectory named ") + args[3]);
    // Upright on the sample (x forward, z up): looking along -z with y up.
    Eigen::Affine3d c = Eigen::Affine3d::Identity();
    c.linear() = (Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()))
                     .toRotationMatrix();
    for (int i = 0; i < seconds.size(); ++i) {
        const double t = path->getFirstTime() + seconds[i].toDouble();
        auto* sphere = new SphereCamera();
        auto* camera = new BlueprintCameraItem(sphere);
        camera->setName(QStringLiteral("shot %1").arg(i + 1));
        if (!imageFolder.isEmpty()) {
            // Rows from the top: the upper half looks above the camera's horizon.
            QImage image(360, 180, QImage::Format_RGB32);
            const int* c = &colours[6 * std::size_t(i)];
            for (int y = 0; y < image.height(); ++y)
                std::fill_n(reinterpret_cast<QRgb*>(image.scanLine(y)), image.width(),
                    y < image.height() / 2 ? qRgb(c[0], c[1], c[2]) : qRgb(c[3], c[4], c[5]));
            const QString file = QDir(imageFolder).absoluteFilePath(camera->name() + QStringLiteral(".png"));
            if (!image.save(file, "PNG"))
                return fail(QStringLiteral("cannot write ") + file);
            sphere->getImage().setFilename(file);
        }
        camera->setTimestamp(t);
        camera->setCalibrationPose(c);
        model.addItem(camera, trajectory);
        const KeyPair k = path->interpolateTime(t);
        Eigen::Affine3d sample = Eigen::Affine3d::Identity();
        sample.linear() = k.orientation.normalized().toRotationMatrix();
        sample.translation() = k.position;
        camera->getCamera()->safeSetGlobalCameraViewMatrix(
            c.inverse() * sample.inverse() * trajectory->getFlythrough()->safeGetGlobalCameraViewMatrix());
        camera->setDistance(path->lengthAtTime(t));
        const Eigen::Matrix4d m = camera->getCamera()->safeGetGlobalModelViewMatrix().matrix();
        std::printf("camera %u %s %.17g\n", camera->getID(), qPrintable(camera->name()), t);
        for (int r = 0; r < 4; ++r)
            std::printf("%.17g %.17g %.17g %.17g\n", m(r, 0), m(r, 1), m(r, 2), m(r, 3));
    }
    if (!model.saveProject())
        return fail(QStringLiteral("cannot save the project ") + args[2]);
    return 0;
}

int add_stream(const QStringList& args)
{
    if (args.size() != 6)
        return fail(QStringLiteral("stream needs <project.lum> <trajectory name> <data file> <index file>"));
    TreeItemModel model;
    if (!model.loadProject(args[2]))
        return fail(QStringLiteral("cannot open the project ") + args[2]);
    AmbrelTrajectory* walk = nullptr;
    for (AmbrelTrajectoryItem* t : model.root()->findChildren<AmbrelTrajectoryItem*>())
        if (t->name() == args[3])
            walk = t->getAmbrelTrajectory();
    if (!walk)
        return fail(QStringLiteral("no backpack trajectory named ") + args[3]);
    walk->setStreamingCamera(args[4], args[5], 0.0, Eigen::Affine3d::Identity());
    if (!walk->hasStreamingCamera())
        return fail(QStringLiteral("the stream files hold no frames"));
    std::printf("frames %zu\n", walk->streamingCameraTimestamps().size());
    if (!model.saveProject())
        return fail(QStringLiteral("cannot save the project ") + args[2]);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    zk_application application(
        QStringLiteral("lum_e2e_fixture"), QStringLiteral("Lumora"), QStringLiteral("lumora.test"), {});
    const QStringList args = QCoreApplication::arguments();
    if (args.size() >= 2 && args[1] == QLatin1String("project"))
        return write_project(args);
    if (args.size() >= 2 && args[1] == QLatin1String("dump"))
        return dump(args);
    if (args.size() >= 2 && args[1] == QLatin1String("textured-meshes"))
        return write_textured_meshes(args);
    if (args.size() >= 2 && args[1] == QLatin1String("orthophoto"))
        return write_orthophoto(args);
    if (args.size() >= 2 && args[1] == QLatin1String("cameras"))
        return add_cameras(args);
    if (args.size() >= 2 && args[1] == QLatin1String("stream"))
        return add_stream(args);
    return fail(QStringLiteral("usage: lum_e2e_fixture project|dump|textured-meshes|orthophoto|cameras|stream …"));
}
