/*
 * Swaps the settings of the shared UnitsOfMeasure instance. Scopes can nest, since each saves what
 * it found and local objects are destroyed in reverse order.
 */
#pragma once

#include <W5Core/Units.h>

namespace zkw_test {

// Sets the project's units for one test and puts the previous ones back afterwards.
struct units_scope
{
    UnitsOfMeasure::UMSettings saved = UnitsOfMeasure::instance()->currentUnitsOfMeasure();
    explicit units_scope(const UnitsOfMeasure::UMSettings& settings)
    {
        UnitsOfMeasure::instance()->setUnitsOfMeasure(settings);
    }
    units_scope(int lengthUnit, int angleUnit, quint16 decimalsLinear = 3, quint16 decimalsAngular = 4)
    {
        // Starting from the saved settings keeps the fields not set here unchanged.
        UnitsOfMeasure::UMSettings s = saved;
        s.lengthUnit = lengthUnit;
        s.angleUnit = angleUnit;
        s.decimalsLinear = decimalsLinear;
        s.decimalsAngular = decimalsAngular;
        UnitsOfMeasure::instance()->setUnitsOfMeasure(s);
    }
    ~units_scope() { UnitsOfMeasure::instance()->setUnitsOfMeasure(saved); }
    // A copy would write the saved units back a second time.
    units_scope(const units_scope&) = delete;
    units_scope& operator=(const units_scope&) = delete;
};

} // namespace zkw_test
