/*
 * Holds a model made of indexed triangle sub-meshes, builds cylinders and spheres, and stores the
 * model as an XML description plus separate binary arrays. readDescription fills settings and
 * expected counts, and loadBinaries later checks and reads the arrays they announce. m_resident
 * tells whether the arrays are in memory; while they are not, counts come from the description and
 * a save keeps the stored files. On saving, fingerprints taken at load or at the last commit show
 * which arrays changed, and writeDescription records the counts of the arrays listed in the save
 * context.
 */
#include <W5Core/Application.h>
#include <W5Core/MimeDatabase.h>
#include <W5Core/TriangleMeshes.h>

#include "ArrayIO.h"
#include "ModelSave.h"
#include "W5CoreLog.h"
#include "XmlValues.h"

#include <QDir>
#include <QDomDocument>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace {

// The arrays of one sub-mesh, in the order of IndexedMesh's stored counts.
enum mesh_array { vertices_array = 0, triangles_array, normals_array, colors_array, uvs_array, mesh_array_count };

// Stored layout of one array. The role serves both as attribute name in the description and as key
// of the array record, so changing it would make existing files unreadable.
struct mesh_array_kind
{
    const char* role;
    const char* type;
    std::uint64_t componentSize;
    int components;
};

// Indexed by mesh_array, so the rows must keep the order of that enum. Byte sizes follow from
// count * components * componentSize: 100 colors take 100 * 3 * 1 = 300 bytes.
constexpr mesh_array_kind mesh_array_kinds[mesh_array_count] = {
    { "vertices", "3f", 4, 3 },
    { "triangles", "3i", 4, 3 },
    { "normals", "3f", 4, 3 },
    { "colors", "3b", 1, 3 },
    { "uvs", "2f", 4, 2 },
};

// Bytes of one array of a sub-mesh, with its element count.
struct mesh_array_view
{
    // Points into the sub-mesh's own vector and does not own it; resizing that vector can leave
    // the pointer dangling.
    void* data;
    std::uint64_t count;
};

mesh_array_view array_of(IndexedMesh& mesh, int kind)
{
    switch (kind) {
    case vertices_array:
        return { mesh.getRawVertexes().data(), mesh.getRawVertexes().size() };
    case triangles_array:
        return { mesh.getTriangleVertexes().data(), mesh.getTriangleVertexes().size() };
    case normals_array:
        return { mesh.getRawNormals().data(), mesh.getRawNormals().size() };
    case colors_array:
        return { mesh.getVertexColors().data(), mesh.getVertexColors().size() };
    default:
        return { mesh.getTextureCoordinates().data(), mesh.getTextureCoordinates().size() };
    }
}

// Replaces the whole content with n zeroed elements. A size of 0 empties the vector but keeps its
// capacity, which is why unloadBinaries also shrinks.
void resize_array(IndexedMesh& mesh, int kind, std::uint64_t n)
{
    switch (kind) {
    case vertices_array:
        mesh.getRawVertexes().assign(n, Eigen::Vector3f::Zero());
        break;
    case triangles_array:
        mesh.getTriangleVertexes().assign(n, IndexedTriangleVertexes {});
        break;
    case normals_array:
        mesh.getRawNormals().assign(n, Eigen::Vector3f::Zero());
        break;
    case colors_array:
        mesh.getVertexColors().assign(n, zk::color_rgb<unsigned char> {});
        break;
    default:
        mesh.getTextureCoordinates().assign(n, Eigen::Vector2f::Zero());
        break;
    }
}

// A fingerprint of an array's bytes, to tell whether a save must rewrite it.
std::uint64_t fingerprint(const void* data, std::uint64_t bytes)
{
    const auto* p = static_cast<const unsigned char*>(data);
    // Mixing in the byte count makes arrays of different length start from different states.
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes;
    std::uint64_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        std::uint64_t w;
        // Copying through memcpy avoids reading a 64-bit word from an address that may not be
        // aligned for it.
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 29;
    }
    // Takes the up to seven bytes left over: a 12-byte array is hashed as one word and four single
    // bytes.
    for (; i < bytes; ++i)
        h = (h ^ p[i]) * 0xC4CEB9FE1A85EC53ull;
    return h;
}

QString mesh_key(int index)
{
    return QString::number(index);
}

// A missing attribute counts as 0. The 32-bit limit keeps later byte sizes far from overflow: even
// 4 294 967 295 elements of 12 bytes fit easily in 64 bits.
bool parse_count_attribute(const QDomElement& e, const char* name, std::uint64_t& out)
{
    bool ok = false;
    out = e.attribute(QLatin1String(name), QStringLiteral("0")).toULongLong(&ok);
    return ok && out <= std::numeric_limits<std::uint32_t>::max();
}

