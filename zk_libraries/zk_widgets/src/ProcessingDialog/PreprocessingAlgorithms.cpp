/*
 * Wraps point cloud filters as preprocessing steps and registers them. A step's process casts the
 * model to the cloud type its filter needs and passes it with the step's parameters to
 * run_legacy_filter; a model of the wrong type is logged by the cast helper and the step returns
 * false. NormalsAlgorithm does more around its filter: it chooses a policy before and may turn the
 * normals afterwards. registerPreprocessingAlgorithms ties the classes to step names and bits, and
 * gives the default settings the target detector's parameters.
 */
#include "PreprocessingAlgorithms.h"

#include "zk_widgets_log.h"

#include <zk_algorithms/deprecated/discontinuity_filters.hpp>
#include <zk_algorithms/deprecated/local_plane_normal_filter.hpp>
#include <zk_algorithms/deprecated/median_filters.hpp>
#include <zk_algorithms/deprecated/noise_remover_filter.hpp>
#include <zk_algorithms/deprecated/outlier_remover_filter.hpp>
#include <zk_algorithms/deprecated/point_radius_filter.hpp>
#include <zk_algorithms/deprecated/range_filters.hpp>
#include <zk_algorithms/deprecated/statistical_outliers_remover_filter.hpp>
#include <zk_algorithms/deprecated/upc_normals_filter.hpp>
#include <zk_algorithms/features/targets_detector.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Thread.h>
#include <W5Db/Preprocessing.h>

#include <QCoreApplication>
#include <QDomDocument>

#include <Eigen/Geometry>

namespace {

// The text is looked up at the time of the call, so names passed at registration keep the language
// active then.
QString preprocessing_text(const char* text)
{
    return QCoreApplication::translate("PreprocessingAlgorithms", text);
}

// Item needs a default constructor, and the factory makes a new object on each call. Items
// registered under the same node name and bit are alternatives for one step.
template<class Item>
void register_preprocessing_step(const char* stepNodeName, const char* stepDisplayName, std::uint32_t bit)
{
    Processor::registerAlgorithm(
        QString::fromLatin1(stepNodeName), preprocessing_text(stepDisplayName), bit, [] { return new Item; });
}

// Runs a legacy filter on the cloud (null: refused, already logged) with the filter's other parameters
// in their order; true when it gave the cloud back and the run was not cancelled.
template<class Filter, class Cloud, class... Fields>
bool run_legacy_filter(Cloud* cloud, W5Thread* thread, Fields... fields)
{
    if (!cloud) {
        return false;
    }
    Filter filter(thread);
    // The braces pass the parameters by position: the cloud first, then the fields. Two numbers of
    // one type swapped at a call site still compile, so compare the order there with the filter's
    // own.
    const Model* result = filter.process({ cloud, fields... });
    // A cancelled run counts as failed even if the filter returned a model. thread may be null,
    // and then no cancellation is looked for.
    return result != nullptr && !(thread && thread->isProcessCanceled());
}

// Normals whose global direction points downwards are turned over.
void turn_normals_upwards(UnstructuredPointCloud& cloud)
{
    ColorType* normals = cloud.findColor(QStringLiteral("Inclination"));
    // The layer is found by name alone, so its element type is checked before its data is read as
    // vectors.
    if (!normals || !normals->dynamicTypecheck<Eigen::Vector3f>()) {
        return;
    }
    auto* n = normals->data<Eigen::Vector3f>();
    if (!n) {
        return;
    }
    // The global z of a normal n is z · (R n), which equals (transpose of R times z) · n, so one
    // vector in cloud coordinates replaces a rotation per point. For a cloud turned upside down, R
    // = diag(1, -1, -1), up is (0, 0, -1); the local normal (0, 0, 1) gives -1 and becomes (0, 0,
    // -1), which points up globally.
    const Eigen::Vector3f up
        = (cloud.safeGetGlobalModelViewMatrix().linear().transpose() * Eigen::Vector3d::UnitZ())
              .cast<float>();
    for (std::uint32_t i = 0; i < normals->getNumPoints(); ++i) {
        // Horizontal normals (0) stay as they are, and so do NaN ones, for which the comparison is
        // false.
        if (n[i].dot(up) < 0.0f) {
            n[i] = -n[i];
        }
    }
    // The loop wrote through a raw pointer, so the layer and the cloud have to be told of the
    // change.
    normals->markModified();
    cloud.setModifiedBinaries();
}

} // namespace

// ---- shared ----

