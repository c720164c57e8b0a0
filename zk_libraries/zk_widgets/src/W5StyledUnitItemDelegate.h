/*
 * Splits unit-aware cell editing into a common base and one subclass per quantity. The base owns
 * the editor's life, from creation through loading to writing back, and calls the pure virtual
 * conversions and suffix wherever the quantity matters. A new quantity needs just those overrides
 * and, for its cells to be shown in current units, displayText.
 */
#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QStyledItemDelegate>

// Shows and edits values of an item view in the user's current units while the model keeps SI values
// (metres, square metres, cubic metres, radians). The editor writes back only a value the user
// changed, so untouched values are never rounded to the display decimals.
class ZK_WIDGETS_EXPORT W5StyledUnitItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    W5StyledUnitItemDelegate(int decimals, bool showSuffix, QObject* parent = nullptr);

    // Takes effect when an editor is next created or filled; a later update_units replaces the
    // value with the one from the unit settings.
    void set_decimals(int decimals) { m_decimals = decimals; }
    int decimals() const { return m_decimals; }
    bool showSuffix() const { return m_showSuffix; }

    QWidget* createEditor(
        QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    // Places the editor exactly over the cell's rectangle.
    void updateEditorGeometry(
        QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    virtual void update_units() = 0;
    // This and actual_to_current have to be inverses of each other, or an edited value would come
    // back changed when the cell is opened again.
    virtual double current_to_actual(double value) const = 0;
    virtual double actual_to_current(double value) const = 0;
    // Asked for by the editor only when m_showSuffix is set.
    virtual QString suffix() const = 0;

protected:
    // A copy of the setting, not a live view of it, hence update_units.
    int m_decimals = 0;
    bool m_showSuffix = false;
};

// Metres in the model, the current length unit on screen.
class ZK_WIDGETS_EXPORT W5StyledLengthItemDelegate : public W5StyledUnitItemDelegate
{
    Q_OBJECT

public:
    explicit W5StyledLengthItemDelegate(bool showSuffix, QObject* parent = nullptr);

    void update_units() override;
    double current_to_actual(double value) const override;
    double actual_to_current(double value) const override;
    QString suffix() const override;
    QString displayText(const QVariant& value, const QLocale& locale) const override;
};

// Square metres in the model; the conversion is separate from the length one because the area unit
// is chosen on its own.
class ZK_WIDGETS_EXPORT W5StyledAreaItemDelegate : public W5StyledUnitItemDelegate
{
    Q_OBJECT

public:
    explicit W5StyledAreaItemDelegate(bool showSuffix, QObject* parent = nullptr);

    void update_units() override;
    double current_to_actual(double value) const override;
    double actual_to_current(double value) const override;
    QString suffix() const override;
    QString displayText(const QVariant& value, const QLocale& locale) const override;
};

// Cubic metres in the model, with the volume unit also chosen on its own.
class ZK_WIDGETS_EXPORT W5StyledVolumeItemDelegate : public W5StyledUnitItemDelegate
{
    Q_OBJECT

public:
    explicit W5StyledVolumeItemDelegate(bool showSuffix, QObject* parent = nullptr);

    void update_units() override;
    double current_to_actual(double value) const override;
    double actual_to_current(double value) const override;
    QString suffix() const override;
    QString displayText(const QVariant& value, const QLocale& locale) const override;
};

class ZK_WIDGETS_EXPORT W5StyledAngleItemDelegate : public W5StyledUnitItemDelegate
{
    Q_OBJECT

public:
    explicit W5StyledAngleItemDelegate(bool showSuffix, QObject* parent = nullptr);

    void update_units() override;
    double current_to_actual(double value) const override;
    double actual_to_current(double value) const override;
    QString suffix() const override;
    QString displayText(const QVariant& value, const QLocale& locale) const override;
};
