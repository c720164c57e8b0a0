#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <array>
#include <cstdint>
#include <memory>

class Camera;
class GridPointCloud;
class SphereCamera;

namespace zk::algorithms {

// Repairs a grid rendered by a perspective camera (points in the camera's eye frame, a "Depth" of
// one float and a "Color RGB" of three bytes per pixel): pass after pass, empty pixels enclosed by
// data are filled from their nearest neighbours, then pixels of a farther surface seen through gaps
// of a nearer one are replaced by the nearer surface; "Inclination" is computed when missing. At
// most max_passes passes of each kind, at least one. A grid or camera it cannot work with (not
// perspective, another size, missing or mistyped layers, depths outside the near and far planes,
// fewer than 100 valid points) is left as it was, with a warning.
ZK_ALGORITHMS_EXPORT void fill_depth(GridPointCloud* grid, Camera* camera, std::uint64_t max_passes);

using cube_faces = std::array<std::unique_ptr<GridPointCloud>, 6>;

// Joins six square cube faces (as large as face 0, "Color RGB" as layer 0 and "Depth" as layer 1)
// into a width x height equirectangular grid over the polar angles theta0 .. theta1 and the
// azimuths phi0 .. phi1 (radians); each pixel takes the face pixel its direction hits, its point
// turned into the frame of face 0. Null, with a warning, for faces it cannot read or a size that is
// not positive.
ZK_ALGORITHMS_EXPORT std::unique_ptr<GridPointCloud> cube_to_equi(
    const cube_faces& faces, int width, int height, double theta0, double theta1, double phi0, double phi1);
// The same with the size and the angular limits of the sphere camera's projection.
ZK_ALGORITHMS_EXPORT std::unique_ptr<GridPointCloud> cube_to_equi(const cube_faces& faces, SphereCamera* camera);

} // namespace zk::algorithms
