/*
 * Writes a point cloud as PLY, in text or in the machine's own binary byte order. The entity is
 * checked first; then the cloud is locked, loaded if necessary, and its normal, colour and scalar
 * layers are chosen before the header is built. Header and records pass through one buffer that is
 * written out in blocks. The values of each vertex must follow the order and types of the header's
 * property lines, because nothing in a record identifies them.
 */
#include <W5Core/CallbackHandlers.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PlyExportFilter.h>
#include <W5Core/PlyImportFilter.h>
#include <W5Core/PointCloud.h>

#include "CloudExportSource.h"
#include "ExportReport.h"
#include "W5CoreLog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace {

QString tr_ply_export(const char* text)
{
    return QCoreApplication::translate("PlyExportFilter", text);
}

// PLY property names cannot hold blanks.
std::string ply_property_name(const QString& layerName)
{
    std::string name = layerName.toStdString();
    for (char& c : name)
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            c = '_';
    // An empty name would leave the property line without its last word.
    return name.empty() ? std::string("_") : name;
}

// Property names of the scalar layers, each once in the header: the coordinate, normal and colour
// names are the writer's own, and a name already given gets "_2", "_3", ... The names taken only
// grow, so each name's search goes on from where its last one stopped (linear in the layer count).
std::vector<std::string> unique_property_names(const std::vector<ColorType*>& layers)
{
    std::unordered_set<std::string> taken { "x", "y", "z", "nx", "ny", "nz", "red", "green", "blue" };
    std::unordered_map<std::string, int> nextSuffix; // per name: the next k of "_k", 1 for the name itself
    std::vector<std::string> names;
    names.reserve(layers.size());
    for (ColorType* layer : layers) {
        const std::string base = ply_property_name(layer->getColorName());
        int& k = nextSuffix[base];
        // A new map entry starts at 0; this lifts it to 1, the name without a suffix.
        k = std::max(k, 1);
        std::string name;
        // For layers "a_2", "a", "a" the third tries "a_2", finds it taken and becomes "a_3". A
        // layer "x" becomes "x_2", as the coordinate holds "x".
        do {
            name = k == 1 ? base : base + "_" + std::to_string(k);
            ++k;
        } while (!taken.insert(name).second);
        names.push_back(std::move(name));
    }
    return names;
}

class ply_text_buffer
{
public:
    void put(const char* text) { m_data.append(text); }
    void put(std::string_view text) { m_data.append(text.data(), static_cast<int>(text.size())); }
    template<class T> void putNumber(T v)
    {
        // The shortest text that reads back as the same value takes at most 24 characters for a
        // double and 20 for a 64-bit count, so the conversion cannot run out of room.
        char buffer[32];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
        m_data.append(buffer, static_cast<int>(end - buffer));
    }
    // Copies the value in native byte order, which is why the format line must name that order.
    template<class T> void putBinary(T v)
    {
        char bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof(T));
        m_data.append(bytes, sizeof(T));
    }
    QByteArray& data() { return m_data; }

private:
    QByteArray m_data;
};

} // namespace

QList<FileFilterName> PlyExportFilter::fileFilterNames() const
{
    return { PlyImportFilter::plyFileFilterName() };
}

void PlyExportFilter::exportEntity(QObject* entity, const QString& targetPath, FileFilterName,
    ExportCallbackHandler* handler, const QVariantMap& options)
{
    // Null for a null entity or one of another class; that becomes an error result, so the report
    // below is made either way.
    auto* cloud = qobject_cast<UnstructuredPointCloud*>(entity);
    tl::expected<void, QString> result = cloud
        ? write(*cloud, targetPath, options, handler)
        : tl::expected<void, QString>(tl::unexpected(tr_ply_export("only point clouds can be written as PLY")));
    report_export(result, targetPath, handler);
}