UnstructuredPointCloud* PreprocessingAlgorithmItem::pointCloud(Model* model) const
{
    // qobject_cast gives null for a null model too, so that case is also logged and refused.
    auto* cloud = qobject_cast<UnstructuredPointCloud*>(model);
    if (!cloud) {
        const QString text = preprocessing_text("%1 runs on point clouds only.").arg(objectName());
        ZKW_LOG(warning, text);
        ZKW_LOG(user_warning, text);
    }
    return cloud;
}

GridPointCloud* PreprocessingAlgorithmItem::structuredScan(Model* model) const
{
    auto* scan = qobject_cast<GridPointCloud*>(model);
    if (!scan) {
        // Both values go in with one arg call, so a "%1" in the file path is not taken for a
        // placeholder.
        const QString text
            = preprocessing_text("%1 needs a structured scan; \"%2\" is an unstructured point cloud.")
                  .arg(objectName(), model ? model->getFilePath() : QString());
        ZKW_LOG(warning, text);
        ZKW_LOG(user_warning, text);
    }
    return scan;
}

// ---- range gate and mixed points ----

RangeGateAlgorithm::RangeGateAlgorithm()
    : PreprocessingAlgorithmItem(
        preprocessing_text("Range and reflectance gate"), QStringLiteral("RangeGate"))
{ }

bool RangeGateAlgorithm::process(Model* model, W5Thread* thread)
{
    // Both ends of the range come first, then both ends of the reflectance.
    return run_legacy_filter<zk::deprecated::RangeReflectanceGateFilter>(
        pointCloud(model), thread, minRange, maxRange, minReflectance, maxReflectance);
}

MixedPointsAlgorithm::MixedPointsAlgorithm()
    : PreprocessingAlgorithmItem(preprocessing_text("Mixed points filter"), QStringLiteral("MixedPoints"))
{ }

bool MixedPointsAlgorithm::process(Model* model, W5Thread* thread)
{
    // An unstructured cloud is refused here, before the filter is created.
    return run_legacy_filter<zk::deprecated::MixedPointFilter>(
        structuredScan(model), thread, angleThreshold, radius);
}

// ---- outlier removal ----

StatisticalOutliersAlgorithm::StatisticalOutliersAlgorithm()
    : PreprocessingAlgorithmItem(
        preprocessing_text("Statistical outliers remover"), QStringLiteral("StatisticalOutliersRemover"))
{ }

bool StatisticalOutliersAlgorithm::process(Model* model, W5Thread* thread)
{
    return run_legacy_filter<zk::deprecated::statistical_outliers_remover_filter>(
        pointCloud(model), thread, neighbourhoodSize, stdMultiplier, batchSize);
}

OutlierRemoverAlgorithm::OutlierRemoverAlgorithm()
    : PreprocessingAlgorithmItem(preprocessing_text("Outlier remover"), QStringLiteral("OutlierRemover"))
{ }

bool OutlierRemoverAlgorithm::process(Model* model, W5Thread* thread)
{
    return run_legacy_filter<zk::deprecated::OutlierRemoverFilter>(
        pointCloud(model), thread, neighbourhoodSize, threshold);
}

NoiseRemoverAlgorithm::NoiseRemoverAlgorithm()
    : PreprocessingAlgorithmItem(preprocessing_text("Noise remover"), QStringLiteral("NoiseRemover"))
{ }

bool NoiseRemoverAlgorithm::process(Model* model, W5Thread* thread)
{
    // The minimum radius goes before the maximum, since only the position tells them apart.
    return run_legacy_filter<zk::deprecated::NoiseRemoverFilter>(
        pointCloud(model), thread, minRadius, maxRadius, distanceThreshold, minNeighbours, removeIsolated);
}

// ---- depth discontinuities, median and hole filling ----

AdaptiveDepthDiscontinuityAlgorithm::AdaptiveDepthDiscontinuityAlgorithm()
    : PreprocessingAlgorithmItem(
        preprocessing_text("Adaptive depth discontinuities"), QStringLiteral("AdaptiveDepthDiscontinuity"))
{ }

bool AdaptiveDepthDiscontinuityAlgorithm::process(Model* model, W5Thread* thread)
{
    return run_legacy_filter<zk::deprecated::AdaptativeDepthDiscontinuityFilter>(
        structuredScan(model), thread, radius, threshold, adaptiveFactor);
}

DepthOrientationDiscontinuityAlgorithm::DepthOrientationDiscontinuityAlgorithm()
    : PreprocessingAlgorithmItem(preprocessing_text("Depth and orientation discontinuities"),
        QStringLiteral("DepthOrientationDiscontinuity"))
{ }

