#include "change_test_scenes.hpp"

#include <W5Core/ColorType.h>
#include <W5Core/LayerNames.h>

#include <zk_algorithms/filtering/point_radius.hpp>
#include <zk_algorithms/filtering/upc_normals.hpp>
#include <zk_algorithms/inspection/c2c_inspection.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace change_test {

namespace {

constexpr double room_half_x = 3.0;
constexpr double room_half_y = 3.0;
constexpr double room_floor = -1.5;
constexpr double room_ceiling = 1.5;

} // namespace

// An axis-aligned rectangle in the plane axis = value, spanning lo..hi on the two other axes, with
// optional holes (rectangles of the same plane) that are not part of it.
struct scene_distance::face
{
    int axis = 0;
    double value = 0;
    Eigen::Vector3d lo;
    Eigen::Vector3d hi;
    std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> holes;
};

namespace {

using face = scene_distance::face;

double distance_to_face(const Eigen::Vector3d& p, const face& f)
{
    const double offset = p[f.axis] - f.value;
    for (const auto& [lo, hi] : f.holes) {
        bool inside = true;
        double lateral = std::numeric_limits<double>::infinity();
        for (int a = 0; a < 3; ++a) {
            if (a == f.axis)
                continue;
            if (p[a] < lo[a] || p[a] > hi[a])
                inside = false;
            lateral = std::min({ lateral, p[a] - lo[a], hi[a] - p[a] });
        }
        if (inside)
            return std::sqrt(offset * offset + lateral * lateral);
    }
    double squared = offset * offset;
    for (int a = 0; a < 3; ++a) {
        if (a == f.axis)
            continue;
        const double outside = std::max({ f.lo[a] - p[a], 0.0, p[a] - f.hi[a] });
        squared += outside * outside;
    }
    return std::sqrt(squared);
}

// The surfaces a scene shows: the room with holes where boxes stand, and the boxes' free faces.
std::vector<face> visible_faces(const room_scene& scene)
{
    const Eigen::Vector3d roomLo(-room_half_x, -room_half_y, room_floor);
    const Eigen::Vector3d roomHi(room_half_x, room_half_y, room_ceiling);
    std::vector<face> faces;
    for (int axis = 0; axis < 3; ++axis) {
        for (const double value : { roomLo[axis], roomHi[axis] }) {
            face f { axis, value, roomLo, roomHi, {} };
            for (const wall_box& b : scene.boxes) {
                if (b.wall_axis == axis && b.wall_value == value)
                    f.holes.emplace_back(b.box.min(), b.box.max());
            }
            faces.push_back(f);
        }
    }
    for (const wall_box& b : scene.boxes) {
        for (int axis = 0; axis < 3; ++axis) {
            for (const double value : { b.box.min()[axis], b.box.max()[axis] }) {
                if (axis == b.wall_axis && value == b.wall_value)
                    continue;
                faces.push_back({ axis, value, b.box.min(), b.box.max(), {} });
            }
        }
    }
    return faces;
}

} // namespace

room_hit cast_ray(const room_scene& scene, const Eigen::Vector3d& d)
{
    const Eigen::Vector3d roomLo(-room_half_x, -room_half_y, room_floor);
    const Eigen::Vector3d roomHi(room_half_x, room_half_y, room_ceiling);
    room_hit hit;
    hit.range = std::numeric_limits<double>::infinity();
    int hitAxis = 0;
    for (int a = 0; a < 3; ++a) {
        const double t = d[a] > 0 ? roomHi[a] / d[a] : d[a] < 0 ? roomLo[a] / d[a] : hit.range;
        if (t < hit.range) {
            hit.range = t;
            hitAxis = a;
        }
    }
    for (std::size_t i = 0; i < scene.boxes.size(); ++i) {
        const Eigen::AlignedBox3d& box = scene.boxes[i].box;
        double enter = 0;
        int enterAxis = -1;
        double leave = std::numeric_limits<double>::infinity();
        bool missed = false;
        for (int a = 0; a < 3 && !missed; ++a) {
            if (d[a] == 0) {
                missed = 0 < box.min()[a] || 0 > box.max()[a];
                continue;
            }
            double t0 = box.min()[a] / d[a];
            double t1 = box.max()[a] / d[a];
            if (t0 > t1)
                std::swap(t0, t1);
            if (t0 > enter) {
                enter = t0;
                enterAxis = a;
            }
            leave = std::min(leave, t1);
            missed = enter > leave;
        }
        if (!missed && enterAxis >= 0 && enter < hit.range) {
            hit.range = enter;
            hitAxis = enterAxis;
            hit.box = static_cast<int>(i);
        }
    }
    hit.normal = Eigen::Vector3d::Zero();
    hit.normal[hitAxis] = d[hitAxis] > 0 ? -1.0 : 1.0;
    return hit;
}