bool parse_flag(const QDomElement& e, const char* name, bool& out)
{
    // Accepts nothing but 0 and 1, with a missing attribute read as 0; out is left untouched when
    // the text is something else.
    const QString v = e.attribute(QLatin1String(name), QStringLiteral("0"));
    if (v != QLatin1String("0") && v != QLatin1String("1"))
        return false;
    out = v == QLatin1String("1");
    return true;
}

// The folder paths inside the project (or, without one, inside the description's folder) are
// written relative to.
bool inside_folder(const QString& path, const QString& folder)
{
    // From /p/a, the path /p/b/x becomes ../b/x and is outside. The second test covers paths with
    // no relative form, such as another drive on Windows, where Qt returns the absolute path.
    const QString relative = QDir(folder).relativeFilePath(path);
    return !relative.startsWith(QLatin1String("..")) && !QDir::isAbsolutePath(relative);
}

// Chooses the project folder only if it contains the description; a model saved elsewhere is its
// own root, so its textures are judged against its own folder.
QString project_root_for(const QString& descriptionFolder)
{
    if (zk_application* app = zk_application::instance()) {
        const QString project = app->getCurrentProjectFolder();
        if (!project.isEmpty() && inside_folder(descriptionFolder, project))
            return project;
    }
    return descriptionFolder;
}

// Does not check the indices, so callers must do so first. A degenerate triangle yields a zero
// normal.
Eigen::Vector3f triangle_normal(
    const std::vector<Eigen::Vector3f>& v, const IndexedTriangleVertexes& t, float* twiceArea = nullptr)
{
    // The cross product's length is twice the area: corners (0,0,0), (1,0,0) and (0,1,0) give
    // (0,0,1) with length 1 for an area of 0.5.
    const Eigen::Vector3f n = (v[t[1]] - v[t[0]]).cross(v[t[2]] - v[t[0]]);
    const float length = n.norm();
    if (twiceArea)
        *twiceArea = length;
    // Written as a negation so that NaN is rejected along with zero; infinite lengths are caught
    // by the second test.
    if (!(length > 0.0f) || !std::isfinite(length))
        return Eigen::Vector3f::Zero();
    return n / length;
}

} // namespace

// ---- IndexedMesh ----

IndexedMesh::IndexedMesh(const QString& name, QObject* parent)
    : QObject(parent)
{
    setObjectName(name);
}

// QObject cannot be copied, so the copy starts without a parent and only takes over the name. The
// stored counts come along because loadBinaries works on such copies and reads the expected sizes
// from them; the fingerprints are not copied.
IndexedMesh::IndexedMesh(const IndexedMesh& other)
    : QObject(nullptr)
    , m_flags(other.m_flags)
    , m_vertices(other.m_vertices)
    , m_triangles(other.m_triangles)
    , m_normals(other.m_normals)
    , m_triangleNormals(other.m_triangleNormals)
    , m_colors(other.m_colors)
    , m_uvs(other.m_uvs)
    , m_texturePath(other.m_texturePath)
    , m_color(other.m_color)
    , m_transform(other.m_transform)
    , m_storedCounts(other.m_storedCounts)
{
    setObjectName(other.objectName());
}

IndexedMesh::~IndexedMesh() = default;

Eigen::Vector3d IndexedMesh::getTransformedVertex(std::uint32_t i) const
{
    return m_transform * m_vertices[i].cast<double>();
}

Eigen::Vector3d IndexedMesh::getTransformedTriangleNormal(std::uint32_t t) const
{
    // The triangle normals may not have been computed yet, in which case zero is returned instead
    // of reading past the end.
    if (t >= m_triangleNormals.size())
        return Eigen::Vector3d::Zero();
    // Normals need the inverse transpose to stay perpendicular under uneven scaling. With x
    // doubled, the normal (1,1,0) turns into (0.5,1,0), which is still at right angles to the edge
    // (1,-1,0) transformed to (2,-1,0).
    const Eigen::Vector3d n
        = m_transform.linear().inverse().transpose() * m_triangleNormals[t].cast<double>();
    const double length = n.norm();
    return length > 0.0 ? Eigen::Vector3d(n / length) : Eigen::Vector3d::Zero();
}

