/*
 * Joins a render_view and a TreeItemModel behind the interacting_screen interface: the renderer
 * draws from the model, and the overrides expose the same view's camera, size and renderer. Mouse
 * updates and cursor changes do nothing.
 */
#pragma once
// A screen over a project of its own, drawn by a renderer into the tests' offscreen target: what the
// selection tests select on.
#include "renderer_test_support.hpp"

#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/screen_selection.hpp>
#include <zk_graphics/video_selector.hpp>

#include <W5Db/TreeItemModel.h>

#include <QCursor>

namespace zk::graphics::test {

class project_screen : public interacting_screen
{
public:
    project_screen(QOpenGLFunctions_3_3_Core* f, bool perspective)
        : view(f, perspective)
    {
        // The renderer keeps working with this object's own model, so the two are used and
        // destroyed together.
        view.renderer->render_project_policy_on(&model);
    }
    void update_because_of_mouse_event() override { }
    // Reports no point for any pixel and leaves the three outputs untouched.
    bool read_point_at_pixel(int, int, Eigen::Vector3d&, Eigen::Vector3d&, Eigen::Vector3f&) override { return false; }
    camera_manager* get_camera_manager() const override { return view.camera.get(); }
    void set_screen_cursor(const QCursor&) override { }
    QSize screen_size() const override { return { kViewWidth, kViewHeight }; }
    gl_renderer* renderer() const override { return view.renderer.get(); }

    video_selector& selector() const { return *get_video_selector(); }
    screen_selection& selection() const { return *get_screen_selection(); }
    // Plays a whole mouse drag in its required order, from corner a to corner b.
    void select_rect(QPoint a, QPoint b) const
    {
        selection().start_rect(a);
        selection().move_rect(b);
        selection().end_rect();
    }

    render_view view;
    TreeItemModel model;
};

} // namespace zk::graphics::test
