/*
 * Translates between the numbers shown in the current coordinate system and UTM points of the
 * stored zone. setXYZ stores the zone, adapts labels and limits and then shows the converted
 * point, while actualXYZ runs the conversion backwards. When the units change,
 * updateUnitsOfMeasure reads the fields in the previous system and sends the point through the
 * same setXYZ.
 */
#include "CoordinatesWidget.h"

#include "DoubleAdaptedLineEdit.h"

#include <W5Core/Units.h>

#include <zk_math/constants.hpp>

#include <QBoxLayout>
#include <QLabel>

#include <limits>

CoordinatesWidget::CoordinatesWidget(QWidget* parent)
    : TripletCoordinatesWidget(parent)
{
    m_zoneLabel = new QLabel(this);
    m_zoneLabel->setObjectName(QStringLiteral("zoneLabel"));
    m_zoneLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    m_zoneLabel->hide();
    if (auto* box = qobject_cast<QBoxLayout*>(layout())) {
        // Goes in front of the last item of the base layout, which keeps its place at the end.
        box->insertWidget(box->count() - 1, m_zoneLabel);
    }
    updateUnitsOfMeasure();
    connect(UnitsOfMeasure::instance(), &UnitsOfMeasure::unitsOfMeasureChanged, this,
        &CoordinatesWidget::updateUnitsOfMeasure);
}

CoordinatesWidget::~CoordinatesWidget() = default;

// Only X and Y switch between angle and length; Z is left alone.
void CoordinatesWidget::setLabels()
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const bool angular = units->currentCoordinateSystem() == zk::GpsLonLatAlt;
    for (DoubleAdaptedLineEdit* edit : { pointXDoubleLine(), pointYDoubleLine() }) {
        if (angular) {
            edit->setDimensionType(Angle);
            // The limits are in radians, whatever angle unit is shown.
            edit->setActualMinValue(-zk::math::constd::TWO_PI);
            edit->setActualMaxValue(zk::math::constd::TWO_PI);
            edit->setLineeditDecimals(6);
        } else {
            edit->setDimensionType(Length);
            edit->setActualMinValue(-std::numeric_limits<double>::max());
            edit->setActualMaxValue(std::numeric_limits<double>::max());
            // 0xFFFF makes the field use the decimals of the unit settings.
            edit->setLineeditDecimals(0xFFFF);
        }
        // setLineeditDecimals only stores its number; this call brings it into the validator and
        // the text.
        edit->updateLineEditValidator();
    }
    XLabel()->setText(units->current_cs_x_label());
    YLabel()->setText(units->current_cs_y_label());
    ZLabel()->setText(units->current_cs_z_label());
    // Zone number 32 with a second value of 0 reads "32 N".
    m_zoneLabel->setText(QStringLiteral("%1 %2")
                             .arg(m_zone.first)
                             .arg(m_zone.second != 0 ? QStringLiteral("S") : QStringLiteral("N")));
    m_zoneLabel->setVisible(units->currentCoordinateSystem() == zk::UtmENAlt);
}

void CoordinatesWidget::setXYZ(const Eigen::Vector3d& utm, Zone zone)
{
    // Stored first, because both the zone label and the conversion below use it.
    m_zone = zone;
    const QSignalBlocker blocker(this);
    setLabels();
    setActualCoordinates(UnitsOfMeasure::instance()->utm_cs_to_current(utm, m_zone));
}

void CoordinatesWidget::setXYZ(double x, double y, double z, Zone zone)
{
    setXYZ(Eigen::Vector3d(x, y, z), zone);
}

Eigen::Vector3d CoordinatesWidget::actualXYZ() const
{
    return UnitsOfMeasure::instance()->current_cs_to_utm(actualCoordinates(), m_zone);
}

double CoordinatesWidget::actualX() const
{
    return actualXYZ().x();
}

double CoordinatesWidget::actualY() const
{
    return actualXYZ().y();
}

double CoordinatesWidget::actualZ() const
{
    return actualXYZ().z();
}

void CoordinatesWidget::setSizePolicy(QSizePolicy policy)
{
    for (DoubleAdaptedLineEdit* edit : { pointXDoubleLine(), pointYDoubleLine(), pointZDoubleLine() }) {
        edit->setSizePolicy(policy);
    }
}

void CoordinatesWidget::updateUnitsOfMeasure()
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    // The qualified call avoids the override, which would read the old numbers as if they were
    // already in the new system.
    const Eigen::Vector3d current = units->prev_cs_to_current(TripletCoordinatesWidget::actualXYZ(), m_zone);
    setXYZ(units->current_cs_to_utm(current, m_zone), m_zone);
}

bool CoordinatesWidget::pointPickedIn3D(const Eigen::Vector3d& global, const QMouseEvent* event)
{
    // Keeps listeners from seeing the picked point before it is converted; a single XYZChanged
    // follows once the fields are right.
    blockSignals(true);
    if (!TripletCoordinatesWidget::pointPickedIn3D(global, event)) {
        blockSignals(false);
        return false;
    }
    // At this point the fields hold the picked point itself, which is taken as UTM and replaced by
    // its converted form.
    setXYZ(actualCoordinates(), m_zone);
    blockSignals(false);
    Q_EMIT XYZChanged();
    return true;
}
