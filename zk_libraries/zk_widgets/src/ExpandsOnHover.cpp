/*
 * Opens a small panel beside a tool button when the mouse rests on it and hides it some time after
 * the mouse has left. Enter and leave events of button and panel both set the button's inside flag
 * and start or stop its one timer; when the timer fires, the flag decides whether the panel is
 * shown or hidden. Buttons can be chained through parent buttons, so that hovering a nested panel
 * keeps the outer ones open. The two concrete buttons fill their panel with option buttons built
 * from actions and show the current choice on their own face. An action wrapper puts such a button
 * into a toolbar or menu.
 */
#include "ExpandsOnHover.h"

#include <QActionGroup>
#include <QApplication>
#include <QBoxLayout>
#include <QFrame>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QShowEvent>
#include <QTimer>

#include <cmath>

namespace {

// The first entry ends up nearest the button: a panel opening above fills from bottom to top, one
// opening to the left from right to left.
QBoxLayout::Direction layout_direction(GUI::ExpandingDirection direction)
{
    switch (direction) {
    case GUI::Above:
        return QBoxLayout::BottomToTop;
    case GUI::Left:
        return QBoxLayout::RightToLeft;
    case GUI::Right:
        return QBoxLayout::LeftToRight;
    case GUI::Below:
    default:
        return QBoxLayout::TopToBottom;
    }
}

// The direction lives in the two concrete classes, not in their base, hence the casts. A null
// button or another subclass yields -1, which matches no direction and sends placement() to its
// default.
int direction_of(const AbstractExpandsOnHoverButton* button)
{
    if (const auto* options = qobject_cast<const ExpandableOnHoverButton*>(button)) {
        return options->expandingDirection();
    }
    if (const auto* menu = qobject_cast<const ExpandsOnHoverMenuButton*>(button)) {
        return menu->expandingDirection();
    }
    return -1;
}

// Sum of height plus spacing over the visible option buttons and inserted widgets.
int entries_height(const ExpandsOnHoverMenuButton* button)
{
    // Every visible entry adds one spacing, the last one included: three entries of 50 with a
    // spacing of 6 give 168. isVisible() is false for the children of a hidden panel, so the sum
    // means something only once the panel is shown.
    const int spacing = button->optionLayout() ? button->optionLayout()->spacing() : 0;
    int sum = 0;
    for (const QToolButton* b : button->optionButtons()) {
        if (b->isVisible()) {
            sum += b->height() + spacing;
        }
    }
    for (const QWidget* w : button->insertedWidgets()) {
        if (w->isVisible()) {
            sum += w->height() + spacing;
        }
    }
    return sum;
}

// Only marked for translation here; setPinExpandableOnChecked() looks it up at run time and has to
// use the same context string.
const char* const kPinSuffix = QT_TRANSLATE_NOOP("AbstractExpandsOnHoverButton", "\nPress the button to keep the window open.");

} // namespace

