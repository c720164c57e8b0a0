/*
 * Shows critical and warning boxes from any thread by running them on the GUI thread and returning
 * the pressed button. When boxes cannot be shown, because of an automatic answer, the environment,
 * the application type or the platform, the message is logged instead and a button is chosen
 * without asking. Both public functions share show_box and differ only in icon, which also sets
 * the log level.
 */
#include <W5Core/QtUtils.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include "W5CoreLog.h"

#include <QApplication>
#include <QPointer>
#include <QThread>

#include <atomic>

namespace {

// -1 means "not set"; StandardButton values are single bits or 0.
constexpr int msgbox_no_auto_answer = -1;
std::atomic<int> msgbox_auto_answer { msgbox_no_auto_answer };

QMessageBox::StandardButton fallback_button(
    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    const int forced = msgbox_auto_answer.load();
    // An automatic answer of NoButton still suppresses the box, but leaves the choice to the
    // default button or the offered ones.
    if (forced != msgbox_no_auto_answer && forced != QMessageBox::NoButton)
        return static_cast<QMessageBox::StandardButton>(forced);
    if (defaultButton != QMessageBox::NoButton)
        return defaultButton;
    const auto bits = static_cast<unsigned>(buttons);
    if (bits == 0)
        return QMessageBox::NoButton;
    // Isolates the lowest set bit: for Ok (0x400) with Cancel (0x400000) the result is Ok.
    return static_cast<QMessageBox::StandardButton>(bits & (~bits + 1u));
}

QMessageBox::StandardButton show_box(QMessageBox::Icon icon, QWidget* parent, const QString& title,
    const QString& text, QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    if (!ThreadSafeMsgBox::canShowBoxes()) {
        if (icon == QMessageBox::Critical)
            W5_LOG(w5core_log::error, "{}: {}", title, text);
        else
            W5_LOG(w5core_log::warning, "{}: {}", title, text);
        return fallback_button(buttons, defaultButton);
    }

    // The parent may be destroyed while the call waits for the GUI thread; the guarded pointer
    // then reads null and the box opens without a parent.
    QPointer<QWidget> owner(parent);
    QMessageBox::StandardButton pressed = QMessageBox::NoButton;
    // The lambda captures locals by reference and writes pressed, so this relies on call returning
    // only after the lambda has finished.
    zk::qt_utils::gui_thread_caller::instance().call([&] {
        QWidget* boxParent = owner && owner->thread() == QThread::currentThread() ? owner.data() : nullptr;
        QMessageBox box(icon, title, text, buttons, boxParent);
        if (defaultButton != QMessageBox::NoButton)
            box.setDefaultButton(defaultButton);
        box.exec();
        pressed = box.standardButton(box.clickedButton());
    });
    return pressed;
}

} // namespace

QMessageBox::StandardButton ThreadSafeMsgBox::critical(QWidget* parent, const QString& title,
    const QString& text, QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    return show_box(QMessageBox::Critical, parent, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton ThreadSafeMsgBox::warning(QWidget* parent, const QString& title,
    const QString& text, QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    return show_box(QMessageBox::Warning, parent, title, text, buttons, defaultButton);
}

void ThreadSafeMsgBox::setAutoAnswer(std::optional<QMessageBox::StandardButton> answer)
{
    msgbox_auto_answer.store(answer ? static_cast<int>(*answer) : msgbox_no_auto_answer);
}

bool ThreadSafeMsgBox::canShowBoxes()
{
    if (msgbox_auto_answer.load() != msgbox_no_auto_answer)
        return false;
    if (qEnvironmentVariableIntValue("LUMORA_NONINTERACTIVE") == 1)
        return false;
    QCoreApplication* app = QCoreApplication::instance();
    // Widgets need a QApplication; a console or plain QGuiApplication process takes the logging
    // path.
    if (!app || !app->inherits("QApplication"))
        return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}
