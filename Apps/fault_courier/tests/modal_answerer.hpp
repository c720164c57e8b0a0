#pragma once

// Answers the modal windows a dialog opens (message boxes, the folder chooser), one after the other,
// and records what each of them said.
#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>

#include <functional>
#include <vector>

namespace courier_test {

struct seen_box
{
    QString kind; // "message" or "folder"
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
};

class modal_answerer
{
public:
    // Each answer takes the modal window shown and closes it.
    using answer = std::function<void(QWidget*)>;

    explicit modal_answerer(std::vector<answer> answers)
        : m_answers(std::move(answers))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this]() { poll(); });
        m_timer.start(10);
    }

    static answer press(QMessageBox::StandardButton button)
    {
        return [button](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w))
                box->button(button) != nullptr ? box->button(button)->click() : box->reject();
            else
                w->close();
        };
    }

    static answer choose_folder(const QString& folder)
    {
        return [folder](QWidget* w) {
            if (auto* chooser = qobject_cast<QFileDialog*>(w)) {
                chooser->setDirectory(folder);
                QMetaObject::invokeMethod(chooser, "accept"); // a protected slot
            } else {
                w->close();
            }
        };
    }

    const std::vector<seen_box>& seen() const { return m_seen; }

private:
    void poll()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (w == nullptr || !w->isVisible())
            return;
        seen_box box;
        if (auto* message = qobject_cast<QMessageBox*>(w)) {
            box.kind = QStringLiteral("message");
            box.icon = message->icon();
            box.text = message->text();
            box.buttons = message->standardButtons();
        } else if (qobject_cast<QFileDialog*>(w) != nullptr) {
            box.kind = QStringLiteral("folder");
            box.text = static_cast<QFileDialog*>(w)->windowTitle();
        } else {
            box.kind = QString::fromLatin1(w->metaObject()->className());
        }
        box.title = w->windowTitle();
        m_seen.push_back(box);
        const std::size_t index = m_seen.size() - 1;
        if (index < m_answers.size())
            m_answers[index](w);
        else if (auto* message = qobject_cast<QMessageBox*>(w))
            message->reject(); // unexpected: close it so that the test ends and reports it
        else
            w->close();
    }

    std::vector<answer> m_answers;
    std::vector<seen_box> m_seen;
    QTimer m_timer;
};

} // namespace courier_test