AbstractExpandableDialog::AbstractExpandableDialog(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
{
    setMouseTracking(true);
}

// Being over the panel counts as being over the button. The panel is visible by now, so
// hoverStarted() stops the closing timer that began when the mouse left the button, and the outer
// panels of the chain are kept open the same way.
void AbstractExpandableDialog::enterEvent(QEvent* event)
{
    QDialog::enterEvent(event);
    if (!m_parentButton) {
        return;
    }
    m_parentButton->setMouseInside(true);
    m_parentButton->hoverStarted();
    if (AbstractExpandsOnHoverButton* grand = m_parentButton->parentButton()) {
        grand->mouseEntered();
    }
}

void AbstractExpandableDialog::leaveEvent(QEvent* event)
{
    QDialog::leaveEvent(event);
    if (!m_parentButton) {
        return;
    }
    m_parentButton->setMouseInside(false);
    m_parentButton->hoverEnded();
    // The outer button starts closing only if its own flag is clear; if the mouse is already over
    // it or its panel, the outer panel stays.
    AbstractExpandsOnHoverButton* grand = m_parentButton->parentButton();
    if (grand && !grand->isMouseInside()) {
        grand->mouseExited();
    }
}

// Works in global coordinates, since the panel is a window of its own, and centres it on the
// button along the shared edge. Opening below a button 40 wide and 30 high at (100, 200), a panel
// 100 wide gets x = 100 + (40 - 100) / 2 = 70 and y = 230.
QPoint AbstractExpandableDialog::placement(const QSize& size) const
{
    const AbstractExpandsOnHoverButton* button = m_parentButton;
    if (!button) {
        return {};
    }
    switch (direction_of(button)) {
    case GUI::Below: {
        const QPoint p = button->mapToGlobal(QPoint(0, button->height()));
        return { p.x() + (button->width() - size.width()) / 2, p.y() };
    }
    case GUI::Above: {
        const QPoint p = button->mapToGlobal(QPoint(0, -size.height()));
        return { p.x() + (button->width() - size.width()) / 2, p.y() };
    }
    case GUI::Left: {
        const QPoint p = button->mapToGlobal(QPoint(-size.width(), 0));
        return { p.x(), p.y() + (button->height() - size.height()) / 2 };
    }
    case GUI::Right: {
        const QPoint p = button->mapToGlobal(QPoint(button->width(), 0));
        return { p.x(), p.y() + (button->height() - size.height()) / 2 };
    }
    default:
        return {};
    }
}

void ExpandableToolbar::showEvent(QShowEvent* event)
{
    // Placed anew on each show, because the button may have moved or the panel changed size since
    // the last one.
    move(placement(size()));
    AbstractExpandableDialog::showEvent(event);
}

void ExpandableToolbar2::showEvent(QShowEvent* event)
{
    AbstractExpandableDialog::showEvent(event);
    int h = height();
    const int direction = direction_of(parentButton());
    if (direction == GUI::Below || direction == GUI::Above) {
        if (const auto* menu = qobject_cast<const ExpandsOnHoverMenuButton*>(parentButton())) {
            // Up to 10 pixels of excess are tolerated. With entries needing 120, a panel of 125
            // keeps its height, while one of 200 is cut to 120 and a further show event is queued,
            // so that this handler measures again after the pending events.
            const int needed = entries_height(menu);
            if (h > needed + 10) {
                h = needed;
                QCoreApplication::postEvent(this, new QShowEvent());
            }
        }
    }
    setMaximumHeight(h);
    // Uses the corrected height, not size(): a panel opening upward has its top edge exactly that
    // far above the button, so a stale height would leave a gap.
    const QPoint at = placement(QSize(width(), h));
    setGeometry(at.x(), at.y(), width(), h);
}

// One single-shot timer serves both opening and closing, so starting it for one cancels the other.
AbstractExpandsOnHoverButton::AbstractExpandsOnHoverButton(QWidget* parent)
    : QToolButton(parent)
    , m_timer(new QTimer(this))
{
    setMouseTracking(true);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &AbstractExpandsOnHoverButton::timerCallBack);
}

// Starting a running timer restarts it, so each new entry before the panel has opened begins the
// full delay again.
void AbstractExpandsOnHoverButton::hoverStarted()
{
    if (m_dialog && m_dialog->isVisible()) {
        m_timer->stop();
    } else {
        m_timer->start(OpenDelayMs);
    }
}

void AbstractExpandsOnHoverButton::hoverEnded()
{
    if (m_dialog && m_dialog->isVisible()) {
        m_timer->start(CloseDelayMs);
    } else {
        m_timer->stop();
    }
}

void AbstractExpandsOnHoverButton::enterEvent(QEvent* event)
{
    // The flag is updated before the enabled check, so it stays right for a disabled button too,
    // although no timer is started for it.
    m_mouseInside = true;
    QToolButton::enterEvent(event);
    if (!isEnabled()) {
        return;
    }
    hoverStarted();
    if (m_parentButton) {
        m_parentButton->mouseEntered();
    }
}

