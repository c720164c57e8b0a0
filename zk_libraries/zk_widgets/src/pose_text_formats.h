#pragma once

// The text forms in which the pose editors show numbers and exchange matrices and triples with the
// clipboard. Kept in one place so that every editor writes what the others read back.

#include <zk_widgets/zk_widgets_export.h>

#include <Eigen/Core>

#include <QString>

#include <optional>

class QLineEdit;

namespace zk::pose_text {

// A number of an editor field or table cell: the default locale, 'g', 17 significant digits, so
// that a value written and read back is the same double.
ZK_WIDGETS_EXPORT QString interface_number(double value);
// The default locale's reading of a field; nothing for text that is no finite number (an empty
// field included), which the editors mark instead of taking it as 0.
ZK_WIDGETS_EXPORT std::optional<double> read_interface_number(const QString& text);
// Fills a line edit with an interface number and shows its leading digits.
ZK_WIDGETS_EXPORT void show_interface_number(QLineEdit* edit, double value);

// Rows 0 to 3 of the matrix, each value in its shortest exact form, right-aligned to the widest one,
// one blank between values and one line feed between rows. parse_pose_from_text reads it back row
// by row.
ZK_WIDGETS_EXPORT QString matrix_text(const Eigen::Matrix4d& m);

// Three values in the C locale, 'g' with 17 significant digits, one blank between them.
ZK_WIDGETS_EXPORT QString triple_text(const Eigen::Vector3d& v);
// The first three tokens as C-locale numbers; nothing for fewer tokens or one that does not read.
ZK_WIDGETS_EXPORT std::optional<Eigen::Vector3d> read_triple_text(const QString& text);

// Number of white-space separated tokens, as the matrix and triple readers split them.
ZK_WIDGETS_EXPORT int token_count(const QString& text);
// Whether the first sixteen tokens are all finite C-locale numbers (at least sixteen of them).
ZK_WIDGETS_EXPORT bool matrix_tokens_read(const QString& text);

// The clipboard, cleared before the text is set.
ZK_WIDGETS_EXPORT void set_clipboard_text(const QString& text);
ZK_WIDGETS_EXPORT QString clipboard_text();

// Marks a field whose text does not read, so that the user sees why a dialog does not accept.
ZK_WIDGETS_EXPORT void mark_unreadable(QWidget* field, bool unreadable);

} // namespace zk::pose_text
