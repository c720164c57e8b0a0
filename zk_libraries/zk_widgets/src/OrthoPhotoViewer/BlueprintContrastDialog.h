#pragma once
// How the contrast of an X-ray orthophoto is enhanced when it is generated.
#include <W5Core/Orthophoto.h>

#include <zk_widgets/zk_widgets_export.h>

#include <QDialog>

class QDoubleSpinBox;
class QRadioButton;

class ZK_WIDGETS_EXPORT BlueprintContrastDialog : public QDialog
{
    Q_OBJECT
public:
    BlueprintContrastDialog(Orthoblueprint::contrast_algorithm algorithm, float gamma, QWidget* parent = nullptr);

    // 0 when no algorithm is checked.
    Orthoblueprint::contrast_algorithm contrast_algorithm() const;
    // The box's value for gamma expansion, 8 otherwise.
    float gamma() const;

private:
    void onRadioChanged(bool checked);

    QRadioButton* m_radios[5];
    QDoubleSpinBox* m_gamma;
};
