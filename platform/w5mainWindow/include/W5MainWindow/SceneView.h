#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <QWidget>

class TreeItemModel;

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

private:
    zk::graphics::gl_widget* m_glWidget;
};
