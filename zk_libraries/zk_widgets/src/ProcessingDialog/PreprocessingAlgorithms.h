#pragma once

// The pre-processing steps offered by the processing dialog: one step per bit of
// PreprocessingSettings::steps, each choice an algorithm item around a legacy scan filter. The items'
// parameters are their Qt properties, so the parameter browser edits them and the parameter files
// keep them.

#include <zk_widgets/zk_widgets_export.h>

#include <W5Db/Processor.h>

class GridPointCloud;
class UnstructuredPointCloud;

// Registers every step and algorithm below with Processor::registerAlgorithm, in step-bit order, and
// gives the built-in "default" pre-processing settings the target detector's default parameters.
// Called once by the host at start (after Processor::clearRegisteredAlgorithms, again once).
ZK_WIDGETS_EXPORT void registerPreprocessingAlgorithms();

// The target detector's default parameters as the XML text of its parameter file.
ZK_WIDGETS_EXPORT QString defaultTargetDetectorParametersXml();

// What the pre-processing algorithms share: the cloud kinds they accept.
class ZK_WIDGETS_EXPORT PreprocessingAlgorithmItem : public AlgorithmItem
{
    Q_OBJECT
public:
    using AlgorithmItem::AlgorithmItem;

protected:
    // The model as a point cloud, or null with the reason logged.
    UnstructuredPointCloud* pointCloud(Model* model) const;
    // The model as an organised scan, or null with the reason logged: grid filters need the cells.
    GridPointCloud* structuredScan(Model* model) const;
};

// An organised-scan filter whose only parameter is the half side of its square window of cells.
class ZK_WIDGETS_EXPORT WindowAlgorithmItem : public PreprocessingAlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(int radius MEMBER radius)
public:
    using PreprocessingAlgorithmItem::PreprocessingAlgorithmItem;

    int radius = 1;
};

// 0x1: flags points outside the range and reflectance bounds.
class ZK_WIDGETS_EXPORT RangeGateAlgorithm : public PreprocessingAlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(double minRange MEMBER minRange)
    Q_PROPERTY(double maxRange MEMBER maxRange)
    Q_PROPERTY(double minReflectance MEMBER minReflectance)
    Q_PROPERTY(double maxReflectance MEMBER maxReflectance)
public:
    RangeGateAlgorithm();
    bool process(Model* model, W5Thread* thread) override;

    double minRange = 0.0;
    double maxRange = 1000.0;
    double minReflectance = -1.0e6;
    double maxReflectance = 1.0e6;
};

// 0x2: flags cells seen along a neighbour's viewing ray (organised scans).
class ZK_WIDGETS_EXPORT MixedPointsAlgorithm : public PreprocessingAlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(double angleThreshold MEMBER angleThreshold)
    Q_PROPERTY(int radius MEMBER radius)
public:
    MixedPointsAlgorithm();
    bool process(Model* model, W5Thread* thread) override;

    double angleThreshold = 5.0; // degrees
    int radius = 1;
};

// 0x4, first choice: flags points far from their neighbours compared with the whole cloud.
class ZK_WIDGETS_EXPORT StatisticalOutliersAlgorithm : public PreprocessingAlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(int neighbourhoodSize MEMBER neighbourhoodSize)
    Q_PROPERTY(float stdMultiplier MEMBER stdMultiplier)
    Q_PROPERTY(uint batchSize MEMBER batchSize)
public:
    StatisticalOutliersAlgorithm();
    bool process(Model* model, W5Thread* thread) override;

    int neighbourhoodSize = 128;
    float stdMultiplier = 2.0f;
    uint batchSize = 10000;
};

// 0x4: flags points that others seldom count among their neighbours.
class ZK_WIDGETS_EXPORT OutlierRemoverAlgorithm : public PreprocessingAlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(int neighbourhoodSize MEMBER neighbourhoodSize)
    Q_PROPERTY(double threshold MEMBER threshold)
public:
    OutlierRemoverAlgorithm();
    bool process(Model* model, W5Thread* thread) override;

    int neighbourhoodSize = 64; // at least 11
    double threshold = 0.9;
};

// 0x4: flags isolated points and points off the plane of their neighbourhood.
class ZK_WIDGETS_EXPORT NoiseRemoverAlgorithm : public PreprocessingAlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(float minRadius MEMBER minRadius)
    Q_PROPERTY(float maxRadius MEMBER maxRadius)
    Q_PROPERTY(float distanceThreshold MEMBER distanceThreshold)
    Q_PROPERTY(int minNeighbours MEMBER minNeighbours)
    Q_PROPERTY(bool removeIsolated MEMBER removeIsolated)
