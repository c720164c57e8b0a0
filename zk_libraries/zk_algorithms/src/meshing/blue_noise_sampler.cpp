/*
 * Turns a triangle mesh into a point cloud with a colour and a normal per point, either by plain
 * area-weighted random sampling or by thinning such a sample until no two points lie closer than a
 * radius. Both public entry points check the request and then run process(), which picks the
 * method, reports failures and turns them into a false return. The thinning path derives a
 * candidate count from the mesh area, draws the candidates, sorts them into a grid of cells and
 * replaces the candidate cloud with the survivors. These steps hand data on through m_result_cloud
 * and m_cells, so their order is fixed. Errors and cancellation travel as thrown QString values.
 */
#include <zk_algorithms/meshing/blue_noise_sampler.hpp>
#include <zk_algorithms/spatial/cell_index.hpp>

#include "algorithms_log.hpp"

#include <W5Core/ColorType.h>
#include <W5Core/ExceptionSafeApp.h>
#include <W5Core/PointCloud.h>
#include <W5Core/TriangleMeshes.h>

#include <zk_utils/release_assert.hpp>

#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

namespace zk::meshing {

namespace {

// Beyond this many candidates the Monte Carlo cloud of mode 1 no longer fits in memory.
constexpr double blue_noise_candidate_limit = 200000000.0;

// The clock is read in whole seconds, so two runs on the same input that are seeded within one
// second draw the same sequence.
std::uint32_t seconds_seed()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

zk::math::cell_index blue_noise_cell_of(const float* p, float q)
{
    // floor rather than a plain cast, which rounds toward zero and would merge the cells on both
    // sides of it. With q = 2, a coordinate of -0.3 becomes -0.6 and lands in cell -1, while 0.3
    // lands in cell 0.
    return { static_cast<std::int32_t>(std::floor(p[0] * q)), static_cast<std::int32_t>(std::floor(p[1] * q)),
        static_cast<std::int32_t>(std::floor(p[2] * q)) };
}

// A cloud of n points with empty "Color" ("3b") and "Inclination" ("3f") layers.
UnstructuredPointCloud* new_sample_cloud(std::uint32_t n, zk::color_rgb<unsigned char>*& colors, float*& normals)
{
    // The cloud and both layers stay in unique_ptr until the allocations have been checked, so the
    // bad_alloc below leaks none of them.
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud->resize(n);
    cloud->getPointStatus();
    auto color = std::make_unique<ColorType>(QStringLiteral("Color"), QStringLiteral("3b"));
    auto inclination = std::make_unique<ColorType>(QStringLiteral("Inclination"), QStringLiteral("3f"));
    if (!color->allocateData(n) || !inclination->allocateData(n))
        throw std::bad_alloc();
    // From here the cloud holds the layers. The two output pointers refer to layer data, so they
    // must not be used after the cloud is deleted; the caller takes over the returned cloud.
    colors = static_cast<zk::color_rgb<unsigned char>*>(cloud->addColor(color.release())->readData());
    normals = static_cast<float*>(cloud->addColor(inclination.release())->readData());
    return cloud.release();
}

} // namespace

// Candidate indexes grouped by cubic cells whose edge is the sampling radius, so two points closer
// than the radius lie in the same cell or in touching ones. The points pointer borrows the
// coordinates of m_result_cloud: the table must be dropped before that cloud is replaced.
struct blue_noise_sampler::spatial_hash_table
{
    std::unordered_map<zk::math::cell_index, std::vector<std::uint32_t>, zk::math::cell_index_hasher> cells;
    const float* points = nullptr;
    double inverse_cell_size = 1.0;
    double squared_radius = 0.0;

