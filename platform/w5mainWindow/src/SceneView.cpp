#include <W5MainWindow/SceneView.h>

#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/screen_selection.hpp>
#include <zk_graphics/video_selector.hpp>

#include <W5Core/PointCloud.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <QVBoxLayout>

SceneView::SceneView(TreeItemModel* model, QWidget* parent)
    : QWidget(parent)
    , m_glWidget(new zk::graphics::gl_widget(model, this))
{
    setObjectName(QStringLiteral("SceneView"));
    m_glWidget->setObjectName(QStringLiteral("glScene"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_glWidget);
}

SceneView::~SceneView() = default;

bool SceneView::selectionPresent() const
{
    return m_glWidget->get_screen_selection()->selection_present();
}

UnstructuredPointCloud* SceneView::getNewCloudWithSelectedPoints()
{
    return m_glWidget->get_video_selector()->new_cloud_with_selected_points().release();
}

void SceneView::deleteSelectedPoints(bool invert)
{
    m_glWidget->get_video_selector()->delete_selected_3d_points(invert);
    redrawEditedClouds();
}

unsigned SceneView::hideSelectedPoints(bool invert)
{
    const unsigned count = m_glWidget->get_video_selector()->hide_selected_3d_points(invert);
    redrawEditedClouds();
    return count;
}

unsigned SceneView::labelSelectedPoints(quint16 label, bool visible, bool invert)
{
    const unsigned count = m_glWidget->get_video_selector()->label_selected_3d_points_as(invert, label, visible);
    redrawEditedClouds();
    return count;
}

void SceneView::redrawEditedClouds()
{
    // The edited statuses reach the GPU only when the clouds upload their points again.
    if (TreeItemModel* model = m_glWidget->renderer()->tree_item_model())
        for (UnstructuredPointCloudItem* item : model->root()->findChildren<UnstructuredPointCloudItem*>())
            if (item->getUpc() && item->getUpc()->isModifiedBinaries()) {
                item->set_dirty_geometry(true);
                item->set_dirty_attributes(true);
            }
    m_glWidget->update();
}
