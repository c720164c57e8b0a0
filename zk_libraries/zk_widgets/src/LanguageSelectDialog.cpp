#include "LanguageSelectDialog.h"

#include "ui_LanguageSelectDialog.h"

#include <W5Core/Application.h>

LanguageSelectDialog::LanguageSelectDialog(const QString& currentLanguage, QWidget* parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::LanguageSelectDialog>())
{
    m_ui->setupUi(this);
    if (const zk_application* app = zk_application::instance()) {
        for (const auto& [key, translation] : app->available_translations()) {
            m_ui->comboBoxLanguages->addItem(QIcon(), translation.displayName, key);
        }
    }
    for (int i = 0; i < m_ui->comboBoxLanguages->count(); ++i) {
        if (m_ui->comboBoxLanguages->itemData(i).toString() == currentLanguage) {
            m_ui->comboBoxLanguages->setCurrentIndex(i);
            break;
        }
    }
}

LanguageSelectDialog::~LanguageSelectDialog() = default;

QString LanguageSelectDialog::selected_language() const
{
    return m_ui->comboBoxLanguages->currentData().toString();
}

QComboBox* LanguageSelectDialog::comboBox() const
{
    return m_ui->comboBoxLanguages;
}
