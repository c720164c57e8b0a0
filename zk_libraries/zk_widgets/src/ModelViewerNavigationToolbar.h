#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QWidget>

class ModelViewer;
class PointCloudComboBoxMenu;
class QLabel;
class QPushButton;

// The strip above a ModelViewer: title, image/3D switch, colour layer and, on the 3D page, the
// navigation modes and point size. Everything shown is read from the viewer when it signals.
class ZK_WIDGETS_EXPORT ModelViewerNavigationToolbar : public QWidget
{
    Q_OBJECT

public:
    ModelViewerNavigationToolbar(ModelViewer* viewer, QWidget* parent);
    explicit ModelViewerNavigationToolbar(QWidget* parent = nullptr);

    void setModelViewer(ModelViewer* viewer);
    void setTitle(const QString& text);

    QLabel* titleLabel() const { return m_title; }
    QPushButton* switchViewButton() const { return m_switch_view_button; }
    PointCloudComboBoxMenu* colorLayerMenu() const { return m_color_layer_menu; }
    QWidget* navigationModes() const { return m_navigation_modes; }

public Q_SLOTS:
    void updateModel();
    void updateNavigation();
    void switchView();

private:
    void buildNavigationBar();
    void updateSwitchButtonState();

    ModelViewer* m_viewer = nullptr;
    QLabel* m_title = nullptr;
    PointCloudComboBoxMenu* m_color_layer_menu = nullptr;
    QWidget* m_navigation_modes = nullptr;
    QPushButton* m_switch_view_button = nullptr;
};