    // A list is created together with its first index, so filling the table leaves no empty cell
    // behind. The thinning loop relies on this when it picks from a cell without testing its size.
    void insert_candidate(const zk::math::cell_index& cell, std::uint32_t j)
    {
        auto [it, inserted] = cells.try_emplace(cell);
        it->second.push_back(j);
    }
};

blue_noise_sampler::blue_noise_sampler(QObject* parent)
    : QObject(parent)
{ }

blue_noise_sampler::~blue_noise_sampler()
{
    delete m_result_cloud;
}

void blue_noise_sampler::check_request() const
{
    // The null test has to come first, as the later tests dereference the mesh.
    if (m_parameters.mesh == nullptr)
        throw tr("Input mesh is missing for mesh to cloud conversion.");
    // The normals of a mesh whose arrays are not loaded cannot be valid: it holds no triangle while its
    // count comes from its file.
    if (m_parameters.mesh->getStatus() != Model::Loaded || !m_parameters.mesh->validTriangleNormals())
        throw tr("The input mesh does not have normals.");
    if (m_parameters.sampling_method != 0 && m_parameters.sampling_method != 1)
        throw tr("Unknown sampling method %1.").arg(m_parameters.sampling_method);
    if (m_parameters.mesh->getNumTriangles() == 0)
        throw tr("The input mesh has no triangles.");
    // The count matters for method 0 alone; method 1 overwrites it with its own estimate. A bad
    // radius is not caught here but by the candidate limit in blue_noise_sampling().
    if (m_parameters.sampling_method == 0 && m_parameters.number_of_samples < 0)
        throw tr("The number of samples cannot be negative.");
}

bool blue_noise_sampler::sample_to_cloud()
{
    // Clears a cancel request left from an earlier run, which would otherwise end this one at its
    // first progress step.
    m_cancel_requested = false;
    try {
        check_request();
    } catch (...) {
        ExceptionSafeApp::reportCurrentException(tr("Error during mesh to cloud conversion"));
        return false;
    }
    const bool ok = process();
    // A cloud can be present even when process() failed, for instance a partly filled one after a
    // cancel. The return value, not the pointer, tells whether the result is complete.
    if (m_result_cloud != nullptr) {
        m_result_cloud->setModelView(m_parameters.mesh->getModelView());
        m_result_cloud->computeBoundingBox();
    }
    return ok;
}

bool blue_noise_sampler::sample_to_cloud_and_save(const QString& path)
{
    m_cancel_requested = false;
    try {
        // A path without suffix is saved with the cloud's own suffix: that file must not exist either.
        const bool suffixed = !QFileInfo(path).suffix().isEmpty();
        // Tested before any sampling, so a path that is already taken costs no computing time.
        if (QFileInfo::exists(path)
            || (!suffixed && QFileInfo::exists(path + QLatin1Char('.') + UnstructuredPointCloud().defaultSuffix())))
            throw tr("The output filepath already exists: \"%1\".").arg(path);
        check_request();
        // process() has already reported its own failure, so this returns without throwing and the
        // user gets one message.
        if (!process())
            return false;
        ZK_RELEASE_ASSERT(m_result_cloud != nullptr, zk::utils::assertion_kind::postcondition);
        m_result_cloud->setFilePath(path);
        m_result_cloud->setModelView(m_parameters.mesh->getModelView());
        m_result_cloud->computeBoundingBox();
        if (!m_result_cloud->save(false))
            throw tr("Cannot save result cloud to \"%1\".").arg(path);
        ZK_ALG_LOG_USER(zk::algorithms::detail::log_info, "{}",
            tr("Cloud correctly saved to \"%1\".").arg(path).toStdString());
        // Once saved, the cloud is released. The pointer is cleared as well because the destructor
        // and replace_result() would delete it a second time.
        delete m_result_cloud;
        m_result_cloud = nullptr;
        return true;
    } catch (...) {
        ExceptionSafeApp::reportCurrentException(tr("Error during mesh to cloud conversion"));
        return false;
    }
}

bool blue_noise_sampler::process()
{
    try {
        m_progress_count = 0;
        if (m_parameters.sampling_method == 0) {
            // A pass makes about 100 steps. Plain sampling has one pass and counts a full percent
            // per step; blue noise has three passes and counts a third, so 300 steps show as 99.
            m_progress_step = 1.0f;
            monte_carlo_sampling();
        } else if (m_parameters.sampling_method == 1) {
            m_progress_step = 0.333333f;
            blue_noise_sampling();
        }
        return true;
    } catch (...) {
        // The table points into the cloud, so a run that stops halfway must not leave it behind.
        // Resetting is harmless if no table was built.
        m_cells.reset();
        ExceptionSafeApp::reportCurrentException(tr("Error during mesh to cloud conversion"));
        return false;
    }
}

void blue_noise_sampler::blue_noise_sampling()
{
    using namespace zk::algorithms::detail;
    // The estimate is four candidates per squared radius of surface. An area of 100 with radius
    // 0.5 gives 100 / (0.25 * 0.25) = 1600.
    const float squared_radius = m_parameters.radius * m_parameters.radius;
    // In double: a count beyond the 32-bit range (or from a zero or invalid radius) must be refused,
    // not wrapped.
    const double candidates = std::floor(m_parameters.mesh->computeArea() / (0.25 * double(squared_radius)));
    // Written as a negated comparison so that NaN, which fails any ordering test, also counts as
    // too many.
    const bool too_many = !(candidates <= blue_noise_candidate_limit);
    constexpr double largest = std::numeric_limits<std::int32_t>::max();
    // The request's own sample count is overwritten, clamped to the 32-bit maximum, because
    // monte_carlo_sampling() reads it from there. It changes even when the limit then refuses the
    // run.
    m_parameters.number_of_samples = candidates <= largest ? static_cast<std::int32_t>(candidates)
                                                           : std::numeric_limits<std::int32_t>::max();
    if (too_many)
        throw tr("Too many points required to sample the mesh. Need a less RAM-hungry implementation.");
    ZK_ALG_LOG_USER(log_info, "{}", tr("Blue noise sampler: starting Monte Carlo sampling.").toStdString());
    monte_carlo_sampling();
    ZK_ALG_LOG_USER(log_info, "{}", tr("Blue noise sampler: Monte Carlo sampling done.").toStdString());
    compute_cells();
    ZK_ALG_LOG_USER(log_info, "{}",
        tr("Blue noise sampler: spatial hash table computed. Enforcing blue noise...").toStdString());
    enforce_blue_noise();
    ZK_ALG_LOG_USER(log_info, "{}", tr("Blue noise sampler: enforcement of blue noise property done.").toStdString());
}

void blue_noise_sampler::monte_carlo_sampling()
{
    const TriangleMeshes& mesh = *m_parameters.mesh;
    const auto total_triangles = static_cast<std::size_t>(mesh.getNumTriangles());

    // Cumulative areas: entry k is the area of the triangles before k.
    std::vector<double> areas(total_triangles + 1, 0.0);
    std::size_t walked = 0;
    double sum = 0.0;
    // Triangles are numbered sub-mesh by sub-mesh, in list order. tr_index_2_imesh() undoes
    // exactly this numbering, so the two walks must keep the same order.
    for (int m = 0; m < mesh.getNumMeshes(); ++m) {
        const IndexedMesh* sub = mesh.mesh(m);
        const auto& v = sub->getRawVertexes();
        for (const IndexedTriangleVertexes& t : sub->getTriangleVertexes()) {
            const float a = (v[t[1]] - v[t[0]]).norm();
            const float b = (v[t[2]] - v[t[1]]).norm();
            const float c = (v[t[0]] - v[t[2]]).norm();
            const auto s = static_cast<float>((double(a) + double(b) + double(c)) * 0.5);
            areas[walked++] = sum;
            // Heron's formula. For a sliver, rounding can push the product slightly below zero;
            // without abs the root would be NaN and spoil the running sum for all later triangles.
            sum += static_cast<double>(std::sqrt(std::abs(s * (s - a) * (s - b) * (s - c))));
        }
    }
    ZK_RELEASE_ASSERT(walked == total_triangles, zk::utils::assertion_kind::postcondition);
    areas[total_triangles] = sum;

    const auto samples = static_cast<std::uint32_t>(m_parameters.number_of_samples);
    zk::color_rgb<unsigned char>* colors = nullptr;
    float* normals = nullptr;
    // Frees the previous result, so the coordinate pointer has to be fetched after this call.
    replace_result(new_sample_cloud(samples, colors, normals));
    float* positions = m_result_cloud->points();

    m_random.seed(seconds_seed());
    const Eigen::Vector4f base = mesh.mesh(0)->getColor();
    const zk::color_rgb<unsigned char> default_color { static_cast<unsigned char>(int(base[0] * 255.0f)),
        static_cast<unsigned char>(int(base[1] * 255.0f)), static_cast<unsigned char>(int(base[2] * 255.0f)) };

    // The lower bound of 1 avoids a modulo by zero below 100 samples. With 1000 samples a step is
    // made every 10 points.
    const std::uint32_t interval = std::max<std::uint32_t>(1, samples / 100);
    for (std::uint32_t i = 0; i < samples; ++i) {
        // 53 random bits, as a double in [0, 1).
        const std::uint32_t hi = m_random() >> 5, lo = m_random() >> 6;
        const double u = (double(hi) * 67108864.0 + double(lo)) * (1.0 / 9007199254740992.0);
        const double x = u * sum;
        // Picks a triangle with a chance proportional to its area. For areas 2, 3 and 5 the
        // entries are 0, 2, 5, 10; x = 3 finds entry 2, hence triangle 1. Only x = 0 finds entry
        // 0, which is mapped to triangle 0 instead of going below it.
        const auto pos = static_cast<std::size_t>(std::lower_bound(areas.begin(), areas.end(), x) - areas.begin());
        const std::size_t t = pos == 0 ? 0 : pos - 1;
        ZK_RELEASE_ASSERT(t < total_triangles, zk::utils::assertion_kind::postcondition);
        const auto [sub, local] = tr_index_2_imesh(static_cast<unsigned>(t));
        const IndexedTriangleVertexes& tri = sub->getTriangleVertexes()[local];
        float corners[9];
        for (int k = 0; k < 3; ++k) {
            const Eigen::Vector3d p = sub->getTransformedVertex(tri[k]);
            for (int d = 0; d < 3; ++d)
                corners[3 * k + d] = static_cast<float>(p[d]);
        }
        random_point_triangle(corners, corners + 3, corners + 6, positions + 3 * std::size_t(i));
        const Eigen::Vector3d n = sub->getTransformedTriangleNormal(local);
        for (int d = 0; d < 3; ++d)
            normals[3 * std::size_t(i) + d] = static_cast<float>(n[d]);
        const auto& vertex_colors = sub->getVertexColors();
        // The point takes the colour of the triangle's first corner, without blending. The index
        // test covers a colour list shorter than the vertex list; the fallback is the base colour
        // of the first sub-mesh, whichever sub-mesh was hit.
        colors[i] = sub->m_flags.hasVertexColors && tri[0] < vertex_colors.size() ? vertex_colors[tri[0]] : default_color;
        if ((i + 1) % interval == 0)
            step_progress();
    }
}

// Maps a mesh-wide triangle number to its sub-mesh and the number inside it. With sub-meshes of 10
// and 5 triangles, 12 becomes triangle 2 of the second. A number past the end yields a null
// sub-mesh, which the caller rules out by its assertion.
std::pair<IndexedMesh*, unsigned> blue_noise_sampler::tr_index_2_imesh(unsigned global_triangle) const
{
    const TriangleMeshes& mesh = *m_parameters.mesh;
    unsigned t = global_triangle;
    for (int m = 0; m < mesh.getNumMeshes(); ++m) {
        IndexedMesh* sub = mesh.mesh(m);
        if (t < sub->getNumTriangles()) {
            if (m == 0)
                ZK_RELEASE_ASSERT(t == global_triangle, zk::utils::assertion_kind::postcondition);
            return { sub, t };
        }
        // Reached only when t is at least this count, so the unsigned subtraction cannot wrap.
        t -= sub->getNumTriangles();
    }
    return { nullptr, 0 };
}

// The result is at least 0 and at most 32767/32768, so scaling it by a list size and truncating
// gives a valid index.
float blue_noise_sampler::draw_15_bits()
{
    return static_cast<float>(m_random() >> 17) * (1.0f / 32768.0f);
}

void blue_noise_sampler::random_point_triangle(const float* a, const float* b, const float* c, float* out)
{
    const float alpha = draw_15_bits();
    const float beta = draw_15_bits();
    // The root evens out the density: the part of the triangle within fraction s of the way from a
    // holds s squared of its area. An alpha of 0.25 gives s = 0.5, the half-size triangle with a
    // quarter of the area. Using alpha directly would crowd points around a. The three weights sum
    // to 1, so the point stays inside the triangle.
    const float s = std::sqrt(alpha);
    for (int d = 0; d < 3; ++d)
        out[d] = (1.0f - s) * a[d] + s * ((1.0f - beta) * b[d] + beta * c[d]);
}

void blue_noise_sampler::compute_cells()
{
    ZK_RELEASE_ASSERT(m_result_cloud != nullptr, zk::utils::assertion_kind::precondition);
    m_cells = std::make_unique<spatial_hash_table>();
    spatial_hash_table& table = *m_cells;
    table.points = m_result_cloud->points();
    table.inverse_cell_size = 1.0 / double(m_parameters.radius);
    table.squared_radius = double(m_parameters.radius) * double(m_parameters.radius);
    // Set before reserve(), which derives the bucket count from the load factor.
    table.cells.max_load_factor(1.0f);
    const std::uint32_t n = m_result_cloud->getNumPoints();
    table.cells.reserve(n / 4);
    // Narrowed to float just as in remove_candidates_near(); both must compute the same cell for
    // the same point, or a kept point's own cell could be missed.
    const auto q = static_cast<float>(table.inverse_cell_size);
    const std::uint32_t interval = std::max<std::uint32_t>(1, n / 100);
    for (std::uint32_t j = 0; j < n; ++j) {
        table.insert_candidate(blue_noise_cell_of(table.points + 3 * std::size_t(j), q), j);
        if ((j + 1) % interval == 0)
            step_progress();
    }
}

// Drops the candidates closer than the radius to the kept point. The 27 cells around it suffice
// because a cell edge equals the radius.
void blue_noise_sampler::remove_candidates_near(std::uint32_t kept)
{
    spatial_hash_table& table = *m_cells;
    const float* p = table.points + 3 * std::size_t(kept);
    const zk::math::cell_index centre = blue_noise_cell_of(p, static_cast<float>(table.inverse_cell_size));
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                // find() rather than operator[], which would insert empty lists for missing
                // neighbours.
                const auto it = table.cells.find({ centre.x + dx, centre.y + dy, centre.z + dz });
                if (it == table.cells.end())
                    continue;
                auto& list = it->second;
                list.erase(std::remove_if(list.begin(), list.end(),
                               [&](std::uint32_t j) {
                                   const float* o = table.points + 3 * std::size_t(j);
                                   const float ex = o[0] - p[0], ey = o[1] - p[1], ez = o[2] - p[2];
                                   // The comparison is strict: with radius 0.5, a point 0.4 away
                                   // (0.16 < 0.25) goes, while one exactly 0.5 away stays.
                                   return j != kept && double(ex * ex + ey * ey + ez * ez) < table.squared_radius;
                               }),
                    list.end());
                // Empty cells must go, since the caller loops until the map is empty and indexes
                // into the first list unchecked. The centre cell is among those visited, so a list
                // emptied by taking out the kept point is cleared here too.
                if (list.empty())
                    table.cells.erase(it);
            }
}

