/*
 * Keeps the project's choice of display units, decimals and coordinate system, and converts metre
 * and radian values to and from it as numbers or as text. The whole choice sits in one const State
 * behind an atomic shared pointer, so readers work on a snapshot while a setter puts another in
 * its place. Code that uses the single setters calls notifyChange after the last of them, so
 * listeners refresh once. Points change system by way of UTM, which is why those methods also take
 * a zone and hemisphere.
 */
#pragma once

#include <W5Core/CoordinateSystem.h>
#include <W5Core/w5core_export.h>

#include <Eigen/Core>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <atomic>
#include <memory>
#include <utility>

// Forward declarations suffice for the pointers, references and return types below; code that
// calls writeNode or parseNode must include the QDomElement header itself.
class QDoubleSpinBox;
class QDomDocument;
class QDomElement;

// Display units of the project. Values are held in metres, square metres, cubic metres and radians
// everywhere; this object converts to and from what the user chose.
class W5CORE_EXPORT UnitsOfMeasure : public QObject
{
    Q_OBJECT
public:
    // Values run from 0 without gaps. The US survey foot is 1200/3937 m, about 2 parts per million
    // longer than the 0.3048 m foot, so mixing the two moves a 500 km coordinate by about 1 m.
    enum LengthUnit
    {
        Meters = 0,
        Decimeters = 1,
        Centimeters = 2,
        Millimeters = 3,
        Kilometers = 4,
        Inches = 5,
        Feet = 6,
        Yards = 7,
        Miles = 8,
        NauticalMiles = 9,
        Micrometers = 10,
        USSurveyFeet = 11,
        USSurveyInches = 12,
        USSurveyYards = 13,
        USSurveyMiles = 14
    };
    // Numbered independently of LengthUnit, so never cast between them: 1 is decimetres there but
    // square centimetres here.
    enum AreaUnit
    {
        SquareMeters = 0,
        SquareCentimeters = 1,
        SquareMillimeters = 2,
        SquareKilometers = 3,
        SquareInches = 4,
        SquareFeet = 5,
        SquareYards = 6,
        Acres = 7,
        SquareUSSurveyFeet = 8,
        Hectares = 9,
        SquareMiles = 10
    };
    enum VolumeUnit
    {
        CubicMeters = 0,
        CubicCentimeters = 1,
        CubicMillimeters = 2,
        Liters = 3,
        CubicInches = 4,
        CubicFeet = 5,
        CubicYards = 6,
        ImperialGallons = 7,
        CubicUSSurveyFeet = 8,
        CubicKilometers = 9,
        USGallons = 10,
        AcreFeet = 11,
        Hectoliters = 12,
        Barrels = 13,
        USQuarts = 14,
        CubicMiles = 15
    };
    enum AngleUnit
    {
        Radians = 0,
        Degrees = 1,
        Gradians = 2
    };
    // Each count is the last enumerator plus one, for example USSurveyMiles = 14 gives 15. Nothing
    // ties them together, so a new unit needs its count raised too.
    static constexpr int NumLengthUnits = 15;
    static constexpr int NumAreaUnits = 11;
    static constexpr int NumVolumeUnits = 16;
    static constexpr int NumAngleUnits = 3;

    // Units are plain ints here, so a value outside the enumerations can be stored; the factor
    // functions answer such a value with NaN.
    struct UMSettings
    {
        int lengthUnit = Meters;
        int areaUnit = SquareMeters;
        int volumeUnit = CubicMeters;
        int angleUnit = Degrees;
        quint16 decimalsLinear = 3;
        quint16 decimalsAngular = 4;
        QString coordinateSystem = QStringLiteral("local");
        // UTM zones run from 1 to 60. The hemisphere matters as much as the zone, because southern
        // northings carry an offset of 10,000,000 m.
        int utmZone = 32;
        int hemisphere = zk::North;
    };

    static UnitsOfMeasure* instance();

    // Returns a copy: edits take effect only when it is passed to setUnitsOfMeasure.
    UMSettings currentUnitsOfMeasure() const;
    // Sets everything and notifies.
    void setUnitsOfMeasure(const UMSettings& settings);

    LengthUnit currLengthUnit() const;
    AreaUnit currAreaUnit() const;
    VolumeUnit currVolumeUnit() const;
    AngleUnit currAngleUnit() const;
    void setCurrLengthUnit(LengthUnit unit);
    void setCurrAreaUnit(AreaUnit unit);
    void setCurrVolumeUnit(VolumeUnit unit);
    void setCurrAngleUnit(AngleUnit unit);
    quint16 getDecimalsForLinearMeasures() const;
    void setDecimalsForLinearMeasures(quint16 decimals);
    quint16 getDecimalsForAngularMeasures() const;
    void setDecimalsForAngularMeasures(quint16 decimals);

    // Lengths
    double metersToCurr(double m) const;
    // Factors are metres per unit, so this direction multiplies: 10 ft * 0.3048 = 3.048 m.
    double currToMeters(double v) const;
    double otherToMeters(double value, LengthUnit unit) const;
    double metersToOther(double m, LengthUnit unit) const;
    QString currLengthSuffix() const;
    QString lengthUnitName(LengthUnit unit) const;
    QString lengthUnitSuffix(LengthUnit unit) const;
    QString format_length_localized(double m) const;
    QString format_length_suf_localized(double m) const;

