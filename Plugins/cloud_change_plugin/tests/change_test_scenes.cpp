/*
 * Builds simulated laser scans of a box-shaped room, and small flat grids, with known truth to
 * test change detection against. A room_scene goes through cast_ray once per scan_grid direction,
 * and scan_room keeps the noise-free hit, box index and footprint beside the noisy cloud.
 * make_scan_pair scans the scene before and after, and drives cloud_folder to save, add normals
 * and radii, inspect one against the other and reload the result. measure_changes then judges a
 * set of flags from the noise-free hits and scene_distance, not from the stored cloud. Cell arrays
 * share one row-major index, row * width + column.
 */
#include "change_test_scenes.hpp"

#include <W5Core/ColorType.h>
#include <W5Core/LayerNames.h>

#include <zk_algorithms/filtering/point_radius.hpp>
#include <zk_algorithms/filtering/upc_normals.hpp>
#include <zk_algorithms/inspection/c2c_inspection.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

namespace change_test {

namespace {

// The rays start at the origin, so these bounds must keep the origin strictly inside the room.
// cast_ray and visible_faces both build the room from them, which keeps scans and distances
// consistent.
constexpr double room_half_x = 3.0;
constexpr double room_half_y = 3.0;
constexpr double room_floor = -1.5;
constexpr double room_ceiling = 1.5;

} // namespace

// An axis-aligned rectangle in the plane axis = value, spanning lo..hi on the two other axes, with
// optional holes (rectangles of the same plane) that are not part of it.
struct scene_distance::face
{
    // The lo, hi and hole coordinates along this axis are ignored, so callers may pass the corners
    // of a whole box or room.
    int axis = 0;
    double value = 0;
    Eigen::Vector3d lo;
    Eigen::Vector3d hi;
    std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> holes;
};

namespace {

using face = scene_distance::face;

// Splits the distance into the offset from the plane and the distance within the plane to the
// nearest part of the rectangle that exists, then combines the two by Pythagoras.
double distance_to_face(const Eigen::Vector3d& p, const face& f)
{
    const double offset = p[f.axis] - f.value;
    // A point in front of a hole is nearest to the hole's rim. For a hole y -1.3..-0.3, z
    // -0.4..0.4 in the wall x = 3, the point (2.75, -0.8, 0) has offset 0.25 and lateral 0.4,
    // giving about 0.47 instead of 0.25. The first hole that contains the point decides, so holes
    // must not overlap or touch.
    for (const auto& [lo, hi] : f.holes) {
        bool inside = true;
        double lateral = std::numeric_limits<double>::infinity();
        for (int a = 0; a < 3; ++a) {
            if (a == f.axis)
                continue;
            if (p[a] < lo[a] || p[a] > hi[a])
                inside = false;
            // Goes negative for a point outside the hole, but is used just when the point is
            // inside on both axes.
            lateral = std::min({ lateral, p[a] - lo[a], hi[a] - p[a] });
        }
        if (inside)
            return std::sqrt(offset * offset + lateral * lateral);
    }
    double squared = offset * offset;
    for (int a = 0; a < 3; ++a) {
        if (a == f.axis)
            continue;
        // Zero while the point projects inside the rectangle on this axis, otherwise the overshoot
        // past the nearer edge.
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
                // The exact comparison works because wall_value is set from the same constants as
                // the room corners. A value off by one rounding step would leave the wall without
                // its hole.
                if (b.wall_axis == axis && b.wall_value == value)
                    f.holes.emplace_back(b.box.min(), b.box.max());
            }
            faces.push_back(f);
        }
    }
    for (const wall_box& b : scene.boxes) {
        for (int axis = 0; axis < 3; ++axis) {
            for (const double value : { b.box.min()[axis], b.box.max()[axis] }) {
                // Drops the back face that lies in the wall, since no ray can reach it. This too
                // compares exactly, so the box corner must equal wall_value.
                if (axis == b.wall_axis && value == b.wall_value)
                    continue;
                faces.push_back({ axis, value, b.box.min(), b.box.max(), {} });
            }
        }
    }
    return faces;
}

} // namespace