// Rebuilds triangle and vertex normals from the vertices, discarding those held before. Both
// arrays end up with one entry per triangle and per vertex, whatever the input.
void IndexedMesh::computeNormals()
{
    const std::size_t nv = m_vertices.size();
    m_triangleNormals.assign(m_triangles.size(), Eigen::Vector3f::Zero());
    m_normals.assign(nv, Eigen::Vector3f::Zero());
    for (std::size_t t = 0; t < m_triangles.size(); ++t) {
        const IndexedTriangleVertexes& tri = m_triangles[t];
        // A triangle with an index out of range is skipped but keeps its zero entry, so normal t
        // still belongs to triangle t.
        if (tri[0] >= nv || tri[1] >= nv || tri[2] >= nv)
            continue;
        float twiceArea = 0.0f;
        m_triangleNormals[t] = triangle_normal(m_vertices, tri, &twiceArea);
        // Weighted by area: the unnormalised cross product.
        for (int k = 0; k < 3; ++k)
            m_normals[tri[k]] += m_triangleNormals[t] * twiceArea;
    }
    // Vertices used by no valid triangle, or whose contributions cancel out, have no direction and
    // stay zero.
    for (Eigen::Vector3f& n : m_normals) {
        const float length = n.norm();
        n = length > 0.0f ? Eigen::Vector3f(n / length) : Eigen::Vector3f::Zero();
    }
    m_flags.hasNormals = true;
}

// Checks that there is one normal per triangle and that the indices are in range, not the normal
// values themselves. A true result means both arrays can be walked together and used to look up
// vertices.
bool IndexedMesh::validTriangleNormals() const
{
    if (m_triangleNormals.size() != m_triangles.size())
        return false;
    const std::size_t nv = m_vertices.size();
    for (const IndexedTriangleVertexes& t : m_triangles)
        if (t[0] >= nv || t[1] >= nv || t[2] >= nv)
            return false;
    return true;
}

// ---- TriangleMeshes ----

TriangleMeshes::TriangleMeshes(QObject* parent)
    : Model(parent)
{ }

TriangleMeshes::TriangleMeshes(const zk::Pose& pose)
    : Model(nullptr)
{
    setModelView(pose);
}

TriangleMeshes::~TriangleMeshes() = default;

FileFilterName TriangleMeshes::fileFilterName()
{
    return FileFilterName(
        W5::Meshes, W5::Meshes, Core::MimeDatabase().findByType(QStringLiteral("application/vnd.lumora.mesh")));
}

QString TriangleMeshes::defaultSuffix() const
{
    return QStringLiteral("rtm");
}

IndexedMesh* TriangleMeshes::addMesh(const QString& name)
{
    // An empty name is refused with null, so callers have to check the result.
    if (name.isEmpty())
        return nullptr;
    std::lock_guard lock(dataMutex());
    // The vector holds pointers, so growth moves only those and sub-meshes handed out earlier keep
    // their address. The model keeps ownership of the returned one.
    m_meshes.push_back(std::make_unique<IndexedMesh>(name));
    setModifiedAttributes();
    setModifiedBinaries();
    return m_meshes.back().get();
}

IndexedMesh* TriangleMeshes::addMesh(const IndexedMesh& mesh)
{
    std::lock_guard lock(dataMutex());
    m_meshes.push_back(std::make_unique<IndexedMesh>(mesh));
    // Without known fingerprints, saveBinaries cannot mistake the new sub-mesh's arrays for ones
    // already stored under the same index.
    m_meshes.back()->m_hashKnown = {};
    setModifiedAttributes();
    setModifiedBinaries();
    return m_meshes.back().get();
}

IndexedMesh* TriangleMeshes::mesh(int i) const
{
    // The range is tested while i is still signed; a negative index cast to size_t would become a
    // huge one.
    return i >= 0 && i < getNumMeshes() ? m_meshes[static_cast<std::size_t>(i)].get() : nullptr;
}

std::uint64_t TriangleMeshes::getNumVertices() const
{
    std::uint64_t n = 0;
    // After unloading, the vectors are empty, so the counts read from the description or set at
    // the last commit answer instead.
    for (const auto& m : m_meshes)
        n += m_resident ? m->m_vertices.size() : m->m_storedCounts[vertices_array];
    return n;
}

std::uint64_t TriangleMeshes::getNumTriangles() const
{
    std::uint64_t n = 0;
    for (const auto& m : m_meshes)
        n += m_resident ? m->m_triangles.size() : m->m_storedCounts[triangles_array];
    return n;
}

void TriangleMeshes::computeNormals()
{
    for (const auto& m : m_meshes)
        m->computeNormals();
    // Vertex normals are among the stored arrays, so recomputing them means the binaries need
    // saving.
    setModifiedBinaries();
}

void TriangleMeshes::computeBoundingBox()
{
    // Starts as an empty box that grows with each transformed vertex. It reads the vectors
    // directly, so the arrays must be resident; with none in memory the box ends up empty.
    Eigen::AlignedBox3d box;
    for (const auto& m : m_meshes)
        for (std::uint32_t i = 0; i < m->m_vertices.size(); ++i)
            box.extend(m->getTransformedVertex(i));
    m_box = box;
}

