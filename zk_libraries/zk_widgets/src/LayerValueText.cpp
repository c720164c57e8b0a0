/*
 * Converts a layer value to the current length or area unit, picks the suffix and formats the
 * number with the asked decimals; meanings without a case stay unconverted and get no suffix.
 */
#include "LayerValueText.h"

#include <W5Core/Format.h>
#include <W5Core/Units.h>

#include <zk_math/constants.hpp>

#include <cmath>

QString zk::widgets::layer_value_text(double value, ColorType::DataSemantics semantic, quint16 decimals)
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    QString suffix;
    switch (static_cast<int>(semantic)) {
    case 2:
    case 6:
        value = units->metersToCurr(value);
        suffix = units->currLengthSuffix();
        break;
    case 3:
        value = units->squareMetersToCurr(value);
        suffix = units->currAreaSuffix();
        break;
    case 5:
        suffix = QStringLiteral("°");
        break;
    default:
        break;
    }
    // Tested after the conversion, so the tolerance counts in the shown unit; a negative zero also
    // becomes plain 0.
    if (std::abs(value) <= zk::math::constants<double>::ZERO_TOLERANCE) {
        value = 0.0;
    }
    QString text = zk::Format::format_precision_localized(value, decimals);
    if (!suffix.isEmpty()) {
        text += QStringLiteral(" %1").arg(suffix);
    }
    return text;
}
