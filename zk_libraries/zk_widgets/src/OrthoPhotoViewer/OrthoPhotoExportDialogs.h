/*
 * Declares two modal style question boxes whose answers are read through const getters after the
 * user is done. The second also carries a target path, set as a default beforehand and replaced by
 * the user's choice on Export, and it can be pinned to a screen corner each time it is shown.
 */
#pragma once
// The choices of an orthophoto export: what to export, and the options of the AutoCAD script.
// Neither dialog writes a file; the host runs the export.
#include "HelpSystem.h"

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>
#include <QPoint>

class QCheckBox;
class QPushButton;
class QRadioButton;

class ZK_WIDGETS_EXPORT OrthoPhotoExportDialog : public QDialog
{
    Q_OBJECT
public:
    explicit OrthoPhotoExportDialog(bool publishOffered, QWidget* parent = nullptr);

    bool exportAsImage() const;
    bool exportAsScript() const;
    bool publishTo2DViewer() const;

private:
    QRadioButton* m_image;
    QRadioButton* m_script;
    QRadioButton* m_publish;
};

class ZK_WIDGETS_EXPORT OrthophotoAutocadExportDialog : public QDialog, public HelpAvailable
{
    Q_OBJECT
public:
    explicit OrthophotoAutocadExportDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

    void setDefaultExportPath(const QString& path);
    void setBottomRightOnShow(QPoint point);
    void setViewForVirtualScanDialog(bool on);

    bool isPoseToAutoCAD() const;
    // True only while the pose is exported as well.
    bool isCreateUCS() const;
    bool isCreateLayer() const;
    bool exportDimensionStyle() const;
    QString exportPath() const { return m_exportPath; }

    QString helpSection() const override;

Q_SIGNALS:
    // Follows each hide event, so it does not tell acceptance from rejection.
    void closed();

private Q_SLOTS:
    // These names are matched to widget object names at run time, so they must not be renamed
    // alone.
    void on_closeButton_clicked();
    void on_helpButton_clicked();
    void on_poseToAutoCADcheckBox_toggled(bool on);
    void on_buttonExport_clicked();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QCheckBox* m_pose;
    QCheckBox* m_ucs;
    QCheckBox* m_layer;
    QCheckBox* m_dimensionStyle;
    QPushButton* m_export;
    QPoint m_bottomRight;
    bool m_bottomRightSet = false;
    // Empty after the file dialog was cancelled.
    QString m_exportPath;
};
