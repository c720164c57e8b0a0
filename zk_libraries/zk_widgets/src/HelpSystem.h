#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

class QProcess;
class QWidget;

// One way of opening a help section.
class ZK_WIDGETS_EXPORT HelpSystemHelper
{
public:
    virtual ~HelpSystemHelper();
    virtual void openSection(const QString& section) = 0;
};

// Qt Assistant driven through its remote control.
class ZK_WIDGETS_EXPORT HelpSystemHelperOffline : public HelpSystemHelper
{
public:
    struct Location
    {
        QString viewer;
        QString collection;
    };

    // The viewer and collection for a collection name: beside the program when its collection is there,
    // else Qt's viewer with the collection of the build tree; Italian collections ("-ita") replace them
    // where they exist when the language is Italian.
    static Location locate(const QString& collectionName, const QString& applicationFolder,
        const QString& sourceFolder, bool italian);
    static Location locate(const QString& collectionName);

    explicit HelpSystemHelperOffline(const QString& collectionName);
    HelpSystemHelperOffline(const QString& viewerPath, const QString& collectionPath);
    ~HelpSystemHelperOffline() override;

    void openSection(const QString& section) override;

    const QString& viewerPath() const { return m_viewerPath; }
    const QString& collectionPath() const { return m_collectionPath; }
    QProcess* process() const { return m_process.get(); }

    // The namespace the help collection was built with (setting "Help/Namespace").
    static QString helpNamespace();

private:
    std::unique_ptr<QProcess> m_process;
    QString m_viewerPath;
    QString m_collectionPath;
};

// Pages under a versioned base address, opened by the desktop's browser.
class ZK_WIDGETS_EXPORT HelpSystemHelperOnline : public HelpSystemHelper
{
public:
    explicit HelpSystemHelperOnline(const QUrl& baseUrl);
    void openSection(const QString& section) override;
    QUrl sectionUrl(const QString& section) const;

private:
    QUrl m_baseUrl;
    QString m_suffix = QStringLiteral(".html");
};

class ZK_WIDGETS_EXPORT HelpSystemHelperUnavailable : public HelpSystemHelper
{
public:
    void openSection(const QString&) override { }
};

// The process-wide context help: opens a named section offline, online or not at all, as chosen once
// by initialize.
class ZK_WIDGETS_EXPORT HelpSystem : public QObject
{
    Q_OBJECT

public:
    enum HelpType { Offline = 1, Online = 2, Unavailable = 3 };

    HelpSystem();
    ~HelpSystem() override;

    static HelpSystem& Instance();

    // location: the collection name (offline) or the base address (online). A non-null manual is a
    // path relative to the program's folder. A second call, or an unknown type, ends the program.
    void initialize(int type, const QString& location, const QString& manual);

    void openHelp(const QString& section);
    void openHelpIndex();
    void openPdfHelp();

    HelpSystemHelper* helper() const { return m_helper.get(); }
    const QUrl& manualUrl() const { return m_manualUrl; }

private:
    std::unique_ptr<HelpSystemHelper> m_helper;
    QUrl m_manualUrl;
};

class HelpClient;

// The mixin by which a widget class names its help section and gets F1 handling. Built in the
// widget's constructor with the widget itself.
class ZK_WIDGETS_EXPORT HelpAvailable
{
public:
    explicit HelpAvailable(QWidget* widget);
    HelpAvailable(const HelpAvailable&) = default;
    HelpAvailable& operator=(const HelpAvailable&) = default;
    virtual ~HelpAvailable();

    // A null text means no help at all; an empty text tells the user that there is none.
    virtual QString helpSection() const = 0;
    void openHelp();

protected:
    QPointer<HelpClient> m_client;
};

// Event filter on the widget that turns F1 and the Help key into HelpAvailable::openHelp.
class ZK_WIDGETS_EXPORT HelpClient : public QObject
{
    Q_OBJECT

public:
    HelpClient(QWidget* widget, HelpAvailable* help);

    HelpAvailable* help() const { return m_help; }
    void detach() { m_help = nullptr; }

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    HelpAvailable* m_help = nullptr;
};