Eigen::AlignedBox3d TriangleMeshes::getLocalBoundingBox() const
{
    return m_box;
}

void TriangleMeshes::updateStatistics()
{
    // The box is written to the description, so refreshing it marks the attributes as modified and
    // leaves the binaries alone.
    computeBoundingBox();
    setModifiedAttributes();
}

bool TriangleMeshes::validTriangleNormals() const
{
    for (const auto& m : m_meshes)
        if (!m->validTriangleNormals())
            return false;
    return true;
}

double TriangleMeshes::computeArea() const
{
    double area = 0.0;
    for (const auto& m : m_meshes) {
        const std::size_t nv = m->m_vertices.size();
        for (const IndexedTriangleVertexes& t : m->m_triangles) {
            if (t[0] >= nv || t[1] >= nv || t[2] >= nv)
                continue;
            // Corners are transformed before measuring, so scaling counts: a triangle of area 0.5
            // under a uniform scale of 2 contributes 2.
            const Eigen::Vector3d a = m->getTransformedVertex(t[0]);
            area += 0.5 * (m->getTransformedVertex(t[1]) - a).cross(m->getTransformedVertex(t[2]) - a).norm();
        }
    }
    return area;
}

// Builds a cylinder around the z axis, centred on the origin, or a cone when one radius is 0. The
// caller owns the result. With 8 subdivisions, two nonzero radii and closed ends it has 18
// vertices and 32 triangles: 16 on the side and 8 on each cap.
TriangleMeshes* TriangleMeshes::makeCylinder(
    double bottomRadius, double topRadius, double height, int subdivisions, bool closed)
{
    auto* result = new TriangleMeshes();
    IndexedMesh* m = result->addMesh(QStringLiteral("Cylinder"));
    // Fewer than three segments cannot enclose a volume.
    const int n = std::max(3, subdivisions);
    auto& v = m->getRawVertexes();
    auto& t = m->getTriangleVertexes();
    const double half = 0.5 * height;
    // Ring i of the bottom is vertex i, of the top vertex n + i.
    for (int ring = 0; ring < 2; ++ring) {
        const double r = ring == 0 ? bottomRadius : topRadius;
        for (int i = 0; i < n; ++i) {
            const double a = 2.0 * M_PI * i / n;
            v.emplace_back(float(r * std::cos(a)), float(r * std::sin(a)), float(ring == 0 ? -half : half));
        }
    }
    const auto u = [](int i) { return static_cast<std::uint32_t>(i); };
    for (int i = 0; i < n; ++i) {
        // The last segment wraps round to vertex 0, so the seam shares its vertices and is shaded
        // like the rest.
        const int j = (i + 1) % n;
        // A ring of radius 0 is an apex: one triangle per segment instead of two.
        if (bottomRadius != 0.0)
            t.push_back({ { u(i), u(j), u(n + j) } });
        if (topRadius != 0.0)
            t.push_back({ { u(i), u(n + j), u(n + i) } });
    }
    if (closed) {
        // The rings occupy indices 0 to 2n - 1, so the centres land at 2n and 2n + 1; they must be
        // appended in this order, bottom first.
        const std::uint32_t bottomCentre = u(static_cast<int>(v.size()));
        v.emplace_back(0.0f, 0.0f, float(-half));
        const std::uint32_t topCentre = bottomCentre + 1;
        v.emplace_back(0.0f, 0.0f, float(half));
        for (int i = 0; i < n; ++i) {
            // The bottom cap runs j before i and the top cap i before j, so that for a positive
            // height both face outwards, as the side triangles do.
            const int j = (i + 1) % n;
            if (bottomRadius != 0.0)
                t.push_back({ { bottomCentre, u(j), u(i) } });
            if (topRadius != 0.0)
                t.push_back({ { topCentre, u(n + i), u(n + j) } });
        }
    }
    result->computeNormals();
    result->updateStatistics();
    return result;
}

