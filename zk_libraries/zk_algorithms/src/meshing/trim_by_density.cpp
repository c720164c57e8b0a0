/*
 * Cuts the triangles of sub-mesh 0 where the per-vertex density crosses the trim value and keeps
 * the denser side. Triangles become polygons that index one shared vertex array, are sorted or
 * split into an above and a below list, and small pieces beside the cut may change sides. What is
 * left above is triangulated and written back into the same mesh. Vertices are only appended to
 * the shared array until the final renumbering, so the indices in the polygons stay valid through
 * all stages.
 */
#include "meshing/trim_by_density.hpp"

#include "meshing/poisson_input.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace zk::meshing {

namespace {

// Holds the attributes together so that a cut vertex gets them from a single interpolation.
// Colours are kept in the range 0 to 1, and value is the density.
struct trim_vertex
{
    float position[3];
    float normal[3];
    float color[3];
    float value;
};

using polygon = std::vector<std::uint32_t>;

// Edges are keyed by their unordered end vertices: the two triangles beside an edge walk it in
// opposite directions and must still share its cut vertex and join one component.
std::uint64_t edge_key(std::uint32_t a, std::uint32_t b)
{
    if (a > b)
        std::swap(a, b);
    // The smaller index goes into the high half, so (7, 3) and (3, 7) give the same key.
    return (std::uint64_t(a) << 32) | b;
}

// Finds the point on the edge where the density equals level. With densities 2 and 6 and level 3,
// t is (2 - 3) / (2 - 6) = 0.25, and the mixed density is 3 again. Equal densities would divide by
// zero and use the middle instead. Mixed normals are not brought back to unit length.
trim_vertex interpolate(const trim_vertex& a, const trim_vertex& b, float level)
{
    trim_vertex v;
    const auto mix = [](float x, float y, float t) { return x * (1.0f - t) + y * t; };
    const float t = a.value != b.value ? (a.value - level) / (a.value - b.value) : 0.5f;
    for (int k = 0; k < 3; ++k) {
        v.position[k] = mix(a.position[k], b.position[k], t);
        v.normal[k] = mix(a.normal[k], b.normal[k], t);
        v.color[k] = mix(a.color[k], b.color[k], t);
    }
    v.value = mix(a.value, b.value, t);
    return v;
}

// In single precision, as the colours were divided: b / 255 x 255 gives back every byte b.
unsigned char colour_byte(float c)
{
    const float v = c * 255.0f;
    // Clamping comes before the cast, because converting an out-of-range float to an integer is
    // undefined.
    return static_cast<unsigned char>(v <= 0.0f ? 0 : (v >= 255.0f ? 255 : static_cast<int>(v)));
}

// Uses dot products instead of a cross product: for perpendicular legs 3 and 4 it gives 9 * 16 / 4
// = 36, the square of area 6. Rounding can push the result of a thin triangle slightly below zero,
// so clamp it before taking a root.
double squared_area(const trim_vertex& a, const trim_vertex& b, const trim_vertex& c)
{
    double u[3], w[3];
    for (int k = 0; k < 3; ++k) {
        u[k] = double(b.position[k]) - a.position[k];
        w[k] = double(c.position[k]) - a.position[k];
    }
    const double uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
    const double ww = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
    const double uw = u[0] * w[0] + u[1] * w[1] + u[2] * w[2];
    return (uu * ww - uw * uw) / 4.0;
}

double triangle_area(const double* a, const double* b, const double* c)
{
    double u[3], w[3];
    for (int k = 0; k < 3; ++k) {
        u[k] = b[k] - a[k];
        w[k] = c[k] - a[k];
    }
    const double x = u[1] * w[2] - u[2] * w[1], y = u[2] * w[0] - u[0] * w[2], z = u[0] * w[1] - u[1] * w[0];
    return 0.5 * std::sqrt(x * x + y * y + z * z);
}

// Polygons with more than three corners are summed as a fan around the mean of their corners,
// which is exact for flat convex ones. A unit square gives four triangles of 0.25 each.
double polygon_area(const polygon& p, const std::vector<trim_vertex>& vs)
{
    if (p.size() < 3)
        return 0.0;
    const auto at = [&](std::uint32_t i, double* out) {
        for (int k = 0; k < 3; ++k)
            out[k] = vs[i].position[k];
    };
    double a[3], b[3], c[3];
    if (p.size() == 3) {
        at(p[0], a);
        at(p[1], b);
        at(p[2], c);
        return triangle_area(a, b, c);
    }
    double centre[3] = { 0, 0, 0 };
    for (const auto i : p)
        for (int k = 0; k < 3; ++k)
            centre[k] += vs[i].position[k];
    for (auto& c : centre)
        c /= double(p.size());
    double area = 0;
    for (std::size_t j = 0; j < p.size(); ++j) {
        at(p[j], a);
        at(p[(j + 1) % p.size()], b);
        area += triangle_area(a, b, centre);
    }
    return area;
}

// Union-find over polygon indices; an element that is its own parent is the root of its set.
struct disjoint_sets
{
    std::vector<std::size_t> parent;
    explicit disjoint_sets(std::size_t n)
        : parent(n)
    {
        std::iota(parent.begin(), parent.end(), std::size_t(0));
    }
    std::size_t find(std::size_t i)
    {
        // Each step links an element to its grandparent, which shortens the chains for later
        // lookups.
        while (parent[i] != i)
            i = parent[i] = parent[parent[i]];
        return i;
    }
    void join(std::size_t a, std::size_t b) { parent[find(a)] = find(b); }
};

struct component_info
{
    double area = 0;
    bool touches_cut = false;
};

// Per polygon of one list, its component's root, and per root the component's area and flag.
std::vector<std::size_t> components(const std::vector<polygon>& list, const std::vector<char>& flags,
    const std::vector<trim_vertex>& vs, std::unordered_map<std::size_t, component_info>& info)
{
    disjoint_sets sets(list.size());
    std::unordered_map<std::uint64_t, std::size_t> first_owner;
    for (std::size_t p = 0; p < list.size(); ++p)
        for (std::size_t j = 0; j < list[p].size(); ++j) {
            const auto key = edge_key(list[p][j], list[p][(j + 1) % list[p].size()]);
            // The first polygon seen on an edge is remembered, and later ones with the same edge
            // are joined to it. Polygons that touch only at a corner stay in separate components.
            const auto [it, inserted] = first_owner.emplace(key, p);
            if (!inserted)
                sets.join(p, it->second);
        }
    std::vector<std::size_t> root(list.size());
    // Roots are read only after all joins, since a join can still change the root of an earlier
    // polygon.
    for (std::size_t p = 0; p < list.size(); ++p) {
        root[p] = sets.find(p);
        auto& c = info[root[p]];
        c.area += polygon_area(list[p], vs);
        // One cut polygon is enough to flag its whole component.
        c.touches_cut = c.touches_cut || flags[p] != 0;
    }
    return root;
}

// Minimal-area triangulation of a polygon over its own corners, appended to out.
void triangulate(const polygon& p, const std::vector<trim_vertex>& vs, std::vector<polygon>& out)
{
    const std::size_t n = p.size();
    if (n < 3)
        return;
    if (n == 3) {
        out.push_back(p);
        return;
    }
    const auto sq = [&](std::size_t a, std::size_t b, std::size_t c) { return squared_area(vs[p[a]], vs[p[b]], vs[p[c]]); };
    if (n == 4) {
        // The two diagonals are compared by the sum of squared areas, which saves the roots. On a
        // tie the diagonal from corner 0 to corner 2 is taken.
        if (sq(0, 1, 2) + sq(2, 3, 0) > sq(0, 1, 3) + sq(3, 1, 2)) {
            out.push_back({ p[0], p[1], p[3] });
            out.push_back({ p[3], p[1], p[2] });
        } else {
            out.push_back({ p[0], p[1], p[2] });
            out.push_back({ p[2], p[3], p[0] });
        }
        return;
    }
    // cost at (i, j) is the smallest area that fills the corners i to j, and split is the corner
    // that achieves it. Neighbouring corners enclose nothing and keep cost 0.
    std::vector<double> cost(n * n, 0.0);
    std::vector<std::size_t> split(n * n, 0);
    // Shorter ranges are solved first, because a range is built from two shorter ones and the
    // triangle between them.
    for (std::size_t len = 2; len < n; ++len)
        for (std::size_t i = 0; i + len < n; ++i) {
            const std::size_t j = i + len;
            double best = std::numeric_limits<double>::infinity();
            for (std::size_t k = i + 1; k < j; ++k) {
                const double c = cost[i * n + k] + cost[k * n + j] + std::sqrt(std::max(0.0, sq(i, k, j)));
                if (c < best) {
                    best = c;
                    split[i * n + j] = k;
                }
            }
            cost[i * n + j] = best;
        }
    // Replays the stored splits from the full range with an explicit stack; five corners yield
    // three triangles.
    std::vector<std::pair<std::size_t, std::size_t>> ranges { { 0, n - 1 } };
    while (!ranges.empty()) {
        const auto [i, j] = ranges.back();
        ranges.pop_back();
        if (j - i < 2)
            continue;
        const std::size_t k = split[i * n + j];
        out.push_back({ p[i], p[k], p[j] });
        ranges.emplace_back(i, k);
        ranges.emplace_back(k, j);
    }
}

} // namespace

