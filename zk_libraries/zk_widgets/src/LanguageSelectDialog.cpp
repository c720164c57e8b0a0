/*
 * Fills a combo box with the application's translations, keeping each key as item data so that the
 * selection is read back as a key and not as the shown name. The constructor preselects the wanted
 * language, exec logs it and either runs the dialog or returns at once, and selected_language
 * answers in both cases.
 */
#include "LanguageSelectDialog.h"

#include "ui_LanguageSelectDialog.h"

#include "zk_widgets_log.h"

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
    // Without a match the combo box stays on the first item added.
    for (int i = 0; i < m_ui->comboBoxLanguages->count(); ++i) {
        if (m_ui->comboBoxLanguages->itemData(i).toString() == currentLanguage) {
            m_ui->comboBoxLanguages->setCurrentIndex(i);
            break;
        }
    }
}

LanguageSelectDialog::~LanguageSelectDialog() = default;

int LanguageSelectDialog::exec()
{
    ZKW_LOG(info, QStringLiteral("Language dialog shown with %1 preselected").arg(selected_language()));
    if (qEnvironmentVariableIntValue("LUMORA_NONINTERACTIVE") == 1) {
        ZKW_LOG(
            info, QStringLiteral("No user to answer the language dialog: %1 kept").arg(selected_language()));
        // Stored as well as returned, so result() agrees with exec.
        setResult(QDialog::Rejected);
        return QDialog::Rejected;
    }
    return QDialog::exec();
}

QString LanguageSelectDialog::selected_language() const
{
    return m_ui->comboBoxLanguages->currentData().toString();
}

QComboBox* LanguageSelectDialog::comboBox() const
{
    return m_ui->comboBoxLanguages;
}
