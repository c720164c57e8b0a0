#include <W5MainWindow/Recipe.h>

#include "MainWindowLog.h"

#include <QHBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

RecipyWindowFactory& RecipyWindowFactory::instance()
{
    static RecipyWindowFactory factory;
    return factory;
}

namespace {

// Holds the panels. Its size hint is the shown panel's, so that the dock lays the panel out as before
// wherever the screen has room; only its minimum height is held so low that the main window, frame
// included, never has to grow past the bottom of the screen's available area for it. There, and only
// there, the panel scrolls.
class PanelScrollArea : public QScrollArea
{
public:
    explicit PanelScrollArea(QWidget* parent)
        : QScrollArea(parent)
    {
        setObjectName(QStringLiteral("recipyScrollArea"));
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }

    QSize sizeHint() const override { return fitted(widget() ? widget()->sizeHint() : QSize(), false); }

    QSize minimumSizeHint() const override
    {
        return fitted(widget() ? widget()->minimumSizeHint() : QSize(), true);
    }

protected:
    // A panel shown or changed in the stack asks for another size: the height the screen leaves is
    // measured again and the dock hears of it.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == widget() && event->type() == QEvent::LayoutRequest) {
            measureRoom();
            fitContent();
        }
        return QScrollArea::eventFilter(watched, event);
    }

    void showEvent(QShowEvent* event) override
    {
        QScrollArea::showEvent(event);
        measureRoom();
        fitContent();
    }

    bool viewportEvent(QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            fitContent();
        return QScrollArea::viewportEvent(event);
    }

private:
    static constexpr int unlimited = QWIDGETSIZE_MAX;
    static constexpr int lowest = 120;

    // The whole main window's minimum height with the panel's own minimum, against the screen's available
    // height: what the window, frame included, would lack comes off this area's minimum height. A window
    // that grows for the panel and would then reach past the bottom of the screen is first moved up, as
    // far as the top of the screen.
    void measureRoom()
    {
        QWidget* top = window();
        const QScreen* screen = top && top != this ? top->screen() : nullptr;
        const int before = m_cap;
        m_cap = unlimited;
        if (screen && widget() && top->isVisible()) {
            invalidateUpTo(top);
            const int full = top->minimumSizeHint().height();
            const QRect outer = top->frameGeometry();
            const int frame = std::max(outer.height() - top->height(), 0);
            const QRect available = screen->availableGeometry();
            const int own = widget()->minimumSizeHint().height();
            if (full > 0 && full + frame > available.height())
                m_cap = std::max(own - (full + frame - available.height()), lowest);
            const int least = std::min(full, available.height() - frame);
            const bool placed = top->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen);
            if (!placed && least > top->height()) {
                const int overflow = outer.top() + least + frame - (available.bottom() + 1);
                if (overflow > 0)
                    top->move(outer.left(), std::max(available.top(), outer.top() - overflow));
            }
        }
        // The hints cached while measuring were those without a cap.
        if (m_cap != before || m_cap != unlimited)
            invalidateUpTo(top);
    }

    // The panel takes the viewport's width, and its height where the viewport is taller than the panel's
    // minimum; a lower viewport scrolls over the panel at that minimum. (A panel laid out at the height it
    // would like for that width, as a resizable scroll area does, would scroll where it could have fitted.)
    void fitContent()
    {
        QWidget* content = widget();
        if (!content)
            return;
        const QSize least = content->minimumSizeHint().expandedTo(content->minimumSize());
        const QSize room = viewport()->size();
        const QSize fitted(std::max(room.width(), least.width()), std::max(room.height(), least.height()));
        if (content->size() != fitted)
            content->resize(fitted);
    }

    // The cached size hints from here to the main window are dropped, so that its minimum is computed
    // again now and its layout takes the new one.
    void invalidateUpTo(QWidget* top)
    {
        for (QWidget* w = this; w && w != top; w = w->parentWidget())
            w->updateGeometry();
        if (top && top->layout())
            top->layout()->invalidate();
    }

    // The content's size. While the panel may have to scroll, the vertical scroll bar's width is added,
    // the minimum's height is no more than the screen leaves, and the minimum's width is at least the
    // width the window's other rows give the panel: the scroll bar widens the dock instead of squeezing
    // the panel.
    QSize fitted(QSize content, bool minimum) const
    {
        if (!content.isValid())
            return minimum ? QScrollArea::minimumSizeHint() : QScrollArea::sizeHint();
        if (m_cap == unlimited)
            return content;
        if (minimum) {
            content.setWidth(std::max(content.width(), neighboursWidth()));
            content.setHeight(std::min(content.height(), m_cap));
        }
        content.rwidth() += style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
        return content;
    }

    // The widest minimum of the rows beside this area in the window's layout (the title and its
    // buttons): the width the panel has without a scroll bar.
    int neighboursWidth() const
    {
        const QLayout* rows = parentWidget() ? parentWidget()->layout() : nullptr;
        int widest = 0;
        for (int i = 0; rows && i < rows->count(); ++i) {
            QLayoutItem* row = rows->itemAt(i);
            if (row->widget() != this)
                widest = std::max(widest, row->minimumSize().width());
        }
        return widest;
    }

    int m_cap = unlimited;
};

} // namespace

