#pragma once
#include <W5Core/w5core_export.h>

#include <QMessageBox>

#include <optional>

// Message boxes callable from any thread: shown modally on the GUI thread (a blocking call from other
// threads). Without a GUI (no QApplication, offscreen or minimal platform, auto-answer set or
// LUMORA_NONINTERACTIVE=1) the text is logged and the default button returned, or the first of
// buttons when the default is NoButton.
class W5CORE_EXPORT ThreadSafeMsgBox
{
public:
    ThreadSafeMsgBox() = delete;

    static QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    static QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

    // While set, no box is shown: the text is logged and this button (NoButton: the default) returned.
    static void setAutoAnswer(std::optional<QMessageBox::StandardButton> answer);

    // Whether a call now would show a box rather than log.
    static bool canShowBoxes();
};