tl::expected<void, QString> PlyExportFilter::write(UnstructuredPointCloud& cloud, const QString& targetPath,
    const QVariantMap& options, ExportCallbackHandler* handler)
{
    // Held until the function returns, since the raw point and layer pointers taken below are read
    // up to the last record.
    std::lock_guard lock(cloud.dataMutex());
    const bool wasLoaded = cloud.getStatus() == Model::Loaded;
    if (!wasLoaded && !cloud.load())
        return tl::unexpected(tr_ply_export("the cloud cannot be loaded"));
    // Unloads on each later return, but only if this call did the loading. Being declared after
    // the lock, it is destroyed first, so the unload still happens under the mutex.
    struct unload_after
    {
        UnstructuredPointCloud& cloud;
        bool active;
        ~unload_after()
        {
            if (active)
                cloud.unload();
        }
    } unloader { cloud, !wasLoaded };

    // A missing option means binary; 0, or a value that does not convert to a number, means text.
    const bool binary = options.value(QStringLiteral("StorageMode"), 1).toInt() != 0;
    const bool global = options.value(QStringLiteral("ExportGlobalCoordinates"), false).toBool();
    const bool enriched = options.value(QStringLiteral("EnrichedPLYforAmbrel"), false).toBool();

    const float* normals = nullptr;
    // Normals are optional even when asked for: a cloud without the layer is written without them
    // silently, and a layer of another type or size is dropped with a warning.
    if (options.value(QStringLiteral("ExportNormals"), true).toBool()) {
        ColorType* layer = cloud.findColor(layername::INCLINATION);
        if (layer && layer->getTypeTag() == QLatin1String("3f") && layer->readData()
            && layer->getNumPoints() == cloud.getNumPoints())
            normals = static_cast<const float*>(layer->readData());
        else if (layer)
            W5_LOG(w5core_log::warning, "{}: the normals layer is unreadable and is left out", targetPath);
    }
    ColorType* colour = nullptr;
    // Unlike normals, a requested colour that cannot be read fails the export.
    if (options.value(QStringLiteral("ExportColor"), false).toBool()) {
        colour = CloudExportSource::chosenColourLayer(cloud, options);
        if (!colour || !colour->readData() || colour->getNumPoints() != cloud.getNumPoints())
            return tl::unexpected(tr_ply_export("the colour layer to export is missing or unreadable"));
    }
    std::vector<ColorType*> scalars;
    if (enriched) {
        // Layers are read by point index, so one with a different number of values is skipped, as
        // are those with several channels.
        for (ColorType* layer : cloud.getColorList())
            if (layer->getNumChannels() == 1 && layer->readData() && layer->getNumPoints() == cloud.getNumPoints())
                scalars.push_back(layer);
    }

    const std::uint32_t n = cloud.getNumPoints();
    const float* points = cloud.points();
    // The header states the vertex count ahead of the records, so the drawable points are gathered
    // first. The original indexes are kept because the layers use them: if points 0 and 2 of 3 are
    // drawable, the count is 2 and the second record reads its normal from float 6.
    std::vector<std::uint32_t> indexes;
    indexes.reserve(cloud.numValidPoints());
    for (std::uint32_t i = 0; i < n; ++i)
        if (cloud.isPointDrawable(i))
            indexes.push_back(i);

    ply_text_buffer out;
    out.put("ply\nformat ");
    out.put(!binary ? "ascii" : std::endian::native == std::endian::little ? "binary_little_endian"
                                                                            : "binary_big_endian");
    out.put(" 1.0\nelement vertex ");
    out.putNumber(static_cast<std::uint64_t>(indexes.size()));
    out.put(global ? "\nproperty double x\nproperty double y\nproperty double z\n"
                   : "\nproperty float x\nproperty float y\nproperty float z\n");
    if (normals)
        out.put("property float nx\nproperty float ny\nproperty float nz\n");
    if (colour)
        out.put("property uchar red\nproperty uchar green\nproperty uchar blue\n");
    // A layer of doubles (times, for one) stays one; every other layer is written as float.
    std::vector<bool> doubles;
    for (ColorType* layer : scalars)
        doubles.push_back(layer->getElementType() == ColorType::Double);
    const std::vector<std::string> scalarNames = unique_property_names(scalars);
    for (std::size_t k = 0; k < scalars.size(); ++k) {
        out.put(doubles[k] ? "property double " : "property float ");
        out.put(scalarNames[k]);
        out.put("\n");
    }
    // The backpack's reference map needs the places the operator walks: the cloud's targets (the
    // trajectory points annotated on it) follow the vertices as an element of their own, in the
    // vertices' frame.
    std::vector<Eigen::Vector3d> walked;
    if (enriched)
        for (const std::shared_ptr<Model::TargetPoint>& target : cloud.targets())
            if (target)
                walked.push_back(global ? cloud.safeLocalToGlobal(target->position) : target->position);
    // The element is declared only when it has records. Its coordinates are doubles even where the
    // vertices are floats.
    if (!walked.empty()) {
        out.put("element trajectory_point ");
        out.putNumber(static_cast<std::uint64_t>(walked.size()));
        out.put("\nproperty double x\nproperty double y\nproperty double z\n");
    }
    out.put("end_header\n");

    // Data goes to a temporary file until the commit, so an early return leaves an existing target
    // as it was.
    QSaveFile file(targetPath);
    if (!file.open(QIODevice::WriteOnly))
        return tl::unexpected(file.errorString());
    // About 4 MiB are gathered per write. The header is still in the buffer and goes out with the
    // first block.
    const std::size_t flushBytes = 1 << 22;
    for (std::size_t k = 0; k < indexes.size(); ++k) {
        const std::uint32_t i = indexes[k];
        // Widened before multiplying: 3 * 1500000000 = 4500000000 does not fit in 32 bits.
        const float* p = points + 3 * static_cast<std::size_t>(i);
        // One value: raw bytes, or text and a blank (the record's last blank becomes the line end).
        const auto value = [&](auto v) {
            // The argument's type decides how many bytes are written, so it must be the type the
            // header declares: double for global coordinates, float for local ones.
            if (binary) {
                out.putBinary(v);
            } else {
                if constexpr (std::is_same_v<decltype(v), unsigned char>)
                    out.putNumber(static_cast<unsigned>(v));
                else
                    out.putNumber(v);
                out.put(" ");
            }
        };
        if (global) {
            const Eigen::Vector3d g = cloud.safeLocalToGlobal(Eigen::Vector3d(p[0], p[1], p[2]));
            for (int c = 0; c < 3; ++c)
                value(g[c]);
        } else {
            for (int c = 0; c < 3; ++c)
                value(p[c]);
        }
        if (normals)
            for (int c = 0; c < 3; ++c)
                value(normals[3 * static_cast<std::size_t>(i) + c]);
        if (colour) {
            const zk::color_rgb<unsigned char> c = colour->rgb_mapping(i);
            value(c.r);
            value(c.g);
            value(c.b);
        }
        for (std::size_t s = 0; s < scalars.size(); ++s) {
            if (doubles[s])
                value(scalars[s]->cast<double>(i));
            else
                value(scalars[s]->cast<float>(i));
        }
        // The buffer cannot be empty here, as each record holds at least x, y and z.
        if (!binary)
            out.data().back() = '\n';
        // The second condition writes out the last, partly filled block. Cancellation is checked
        // once per block, not per point.
        if (static_cast<std::size_t>(out.data().size()) >= flushBytes || k + 1 == indexes.size()) {
            if (handler && handler->isProcessCanceled()) {
                file.cancelWriting();
                return tl::unexpected(tr_ply_export("canceled"));
            }
            if (file.write(out.data()) != out.data().size())
                return tl::unexpected(file.errorString());
            out.data().clear();
        }
    }
    // These records follow all the vertices, as their element does in the header.
    for (const Eigen::Vector3d& w : walked) {
        for (int c = 0; c < 3; ++c) {
            if (binary) {
                out.putBinary(w[c]);
            } else {
                out.putNumber(w[c]);
                out.put(c < 2 ? " " : "\n");
            }
        }
    }
    // Holds the trajectory records, and also the header when no point is drawable and the vertex
    // loop never ran.
    if (!out.data().isEmpty() && file.write(out.data()) != out.data().size())
        return tl::unexpected(file.errorString());
    // The last buffered bytes are written by the flush; a failure there is not seen by commit.
    if (!file.flush() || !file.commit())
        return tl::unexpected(file.errorString());
    return {};
}
