#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <Eigen/Core>

#include <QWidget>

class AmbrelSurveyItem;
class TreeItem;

// A plan view of a survey that the main window hosts, docked or floating. It deletes itself when
// closed; the main window only watches it.
class W5MAINWINDOW_EXPORT IBlueprintNavigator : public QWidget
{
    Q_OBJECT
public:
    explicit IBlueprintNavigator(QWidget* parent = nullptr);
    ~IBlueprintNavigator() override;

    virtual bool setAmbrelSurvey(AmbrelSurveyItem* survey) = 0;
    // The navigator shows the item (it closes when the item is removed).
    virtual bool showsItem(TreeItem* item) const = 0;
    // Moves to the camera nearest to the global point (a double-click on a point of the 3D view).
    virtual bool goToNearestCamera(const Eigen::Vector3d& global) = 0;
};