bool DepthOrientationDiscontinuityAlgorithm::process(Model* model, W5Thread* thread)
{
    return run_legacy_filter<zk::deprecated::DepthOrientationDiscontinuityFilter>(
        structuredScan(model), thread, radius, depthThreshold, angleThreshold);
}

MedianAlgorithm::MedianAlgorithm()
    : WindowAlgorithmItem(preprocessing_text("Median filter"), QStringLiteral("Median"))
{ }

bool MedianAlgorithm::process(Model* model, W5Thread* thread)
{
    return run_legacy_filter<zk::deprecated::MedianFilter>(structuredScan(model), thread, radius);
}

DirectionalMedianAlgorithm::DirectionalMedianAlgorithm()
    : WindowAlgorithmItem(preprocessing_text("Directional median filter"), QStringLiteral("MedianZF"))
{ }

// Takes the same input and parameter as MedianAlgorithm; only the filter differs.
bool DirectionalMedianAlgorithm::process(Model* model, W5Thread* thread)
{
    return run_legacy_filter<zk::deprecated::MedianFilterZF>(structuredScan(model), thread, radius);
}

HoleFillingAlgorithm::HoleFillingAlgorithm()
    : WindowAlgorithmItem(preprocessing_text("Median hole filling"), QStringLiteral("MedianHoleFilling"))
{ }

bool HoleFillingAlgorithm::process(Model* model, W5Thread* thread)
{
    return run_legacy_filter<zk::deprecated::MedianHoleFillingFilter2>(structuredScan(model), thread, radius);
}

// ---- normals and point radius ----

NormalsAlgorithm::NormalsAlgorithm()
    : PreprocessingAlgorithmItem(
        preprocessing_text("Normals from nearest neighbours"), QStringLiteral("UpcNormals"))
{ }

bool NormalsAlgorithm::process(Model* model, W5Thread* thread)
{
    // Kept in a variable because the settings lookup, the policy choice and the final turn need
    // the cloud as well.
    UnstructuredPointCloud* cloud = pointCloud(model);
    if (!cloud) {
        return false;
    }
    using Filter = zk::deprecated::UpcNormalsFilter;
    int wanted = orientation;
    if (wanted == FromSettings) {
        // The value passes through int, so the numbers of the settings' orientation must match
        // those of this class. One that has no case below ends as Automatic.
        wanted = int(PreprocessingSettingsHub::instance().getDefaultSettings(cloud).normalsOrientation);
    }
    // The filter's verse policies; +z starts from the scanner side and is turned afterwards. The sensor
    // of a scan stands at its origin; a cloud without one keeps the verses of the normals it carries.
    std::int32_t policy = Filter::Automatic;
    switch (wanted) {
    case TowardsOrigin:
    case TowardsPositiveZ:
        policy = Filter::TowardsOrigin;
        break;
    case SpanningTree:
        policy = Filter::ConsistentAcrossNeighbours;
        break;
    case TowardsSensor:
        // An unstructured cloud without an Inclination layer has no verses to keep and falls back
        // to the origin, as a structured scan does.
        policy = !cloud->isStructured() && cloud->findColor(QStringLiteral("Inclination"))
            ? Filter::AlongPreexistingNormals
            : Filter::TowardsOrigin;
        break;
    default:
        break;
    }
    if (!run_legacy_filter<Filter>(cloud, thread, neighbourhoodSize, saveCurvature, policy)) {
        return false;
    }
    // Tests wanted, because policy is TowardsOrigin for other choices too. A floor normal facing a
    // scanner above it already points up, while a ceiling normal faces down to the scanner and is
    // turned here. This has to wait for the filter, whose normals it changes.
    if (wanted == TowardsPositiveZ) {
        turn_normals_upwards(*cloud);
    }
    return true;
}

LocalPlaneNormalsAlgorithm::LocalPlaneNormalsAlgorithm()
    : WindowAlgorithmItem(
        preprocessing_text("Normals from local planes"), QStringLiteral("LocalPlaneNormals"))
{ }

bool LocalPlaneNormalsAlgorithm::process(Model* model, W5Thread* thread)
{
    return run_legacy_filter<zk::deprecated::LocalPlaneNormalFilter>(structuredScan(model), thread, radius);
}

PointRadiusAlgorithm::PointRadiusAlgorithm()
    : PreprocessingAlgorithmItem(preprocessing_text("Point radius"), QStringLiteral("PointRadius"))
{ }

