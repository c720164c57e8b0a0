#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <QWidget>

class TreeItemModel;
class UnstructuredPointCloud;

namespace zk::graphics {
class gl_widget;
}

// The central 3D view of the main window: hosts the view widget of the project's tree model.
class W5MAINWINDOW_EXPORT SceneView : public QWidget
{
    Q_OBJECT
public:
    explicit SceneView(TreeItemModel* model, QWidget* parent = nullptr);
    ~SceneView() override;

    zk::graphics::gl_widget* glWidget() const { return m_glWidget; }

    // The view's screen selection holds a drawn shape.
    bool selectionPresent() const;
    // The selected points of the shown clouds as one new cloud, the caller's; null on failure (the
    // failure was reported to the user).
    UnstructuredPointCloud* getNewCloudWithSelectedPoints();
    // Edits of the selected points (or, for delete and label without a drawn shape, those of the
    // selection sphere); the view shows the result at once.
    void deleteSelectedPoints(bool invert);
    unsigned hideSelectedPoints(bool invert);
    unsigned labelSelectedPoints(quint16 label, bool visible, bool invert);

private:
    void redrawEditedClouds();

    zk::graphics::gl_widget* m_glWidget;
};
