#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QLineEdit>

#include <memory>

enum DoubleLineEditDimensionType { Angle = 0, Length = 1 };

// A numeric entry for a length or an angle: the value is held in metres or radians and shown in the
// project's current unit, with the unit suffix drawn inside the field. A change of the project's
// units converts the shown text at once.
class ZK_WIDGETS_EXPORT DoubleAdaptedLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit DoubleAdaptedLineEdit(QWidget* parent = nullptr);
    ~DoubleAdaptedLineEdit() override;

    // In the display unit.
    void setValue(double v);
    double value() const;

    // In metres or radians.
    void setActualValue(double v);
    double actualValue() const;
    void setActualMinValue(double v);
    void setActualMaxValue(double v);
    double actualMinValue() const;
    double actualMaxValue() const;

    void setDimensionType(DoubleLineEditDimensionType type);
    DoubleLineEditDimensionType dimensionType() const;
    // -1: the default decimals of the unit settings.
    void setLineeditDecimals(int decimals);

public Q_SLOTS:
    void updateLineEditValidator();

Q_SIGNALS:
    // After an edit by the user (typing finished or wheel), never by the setters.
    void valueChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private Q_SLOTS:
    void manualEditingOfLinEdit();

private:
    struct impl;
    std::unique_ptr<impl> m;

    int effectiveDecimals() const;
    double toDisplay(double internal) const;
    double toInternal(double display) const;
    double clampDisplay(double display) const;
    QString currentSuffix() const;
    void placeUnitLabel();
    // Sets a text of the field's own (not typed by the user).
    void showOwnText(const QString& text);
};