void AbstractExpandsOnHoverButton::leaveEvent(QEvent* event)
{
    m_mouseInside = false;
    QToolButton::leaveEvent(event);
    if (!isEnabled()) {
        return;
    }
    hoverEnded();
    // Leaving a nested button must not close the panel it sits in while the mouse is still over
    // that panel.
    if (m_parentButton && !m_parentButton->isMouseInside()) {
        m_parentButton->mouseExited();
    }
}

// Walks from this button to the outermost one and cancels pending closings on the way. The walk
// ends at a null parent, so the chain must not form a cycle.
void AbstractExpandsOnHoverButton::mouseEntered()
{
    for (AbstractExpandsOnHoverButton* b = this; b; b = b->m_parentButton) {
        b->hoverStarted();
    }
}

// Goes outward until it meets a button that still has the mouse inside; that one and those beyond
// it keep their panels.
void AbstractExpandsOnHoverButton::mouseExited()
{
    hoverEnded();
    for (AbstractExpandsOnHoverButton* b = m_parentButton; b && !b->m_mouseInside; b = b->m_parentButton) {
        b->hoverEnded();
    }
}

void AbstractExpandsOnHoverButton::checkMouseInside()
{
    if (!m_mouseInside) {
        mouseExited();
    }
}

// Decides by the state at the moment of firing, not by what started the timer: after the opening
// delay the flag is normally true and the panel appears, after the closing delay it is false and
// the panel goes. A pinned button shows its panel whatever the flag says.
void AbstractExpandsOnHoverButton::timerCallBack()
{
    if (!m_dialog) {
        return;
    }
    if (m_pinOnChecked && isChecked()) {
        m_dialog->show();
    } else {
        m_dialog->setVisible(m_mouseInside);
    }
}

// Opens at once, without the hover delay; a triggered menu entry comes in here.
void AbstractExpandsOnHoverButton::showDialog()
{
    if (m_dialog) {
        m_dialog->setVisible(true);
    }
}

void AbstractExpandsOnHoverButton::setPinExpandableOnChecked(bool pin)
{
    QAction* action = defaultAction();
    const QString suffix = QCoreApplication::translate("AbstractExpandsOnHoverButton", kPinSuffix);
    m_pinOnChecked = pin;
    setCheckable(pin);
    if (action) {
        action->setCheckable(pin);
    }
    // Dropping the earlier connection first keeps repeated calls from connecting wasToggled()
    // twice. The contains() test below does the same for the tooltip suffix.
    disconnect(m_toggled);
    if (pin) {
        m_toggled = connect(this, &QToolButton::toggled, this, &AbstractExpandsOnHoverButton::wasToggled);
        if (action && !action->toolTip().contains(suffix)) {
            action->setToolTip(action->toolTip() + suffix);
        }
    } else if (action) {
        // Cuts from the start of the suffix, so text appended after it is lost as well.
        const int at = action->toolTip().indexOf(suffix);
        if (at >= 0) {
            action->setToolTip(action->toolTip().left(at));
        }
    }
}

void AbstractExpandsOnHoverButton::wasToggled(bool checked)
{
    if (!m_pinOnChecked) {
        return;
    }
    // A pending opening or closing would otherwise fire later and could override the click.
    m_timer->stop();
    if (m_dialog) {
        m_dialog->setVisible(checked);
    }
}

// Toggles the default action and not the button, so that both stay in step; the button follows its
// action, and wasToggled() then hides the panel. Reaches one level outward, not the whole chain.
void AbstractExpandsOnHoverButton::unpin()
{
    if (m_pinOnChecked && isChecked() && defaultAction()) {
        defaultAction()->toggle();
    }
    AbstractExpandsOnHoverButton* parent = m_parentButton;
    if (parent && parent->m_pinOnChecked && parent->isChecked() && parent->defaultAction()) {
        parent->defaultAction()->toggle();
    }
}

