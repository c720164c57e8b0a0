/*
 * Turns numbers and byte counts into text. Both memory functions go through one scaling step and
 * one text step, and differ in the locale they pass and in whether the unit name is translated.
 * One form therefore reads the same under any default locale, while the other follows it.
 */
#include <W5Core/Format.h>

#include <QCoreApplication>

#include <array>
#include <cmath>

namespace {

struct memory_amount
{
    double value;
    int unit; // index into the unit names
};

constexpr std::array<const char*, 5> memory_units = { QT_TRANSLATE_NOOP("zk::Format", "B"),
    QT_TRANSLATE_NOOP("zk::Format", "KiB"), QT_TRANSLATE_NOOP("zk::Format", "MiB"),
    QT_TRANSLATE_NOOP("zk::Format", "GiB"), QT_TRANSLATE_NOOP("zk::Format", "TiB") };

memory_amount scale_memory(quint64 bytes)
{
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stops at the last unit, so very large counts stay in TiB. 1536 bytes is divided once and
    // comes out as 1.5 with unit 1.
    while (value >= 1024.0 && unit + 1 < static_cast<int>(memory_units.size())) {
        value /= 1024.0;
        ++unit;
    }
    return { value, unit };
}

QString memory_text(quint64 bytes, const QLocale& locale, bool translated)
{
    const memory_amount amount = scale_memory(bytes);
    // Plain bytes are printed from the integer without decimals; scaled values get two, so 1536
    // reads 1.50 KiB.
    const QString number = amount.unit == 0 ? locale.toString(bytes) : locale.toString(amount.value, 'f', 2);
    const char* unit = memory_units[static_cast<std::size_t>(amount.unit)];
    return number + QLatin1Char(' ')
        + (translated ? QCoreApplication::translate("zk::Format", unit) : QString::fromLatin1(unit));
}

} // namespace

namespace zk {

QLocale Format::default_locale()
{
    return QLocale();
}

QString Format::format_precision_localized(double value, int precision)
{
    // NaN and infinities get fixed spellings that do not depend on the locale.
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    return default_locale().toString(value, 'f', precision);
}

QString Format::memory_string(quint64 bytes)
{
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::OmitGroupSeparator);
    return memory_text(bytes, c, false);
}

QString Format::memory_string_localized(quint64 bytes)
{
    return memory_text(bytes, default_locale(), true);
}

} // namespace zk
