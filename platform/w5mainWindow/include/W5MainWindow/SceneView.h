#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <QWidget>

#include <vector>

class QLabel;
class QStatusBar;
class TreeItemModel;
class UnstructuredPointCloud;
class W5Entity;

namespace zk {
class Point3D;
}

namespace zk::graphics {
class gl_widget;
struct point_readout;
} // namespace zk::graphics

// The central 3D view of the main window: hosts the view widget of the project's tree model, starts
// it in the pivot navigation and answers what its manipulator asks of the window (view size, default
// view, point readout and copy, measurements).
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
    // Edits of the points inside the drawn selection; the view shows the result at once. Without a
    // drawn selection nothing changes and the user is told "Nothing is selected." (false, 0).
    bool deleteSelectedPoints(bool invert);
    unsigned hideSelectedPoints(bool invert);
    unsigned labelSelectedPoints(quint16 label, bool visible, bool invert);
    // selectionPresent(); otherwise tells the user "Nothing is selected.".
    bool requireSelection() const;
    // Takes the drawn shape (or the one being drawn) off the view.
    void clearSelection();

    // Frames everything shown, seen obliquely from above (the middle-button double-click).
    void resetView();
    // Adds amount to the field of view in degrees (1 to the widest the view allows) or to the
    // orthographic view height, as the wheel of the view-size navigations and the zoom window ask.
    void changeViewSize(double amount);
    // Puts the global coordinates of the point under the cursor on the clipboard, "x y z" in metres;
    // false (and the user told) when the cursor is over no point.
    bool copyPointUnderCursor();
    // The coordinates of the point under the cursor, in the current length unit; empty over the
    // background.
    QString coordinatesText() const { return m_coordinates; }
    // Shows coordinatesText() at the right of the status bar, and beside it the last measurement.
    void showCoordinatesIn(QStatusBar* bar);
    // The last distance or angle measured in the view ("Distance: 5.831 m"); empty before any.
    QString measurementText() const { return m_measurement; }

Q_SIGNALS:
    void coordinatesChanged(const QString& text);

private:
    void redrawEditedClouds();
    void connectManipulator();
    void showReadout(const zk::graphics::point_readout& readout);
    void reportDistance(const zk::Point3D& a, const zk::Point3D& b);
    void reportAngle(const zk::Point3D& a, const zk::Point3D& vertex, const zk::Point3D& c);
    // Logs a measurement for the user and keeps it in the status bar until the next one.
    void showMeasurement(const QString& text);
    // The entities of the checked items of the project that have a place in space.
    std::vector<const W5Entity*> shownEntities() const;
    void updateSceneBounds();

    TreeItemModel* m_model;
    zk::graphics::gl_widget* m_glWidget;
    QLabel* m_coordinatesLabel = nullptr;
    QString m_coordinates;
    QLabel* m_measurementLabel = nullptr;
    QString m_measurement;
};
