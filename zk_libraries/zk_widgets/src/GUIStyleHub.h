#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QMap>
#include <QObject>
#include <QStringList>

// The process-wide keeper of the look of the GUI: maps style names to the style sheets compiled into
// the library, puts the font size in front and installs the result as the application's style sheet.
// A "custom_style.css" beside the program overrides every named style. Nothing is applied until the
// first setCurrentStyle or font-size call.
class ZK_WIDGETS_EXPORT GUIStyleHub : public QObject
{
    Q_OBJECT

public:
    static GUIStyleHub& instance();

    QStringList styleNames() const;
    QString currentStyle() const { return m_currentStyle; }
    int fontSize() const { return m_fontSize; }

    void setCurrentStyle(const QString& name);
    // Both end the program for a size of 5 points or less.
    void setFontSize(int sz);
    void setStyleAndFontSize(const QString& name, int sz);

    QString fontSizeToSSheet() const;

    // The resource sheet of a style name; empty for a name that is not in the map.
    static QString resourceSheetPath(const QString& name);

Q_SIGNALS:
    void currentStyleChanged();

private:
    GUIStyleHub();
    void loadSheet(const QString& path);

    QMap<QString, int> m_styles;
    QString m_currentStyle = QStringLiteral("QuorvexLight_p");
    int m_fontSize = 9;
};
