#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>
#include <QIcon>
#include <QList>
#include <QPointer>
#include <QSizePolicy>
#include <QToolButton>
#include <QWidgetAction>

class QActionGroup;
class QBoxLayout;
class QTimer;

namespace GUI {
// Where a panel opens relative to its button, and the order of its entries.
enum ExpandingDirection : int { Below = 0, Above = 1, Left = 2, Right = 3 };
} // namespace GUI

class AbstractExpandsOnHoverButton;

// The panel a button opens; hovering it counts as hovering its button.
class ZK_WIDGETS_EXPORT AbstractExpandableDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AbstractExpandableDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    void setParentButton(AbstractExpandsOnHoverButton* button) { m_parentButton = button; }
    AbstractExpandsOnHoverButton* parentButton() const { return m_parentButton; }

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    // The position of a panel of the given size next to its button; (0, 0) for an unknown direction.
    QPoint placement(const QSize& size) const;

private:
    AbstractExpandsOnHoverButton* m_parentButton = nullptr;
};

class ZK_WIDGETS_EXPORT ExpandableToolbar : public AbstractExpandableDialog
{
    Q_OBJECT

public:
    using AbstractExpandableDialog::AbstractExpandableDialog;

protected:
    void showEvent(QShowEvent* event) override;
};

// Fits its height to the visible entries when it opens downward or upward.
class ZK_WIDGETS_EXPORT ExpandableToolbar2 : public AbstractExpandableDialog
{
    Q_OBJECT

public:
    using AbstractExpandableDialog::AbstractExpandableDialog;

protected:
    void showEvent(QShowEvent* event) override;
};

// A tool button whose panel opens after the mouse has rested 300 ms on it and closes 500 ms after
// the mouse has left both; checking the button can pin the panel open.
class ZK_WIDGETS_EXPORT AbstractExpandsOnHoverButton : public QToolButton
{
    Q_OBJECT

public:
    static constexpr int OpenDelayMs = 300;
    static constexpr int CloseDelayMs = 500;

    explicit AbstractExpandsOnHoverButton(QWidget* parent = nullptr);

    void setExpandableDialog(AbstractExpandableDialog* dialog) { m_dialog = dialog; }
    AbstractExpandableDialog* expandableDialog() const { return m_dialog; }
    // Hovering this button also counts as hovering the parent's (chains of panels).
    void extendHoveringAnswerTo(AbstractExpandsOnHoverButton* parent) { m_parentButton = parent; }
    AbstractExpandsOnHoverButton* parentButton() const { return m_parentButton; }
    // Needs the default action.
    void setPinExpandableOnChecked(bool pin);
    bool pinExpandableOnChecked() const { return m_pinOnChecked; }
    bool isMouseInside() const { return m_mouseInside; }
    void setMouseInside(bool inside) { m_mouseInside = inside; }
    QTimer* hoverTimer() const { return m_timer; }

    void showDialog();
    void mouseEntered();
    void mouseExited();
    void checkMouseInside();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void timerCallBack();
    void unpin();
    void wasToggled(bool checked);

private:
    friend class AbstractExpandableDialog;
    // Open later when the panel is hidden, keep it when shown.
    void hoverStarted();
    // Close later when the panel is shown, forget the pending opening when hidden.
    void hoverEnded();

    QTimer* m_timer = nullptr;
    AbstractExpandableDialog* m_dialog = nullptr;
    AbstractExpandsOnHoverButton* m_parentButton = nullptr;
    bool m_mouseInside = false;
    bool m_pinOnChecked = false;
    QMetaObject::Connection m_toggled;
};

// Puts such a button into a toolbar, or a plain entry that opens the panel into a menu.
class ZK_WIDGETS_EXPORT AbstractExpandsOnHoverAction : public QWidgetAction
{
    Q_OBJECT

public:
    AbstractExpandsOnHoverAction(AbstractExpandsOnHoverButton* button, QObject* parent);
    ~AbstractExpandsOnHoverAction() override;

protected:
    QWidget* createWidget(QWidget* parent) override;

private:
    QPointer<AbstractExpandsOnHoverButton> m_button;
};

class ExpandableOnHoverButton;