AbstractExpandsOnHoverAction::AbstractExpandsOnHoverAction(AbstractExpandsOnHoverButton* button, QObject* parent)
    : QWidgetAction(parent)
    , m_button(button)
{
    // Icon and text are copied once; later changes to the button do not reach the action.
    setIcon(button->icon());
    setText(button->text());
    setIconText(button->text());
    connect(this, &QAction::triggered, button, &AbstractExpandsOnHoverButton::showDialog);
}

// The action owns the button, wherever that has been reparented to.
AbstractExpandsOnHoverAction::~AbstractExpandsOnHoverAction()
{
    // Gone already when the toolbar that held it was destroyed.
    delete m_button.data();
}

// A menu, or a button already destroyed, gets the default handling. Otherwise the single button
// itself is handed out, so each call moves it to the latest parent.
QWidget* AbstractExpandsOnHoverAction::createWidget(QWidget* parent)
{
    if (qobject_cast<QMenu*>(parent) || !m_button) {
        return QWidgetAction::createWidget(parent);
    }
    m_button->setParent(parent);
    return m_button;
}

ToolButtonCatcher::ToolButtonCatcher(
    ExpandableOnHoverButton* owner, int index, QToolButton* option, GUI::ExpandingDirection direction)
    : QObject(owner)
    , m_owner(owner)
    , m_index(index)
    , m_option(option)
{
    // Taken once, so the option needs its action and icon size before the catcher is built.
    const QImage plain = option->icon().pixmap(option->iconSize(), QIcon::Normal, QIcon::Off).toImage();
    m_icon = QIcon(QPixmap::fromImage(decorate(plain, direction)));
}

// Adds a quarter to the width (panel below or above) or to the height (left or right) and draws a
// black triangle in the added strip. A 48x48 icon opening below becomes 60x48 with c = 54 and n =
// 4: row 24 spans x 50 to 58, and each row narrows by one pixel per side down to the tip at row
// 28.
QImage ToolButtonCatcher::decorate(const QImage& image, GUI::ExpandingDirection direction)
{
    if (image.isNull()) {
        return image;
    }
    const bool vertical = direction == GUI::Below || direction == GUI::Above;
    const int w = vertical ? image.width() * 5 / 4 : image.width();
    const int h = vertical ? image.height() : image.height() * 5 / 4;
    QImage out(w, h, image.format());
    // A new QImage holds uninitialised pixels, and the copy below leaves the added strip
    // untouched.
    out.fill(0);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            out.setPixel(x, y, image.pixel(x, y));
        }
    }
    const uint black = out.hasAlphaChannel() ? qRgba(0, 0, 0, 255) : qRgb(0, 0, 0);
    const auto put = [&out, black](int x, int y) {
        if (x >= 0 && y >= 0 && x < out.width() && y < out.height()) {
            out.setPixel(x, y, black);
        }
    };
    if (vertical) {
        const int c = qRound(0.9 * w);
        // Negative for very small icons: a width of 12 gives -1, the loop does not run and no
        // arrow is drawn.
        const int n = qRound(0.1 * w - 2);
        for (int j = 0; j <= n; ++j) {
            const int row = direction == GUI::Below ? h / 2 + j : h / 2 - j;
            for (int x = c - n + j; x <= c + n - j; ++x) {
                put(x, row);
            }
        }
    } else {
        const int b = static_cast<int>(0.9 * h);
        const int d = qRound(0.5 * w);
        const int n = qRound(0.1 * h - 2);
        for (int k = 0; k <= n; ++k) {
            const int column = direction == GUI::Right ? d + k : d - k;
            for (int y = b - n + k; y <= b + n - k; ++y) {
                put(column, y);
            }
        }
    }
    return out;
}

