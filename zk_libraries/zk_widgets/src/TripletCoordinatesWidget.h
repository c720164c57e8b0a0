#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <Eigen/Core>

#include <QFlags>
#include <QString>
#include <QWidget>

#include <memory>

class DoubleAdaptedLineEdit;
class QLabel;
class QMouseEvent;
class QToolButton;

namespace zk {
class WorkspaceManager;
namespace graphics {
class manipulator_3d;
}
} // namespace zk

// Entry of one point as X, Y, Z of the project's current UCS: three unit-aware fields (metres inside,
// the current unit shown), a button for picking in the 3D view and one for copying a point shape or
// an entity of the project, as the options choose.
class ZK_WIDGETS_EXPORT TripletCoordinatesWidget : public QWidget
{
    Q_OBJECT

public:
    struct ZK_WIDGETS_EXPORT Options
    {
        enum Flag {
            PickIn3D = 0x01,
            SelectPointShape = 0x02,
            // Takes precedence over SelectPointShape, which it clears.
            SelectEntity = 0x04,
            HideX = 0x08,
            HideY = 0x10,
            HideZ = 0x20,
        };
        Q_DECLARE_FLAGS(Flags, Flag)

        Options() = default;
        Options(Flags f, const QString& title, const QString& text);

        Flags flags;
        QString selectorTitle;
        QString selectorText;
    };

    explicit TripletCoordinatesWidget(QWidget* parent = nullptr);
    ~TripletCoordinatesWidget() override;

    virtual void setMainWindowAndOptions(
        zk::WorkspaceManager* manager, Options options, zk::graphics::manipulator_3d* glManipulator);
    Options options() const { return m_options; }

    // Display unit.
    double X() const;
    double Y() const;
    double Z() const;
    Eigen::Vector3d XYZ() const;
    virtual void setXYZ(double x, double y, double z);
    virtual void setXYZ(const Eigen::Vector3d& v);

    // Metres.
    virtual Eigen::Vector3d actualXYZ() const;
    virtual double actualX() const;
    virtual double actualY() const;
    virtual double actualZ() const;

    void clear();
    bool isEmpty() const;
    bool coordsAvaialable() const;
    void setReadOnlyInputField(bool readOnly);
    void setXYZUndefined(bool undefined) { m_xyzUndefined = undefined; }
    bool XYZUndefined() const { return m_xyzUndefined; }

    QLabel* XLabel() const;
    QLabel* YLabel() const;
    QLabel* ZLabel() const;
    QToolButton* click3DCheckButton() const;

    // A point picked in the 3D view, in global coordinates, with the mouse event of the double-click:
    // taken for a left click on an enabled widget unless Alt alone is held; the fields then show it
    // in the current UCS and XYZChanged is emitted. The 3D view's double-click signal is forwarded
    // here.
    virtual bool pointPickedIn3D(const Eigen::Vector3d& global, const QMouseEvent* event);

    struct Form;

Q_SIGNALS:
    void XYZChanged();

protected Q_SLOTS:
    virtual void enable_picking(bool enable);

private Q_SLOTS:
    void selectItemButton_clicked();
    void manualXYZCoordsEditing();

protected:
    void initPointClickedOn3DOptional(zk::graphics::manipulator_3d* glManipulator);

    double currentCoordinateX() const { return X(); }
    double currentCoordinateY() const { return Y(); }
    double currentCoordinateZ() const { return Z(); }
    Eigen::Vector3d currentCoordinates() const { return XYZ(); }
    double actualCoordinateX() const;
    double actualCoordinateY() const;
    double actualCoordinateZ() const;
    Eigen::Vector3d actualCoordinates() const;
    void setCurrentCoordinates(double x, double y, double z);
    void setCurrentCoordinates(const Eigen::Vector3d& v);
    void setCurrentCoordinateX(double v);
    void setCurrentCoordinateY(double v);
    void setCurrentCoordinateZ(double v);
    void setActualCoordinates(const Eigen::Vector3d& v);
    void setActualCoordinateX(double v);
    void setActualCoordinateY(double v);
    void setActualCoordinateZ(double v);

    DoubleAdaptedLineEdit* pointXDoubleLine() const;
    DoubleAdaptedLineEdit* pointYDoubleLine() const;
    DoubleAdaptedLineEdit* pointZDoubleLine() const;
    void setXFieldHidden();
    void setYFieldHidden();
    void setZFieldHidden();
    void set3DClickButtonVisible(bool visible);
    void setItemSelectorButtonVisible(bool visible);
    bool pickingEnabled() const { return m_picking; }
    zk::WorkspaceManager* workspaceManager() const { return m_workspaceManager; }

private:
    Eigen::Vector3d globalToCurrentUcs(const Eigen::Vector3d& global) const;

    std::unique_ptr<Form> ui;
    Options m_options;
    zk::WorkspaceManager* m_workspaceManager = nullptr;
    zk::graphics::manipulator_3d* m_manipulator = nullptr;
    bool m_xyzUndefined = false;
    bool m_picking = false;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(TripletCoordinatesWidget::Options::Flags)
