#pragma once

#include <vector>

// The registration of scans from the targets they share. Only its parameter record is used here: the
// target settings panel reads and writes it.
class ITargetsRegistrationHandler
{
public:
    struct Parameters
    {
        bool verticalKnown = false;
        std::vector<float> targetDiameters; // metres
        int centerConfidence = 1; // 0 to 3
        int matchingMode = 0; // 0 automatic, 1 by target names
        bool detectCircularTargets = true;
        bool detectSphericalTargets = false;
        double sphereDiameter = 0.145; // metres
    };
};
