/*
 * Checks the settings object as it travels between an orthophoto, other settings and the stored
 * defaults. Values are read from an orthophoto by the constructor, changed by setters and written
 * back by applyToOrthophoto(), which also caps the resolution when the changed flag is set.
 * OrthoPhotoGlobalSettings holds one process-wide set that loadSettings() and saveSettings()
 * exchange with a QSettings group. The tests of that set share the singleton and the store, so
 * they empty the store first, and at the end empty it again and reload to leave plain defaults
 * behind.
 */
#include "OrthoPhotoViewer/OrthoPhotoSettings.h"

#include <W5Core/Distance2D.h>
#include <W5Core/Format.h>

#include <QProcess>
#include <QSettings>

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Keeps the three quantities consistent by deriving the pixels from metres and density, rounded to
// the nearest whole pixel: 20 m at 100 px/m becomes 2000 pixels.
void set_extent(Orthophoto& photo, double widthMetres, double heightMetres, double ppm)
{
    photo.getProjection()->setDimensions(widthMetres, heightMetres);
    photo.setPpm(ppm);
    photo.setPixelResolution(int(std::lround(widthMetres * ppm)), int(std::lround(heightMetres * ppm)));
}

std::size_t absurd_messages(const zkw_test::log_capture& log, zk::utils::logging::log_level level)
{
    // Counts by the fixed beginning of the message, because the numbers after it vary with the
    // case and the locale.
    std::size_t n = 0;
    for (const auto& r : log.at_level(level))
        n += r.text.starts_with("An absurd value for pixels per meter was detected: ");
    return n;
}

void clear_store()
{
    // Empties the stored group but not the singleton in memory, which keeps its values until
    // loadSettings() is called. sync() writes the removal out at once.
    QSettings store;
    store.remove(QStringLiteral("OrthophotoViewerSettings"));
    store.sync();
}

// The flag is a parameter because it differs by origin: a newly constructed object has it clear,
// while defaults read from the store have it set.
void expect_defaults(const OrthoPhotoSettings& s, bool changedPpm)
{
    EXPECT_EQ(s.measure_color(), QColor(255, 0, 0));
    EXPECT_EQ(s.grid_color(), QColor(0, 255, 0));
    EXPECT_EQ(s.background_color(), QColor(0, 0, 0));
    EXPECT_EQ(s.foreground_color(), QColor(255, 255, 255));
    EXPECT_EQ(s.arrow_size(), 0.0);
    EXPECT_EQ(s.text_size(), 0.0);
    EXPECT_EQ(s.ppm(), 500.0);
    EXPECT_EQ(s.grid_step(), 1.0);
    EXPECT_EQ(s.grid_mode(), Orthophoto::Adaptive);
    EXPECT_EQ(s.changed_ppm(), changedPpm);
    EXPECT_TRUE(s.has_show_instructions());
}

TEST(OrthoPhotoSettings, DefaultsAndTheFloorOfThePixelsPerMetre)
{
    expect_defaults(OrthoPhotoSettings(), false);

    const double inf = std::numeric_limits<double>::infinity();
    // Pairs a given density with the one that is kept. Values below 1 and those that are not
    // finite become 500, and 1.0 is the lowest that passes. NaN needs its own row because it fails
    // every ordered comparison, so a lower bound alone says nothing about it. The changed flag is
    // set even when the value was replaced.
    for (const auto& [given, kept] : { std::pair { 0.5, 500.0 }, { 0.0, 500.0 }, { -3.0, 500.0 }, { 1.0, 1.0 }, { 250.0, 250.0 },
             { std::numeric_limits<double>::quiet_NaN(), 500.0 }, { inf, 500.0 }, { -inf, 500.0 } }) {
        OrthoPhotoSettings t;
        t.set_ppm(given);
        EXPECT_EQ(t.ppm(), kept) << given;
        EXPECT_TRUE(t.changed_ppm()) << given;
    }
}

