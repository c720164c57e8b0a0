/*
 * Orders the drawable items of a tree for rendering: model-like items first, the others from the
 * largest clip-space depth to the smallest. A traversal empties the entries, the visit methods add
 * one item and key each, and sort_entries then writes the ordered list. The renderer's view
 * matrices have to be up to date before the traversal, since the depths come from them.
 */
#include <zk_graphics/sort_items_visitor.hpp>

#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>

#include <W5Db/Items.h>

#include <algorithm>
#include <limits>

namespace zk::graphics {

namespace {

// Lower than the key of any finite depth, so these items come ahead of the rest.
constexpr double kModelKey = std::numeric_limits<double>::lowest();

// Items drawn first, in their collected order, whatever their depth.
bool is_model_like(const DrawableItem* item)
{
    return item->inherits("ModelItem") || (item->inherits("GeometricShapeItem") && !item->inherits("PlaneItem"))
        || item->inherits("CrossSectionItem") || item->inherits("W5TargetItem");
}

} // namespace

sort_items_visitor::sort_items_visitor(gl_renderer* renderer)
    : m_renderer(renderer)
{ }

sort_items_visitor::~sort_items_visitor() = default;

void sort_items_visitor::traversePreOrder(TreeItem* root)
{
    m_entries.clear();
    ItemVisitor::traversePreOrder(root);
    sort_entries();
}

void sort_items_visitor::sort_entries()
{
    // Stable, because model-like items all share one key and have to keep the order they were
    // visited in.
    std::stable_sort(
        m_entries.begin(), m_entries.end(), [](const entry& a, const entry& b) { return a.key < b.key; });
    m_sorted_items.resize(m_entries.size());
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        m_sorted_items[i] = m_entries[i].item;
}

void sort_items_visitor::visit(IndexedMeshItem* item)
{
    m_entries.push_back({ item, kModelKey });
}

void sort_items_visitor::visit(DrawableItem* item)
{
    if (is_model_like(item)) {
        m_entries.push_back({ item, kModelKey });
        return;
    }
    const zk::db::rendering_resources* resources = item->rendering_resources();
    if (!resources)
        return;
    Eigen::Vector4d origin(0, 0, 0, 1);
    if (const auto* r = dynamic_cast<const gl_rendering_resources*>(resources)) {
        // The translation column, which is where the item's own origin lands; the item's extent
        // plays no part.
        origin.head<3>() = r->transform.block<3, 1>(0, 3);
        // A transform written from an entity is global: drawn, and so ordered, relative to the
        // camera's reference like every other matrix of the frame.
        if (r->transform_set)
            origin.head<3>() = m_renderer->view_offset() * Eigen::Vector3d(origin.head<3>());
    }
    const Eigen::Vector4d clip = m_renderer->view_projection().matrix() * origin;
    // Negated so that ascending keys put far items first: depths 5 and 2 give keys -5 and -2, and
    // the item at 5 is drawn before the one at 2.
    m_entries.push_back({ item, -clip.z() });
}

} // namespace zk::graphics
