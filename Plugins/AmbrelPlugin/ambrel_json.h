#pragma once
// Readers of the values that the desktop workspace stores in its JSON documents.

#include "ambrel_rigid_transform.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <rapidjson/document.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace ambrel_json {

// Strict JSON, checked as UTF-8, parsed without recursion so that deep nesting cannot exhaust the
// stack. False on any error (the document then holds no value).
bool parse_strict(rapidjson::Document& doc, const QByteArray& utf8);
// Why parse_strict refuses the text ("Invalid value. (byte 12)"); empty when it accepts it.
QString parse_error_text(const QByteArray& utf8);
// As parse_strict, but comments ("//" to the end of the line, "/* ... */") are allowed, as in the
// acquisition configuration "config.json".
bool parse_with_comments(rapidjson::Document& doc, const QByteArray& utf8);
// The acquisition configuration file read and parsed with comments allowed; false (the document then
// holds no value) when it cannot be read or parsed. Only a regular file of at most
// ambrel_limits::acquisition_config_bytes is read; when the file is not read, *unread (when given)
// says why (it stays empty when the file is read but does not parse).
bool read_acquisition_config(rapidjson::Document& doc, const QString& path, QString* unread = nullptr);
// The value reached from an object through the member names in order; null when a step is no object
// or lacks the member.
const rapidjson::Value* find_path(const rapidjson::Value& root, std::initializer_list<const char*> keys);

QString to_qstring(const rapidjson::Value& v);
// The numbers of a pose or list text: parts between runs of "[", "]", ";" and white space.
QStringList number_parts(const QString& text);

// An integer number or a decimal string (0 when not a number); -1 for anything else.
std::int32_t read_int(const rapidjson::Value& v, bool* ok = nullptr);
// Any number or a decimal string (0 when not a number); 0 for anything else.
double read_double(const rapidjson::Value& v, bool* ok = nullptr);
QString read_string(const rapidjson::Value& v, bool* ok = nullptr);
std::vector<std::int32_t> read_int_list(const rapidjson::Value& v, bool* ok = nullptr);
// Six numbers: translation part, then rotation vector.
std::optional<zk::twist6d> read_twist_pose(const rapidjson::Value& v);
// x, y, z, yaw, pitch, roll as a transform; the identity when the text does not hold six numbers.
Eigen::Matrix4d read_euler_pose(const rapidjson::Value& v, bool* ok = nullptr);
// "MATRIX : [a, b, c, d; ...]" with four rows of four values; the zero matrix for any other shape.
Eigen::Matrix4d read_matrix_text(const rapidjson::Value& v, bool* ok = nullptr);

} // namespace ambrel_json
