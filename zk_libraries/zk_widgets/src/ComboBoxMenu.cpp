/*
 * Refills one shared menu whenever the combo box changes its entry: createMenu clears it, lets the
 * listeners fill it, then attaches it to the button.
 */
#include "ComboBoxMenu.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>

ComboBoxMenu::ComboBoxMenu(QWidget* parent, QComboBox* combo)
    : QWidget(parent)
    , m_comboBox(combo ? combo : new QComboBox(this))
    , m_toolButton(new QToolButton(this))
    , m_menu(new QMenu(this))
{
    m_toolButton->setArrowType(Qt::RightArrow);
    m_toolButton->setPopupMode(QToolButton::InstantPopup);
    m_toolButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_toolButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(1);
    layout->setContentsMargins(1, 1, 1, 1);
    // The layout also makes this widget the parent of a combo box passed in from outside.
    layout->addWidget(m_comboBox);
    layout->addWidget(m_toolButton);

    connect(m_comboBox, qOverload<int>(&QComboBox::currentIndexChanged), this, &ComboBoxMenu::createMenu);
}

// The index is -1 when the combo box loses its current entry.
void ComboBoxMenu::createMenu(int index)
{
    m_menu->clear();
    Q_EMIT menuRequested(index, m_menu);
    m_toolButton->setMenu(m_menu);
}
