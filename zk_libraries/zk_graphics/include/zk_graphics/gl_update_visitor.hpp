#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <W5Db/ItemVisitor.h>

class QOpenGLFunctions_3_3_Core;

namespace zk::graphics {

class deferred_points_loader;
class gl_renderer;

// Creates and refreshes the GPU resources of the items a renderer draws, following the items'
// dirty-geometry and dirty-attributes flags. Lives for one update.
class ZK_GRAPHICS_EXPORT gl_update_visitor : public ItemVisitor
{
    Q_OBJECT
public:
    explicit gl_update_visitor(gl_renderer* renderer);
    ~gl_update_visitor() override;

    void processNode(TreeItem* node) override;
    // The base traversal, then one loading step.
    void traversePreOrder(TreeItem* root);
    // Gives back the chunks the loader no longer wants, then uploads one chunk (deferred loading)
    // or every pending chunk.
    void load_points();

    using ItemVisitor::visit;
    void visit(UnstructuredPointCloudItem* item) override;

    void load_single_points_buffer();
    void unload_unneeded_point_buffers();

private:
    deferred_points_loader* m_loader;
    gl_renderer* m_renderer;
    QOpenGLFunctions_3_3_Core* m_functions;
};

} // namespace zk::graphics