TEST(OrthoPhotoSettings, ReadingAndWritingAnOrthophotoGivesItBackUnchanged)
{
    Orthophoto photo;
    set_extent(photo, 12.0, 8.0, 250.0);
    photo.setMeasurePointerScale(3.0f);
    photo.setMeasureLabelScale(2.5f);
    photo.setMeasureColor(QColor(1, 2, 3));
    photo.setBackgroundColor(QColor(10, 20, 30));
    photo.set_grid_color(QColor(40, 50, 60));
    photo.setGridMode(Orthophoto::Fixed);
    photo.setGridStep(0.25f);

    OrthoPhotoSettings s(&photo);
    // The orthophoto holds scales and the settings hold lengths: the scale is multiplied by the
    // base size on reading and divided out again on applying, which gives 3.0 and 2.5 back below.
    EXPECT_NEAR(s.arrow_size(), 3.0 * Distance2D::MEASURE_POINTER_SIZE, 1e-7);
    EXPECT_NEAR(s.text_size(), 2.5 * Distance2D::MEASURE_LABEL_HEIGHT, 1e-7);
    // Each channel is taken from 255: 255 - 10 = 245, 255 - 20 = 235, 255 - 30 = 225.
    EXPECT_EQ(s.foreground_color(), QColor(245, 235, 225)) << "the inverse of the background";
    EXPECT_EQ(s.grid_mode(), Orthophoto::Fixed);
    EXPECT_EQ(s.grid_step(), 0.25);
    EXPECT_EQ(s.ppm(), 250.0);
    EXPECT_FALSE(s.changed_ppm());

    // Three properties of the copy are altered first, so that equality after applying proves they
    // were written and not merely left over from the copy.
    Orthophoto copy(photo);
    copy.setMeasureColor(Qt::white);
    copy.setGridMode(Orthophoto::None);
    copy.setMeasurePointerScale(1.0f);
    s.applyToOrthophoto(&copy);
    EXPECT_FLOAT_EQ(copy.measurePointerScale(), 3.0f);
    EXPECT_FLOAT_EQ(copy.measureLabelScale(), 2.5f);
    EXPECT_EQ(copy.measureColor(), photo.measureColor());
    EXPECT_EQ(copy.backgroundColor(), photo.backgroundColor());
    EXPECT_EQ(copy.grid_color(), photo.grid_color());
    EXPECT_EQ(copy.gridMode(), photo.gridMode());
    EXPECT_EQ(copy.gridStep(), photo.gridStep());
    // 12 m and 8 m at 250 px/m; the size stays as it was, since the changed flag is clear.
    EXPECT_EQ(copy.getImageWidth(), 3000);
    EXPECT_EQ(copy.getImageHeight(), 2000);
    EXPECT_EQ(copy.ppm(), 250.0);

    // A blueprint keeps its own foreground both ways.
    Orthoblueprint blueprint;
    blueprint.setBackgroundColor(QColor(10, 20, 30));
    blueprint.setForegroundColor(QColor(7, 8, 9));
    OrthoPhotoSettings b(&blueprint);
    // A plain orthophoto would give the inverse (245, 235, 225) here; the blueprint's stored
    // colour takes precedence.
    EXPECT_EQ(b.foreground_color(), QColor(7, 8, 9));
    b.set_foreground_color(QColor(70, 80, 90));
    b.applyToOrthophoto(&blueprint);
    EXPECT_EQ(blueprint.foregroundColor(), QColor(70, 80, 90));
}

