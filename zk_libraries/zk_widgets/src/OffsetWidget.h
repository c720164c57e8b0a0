#pragma once

#include "HelpSystem.h"

#include <zk_widgets/zk_widgets_export.h>

#include <Eigen/Core>

#include <QWidget>

#include <memory>

class QLineEdit;
class QPushButton;

// The global offset of a pose (East, North, height in metres), read-only, with a button that copies
// it to the clipboard.
class ZK_WIDGETS_EXPORT OffsetWidget : public QWidget, public HelpAvailable
{
    Q_OBJECT

public:
    explicit OffsetWidget(QWidget* parent = nullptr);
    ~OffsetWidget() override;

    // Unreadable field text reads as 0 (the fields are set only by setOffset).
    Eigen::Vector3d getOffset() const;
    void setOffset(const Eigen::Vector3d& offset);

    QString helpSection() const override;

    struct Form;

private Q_SLOTS:
    void on_pasteButton_clicked();
    void on_copyButton_clicked();

private:
    std::unique_ptr<Form> ui;
};