// Finds the nearest exit through the room's six planes, then lets each box replace it if the ray
// enters that box sooner. The range is a multiple of d, so it is in metres just for a unit
// direction such as scan_grid::direction returns.
room_hit cast_ray(const room_scene& scene, const Eigen::Vector3d& d)
{
    const Eigen::Vector3d roomLo(-room_half_x, -room_half_y, room_floor);
    const Eigen::Vector3d roomHi(room_half_x, room_half_y, room_ceiling);
    room_hit hit;
    hit.range = std::numeric_limits<double>::infinity();
    int hitAxis = 0;
    for (int a = 0; a < 3; ++a) {
        // From inside the room, each axis can be left through one plane alone, chosen by the sign
        // of d. For d = (0.6, -0.8, 0) x gives 3 / 0.6 = 5 and y gives -3 / -0.8 = 3.75, so the
        // wall y = -3 is hit. A zero component yields the current range and fails the strict
        // comparison.
        const double t = d[a] > 0 ? roomHi[a] / d[a] : d[a] < 0 ? roomLo[a] / d[a] : hit.range;
        if (t < hit.range) {
            hit.range = t;
            hitAxis = a;
        }
    }
    // Slab test: the ray is inside the box between the latest entry and the earliest exit over the
    // three axes. For d = (1, -0.2, 0) and a box x 2.75..3, y -1.3..-0.3, z -0.4..0.4, x gives
    // 2.75..3 and y 1.5..6.5, so it enters at 2.75 through the x face, ahead of the wall at 3.
    for (std::size_t i = 0; i < scene.boxes.size(); ++i) {
        const Eigen::AlignedBox3d& box = scene.boxes[i].box;
        double enter = 0;
        int enterAxis = -1;
        double leave = std::numeric_limits<double>::infinity();
        bool missed = false;
        for (int a = 0; a < 3 && !missed; ++a) {
            // A ray parallel to this slab never crosses its planes, so it misses unless the origin
            // already lies between them. This also avoids dividing by zero.
            if (d[a] == 0) {
                missed = 0 < box.min()[a] || 0 > box.max()[a];
                continue;
            }
            double t0 = box.min()[a] / d[a];
            double t1 = box.max()[a] / d[a];
            // A negative component meets the max plane first, so the two are put in order of
            // travel.
            if (t0 > t1)
                std::swap(t0, t1);
            if (t0 > enter) {
                enter = t0;
                enterAxis = a;
            }
            leave = std::min(leave, t1);
            // Boxes behind the scanner also end here: their exit is negative while enter starts at
            // 0.
            missed = enter > leave;
        }
        // enterAxis stays -1 when the origin is inside the box, and such a box is passed over.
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

namespace {
constexpr double degree = 3.141592653589793 / 180.0;
}

Eigen::Vector3d scan_grid::direction(int column, int row) const
{
    // Azimuth falls as the column grows. With the default angles and 151 columns the step is 1°,
    // so column 30 looks along 90°, towards the wall y = 3. Adding first_column gives a window
    // exactly the rays of the full grid.
    const double azimuth = azimuth_first * degree - step() * (first_column + column);
    const double elevation = elevation_first * degree - row_step() * (first_row + row);
    return { std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation) };
}

double scan_grid::step() const
{
    // The span runs from the first to the last column, which is one gap fewer than there are
    // columns, so at least two are needed. A window divides by the full width, so cutting it
    // narrower does not change its step.
    return azimuth_span * degree / ((full_width > 0 ? full_width : width) - 1);
}

double scan_grid::row_step() const
{
    return elevation_span * degree / ((full_height > 0 ? full_height : height) - 1);
}

scan_grid scan_grid::panorama(int width, int height, double elevation)
{
    scan_grid grid { width, height };
    grid.azimuth_first = 180;
    // Stops one step short of a full turn, so the last column does not repeat the first. With 360
    // columns the span is 359° and the step 1°, ending at -179°.
    grid.azimuth_span = 360.0 * (width - 1) / width;
    grid.elevation_first = elevation;
    grid.elevation_span = 2 * elevation;
    return grid;
}

scan_grid scan_grid::window(int full_width, int full_height, double azimuth_low, double azimuth_high, double elevation)
{
    // Starts as the full grid, with the full sizes set, so that step() and row_step() give the
    // full grid's steps both here and after width and height shrink.
    scan_grid grid { full_width, full_height, full_width, full_height, 0, 0 };
    // The 120 here and the 35 below repeat the defaults of azimuth_first and elevation_first and
    // must change with them. Rounding goes outwards: with 151 columns, azimuths 10.5..20.5 give
    // columns floor(99.5) = 99 to ceil(109.5) = 110, which cover 10°..21°. The request must
    // overlap the grid, or the width is not positive.
    const int first_column = std::max(0, int(std::floor((120 - azimuth_high) * degree / grid.step())));
    const int last_column = std::min(full_width - 1, int(std::ceil((120 - azimuth_low) * degree / grid.step())));
    const int first_row = std::max(0, int(std::floor((35 - elevation) * degree / grid.row_step())));
    const int last_row = std::min(full_height - 1, int(std::ceil((35 + elevation) * degree / grid.row_step())));
    grid.first_column = first_column;
    grid.first_row = first_row;
    grid.width = last_column - first_column + 1;
    grid.height = last_row - first_row + 1;
    return grid;
}

scene_distance::scene_distance(const room_scene& scene)
    : m_faces(visible_faces(scene))
{ }

// Defined here because the header just declares face, and destroying the vector needs the complete
// type.
scene_distance::~scene_distance() = default;

// Takes the minimum over the faces. It is unsigned and never infinite for a finite point, as the
// room's six faces are present even without boxes.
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
    // Its y range goes from -1.3..-0.3 to 0.3..1.3, so the old and new places do not overlap. The
    // order of the pushes sets the box index reported by cast_ray and counted in measure_changes.
    scene.boxes.push_back({ Eigen::AlignedBox3d(Eigen::Vector3d(2.75, -1.3 + shift, -0.4),
                                Eigen::Vector3d(3.0, -0.3 + shift, 0.4)),
        0, room_half_x });
    scene.boxes.push_back({ Eigen::AlignedBox3d(Eigen::Vector3d(-1.3 + shift, 2.75, -0.4),
                                Eigen::Vector3d(-0.3 + shift, 3.0, 0.4)),
        1, room_half_y });
    return scene;
}

