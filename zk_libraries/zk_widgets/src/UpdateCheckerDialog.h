#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <W5Core/UpdateChecker.h>

#include <QDateTime>
#include <QDialog>
#include <QPointer>
#include <QUrl>

#include <memory>

namespace Ui {
class UpdateCheckerDialog;
}

// Asks the update service whether a newer version exists and offers the downloads it finds. A silent
// check (the host's, at every start) contacts the service only when the chosen period has passed since
// the last check that got an answer, and shows itself only when something was found; an explicit check
// shows a busy page at once. The dialog deletes itself when it is done. Only https download links are
// offered or opened.
class ZK_WIDGETS_EXPORT UpdateCheckerDialog : public QDialog
{
    Q_OBJECT

public:
    enum Frequency { Never = 0, Daily = 1, Weekly = 2, Monthly = 3 };

    explicit UpdateCheckerDialog(QWidget* parent = nullptr);
    ~UpdateCheckerDialog() override;

    void checkForUpdates(bool silent);
    // Invalid for "Never".
    QDateTime nextUpdateCheckTimestamp() const;
    void refreshLastCheckTimestamp();

    int frequency() const { return m_frequency; }
    QDateTime lastChecked() const { return m_lastChecked; }
    UpdateChecker* checker() const { return m_checker.data(); }
    Ui::UpdateCheckerDialog* form() const { return m_ui.get(); }

    static bool isOfferableUrl(const QUrl& url);

public Q_SLOTS:
    void downloadUpdate();
    void frequencyChanged(int index);
    void handleError(const QString& message);
    void handleUpdateFound(
        const QString& installedVersion, const QString& availableVersion, const QUrl& downloadUrl);
    void handleUpdateNotFound(const QString& installedVersion);
    void handleUpdateNotFound_silent(const QString& installedVersion);
    void handleUpgradeFound(const QString& installedVersion, const QString& upgradeVersion,
        const QUrl& upgradeUrl, const QString& updateVersion, const QUrl& updateUrl);

private:
    void showPage(QWidget* page);
    void setInstalledVersion(const QString& installedVersion);
    void refuseLink(const QUrl& url);

    std::unique_ptr<Ui::UpdateCheckerDialog> m_ui;
    QPointer<UpdateChecker> m_checker;
    QUrl m_updateUrl;
    QUrl m_upgradeUrl;
    int m_frequency = Daily;
    QDateTime m_lastChecked;
    bool m_silent = false;
};
