#pragma once
// The small widgets that the custom, camera-only and trajectory-only import dialogs show in their
// "Point Clouds" group.

#include <QtCore/QVariant>
#include <QtWidgets/QWidget>

#include <memory>

class TreeItem;
class TreeItemModel;
namespace Ui {
class AmbrelImportWidget;
}

class AmbrelImportWidgetBase : public QWidget
{
    Q_OBJECT

public:
    AmbrelImportWidgetBase(const QString& cloudText, const QString& trajectoryText, QWidget* parent = nullptr);
    ~AmbrelImportWidgetBase() override;

    virtual bool isValid() const = 0;
    virtual bool hasTrajectory() const;

Q_SIGNALS:
    void updated();

protected:
    // The folder the browse dialogs open in: the workspace's "exports" folder (its "lumora" or "maps"
    // sub-folder when present), else the standard folder.
    static QString browseStartFolder(const QString& workspaceFolder);
    // A file chosen with the widget's file dialog; empty when cancelled.
    QString browseFile(const QString& caption, const QString& startFolder, const QString& filter);

    std::unique_ptr<Ui::AmbrelImportWidget> ui;
};

class AmbrelImportCustomCloudWidget : public AmbrelImportWidgetBase
{
    Q_OBJECT

public:
    AmbrelImportCustomCloudWidget(TreeItemModel* model, const QString& startFolder, QWidget* parent = nullptr);

    bool isValid() const override;
    bool hasTrajectory() const override;
    QVariant cloud() const { return m_cloud; }
    QString trajectoryPath() const;

private Q_SLOTS:
    void onButtonBrowseCloudClicked();
    void onButtonChooseCloudClicked();
    void onButtonBrowseTrajectoryClicked();
    void onGroupLoadTrajectoryToggled(bool state);

private:
    QString m_startFolder;
    TreeItemModel* m_model = nullptr;
    QVariant m_cloud;
    QString m_trajectoryPath;
};

class AmbrelImportReadOnlyWidget : public AmbrelImportWidgetBase
{
    Q_OBJECT

public:
    AmbrelImportReadOnlyWidget(const QString& cloudText, const QString& trajectoryText, QWidget* parent = nullptr);

    bool isValid() const override { return true; }
    bool hasTrajectory() const override { return true; }
};

class AmbrelImportTrajectoryWidget : public AmbrelImportWidgetBase
{
    Q_OBJECT

public:
    AmbrelImportTrajectoryWidget(const QString& startFolder, TreeItem* cloud, QWidget* parent = nullptr);

    bool isValid() const override { return hasTrajectory(); }
    bool hasTrajectory() const override { return !m_trajectoryPath.isEmpty(); }
    QString trajectoryPath() const { return hasTrajectory() ? m_trajectoryPath : QString(); }

private Q_SLOTS:
    void onButtonBrowseTrajectoryClicked();

private:
    QString m_startFolder;
    QString m_trajectoryPath;
};
