#pragma once

#include <QtCore/QByteArray>

class QSettings;

namespace Ambrel {

// What the tag georeferencing dialog keeps from one run of the program to the next, in the settings group
// "GeoreferenceAmbrelTags": its geometry (under the key "GeoreferenceAmbrelTags/geometry" inside the
// group, as stored settings hold it), the sphere diameter constraint and the diameter in metres.
struct GeoreferenceAmbrelTagsSettings
{
    static constexpr double defaultDiameter = 0.145; // metres

    QByteArray geometry;
    bool constrainSphereRadius = true;
    double sphereDiameter = defaultDiameter; // metres

    static GeoreferenceAmbrelTagsSettings load(QSettings& settings);
    // Geometry is written only when there is one.
    void save(QSettings& settings) const;
};

} // namespace Ambrel