// Follows one option of an ExpandableOnHoverButton: its index and its arrow-decorated icon.
class ZK_WIDGETS_EXPORT ToolButtonCatcher : public QObject
{
    Q_OBJECT

public:
    ToolButtonCatcher(ExpandableOnHoverButton* owner, int index, QToolButton* option, GUI::ExpandingDirection direction);

    int index() const { return m_index; }
    QToolButton* optionButton() const { return m_option; }
    QIcon decoratedIcon() const { return m_icon; }
    // The option's icon with a small arrow toward the panel.
    static QImage decorate(const QImage& image, GUI::ExpandingDirection direction);

    void optionToggled(bool checked);

private:
    ExpandableOnHoverButton* m_owner = nullptr;
    int m_index = 0;
    QToolButton* m_option = nullptr;
    QIcon m_icon;
};

// A panel of option buttons; the main button shows the option chosen last and a press advances to
// the next one.
class ZK_WIDGETS_EXPORT ExpandableOnHoverButton : public AbstractExpandsOnHoverButton
{
    Q_OBJECT

public:
    explicit ExpandableOnHoverButton(QWidget* parent = nullptr, GUI::ExpandingDirection direction = GUI::Below,
        const QSize& optionIconSize = QSize(48, 48));

    void addActions(const QList<QAction*>& actions);
    void addActionToGroup(QAction* action);
    QAction* checkedAction() const;
    GUI::ExpandingDirection expandingDirection() const { return m_direction; }
    bool programmaticClick(QAction* action);
    void setLastClickedId(int index) { m_lastClicked = index; }
    int lastClickedId() const { return m_lastClicked; }
    void setToolButtonStyle(Qt::ToolButtonStyle style);
    QList<ToolButtonCatcher*> catchers() const { return m_catchers; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    friend class ToolButtonCatcher;
    QSize m_optionIconSize;
    QBoxLayout* m_layout = nullptr;
    QList<ToolButtonCatcher*> m_catchers;
    int m_lastClicked = 0;
    int m_margin = 3;
    GUI::ExpandingDirection m_direction;
    QActionGroup* m_group = nullptr;
};

// A panel of actions, optionally mutually exclusive; the main button mirrors the checked action and
// a release cycles through them.
class ZK_WIDGETS_EXPORT ExpandsOnHoverMenuButton : public AbstractExpandsOnHoverButton
{
    Q_OBJECT

public:
    explicit ExpandsOnHoverMenuButton(QWidget* parent = nullptr, bool mutuallyExclusive = false,
        GUI::ExpandingDirection direction = GUI::Below, const QSize& optionsIconSize = QSize(48, 48));

    void addAction(QAction* action);
    void addActions(const QList<QAction*>& actions);
    QList<QAction*> actions() const { return m_actions; }
    bool areActionsMutuallyExclusive() const { return m_group != nullptr; }
    QAction* checkedAction() const;
    int checkedActionIndex() const;
    GUI::ExpandingDirection expandingDirection() const { return m_direction; }
    QSize optionsIconSize() const { return m_optionsIconSize; }
    void setOptionsIconSize(const QSize& size) { m_optionsIconSize = size; }
    void insertWidget(int index, QWidget* widget);
    void adaptSizeToChildren();
    void syncActionsVisibilityState();
    void syncIconWithCheckedAction();
    bool updateVisibleActions();
    void setToolButtonStyle(Qt::ToolButtonStyle style);
    QList<QToolButton*> optionButtons() const { return m_optionButtons; }
    QList<QWidget*> insertedWidgets() const { return m_insertedWidgets; }
    QBoxLayout* optionLayout() const { return m_layout; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void actionTriggered(QAction* action);
    void actionChanged();
    QToolButton* makeOptionButton(QAction* action);
    void showMainButton(bool shown);

    GUI::ExpandingDirection m_direction;
    QSize m_optionsIconSize;
    int m_margin = 1;
    QBoxLayout* m_layout = nullptr;
    QList<QAction*> m_actions;
    QList<QToolButton*> m_optionButtons;
    QList<QWidget*> m_insertedWidgets;
    QActionGroup* m_group = nullptr;
    QSizePolicy m_optionPolicy;
};
