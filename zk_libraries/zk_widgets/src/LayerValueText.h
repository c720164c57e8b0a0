#pragma once

#include <W5Core/ColorType.h>

#include <QString>

namespace zk::widgets {

// A layer value in the current units of its meaning (lengths, areas, temperatures), with the
// unit suffix; magnitudes within the zero tolerance are written as 0.
QString layer_value_text(double value, ColorType::DataSemantics semantic, quint16 decimals);

} // namespace zk::widgets
