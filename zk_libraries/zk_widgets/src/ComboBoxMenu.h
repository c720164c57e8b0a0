#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QWidget>

class QComboBox;
class QMenu;
class QToolButton;

// A combo box with an arrow button beside it whose drop-down menu is rebuilt for the entry currently
// chosen: the owner fills the (cleared) menu in reply to menuRequested. While no entry has been
// chosen since construction the button has no menu.
class ZK_WIDGETS_EXPORT ComboBoxMenu : public QWidget
{
    Q_OBJECT

public:
    explicit ComboBoxMenu(QWidget* parent = nullptr, QComboBox* combo = nullptr);

    QComboBox* comboBox() const { return m_comboBox; }
    QToolButton* toolButton() const { return m_toolButton; }
    QMenu* menu() const { return m_menu; }

Q_SIGNALS:
    void menuRequested(int index, QMenu* menu);

public Q_SLOTS:
    void createMenu(int index);

private:
    QComboBox* m_comboBox = nullptr;
    QToolButton* m_toolButton = nullptr;
    QMenu* m_menu = nullptr;
};