void ToolButtonCatcher::optionToggled(bool checked)
{
    if (!checked) {
        return;
    }
    m_owner->setIcon(m_icon);
    m_owner->setText(m_option->text());
    // Pending events run before the index is stored, so a handler running in here still sees the
    // previous index.
    QCoreApplication::processEvents();
    m_owner->m_lastClicked = m_index;
}

ExpandableOnHoverButton::ExpandableOnHoverButton(
    QWidget* parent, GUI::ExpandingDirection direction, const QSize& optionIconSize)
    : AbstractExpandsOnHoverButton(parent)
    , m_optionIconSize(optionIconSize)
    , m_direction(direction)
{
    auto* panel = new ExpandableToolbar(this, Qt::Tool | Qt::FramelessWindowHint);
    panel->setParentButton(this);
    // A provisional position; showEvent() puts the panel next to the button.
    panel->move(200, 200);
    setExpandableDialog(panel);
}

void ExpandableOnHoverButton::addActions(const QList<QAction*>& actions)
{
    QWidget* panel = expandableDialog();
    m_layout = new QBoxLayout(layout_direction(m_direction), panel);
    m_layout->setContentsMargins(m_margin, m_margin, m_margin, m_margin);
    qDeleteAll(m_catchers);
    m_catchers.clear();
    m_group = new QActionGroup(this);
    m_group->setExclusive(true);
    for (int i = 0; i < actions.size(); ++i) {
        QAction* action = actions.at(i);
        auto* option = new QToolButton(panel);
        option->setDefaultAction(action);
        option->setIconSize(m_optionIconSize);
        option->setToolButtonStyle(toolButtonStyle());
        option->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // The index equals the position in the panel, which mousePressEvent() relies on when it
        // advances.
        auto* catcher = new ToolButtonCatcher(this, i, option, m_direction);
        // Queued, so the main button changes only after the toggle and the group's unchecking of
        // the previous option are done.
        connect(action, &QAction::toggled, catcher, &ToolButtonCatcher::optionToggled, Qt::QueuedConnection);
        m_catchers.append(catcher);
        m_layout->addWidget(option);
        m_group->addAction(action);
    }
    panel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
}

// The action joins the exclusive group without getting an option button: checking it unchecks the
// options. Has no effect before addActions() has created the group.
void ExpandableOnHoverButton::addActionToGroup(QAction* action)
{
    if (m_group) {
        m_group->addAction(action);
    }
}

QAction* ExpandableOnHoverButton::checkedAction() const
{
    return m_group ? m_group->checkedAction() : nullptr;
}

// Goes through the option button, so the same signals fire as for a user's click. False means that
// no option carries the action; a disabled option still gives true, though click() does nothing on
// it.
bool ExpandableOnHoverButton::programmaticClick(QAction* action)
{
    for (ToolButtonCatcher* catcher : std::as_const(m_catchers)) {
        if (catcher->optionButton()->defaultAction() == action) {
            catcher->optionButton()->click();
            return true;
        }
    }
    return false;
}

// Hides the base method, which is not virtual; a call through a QToolButton pointer reaches the
// main button alone.
void ExpandableOnHoverButton::setToolButtonStyle(Qt::ToolButtonStyle style)
{
    QToolButton::setToolButtonStyle(style);
    for (ToolButtonCatcher* catcher : std::as_const(m_catchers)) {
        catcher->optionButton()->setToolButtonStyle(style);
    }
}

void ExpandableOnHoverButton::mousePressEvent(QMouseEvent*)
{
    const int entries = m_layout ? m_layout->count() : 0;
    // With four options, 1 leads to 2 and 3 wraps to 0. The stored index is not changed here but
    // by optionToggled(), once the clicked option has become checked. Without options the size
    // check below makes the press do nothing.
    const int next = m_lastClicked < entries - 1 ? m_lastClicked + 1 : 0;
    if (next < m_catchers.size()) {
        m_catchers.at(next)->optionButton()->click();
    }
}