// Refines an icosahedron and scales it to the radius at the end. The caller owns the result.
TriangleMeshes* TriangleMeshes::makeSphere(double radius, int subdivisions)
{
    auto* result = new TriangleMeshes();
    IndexedMesh* m = result->addMesh(QStringLiteral("Sphere"));
    const double g = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<Eigen::Vector3d> v = { { -1, g, 0 }, { 1, g, 0 }, { -1, -g, 0 }, { 1, -g, 0 }, { 0, -1, g },
        { 0, 1, g }, { 0, -1, -g }, { 0, 1, -g }, { g, 0, -1 }, { g, 0, 1 }, { -g, 0, -1 }, { -g, 0, 1 } };
    // Brings the twelve corners to the unit sphere, which the midpoint step relies on: normalising
    // the sum of two corners then gives the point halfway along the arc.
    for (auto& p : v)
        p.normalize();
    std::vector<std::array<std::uint32_t, 3>> faces = { { 0, 11, 5 }, { 0, 5, 1 }, { 0, 1, 7 }, { 0, 7, 10 },
        { 0, 10, 11 }, { 1, 5, 9 }, { 5, 11, 4 }, { 11, 10, 2 }, { 10, 7, 6 }, { 7, 1, 8 }, { 3, 9, 4 },
        { 3, 4, 2 }, { 3, 2, 6 }, { 3, 6, 8 }, { 3, 8, 9 }, { 4, 9, 5 }, { 2, 4, 11 }, { 6, 2, 10 },
        { 8, 6, 7 }, { 9, 8, 1 } };
    // Each level replaces a face by four, so 20 faces become 80 and then 320, while the vertices
    // go from 12 to 42 and 162. Negative subdivisions count as 0.
    for (int level = 0; level < std::max(0, subdivisions); ++level) {
        // Two faces share each edge, and the map hands the second one the midpoint made for the
        // first. Otherwise vertices would be duplicated and computeNormals could not smooth across
        // the edge. A new map per level is enough, because the split edges do not occur again.
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> middles;
        const auto middle = [&](std::uint32_t a, std::uint32_t b) {
            // Neighbouring faces walk their common edge in opposite directions; ordering the pair
            // makes 3,7 and 7,3 the same key.
            const auto key = std::minmax(a, b);
            const auto found = middles.find(key);
            if (found != middles.end())
                return found->second;
            // The midpoint is computed into a temporary before push_back runs, so a reallocation
            // of v does not disturb the operands.
            v.push_back((v[a] + v[b]).normalized());
            const auto index = static_cast<std::uint32_t>(v.size() - 1);
            middles.emplace(key, index);
            return index;
        };
        std::vector<std::array<std::uint32_t, 3>> next;
        next.reserve(4 * faces.size());
        for (const auto& f : faces) {
            const std::uint32_t ab = middle(f[0], f[1]), bc = middle(f[1], f[2]), ca = middle(f[2], f[0]);
            // Three corner triangles and the central one keep the winding of the parent face, so
            // the normals keep pointing outwards.
            next.push_back({ f[0], ab, ca });
            next.push_back({ f[1], bc, ab });
            next.push_back({ f[2], ca, bc });
            next.push_back({ ab, bc, ca });
        }
        faces.swap(next);
    }
    for (const auto& p : v)
        m->getRawVertexes().push_back((radius * p).cast<float>());
    for (const auto& f : faces)
        m->getTriangleVertexes().push_back({ { f[0], f[1], f[2] } });
    result->computeNormals();
    result->updateStatistics();
    return result;
}

// ---- persistence ----

bool TriangleMeshes::hasResidentBinaries() const
{
    return m_resident;
}

