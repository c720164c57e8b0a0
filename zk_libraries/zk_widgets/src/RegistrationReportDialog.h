#pragma once

#include "HelpSystem.h"

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>

#include <memory>

namespace zk::registration {
class point_list_registration;
}

// The pairs of a point-list registration with their residuals against a threshold; pairs can be left
// out and the transform fitted again. The dialog applies nothing: it closes with the caller's choice.
class ZK_WIDGETS_EXPORT RegistrationReportDialog : public QDialog, public HelpAvailable
{
    Q_OBJECT

public:
    enum InterfaceType {
        ReportOnly = 0,
        ApplyTransform = 1,
        ApplyTransformAlt = 2,
        CalibrationReport = 3,
        CreateUcs = 4,
        ModifyUcs = 5,
        BackpackGeoreferencing = 6,
        CreateUcsAlt = 7,
    };
    enum ResultCode {
        NoAction = 0,
        ApplyToAll = 1,
        ApplyToProjectSelection = 2,
        CreateUCSfromTransform = 3,
        ModifyUCSfromTransform = 4,
        ApplyToAmbrelSurveyScan = 5,
    };

    RegistrationReportDialog(const zk::registration::point_list_registration& registration,
        InterfaceType type, QWidget* parent = nullptr);
    ~RegistrationReportDialog() override;

    ResultCode result() const { return m_result; }
    // Owned by the dialog; holds the last successful fit.
    zk::registration::point_list_registration* getRegistration() const { return m_registration.get(); }
    bool isCopyToClipboardSelected() const;
    bool isBackupPosesSelected() const;

    struct Form;

protected:
    QString helpSection() const override;

private Q_SLOTS:
    void saveFullReportToPDF();
    void saveFullReportToTxt();
    void on_buttonUpdate_clicked();
    void on_errorThresholdDoubleSpinBox_valueChanged(const double& errorThreshold);
    void on_buttonApplyToAll_clicked();
    void on_buttonApplyToProjectSelection_clicked();
    void on_buttonCreateUCSfromTransform_clicked();
    void on_buttonModifyUCSfromTransform_clicked();
    void on_buttonApplyToAmbrelSurveyScan_clicked();
    void on_helpButton_clicked();
    void setUnitsOfMeasure();

private:
    void setApplyButtonsEnabled(bool enabled);
    void updateMeanRegErrorLabel(const double& meanError);
    int minimumValidPairs() const;
    void finish(ResultCode code);
    // The report file chosen by the user; empty when the choice was cancelled.
    QString askReportPath(const QString& filter);

    std::unique_ptr<Form> ui;
    std::unique_ptr<zk::registration::point_list_registration> m_registration;
    InterfaceType m_type;
    ResultCode m_result = NoAction;
};
