#include <W5Core/ExceptionSafeApp.h>
#include <W5Core/Exceptions.h>
#include <W5Core/ReasonSentence.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include "W5CoreLog.h"

#include <new>

ExceptionSafeApp::ExceptionSafeApp(int& argc, char** argv)
    : QApplication(argc, argv)
{ }

ExceptionSafeApp::~ExceptionSafeApp() = default;

bool ExceptionSafeApp::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        reportCurrentException(QCoreApplication::translate("ExceptionHandling", "Event handler"));
    }
    return false;
}

bool ExceptionSafeApp::reportCurrentException(const QString& where)
{
    bool canceled = false;
    QString text;
    try {
        throw;
    } catch (const W5::ProcessCancelException&) {
        canceled = true;
        text = QCoreApplication::translate("ExceptionHandling", "%1: The operation was canceled by the user.")
                   .arg(where);
    } catch (const std::bad_alloc&) {
        text = QCoreApplication::translate(
            "ExceptionHandling", "%1: Insufficient RAM memory to complete the operation.")
                   .arg(where);
    } catch (const std::exception& e) {
        text = W5::reasonSentence(where, QString::fromUtf8(e.what()));
    } catch (const QString& s) {
        text = W5::reasonSentence(where, s);
    } catch (...) {
        text = QCoreApplication::translate("ExceptionHandling", "%1: an unknown error has occurred.")
                   .arg(where);
    }

    if (canceled) {
        W5_LOG(w5core_log::warning, "{}", text);
        W5_LOG(w5core_log::user_warning, "{}", text);
        ThreadSafeMsgBox::warning(nullptr, QCoreApplication::translate("ExceptionHandling", "Warning"), text);
    } else {
        W5_LOG(w5core_log::error, "{}", text);
        W5_LOG(w5core_log::user_error, "{}", text);
        ThreadSafeMsgBox::critical(nullptr, QCoreApplication::translate("ExceptionHandling", "Error"), text);
    }
    return canceled;
}