// Parses into local objects first and touches the model only when everything is valid, so a failed
// read leaves the model as it was. The counts are checked against the array records here; the
// array files themselves are opened later by loadBinaries.
bool TriangleMeshes::readDescription(
    const QDomElement& root, const std::vector<array_record>& arrays, QString& error)
{
    const QDomElement meshesElement = root.firstChildElement(QStringLiteral("Meshes"));
    if (meshesElement.isNull()) {
        error = QStringLiteral("no meshes element");
        return false;
    }
    const QString folder = QFileInfo(getFilePath()).absolutePath();
    Eigen::AlignedBox3d box;
    if (!w5core_xml::parse_box(meshesElement, box)) {
        error = QStringLiteral("invalid bounding box");
        return false;
    }
    std::vector<std::unique_ptr<IndexedMesh>> meshes;
    for (QDomElement e = meshesElement.firstChildElement(QStringLiteral("Mesh")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("Mesh"))) {
        auto m = std::make_unique<IndexedMesh>(e.attribute(QStringLiteral("name")));
        // The number of sub-meshes parsed so far is this one's index, which is also the layer key
        // of its arrays. The order of the elements in the description therefore matters.
        const QString label = QStringLiteral("sub-mesh %1").arg(meshes.size());
        double color[4];
        double transform[16];
        if (!parse_flag(e, "hasTexture", m->m_flags.hasTexture)
            || !parse_flag(e, "hasVertexColors", m->m_flags.hasVertexColors)
            || !parse_flag(e, "hasNormals", m->m_flags.hasNormals)
            || !w5core_xml::parse_numbers(e.attribute(QStringLiteral("color")), color, 4)
            || !w5core_xml::parse_numbers(e.attribute(QStringLiteral("transform")), transform, 16)) {
            error = QStringLiteral("invalid settings of %1").arg(label);
            return false;
        }
        m->m_color = Eigen::Vector4d(color[0], color[1], color[2], color[3]).cast<float>();
        // Eigen maps the sixteen numbers column by column, so entries 12 to 14, counted from 0,
        // hold the translation.
        m->m_transform.matrix() = Eigen::Map<const Eigen::Matrix4d>(transform);
        const QString texture = e.attribute(QStringLiteral("texture"));
        // Relative texture paths are resolved against the description's folder; an empty path must
        // stay empty, or it would turn into the folder itself.
        m->m_texturePath
            = texture.isEmpty() || QDir::isAbsolutePath(texture) ? texture : QDir(folder).absoluteFilePath(texture);
        for (int kind = 0; kind < mesh_array_count; ++kind) {
            const mesh_array_kind& k = mesh_array_kinds[kind];
            std::uint64_t count = 0;
            if (!parse_count_attribute(e, k.role, count)) {
                error = QStringLiteral("invalid %1 count of %2").arg(QLatin1String(k.role), label);
                return false;
            }
            // A count of 0 means the array is absent and needs no record. Any other count must
            // match a record in role, sub-mesh, length and element type.
            if (count > 0) {
                const auto record = std::find_if(arrays.begin(), arrays.end(), [&](const array_record& r) {
                    return r.role == QLatin1String(k.role) && r.layer == mesh_key(static_cast<int>(meshes.size()));
                });
                if (record == arrays.end() || record->count != count || record->type != QLatin1String(k.type)) {
                    error = QStringLiteral("the %1 of %2 are missing or do not hold %3 values")
                                .arg(QLatin1String(k.role), label)
                                .arg(count);
                    return false;
                }
            }
            m->m_storedCounts[kind] = count;
        }
        const std::uint64_t nv = m->m_storedCounts[vertices_array];
        // These arrays are looked up by vertex index, so they must be empty or exactly as long as
        // the vertices: 99 colors for 100 vertices are rejected.
        for (int kind : { normals_array, colors_array, uvs_array })
            if (m->m_storedCounts[kind] != 0 && m->m_storedCounts[kind] != nv) {
                error = QStringLiteral("the %1 of %2 do not match its %3 vertices")
                            .arg(QLatin1String(mesh_array_kinds[kind].role), label)
                            .arg(nv);
                return false;
            }
        meshes.push_back(std::move(m));
    }
    // Everything parsed: apply. Resident arrays stay; their settings follow the file.
    m_box = box;
    // Updating in place keeps pointers from mesh() valid. In the other branch the old sub-meshes
    // are destroyed, such pointers dangle, and the arrays have to be loaded again.
    if (m_resident && !m_meshes.empty() && meshes.size() == m_meshes.size()) {
        for (std::size_t i = 0; i < meshes.size(); ++i) {
            IndexedMesh& target = *m_meshes[i];
            const IndexedMesh& read = *meshes[i];
            target.setObjectName(read.objectName());
            target.m_flags = read.m_flags;
            target.m_color = read.m_color;
            target.m_transform = read.m_transform;
            target.m_texturePath = read.m_texturePath;
            target.m_storedCounts = read.m_storedCounts;
        }
    } else {
        m_meshes = std::move(meshes);
        m_resident = false;
    }
    return true;
}

// Takes the array counts from ctx and not from the vectors, so it has to run after saveBinaries
// has listed the arrays there.
void TriangleMeshes::writeDescription(QDomDocument& doc, QDomElement& root, const save_context& ctx) const
{
    QDomElement meshesElement = doc.createElement(QStringLiteral("Meshes"));
    w5core_xml::append_box(doc, meshesElement, m_box);
    const QString folder = QFileInfo(getFilePath()).absolutePath();
    const QString projectRoot = project_root_for(folder);
    for (std::size_t i = 0; i < m_meshes.size(); ++i) {
        const IndexedMesh& m = *m_meshes[i];
        QDomElement e = doc.createElement(QStringLiteral("Mesh"));
        e.setAttribute(QStringLiteral("name"), m.objectName());
        e.setAttribute(QStringLiteral("hasTexture"), m.m_flags.hasTexture ? 1 : 0);
        e.setAttribute(QStringLiteral("hasVertexColors"), m.m_flags.hasVertexColors ? 1 : 0);
        e.setAttribute(QStringLiteral("hasNormals"), m.m_flags.hasNormals ? 1 : 0);
        const Eigen::Vector4d color = m.m_color.cast<double>();
        e.setAttribute(QStringLiteral("color"), w5core_xml::numbers_text(color.data(), 4));
        e.setAttribute(QStringLiteral("transform"), w5core_xml::numbers_text(m.m_transform.matrix().data(), 16));
        QString texture = m.m_texturePath;
        // Textures inside the project are stored relative so that the project can be moved: with
        // the description in /p/meshes and project /p, /p/tex/a.png becomes ../tex/a.png. Those
        // outside keep their absolute path.
        if (!texture.isEmpty() && QDir::isAbsolutePath(texture) && inside_folder(texture, projectRoot))
            texture = QDir(folder).relativeFilePath(texture);
        if (!texture.isEmpty())
            e.setAttribute(QStringLiteral("texture"), texture);
        // The counts of the arrays this save lists, so description and files always agree.
        for (int kind = 0; kind < mesh_array_count; ++kind) {
            // An array without a record, for instance an empty one, is written as 0, which
            // readDescription takes as absent.
            const array_record* r = ctx.find(QLatin1String(mesh_array_kinds[kind].role), mesh_key(static_cast<int>(i)));
            e.setAttribute(QLatin1String(mesh_array_kinds[kind].role), QString::number(r ? r->count : 0));
        }
        meshesElement.appendChild(e);
    }
    root.appendChild(meshesElement);
}

