#include "GeoreferenceAmbrelTagsSettings.h"

#include <QtCore/QSettings>

#include <cmath>

namespace Ambrel {

namespace {
const QString settingsGroup = QStringLiteral("GeoreferenceAmbrelTags");
const QString geometryKey = QStringLiteral("GeoreferenceAmbrelTags/geometry");
const QString constrainKey = QStringLiteral("constrainSphereRadiusCheck");
const QString diameterKey = QStringLiteral("constrainSphereDiameter");
} // namespace

GeoreferenceAmbrelTagsSettings GeoreferenceAmbrelTagsSettings::load(QSettings& settings)
{
    GeoreferenceAmbrelTagsSettings result;
    settings.beginGroup(settingsGroup);
    result.geometry = settings.value(geometryKey).toByteArray();
    result.constrainSphereRadius = settings.value(constrainKey, true).toBool();
    bool ok = false;
    const double diameter = settings.value(diameterKey, defaultDiameter).toDouble(&ok);
    // A damaged value would give the spin box its minimum: the default diameter instead.
    result.sphereDiameter = ok && std::isfinite(diameter) && diameter > 0.0 ? diameter : defaultDiameter;
    settings.endGroup();
    return result;
}

void GeoreferenceAmbrelTagsSettings::save(QSettings& settings) const
{
    settings.beginGroup(settingsGroup);
    if (!geometry.isEmpty())
        settings.setValue(geometryKey, geometry);
    settings.setValue(constrainKey, constrainSphereRadius);
    settings.setValue(diameterKey, sphereDiameter);
    settings.endGroup();
}

} // namespace Ambrel
