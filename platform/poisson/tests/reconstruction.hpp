#pragma once
// Drives the kit through a whole reconstruction the way the mesher does, on points held in memory.
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace poisson_test {

struct Cloud
{
    std::vector<std::array<double, 3>> points, normals, colours;
    std::vector<double> confidences;
};

struct Settings
{
    int depth = 6;
    float scale = 1.1f;
    float point_weight = 4;
    int iterations = 8;
    bool use_color = false;
    float color_pull = 32;
    bool use_confidence = false;
    float confidence_exponent = 1;
    float confidence_bias = 0;
    bool linear_fit = false;
    int base_depth = 0;
    int full_depth = 5;
    int boundary = 2;
    bool use_double = false;
    bool keep_density = true;
    int v_cycles = 1;
    int cg_depth = 0;
    bool show_residual = false;
    unsigned threads = 0; // 0: every hardware thread
};

struct Mesh
{
    std::vector<std::array<double, 3>> vertices; // in the cloud's coordinates
    std::vector<std::array<unsigned, 3>> triangles;
    std::vector<std::array<double, 3>> colours;
    std::vector<double> densities;
    std::size_t nodes = 0;
    std::vector<std::size_t> nodes_per_depth;
    std::vector<double> residuals; // after each cycle
    std::vector<double> level_residuals;
    double iso_value = 0;
    double cell = 0; // finest cell edge in the cloud's coordinates
    std::array<double, 3> centre {}; // of the unit cube, in the cloud's coordinates
    double edge = 1; // of the unit cube, in the cloud's coordinates
    std::vector<std::pair<std::string, double>> phases; // seconds
};

Mesh reconstruct(const Cloud& cloud, const Settings& settings);

// Checks on a mesh: every edge in exactly two triangles (with opposite directions), Euler characteristic.
struct Topology
{
    bool closed = false;
    bool oriented = false;
    long euler = 0;
};
Topology topology(const Mesh& mesh);

Cloud sphere(std::size_t n, double radius, const std::array<double, 3>& centre);

} // namespace poisson_test
