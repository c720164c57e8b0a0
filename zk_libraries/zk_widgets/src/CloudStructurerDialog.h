#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>

#include <memory>

// Collects the parameters of sorting an unstructured scan into a grid of angles; refuses inverted or
// empty angle intervals on OK.
class ZK_WIDGETS_EXPORT CloudStructurerDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CloudStructurerDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~CloudStructurerDialog() override;

    // The angular sampling step is this value times 20 microradians.
    int angularStepMult() const;
    bool angularIntervalSpecified() const;
    // Limits in degrees, returned also while the interval is found automatically.
    double fohMin() const;
    double fohMax() const;
    double fovMin() const;
    double fovMax() const;
    bool fillHoles() const;

    struct Form;

private Q_SLOTS:
    void on_okButton_clicked();

private:
    std::unique_ptr<Form> ui;
};