room_scene off_wall_room(bool moved)
{
    room_scene scene;
    // The smaller move is still above the 2 cm limit of measure_changes: the front face goes from
    // x = 2.2 to 2.15, while the other box's goes to 1.7.
    const double a = moved ? 0.05 : 0.0;
    const double b = moved ? 0.5 : 0.0;
    scene.boxes.push_back({ Eigen::AlignedBox3d(Eigen::Vector3d(2.2 - a, -1.1, -0.4), Eigen::Vector3d(3.0 - a, -0.3, 0.4)),
        0, room_half_x });
    scene.boxes.push_back({ Eigen::AlignedBox3d(Eigen::Vector3d(2.2 - b, 0.3, -0.4), Eigen::Vector3d(3.0 - b, 1.1, 0.4)),
        0, room_half_x });
    return scene;
}

room_scan scan_room(const room_scene& scene, int width, int height, double noise, std::uint32_t seed)
{
    return scan_room(scene, scan_grid { width, height }, noise, seed);
}

// Noise is drawn cell by cell in row-major order from a generator seeded here, so the same grid,
// noise and seed repeat the same cloud within one standard library.
room_scan scan_room(const room_scene& scene, const scan_grid& grid, double noise, std::uint32_t seed)
{
    const int width = grid.width;
    const int height = grid.height;
    room_scan scan;
    scan.cloud = std::make_unique<GridPointCloud>();
    scan.cloud->resize(width, height);
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    scan.clean.resize(n);
    scan.box.resize(n);
    scan.footprint.resize(n);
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
            // range² · the cell's solid angle / cosine of the incidence.
            const double cosine = std::max(1e-3, std::abs(d.dot(hit.normal)));
            // For a unit d the square root is the cosine of the elevation, which narrows cells
            // away from the horizon. Straight at a wall 3 m away with 1° steps this is 9 *
            // 0.01745², about 0.0027 m². The lower bound on the cosine keeps grazing cells finite.
            scan.footprint[i] = static_cast<float>(hit.range * hit.range * std::sqrt(std::max(0.0, 1.0 - d.z() * d.z()))
                * grid.step() * grid.row_step() / cosine);
            // Noise moves the point along its ray alone, so the cell keeps its direction and its
            // truth values stay valid.
            const Eigen::Vector3d noisy = (hit.range + (noise > 0 ? rangeNoise(random) : 0.0)) * d;
            for (int c = 0; c < 3; ++c)
                xyz[3 * i + c] = static_cast<float>(noisy[c]);
            scan.cloud->setPointStatus(static_cast<std::uint32_t>(i), Model::PointStatus { Model::VALID });
        }
    }
    // Comes after the loop because the count depends on the statuses and the box on the
    // coordinates written there.
    scan.cloud->recompute_num_valid_points();
    scan.cloud->computeBoundingBox();
    return scan;
}

// The path lies in a QTemporaryDir, so the files disappear with the cloud_folder.
QString cloud_folder::path_for(const QString& name) const
{
    return m_dir.filePath(name + QStringLiteral(".rgp"));
}

bool cloud_folder::save(GridPointCloud& cloud, const QString& name)
{
    // Sets the path that the later save calls on this cloud and add_inspection rely on, so this
    // method has to run before the other two.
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
    // The inspection gets paths, not clouds, so both must have been saved with their current data
    // first.
    c2c.set_inspection_parameters({ inspecting.getFilePath(), reference_path, 6 });
    const auto start = std::chrono::steady_clock::now();
    try {
        c2c.process();
    } catch (const QString&) {
        return false;
    }
    inspection_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The layer needs one value per point, so a map of another size is refused before the cloud is
    // touched.
    if (c2c.distance_map().size() != inspecting.getNumPoints())
        return false;
    add_float_layer(inspecting, layer, c2c.distance_map());
    return inspecting.save(true);
}

