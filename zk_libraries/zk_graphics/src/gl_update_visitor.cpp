#include <zk_graphics/gl_update_visitor.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/deferred_points_loader.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_check_error.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/shader_compiler.hpp>

#include <W5Core/ColorScale.h>
#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Db/Items.h>
#include <W5Db/Techniques.h>
#include <zk_utils/release_assert.hpp>

#include "graphics_log.hpp"

#include <QOpenGLFunctions_3_3_Core>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zk::graphics {

namespace {

using zk::utils::assertion_kind;

const QString kInclination = QStringLiteral("Inclination");
const QString kRadius = QStringLiteral("Radius");

Eigen::Matrix4d entity_transform(const EntityItem* item)
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    if (const W5Entity* entity = item->getEntity())
        m = entity->safeGetGlobalModelViewMatrix().matrix();
    m.row(3) << 0, 0, 0, 1;
    return m;
}

// How a colour layer can be drawn: 1 RGB bytes, 0 one scalar channel, -1 not at all.
int drawable_color_kind(const ColorType& layer)
{
    if (layer.getNumChannels() == 3 && layer.getElementType() == ColorType::UInt8)
        return 1;
    if (layer.getNumChannels() == 1 && layer.getElementType() >= ColorType::UInt8
        && layer.getElementType() <= ColorType::Double)
        return 0;
    return -1;
}

// The displayed layer of a cloud when it can colour the points: not the normals, readable, and of a
// layout the shaders take. A layer of another layout is reported and the cloud drawn uncoloured.
ColorType* displayed_color_layer(UnstructuredPointCloudItem* item)
{
    ColorType* c = item->getCurrentColorType();
    if (!c || c->getColorName() == kInclination)
        return nullptr;
    if (drawable_color_kind(*c) < 0) {
        ZK_GFX_LOG(log_warning, "The layer \"{}\" of {} has {} channels of type {}: the points are drawn without colour.",
            c->getColorName().toStdString(), item->name().toStdString(), c->getNumChannels(), int(c->getElementType()));
        return nullptr;
    }
    if (!c->readData())
        return nullptr;
    return c;
}

