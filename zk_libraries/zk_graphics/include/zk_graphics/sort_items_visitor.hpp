#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/ItemVisitor.h>

#include <vector>

namespace zk::graphics {

class gl_renderer;

// Orders the items of one frame for drawing: model-like items (clouds, meshes, solid shapes other
// than planes, cross sections, targets) first in the order they were given, then every other
// drawable back to front by the clip-space depth of its origin under the renderer's current
// view-projection. A drawable without rendering resources, and an item that is no drawable, is
// left out.
class ZK_GRAPHICS_EXPORT sort_items_visitor : public ItemVisitor
{
    Q_OBJECT
public:
    struct entry
    {
        TreeItem* item = nullptr;
        double key = 0.0;
    };

    explicit sort_items_visitor(gl_renderer* renderer);
    ~sort_items_visitor() override;

    // Empties the entries, visits the subtree in pre-order, then sorts.
    void traversePreOrder(TreeItem* root);
    // Stable ascending sort by key; the items, in that order, become the output list.
    void sort_entries();

    const std::vector<entry>& entries() const { return m_entries; }
    const std::vector<TreeItem*>& sorted_items() const { return m_sorted_items; }
    std::vector<TreeItem*> take_sorted_items() { return std::move(m_sorted_items); }

    using ItemVisitor::visit;
    void visit(DrawableItem* item) override;
    void visit(IndexedMeshItem* item) override;

private:
    std::vector<TreeItem*> m_sorted_items;
    std::vector<entry> m_entries;
    gl_renderer* m_renderer;
};

} // namespace zk::graphics
