/*
 * Declares a dialog that works directly on one orthophoto item, the view showing it and a shared
 * settings object. Widget input enters through the private slots, while the public setters let the
 * owner fill in values from outside. Results leave by two signals, one for changed settings and
 * one that asks for saving, so storing depends on whoever connects to the second. A modified flag
 * and four colours make up the dialog's own state beside its widgets.
 */
#pragma once
// Edits the display settings of the orthophoto shown in a view, in place, so that the view follows
// every change; confirming asks the owner to store them.
#include "OrthoPhotoSettings.h"

#include <zk_widgets/zk_widgets_export.h>

#include <W5Core/Units.h>

#include <QDialog>

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QToolButton;
class W5DoubleSpinBox;
class OrthophotoItem;
class OrthoPhotoView;

class ZK_WIDGETS_EXPORT OrthoPhotoSettingsDialog : public QDialog
{
    Q_OBJECT
public:
    OrthoPhotoSettingsDialog(OrthophotoItem* item, OrthoPhotoView* view, OrthoPhotoSettings* settings,
        bool resolutionEditable, bool offerToAll, QWidget* parent = nullptr);

    void init();
    double gridStep() const;
    double measureArrowSize() const;
    double measureTextSize() const;
    void setResolution(double ppm);
    void setDrawGrid(Orthophoto::GridMode mode, double step);
    void setMeasureArrowSize(double metres);
    void setMeasureTextSize(double metres);
    void setMeasureColor(QColor color);
    void setGridColor(QColor color);
    void setBackgroudColorIcon(QColor color);
    void setForegroudColorIcon(QColor color);
    void setShowInstructionsText(bool show);
    bool isModified() const { return m_modified; }

Q_SIGNALS:
    void settingsChanged();
    void saveRequested(bool save_all);

private Q_SLOTS:
    void cleanupAfterFinished(int reason);
    void updateUnitsOfMeasure();
    void apply_clicked(bool apply_all);
    void ok_clicked(bool ok_all);
    void buttonCancel_clicked();
    void buttonMeasureColor_clicked();
    void buttonGridColor_clicked();
    void buttonSetUnitsOfMeasure_clicked();
    void buttonForegroundColor_clicked();
    void buttonBackgroundColor_clicked();
    void spinBoxResolution_valueChanged(double ppm);
    void spinboxArrowSize_valueChanged(double value);
    void spinboxTextSize_valueChanged(double value);
    void checkBoxShowToolsInfo_toggled(bool checked);
    // Qt emits currentIndexChanged for changes made in code too, so filling or resetting the combo
    // box runs a connected slot as well; the index is -1 when nothing is selected.
    void gridModeComboBox_currentIndexChanged(int index);
    void gridStepSpinBox_valueChanged(double step);

private:
    bool askToSave();
    void orthophoto_to_defaults();
    void defaults_to_orthophoto();
    void updateUnits(const UnitsOfMeasure::UMSettings& units);
    void updateView();
    void setColorIcon(QPushButton* button, QColor color);
    QColor getColor(const QColor& initial, QWidget* parent);
    void setModified(bool modified);
    bool modified() const { return m_modified; }
    void saveDialogGeometry();
    void restoreDialogGeometry();
    QString photoSizeText(double ppm) const;

    // Raw pointers that the class, having no destructor of its own, does not release.
    OrthophotoItem* m_orthophotoItem;
    Orthophoto* m_orthophoto = nullptr;
    OrthoPhotoView* m_view;
    OrthoPhotoSettings* m_settings;
    bool m_modified = false;
    // Kept here because a button holds just an icon, from which its colour can't be read back
    // reliably.
    QColor m_measureColor, m_gridColor, m_backgroundColor, m_foregroundColor;

    // None of the widget pointers has an initialiser, so they must be assigned before a slot or
    // setter uses them.
    QCheckBox* m_showTools;
    QLabel* m_unitsLabel;
    QPushButton* m_units;
    QGroupBox* m_photoGroup;
    QPushButton* m_background;
    QLabel* m_foregroundLabel;
    QPushButton* m_foreground;
    QPushButton* m_measure;
    QComboBox* m_gridMode;
    W5DoubleSpinBox* m_gridStep;
    QPushButton* m_grid;
    W5DoubleSpinBox* m_arrowSize;
    W5DoubleSpinBox* m_textSize;
    QPushButton* m_saveDefault;
    QPushButton* m_loadDefault;
    W5DoubleSpinBox* m_resolution;
    QLabel* m_photoSize;
    QToolButton* m_ok;
    QToolButton* m_apply;
    QPushButton* m_cancel;
    QAction* m_okToAll;
    QAction* m_applyToAll;
};
