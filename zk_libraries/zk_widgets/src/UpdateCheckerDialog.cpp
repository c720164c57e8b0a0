/*
 * Runs an update check and moves one dialog through its busy, success, error and offer pages. The
 * constructor loads the period and the last check time from the settings; checkForUpdates then
 * decides whether to go on, connects the checker's signals for a silent or a visible run, and
 * starts the checker from the event loop. The handlers store the offered links, which
 * downloadUpdate opens later. Because the dialog ends itself through deleteLater, it has to be
 * created on the heap.
 */
#include "UpdateCheckerDialog.h"

#include "ui_UpdateCheckerDialog.h"
#include "zk_widgets_log.h"

#include <W5Core/Application.h>
#include <W5Core/UpdateChecker.h>

#include <QDesktopServices>
#include <QSettings>
#include <QStyle>
#include <QTimer>

namespace {

// The constructor, refreshLastCheckTimestamp and frequencyChanged share these names; changing one
// loses the values users have already stored.
const QString settings_group = QStringLiteral("UpdateChecker");
const QString frequency_key = QStringLiteral("Frequency");
const QString last_checked_key = QStringLiteral("LastChecked");

QPixmap standard_icon(const QWidget* widget, QStyle::StandardPixmap kind)
{
    return widget->style()->standardIcon(kind, nullptr, widget).pixmap(512, 512);
}

} // namespace

UpdateCheckerDialog::UpdateCheckerDialog(QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::UpdateCheckerDialog>())
{
    const zk_application* app = zk_application::instance();
    // Without an application object the checker gets empty strings. It is a child of this dialog,
    // so it is deleted with it, and the QPointer turns null should it go earlier.
    m_checker = new UpdateChecker(app ? app->getUpdateUrl() : QString(),
        app ? app->getUpdateProductId() : QString(), app ? app->getUpgradeProductId() : QString(), this);
    setWindowModality(Qt::ApplicationModal);
    m_ui->setupUi(this);
    m_ui->errorIcon->setPixmap(standard_icon(this, QStyle::SP_MessageBoxCritical));
    m_ui->successIcon->setPixmap(standard_icon(this, QStyle::SP_MessageBoxInformation));
    m_ui->updateIcon->setPixmap(standard_icon(this, QStyle::SP_MessageBoxInformation));
    // Errors may quote what the service sent: shown as text, never as markup.
    m_ui->errorMessageLabel->setTextFormat(Qt::PlainText);

    QSettings settings;
    settings.beginGroup(settings_group);
    bool ok = false;
    const int stored = settings.value(frequency_key, Daily).toInt(&ok);
    // The stored number is also the combo box index. Text that is no number, or a number outside 0
    // to 3 such as 7, falls back to Daily.
    m_frequency = ok && stored >= Never && stored <= Monthly ? stored : Daily;
    m_lastChecked = settings.value(last_checked_key).toDateTime();
    // With no valid stored time the last check counts as 1 January 1970, so the first silent check
    // is due for each period except Never.
    if (!m_lastChecked.isValid()) {
        m_lastChecked = QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC);
    }
    // Selecting the stored value writes nothing: the box is connected afterwards.
    m_ui->frequencyComboBox->setCurrentIndex(m_frequency);

    // Closing through the button or the Escape key both end in rejected, which is what frees the
    // dialog.
    connect(this, &QDialog::rejected, this, &QObject::deleteLater);
    connect(m_ui->closeButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->updateButton, &QPushButton::clicked, this, &UpdateCheckerDialog::downloadUpdate);
    connect(m_ui->upgradeButton, &QPushButton::clicked, this, &UpdateCheckerDialog::downloadUpdate);
    connect(m_ui->frequencyComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
        &UpdateCheckerDialog::frequencyChanged);
}

UpdateCheckerDialog::~UpdateCheckerDialog() = default;

