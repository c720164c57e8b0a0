/*
 * Asks for a new name for a color layer of a point cloud and judges it on every change of the
 * text. The result is a warning below the field and the state of the OK button. The dialog renames
 * nothing itself: the caller reads the entered text after the dialog is accepted and applies it.
 * The cloud is only borrowed for looking up existing layers and has to outlive the dialog.
 */
#include "rename_color_dialog.h"

#include "W5StyledWidgets.h"

#include <W5Core/PointCloud.h>

#include <zk_utils/release_assert.hpp>

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegExpValidator>
#include <QVBoxLayout>

namespace zk::gui {

namespace {

// Built on first use and shared by the name test and the warning text, so both name the same
// layers.
const QStringList& reserved_layer_names()
{
    static const QStringList names { QStringLiteral("Reflectance"), QStringLiteral("Inclination"),
        QStringLiteral("Radius"), QStringLiteral("Confidence"), QStringLiteral("Curvature"), QStringLiteral("Range") };
    return names;
}

} // namespace

rename_color_dialog::rename_color_dialog(UnstructuredPointCloud* cloud, QWidget* parent)
    : QDialog(parent)
    , m_upc(cloud)
{
    ZK_RELEASE_ASSERT(m_upc, zk::utils::assertion_kind::precondition);
    auto* layout = new QVBoxLayout(this);
    auto* instructions = new W5InstructionsLabel(
        tr("Please enter a name of no more than 25 characters using Latin characters (a-z, A-Z, 0-9), low line "
           "('_') or hyphen('-') symbols only."),
        this);
    instructions->setWordWrap(true);
    layout->addWidget(instructions);
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(tr("Color name:"), this));
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("name"));
    m_name->setPlaceholderText(tr("New color layer name"));
    // Stops other characters and a 26th one from being typed. Shorter names count as incomplete
    // input, which the field still allows, and the OK button depends on textChanged rather than on
    // this validator.
    m_name->setValidator(new QRegExpValidator(QRegExp(QStringLiteral("[a-zA-Z0-9_-]{25}"), Qt::CaseSensitive), m_name));
    row->addWidget(m_name);
    layout->addLayout(row);
    m_warning = new W5InstructionsLabel(this);
    m_warning->setObjectName(QStringLiteral("warning"));
    m_warning->setWordWrap(true);
    m_warning->hide();
    layout->addWidget(m_warning);
    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // The field starts empty and no textChanged has been sent yet, so the button is disabled here
    // to match the rule for empty text.
    m_buttons->button(QDialogButtonBox::Ok)->setEnabled(false);
    connect(m_buttons->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, &QDialog::accept);
    connect(m_buttons->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(m_buttons);
    connect(m_name, &QLineEdit::textChanged, this, &rename_color_dialog::textChanged);
}

QString rename_color_dialog::get_entered_text() const
{
    return m_name ? m_name->text() : QString();
}

bool rename_color_dialog::forbidden_color_name(const QString& name)
{
    // Compares whole names without regard to case: "range" matches "Range", but "Range2" does not.
    return reserved_layer_names().contains(name, Qt::CaseInsensitive);
}

void rename_color_dialog::textChanged(const QString& text)
{
    QPushButton* ok = m_buttons->button(QDialogButtonBox::Ok);
    if (text.isEmpty()) {
        m_warning->hide();
        ok->setEnabled(false);
    } else if (m_upc && m_upc->findColor(text)) {
        m_warning->setText(
            tr("Please insert a different name for '%1'. A layer with the specified name already exists.").arg(text));
        m_warning->show();
        ok->setEnabled(false);
    } else if (forbidden_color_name(text)) {
        m_warning->setText(tr("Please note that color renaming is not permitted when using one of the Lumora's "
                              "native names %1.")
                               .arg(reserved_layer_names().join(QStringLiteral(", "))));
        m_warning->show();
        ok->setEnabled(true);
    } else {
        m_warning->hide();
        ok->setEnabled(true);
    }
    // Showing or hiding the warning changes the height the layout needs, so the window is fitted
    // again after each change.
    adjustSize();
}

} // namespace zk::gui
