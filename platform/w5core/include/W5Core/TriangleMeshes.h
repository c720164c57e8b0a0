#pragma once

#include <W5Core/Color.h>
#include <W5Core/FileFilterName.h>
#include <W5Core/Model.h>
#include <W5Core/w5core_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

struct IndexedTriangleVertexes
{
    std::uint32_t v[3] = { 0, 0, 0 };

    std::uint32_t& operator[](int i) { return v[i]; }
    std::uint32_t operator[](int i) const { return v[i]; }
};
static_assert(sizeof(IndexedTriangleVertexes) == 12);

// One sub-mesh: vertices in its own frame, placed in the model by its transform.
class W5CORE_EXPORT IndexedMesh : public QObject
{
    Q_OBJECT
public:
    struct Flags
    {
        bool hasTexture = false;
        bool hasVertexColors = false;
        bool hasNormals = false;
    };

    explicit IndexedMesh(const QString& name = QString(), QObject* parent = nullptr);
    // Copies every array and setting; the copy has no Qt parent.
    IndexedMesh(const IndexedMesh& other);
    ~IndexedMesh() override;

    std::vector<Eigen::Vector3f>& getRawVertexes() { return m_vertices; }
    const std::vector<Eigen::Vector3f>& getRawVertexes() const { return m_vertices; }
    std::vector<IndexedTriangleVertexes>& getTriangleVertexes() { return m_triangles; }
    const std::vector<IndexedTriangleVertexes>& getTriangleVertexes() const { return m_triangles; }
    // Per vertex; may be empty.
    std::vector<Eigen::Vector3f>& getRawNormals() { return m_normals; }
    const std::vector<Eigen::Vector3f>& getRawNormals() const { return m_normals; }
    // Per triangle, unit length or zero for a degenerate triangle; filled by computeNormals and on load.
    std::vector<Eigen::Vector3f>& getTriangleNormals() { return m_triangleNormals; }
    const std::vector<Eigen::Vector3f>& getTriangleNormals() const { return m_triangleNormals; }
    std::vector<zk::color_rgb<unsigned char>>& getVertexColors() { return m_colors; }
    const std::vector<zk::color_rgb<unsigned char>>& getVertexColors() const { return m_colors; }
    std::vector<Eigen::Vector2f>& getTextureCoordinates() { return m_uvs; }
    const std::vector<Eigen::Vector2f>& getTextureCoordinates() const { return m_uvs; }

    QString getTexturePath() const { return m_texturePath; }
    void setTexturePath(const QString& path) { m_texturePath = path; }
    Eigen::Vector4f getColor() const { return m_color; }
    void setColor(const Eigen::Vector4f& rgba) { m_color = rgba; }
    Eigen::Affine3d getTransform() const { return m_transform; }
    void setTransform(const Eigen::Affine3d& transform) { m_transform = transform; }

    std::uint32_t getNumTriangles() const { return static_cast<std::uint32_t>(m_triangles.size()); }
    Eigen::Vector3d getTransformedVertex(std::uint32_t i) const;
    // The triangle's normal through the transform; zero for a degenerate triangle.
    Eigen::Vector3d getTransformedTriangleNormal(std::uint32_t t) const;
    // Triangle normals, and area-weighted vertex normals (hasNormals set).
    void computeNormals();
    // Every triangle has a normal and every index names a vertex.
    bool validTriangleNormals() const;

    Flags m_flags;

private:
    friend class TriangleMeshes;

    std::vector<Eigen::Vector3f> m_vertices;
    std::vector<IndexedTriangleVertexes> m_triangles;
    std::vector<Eigen::Vector3f> m_normals;
    std::vector<Eigen::Vector3f> m_triangleNormals;
    std::vector<zk::color_rgb<unsigned char>> m_colors;
    std::vector<Eigen::Vector2f> m_uvs;
    QString m_texturePath;
    Eigen::Vector4f m_color { 0.5f, 0.5f, 0.5f, 1.0f };
    Eigen::Affine3d m_transform = Eigen::Affine3d::Identity();

    // Counts of the stored arrays while unloaded, and a fingerprint of each stored array so that a
    // save rewrites only arrays that changed (vertices, triangles, normals, colours, coordinates).
    std::array<std::uint64_t, 5> m_storedCounts {};
    std::array<std::uint64_t, 5> m_storedHashes {};
    std::array<bool, 5> m_hashKnown {};
};

// Sub-meshes of one model (".rtm"); the arrays load lazily, the description holds names, settings,
// counts and the bounding box.
class W5CORE_EXPORT TriangleMeshes : public Model
{
    Q_OBJECT
public:
    explicit TriangleMeshes(QObject* parent = nullptr);
    explicit TriangleMeshes(const zk::Pose& pose);
    ~TriangleMeshes() override;

    static FileFilterName fileFilterName();
    QString defaultSuffix() const override;

    // New, owned; null for an empty name.
    IndexedMesh* addMesh(const QString& name);
    IndexedMesh* addMesh(const IndexedMesh& mesh);
    IndexedMesh* mesh(int i) const;
    int getNumMeshes() const { return static_cast<int>(m_meshes.size()); }
    // Totals, also while unloaded.
    std::uint64_t getNumVertices() const;
    std::uint64_t getNumTriangles() const;

    void computeNormals();
    // Over the transformed vertices.
    virtual void computeBoundingBox();
    Eigen::AlignedBox3d getLocalBoundingBox() const override;
    void updateStatistics();
    bool validTriangleNormals() const;
    // Square metres of the transformed triangles.
    double computeArea() const;

    // Axis z, centred on the origin (z from -height/2 to height/2); a cone has top radius 0.
    static TriangleMeshes* makeCylinder(
        double bottomRadius, double topRadius, double height, int subdivisions, bool closed);
    // An icosahedron subdivided that many times, its vertices on the sphere.
    static TriangleMeshes* makeSphere(double radius, int subdivisions);

protected:
    bool readDescription(
        const QDomElement& root, const std::vector<array_record>& arrays, QString& error) override;
    void writeDescription(QDomDocument& doc, QDomElement& root, const save_context& ctx) const override;
    bool hasResidentBinaries() const override;
    bool loadBinaries(const std::vector<array_record>& arrays, QString& error) override;
    void unloadBinaries() override;
    bool saveBinaries(save_context& ctx, QString& error) override;

private:
    std::vector<std::unique_ptr<IndexedMesh>> m_meshes;
    Eigen::AlignedBox3d m_box;
    bool m_resident = true; // made in memory; false once described by a file and not loaded
};
