/*
 * Applies one stylesheet to the whole application, with the font size written in front of it as a
 * rule. Style names map to ids and ids to resource paths; setCurrentStyle picks the sheet and
 * loadSheet installs it. Because the size is part of the sheet's text, changing it means loading
 * the sheet again.
 */
#include "GUIStyleHub.h"

#include "zk_widgets_log.h"

#include <zk_utils/release_assert.hpp>

#include <QApplication>
#include <QFile>

namespace {

// The ids tie this table to sheet_for_id, so a new style needs an entry in both. Two names may
// share an id, as the pair with id 3 does.
const QMap<QString, int>& style_ids()
{
    static const QMap<QString, int> ids {
        { QStringLiteral("Bright"), 0 },
        { QStringLiteral("Coffee"), 1 },
        { QStringLiteral("Dark"), 2 },
        { QStringLiteral("QuorvexLight_p"), 3 },
        { QStringLiteral("QuorvexLight"), 3 },
        { QStringLiteral("VelquinLight"), 4 },
        { QStringLiteral("VelquinDark"), 5 },
        { QStringLiteral("Trivane"), 6 },
    };
    return ids;
}

QString sheet_for_id(int id)
{
    switch (id) {
    case 0:
        return QStringLiteral(":/stylesheets/DefaultStyle.css");
    case 1:
        return QStringLiteral(":/stylesheets/Coffee.css");
    case 2:
        return QStringLiteral(":/stylesheets/DarkStyle.css");
    case 3:
        return QStringLiteral(":/stylesheets/QuorvexLight_p.css");
    case 4:
        return QStringLiteral(":/stylesheets/VelquinLight.css");
    case 5:
        return QStringLiteral(":/stylesheets/VelquinDark.css");
    case 6:
        return QStringLiteral(":/stylesheets/TrivaneStyle.css");
    default:
        return {};
    }
}

} // namespace

GUIStyleHub& GUIStyleHub::instance()
{
    static GUIStyleHub hub;
    return hub;
}

GUIStyleHub::GUIStyleHub()
    : m_styles(style_ids())
{ }

QStringList GUIStyleHub::styleNames() const
{
    return m_styles.keys();
}

QString GUIStyleHub::resourceSheetPath(const QString& name)
{
    const auto it = style_ids().constFind(name);
    // An unknown name gives an empty path.
    return it == style_ids().constEnd() ? QString() : sheet_for_id(it.value());
}

QString GUIStyleHub::fontSizeToSSheet() const
{
    return QStringLiteral("QWidget\n{\nfont-size: %1pt;\n}\n").arg(m_fontSize);
}

void GUIStyleHub::setCurrentStyle(const QString& name)
{
    const QString custom = QCoreApplication::applicationDirPath() + QStringLiteral("/custom_style.css");
    // A custom_style.css next to the executable takes precedence over any name, and m_currentStyle
    // then keeps its former value.
    if (QFile::exists(custom)) {
        loadSheet(custom);
    } else if (m_styles.contains(name)) {
        m_currentStyle = name;
        loadSheet(sheet_for_id(m_styles.value(name)));
    }
    Q_EMIT currentStyleChanged();
}

void GUIStyleHub::setFontSize(int sz)
{
    // The smallest size accepted is 6.
    ZK_RELEASE_ASSERT(sz > 5, zk::utils::assertion_kind::precondition);
    m_fontSize = sz;
    setCurrentStyle(m_currentStyle);
}

void GUIStyleHub::setStyleAndFontSize(const QString& name, int sz)
{
    ZK_RELEASE_ASSERT(sz > 5, zk::utils::assertion_kind::precondition);
    // Stored before the style is set, because loadSheet reads it; one load then covers both
    // changes.
    m_fontSize = sz;
    setCurrentStyle(name);
}

void GUIStyleHub::loadSheet(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        const QString text = tr("Cannot open stylesheet file \"%1\".").arg(path);
        ZKW_LOG(error, text);
        ZKW_LOG(user_error, text);
        // The previously applied stylesheet stays in force.
        return;
    }
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        // The size rule comes first so that equally specific rules in the sheet can override it.
        app->setStyleSheet(fontSizeToSSheet() + QString::fromUtf8(file.readAll()));
    }
}
