#pragma once
#include <W5Core/PluginInterfaces/IImportFilter.h>
#include <W5Core/PointCloud.h>
#include <W5Core/w5core_export.h>

#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Reader of PLY files, ascii and binary of either byte order. Vertex x, y, z become the points,
// nx, ny, nz the "Inclination" layer, red, green, blue a "3b" "Color" layer and every other scalar
// vertex property a "1f" layer of its name, except that a property named like a layer the core
// knows in another layout ("Inclination", "Color", "Timestamps", ...) becomes "<name> (PLY)" (the one-float core layers "Reflectance", "3D Reflectance" and
// "AmbientLight" keep their names); ascii values outside
// their declared type are refused; faces become triangles (polygons as fans). When a
// coordinate of the first vertex reaches 10 km (map coordinates), that vertex rounded to whole
// metres becomes the global reference and the points are stored relative to it, whatever the
// coordinates' type.
class TriangleMeshes;

class W5CORE_EXPORT PlyImportFilter : public IImportFilter
{
public:
    struct content
    {
        std::unique_ptr<UnstructuredPointCloud> cloud;
        std::vector<std::uint32_t> triangles; // three vertex indices per triangle
    };

    PlyImportFilter();
    ~PlyImportFilter() override;

    static FileFilterName plyFileFilterName();

    QList<FileFilterName> fileFilterNames() const override;
    // Hands the cloud, or the mesh when the file has faces, to handler->handleImportedModel, then
    // deletes it.
    void importFile(const QString& filePath, const FileFilterName& filter, ImportCallbackHandler* handler)
        override;
    void cancelImport() override;

    // The file's content, or the reason it cannot be read. Every count is checked against the file's
    // size before anything is allocated for it. cancel, when given, is polled between blocks (from
    // several threads).
    static tl::expected<content, QString> read(
        const QString& path, const std::function<bool()>& cancel = {});

    // One sub-mesh of the file's vertices (with their normals and colours) and triangles.
    static std::unique_ptr<TriangleMeshes> meshesOf(const content& file);

private:
    std::atomic<bool> m_cancel { false };
};
