/*
 * Declares a dialog that gathers unit, decimals and coordinate choices through one set of widgets
 * and hands them back through const getters. A caller can load existing settings first, run the
 * dialog, then read single choices or the whole settings object. The preset slots share a private
 * helper that takes one number each for length, area and volume.
 */
#pragma once

#include "HelpSystem.h"

#include <zk_widgets/zk_widgets_export.h>

#include <W5Core/Units.h>

#include <QDialog>

#include <memory>
#include <utility>

namespace Ui {
class UnitsOfMeasureSelector;
}

// The modal choice of the project's units, decimals, coordinate system and UTM zone. It only collects
// the choice; the caller reads it back and applies it to the units object.
class ZK_WIDGETS_EXPORT UnitsOfMeasureSelector : public QDialog, public HelpAvailable
{
    Q_OBJECT

public:
    explicit UnitsOfMeasureSelector(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    ~UnitsOfMeasureSelector() override;

    UnitsOfMeasure::LengthUnit selectedLengthUnit() const;
    UnitsOfMeasure::AreaUnit selectedAreaUnit() const;
    UnitsOfMeasure::VolumeUnit selectedVolumeUnit() const;
    UnitsOfMeasure::AngleUnit selectedAngleUnit() const;
    quint16 selectedDecimalsForLinearMeasures() const;
    quint16 selectedDecimalsForAngularMeasures() const;
    zk::CoordinateSystem selectedCoordinateSystem() const;
    std::pair<int, zk::Hemisphere> selectedUTMZone() const;
    UnitsOfMeasure::UMSettings selectedUnitsOfMeasure() const;
    void setSelectedUnitsOfMeasure(const UnitsOfMeasure::UMSettings& settings);

    void angleSetting();
    void hideCoordinatesSettings();

    QString helpSection() const override;

private Q_SLOTS:
    // The names follow Qt's on_object_signal pattern used by connectSlotsByName, so renaming a
    // widget or a slot alone can silently break the connection.
    void on_siPresetButton_clicked();
    void on_imperialPresetButton_clicked();
    void on_usPresetButton_clicked();
    void on_actionFeet_preset_triggered();
    void on_actionYards_preset_triggered();
    void setUTMZoneEnabled(int coordinateSystemIndex);

private:
    void applyPreset(int length, int area, int volume);

    // The form type is only forward declared here, so the destructor has to be defined where that
    // type is complete.
    std::unique_ptr<Ui::UnitsOfMeasureSelector> m_ui;
};