TEST(OrthoPhotoSettings, TheResolutionIsCappedOnEverySideAndInTotal)
{
    // One row: the extent in metres and the requested density, then the density and pixel size
    // expected after applying and how often the warning appears at each of the two log levels.
    struct Case
    {
        double width, height, ppm;
        double ppmAfter;
        int pixelsWide, pixelsHigh;
        std::size_t messages;
    };
    // A side above 65536 pixels, or too many pixels in total, reduces the density so that the
    // longer side gets 4096. In the first row 20 m x 5000 = 100000 is too wide, so 4096 / 20 =
    // 204.8 and the height is 10 x 204.8 = 2048. In the third, 4096 / 100 = 40.96 and 10 x 40.96 =
    // 409.6 rounds to 410. In the fourth both sides are exactly 65536, but their product is over
    // the total.
    const Case cases[] = {
        { 20.0, 10.0, 5000.0, 204.8, 4096, 2048, 1 }, // too wide
        { 20.0, 10.0, 3276.8, 3276.8, 65536, 32768, 0 }, // exactly 65536 wide is accepted
        { 10.0, 100.0, 6000.0, 40.96, 410, 4096, 1 }, // narrow but far too tall
        { 20.0, 20.0, 3276.8, 204.8, 4096, 4096, 1 }, // sides pass, pixels in all do not
        { 4.0, 3.0, 200.0, 200.0, 800, 600, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " m x " << c.height << " m at " << c.ppm);
        Orthophoto photo;
        set_extent(photo, c.width, c.height, 100.0);
        OrthoPhotoSettings s(&photo);
        s.set_ppm(c.ppm);
        // Created after the set-up, so that only messages of the following call are counted.
        zkw_test::log_capture log;
        s.applyToOrthophoto(&photo);
        // The capped density must come back into the settings as well as the orthophoto, and the
        // flag is cleared, so applying again would not resize again.
        EXPECT_NEAR(s.ppm(), c.ppmAfter, 1e-9);
        EXPECT_NEAR(photo.ppm(), c.ppmAfter, 1e-9);
        EXPECT_FALSE(s.changed_ppm());
        EXPECT_EQ(photo.getImageWidth(), c.pixelsWide);
        EXPECT_EQ(photo.getImageHeight(), c.pixelsHigh);
        // The product is formed in 64 bits: 65536 x 32768 is 2147483648, one more than a 32-bit
        // int can hold.
        EXPECT_LE(qint64(photo.getImageWidth()) * photo.getImageHeight(), OrthoPhotoSettings::MAX_TOTAL_PIXELS);
        EXPECT_EQ(absurd_messages(log, zk::utils::logging::log_level::warning), c.messages);
        EXPECT_EQ(absurd_messages(log, zk::utils::logging::log_level::user_warning), c.messages);
    }

    // The message names the rejected and the new value with three decimals.
    Orthophoto photo;
    set_extent(photo, 20.0, 10.0, 100.0);
    OrthoPhotoSettings s(&photo);
    s.set_ppm(5000.0);
    zkw_test::log_capture log;
    s.applyToOrthophoto(&photo);
    // Uses the same localised formatting as the message, so the comparison does not depend on the
    // decimal separator of the machine.
    const QString expected = QStringLiteral("An absurd value for pixels per meter was detected: %1. Defaulting to %2.")
                                 .arg(zk::Format::format_precision_localized(5000.0, 3),
                                     zk::Format::format_precision_localized(204.8, 3));
    EXPECT_TRUE(log.contains(zk::utils::logging::log_level::warning, expected.toStdString()));

    // Without the changed flag the resolution is left as it is, however absurd the ppm.
    Orthophoto untouched;
    set_extent(untouched, 20.0, 10.0, 100.0);
    OrthoPhotoSettings u(&untouched);
    // Raises the flag with a density that would be capped; the load that follows lowers it again.
    // Applying then keeps 2000 x 1000 pixels, and the settings end with the orthophoto's own 100
    // px/m.
    u.set_ppm(5000.0);
    u.load_from_settings(OrthoPhotoSettings()); // clears the flag
    u.applyToOrthophoto(&untouched);
    EXPECT_EQ(untouched.getImageWidth(), 2000);
    EXPECT_EQ(untouched.getImageHeight(), 1000);
    EXPECT_EQ(u.ppm(), 100.0);
}

TEST(OrthoPhotoSettings, DefaultsCarryNeitherResolutionNorInstructionsFlag)
{
    // Gives the source a value different from the default in every property, so that a property
    // which is not copied shows up in the target.
    OrthoPhotoSettings source;
    source.set_arrow_size(0.3);
    source.set_text_size(0.4);
    source.set_measure_color(Qt::blue);
    source.set_grid_color(Qt::yellow);
    source.set_background_color(Qt::gray);
    source.set_foreground_color(Qt::cyan);
    source.set_grid(Orthophoto::Fixed, 0.5);
    source.set_ppm(80.0);
    source.set_show_instructions(false);

    OrthoPhotoSettings target;
    // Sets both the density and its flag on the target. Loading must keep the 321 but clear the
    // flag, and must leave the instructions shown although the source hides them.
    target.set_ppm(321.0);
    target.load_from_settings(source);
    EXPECT_EQ(target.arrow_size(), 0.3);
    EXPECT_EQ(target.text_size(), 0.4);
    EXPECT_EQ(target.measure_color(), QColor(Qt::blue));
    EXPECT_EQ(target.grid_color(), QColor(Qt::yellow));
    EXPECT_EQ(target.background_color(), QColor(Qt::gray));
    EXPECT_EQ(target.foreground_color(), QColor(Qt::cyan));
    EXPECT_EQ(target.grid_mode(), Orthophoto::Fixed);
    EXPECT_EQ(target.grid_step(), 0.5);
    EXPECT_EQ(target.ppm(), 321.0);
    EXPECT_FALSE(target.changed_ppm());
    EXPECT_TRUE(target.has_show_instructions());
}

