#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>

#include <memory>

namespace Ui {
class LanguageSelectDialog;
}
class QComboBox;

// The small modal dialog in which the user picks the language of the user interface. It lists the
// translations the application offers and preselects the current one; installing and storing the
// choice are the caller's work. There is no cancel: closing the window still leaves a selection.
class ZK_WIDGETS_EXPORT LanguageSelectDialog : public QDialog
{
    Q_OBJECT

public:
    explicit LanguageSelectDialog(const QString& currentLanguage, QWidget* parent = nullptr);
    ~LanguageSelectDialog() override;

    // The key of the current item; empty when no translation is offered.
    QString selected_language() const;

    // Without a user (LUMORA_NONINTERACTIVE=1) it is not shown: the preselection stands and the
    // result is that of closing the window.
    int exec() override;

    QComboBox* comboBox() const;

private:
    std::unique_ptr<Ui::LanguageSelectDialog> m_ui;
};
