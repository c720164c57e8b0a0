/*
 * Holds the registration settings and moves them to and from XML, replacing unusable numbers on
 * the way in. Loading finds the RegistrationParameters element and hands it to parse_node, which
 * passes most numbers through the checked readers and leaves the nested constraints element to
 * constraint_info. Saving builds the same tree and writes it through a replacing file. Attribute
 * names are repeated in the reader and the writer, so a rename has to be made in both. A replaced
 * value is logged as a warning and does not make the load fail.
 */
#include <zk_algorithms/registration/icp_parameters.hpp>

#include "../algorithms_log.hpp"

#include <W5Core/File.h>
#include <W5Core/ReplacingFile.h>

#include <QtCore/QTextStream>
#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zk::registration {

namespace {

using namespace zk::algorithms::detail;

QString double_text(double v)
{
    // 17 significant digits read back to the same double.
    return QString::number(v, 'g', 17);
}

// Text that is missing or not an integer ends up as 0 when the fallback is empty, which the
// constraint flags rely on to mean "not set".
int int_attribute(const QDomElement& e, const char* name, const QString& fallback)
{
    return e.attribute(QString::fromLatin1(name), fallback).toInt();
}

void warn_replaced(const char* name, const QString& found, const QString& used)
{
    ZK_ALG_LOG(log_warning, "Registration parameter {} has the unusable value \"{}\"; {} is used instead.",
        name, found.toStdString(), used.toStdString());
}

// A length or ratio that must be finite and at least `lowest` (strictly above it when `strict`).
double usable_double(const char* name, double v, double fallback, double lowest, bool strict)
{
    // The finite test comes first because Qt also parses "nan" and "inf" as numbers. With strict
    // set and a lowest of 0, a value of 0 is replaced; without strict it is kept.
    if (std::isfinite(v) && (strict ? v > lowest : v >= lowest))
        return v;
    warn_replaced(name, double_text(v), double_text(fallback));
    return fallback;
}

// Unlike usable_double, this moves a value to the nearest limit instead of taking a fallback: with
// limits 1 and 200, 0 becomes 1 and 500 becomes 200. The lower limit must not exceed the upper
// one.
std::int64_t usable_integer(const char* name, std::int64_t v, std::int64_t lowest, std::int64_t highest)
{
    const std::int64_t clamped = std::clamp<std::int64_t>(v, lowest, highest);
    if (clamped != v)
        warn_replaced(name, QString::number(v), QString::number(clamped));
    return clamped;
}

// Reads an attribute in two stages: text that is no number gives the fallback, and a number then
// has to pass usable_double. A missing attribute is read as the fallback text, so it brings no
// warning as long as the fallback itself lies in range.
double checked_double(
    const QDomElement& e, const char* name, const char* fallback, double lowest, bool strict)
{
    const QString text = e.attribute(QString::fromLatin1(name), QString::fromLatin1(fallback));
    bool ok = false;
    const double v = text.toDouble(&ok);
    const double replacement = QString::fromLatin1(fallback).toDouble();
    if (ok)
        return usable_double(name, v, replacement, lowest, strict);
    warn_replaced(name, text, double_text(replacement));
    return replacement;
}

// Out-of-range numbers are clamped, but text that does not parse takes the fallback. For
// MaxIterations, "0" becomes 1, while "abc" becomes 100. A number too large for 64 bits counts as
// text that does not parse, so it gives the fallback and not the upper limit.
std::int64_t checked_integer(
    const QDomElement& e, const char* name, const char* fallback, std::int64_t lowest, std::int64_t highest)
{
    const QString text = e.attribute(QString::fromLatin1(name), QString::fromLatin1(fallback));
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok);
    if (ok)
        return usable_integer(name, v, lowest, highest);
    const std::int64_t replacement = QString::fromLatin1(fallback).toLongLong();
    warn_replaced(name, text, QString::number(replacement));
    return replacement;
}

// Kept as signed 64-bit values so that limits and inputs compare without wrapping; once clamped to
// them, the casts to 32 bits lose nothing.
constexpr std::int64_t uint32_max = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

} // namespace