// Reads all arrays into copies of the sub-meshes and swaps them in only after the last one has
// passed its checks. On failure the error is set and the sub-meshes keep what they had.
bool TriangleMeshes::loadBinaries(const std::vector<array_record>& arrays, QString& error)
{
    std::vector<std::unique_ptr<IndexedMesh>> loaded;
    for (std::size_t i = 0; i < m_meshes.size(); ++i) {
        auto m = std::make_unique<IndexedMesh>(*m_meshes[i]);
        for (int kind = 0; kind < mesh_array_count; ++kind) {
            const mesh_array_kind& k = mesh_array_kinds[kind];
            const std::uint64_t count = m->m_storedCounts[kind];
            // The copy may have brought along arrays held in memory; clearing them makes it match
            // the description, which lists none of this kind.
            if (count == 0) {
                resize_array(*m, kind, 0);
                continue;
            }
            const auto record = std::find_if(arrays.begin(), arrays.end(), [&](const array_record& r) {
                return r.role == QLatin1String(k.role) && r.layer == mesh_key(static_cast<int>(i));
            });
            if (record == arrays.end()) {
                error = QStringLiteral("the %1 of sub-mesh %2 are missing").arg(QLatin1String(k.role)).arg(i);
                return false;
            }
            const QString path = storedArrayPath(*record);
            // For example, 1000 triangles take 1000 * 3 * 4 = 12 000 bytes.
            const std::uint64_t bytes = count * k.components * k.componentSize;
            // The file bounds the count before anything is allocated for it.
            if (auto c = w5core_io::check_array(path, bytes); !c) {
                error = c.error();
                return false;
            }
            try {
                resize_array(*m, kind, count);
            } catch (const std::bad_alloc&) {
                error = QStringLiteral("not enough memory for %1 values").arg(count);
                return false;
            }
            // Fetched after the resize, which can move the vector's storage.
            const mesh_array_view view = array_of(*m, kind);
            if (auto r = w5core_io::read_array(path, view.data, count, k.components, k.componentSize); !r) {
                error = r.error();
                return false;
            }
            // Taken straight from the bytes read, so a later save can recognise an untouched array
            // and keep its file.
            m->m_storedHashes[kind] = fingerprint(view.data, bytes);
            m->m_hashKnown[kind] = true;
        }
        const std::size_t nv = m->m_vertices.size();
        // Must come before the triangle normals below, because triangle_normal uses the indices
        // without checking them.
        for (std::size_t t = 0; t < m->m_triangles.size(); ++t) {
            const IndexedTriangleVertexes& tri = m->m_triangles[t];
            if (tri[0] >= nv || tri[1] >= nv || tri[2] >= nv) {
                error = QStringLiteral("triangle %1 of sub-mesh %2 refers to a vertex beyond its %3")
                            .arg(t)
                            .arg(i)
                            .arg(nv);
                return false;
            }
        }
        // Triangle normals are not among the stored arrays and are derived again on each load;
        // vertex normals come from their file as they are.
        m->m_triangleNormals.resize(m->m_triangles.size());
        for (std::size_t t = 0; t < m->m_triangles.size(); ++t)
            m->m_triangleNormals[t] = triangle_normal(m->m_vertices, m->m_triangles[t]);
        loaded.push_back(std::move(m));
    }
    // Callers hold the sub-meshes: fill them in place.
    for (std::size_t i = 0; i < m_meshes.size(); ++i) {
        IndexedMesh& target = *m_meshes[i];
        IndexedMesh& read = *loaded[i];
        target.m_vertices.swap(read.m_vertices);
        target.m_triangles.swap(read.m_triangles);
        target.m_normals.swap(read.m_normals);
        target.m_triangleNormals.swap(read.m_triangleNormals);
        target.m_colors.swap(read.m_colors);
        target.m_uvs.swap(read.m_uvs);
        // The fingerprints describe the arrays just swapped in, so they move with them. The stored
        // counts need no transfer, since the copies took them from these same sub-meshes.
        target.m_storedHashes = read.m_storedHashes;
        target.m_hashKnown = read.m_hashKnown;
    }
    m_resident = true;
    return true;
}

