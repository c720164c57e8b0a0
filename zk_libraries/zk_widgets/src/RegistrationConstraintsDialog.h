#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <zk_algorithms/registration/constraint_type.hpp>
#include <zk_algorithms/registration/icp_parameters.hpp>

#include <W5Core/AbsolutePoint.h>

#include <Eigen/Core>

#include <QDialog>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class ReferenceScanSelectionWidget;

// Asks for the role of every scan of a registration and refuses role sets a registration cannot use.
// The chosen roles are those of the embedded ReferenceScanSelectionWidget.
class ZK_WIDGETS_EXPORT RegConstraintsDialog : public QDialog
{
    Q_OBJECT

public:
    RegConstraintsDialog(const QStringList& scanNames,
        std::vector<zk::registration::constraint_flags> constraints, QWidget* parent = nullptr,
        Qt::WindowFlags flags = {});
    ~RegConstraintsDialog() override;

    struct Form;

private Q_SLOTS:
    void on_okButton_clicked();

private:
    ReferenceScanSelectionWidget* m_selection = nullptr;
    std::unique_ptr<Form> ui;
};

// Edits the origin constraints of one or several scans; with several it also imports known origins
// from a text file and matches them to scan files by name.
class ZK_WIDGETS_EXPORT RegistrationConstraintsDialog : public QDialog
{
    Q_OBJECT

public:
    enum Functionality { SingleScan = 0, MultipleScans = 1 };

    explicit RegistrationConstraintsDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    ~RegistrationConstraintsDialog() override;

    zk::registration::constraint_info constraints() const;
    void setConstraints(const zk::registration::constraint_info& info);
    void setFunctionality(Functionality mode);
    Functionality functionality() const { return m_mode; }
    void setRequiredPoints(std::uint64_t count) { m_requiredPoints = count; }
    const std::vector<AbsolutePoint>& ucsOrigins() const { return m_origins; }

    // One entry per path: the origin matched to that scan file, or none (logged) when no imported origin
    // has the file's base name, its folder's name or the base name's first part before "_".
    std::vector<std::optional<Eigen::Vector3d>> match_origin_with_scans(
        const QStringList& scans_filepaths) const;

    struct Form;

private Q_SLOTS:
    void on_importOriginsButton_clicked();

private:
    std::unique_ptr<Form> ui;
    Functionality m_mode = SingleScan;
    std::uint64_t m_requiredPoints = 0;
    std::vector<AbsolutePoint> m_origins;
};
