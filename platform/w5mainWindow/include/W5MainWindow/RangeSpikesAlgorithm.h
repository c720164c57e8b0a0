#pragma once

#include <W5MainWindow/w5mainWindow_export.h>

#include <ProcessingDialog/PreprocessingAlgorithms.h>

// A choice of the range-gate step: flags the cells of an organised scan whose range stands out from
// the mean of their window by more than the threshold (in metres), and the cells with too few valid
// neighbours.
class W5MAINWINDOW_EXPORT RangeSpikesAlgorithm : public WindowAlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(double threshold MEMBER threshold)
public:
    RangeSpikesAlgorithm();
    bool process(Model* model, W5Thread* thread) override;

    // Adds the algorithm to the processors' range-gate step (bit 0x1 of the pre-processing steps).
    static void registerWithProcessors();

    double threshold = 0.5;
};