void TriangleMeshes::unloadBinaries()
{
    // Drops the arrays but keeps the sub-mesh objects, their settings, stored counts and
    // fingerprints, so counts can still be asked for and loadBinaries can refill them. Unsaved
    // changes to the arrays are lost.
    for (const auto& m : m_meshes) {
        for (int kind = 0; kind < mesh_array_count; ++kind)
            resize_array(*m, kind, 0);
        // Swapping with an empty temporary releases the memory at once; the other vectors are
        // already emptied and only need shrinking.
        std::vector<Eigen::Vector3f>().swap(m->m_triangleNormals);
        m->m_vertices.shrink_to_fit();
        m->m_triangles.shrink_to_fit();
        m->m_normals.shrink_to_fit();
        m->m_colors.shrink_to_fit();
        m->m_uvs.shrink_to_fit();
    }
    m_resident = false;
}

// Decides for each array whether to keep its stored file, write a new one or leave it out. What
// the sub-meshes remember about stored data changes only through the commit callbacks.
bool TriangleMeshes::saveBinaries(save_context& ctx, QString& error)
{
    const auto check = [&](const tl::expected<void, QString>& result) { return succeeded(result, error); };
    const bool resident = hasResidentBinaries();
    for (std::size_t i = 0; i < m_meshes.size(); ++i) {
        IndexedMesh* m = m_meshes[i].get();
        for (int kind = 0; kind < mesh_array_count; ++kind) {
            const mesh_array_kind& k = mesh_array_kinds[kind];
            const QString key = mesh_key(static_cast<int>(i));
            const QString base = QStringLiteral("mesh%1_%2").arg(i).arg(QLatin1String(k.role));
            const array_record* stored = findStoredArray(QLatin1String(k.role), key);
            // With nothing in memory the stored files are the only copy, so they are carried over
            // without being loaded. If the description promises an array that has no record, the
            // save fails rather than silently dropping it.
            if (!resident) {
                if (m->m_storedCounts[kind] == 0)
                    continue;
                if (!stored) {
                    error = QStringLiteral("the %1 of sub-mesh %2 are missing").arg(QLatin1String(k.role)).arg(i);
                    return false;
                }
                if (!check(ctx.keep(*stored, storedArrayPath(*stored), base, k.componentSize)))
                    return false;
                continue;
            }
            const mesh_array_view view = array_of(*m, kind);
            // Empty arrays get no file and no record, so the description later shows 0 for them.
            if (view.count == 0)
                continue;
            array_record record { QLatin1String(k.role), key, QString(), view.count, k.components,
                QLatin1String(k.type), 0 };
            const std::uint64_t bytes = view.count * k.components * k.componentSize;
            const std::uint64_t hash = fingerprint(view.data, bytes);
            // An array equal to the stored one keeps its file.
            const bool unchanged = !ctx.all && stored && m->m_hashKnown[kind] && m->m_storedHashes[kind] == hash
                && stored->count == view.count;
            // Requires a partial save, a stored record, a known fingerprint and equal hash and
            // count; if one of these is missing, the array is treated as changed.
            if (unchanged) {
                if (!check(ctx.keep(*stored, storedArrayPath(*stored), base, k.componentSize)))
                    return false;
            } else if (!ctx.writeDirty) {
                // This save may not write changed arrays, so the stored version stays listed, and
                // an array never stored is left out. The continue skips the commit callback, so
                // the array still counts as changed at the next save.
                if (stored && !check(ctx.keep(*stored, storedArrayPath(*stored), base, k.componentSize)))
                    return false;
                continue;
            } else if (!check(ctx.write(record, base, view.data, k.componentSize))) {
                return false;
            }
            // Delayed until the commit so that an abandoned save leaves fingerprints and counts
            // describing the old files. Hash and count are captured by value, but m is a plain
            // pointer, so the sub-mesh must still exist when the callback runs.
            ctx.onCommit.push_back([m, kind, hash, count = view.count] {
                m->m_storedHashes[kind] = hash;
                m->m_hashKnown[kind] = true;
                m->m_storedCounts[kind] = count;
            });
        }
    }
    return true;
}
