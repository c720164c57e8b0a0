#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <Eigen/Geometry>

#include <QDialog>
#include <QMap>
#include <QString>

#include <memory>

class QLineEdit;

// The six rotation orders by their names ("XYZ" … "ZYX", translated) mapped to 0 … 5.
ZK_WIDGETS_EXPORT QMap<QString, int> rotation_order_map();

// A pose's rigid part as roll, pitch and heading in degrees for one rotation order, plus the
// translation. OK is offered only while every field holds a number.
class ZK_WIDGETS_EXPORT EulerDialog : public QDialog
{
    Q_OBJECT

public:
    explicit EulerDialog(int rotationOrder, QWidget* parent = nullptr);
    ~EulerDialog() override;

    void setTransform(const Eigen::Affine3d& transform);
    Eigen::Affine3d getTransform() const;

    struct Form;

private:
    void validate();

    std::unique_ptr<Form> ui;
    int m_order;
};

// A pose's rigid part as a rotation axis, an angle in degrees and the translation. The axis is
// normalised; a zero axis, like a field that does not read, keeps OK disabled.
class ZK_WIDGETS_EXPORT AxisAngleDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AxisAngleDialog(QWidget* parent = nullptr);
    ~AxisAngleDialog() override;

    void setTransform(const Eigen::Affine3d& transform);
    Eigen::Affine3d getTransform() const;

    struct Form;

private:
    void validate();

    std::unique_ptr<Form> ui;
};