// Takes over the mesh, edits it in place and returns the same object. It needs a sub-mesh 0 and at
// least one density per vertex. If no density lies above the trim value and no island is moved up,
// the sub-mesh ends up empty.
tl::expected<std::unique_ptr<TriangleMeshes>, std::error_code> trim_by_density(
    std::pair<std::unique_ptr<TriangleMeshes>, std::vector<float>>&& extracted,
    const poisson_mesher::parameters& params)
{
    std::unique_ptr<TriangleMeshes> meshes = std::move(extracted.first);
    const std::vector<float>& values = extracted.second;
    IndexedMesh* mesh = meshes->mesh(0);
    auto& positions = mesh->getRawVertexes();
    auto& triangles = mesh->getTriangleVertexes();
    auto& normals = mesh->getRawNormals();
    auto& colours = mesh->getVertexColors();
    const bool has_normals = !normals.empty();
    const bool has_colours = !colours.empty();
    const float level = params.trim_value;

    std::vector<trim_vertex> vs(positions.size());
    for (std::size_t i = 0; i < vs.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            vs[i].position[k] = positions[i][k];
            vs[i].normal[k] = has_normals && i < normals.size() ? normals[i][k] : 0.0f;
        }
        // A vertex beyond the end of the colour list gets a default colour, as one without a
        // normal gets a zero normal, so short lists are not read past their end.
        const auto c = has_colours && i < colours.size() ? colours[i] : zk::color_rgb<unsigned char>();
        vs[i].color[0] = c.r / 255.0f;
        vs[i].color[1] = c.g / 255.0f;
        vs[i].color[2] = c.b / 255.0f;
        vs[i].value = values[i];
    }
    std::vector<polygon> polygons;
    polygons.reserve(triangles.size());
    for (const auto& t : triangles)
        polygons.push_back({ t[0], t[1], t[2] });

    for (std::int32_t pass = 0; pass < params.smoothing_iterations; ++pass) {
        // The sums are built completely from the old densities before one is changed, so the
        // vertex order has no influence. In a single triangle with densities 1, 2 and 6, each
        // corner becomes 3.
        std::vector<float> count(vs.size(), 0.0f), sum(vs.size(), 0.0f);
        for (const auto& p : polygons)
            for (std::size_t j = 0; j < p.size(); ++j) {
                const auto a = p[j], b = p[(j + 1) % p.size()];
                // Edges are counted per triangle, so a neighbour across an edge shared by two
                // triangles weighs twice, while the vertex's own density weighs once.
                count[a] += 1;
                count[b] += 1;
                sum[a] += vs[b].value;
                sum[b] += vs[a].value;
            }
        for (std::size_t i = 0; i < vs.size(); ++i)
            vs[i].value = (sum[i] + vs[i].value) / (count[i] + 1);
    }

    std::vector<polygon> above, below;
    std::vector<char> above_cut, below_cut;
    std::unordered_map<std::uint64_t, std::uint32_t> cut_vertices;
    // Gives the one cut vertex of an edge, made on first request. The triangles on both sides get
    // the same index, which keeps the cut free of gaps and lets components find shared edges.
    const auto cut = [&](std::uint32_t a, std::uint32_t b) {
        const auto [it, inserted] = cut_vertices.emplace(edge_key(a, b), 0u);
        if (inserted) {
            it->second = static_cast<std::uint32_t>(vs.size());
            vs.push_back(interpolate(vs[a], vs[b], level));
        }
        return it->second;
    };
    for (const auto& p : polygons) {
        const std::size_t n = p.size();
        std::size_t up = 0;
        // A density equal to the level counts as below, and is_up uses the same test. If the two
        // differed, the search for the start corner could fail to end.
        for (const auto i : p)
            up += vs[i].value > level ? 1 : 0;
        if (up == n || up == 0) {
            (up == n ? above : below).push_back(p);
            (up == n ? above_cut : below_cut).push_back(0);
            continue;
        }
        const auto is_up = [&](std::size_t j) { return vs[p[j % n]].value > level; };
        std::size_t s = 0;
        // Looks for a corner that is up and follows one that is down; a mixed polygon has one.
        // Adding n - 1 instead of subtracting 1 avoids going below zero at corner 0.
        while (!(is_up(s) && !is_up(s + n - 1)))
            ++s;
        // Starting at a crossing means no piece is split over the end of the walk. For a triangle
        // A, B, C with only B up, the walk starts at B and gives the piece AB, B, BC above and BC,
        // C, A, AB below, where AB and BC are cut vertices.
        polygon piece { cut(p[(s + n - 1) % n], p[s]) };
        bool to_above = true;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t j = (s + i) % n, next = (s + i + 1) % n;
            piece.push_back(p[j]);
            if (is_up(j) != is_up(next)) {
                const auto cv = cut(p[j], p[next]);
                piece.push_back(cv);
                (to_above ? above : below).push_back(std::move(piece));
                (to_above ? above_cut : below_cut).push_back(1);
                to_above = !to_above;
                // The next piece starts at the cut vertex that closed this one. After the last
                // crossing just that vertex remains, and it is dropped.
                piece = polygon { cv };
            }
        }
    }

    // Small islands on either side move to the other: low ones are kept and fill holes, high ones
    // are removed. A ratio of 0 or less turns this off.
    if (params.island_area_ratio > 0) {
        std::unordered_map<std::size_t, component_info> above_info, below_info;
        const auto above_root = components(above, above_cut, vs, above_info);
        const auto below_root = components(below, below_cut, vs, below_info);
        double total = 0;
        for (const auto& [r, c] : above_info)
            total += c.area;
        for (const auto& [r, c] : below_info)
            total += c.area;
        // The limit is relative to the area of both sides together: a ratio of 0.01 on an area of
        // 50 moves components smaller than 0.5.
        const double limit = double(params.island_area_ratio) * total;
        // A component that the cut did not touch was separate from the start and stays on its
        // side, however small it is.
        const auto moves = [&](const component_info& c) { return c.touches_cut && c.area < limit; };
        std::vector<polygon> new_above, new_below;
        // Both lists are sorted by the components found before the exchange, so a moved island
        // does not influence the decision on another.
        for (std::size_t p = 0; p < above.size(); ++p)
            (moves(above_info[above_root[p]]) ? new_below : new_above).push_back(std::move(above[p]));
        for (std::size_t p = 0; p < below.size(); ++p)
            (moves(below_info[below_root[p]]) ? new_above : new_below).push_back(std::move(below[p]));
        above = std::move(new_above);
    }
    below.clear();

    std::vector<polygon> kept;
    kept.reserve(above.size());
    for (const auto& p : above)
        triangulate(p, vs, kept);

    // The largest value marks a vertex that no kept triangle uses, and 0 marks a used one until
    // its final number is given. If 1, 3 and 4 are used, they become 0, 1 and 2.
    std::vector<std::uint32_t> renumber(vs.size(), std::numeric_limits<std::uint32_t>::max());
    for (const auto& p : kept)
        for (const auto i : p)
            renumber[i] = 0;
    std::uint32_t next = 0;
    for (auto& r : renumber)
        if (r == 0)
            r = next++;

    // The mesh arrays can be overwritten here because the old data was copied into vs at the
    // start.
    positions.assign(next, Eigen::Vector3f::Zero());
    if (has_normals)
        normals.assign(next, Eigen::Vector3f::Zero());
    else
        normals.clear();
    if (has_colours)
        colours.assign(next, zk::color_rgb<unsigned char>());
    for (std::size_t i = 0; i < vs.size(); ++i) {
        if (renumber[i] == std::numeric_limits<std::uint32_t>::max())
            continue;
        const auto o = renumber[i];
        positions[o] = Eigen::Vector3f(vs[i].position[0], vs[i].position[1], vs[i].position[2]);
        if (has_normals)
            normals[o] = Eigen::Vector3f(vs[i].normal[0], vs[i].normal[1], vs[i].normal[2]);
        if (has_colours)
            colours[o] = { colour_byte(vs[i].color[0]), colour_byte(vs[i].color[1]), colour_byte(vs[i].color[2]) };
    }
    triangles.clear();
    triangles.reserve(kept.size());
    for (const auto& p : kept) {
        IndexedTriangleVertexes t;
        // Three corners suffice, since triangulate puts only triangles into kept.
        for (int k = 0; k < 3; ++k)
            t.v[k] = renumber[p[k]];
        triangles.push_back(t);
    }
    return meshes;
}

} // namespace zk::meshing
