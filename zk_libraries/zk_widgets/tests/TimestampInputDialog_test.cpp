/*
 * Checks that a time chosen from a range stays consistent across the dialog's inputs: a box with
 * the absolute UNIX time, a slider, and hour, minute, second and millisecond boxes that count from
 * the start of the range. A change to one input moves timestamp(), which is clamped to the range,
 * and the others follow it. The texts are compared with those of GNU date, run as a separate
 * process for the same zone. Times and ranges that are infinite, not a number or extremely long
 * are tried as well.
 */
#include "TimestampInputDialog.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>

#include "dialog_driver.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

// Looks up the dialog's inputs by object name. The dialog owns the widgets, so the pointers must
// not be used once it is gone.
struct timestamp_parts
{
    QDoubleSpinBox* unix;
    QSlider* slider;
    QSpinBox* hours;
    QSpinBox* minutes;
    QSpinBox* seconds;
    QSpinBox* milliseconds;
    QLabel* label;

    explicit timestamp_parts(TimestampInputDialog& d)
        : unix(d.findChild<QDoubleSpinBox*>(QStringLiteral("unixSpinBox")))
        , slider(d.findChild<QSlider*>(QStringLiteral("timestampSlider")))
        , hours(d.findChild<QSpinBox*>(QStringLiteral("hourSpinBox")))
        , minutes(d.findChild<QSpinBox*>(QStringLiteral("minuteSpinBox")))
        , seconds(d.findChild<QSpinBox*>(QStringLiteral("secondSpinBox")))
        , milliseconds(d.findChild<QSpinBox*>(QStringLiteral("millisecondSpinBox")))
        , label(d.findChild<QLabel*>(QStringLiteral("timestampLabel")))
    { }

    // The offset from the start of the range as the boxes show it, for example { 1, 2, 3, 500 }
    // for 3723.5 seconds.
    QList<int> relative() const { return { hours->value(), minutes->value(), seconds->value(), milliseconds->value() }; }
};

QLabel* label_of(TimestampInputDialog& d, const char* name)
{
    return d.findChild<QLabel*>(QString::fromLatin1(name));
}

// Switches the process's time zone for one scope.
struct time_zone_scope
{
    // Both members are initialized before the constructor body overwrites TZ. qgetenv() returns an
    // empty array for an unset variable as well as for an empty one, so had is needed to restore
    // the right state.
    QByteArray saved = qgetenv("TZ");
    bool had = qEnvironmentVariableIsSet("TZ");
    explicit time_zone_scope(const char* zone)
    {
        qputenv("TZ", zone);
        // The C library works from its own copy of the zone; tzset() makes it read TZ again.
        tzset();
    }
    ~time_zone_scope()
    {
        if (had)
            qputenv("TZ", saved);
        else
            qunsetenv("TZ");
        tzset();
    }
};

// GNU date's text of a UNIX time in a zone, with the milliseconds appended.
QString gnu_date(const char* zone, qint64 seconds, int milliseconds)
{
    // The zone is set in the child's environment, so the expected text does not depend on the zone
    // of this process. The "-d @seconds" form is a GNU extension, so a GNU date must be found on
    // the path.
    QProcess date;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TZ"), QString::fromLatin1(zone));
    date.setProcessEnvironment(env);
    date.start(QStringLiteral("date"), { QStringLiteral("-d"), QStringLiteral("@%1").arg(seconds), QStringLiteral("+%Y-%m-%d %H:%M:%S") });
    EXPECT_TRUE(date.waitForFinished(10000));
    // The output of date stops at whole seconds; the milliseconds are padded to three digits, so 5
    // becomes ".005".
    return QString::fromUtf8(date.readAllStandardOutput()).trimmed() + QStringLiteral(".%1").arg(milliseconds, 3, 10, QLatin1Char('0'));
}

// The quarter second is exact in binary, so sums such as kStart + 5400.0 or kStart + 3723.5 carry
// no rounding error.
constexpr double kStart = 1700000000.25;

} // namespace

TEST(TimestampInputDialog, TextsMatchGnuDateInUtcAndRome)
{
    struct Instant
    {
        qint64 seconds;
        int ms;
    };
    // Epoch, summer and winter time in Rome, the night of a change to summer time, a leap day.
    const Instant instants[] = { { 0, 0 }, { 1719835200, 5 }, { 1700000000, 250 }, { 1711846799, 999 },
        { 1711846800, 1 }, { 1709164800, 500 }, { -86401, 0 } };
    // 1711846799 and 1711846800 are one second apart, yet in Rome the clock jumps from 01:59:59 to
    // 03:00:00 between them.
    for (const char* zone : { "UTC", "Europe/Rome" }) {
        time_zone_scope tz(zone);
        for (const Instant& i : instants) {
            // Near 1.7e9 a double moves in steps of about 0.24 microseconds, so 1711846799.999 may
            // be stored slightly too low and be cut to .998. A tenth of a millisecond on top keeps
            // it inside the intended millisecond. The negative instant is a whole number and
            // exact, so it needs no such help.
            const double t = static_cast<double>(i.seconds) + i.ms / 1000.0 + (i.seconds >= 0 ? 0.0001 : 0.0);
            EXPECT_EQ(TimestampInputDialog::timestampToString(t), gnu_date(zone, i.seconds, i.ms))
                << zone << " " << i.seconds;
        }
    }
    // Has to come before the dialog, whose labels are compared with UTC texts.
    time_zone_scope utc("UTC");
    EXPECT_EQ(TimestampInputDialog::timestampToString(0.0), QStringLiteral("1970-01-01 00:00:00.000"));
    TimestampInputDialog dialog(kStart, kStart, kStart + 5400.0);
    EXPECT_EQ(label_of(dialog, "minTimestampLabel")->text(), gnu_date("UTC", 1700000000, 250));
    EXPECT_EQ(label_of(dialog, "maxTimestampLabel")->text(), gnu_date("UTC", 1700005400, 250));
}