void constraint_info::parse_xml_node(const QDomElement& element)
{
    // Starts from a fresh value, so bits set before the parse do not survive. Each attribute that
    // reads as a non-zero integer then adds its bit.
    flags = moving_scan;
    const std::pair<const char*, std::int32_t> bits[] = { { "ReferenceScan", reference_scan },
        { "FixedVertical", fixed_vertical }, { "FixedTranslation", fixed_translation },
        { "ConstrainedTranslation", constrained_translation }, { "ConstrainedTarget", constrained_target } };
    for (const auto& [name, bit] : bits)
        if (int_attribute(element, name, QString()) != 0)
            flags |= bit;
    // The confidences are limits in metres: a NaN would switch the translation clamp off, a negative
    // or infinite one makes no limit either.
    origin_horiz_confidence = checked_double(element, "OriginHorizConfidence", "0", 0.0, false);
    origin_vert_confidence = checked_double(element, "OriginVertConfidence", "0", 0.0, false);
    target_horiz_confidence = checked_double(element, "TargetHorizConfidence", "0", 0.0, false);
    target_vert_confidence = checked_double(element, "TargetVertConfidence", "0", 0.0, false);
    constrained_target_index = int_attribute(element, "ConstrainedTargetIndex", QString());
}

// Writes each flag as its own 0 or 1 attribute under the names that parse_xml_node looks up. The
// element is created from the caller's document so that it can be appended there.
QDomElement constraint_info::write_xml_node(QDomDocument& doc) const
{
    QDomElement e = doc.createElement(QStringLiteral("constraints"));
    auto bit = [this](std::int32_t b) { return QString::number((flags & b) != 0 ? 1 : 0); };
    // Written as 1 only when no other flag is set. The reader does not look at it, as it starts
    // from moving_scan anyway.
    e.setAttribute(QStringLiteral("MovingScan"), QString::number(flags == moving_scan ? 1 : 0));
    e.setAttribute(QStringLiteral("ReferenceScan"), bit(reference_scan));
    e.setAttribute(QStringLiteral("FixedVertical"), bit(fixed_vertical));
    e.setAttribute(QStringLiteral("FixedTranslation"), bit(fixed_translation));
    e.setAttribute(QStringLiteral("ConstrainedTranslation"), bit(constrained_translation));
    e.setAttribute(QStringLiteral("ConstrainedTarget"), bit(constrained_target));
    e.setAttribute(QStringLiteral("OriginHorizConfidence"), double_text(origin_horiz_confidence));
    e.setAttribute(QStringLiteral("OriginVertConfidence"), double_text(origin_vert_confidence));
    e.setAttribute(QStringLiteral("TargetHorizConfidence"), double_text(target_horiz_confidence));
    e.setAttribute(QStringLiteral("TargetVertConfidence"), double_text(target_vert_confidence));
    e.setAttribute(QStringLiteral("ConstrainedTargetIndex"), QString::number(constrained_target_index));
    return e;
}

// Builds a readable list of the active constraints. The first two cases need an exact match of the
// whole flag value; otherwise each bit that is set adds its own phrase.
QString constraint_info::to_string() const
{
    if (flags == moving_scan)
        return QStringLiteral("Moving scan");
    if (flags == reference_scan)
        return QStringLiteral("Reference scan");
    QString text;
    if (flags & fixed_vertical)
        text += QStringLiteral("Fixed vertical, ");
    if (flags & fixed_translation)
        text += QStringLiteral("Fixed translation, ");
    if (flags & constrained_translation)
        text
            += QStringLiteral("Constrained translation (origin confidence: horizontal %1 m, vertical %2 m), ")
                   .arg(origin_horiz_confidence)
                   .arg(origin_vert_confidence);
    if (flags & constrained_target)
        text += QStringLiteral(
            "Constrained target (horizontal confidence %1 m, vertical confidence %2 m, target "
            "index %3), ")
                    .arg(target_horiz_confidence)
                    .arg(target_vert_confidence)
                    .arg(constrained_target_index);
    // Each phrase ends with a separator, so the last one is cut off: both fixed flags give "Fixed
    // vertical, Fixed translation". With none of the four bits set the text stays empty.
    if (text.endsWith(QStringLiteral(", ")))
        text.chop(2);
    return text;
}