ExpandsOnHoverMenuButton::ExpandsOnHoverMenuButton(
    QWidget* parent, bool mutuallyExclusive, GUI::ExpandingDirection direction, const QSize& optionsIconSize)
    : AbstractExpandsOnHoverButton(parent)
    , m_direction(direction)
    , m_optionsIconSize(optionsIconSize)
{
    setPopupMode(QToolButton::MenuButtonPopup);
    auto* panel = new ExpandableToolbar2(this, Qt::Tool | Qt::FramelessWindowHint);
    panel->setParentButton(this);
    panel->move(200, 200);
    setExpandableDialog(panel);
    // The group exists only in exclusive mode; a null group is how the other methods recognise the
    // non-exclusive one.
    if (mutuallyExclusive) {
        m_group = new QActionGroup(this);
        m_group->setExclusive(true);
        connect(m_group, &QActionGroup::triggered, this, &ExpandsOnHoverMenuButton::actionTriggered);
    }
    auto* outer = new QBoxLayout(QBoxLayout::TopToBottom, panel);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(panel);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Plain);
    frame->setLineWidth(1);
    outer->addWidget(frame);
    m_layout = new QBoxLayout(layout_direction(direction), frame);
    // Along the stacking direction an option may not grow beyond its size hint, while across it
    // the options can stretch to a common width or height.
    const bool vertical = direction == GUI::Below || direction == GUI::Above;
    m_optionPolicy = vertical ? QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum)
                              : QSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    // Ties the frame's minimum and maximum size to the layout, so they follow as entries appear or
    // vanish.
    m_layout->setSizeConstraint(QLayout::SetMinAndMaxSize);
    m_layout->setContentsMargins(m_margin, m_margin, m_margin, m_margin);
}

QToolButton* ExpandsOnHoverMenuButton::makeOptionButton(QAction* action)
{
    // A blank icon of the full size reserves the same space as a real one. It is set on the action
    // itself, so other widgets showing that action get it too, and it comes before changed is
    // connected below.
    if (action->icon().isNull()) {
        QPixmap transparent(m_optionsIconSize);
        transparent.fill(Qt::transparent);
        action->setIcon(QIcon(transparent));
    }
    auto* option = new QToolButton(expandableDialog());
    option->setAutoRaise(true);
    option->setDefaultAction(action);
    option->setIconSize(m_optionsIconSize);
    option->setToolButtonStyle(toolButtonStyle());
    option->setSizePolicy(m_optionPolicy);
    m_layout->addWidget(option);
    m_optionButtons.append(option);
    if (m_group) {
        m_group->addAction(action);
    }
    // Choosing an option releases a pinned panel, here and one level outward.
    connect(option, &QToolButton::clicked, this, &ExpandsOnHoverMenuButton::unpin);
    connect(action, &QAction::changed, this, &ExpandsOnHoverMenuButton::actionChanged);
    return option;
}

// Appends to both lists, which run in parallel: the option button at index i belongs to the action
// at index i, and the visibility methods depend on that.
void ExpandsOnHoverMenuButton::addAction(QAction* action)
{
    m_actions.append(action);
    makeOptionButton(action);
    expandableDialog()->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    syncIconWithCheckedAction();
}

void ExpandsOnHoverMenuButton::addActions(const QList<QAction*>& actions)
{
    m_actions = actions;
    m_optionButtons.clear();
    for (QAction* action : actions) {
        makeOptionButton(action);
    }
    expandableDialog()->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    syncIconWithCheckedAction();
}

QAction* ExpandsOnHoverMenuButton::checkedAction() const
{
    return m_group ? m_group->checkedAction() : nullptr;
}

// Gives -1 in non-exclusive mode, with nothing checked, or for an action that is not in the list.
int ExpandsOnHoverMenuButton::checkedActionIndex() const
{
    QAction* checked = checkedAction();
    return checked ? static_cast<int>(m_actions.indexOf(checked)) : -1;
}

void ExpandsOnHoverMenuButton::actionTriggered(QAction* action)
{
    setIcon(action->icon());
    setText(action->text());
}