// Defined where GridPointCloudItem is complete, as its unique_ptr needs. Members are destroyed in
// reverse order, so the item goes before the folder that holds its files.
scan_pair::~scan_pair() = default;

std::unique_ptr<scan_pair> make_scan_pair(const room_scene& before, const room_scene& after, const scan_grid& grid,
    double noise, double reference_noise)
{
    auto pair = std::make_unique<scan_pair>();
    pair->grid = grid;
    // The two scans use different seeds, so their range noise is independent and does not cancel
    // in the comparison.
    room_scan reference = scan_room(before, grid, reference_noise, 1);
    pair->after = scan_room(after, grid, noise, 2);
    // The order matters: save sets each path, and the reference must have its normals on disk
    // before the inspection. The first failure skips the rest and returns null.
    if (!pair->folder.save(*reference.cloud, QStringLiteral("before"))
        || !pair->folder.add_normals_and_radius(*reference.cloud)
        || !pair->folder.save(*pair->after.cloud, QStringLiteral("after"))
        || !pair->folder.add_normals_and_radius(*pair->after.cloud)
        || !pair->folder.add_inspection(*pair->after.cloud, reference.cloud->getFilePath(), inspection_layer))
        return nullptr;
    reference = {};
    // From here on pair->after.cloud is null, while clean, box and footprint stay for
    // measure_changes.
    pair->after.cloud.reset();
    GridPointCloud* stored = GridPointCloud::load_from_xml_file(pair->folder.path_for(QStringLiteral("after")));
    if (!stored)
        return nullptr;
    stored->unload();
    pair->item = std::make_unique<GridPointCloudItem>(stored);
    return pair;
}

change_figures measure_changes(const room_scene& before, const scan_pair& pair, const std::vector<bool>& flagged)
{
    change_figures f;
    std::size_t boxes = 0;
    // Counts boxes by the highest index that was hit, with -1 for the room giving 0. Later boxes
    // that no cell hit get no entry in the figures.
    for (const int b : pair.after.box)
        boxes = std::max<std::size_t>(boxes, std::size_t(b + 1));
    f.box_changed.assign(boxes, 0);
    f.box_found.assign(boxes, 0);
    const scene_distance distance(before);
    const scan_grid& grid = pair.grid;
    for (int row = 0; row < grid.height; ++row) {
        for (int column = 0; column < grid.width; ++column) {
            const std::size_t i = std::size_t(row) * std::size_t(grid.width) + std::size_t(column);
            const Eigen::Vector3d& point = pair.after.clean[i];
            // Wall uncovered by a moved box counts as changed too. In two_box_room the point (3,
            // -0.8, 0) lies in the old hole, 0.4 from its rim and 0.25 from the old front face, so
            // its distance is 0.25.
            const bool changed = distance(point) > 0.02;
            // Cells beyond the end of a shorter flag vector count as not flagged.
            const bool on = i < flagged.size() && flagged[i];
            const double area = pair.after.footprint[i];
            if (changed)
                f.changed_area += area;
            if (on) {
                ++f.flagged;
                f.flagged_area += area;
                if (changed)
                    f.flagged_changed_area += area;
            }
            const int b = pair.after.box[i];
            // Changed room cells, such as uncovered wall, have b = -1 and enter the areas but not
            // the counts per box.
            if (changed && b >= 0) {
                ++f.box_changed[std::size_t(b)];
                f.box_found[std::size_t(b)] += on;
            }
        }
    }
    return f;
}

// An unset function in layers leaves its default: radius 0.01, inspection 0, no cell hidden.
// Hidden cells still get coordinates and layer values.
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
            // Row 0 is at the top, so y falls with the row: column 3, row 2 lies at (0.03, -0.02,
            // 0).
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
    // Values are stored per channel, so a three-channel layer on 100 points takes 300 of them.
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
    // Removing the old layer first makes this a replacement, so the same name can be written
    // again. Pass one value per point: the layer is sized by the vector, not by the cloud.
    cloud.removeColor(name);
    auto* layer = new ColorType(name, QStringLiteral("1f"));
    layer->allocateData(static_cast<std::uint32_t>(values.size()));
    std::copy(values.begin(), values.end(), static_cast<float*>(layer->readData()));
    cloud.addColor(layer);
    return layer;
}

} // namespace change_test
