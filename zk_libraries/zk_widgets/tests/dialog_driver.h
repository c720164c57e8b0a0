#pragma once

// Drives modal dialogs from a test: a bounded poll finds the next modal widget of a type once it is
// shown and hands it to a callback, so exec() calls under test never block the test program.

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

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
// background and may not have yet. A dialog that refuses the answer is failed and closed after a
// while, instead of blocking the test program until its time-out; the same dialog object may be
// shown again by a later call, which that check leaves alone.
inline void type_into_file_dialog(QFileDialog* dialog, const QString& typed)
{
    if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        edit->setText(typed);
    } else {
        dialog->selectFile(typed);
    }
    QMetaObject::invokeMethod(dialog, "accept");
    static int answers = 0;
    const int answer = ++answers;
    QPointer<QFileDialog> guard(dialog);
    QTimer::singleShot(10000, qApp, [guard, answer] {
        if (guard && guard->isVisible() && answer == answers) {
            ADD_FAILURE() << "the file dialog did not take the answer";
            guard->reject();
        }
    });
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
