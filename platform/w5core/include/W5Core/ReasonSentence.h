#pragma once
#include <W5Core/w5core_export.h>

#include <QString>

namespace W5 {

// A reason put into a message form ending in "%2." ("%1: %2." unless told): "where: reason." with one
// full stop, also when the reason ends its own sentence with '.', '!' or '?' (then the form's own full
// stop is left out). The reason is trimmed.
W5CORE_EXPORT QString reasonSentence(
    const QString& where, const QString& reason, const QString& form = QStringLiteral("%1: %2."));

} // namespace W5
