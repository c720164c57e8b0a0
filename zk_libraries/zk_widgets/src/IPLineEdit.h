#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QLineEdit>

// A line edit for an IPv4 address in dotted-quad form: it accepts only text that can still become a
// valid address, moves from octet to octet with the dot and arrow keys and reports Return or Enter
// through enterPressed instead of the line edit's own handling.
class ZK_WIDGETS_EXPORT IPLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit IPLineEdit(QWidget* parent = nullptr);

Q_SIGNALS:
    void enterPressed();

protected:
    void selectOctet(int position);
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};
