#pragma once

// Styled labels, button and frame: they carry no behaviour of their own; the application style sheets
// (GUIStyleHub) recognise them by their class names and give them their look.

#include <zk_widgets/zk_widgets_export.h>

#include <QFrame>
#include <QLabel>
#include <QPushButton>

// An important button with bold text.
class ZK_WIDGETS_EXPORT W5BoldButton : public QPushButton
{
    Q_OBJECT

public:
    W5BoldButton(const QIcon& icon, const QString& text, QWidget* parent = nullptr)
        : QPushButton(icon, text, parent)
    { }
    explicit W5BoldButton(const QString& text, QWidget* parent = nullptr)
        : QPushButton(text, parent)
    { }
    explicit W5BoldButton(QWidget* parent = nullptr)
        : QPushButton(parent)
    { }
};

// Red text, for destructive actions or warnings.
class ZK_WIDGETS_EXPORT W5DangerLabel : public QLabel
{
    Q_OBJECT

public:
    explicit W5DangerLabel(
        const QString& text, QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags())
        : QLabel(text, parent, flags)
    { }
    explicit W5DangerLabel(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags())
        : QLabel(parent, flags)
    { }
};

// Bold important text.
class ZK_WIDGETS_EXPORT W5EmphasisLabel : public QLabel
{
    Q_OBJECT

public:
    explicit W5EmphasisLabel(
        const QString& text, QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags())
        : QLabel(text, parent, flags)
    { }
    explicit W5EmphasisLabel(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags())
        : QLabel(parent, flags)
    { }
};

// Coloured like the titles of group boxes.
class ZK_WIDGETS_EXPORT W5GroupTitleLabel : public QLabel
{
    Q_OBJECT

public:
    explicit W5GroupTitleLabel(
        const QString& text, QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags())
        : QLabel(text, parent, flags)
    { }
    explicit W5GroupTitleLabel(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags())
        : QLabel(parent, flags)
    { }
};

// Instructions or remarks on a tinted background with a border and padding; with the dynamic
// property "hiddenStyle" set to true (from outside) the background and border become transparent.
class ZK_WIDGETS_EXPORT W5InstructionsLabel : public QLabel
{
    Q_OBJECT

public:
    explicit W5InstructionsLabel(
        const QString& text, QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags())
        : QLabel(text, parent, flags)
    { }
    explicit W5InstructionsLabel(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags())
        : QLabel(parent, flags)
    { }
};

// Titles: italic text, or white bold text on blue in the style that defines it.
class ZK_WIDGETS_EXPORT W5TitleLabel : public QLabel
{
    Q_OBJECT

public:
    explicit W5TitleLabel(
        const QString& text, QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags())
        : QLabel(text, parent, flags)
    { }
    explicit W5TitleLabel(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags())
        : QLabel(parent, flags)
    { }
};

// A title band: white bold text on a blue background in the style that defines it.
class ZK_WIDGETS_EXPORT W5TitleFrame : public QFrame
{
    Q_OBJECT

public:
    explicit W5TitleFrame(QWidget* parent = nullptr)
        : QFrame(parent)
    { }
};