void set_scalar_colors(zk::db::render_technique& technique, const ColorType& layer)
{
    double lo = layer.getMinValue();
    double hi = layer.getMaxValue();
    if (!(lo < hi)) {
        lo = std::numeric_limits<double>::max();
        hi = std::numeric_limits<double>::lowest();
        for (std::uint32_t i = 0; i < layer.getNumPoints(); ++i) {
            const double v = layer.cast<double>(i);
            if (std::isfinite(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        if (!(lo <= hi))
            lo = hi = 0.0;
    }
    const color_scale scale = layer.getColorScale();
    std::array<Eigen::Vector4f, 256> table;
    for (int i = 0; i < 256; ++i) {
        const double t = i / 255.0;
        const QColor c = scale.is_valid() ? scale.map(lo + (hi - lo) * t) : color_scale::map_color(color_scale::Jet, t);
        table[std::size_t(i)] = c.isValid() ? Eigen::Vector4f(float(c.redF()), float(c.greenF()), float(c.blueF()), 1.0f)
                                            : Eigen::Vector4f(0.0f, 0.0f, 0.0f, 0.0f);
    }
    technique.set_parameter(QStringLiteral("color_table"), table);
    technique.set_parameter(QStringLiteral("scalar_min"), float(lo));
    technique.set_parameter(QStringLiteral("scalar_max"), float(hi));
}

// With normals the colour or scalar attribute follows the normal.
void set_normals_define(zk::db::render_technique& technique, bool normals)
{
    for (zk::db::render_pass& pass : technique.passes) {
        if (normals)
            pass.defines.insert(QStringLiteral("WITH_NORMALS"));
        else
            pass.defines.remove(QStringLiteral("WITH_NORMALS"));
    }
}

} // namespace

gl_update_visitor::gl_update_visitor(gl_renderer* renderer)
    : m_loader(renderer->points_loader())
    , m_renderer(renderer)
    , m_functions(renderer->functions())
{ }

gl_update_visitor::~gl_update_visitor() = default;

void gl_update_visitor::processNode(TreeItem* node)
{
    node->accept(this);
}

void gl_update_visitor::traversePreOrder(TreeItem* root)
{
    ItemVisitor::traversePreOrder(root);
    load_points();
}

void gl_update_visitor::visit(UnstructuredPointCloudItem* item)
{
    UnstructuredPointCloud* cloud = item->getUpc();
    if (!cloud || cloud->getStatus() != Model::Loaded || (!cloud->points() && cloud->getNumPoints() > 0)) {
        m_loader->remove_cloud(item);
        if (item->rendering_resources())
            item->clear_rendering_resources();
        ZK_GL_CHECK_ERROR(m_functions);
        return;
    }
    const camera_manager* camera = m_renderer->get_camera_manager();
    const draw_options& options = camera->get_draw_options();
    const bool perspective = camera->is_perspective_projection();
    if (item->splat_rendering_enabled() != options.draw_splats)
        item->set_splat_rendering_enabled(options.draw_splats, !perspective);
    if (item->draw_normals() != options.draw_normals)
        item->set_draw_normals(options.draw_normals);
    if (item->hide_backfacing_points() != options.hide_backfacing)
        item->set_hide_backfacing_points(options.hide_backfacing);
    if (item->splat_rendering_ortho_mode() == perspective)
        item->set_splat_rendering_ortho_mode(!perspective);

    if (item->dirty_geometry()) {
        item->set_dirty_geometry(false);
        item->set_rendering_resources(new gl_rendering_resources(0));
        cloud->computeDrawablePointIndexes();
        m_loader->cloud_is_dirty(item);
    }
    auto* resources = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (item->dirty_attributes() && resources) {
        item->set_dirty_attributes(false);
        const bool normals = cloud->findColor(kInclination) != nullptr;
        const bool colours = !cloud->getColorList().isEmpty();
        resources->transform = entity_transform(item);
        resources->transform_set = true;
        zk::db::material& material = item->material();
        if (auto* pcm = dynamic_cast<zk::db::point_cloud_material*>(&material)) {
            const ColorType* c = displayed_color_layer(item);
            pcm->set_color_data_kind(c ? drawable_color_kind(*c) : 1);
            for (const auto& technique : pcm->techniques())
                set_normals_define(*technique, normals);
            if (auto* scalars = pcm->find_technique<zk::db::scalar_color_technique>(); scalars && c && pcm->color_data_kind == 0)
                set_scalar_colors(*scalars, *c);
        }
        // Without a displayable layer no colour attribute is uploaded: the plain technique serves.
        const bool displayed = displayed_color_layer(item) != nullptr;
        const unsigned mask = attribute_positions | (normals ? attribute_normals : 0u)
            | (colours && displayed ? attribute_colors : 0u);
        resources->material = m_renderer->shader_compiler()->compile(material, mask);
        resources->technique = material.technique_in_use();
    }
    ZK_GL_CHECK_ERROR(m_functions);
}

void gl_update_visitor::load_points()
{
    unload_unneeded_point_buffers();
    if (m_loader->everything_loaded())
        return;
    if (m_renderer->deferred_points_loading_on()) {
        load_single_points_buffer();
        return;
    }
    while (!m_loader->everything_loaded())
        load_single_points_buffer();
}

void gl_update_visitor::load_single_points_buffer()
{
    const deferred_points_loader::chunk_to_load next = m_loader->next_chunk_to_load();
    auto* item = const_cast<UnstructuredPointCloudItem*>(qobject_cast<const UnstructuredPointCloudItem*>(next.cloud));
    if (!item) {
        // Not a cloud item (or gone): forget it so that loading moves on.
        m_loader->remove_cloud(next.cloud);
        return;
    }
    UnstructuredPointCloud* cloud = item->getUpc();
    if (!cloud || (!cloud->points() && cloud->getNumPoints() > 0)) {
        ZK_GFX_LOG(log_warning, "Cannot render point cloud \"{}\" because its points are not in RAM",
            cloud ? cloud->getFilePath().toStdString() : std::string());
        m_loader->remove_cloud(item);
        return;
    }
    const std::size_t s = std::size_t(std::max(item->getSubsampling(), 1));
    auto* resources = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
    if (!resources) {
        ZK_GFX_LOG(log_warning, "Trying to load upc buffer, but no rendering resources found for {}",
            item->name().toStdString());
        // Dropped from the books so that a load-everything loop ends; the next dirty visit
        // registers the cloud again.
        m_loader->remove_cloud(item);
        return;
    }
    zk::db::material& material = item->material();
    const auto* pcm = dynamic_cast<const zk::db::point_cloud_material*>(&material);
    ColorType* c = displayed_color_layer(item);
    const int kind = c ? drawable_color_kind(*c) : -1;
    ColorType* inclination = cloud->findColor(kInclination);
    const float* normals = inclination && inclination->getNumChannels() == 3 && inclination->getElementType() == ColorType::Float
        ? static_cast<const float*>(inclination->readData())
        : nullptr;
    ColorType* radiusLayer = item->splat_rendering_enabled() ? cloud->findColor(kRadius) : nullptr;
    const float* radii = radiusLayer && radiusLayer->getNumChannels() == 1 && radiusLayer->getElementType() == ColorType::Float
        ? static_cast<const float*>(radiusLayer->readData())
        : nullptr;
    ColorType* aux = nullptr;
    if (pcm && pcm->coloring_mode == 2) {
        aux = cloud->findColor(pcm->aux_color_name);
        if (aux && !aux->readData())
            aux = nullptr;
    }
    const bool splatRadii = resources->technique && resources->technique->needs_splat_radii();

    const std::size_t count = std::size_t(next.buffer.num_points);
    const float* xyz = cloud->points();
    const std::vector<std::uint32_t>& table = cloud->drawablePointIndexes();
    const std::size_t step = s * std::size_t(std::max<std::uint64_t>(next.num_buffers, 1));
    const std::size_t first = std::size_t(next.buffer.index);
    // Chunk k of n takes every (s x n)-th drawable point from position k on: an even sample.
    const std::size_t n = first < table.size() ? (table.size() - first + step - 1) / step : 0;
    const auto* bytes = kind == 1 ? static_cast<const std::uint8_t*>(c->readData()) : nullptr;
    std::vector<Eigen::Vector3f> positions(n), normals3(normals && !splatRadii ? n : 0), rgb(kind == 1 ? n : 0),
        auxColors(aux ? n : 0);
    std::vector<Eigen::Vector4f> normals4(normals && splatRadii ? n : 0);
    std::vector<float> scalars(kind == 0 ? n : 0);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t p = table[first + j * step];
        positions[j] = Eigen::Vector3f(xyz[3 * p], xyz[3 * p + 1], xyz[3 * p + 2]);
        if (bytes)
            rgb[j] = Eigen::Vector3f(bytes[3 * p] / 255.0f, bytes[3 * p + 1] / 255.0f, bytes[3 * p + 2] / 255.0f);
        if (normals) {
            const Eigen::Vector3f v(normals[3 * p], normals[3 * p + 1], normals[3 * p + 2]);
            if (splatRadii)
                normals4[j] = Eigen::Vector4f(v.x(), v.y(), v.z(), radii ? radii[p] : 0.005f);
            else
                normals3[j] = v;
        }
    }
    for (std::size_t j = 0; j < n && (kind == 0 || aux); ++j) {
        const std::uint32_t p = table[first + j * step];
        if (kind == 0)
            scalars[j] = c->cast<float>(p);
        if (aux) {
            const auto m = aux->rgb_mapping(p);
            auxColors[j] = Eigen::Vector3f(m.r / 255.0f, m.g / 255.0f, m.b / 255.0f);
        }
    }
    const std::size_t got = positions.size();
    ZK_RELEASE_ASSERT(got == count || (s > 1 && (got > count ? got - count : count - got) < s), assertion_kind::assertion);

    auto geometry = gl_geometry::make_shared(m_functions);
    {
        multi_vao::updating_binder binder(geometry->vao);
        geometry->vertex_buffer->bind();
        gl_buffer& vb = *geometry->vertex_buffer;
        if (!normals4.empty()) {
            if (!rgb.empty())
                vb.compose(positions, normals4, rgb, auxColors);
            else
                vb.compose(positions, normals4, scalars, auxColors);
        } else if (!rgb.empty()) {
            vb.compose(positions, normals3, rgb, auxColors);
        } else {
            vb.compose(positions, normals3, scalars, auxColors);
        }
        geometry->element_count = got;
        geometry->primitive_mode = GL_POINTS;
    }
    resources->m_geometries.emplace_back(geometry);
    m_loader->chunk_has_been_loaded();
    const float f = m_loader->cloud_loaded_fraction(item);
    material.set_parameter(QStringLiteral("radius_multiplier"), float(s) / std::max(f, 0.2f));
}

void gl_update_visitor::unload_unneeded_point_buffers()
{
    const auto list = m_loader->buffers_to_unload_list();
    if (list.empty())
        return;
    for (const auto& entry : list) {
        auto* item = const_cast<UnstructuredPointCloudItem*>(qobject_cast<const UnstructuredPointCloudItem*>(entry.cloud));
        if (!item)
            continue;
        ZK_GFX_LOG(log_info, "Unloading {} buffers for cloud {}", entry.num_buffers_to_unload, item->name().toStdString());
        auto* resources = dynamic_cast<gl_rendering_resources*>(item->rendering_resources());
        if (!resources)
            continue;
        const std::size_t before = resources->m_geometries.size();
        const std::size_t n = std::min<std::size_t>(before, std::size_t(entry.num_buffers_to_unload));
        resources->m_geometries.erase(resources->m_geometries.end() - std::ptrdiff_t(n), resources->m_geometries.end());
        ZK_RELEASE_ASSERT(before == resources->m_geometries.size() + entry.num_buffers_to_unload, assertion_kind::assertion);
        resources->m_geometries.shrink_to_fit();
        float f = 0.0f;
        try {
            f = m_loader->cloud_loaded_fraction(item);
        } catch (const std::out_of_range&) {
        }
        item->material().set_parameter(
            QStringLiteral("radius_multiplier"), float(std::max(item->getSubsampling(), 1)) / std::max(f, 0.1f));
    }
    m_loader->clear_buffers_to_unload();
}

} // namespace zk::graphics