// Starting values for parameters set up in code. They are separate from the fallbacks in
// parse_node: MaxPointsToLoad is 10000000 here, but 5000000 when a file leaves it out. The scan
// names and the confidences are not touched.
void icp_parameters::set_default()
{
    max_points_to_load = 10000000;
    num_reference_control_points = 40000;
    min_corresponding_points = 200;
    max_search_distance = 2.0;
    min_search_distance = 0.5;
    sufficient_corresponding_points = 7000;
    min_iterations = 10;
    min_error_change_percent = 0.05;
    min_average_distance = 0.001;
    axis_buckets = 200;
    max_iterations = 200;
    max_model_bounding_box_size = 0.0;
    constraints.flags = constraint_info::moving_scan;
    normal_cutoff = 45;
    min_bounding_box_overlap_percent = 1;
    discard_normals_verse = false;
}

void icp_parameters::set_constraints(bool fixed_vertical, bool fixed_translation)
{
    // Assigns the whole flag value, so constrained translation and constrained target are switched
    // off by this call, while their confidences keep their values.
    constraints.flags = constraint_info::moving_scan | (fixed_vertical ? constraint_info::fixed_vertical : 0)
        | (fixed_translation ? constraint_info::fixed_translation : 0);
}

bool icp_parameters::is_vertical_fixed() const
{
    return (constraints.flags & constraint_info::fixed_vertical) != 0;
}

bool icp_parameters::is_translation_fixed() const
{
    return (constraints.flags & constraint_info::fixed_translation) != 0;
}

void icp_parameters::validate()
{
    // The same ranges and replacements as the file reader, on values set in code.
    max_points_to_load = static_cast<std::uint32_t>(usable_integer("MaxPointsToLoad", max_points_to_load, 1, uint32_max));
    num_reference_control_points = static_cast<std::uint32_t>(
        usable_integer("NumReferenceControlPoints", num_reference_control_points, 1, uint32_max));
    min_corresponding_points = static_cast<std::uint32_t>(
        usable_integer("MinCorrespondingPoints", min_corresponding_points, 1, uint32_max));
    // The third argument is the value used in place of a bad one and the fourth the lower bound,
    // which is itself excluded when the last is true. A distance of 0 or NaN therefore becomes
    // 0.5.
    max_search_distance = usable_double("MaxSearchDistance", max_search_distance, 0.5, 0.0, true);
    min_search_distance = usable_double("MinSearchDistance", min_search_distance, 0.1, 0.0, true);
    min_iterations = static_cast<std::int32_t>(usable_integer("MinIterations", min_iterations, 0, int32_max));
    min_error_change_percent = usable_double("MinErrorChangePercent", min_error_change_percent, 0.001, 0.0, false);
    min_average_distance = usable_double("MinAverageDistance", min_average_distance, 0.01, 0.0, false);
    max_iterations = static_cast<std::int32_t>(usable_integer("MaxIterations", max_iterations, 1, int32_max));
    max_model_bounding_box_size
        = usable_double("MaxModelBoundingBoxSize", max_model_bounding_box_size, 0.0, 0.0, false);
    // An angle in degrees, clamped to 0..180: 200 becomes 180.
    normal_cutoff = static_cast<std::int32_t>(usable_integer("NormalCutoff", normal_cutoff, 0, 180));
}

