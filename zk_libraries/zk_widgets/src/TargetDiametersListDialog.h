#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>

#include <memory>
#include <vector>

class QComboBox;

namespace Ui {
class TargetDiametersListDialog;
}

// The list of circular-target diameters (metres) to search for, built by the user before a search.
class ZK_WIDGETS_EXPORT TargetDiametersListDialog : public QDialog
{
    Q_OBJECT

public:
    explicit TargetDiametersListDialog(QWidget* parent = nullptr);
    ~TargetDiametersListDialog() override;

    // In the order they were added; duplicates kept.
    std::vector<float> diameters() const;

    // The diameters-list editing shared with the target settings panel: each entry of the combo box
    // shows its diameter with 3 decimals in the user's locale and carries the value as item data.
    static void appendDiameter(QComboBox* list, double diameter);
    static void removeCurrentDiameter(QComboBox* list);
    static std::vector<float> diametersOf(const QComboBox* list);

private Q_SLOTS:
    void on_buttonAdd_clicked();
    void on_buttonRemove_clicked();

private:
    std::unique_ptr<Ui::TargetDiametersListDialog> m_ui;
};
