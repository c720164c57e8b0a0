#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <W5Core/PluginInterfaces/ITargetsRegistrationHandler.h>

#include <QWidget>

#include <memory>
#include <vector>

namespace Ui {
class TargetSettingsWidget;
}

// The settings of a target-based registration: circular targets with their diameters, spherical
// targets with one diameter, the matching mode and the registration options. The state moves into
// and out of a parameters record only through get and set.
class ZK_WIDGETS_EXPORT TargetSettingsWidget : public QWidget
{
    Q_OBJECT

public:
    explicit TargetSettingsWidget(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    ~TargetSettingsWidget() override;

    void get(ITargetsRegistrationHandler::Parameters& parameters);
    // Appends the record's diameters to those already listed.
    void set(const ITargetsRegistrationHandler::Parameters& parameters);
    // While hidden, get reports spherical detection off and leaves the sphere diameter alone.
    void hideSphericalTargetsOptions(bool hide);

private Q_SLOTS:
    void on_buttonAdd_clicked();
    void on_buttonRemove_clicked();

private:
    std::vector<float> diameters() const;

    std::unique_ptr<Ui::TargetSettingsWidget> m_ui;
    bool m_sphericalOptionsHidden = false;
};