// Fills the fields from one element. Attributes that are left out take the fallbacks given here
// and not the field's current value, so a sparse file still gives a fully determined set of
// numbers.
void icp_parameters::parse_node(const QDomElement& element)
{
    const QDomElement& e = element;
    max_points_to_load
        = static_cast<std::uint32_t>(checked_integer(e, "MaxPointsToLoad", "5000000", 1, uint32_max));
    num_reference_control_points
        = static_cast<std::uint32_t>(checked_integer(e, "NumReferenceControlPoints", "5000", 1, uint32_max));
    min_corresponding_points
        = static_cast<std::uint32_t>(checked_integer(e, "MinCorrespondingPoints", "500", 1, uint32_max));
    max_search_distance = checked_double(e, "MaxSearchDistance", "0.5", 0.0, true);
    min_search_distance = checked_double(e, "MinSearchDistance", "0.1", 0.0, true);
    // Has to come after both distances are read. It can also fire when the file gives only one of
    // them: a MaxSearchDistance of 0.05 meets the fallback minimum of 0.1, and the minimum is
    // lowered to 0.05.
    if (min_search_distance > max_search_distance) {
        warn_replaced(
            "MinSearchDistance", double_text(min_search_distance), double_text(max_search_distance));
        min_search_distance = max_search_distance;
    }
    // Zero is allowed here, unlike for the three point counts above.
    sufficient_corresponding_points = static_cast<std::uint32_t>(
        checked_integer(e, "SufficientCorrespondingPoints", "1000", 0, uint32_max));
    min_iterations = static_cast<std::int32_t>(checked_integer(e, "MinIterations", "10", 0, int32_max));
    min_error_change_percent = checked_double(e, "MinErrorChangePercent", "0.001", 0.0, false);
    min_average_distance = checked_double(e, "MinAverageDistance", "0.01", 0.0, false);
    axis_buckets = int_attribute(e, "AxisBuckets", QStringLiteral("200"));
    max_iterations = static_cast<std::int32_t>(checked_integer(e, "MaxIterations", "100", 1, int32_max));
    max_model_bounding_box_size = checked_double(e, "MaxModelBoundingBoxSize", "0.0", 0.0, false);
    {
        // Read as a double so that a fractional angle is accepted, which an integer parse would
        // turn down.
        const QString text = e.attribute(QStringLiteral("NormalCutoff"), QStringLiteral("45"));
        bool ok = false;
        const double v = text.toDouble(&ok);
        if (!ok || !std::isfinite(v) || v < 0.0 || v > 180.0) {
            // A finite number goes to the nearer limit, so -5 gives 0 and 200 gives 180. Text, NaN
            // and infinity have no nearer limit and give 45.
            const int used = ok && std::isfinite(v) ? (v < 0.0 ? 0 : 180) : 45;
            warn_replaced("NormalCutoff", text, QString::number(used));
            normal_cutoff = used;
        } else {
            // The cast drops the fraction: 45.7 becomes 45. The range was checked above, so the
            // value fits.
            normal_cutoff = static_cast<std::int32_t>(v);
        }
    }
    min_bounding_box_overlap_percent = int_attribute(e, "MinBoundingBoxOverlapPercent", QStringLiteral("1"));
    discard_normals_verse = int_attribute(e, "DiscardNormalsVerse", QStringLiteral("0")) != 0;

    // The search covers all descendants and the first match is used. Without such an element the
    // constraints keep what they held before.
    const QDomNodeList constraint_nodes = e.elementsByTagName(QStringLiteral("constraints"));
    if (!constraint_nodes.isEmpty())
        constraints.parse_xml_node(constraint_nodes.at(0).toElement());
    const QDomNodeList registers = e.elementsByTagName(QStringLiteral("Register"));
    // If there are several Register elements, the last one wins.
    for (int i = 0; i < registers.size(); ++i)
        register_scan = registers.at(i).toElement().text();
    const QDomNodeList references = e.elementsByTagName(QStringLiteral("Reference"));
    // Names are added in document order, after those already in the list.
    for (int i = 0; i < references.size(); ++i)
        reference_scans.append(references.at(i).toElement().text());
}

