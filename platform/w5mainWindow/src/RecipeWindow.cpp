#include <W5MainWindow/Recipe.h>

#include "MainWindowLog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

RecipyWindowFactory& RecipyWindowFactory::instance()
{
    static RecipyWindowFactory factory;
    return factory;
}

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
    layout->addWidget(m_stack, 1);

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