TEST(TimestampInputDialog, RangeSetsTheRelativeBoxes)
{
    // The largest unit the range reaches is limited to its own count, and the smaller ones get
    // their full span: 75.25 s allows 1 minute and 59 seconds, although 1:59 lies past the end.
    // Hours, minutes and seconds are hidden, with their separators, when the range is too short
    // for them.
    struct Case
    {
        double length;
        int hourMax, minuteMax, secondMax, msMax;
        bool hours, minutes, seconds;
        const char* duration;
    };
    // Hours do not wrap into days: 100000.5 s is 27 * 3600 + 46 * 60 + 40.5, which gives
    // "27:46:40.500".
    const Case cases[] = {
        { 5400.0, 1, 59, 59, 999, true, true, true, "01:30:00.000" },
        { 100000.5, 27, 59, 59, 999, true, true, true, "27:46:40.500" },
        { 75.25, 0, 1, 59, 999, false, true, true, "00:01:15.250" },
        { 42.0, 0, 0, 42, 999, false, false, true, "00:00:42.000" },
        { 0.5, 0, 0, 0, 500, false, false, false, "00:00:00.500" },
        { 0.0, 0, 0, 0, 0, false, false, false, "00:00:00.000" },
    };
    for (const Case& c : cases) {
        TimestampInputDialog dialog(kStart, kStart, kStart + c.length);
        timestamp_parts p(dialog);
        EXPECT_EQ(p.hours->maximum(), c.hourMax) << c.length;
        EXPECT_EQ(p.minutes->maximum(), c.minuteMax) << c.length;
        EXPECT_EQ(p.seconds->maximum(), c.secondMax) << c.length;
        EXPECT_EQ(p.milliseconds->maximum(), c.msMax) << c.length;
        // isVisibleTo() tells whether the box would show if the dialog did, so the dialog need not
        // be opened; isVisible() would be false here in any case.
        EXPECT_EQ(p.hours->isVisibleTo(&dialog), c.hours) << c.length;
        EXPECT_EQ(label_of(dialog, "hourSeparator")->isVisibleTo(&dialog), c.hours) << c.length;
        EXPECT_EQ(p.hours->isEnabled(), c.hours) << c.length;
        EXPECT_EQ(p.minutes->isVisibleTo(&dialog), c.minutes) << c.length;
        EXPECT_EQ(label_of(dialog, "minuteSeparator")->isVisibleTo(&dialog), c.minutes) << c.length;
        EXPECT_EQ(p.seconds->isVisibleTo(&dialog), c.seconds) << c.length;
        EXPECT_EQ(label_of(dialog, "secondSeparator")->isVisibleTo(&dialog), c.seconds) << c.length;
        EXPECT_EQ(label_of(dialog, "durationLabel")->text(), QString::fromLatin1(c.duration)) << c.length;
    }
}