// With nothing checked the main button shows the first action, without checking it.
void ExpandsOnHoverMenuButton::syncIconWithCheckedAction()
{
    if (!m_group) {
        return;
    }
    if (QAction* checked = m_group->checkedAction()) {
        actionTriggered(checked);
    } else if (!m_actions.isEmpty()) {
        setText(m_actions.first()->text());
        setIcon(m_actions.first()->icon());
    }
}

void ExpandsOnHoverMenuButton::mouseReleaseEvent(QMouseEvent* event)
{
    AbstractExpandsOnHoverButton::mouseReleaseEvent(event);
    if (!m_group) {
        return;
    }
    const QList<QAction*> grouped = m_group->actions();
    const int i = static_cast<int>(grouped.indexOf(m_group->checkedAction()));
    // With three actions, index 2 leads to 3 and wraps to 0. With none checked i is -1 and next
    // becomes 1, past the first action, which the main button already displays.
    int next = std::max(i, 0) + 1;
    if (next == grouped.size()) {
        next = 0;
    }
    if (next < m_actions.size()) {
        QAction* action = m_actions.at(next);
        action->toggle();
        // toggle() does not emit triggered, so the group's connection stays silent and the face
        // has to be updated here.
        actionTriggered(action);
    }
}

// The default action is hidden along with the button, so other places that show the action lose it
// too.
void ExpandsOnHoverMenuButton::showMainButton(bool shown)
{
    setVisible(shown);
    if (defaultAction()) {
        defaultAction()->setVisible(shown);
    }
}

// A QToolButton does not hide itself when its default action becomes invisible, so the state is
// copied by hand.
void ExpandsOnHoverMenuButton::syncActionsVisibilityState()
{
    for (int i = 0; i < m_optionButtons.size() && i < m_actions.size(); ++i) {
        m_optionButtons.at(i)->setVisible(m_actions.at(i)->isVisible());
    }
}

bool ExpandsOnHoverMenuButton::updateVisibleActions()
{
    syncActionsVisibilityState();
    const bool any = std::any_of(m_actions.begin(), m_actions.end(), [](const QAction* a) { return a->isVisible(); });
    showMainButton(any);
    return any;
}

void ExpandsOnHoverMenuButton::actionChanged()
{
    const bool any = std::any_of(m_actions.begin(), m_actions.end(), [](const QAction* a) { return a->isVisible(); });
    showMainButton(any);
    if (!any) {
        return;
    }
    // sender() is set only while a signal is being delivered, so this has to run as a slot; a
    // direct call gives null and matches no option.
    auto* action = qobject_cast<QAction*>(sender());
    const int at = static_cast<int>(m_actions.indexOf(action));
    if (at >= 0 && at < m_optionButtons.size()) {
        m_optionButtons.at(at)->setVisible(action->isVisible());
    }
}

// The index counts all layout entries, option buttons and earlier inserted widgets alike, so it
// can differ from an action's index. A negative one appends at the end.
void ExpandsOnHoverMenuButton::insertWidget(int index, QWidget* widget)
{
    m_layout->insertWidget(index, widget);
    m_insertedWidgets.append(widget);
}

// Only the height of panels opening below or above is fitted; sideways panels keep their size.
// Call it with the panel shown, as hidden entries count nothing.
void ExpandsOnHoverMenuButton::adaptSizeToChildren()
{
    if (m_direction == GUI::Below || m_direction == GUI::Above) {
        expandableDialog()->resize(expandableDialog()->width(), entries_height(this));
    }
}

// Options made later take the style from the main button in makeOptionButton().
void ExpandsOnHoverMenuButton::setToolButtonStyle(Qt::ToolButtonStyle style)
{
    QToolButton::setToolButtonStyle(style);
    for (QToolButton* option : std::as_const(m_optionButtons)) {
        option->setToolButtonStyle(style);
    }
}
