#pragma once
#include <W5Core/w5core_export.h>

#include <QLocale>
#include <QString>

namespace zk {

// Number and size texts shown to the user and written to logs.
class W5CORE_EXPORT Format
{
public:
    Format() = delete;

    // The program's number locale (the default QLocale, set from the system at start).
    static QLocale default_locale();
    // Fixed notation with the given decimals; "nan", "inf" or "-inf" for non-finite values.
    static QString format_precision_localized(double value, int precision);
    // Binary units in the C locale, e.g. "1.50 GiB"; whole bytes below 1 KiB ("512 B").
    static QString memory_string(quint64 bytes);
    // The same in the default locale with translated unit names.
    static QString memory_string_localized(quint64 bytes);
};

} // namespace zk