    // Areas
    double squareMetersToCurr(double m2) const;
    double currToSquareMeters(double v) const;
    QString currAreaSuffix() const;
    QString areaUnitName(AreaUnit unit) const;
    QString areaUnitSuffix(AreaUnit unit) const;
    QString format_area_localized(double m2) const;
    QString format_area_suf_localized(double m2) const;

    // Volumes
    double cubicMetersToCurr(double m3) const;
    double currToCubicMeters(double v) const;
    QString currVolumeSuffix() const;
    QString volumeUnitName(VolumeUnit unit) const;
    QString volumeUnitSuffix(VolumeUnit unit) const;
    QString format_volume_localized(double m3) const;
    QString format_volume_suf_localized(double m3) const;

    // Angles (radians in)
    double radiansToCurr(double rad) const;
    // Half a turn is 180 degrees or 200 gradians, and both correspond to pi radians.
    double currToRadians(double v) const;
    QString currAngleSuffix() const;
    QString angleUnitName(AngleUnit unit) const;
    QString angleUnitSuffix(AngleUnit unit) const;
    QString format_angle_localized(double rad) const;
    QString format_angle_suf_localized(double rad) const;

    // Decimals, suffix and range of a length spin box in the current unit; the caller converts values.
    void updateUnitOfMeasure_length(QDoubleSpinBox* box) const;

    // Coordinate system and UTM zone of the project.
    zk::CoordinateSystem currentCoordinateSystem() const;
    // Values outside 0-3 give LocalXYZ; the previous system is kept for prev_cs_to_current.
    void setCoordinateSystem(int cs);
    std::pair<int, zk::Hemisphere> getUTMZone() const;
    void setUTMZone(std::pair<int, zk::Hemisphere> zone);
    void setUTMZone(int zone, zk::Hemisphere hemisphere);

    // Points: the project frame is UTM of the project zone when georeferenced; local and UTM
    // coordinates pass unchanged.
    Eigen::Vector3d other_cs_to_utm(const Eigen::Vector3d& p, zk::CoordinateSystem cs) const;
    bool check_valid_coordinates(const Eigen::Vector3d& p, zk::CoordinateSystem cs) const;
    // Easting and northing repeat in every zone, so the zone must accompany the point.
    Eigen::Vector3d utm_cs_to_current(const Eigen::Vector3d& utm, std::pair<int, zk::Hemisphere> zone) const;
    Eigen::Vector3d current_cs_to_utm(const Eigen::Vector3d& p, std::pair<int, zk::Hemisphere> zone) const;
    // Only one earlier system is remembered. After switching from A to B to C it is B, so points
    // still held in A must be converted before the second switch.
    Eigen::Vector3d prev_cs_to_current(const Eigen::Vector3d& p, std::pair<int, zk::Hemisphere> zone) const;

    QString current_cs_x_label() const;
    QString current_cs_y_label() const;
    QString current_cs_z_label() const;
    QString current_cs_x_suffix() const;
    QString current_cs_y_suffix() const;
    QString current_cs_z_suffix() const;
    // Expects UTM input; a point already in the current system would be converted twice.
    QString to_current_cs_x_localized(const Eigen::Vector3d& utm, std::pair<int, zk::Hemisphere> zone) const;
    QString to_current_cs_y_localized(const Eigen::Vector3d& utm, std::pair<int, zk::Hemisphere> zone) const;
    QString to_current_cs_z_localized(const Eigen::Vector3d& utm, std::pair<int, zk::Hemisphere> zone) const;
    QString to_current_cs_localized(const Eigen::Vector3d& utm, std::pair<int, zk::Hemisphere> zone) const;

    // Setters do not notify by themselves (callers batch changes), except setUnitsOfMeasure.
    void notifyChange();

    QDomElement writeNode(QDomDocument& doc) const;
    bool parseNode(const QDomElement& element);

    // Metres (square, cubic metres, radians) per unit; NaN outside the enumeration.
    static double lengthFactor(int unit);
    // Takes AreaUnit numbering, which the int parameter cannot enforce: 5 is square feet here,
    // inches for lengthFactor and cubic feet for volumeFactor.
    static double areaFactor(int unit);
    static double volumeFactor(int unit);
    static double angleFactor(int unit);

Q_SIGNALS:
    // Carries no values, so a slot reads the new choice back from the object.
    void unitsOfMeasureChanged();

private:
    UnitsOfMeasure();

    struct State
    {
        UMSettings settings;
        zk::CoordinateSystem cs = zk::LocalXYZ;
        zk::CoordinateSystem previousCs = zk::LocalXYZ;
    };
    // The returned pointer keeps its snapshot alive after a newer one is stored. Take it once per
    // operation, since two calls can return different states.
    std::shared_ptr<const State> state() const;
    template <class F>
    void update(F&& change);
    QString coordinateText(const Eigen::Vector3d& current, int axis) const;
    Eigen::Vector3d utmToSystem(const Eigen::Vector3d& utm, zk::CoordinateSystem cs,
                                std::pair<int, zk::Hemisphere> zone) const;
    Eigen::Vector3d systemToUtm(const Eigen::Vector3d& p, zk::CoordinateSystem cs,
                                std::pair<int, zk::Hemisphere> zone) const;

    // A default-constructed pointer is null, so a State must be stored before the first read.
    std::atomic<std::shared_ptr<const State>> m_state;
};
