/*
 * Lets the user pick one of five contrast algorithms, plus a gamma value that counts only for
 * gamma expansion. Button index i stands for algorithm value i + 1 throughout, both when the
 * initial choice is applied and when the result is read. The radio buttons share one parent, so Qt
 * keeps them exclusive.
 */
#include "BlueprintContrastDialog.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QRadioButton>

namespace {
constexpr float default_gamma = 8.0f;
constexpr int gamma_index = 2; // the third button, algorithm 3
} // namespace

BlueprintContrastDialog::BlueprintContrastDialog(Orthoblueprint::contrast_algorithm algorithm, float gamma, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("X-Ray Orthophoto Generator"));
    resize(335, 210);
    auto grid = new QGridLayout(this);
    grid->addWidget(new QLabel(tr("Contrast enhancement algorithm:"), this), 0, 0, 1, 2);
    const char* names[5] = { "contrastRadioLinear", "contrastRadioLog", "contrastRadioGamma", "contrastRadioEqualize",
        "contrastRadioNormalize" };
    const QString texts[5] = { tr("Linear"), tr("Logarithmic Transform"), tr("Gamma Expansion"),
        tr("Histogram Equalization"), tr("Histogram Normalization") };
    for (int i = 0; i < 5; ++i) {
        m_radios[i] = new QRadioButton(texts[i], this);
        m_radios[i]->setObjectName(QLatin1String(names[i]));
        m_radios[i]->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        grid->addWidget(m_radios[i], i + 1, 0);
    }
    m_gamma = new QDoubleSpinBox(this);
    m_gamma->setObjectName(QStringLiteral("contrastGammaSpinbox"));
    m_gamma->setDecimals(1);
    m_gamma->setRange(0.1, 16.0);
    m_gamma->setSingleStep(0.1);
    m_gamma->setValue(default_gamma);
    m_gamma->setPrefix(QStringLiteral("\u03b3= "));
    m_gamma->setEnabled(false);
    // Row 3 puts the box beside the gamma button, which has index 2 and so row 2 + 1.
    grid->addWidget(m_gamma, 3, 1);
    auto buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    grid->addWidget(buttons, 6, 0, 1, 2);
    // Fallback choice, kept when the given algorithm lies outside 1 to 5.
    m_radios[1]->setChecked(true);

    const int a = int(algorithm);
    if (a >= 1 && a <= 5) {
        m_radios[a - 1]->setChecked(true);
        if (a - 1 == gamma_index) {
            m_gamma->setEnabled(true);
            // The spin box limits the value to 0.1 to 16 and rounds it to one decimal, so 2.26 is
            // read back as 2.3.
            m_gamma->setValue(gamma);
        }
    }
    // Connected after the initial choice, so the code above has to enable the gamma box itself.
    for (QRadioButton* r : m_radios)
        connect(r, &QRadioButton::toggled, this, &BlueprintContrastDialog::onRadioChanged);
}

Orthoblueprint::contrast_algorithm BlueprintContrastDialog::contrast_algorithm() const
{
    for (int i = 0; i < 5; ++i)
        if (m_radios[i]->isChecked())
            return static_cast<Orthoblueprint::contrast_algorithm>(i + 1);
    return Orthoblueprint::none;
}

float BlueprintContrastDialog::gamma() const
{
    return m_radios[gamma_index]->isChecked() ? float(m_gamma->value()) : default_gamma;
}

void BlueprintContrastDialog::onRadioChanged(bool checked)
{
    // One change of choice emits toggled twice, for the button switched off and the one switched
    // on; only the latter decides whether the box is enabled.
    if (!checked)
        return;
    m_gamma->setEnabled(sender() == m_radios[gamma_index]);
}