TEST(TimestampInputDialog, TheThreeInputsStayInStepAndClamp)
{
    const double end = kStart + 5400.0;
    struct Opening
    {
        double given, expected;
    };
    // A time outside the range opens at the nearer bound, and one inside is kept as given.
    for (const Opening& o : { Opening { kStart - 100.0, kStart }, Opening { end + 100.0, end }, Opening { kStart + 3723.5, kStart + 3723.5 } }) {
        TimestampInputDialog dialog(o.given, kStart, end);
        EXPECT_DOUBLE_EQ(dialog.timestamp(), o.expected);
    }

    TimestampInputDialog dialog(kStart + 3723.5, kStart, end);
    timestamp_parts p(dialog);
    // 3723.5 s is 3600 s for 1 h, 120 s for 2 min, and 3.5 s.
    EXPECT_EQ(p.relative(), (QList<int> { 1, 2, 3, 500 }));
    EXPECT_NEAR(p.unix->value(), kStart + 3723.5, 1e-6);
    // The range is spread over 0 to 2147483647, the largest int, and the position is cut down to a
    // whole number.
    EXPECT_EQ(p.slider->value(), static_cast<int>(2147483647.0 * 3723.5 / 5400.0));
    EXPECT_EQ(p.label->text(), TimestampInputDialog::timestampToString(kStart + 3723.5));

    // 1 h 45 min in a 90-minute range: the end, while the boxes keep what was typed.
    p.minutes->setValue(45);
    // The boxes add up to 1 h 45 min 3.5 s, or 6303.5 s, which is past the 5400 s of the range.
    EXPECT_DOUBLE_EQ(dialog.timestamp(), end);
    EXPECT_NEAR(p.unix->value(), end, 1e-6);
    EXPECT_EQ(p.slider->value(), p.slider->maximum());
    EXPECT_EQ(p.relative(), (QList<int> { 1, 45, 3, 500 }));

    // The maximum is odd, so integer division lands just below the middle, about a microsecond
    // short of 2700 s. The boxes cut off the fraction and therefore show 44:59.999, not 45:00.000.
    p.slider->setValue(p.slider->maximum() / 2);
    EXPECT_NEAR(dialog.timestamp(), kStart + 2700.0, 1e-3);
    EXPECT_EQ(p.relative(), (QList<int> { 0, 44, 59, 999 }));
    EXPECT_NEAR(p.unix->value(), kStart + 2700.0, 1e-3);

    p.unix->setValue(kStart + 61.125);
    EXPECT_NEAR(dialog.timestamp(), kStart + 61.125, 1e-6);
    EXPECT_EQ(p.relative(), (QList<int> { 0, 1, 1, 125 }));
    EXPECT_EQ(p.label->text(), TimestampInputDialog::timestampToString(kStart + 61.125));

    // A zero-length range keeps the slider at 0.
    TimestampInputDialog point(kStart + 10.0, kStart, kStart);
    // With a length of 0 the position cannot be found by dividing by the length, so this case
    // needs its own answer.
    EXPECT_EQ(timestamp_parts(point).slider->value(), 0);
    EXPECT_DOUBLE_EQ(point.timestamp(), kStart);

    zkw_test::when_modal_shows<TimestampInputDialog>([](TimestampInputDialog* shown) {
        shown->accept();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
}

TEST(TimestampInputDialog, NonFiniteTimesAreRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A time that is no number, or one no date can hold, has no text.
    for (const double t : { nan, inf, -inf, 1e300, -1e300 })
        EXPECT_EQ(TimestampInputDialog::timestampToString(t), QStringLiteral("--")) << t;

    // A chosen time that is no number opens the dialog at the start of a sound range.
    for (const double t : { nan, inf, -inf }) {
        TimestampInputDialog dialog(t, kStart, kStart + 5400.0);
        // NaN compares unequal to infinity and so expects the start, as minus infinity does; plus
        // infinity is clamped to the end.
        EXPECT_DOUBLE_EQ(dialog.timestamp(), t == inf ? kStart + 5400.0 : kStart) << t;
        EXPECT_EQ(timestamp_parts(dialog).slider->value(), t == inf ? timestamp_parts(dialog).slider->maximum() : 0) << t;
        EXPECT_TRUE(dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->isEnabled());
    }

    // A range with a bound that is no finite number cannot be chosen from: every input is off,
    // OK too, and the texts stay at their placeholders.
    struct range
    {
        double start, end;
    };
    // In the last pair both bounds are finite, but their distance, 3.4e308, exceeds the largest
    // double, about 1.8e308, and becomes infinite.
    for (const range& r : { range { nan, kStart }, range { kStart, nan }, range { kStart, inf }, range { -inf, kStart },
             range { -1.7e308, 1.7e308 } }) {
        SCOPED_TRACE(testing::Message() << r.start << " ... " << r.end);
        TimestampInputDialog dialog(kStart, r.start, r.end);
        timestamp_parts p(dialog);
        for (QWidget* w : std::initializer_list<QWidget*> { p.unix, p.slider, p.hours, p.minutes, p.seconds, p.milliseconds })
            EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
        EXPECT_FALSE(dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->isEnabled());
        EXPECT_EQ(label_of(dialog, "durationLabel")->text(), QStringLiteral("---"));
        EXPECT_EQ(p.label->text(), QStringLiteral("--"));
        // With OK disabled, the dialog must still open and be left by rejecting it.
        zkw_test::when_modal_shows<TimestampInputDialog>([](TimestampInputDialog* shown) { shown->reject(); });
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    }

    // A finite range too long for whole milliseconds still opens, with its boxes at their limits.
    TimestampInputDialog wide(0.0, 0.0, 1e300);
    timestamp_parts p(wide);
    // 1e300 s is far more hours than an int can hold, so the box stops at INT_MAX.
    EXPECT_EQ(p.hours->maximum(), INT_MAX);
    EXPECT_EQ(p.minutes->maximum(), 59);
    EXPECT_EQ(p.relative(), (QList<int> { 0, 0, 0, 0 }));
    // The end of the range is still reached exactly, while the hour box stays at its limit and no
    // longer describes the chosen time.
    p.slider->setValue(p.slider->maximum());
    EXPECT_DOUBLE_EQ(wide.timestamp(), 1e300);
    EXPECT_EQ(p.hours->value(), INT_MAX);
    TimestampInputDialog atEnd(1e300, 0.0, 1e300);
    EXPECT_EQ(timestamp_parts(atEnd).slider->value(), p.slider->maximum());
}
