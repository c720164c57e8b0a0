#pragma once
#include <zk_graphics/zk_graphics_export.h>

#include <QImage>
#include <QObject>

#include <memory>
#include <vector>

class Camera;
class CameraItem;
class TriangleMeshesItem;

namespace zk::graphics {

class camera_manager;
struct gl_shared_resources;

// A triangle mesh with the images of perspective cameras projected onto it, as a picture seen from a
// camera. Each call renders on an offscreen surface of its own and blocks until it is done.
class ZK_GRAPHICS_EXPORT projectors_blender : public QObject
{
    Q_OBJECT
public:
    projectors_blender();
    ~projectors_blender() override;

    // The picture at the size of the camera's projection (the view's current camera when null).
    // Null for a projection without pixels and when the render fails; the loaded state of the mesh
    // and of the projectors is as before the call. Throws the surface's text when no pooled context
    // is free.
    QImage blend_projectors_over_mesh(camera_manager* view, TriangleMeshesItem* mesh,
        const std::vector<CameraItem*>& projectors, Camera* camera);

    // The resources to share; without them those of the main view registered with the pool.
    void set_shared_resources(std::shared_ptr<gl_shared_resources> resources) { m_shared = std::move(resources); }

    void emit_progress(float value) { Q_EMIT progress(value); }

Q_SIGNALS:
    void progress(float value);

private:
    std::shared_ptr<gl_shared_resources> m_shared;
};

} // namespace zk::graphics
