#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>
#include <QWidget>

#include <memory>

namespace zk::registration {
struct icp_parameters;
}

// Edits the ICP registration settings of a record; lengths are shown in the current length unit and
// kept in metres in the record.
class ZK_WIDGETS_EXPORT ICPSettingsWidget : public QWidget
{
public:
    explicit ICPSettingsWidget(QWidget* parent = nullptr);
    ~ICPSettingsWidget() override;

    void set(const zk::registration::icp_parameters& params);
    // Writes only the shown values; constraint bits already set in the record are kept.
    void get(zk::registration::icp_parameters& params) const;

    struct Form;

private:
    std::unique_ptr<Form> ui;
};

// The ICP settings with loading and saving of the parameter XML file.
class ZK_WIDGETS_EXPORT ICPSettingsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ICPSettingsDialog(QWidget* parent = nullptr);
    ~ICPSettingsDialog() override;

    void set(const zk::registration::icp_parameters& params);
    void get(zk::registration::icp_parameters& params) const;

    struct Form;

private Q_SLOTS:
    void on_loadButton_clicked();
    void on_saveButton_clicked();

private:
    std::unique_ptr<Form> ui;
    ICPSettingsWidget* m_widget = nullptr;
};
