/*
 * Restricts the text with a validator and moves the selection one octet at a time. Key and mouse
 * handlers find the cursor position and leave the choice of the range to selectOctet.
 */
#include "IPLineEdit.h"

#include <QKeyEvent>
#include <QRegExpValidator>

IPLineEdit::IPLineEdit(QWidget* parent)
    : QLineEdit(parent)
{
    // Each octet may be empty, so one can be deleted before it is retyped; 256 fits no alternative
    // and is refused.
    const QString octet = QStringLiteral("(?:[0-1]?[0-9]?[0-9]|2[0-4][0-9]|25[0-5])?");
    const QString dot = QStringLiteral("\\.{1,1}");
    const QRegExp pattern("^" + octet + dot + octet + dot + octet + dot + octet + "$", Qt::CaseInsensitive);
    setValidator(new QRegExpValidator(pattern, this));
    setText(QStringLiteral("192.168.0.1"));
}

void IPLineEdit::selectOctet(int position)
{
    const QString t = text();
    const int n = t.length();
    if (position > n) {
        return;
    }
    const int lastDot = position > 0 ? t.lastIndexOf(QLatin1Char('.'), position - 1) : -1;
    const int start = lastDot + 1;
    int end = t.indexOf(QLatin1Char('.'), position);
    if (end < 0) {
        end = n;
    }
    setSelection(start, end - start);
}

void IPLineEdit::keyPressEvent(QKeyEvent* event)
{
    const QString t = text();
    const int cursor = cursorPosition();
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        Q_EMIT enterPressed();
        return;
    case Qt::Key_Period:
    case Qt::Key_Right:
        if (cursor < t.length() && t.at(cursor) == QLatin1Char('.')) {
            selectOctet(cursor + 1);
            return;
        }
        break;
    case Qt::Key_Left:
        if (cursor > 0 && t.at(cursor - 1) == QLatin1Char('.')) {
            selectOctet(cursor - 1);
            return;
        }
        break;
    default:
        break;
    }
    QLineEdit::keyPressEvent(event);
}

void IPLineEdit::mousePressEvent(QMouseEvent* event)
{
    // The base class must place the cursor first, since selectOctet starts from it.
    QLineEdit::mousePressEvent(event);
    selectOctet(cursorPosition());
}