RecipeWindow::RecipeWindow(QWidget* parent)
    : QWidget(parent)
    , m_stack(new QStackedWidget(this))
    , m_empty(new QLabel(tr("No tool is open."), this))
    , m_title(new QLabel(this))
    , m_useSelection(new QPushButton(tr("Use selection"), this))
    , m_close(new QPushButton(tr("Close"), this))
{
    setObjectName(QStringLiteral("RecipeWindow"));
    m_useSelection->setObjectName(QStringLiteral("useSelectionButton"));
    m_close->setObjectName(QStringLiteral("closeRecipyButton"));
    m_title->setObjectName(QStringLiteral("recipyTitle"));
    static_cast<QLabel*>(m_empty)->setAlignment(Qt::AlignCenter);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_stack->addWidget(m_empty);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_title, 1);
    buttons->addWidget(m_useSelection);
    buttons->addWidget(m_close);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(buttons);
    // The panels scroll within the window when the screen is too low for the shown one.
    auto* scroll = new PanelScrollArea(this);
    scroll->setWidget(m_stack);
    // The panels come first among this window's children, before the title and the buttons.
    scroll->lower();
    layout->addWidget(scroll, 1);

    connect(m_useSelection, &QPushButton::clicked, this, &RecipeWindow::useSelection);
    connect(m_close, &QPushButton::clicked, this, &RecipeWindow::closeCurrent);
    showNone();
}

RecipeWindow::~RecipeWindow()
{
    // The panels are children of the stack and go with it, telling this window nothing more.
    for (const QPointer<IBaseRecipyWidget>& panel : std::as_const(m_panels))
        if (panel)
            disconnect(panel, nullptr, this, nullptr);
}

IBaseRecipyWidget* RecipeWindow::showRecipy(Recipy key)
{
    QPointer<IBaseRecipyWidget>& panel = m_panels[key];
    if (!panel) {
        panel = RecipyWindowFactory::instance().create(key);
        if (!panel) {
            m_panels.remove(key);
            MW_LOG(warning, "No panel is registered for recipe {}", static_cast<int>(key));
            return nullptr;
        }
        IBaseRecipyWidget* made = panel;
        m_stack->addWidget(made);
        connect(made, &IBaseRecipyWidget::recipyHidden, this, [this, made] {
            if (m_current == made)
                showNone();
        });
        connect(made, &QObject::destroyed, this, [this] {
            if (!m_current)
                showNone();
        });
    }
    IBaseRecipyWidget* shown = panel;
    if (m_current && m_current != shown)
        m_current->recipyWindowClosing();
    m_current = shown;
    m_stack->setCurrentWidget(shown);
    shown->show();
    shown->raise();
    m_title->setText(shown->windowTitle());
    m_useSelection->setEnabled(true);
    m_close->setEnabled(true);
    Q_EMIT recipyShown(shown);
    return shown;
}

IBaseRecipyWidget* RecipeWindow::currentRecipy() const
{
    return m_current;
}

bool RecipeWindow::useSelection()
{
    return m_current && m_current->itemAccepted();
}

void RecipeWindow::closeCurrent()
{
    if (m_current)
        m_current->closeRecipyWindow();
}

void RecipeWindow::showNone()
{
    m_current = nullptr;
    m_stack->setCurrentWidget(m_empty);
    m_title->clear();
    m_useSelection->setEnabled(false);
    m_close->setEnabled(false);
}
