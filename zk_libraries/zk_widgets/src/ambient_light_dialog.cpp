/*
 * Lets the user pick one of three qualities and keeps the matching resolution ready for the
 * caller. Each combo entry carries its enum value as item data, and a change of selection copies
 * that value into m_resolution, which get_res() returns.
 */
#include "ambient_light_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using resolution = zk::graphics::ambient_light_computer;

ambient_light_dialog::ambient_light_dialog(QWidget* parent)
    : QDialog(parent)
    , m_quality(new QComboBox(this))
{
    setWindowTitle(tr("Ambient light computer"));
    setMinimumWidth(250);
    m_quality->setObjectName(QStringLiteral("quality"));
    m_quality->addItem(tr("Low"), int(resolution::res_128));
    m_quality->addItem(tr("Medium"), int(resolution::res_256));
    m_quality->addItem(tr("High"), int(resolution::res_512));
    // Index 1 is Medium, matching the res_256 that m_resolution starts with. The signal is
    // connected only afterwards, so this call does not update the member and the two defaults must
    // be changed together.
    m_quality->setCurrentIndex(1);
    connect(m_quality, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int) {
        // Choosing High, for example, reads back int(res_512) and stores res_512.
        m_resolution = static_cast<resolution::resolution_t>(m_quality->currentData().toInt());
    });

    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(tr("Quality: "), this));
    row->addWidget(m_quality);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(Qt::Horizontal, this);
    QPushButton* start = buttons->addButton(tr("&Start"), QDialogButtonBox::AcceptRole);
    start->setIcon(QIcon(QStringLiteral(":/images/play.png")));
    start->setDefault(true);
    QPushButton* cancel = buttons->addButton(tr("&Cancel"), QDialogButtonBox::RejectRole);
    cancel->setIcon(QIcon(QStringLiteral(":/images/cancel48.png")));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

zk::graphics::ambient_light_computer::resolution_t ambient_light_dialog::get_res() const
{
    // Cancel does not reset the selection, so the dialog's result code must tell whether to use
    // it.
    return m_resolution;
}