Eigen::Vector3d scan_grid::direction(int column, int row) const
{
    constexpr double degree = 3.141592653589793 / 180.0;
    const double azimuth = 120 * degree - 150 * degree * column / (width - 1);
    const double elevation = 35 * degree - 70 * degree * row / (height - 1);
    return { std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation) };
}

double scan_grid::step() const
{
    constexpr double degree = 3.141592653589793 / 180.0;
    return 150 * degree / (width - 1);
}

scene_distance::scene_distance(const room_scene& scene)
    : m_faces(visible_faces(scene))
{ }

scene_distance::~scene_distance() = default;

double scene_distance::operator()(const Eigen::Vector3d& point) const
{
    double best = std::numeric_limits<double>::infinity();
    for (const face& f : m_faces)
        best = std::min(best, distance_to_face(point, f));
    return best;
}

room_scene two_box_room(bool moved)
{
    room_scene scene;
    // Box A against the wall x = 3, box B against the wall y = 3; both 1 m wide, 0.8 m tall and
    // 0.25 m deep, moved 1.6 m along their walls.
    const double shift = moved ? 1.6 : 0.0;
    scene.boxes.push_back({ Eigen::AlignedBox3d(Eigen::Vector3d(2.75, -1.3 + shift, -0.4),
                                Eigen::Vector3d(3.0, -0.3 + shift, 0.4)),
        0, room_half_x });
    scene.boxes.push_back({ Eigen::AlignedBox3d(Eigen::Vector3d(-1.3 + shift, 2.75, -0.4),
                                Eigen::Vector3d(-0.3 + shift, 3.0, 0.4)),
        1, room_half_y });
    return scene;
}

room_scan scan_room(const room_scene& scene, int width, int height, double noise, std::uint32_t seed)
{
    const scan_grid grid { width, height };
    room_scan scan;
    scan.cloud = std::make_unique<GridPointCloud>();
    scan.cloud->resize(width, height);
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    scan.clean.resize(n);
    scan.box.resize(n);
    std::mt19937 random(seed);
    std::normal_distribution<double> rangeNoise(0.0, noise > 0 ? noise : 1.0);
    float* xyz = scan.cloud->points();
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const Eigen::Vector3d d = grid.direction(column, row);
            const room_hit hit = cast_ray(scene, d);
            const std::size_t i = static_cast<std::size_t>(row) * width + column;
            scan.clean[i] = hit.range * d;
            scan.box[i] = hit.box;
            const Eigen::Vector3d noisy = (hit.range + (noise > 0 ? rangeNoise(random) : 0.0)) * d;
            for (int c = 0; c < 3; ++c)
                xyz[3 * i + c] = static_cast<float>(noisy[c]);
            scan.cloud->setPointStatus(static_cast<std::uint32_t>(i), Model::PointStatus { Model::VALID });
        }
    }
    scan.cloud->recompute_num_valid_points();
    scan.cloud->computeBoundingBox();
    return scan;
}

