#pragma once

// Drives modal dialogs from a test: a bounded poll finds the next modal widget of a type once it is
// shown and hands it to a callback, so exec() calls under test never block the test program.

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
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
