#pragma once

// Drives modal dialogs from a test: a bounded poll finds the next modal widget of a type once it is
// shown and hands it to a callback, so exec() calls under test never block the test program.

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zkw_test {

template<class Widget> void when_modal_shows(std::function<void(Widget*)> action, int timeoutMs = 10000)
{
    auto* timer = new QTimer(qApp);
    auto* clock = new QElapsedTimer();
    clock->start();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, clock, action, timeoutMs] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* widget = qobject_cast<Widget*>(modal); widget && widget->isVisible()) {
            timer->stop();
            timer->deleteLater();
            delete clock;
            action(widget);
            return;
        }
        if (clock->elapsed() > timeoutMs) {
            timer->stop();
            timer->deleteLater();
            delete clock;
            ADD_FAILURE() << "no modal dialog of the expected type appeared";
            if (modal) {
                modal->close();
            }
        }
    });
    timer->start();
}

// Answers a file dialog with typed text (a name or path, or several quoted names) as a user would:
// selectFile() goes through the folder's listing, which the file system model loads in the
// background and may not have yet. While the listing is still being read, its selection can
// rewrite the typed text, and the dialog then says that it cannot find the file: that message is
// closed and the answer typed again, until the dialog takes it. A dialog that still refuses the
// answer after a while is failed and closed, instead of blocking the test program until its
// time-out; the same dialog object may be shown again by a later call, which that check leaves
// alone.
inline void type_into_file_dialog(QFileDialog* dialog, const QString& typed)
{
    static int answers = 0;
    const int answer = ++answers;
    QPointer<QFileDialog> guard(dialog);
    const auto type_and_accept = [guard, typed] {
        if (!guard)
            return;
        // A whole path opens its folder first: a listing of the folder the dialog started in (one
        // another program may be removing) could otherwise turn the typed path into a bare name.
        if (QFileInfo(typed).isAbsolute() && !typed.startsWith(QLatin1Char('"')))
            guard->setDirectory(QFileInfo(typed).absolutePath());
        if (auto* edit = guard->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
            edit->setText(typed);
        } else {
            guard->selectFile(typed);
        }
        QMetaObject::invokeMethod(guard, "accept");
    };
    // Armed before the first answer: the dialog's own message box runs an event loop of its own.
    auto* watch = new QTimer(qApp);
    auto* clock = new QElapsedTimer();
    clock->start();
    watch->setInterval(50);
    QObject::connect(watch, &QTimer::timeout, [watch, clock, guard, answer, type_and_accept] {
        const bool pending = guard && guard->isVisible() && answer == answers;
        if (!pending) {
            watch->stop();
            watch->deleteLater();
            delete clock;
            return;
        }
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        const bool own_box = box && box->parentWidget() == guard;
        if (clock->elapsed() > 10000) {
            watch->stop();
            watch->deleteLater();
            delete clock;
            ADD_FAILURE() << "the file dialog did not take the answer"
                          << (own_box ? ": " + box->text().toStdString() : std::string());
            if (own_box)
                box->reject();
            guard->reject();
            return;
        }
        if (own_box) {
            box->reject();
            QTimer::singleShot(0, guard.data(), type_and_accept);
        }
    });
    watch->start();
    type_and_accept();
}

// Clicks a standard button of the next message box and records its text.
inline void answer_message_box(
    QMessageBox::StandardButton button, QString* text = nullptr, int timeoutMs = 10000)
{
    when_modal_shows<QMessageBox>(
        [button, text](QMessageBox* box) {
            if (text) {
                *text = box->text();
            }
            QAbstractButton* target = box->button(button);
            if (target) {
                target->click();
            } else {
                ADD_FAILURE() << "the message box has no such button";
                box->reject();
            }
        },
        timeoutMs);
}

// Clicks the custom button with the given text of the next message box.
inline void click_message_box_button(const QString& label, QString* text = nullptr, int timeoutMs = 10000)
{
    when_modal_shows<QMessageBox>(
        [label, text](QMessageBox* box) {
            if (text) {
                *text = box->text();
            }
            for (QAbstractButton* b : box->buttons()) {
                if (b->text() == label) {
                    b->click();
                    return;
                }
            }
            ADD_FAILURE() << "the message box has no button " << label.toStdString();
            box->reject();
        },
        timeoutMs);
}

// The child of that type and object name; a missing one fails the test.
template<class Widget> Widget* named_child(const QWidget& parent, const char* name)
{
    auto* found = parent.findChild<Widget*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Processes events until the condition holds or the bound passes.
inline bool wait_until(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace zkw_test