// Counterpart of parse_node: numbers become attributes, while constraints and scan names become
// child elements. Doubles go through double_text, so a save followed by a load gives the same
// values as long as they lie in the accepted ranges.
QDomElement icp_parameters::save_to_node(QDomDocument& doc) const
{
    QDomElement e = doc.createElement(QStringLiteral("RegistrationParameters"));
    e.setAttribute(QStringLiteral("MaxPointsToLoad"), QString::number(max_points_to_load));
    e.setAttribute(
        QStringLiteral("NumReferenceControlPoints"), QString::number(num_reference_control_points));
    e.setAttribute(QStringLiteral("MinCorrespondingPoints"), QString::number(min_corresponding_points));
    e.setAttribute(QStringLiteral("MaxSearchDistance"), double_text(max_search_distance));
    e.setAttribute(QStringLiteral("MinSearchDistance"), double_text(min_search_distance));
    e.setAttribute(
        QStringLiteral("SufficientCorrespondingPoints"), QString::number(sufficient_corresponding_points));
    e.setAttribute(QStringLiteral("MinIterations"), QString::number(min_iterations));
    e.setAttribute(QStringLiteral("MinErrorChangePercent"), double_text(min_error_change_percent));
    e.setAttribute(QStringLiteral("MinAverageDistance"), double_text(min_average_distance));
    e.setAttribute(QStringLiteral("AxisBuckets"), QString::number(axis_buckets));
    e.setAttribute(QStringLiteral("MaxIterations"), QString::number(max_iterations));
    e.setAttribute(QStringLiteral("MaxModelBoundingBoxSize"), double_text(max_model_bounding_box_size));
    e.setAttribute(QStringLiteral("NormalCutoff"), QString::number(normal_cutoff));
    e.setAttribute(
        QStringLiteral("MinBoundingBoxOverlapPercent"), QString::number(min_bounding_box_overlap_percent));
    e.setAttribute(QStringLiteral("DiscardNormalsVerse"), QString::number(discard_normals_verse ? 1 : 0));
    e.appendChild(constraints.write_xml_node(doc));
    // Names are stored as text nodes, so characters such as & and < are escaped on writing and
    // restored on reading. The Register element is written even for an empty name.
    QDomElement reg = doc.createElement(QStringLiteral("Register"));
    reg.appendChild(doc.createTextNode(register_scan));
    e.appendChild(reg);
    for (const QString& name : reference_scans) {
        QDomElement ref = doc.createElement(QStringLiteral("Reference"));
        ref.appendChild(doc.createTextNode(name));
        e.appendChild(ref);
    }
    return e;
}

// Returns false before any field is changed when the document is null or the element is not found.
// A true result means that the element was found, not that each value in it was usable.
bool icp_parameters::load_xml(const QString& path)
{
    const QDomDocument doc = W5File::readFileXML(path);
    if (doc.isNull() || doc.documentElement().isNull())
        return false;
    QDomElement root = doc.documentElement();
    // The settings may be the root itself or a direct child of it, so they can sit inside a larger
    // document. Deeper levels are not searched.
    if (root.tagName() != QStringLiteral("RegistrationParameters"))
        root = root.firstChildElement(QStringLiteral("RegistrationParameters"));
    if (root.isNull()) {
        ZK_ALG_LOG(log_warning,
            "Cannot read registration parameters from file \"{}\" because no XML node with tag "
            "\"RegistrationParameters\" has been found.",
            path.toStdString());
        return false;
    }
    parse_node(root);
    return true;
}

bool icp_parameters::save_xml(const QString& path) const
{
    QDomDocument doc;
    // The declaration has to come first in the document, and it also names the encoding that the
    // save call below picks up through EncodingFromDocument.
    doc.appendChild(doc.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version='1.0' encoding='utf-8'")));
    doc.appendChild(save_to_node(doc));
    // The previous file stays until the whole new one is written.
    ReplacingFile file(path);
    if (!file.open(true)) {
        ZK_ALG_LOG(
            log_warning, "Cannot write file {}: {}", path.toStdString(), file.errorString().toStdString());
        return false;
    }
    QTextStream stream(&file.device());
    doc.save(stream, 4, QDomNode::EncodingFromDocument);
    // The stream buffers its text, so it has to be flushed before the status is tested and the
    // file committed; otherwise a late write error would go unseen and the end of the text could
    // be missing.
    stream.flush();
    // The status is tested first, and a failed write skips the commit, so an incomplete file does
    // not take the place of the previous one.
    if (stream.status() != QTextStream::Ok || !file.commit()) {
        ZK_ALG_LOG(
            log_warning, "Cannot write file {}: {}", path.toStdString(), file.errorString().toStdString());
        return false;
    }
    return true;
}

} // namespace zk::registration
