#pragma once
// Generated grid scans for the change-detection tests: a room with boxes on its walls scanned from
// its centre, and small flat grids whose layers the tests choose.
#include <W5Core/GridPointCloud.h>
#include <W5Db/Items/ModelItems.h>

#include <Eigen/Geometry>

#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class GridPointCloudItem;

namespace change_test {

// The name of the inspection layers the tests write.
inline const QString inspection_layer = QStringLiteral("Distance");

// A box standing against one wall of the room: its back face lies in the wall.
struct wall_box
{
    Eigen::AlignedBox3d box;
    int wall_axis = 0;      // 0: a wall x = const, 1: a wall y = const
    double wall_value = 0;  // that constant
};

// Room x, y in [-3, 3], z in [-1.5, 1.5]; the scanner at the origin.
struct room_scene
{
    std::vector<wall_box> boxes;
};

// The room of the tests with its two boxes, before (moved = false) and after they moved along their
// walls.
room_scene two_box_room(bool moved);

// A room with two boxes of 0.8 m against the wall x = 3; after the move (moved = true) box A stands
// 5 cm and box B 50 cm off the wall, towards the scanner.
room_scene off_wall_room(bool moved);

// What a ray from the scanner meets first.
struct room_hit
{
    double range = 0;
    Eigen::Vector3d normal; // of the surface met, facing the scanner
    int box = -1;           // index of the box met, -1 for the room itself
};
room_hit cast_ray(const room_scene& scene, const Eigen::Vector3d& direction);

// The scan directions: width × height cells over azimuth [-30°, 120°] and elevation [-35°, 35°],
// row 0 at the top (the angles are fields: `panorama` makes a grid all the way round).
// A grid may be a window of a larger one: its cells are the full grid's cells from (first_column,
// first_row) on, at the full grid's angular steps (full sizes of 0 mean the grid itself).
struct scan_grid
{
    int width = 0;
    int height = 0;
    int full_width = 0;
    int full_height = 0;
    int first_column = 0;
    int first_row = 0;
    // Azimuth and elevation of the first column and row, and the spans to the last ones, degrees.
    double azimuth_first = 120;
    double azimuth_span = 150;
    double elevation_first = 35;
    double elevation_span = 70;
    Eigen::Vector3d direction(int column, int row) const;
    // Angle between neighbouring directions, radians.
    double step() const;
    // Angle between neighbouring rows, radians.
    double row_step() const;
    // The window of a full_width × full_height grid that covers azimuths [azimuth_low, azimuth_high]
    // and elevations [-elevation, elevation], degrees.
    static scan_grid window(int full_width, int full_height, double azimuth_low, double azimuth_high, double elevation);
    // width × height cells all the way round (no column repeated) over elevations [-elevation, elevation].
    static scan_grid panorama(int width, int height, double elevation);
};

// Distances to the surfaces that a scene shows: the room's walls, floor and ceiling where no box
// stands against them, and the faces of its boxes that are not against a wall.
class scene_distance
{
public:
    explicit scene_distance(const room_scene& scene);
    ~scene_distance();
    // For a point inside the room.
    double operator()(const Eigen::Vector3d& point) const;

    struct face;

private:
    std::vector<face> m_faces;
};

struct room_scan
{
    std::unique_ptr<GridPointCloud> cloud;
    std::vector<Eigen::Vector3d> clean;  // noise-free hit of each cell
    std::vector<int> box;                // index of the box hit, -1 for the room itself
    std::vector<float> footprint;        // m², the surface a cell covers
};

// A grid scan of the scan_grid's cells with Gaussian range noise of the given standard deviation
// (metres).
room_scan scan_room(const room_scene& scene, int width, int height, double noise, std::uint32_t seed);
room_scan scan_room(const room_scene& scene, const scan_grid& grid, double noise, std::uint32_t seed);


// A folder of saved clouds; every cloud it writes is read back from its files.
class cloud_folder
{
public:
    QString path_for(const QString& name) const;
    // Saves the cloud under the name (".rgp" added); false on failure.
    bool save(GridPointCloud& cloud, const QString& name);
    // "Inclination" by the project's normal estimation (towards the scanner) and "Radius" by its
    // point radius filter, saved with the cloud.
    bool add_normals_and_radius(GridPointCloud& cloud);
    // The cloud-to-cloud inspection of `inspecting` against `reference` (both saved, the reference
    // with normals) written as the 1-float layer `layer` of `inspecting`, saved.
    bool add_inspection(GridPointCloud& inspecting, const QString& reference_path, const QString& layer);
    // Seconds the last inspection took (reading both clouds included, saving not).
    double inspection_seconds = 0;

private:
    QTemporaryDir m_dir;
};

// Two scans of a room, each with range noise of its own: `before` is the reference, `after` the cloud whose
// inspection layer (`inspection_layer`) is its cloud-to-cloud inspection against `before`, both
// with the project's normals and radii; the item holds `after` as read back from its files.
struct scan_pair
{
    cloud_folder folder;
    scan_grid grid;
    room_scan after;
    std::unique_ptr<GridPointCloudItem> item;
    ~scan_pair();
};
std::unique_ptr<scan_pair> make_scan_pair(const room_scene& before, const room_scene& after, const scan_grid& grid,
    double noise, double reference_noise);

// How a change map of `pair` (one flag per cell of its after scan) meets the truth: a cell changed
// when its noise-free point lies farther than 2 cm from every surface of `before`.
struct change_figures
{
    std::vector<std::size_t> box_changed; // changed cells of each box
    std::vector<std::size_t> box_found;   // of them, flagged
    double changed_area = 0;              // m², footprint of the changed cells
    double flagged_area = 0;              // m², footprint of the flagged cells
    double flagged_changed_area = 0;      // m², of the flagged cells that changed
    std::size_t flagged = 0;
    double found_share(std::size_t box) const { return box_changed[box] ? double(box_found[box]) / double(box_changed[box]) : 1.0; }
    double precision() const { return flagged_area > 0 ? flagged_changed_area / flagged_area : 1.0; }
};
change_figures measure_changes(const room_scene& before, const scan_pair& pair, const std::vector<bool>& flagged);

// A flat grid (z = 0, spacing 1 cm, normals +z) of width × height cells whose layers come from the
// functions of the cell (column, row); cells for which `hidden` is true are INVALID.
struct plane_layers
{
    std::function<float(int, int)> radius;
    std::function<float(int, int)> inspection;
    std::function<bool(int, int)> hidden;
};
std::unique_ptr<GridPointCloud> make_plane(int width, int height, const plane_layers& layers);

// Adds a layer of the type tag whose every component is the value.
ColorType* add_constant_layer(UnstructuredPointCloud& cloud, const QString& name, const QString& tag, float value);
// Adds a 1-float layer from the values.
ColorType* add_float_layer(UnstructuredPointCloud& cloud, const QString& name, const std::vector<float>& values);

} // namespace change_test
