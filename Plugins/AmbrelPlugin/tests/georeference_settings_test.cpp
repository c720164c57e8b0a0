// The settings of the tag georeferencing dialog under the keys that stored settings already hold.
#include "GeoreferenceAmbrelTagsSettings.h"

#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Ambrel::GeoreferenceAmbrelTagsSettings;

// One ini file passes through three stages: load from an empty file, save and read back under the
// literal keys, then load with the diameter's text damaged.
TEST(GeoreferenceAmbrelTagsSettingsTest, KeysDefaultsAndDamagedDiameter)
{
    // The file lies in a temporary folder, so the run neither reads nor changes the settings of
    // the user who starts it.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    {
        QSettings settings(path, QSettings::IniFormat);
        const auto empty = GeoreferenceAmbrelTagsSettings::load(settings);
        EXPECT_TRUE(empty.geometry.isEmpty());
        EXPECT_TRUE(empty.constrainSphereRadius);
        EXPECT_DOUBLE_EQ(empty.sphereDiameter, 0.145);

        GeoreferenceAmbrelTagsSettings kept;
        kept.geometry = QByteArray("\x01\xd9\xd0\xcb", 4);
        kept.constrainSphereRadius = false;
        kept.sphereDiameter = 0.2;
        kept.save(settings);
    }
    {
        // The keys as the dialog has always written them: the geometry's key repeats the group's name.
        QSettings raw(path, QSettings::IniFormat);
        EXPECT_EQ(
            raw.value(QStringLiteral("GeoreferenceAmbrelTags/GeoreferenceAmbrelTags/geometry")).toByteArray(),
            QByteArray("\x01\xd9\xd0\xcb", 4));
        // The fallback is true, so a missing or renamed key fails here instead of passing as
        // false.
        EXPECT_FALSE(
            raw.value(QStringLiteral("GeoreferenceAmbrelTags/constrainSphereRadiusCheck"), true).toBool());
        EXPECT_DOUBLE_EQ(
            raw.value(QStringLiteral("GeoreferenceAmbrelTags/constrainSphereDiameter")).toDouble(), 0.2);

        const auto loaded = GeoreferenceAmbrelTagsSettings::load(raw);
        EXPECT_EQ(loaded.geometry, QByteArray("\x01\xd9\xd0\xcb", 4));
        EXPECT_FALSE(loaded.constrainSphereRadius);
        EXPECT_DOUBLE_EQ(loaded.sphereDiameter, 0.2);

        // "abc" is no number and "-1" and "0" are not positive. "nan" does parse, and since a
        // comparison with NaN is false, a plain "<= 0" test would let it through.
        for (const char* damaged : { "abc", "-1", "0", "nan" }) {
            raw.setValue(QStringLiteral("GeoreferenceAmbrelTags/constrainSphereDiameter"),
                QString::fromLatin1(damaged));
            // The fallback is the default 0.145, not the 0.2 that was stored before the damage.
            EXPECT_DOUBLE_EQ(GeoreferenceAmbrelTagsSettings::load(raw).sphereDiameter, 0.145) << damaged;
        }
    }
}

} // namespace