public:
    NoiseRemoverAlgorithm();
    bool process(Model* model, W5Thread* thread) override;

    float minRadius = 0.02f;
    float maxRadius = 0.1f;
    float distanceThreshold = 0.01f;
    int minNeighbours = 5;
    bool removeIsolated = true;
};

// 0x8, first choice: flags cells behind a nearer neighbour by a depth-dependent threshold.
class ZK_WIDGETS_EXPORT AdaptiveDepthDiscontinuityAlgorithm : public PreprocessingAlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(int radius MEMBER radius)
    Q_PROPERTY(double threshold MEMBER threshold)
    Q_PROPERTY(double adaptiveFactor MEMBER adaptiveFactor)
public:
    AdaptiveDepthDiscontinuityAlgorithm();
    bool process(Model* model, W5Thread* thread) override;

    int radius = 1;
    double threshold = 0.05;
    double adaptiveFactor = 0.01;
};

// 0x8: flags depth jumps and sharp turns of the normals between neighbouring cells.
class ZK_WIDGETS_EXPORT DepthOrientationDiscontinuityAlgorithm : public PreprocessingAlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(int radius MEMBER radius)
    Q_PROPERTY(double depthThreshold MEMBER depthThreshold)
    Q_PROPERTY(double angleThreshold MEMBER angleThreshold)
public:
    DepthOrientationDiscontinuityAlgorithm();
    bool process(Model* model, W5Thread* thread) override;

    int radius = 1;
    double depthThreshold = 0.1;
    double angleThreshold = 45.0; // degrees
};

// 0x10, first choice: the median range of each cell's window.
class ZK_WIDGETS_EXPORT MedianAlgorithm : public WindowAlgorithmItem
{
    Q_OBJECT
public:
    MedianAlgorithm();
    bool process(Model* model, W5Thread* thread) override;
};

// 0x10: the median of the window cells chosen by the cells above.
class ZK_WIDGETS_EXPORT DirectionalMedianAlgorithm : public WindowAlgorithmItem
{
    Q_OBJECT
public:
    DirectionalMedianAlgorithm();
    bool process(Model* model, W5Thread* thread) override;
};

// 0x20: fills empty cells from the median of their valid neighbours.
class ZK_WIDGETS_EXPORT HoleFillingAlgorithm : public WindowAlgorithmItem
{
    Q_OBJECT
public:
    HoleFillingAlgorithm();
    bool process(Model* model, W5Thread* thread) override;
};

// 0x40, first choice: normals from the nearest neighbours of every point, of any cloud.
class ZK_WIDGETS_EXPORT NormalsAlgorithm : public PreprocessingAlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(int neighbourhoodSize MEMBER neighbourhoodSize)
    Q_PROPERTY(bool saveCurvature MEMBER saveCurvature)
    Q_PROPERTY(Orientation orientation MEMBER orientation)
public:
    // The values of PreprocessingSettings::normalsOrientation, and the cloud's own settings.
    enum Orientation {
        FromSettings = -1,
        Unoriented = 0,
        TowardsOrigin = 1,
        TowardsPositiveZ = 2,
        SpanningTree = 3,
        TowardsSensor = 4,
    };
    Q_ENUM(Orientation)

    NormalsAlgorithm();
    bool process(Model* model, W5Thread* thread) override;

    int neighbourhoodSize = 16;
    bool saveCurvature = false;
    Orientation orientation = FromSettings;
};

// 0x40: normals of the plane fitted to each cell's window, towards the scanner (organised scans).
class ZK_WIDGETS_EXPORT LocalPlaneNormalsAlgorithm : public WindowAlgorithmItem
{
    Q_OBJECT
public:
    LocalPlaneNormalsAlgorithm();
    bool process(Model* model, W5Thread* thread) override;
};

// 0x80: the "Radius" layer from the distances to the nearest points.
class ZK_WIDGETS_EXPORT PointRadiusAlgorithm : public PreprocessingAlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(float maxRadius MEMBER maxRadius)
public:
    PointRadiusAlgorithm();
    bool process(Model* model, W5Thread* thread) override;

    float maxRadius = 0.03f;
};