TEST(OrthoPhotoGlobalSettings, AFreshStoreGivesTheDefaults)
{
    clear_store();
    auto& global = OrthoPhotoGlobalSettings::Instance();
    global.loadSettings();
    // Read defaults carry their resolution: the changed flag is set.
    expect_defaults(global.settings(), true);

    // A stored background without a foreground derives the foreground; a ppm below 1 reads as 500.
    {
        // The inner block ends the life of the store object, which flushes its values before they
        // are loaded.
        QSettings store;
        // Colours are stored as one unsigned ARGB number, the form that qRgba() makes.
        store.setValue(QStringLiteral("OrthophotoViewerSettings/BackgroundColor"), uint(qRgba(10, 20, 30, 255)));
        store.setValue(QStringLiteral("OrthophotoViewerSettings/PPM"), 0.25);
    }
    global.loadSettings();
    EXPECT_EQ(global.settings().foreground_color(), QColor(245, 235, 225, 255));
    EXPECT_EQ(global.settings().ppm(), 500.0);

    // A stored resolution that is no finite number reads as 500 too, and is not written back.
    for (const QVariant& stored : { QVariant(QStringLiteral("nan")), QVariant(QStringLiteral("inf")),
             QVariant(QStringLiteral("-inf")), QVariant(QStringLiteral("1e400")),
             QVariant(std::numeric_limits<double>::quiet_NaN()), QVariant(std::numeric_limits<double>::infinity()) }) {
        SCOPED_TRACE(stored.toString().toStdString());
        // Covers both texts and real doubles, since a settings file may hand back either; 1e400 is
        // a number too large for a double.
        QSettings().setValue(QStringLiteral("OrthophotoViewerSettings/PPM"), stored);
        global.loadSettings();
        EXPECT_EQ(global.settings().ppm(), 500.0);
        global.saveSettings();
        EXPECT_EQ(QSettings().value(QStringLiteral("OrthophotoViewerSettings/PPM")).toDouble(), 500.0);
    }
    clear_store();
    global.loadSettings();
}

TEST(OrthoPhotoGlobalSettings, SavedDefaultsReadBackAndAreAPlainIniGroup)
{
    clear_store();
    auto& global = OrthoPhotoGlobalSettings::Instance();
    // A reference to the live settings of the singleton, so the setters below change exactly what
    // saveSettings() writes.
    OrthoPhotoSettings& s = global.settings();
    // An alpha other than 255 shows that transparency survives the round trip.
    s.set_measure_color(QColor(1, 2, 3, 200));
    s.set_grid_color(QColor(4, 5, 6));
    s.set_background_color(QColor(7, 8, 9));
    s.set_foreground_color(QColor(100, 110, 120));
    s.set_arrow_size(0.125);
    s.set_text_size(0.75);
    s.set_ppm(640.5);
    s.set_grid(Orthophoto::Fixed, 2.5);
    s.set_show_instructions(false);
    global.saveSettings();
    // Has to be a copy: s is reset through the reference just below, so that what is compared
    // afterwards can come only from the store.
    const OrthoPhotoSettings saved = s;

    s = OrthoPhotoSettings();
    global.loadSettings();
    EXPECT_EQ(s.measure_color(), saved.measure_color());
    EXPECT_EQ(s.grid_color(), saved.grid_color());
    EXPECT_EQ(s.background_color(), saved.background_color());
    EXPECT_EQ(s.foreground_color(), saved.foreground_color());
    EXPECT_EQ(s.arrow_size(), 0.125);
    EXPECT_EQ(s.text_size(), 0.75);
    EXPECT_EQ(s.ppm(), 640.5);
    EXPECT_EQ(s.grid_mode(), Orthophoto::Fixed);
    EXPECT_EQ(s.grid_step(), 2.5);
    EXPECT_FALSE(s.has_show_instructions());

    QString path;
    {
        QSettings store;
        // Another process is about to read the file, so pending values must be on disk first.
        store.sync();
        path = store.fileName();
    }
    // optionxform = str keeps the capital letters of the keys, and switching interpolation off
    // makes a percent sign in a value plain text.
    const QString script = QStringLiteral(
        "import sys, configparser\n"
        "c = configparser.ConfigParser(interpolation=None)\n"
        "c.optionxform = str\n"
        "c.read(sys.argv[1])\n"
        "for k, v in c['OrthophotoViewerSettings'].items(): print(k + '=' + v)\n");
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), { QStringLiteral("-c"), script, path });
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    // States the whole group as text: colours as decimal ARGB numbers, the fixed grid mode as 2
    // and the flag as the word false.
    const QString expected = QStringLiteral("MeasureColor=%1\nGridColor=%2\nBackgroundColor=%3\nForegroundColor=%4\n"
                                            "ArrowSize=0.125\nTextSize=0.75\nPPM=640.5\nDrawGrid=2\nGridStep=2.5\n"
                                            "ShowInstructions=false\n")
                                 .arg(qRgba(1, 2, 3, 200))
                                 .arg(qRgba(4, 5, 6, 255))
                                 .arg(qRgba(7, 8, 9, 255))
                                 .arg(qRgba(100, 110, 120, 255));
    QStringList lines = QString::fromUtf8(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // The order of keys in the file is not part of the contract, so both lists are sorted.
    // Comparing whole lists also catches a key that should not be there.
    lines.sort();
    QStringList wanted = expected.split('\n', Qt::SkipEmptyParts);
    wanted.sort();
    EXPECT_EQ(lines, wanted);

    clear_store();
    global.loadSettings();
}

} // namespace