QString cloud_folder::path_for(const QString& name) const
{
    return m_dir.filePath(name + QStringLiteral(".rgp"));
}

bool cloud_folder::save(GridPointCloud& cloud, const QString& name)
{
    cloud.setFilePath(path_for(name));
    return cloud.save(true);
}

bool cloud_folder::add_normals_and_radius(GridPointCloud& cloud)
{
    zk::filters::upc_normals::parameters normals { &cloud, 16, false, zk::filters::upc_normals::towards_origin };
    if (!zk::filters::upc_normals().process(normals, nullptr))
        return false;
    const zk::filters::point_radius::parameters radius { &cloud, 0.1f };
    if (!zk::filters::point_radius().process(radius, nullptr))
        return false;
    return cloud.save(true);
}

bool cloud_folder::add_inspection(GridPointCloud& inspecting, const QString& reference_path, const QString& layer)
{
    zk::algorithms::c2c_inspection c2c;
    c2c.set_inspection_parameters({ inspecting.getFilePath(), reference_path, 6 });
    try {
        c2c.process();
    } catch (const QString&) {
        return false;
    }
    if (c2c.distance_map().size() != inspecting.getNumPoints())
        return false;
    add_float_layer(inspecting, layer, c2c.distance_map());
    return inspecting.save(true);
}

std::unique_ptr<GridPointCloud> make_plane(int width, int height, const plane_layers& layers)
{
    auto cloud = std::make_unique<GridPointCloud>();
    cloud->resize(width, height);
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<float> radius(n, 0.01f);
    std::vector<float> inspection(n, 0.0f);
    float* xyz = cloud->points();
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const std::size_t i = static_cast<std::size_t>(row) * width + column;
            xyz[3 * i] = 0.01f * column;
            xyz[3 * i + 1] = -0.01f * row;
            xyz[3 * i + 2] = 0.0f;
            const bool hidden = layers.hidden && layers.hidden(column, row);
            cloud->setPointStatus(static_cast<std::uint32_t>(i),
                Model::PointStatus { hidden ? Model::INVALID : Model::VALID });
            if (layers.radius)
                radius[i] = layers.radius(column, row);
            if (layers.inspection)
                inspection[i] = layers.inspection(column, row);
        }
    }
    cloud->recompute_num_valid_points();
    cloud->computeBoundingBox();
    auto* normals = new ColorType(layername::INCLINATION, QStringLiteral("3f"));
    normals->allocateData(static_cast<std::uint32_t>(n));
    auto* values = static_cast<float*>(normals->readData());
    for (std::size_t i = 0; i < n; ++i)
        values[3 * i + 2] = 1.0f;
    cloud->addColor(normals);
    add_float_layer(*cloud, layername::RADIUS, radius);
    add_float_layer(*cloud, inspection_layer, inspection);
    return cloud;
}

ColorType* add_constant_layer(UnstructuredPointCloud& cloud, const QString& name, const QString& tag, float value)
{
    auto* layer = new ColorType(name, tag);
    const std::uint32_t n = cloud.getNumPoints();
    layer->allocateData(n);
    const std::size_t count = static_cast<std::size_t>(n) * layer->getNumChannels();
    if (layer->getElementType() == ColorType::Float) {
        std::fill_n(static_cast<float*>(layer->readData()), count, value);
    } else if (layer->getElementType() == ColorType::Double) {
        std::fill_n(static_cast<double*>(layer->readData()), count, static_cast<double>(value));
    }
    cloud.addColor(layer);
    return layer;
}

ColorType* add_float_layer(UnstructuredPointCloud& cloud, const QString& name, const std::vector<float>& values)
{
    cloud.removeColor(name);
    auto* layer = new ColorType(name, QStringLiteral("1f"));
    layer->allocateData(static_cast<std::uint32_t>(values.size()));
    std::copy(values.begin(), values.end(), static_cast<float*>(layer->readData()));
    cloud.addColor(layer);
    return layer;
}

} // namespace change_test
