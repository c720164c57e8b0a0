#pragma once

#include "HelpSystem.h"

#include <zk_widgets/zk_widgets_export.h>

#include <zk_math/ransac.hpp>

#include <QDialog>

#include <memory>

// Edits the three RANSAC values that matter when a shape is fitted to picked points, and keeps one
// such record per shape kind in the application's settings.
class ZK_WIDGETS_EXPORT FittingSettingsDialog : public QDialog, public HelpAvailable
{
    Q_OBJECT

public:
    using parameters_t = zk::math::ransac::parameters_t;

    explicit FittingSettingsDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~FittingSettingsDialog() override;

    void setParameters(const parameters_t& params);
    // The record the reset button restores; nothing shown changes.
    void setDefaultParameters(const parameters_t& params);
    parameters_t parameters();
    void setResetToDefaultButtonText(const QString& text);

    QString helpSection() const override;

    // A stored value that is missing, does not convert or lies outside the dialog's range reads as
    // the shape's default.
    static parameters_t planeFittingSettings();
    static void setPlaneFittingSettings(const parameters_t& params);
    static parameters_t circleFittingSettings();
    static void setCircleFittingSettings(const parameters_t& params);
    static parameters_t coneFittingSettings();
    static void setConeFittingSettings(const parameters_t& params);
    static parameters_t cylinderFittingSettings();
    static void setCylinderFittingSettings(const parameters_t& params);
    static parameters_t sphereFittingSettings();
    static void setSphereFittingSettings(const parameters_t& params);

    struct Form;

private Q_SLOTS:
    void on_resetToDefaultsButton_clicked();

private:
    void show_parameters();

    std::unique_ptr<Form> ui;
    parameters_t m_parameters;
    parameters_t m_resetParameters;
};