// Every link passes through here twice: when it is offered and again just before it is opened.
// QUrl lower-cases the scheme while parsing, so "HTTPS" is accepted too.
bool UpdateCheckerDialog::isOfferableUrl(const QUrl& url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// Calendar arithmetic is left to QDateTime: a monthly check last made on 31 January is next due on
// the last day of February.
QDateTime UpdateCheckerDialog::nextUpdateCheckTimestamp() const
{
    switch (m_frequency) {
    case Never:
        return QDateTime();
    case Daily:
        return m_lastChecked.addDays(1);
    case Weekly:
        return m_lastChecked.addDays(7);
    case Monthly:
        return m_lastChecked.addMonths(1);
    default:
        return QDateTime::currentDateTime();
    }
}

// Called only once an answer has been accepted. Errors and refused links leave the old time in
// place, so the next silent check tries again instead of waiting a full period. The time is kept
// in UTC, which makes it independent of later time zone changes.
void UpdateCheckerDialog::refreshLastCheckTimestamp()
{
    m_lastChecked = QDateTime::currentDateTimeUtc();
    QSettings settings;
    settings.beginGroup(settings_group);
    settings.setValue(last_checked_key, m_lastChecked);
    settings.sync();
}

// Meant to be called once per dialog: each call adds its own connections, and a repeated
// connection would run a handler twice for one signal.
void UpdateCheckerDialog::checkForUpdates(bool silent)
{
    m_silent = silent;
    // A silent check with nothing to do leaves no hidden dialog behind.
    if (silent && (m_frequency == Never || QDateTime::currentDateTime() < nextUpdateCheckTimestamp())) {
        deleteLater();
        return;
    }
    UpdateChecker* checker = m_checker.data();
    if (!checker) {
        return;
    }
    connect(checker, &UpdateChecker::updateFound, this, &UpdateCheckerDialog::handleUpdateFound);
    connect(checker, &UpdateChecker::upgradeFound, this, &UpdateCheckerDialog::handleUpgradeFound);
    if (silent) {
        // In a silent run a failed check just removes the dialog; nothing is shown and the last
        // check time stays as it was.
        connect(checker, &UpdateChecker::networkError, this, &QObject::deleteLater);
        connect(checker, &UpdateChecker::requestError, this, &QObject::deleteLater);
        connect(
            checker, &UpdateChecker::updateNotFound, this, &UpdateCheckerDialog::handleUpdateNotFound_silent);
    } else {
        connect(checker, &UpdateChecker::networkError, this, &UpdateCheckerDialog::handleError);
        connect(checker, &UpdateChecker::requestError, this, &UpdateCheckerDialog::handleError);
        connect(checker, &UpdateChecker::updateNotFound, this, &UpdateCheckerDialog::handleUpdateNotFound);
        m_ui->indicator->startAnimation();
        showPage(m_ui->checkPage);
        show();
    }
    // Starting from the event loop lets this method return and the busy page appear before any
    // result arrives. The checker is the timer's context, so nothing is called if it is deleted
    // first.
    QTimer::singleShot(0, checker, &UpdateChecker::startCheck);
}

void UpdateCheckerDialog::showPage(QWidget* page)
{
    m_ui->stackedWidget->setCurrentWidget(page);
    // The pages differ in size, so the window is fitted again after each switch.
    adjustSize();
}

void UpdateCheckerDialog::setInstalledVersion(const QString& installedVersion)
{
    m_ui->currentVersionLabel->setText(tr("The version currently installed is %1").arg(installedVersion));
}

void UpdateCheckerDialog::refuseLink(const QUrl& url)
{
    // User name and password are stripped from the address before it reaches the log and the
    // screen.
    const QString message = tr("The update service offered a download link that is not secure: %1")
                                .arg(url.toString(QUrl::RemoveUserInfo));
    ZKW_LOG(warning, message);
    if (m_silent) {
        deleteLater();
        return;
    }
    handleError(message);
    show();
}

void UpdateCheckerDialog::handleUpdateFound(
    const QString& installedVersion, const QString& availableVersion, const QUrl& downloadUrl)
{
    m_ui->indicator->stopAnimation();
    if (!isOfferableUrl(downloadUrl)) {
        refuseLink(downloadUrl);
        return;
    }
    setInstalledVersion(installedVersion);
    m_ui->updateVersionLabel->setText(tr("The version available online is <b>%1</b>").arg(availableVersion.toHtmlEscaped()));
    m_ui->updateVersionLabel->show();
    // The offer page is shared with handleUpgradeFound, so the upgrade widgets are hidden here and
    // their link is cleared below.
    m_ui->upgradeVersionLabel->hide();
    m_ui->upgradeButton->hide();
    m_ui->updateButton->show();
    m_updateUrl = downloadUrl;
    m_upgradeUrl.clear();
    refreshLastCheckTimestamp();
    showPage(m_ui->updateAvailablePage);
    // A silent run has not shown the dialog so far; this is where it first becomes visible.
    show();
}

// The upgrade link decides whether anything is offered; the plain update is optional. With a good
// upgrade link and an empty update link, only the upgrade label and button appear.
void UpdateCheckerDialog::handleUpgradeFound(const QString& installedVersion, const QString& upgradeVersion,
    const QUrl& upgradeUrl, const QString& updateVersion, const QUrl& updateUrl)
{
    m_ui->indicator->stopAnimation();
    if (!isOfferableUrl(upgradeUrl)) {
        refuseLink(upgradeUrl);
        return;
    }
    setInstalledVersion(installedVersion);
    // An update link that cannot be offered is dropped; the upgrade stays on offer.
    if (updateUrl.isEmpty() || !isOfferableUrl(updateUrl)) {
        m_ui->updateVersionLabel->hide();
        m_ui->updateButton->hide();
        m_updateUrl.clear();
    } else {
        m_ui->updateVersionLabel->setText(tr("The version available online is <b>%1</b>").arg(updateVersion.toHtmlEscaped()));
        m_ui->updateVersionLabel->show();
        m_ui->updateButton->show();
        m_updateUrl = updateUrl;
    }
    m_ui->upgradeVersionLabel->setText(
        tr("The major upgrade version available online is <b>%1</b>").arg(upgradeVersion.toHtmlEscaped()));
    m_ui->upgradeVersionLabel->show();
    m_ui->upgradeButton->show();
    m_upgradeUrl = upgradeUrl;
    refreshLastCheckTimestamp();
    showPage(m_ui->updateAvailablePage);
    show();
}

// Connected only for a visible run, so the dialog is already on screen and needs no show() here.
void UpdateCheckerDialog::handleUpdateNotFound(const QString& installedVersion)
{
    m_ui->indicator->stopAnimation();
    m_ui->successMessageLabel->setText(tr("The current version %1 is up to date.").arg(installedVersion));
    refreshLastCheckTimestamp();
    showPage(m_ui->successPage);
}

void UpdateCheckerDialog::handleUpdateNotFound_silent(const QString&)
{
    refreshLastCheckTimestamp();
    deleteLater();
}

void UpdateCheckerDialog::handleError(const QString& message)
{
    m_ui->indicator->stopAnimation();
    m_ui->errorMessageLabel->setText(message);
    showPage(m_ui->errorPage);
}

void UpdateCheckerDialog::downloadUpdate()
{
    // One slot serves both buttons, told apart by sender(). A direct call has no sender and so
    // takes the upgrade link.
    const QUrl url = sender() == m_ui->updateButton ? m_updateUrl : m_upgradeUrl;
    // A cleared link fails this test, so nothing is opened, yet the dialog still closes.
    if (isOfferableUrl(url)) {
        QDesktopServices::openUrl(url);
    }
    deleteLater();
}

// The entries of the combo box have to stay in the order of the Frequency enum, since the index is
// stored as it is.
void UpdateCheckerDialog::frequencyChanged(int index)
{
    m_frequency = index;
    QSettings settings;
    settings.beginGroup(settings_group);
    settings.setValue(frequency_key, index);
    settings.sync();
}
