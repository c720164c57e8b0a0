#pragma once

#include "HelpSystem.h"

#include <zk_widgets/zk_widgets_export.h>

#include <W5Core/Trajectory.h>

#include <QDialog>

#include <memory>

// Asks which camera axis is up along a trajectory, or whether a best fit finds it. The next dialog of
// the same run starts from the last choice.
class ZK_WIDGETS_EXPORT UpVectorDialog : public QDialog, public HelpAvailable
{
public:
    explicit UpVectorDialog(QWidget* parent = nullptr);
    ~UpVectorDialog() override;

    Trajectory::UpVectorCriterion getUpVectorChoice() const;

    struct Form;

protected:
    QString helpSection() const override;

private:
    std::unique_ptr<Form> ui;
};
