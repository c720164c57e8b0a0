/*
 * Converts numbers, triples and matrices to and from text for the pose editors. Editor fields use
 * the default locale, while triples and matrix checks use the C locale, so the two groups of
 * functions are not interchangeable. The readers report bad text through an empty optional or
 * false, which a caller can show with mark_unreadable.
 */
#include "pose_text_formats.h"

#include "W5Widgets.h"

#include <W5Core/Format.h>

#include <zk_math/matrix_formatter.hpp>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStringList>
#include <QVariant>

#include <cmath>

namespace zk::pose_text {

namespace {

QStringList pose_text_tokens(const QString& text)
{
    static const QRegularExpression separators(QStringLiteral("[\\s\\t]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}

} // namespace

QString interface_number(double value)
{
    return zk::Format::default_locale().toString(value, 'g', 17);
}

std::optional<double> read_interface_number(const QString& text)
{
    bool ok = false;
    const double value = zk::Format::default_locale().toDouble(text.trimmed(), &ok);
    // The conversion also succeeds for texts such as "inf" and "nan", hence the separate test.
    if (!ok || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

void show_interface_number(QLineEdit* edit, double value)
{
    edit->setText(interface_number(value));
    // setText leaves the cursor at the end, which would scroll a long number to its last digits.
    edit->setCursorPosition(0);
}

QString matrix_text(const Eigen::Matrix4d& m)
{
    return QString::fromStdString(fmt::format("{}", m));
}

QString triple_text(const Eigen::Vector3d& v)
{
    return QStringLiteral("%1 %2 %3").arg(v.x(), 0, 'g', 17).arg(v.y(), 0, 'g', 17).arg(v.z(), 0, 'g', 17);
}

std::optional<Eigen::Vector3d> read_triple_text(const QString& text)
{
    Eigen::Vector3d v;
    if (!W5Widgets::getTranslationFromString(text, v)) {
        return std::nullopt;
    }
    return v;
}

int token_count(const QString& text)
{
    return pose_text_tokens(text).size();
}

// Meant to be asked before parse_pose_from_text, which turns an unreadable token into 0 without
// telling. Tokens after the sixteenth are not looked at.
bool matrix_tokens_read(const QString& text)
{
    const QStringList tokens = pose_text_tokens(text);
    if (tokens.size() < 16) {
        return false;
    }
    for (int k = 0; k < 16; ++k) {
        bool ok = false;
        const double value = tokens.at(k).toDouble(&ok);
        if (!ok || !std::isfinite(value)) {
            return false;
        }
    }
    return true;
}

void set_clipboard_text(const QString& text)
{
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

QString clipboard_text()
{
    return QApplication::clipboard()->text();
}

void mark_unreadable(QWidget* field, bool unreadable)
{
    // Skips the costly restyling when nothing changes. A field never marked has no such property,
    // which reads as false, so its own style sheet is left alone.
    if (field->property("unreadable").toBool() == unreadable) {
        return;
    }
    field->setProperty("unreadable", unreadable);
    field->setStyleSheet(unreadable ? QStringLiteral("background-color: #ffb0b0;") : QString());
}

} // namespace zk::pose_text