bool PointRadiusAlgorithm::process(Model* model, W5Thread* thread)
{
    return run_legacy_filter<zk::deprecated::PointRadiusFilter>(pointCloud(model), thread, maxRadius);
}

// ---- registration ----

QString defaultTargetDetectorParametersXml()
{
    // The attributes that the detector reads from its parameter file, with the detector's defaults.
    const zk::features::targets_detector::parameters p;
    QDomDocument document;
    document.appendChild(
        document.createProcessingInstruction(QStringLiteral("xml"), QStringLiteral("version=\"1.0\"")));
    // All values are attributes of this one element. They come from a default-built parameter
    // object, so changed defaults follow by themselves, but a new field needs its own line here.
    QDomElement root = document.createElement(QStringLiteral("TargetsDetectorParameters"));
    // Written as a word; a bool passed directly would pick the int overload and give 1 or 0.
    root.setAttribute(
        QStringLiteral("debugMode"), p.debugMode ? QStringLiteral("true") : QStringLiteral("false"));
    root.setAttribute(QStringLiteral("edgesThresh"), p.edgesThresh);
    root.setAttribute(QStringLiteral("edgesMult"), double(p.edgesMult));
    root.setAttribute(QStringLiteral("diameterToleranceHigh"), double(p.diameterToleranceHigh));
    root.setAttribute(QStringLiteral("diameterToleranceLow"), double(p.diameterToleranceLow));
    root.setAttribute(QStringLiteral("approximationError"), double(p.approximationError));
    root.setAttribute(QStringLiteral("minPoints"), p.minPoints);
    root.setAttribute(QStringLiteral("varianceThreshold"), double(p.varianceThreshold));
    root.setAttribute(QStringLiteral("meanThreshold"), double(p.meanThreshold));
    root.setAttribute(QStringLiteral("gain"), double(p.gain));
    root.setAttribute(QStringLiteral("bias"), double(p.bias));
    document.appendChild(root);
    return document.toString(4);
}

void registerPreprocessingAlgorithms()
{
    // Each step has a bit of its own, so a set of steps fits in one number: 0x1 + 0x4 + 0x40 =
    // 0x45 is range gate, outlier removal and normals.
    register_preprocessing_step<RangeGateAlgorithm>("RangeGate", "Range gate", 0x1);
    register_preprocessing_step<MixedPointsAlgorithm>("MixedPoints", "Mixed points", 0x2);
    // These three share name and bit as alternatives for one step; a name or bit changed in one
    // line only would split it.
    register_preprocessing_step<StatisticalOutliersAlgorithm>("OutlierRemoval", "Outlier removal", 0x4);
    register_preprocessing_step<OutlierRemoverAlgorithm>("OutlierRemoval", "Outlier removal", 0x4);
    register_preprocessing_step<NoiseRemoverAlgorithm>("OutlierRemoval", "Outlier removal", 0x4);
    register_preprocessing_step<AdaptiveDepthDiscontinuityAlgorithm>(
        "DepthDiscontinuities", "Depth discontinuities", 0x8);
    register_preprocessing_step<DepthOrientationDiscontinuityAlgorithm>(
        "DepthDiscontinuities", "Depth discontinuities", 0x8);
    register_preprocessing_step<MedianAlgorithm>("Median", "Median", 0x10);
    register_preprocessing_step<DirectionalMedianAlgorithm>("Median", "Median", 0x10);
    register_preprocessing_step<HoleFillingAlgorithm>("HoleFilling", "Hole filling", 0x20);
    register_preprocessing_step<NormalsAlgorithm>("Normals", "Normals", 0x40);
    register_preprocessing_step<LocalPlaneNormalsAlgorithm>("Normals", "Normals", 0x40);
    register_preprocessing_step<PointRadiusAlgorithm>("PointRadius", "Point radius", 0x80);

    // The built-in entry keeps its steps (none) and gains the detector's complete default set.
    PreprocessingSettingsHub& hub = PreprocessingSettingsHub::instance();
    // This is a copy, so the steps it holds are handed back unchanged together with the new
    // parameters.
    PreprocessingSettings defaults = hub.getDefaultSettings(nullptr);
    // Parameters that are already there are kept and nothing is written back.
    if (defaults.targetDetectorParameters.isEmpty()) {
        defaults.targetDetectorParameters = defaultTargetDetectorParametersXml();
        hub.setDefaultSettings(QStringLiteral("default"), defaults, FileFilterName());
    }
}