void blue_noise_sampler::enforce_blue_noise()
{
    spatial_hash_table& table = *m_cells;
    std::vector<std::uint32_t> kept;
    kept.reserve(m_result_cloud->getNumPoints() / 4);
    // The cell count stands in for the unknown number of survivors. One cell can yield several
    // kept points or lose all its candidates to neighbours, so this pass may make more or fewer
    // than 100 steps.
    const std::size_t initial_cells = table.cells.size();
    const std::size_t interval = std::max<std::size_t>(1, initial_cells / 100);
    while (!table.cells.empty()) {
        auto& list = table.cells.begin()->second;
        const auto k = static_cast<std::size_t>(draw_15_bits() * float(list.size()));
        const std::uint32_t chosen = list[k];
        // The chosen index is taken out by hand because remove_candidates_near() spares it; left
        // in the list, it could be picked again. Each round thus removes at least one candidate,
        // which ends the loop.
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(k));
        kept.push_back(chosen);
        // This call may erase the cell that list refers to, so list must not be used after it.
        remove_candidates_near(chosen);
        if (kept.size() % interval == 0)
            step_progress();
    }
    // The table is no longer needed and is freed before the second cloud is allocated.
    m_cells.reset();

    const UnstructuredPointCloud& candidates = *m_result_cloud;
    const auto* from_colors = static_cast<const zk::color_rgb<unsigned char>*>(candidates.findColor(QStringLiteral("Color"))->readData());
    const auto* from_normals = static_cast<const float*>(candidates.findColor(QStringLiteral("Inclination"))->readData());
    const float* from_points = candidates.points();
    zk::color_rgb<unsigned char>* colors = nullptr;
    float* normals = nullptr;
    std::unique_ptr<UnstructuredPointCloud> result(new_sample_cloud(static_cast<std::uint32_t>(kept.size()), colors, normals));
    float* points = result->points();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::size_t j = kept[i];
        colors[i] = from_colors[j];
        for (int d = 0; d < 3; ++d) {
            points[3 * i + d] = from_points[3 * j + d];
            normals[3 * i + d] = from_normals[3 * j + d];
        }
    }
    // Deletes the candidate cloud that the from_ pointers read, so the copy has to be finished by
    // now. Until this call the new cloud belongs to the unique_ptr and is freed if something
    // throws.
    replace_result(result.release());
}

// Takes ownership of the given cloud, which must not be the one already held, as that one is
// deleted first.
void blue_noise_sampler::replace_result(UnstructuredPointCloud* cloud)
{
    delete m_result_cloud;
    m_result_cloud = cloud;
}

void blue_noise_sampler::step_progress()
{
    ++m_progress_count;
    // The enforcement may take more steps than it planned: the value stays a percentage.
    Q_EMIT progress_changed(std::min(100, static_cast<int>(float(m_progress_count) * m_progress_step)));
    // Cancellation takes effect here, between progress steps; process() catches the throw. Testing
    // after the signal lets a request made while it is being delivered stop the run in the same
    // step.
    if (m_cancel_requested)
        throw tr("Mesh to cloud conversion canceled by the user.");
}

} // namespace zk::meshing
