#include "ambrel_json.h"

#include "AmbrelProject.h"
#include "ambrel_file_limits.h"

#include <W5Core/File.h>

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <rapidjson/error/en.h>

#include <limits>

namespace ambrel_json {

namespace {

void set(bool* ok, bool value)
{
    if (ok)
        *ok = value;
}

} // namespace

template<unsigned Flags>
bool parse_checked(rapidjson::Document& doc, const QByteArray& utf8)
{
    doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag | Flags>(
        utf8.constData(), static_cast<std::size_t>(utf8.size()));
    if (doc.HasParseError()) {
        doc.SetNull();
        return false;
    }
    return true;
}

bool parse_strict(rapidjson::Document& doc, const QByteArray& utf8)
{
    return parse_checked<0>(doc, utf8);
}

QString parse_error_text(const QByteArray& utf8)
{
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
        utf8.constData(), static_cast<std::size_t>(utf8.size()));
    if (!doc.HasParseError())
        return {};
    return QStringLiteral("%1 (byte %2)")
        .arg(QString::fromUtf8(rapidjson::GetParseError_En(doc.GetParseError())))
        .arg(doc.GetErrorOffset());
}

bool parse_with_comments(rapidjson::Document& doc, const QByteArray& utf8)
{
    return parse_checked<rapidjson::kParseCommentsFlag>(doc, utf8);
}

bool read_acquisition_config(rapidjson::Document& doc, const QString& path, QString* unread)
{
    QByteArray bytes;
    QString reason;
    if (!W5File::readSmallFile(path, ambrel_limits::acquisition_config_bytes, bytes, &reason)) {
        if (unread)
            *unread = reason;
        doc.SetNull();
        return false;
    }
    return parse_with_comments(doc, bytes);
}

const rapidjson::Value* find_path(const rapidjson::Value& root, std::initializer_list<const char*> keys)
{
    const rapidjson::Value* node = &root;
    for (const char* key : keys) {
        if (!node->IsObject())
            return nullptr;
        const auto member = node->FindMember(key);
        if (member == node->MemberEnd())
            return nullptr;
        node = &member->value;
    }
    return node;
}

QString to_qstring(const rapidjson::Value& v)
{
    return QString::fromUtf8(v.GetString(), static_cast<int>(v.GetStringLength()));
}

QStringList number_parts(const QString& text)
{
    static const QRegularExpression separators(QStringLiteral("[][;\\s]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}

std::int32_t read_int(const rapidjson::Value& v, bool* ok)
{
    set(ok, true);
    if (v.IsInt())
        return v.GetInt();
    if (v.IsString())
        return to_qstring(v).toInt();
    // Booleans, null, containers, numbers with a fraction or an exponent and integers outside 32
    // bits are no id.
    set(ok, false);
    return -1;
}

double read_double(const rapidjson::Value& v, bool* ok)
{
    set(ok, true);
    if (v.IsUint64())
        return static_cast<double>(v.GetUint64());
    if (v.IsInt64())
        return static_cast<double>(v.GetInt64());
    if (v.IsNumber())
        return v.GetDouble();
    if (v.IsString())
        return to_qstring(v).toDouble();
    set(ok, false);
    return 0.0;
}

QString read_string(const rapidjson::Value& v, bool* ok)
{
    set(ok, v.IsString());
    return v.IsString() ? to_qstring(v) : QString();
}

std::vector<std::int32_t> read_int_list(const rapidjson::Value& v, bool* ok)
{
    set(ok, v.IsString());
    std::vector<std::int32_t> out;
    if (!v.IsString())
        return out;
    for (const QString& part : number_parts(to_qstring(v)))
        out.push_back(part.toInt());
    return out;
}

namespace {

bool six_numbers(const rapidjson::Value& v, double out[6])
{
    if (!v.IsString())
        return false;
    const QStringList parts = number_parts(to_qstring(v));
    if (parts.size() != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        out[i] = parts[i].toDouble();
    return true;
}

} // namespace

std::optional<zk::twist6d> read_twist_pose(const rapidjson::Value& v)
{
    double values[6];
    if (!six_numbers(v, values))
        return std::nullopt;
    zk::twist6d twist;
    for (int i = 0; i < 6; ++i)
        twist[i] = values[i];
    return twist;
}

Eigen::Matrix4d read_euler_pose(const rapidjson::Value& v, bool* ok)
{
    double values[6];
    const bool read = six_numbers(v, values);
    set(ok, read);
    return read ? euler_pose_matrix(values) : Eigen::Matrix4d::Identity();
}

Eigen::Matrix4d read_matrix_text(const rapidjson::Value& v, bool* ok)
{
    set(ok, false);
    Eigen::Matrix4d zero = Eigen::Matrix4d::Zero();
    if (!v.IsString())
        return zero;
    const QString text = to_qstring(v);
    if (!text.startsWith(QLatin1String("MATRIX : [")) || !text.endsWith(QLatin1Char(']')))
        return zero;
    const int first = text.indexOf(QLatin1Char('['));
    const int last = text.lastIndexOf(QLatin1Char(']'));
    const QStringList rows
        = text.mid(first + 1, last - first - 1).split(QLatin1Char(';'), Qt::KeepEmptyParts);
    if (rows.size() != 4)
        return zero;
    Eigen::Matrix4d m;
    for (int i = 0; i < 4; ++i) {
        const QStringList values = rows[i].split(QStringLiteral(", "), Qt::KeepEmptyParts);
        if (values.size() != 4)
            return zero;
        for (int j = 0; j < 4; ++j)
            m(i, j) = values[j].trimmed().toDouble();
    }
    set(ok, true);
    return m;
}

} // namespace ambrel_json
