// The meta-object identity of the library's Qt classes: each class's registered name, its base class's
// meta-object and its own signals (signatures and parameter names) in index order. The job classes
// of the inspection and the structurer are internal: their meta-objects are read from the jobs the
// library makes.
#include <zk_algorithms/cloud_structurer/cloud_structurer.hpp>
#include <zk_algorithms/features/spheres_detector.hpp>
#include <zk_algorithms/features/targets_detector.hpp>
#include <zk_algorithms/filtering/point_clusterer.hpp>
#include <zk_algorithms/inspection/c2c_inspection.hpp>
#include <zk_algorithms/inspection/inspection.hpp>
#include <zk_algorithms/meshing/blue_noise_sampler.hpp>
#include <zk_algorithms/meshing/delaunay_mesher.hpp>
#include <zk_algorithms/meshing/texture_map_builder.hpp>
#include <zk_algorithms/meshing/triangle_clusterer.hpp>
#include <zk_algorithms/registration/icp_registration.hpp>
#include <zk_algorithms/segmentation/cloud_to_planes_data.hpp>
#include <zk_algorithms/segmentation/cloud_to_planes_gridded.hpp>
#include <zk_algorithms/vision/cloud_colorizer.hpp>
#include <zk_algorithms/vision/panorama_creator.hpp>
#include <zk_algorithms/vision/projectors_blender.hpp>

#include "scenes.hpp"

#include <W5Core/GridPointCloud.h>
#include <W5Core/ProcessManager.h>
#include <W5Core/UniformTriangleGrid.h>

#include <QMetaMethod>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace zk::algorithms::testing;
using zk::algorithms::inspection;

// A signal as "name(types) parameter names".
std::vector<std::string> own_signals(const QMetaObject& meta)
{
    // Starting at methodOffset() leaves out what the base classes declare, so an inherited signal
    // such as QObject's destroyed is not listed.
    std::vector<std::string> out;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod m = meta.method(i);
        // This check does not stop the loop: a slot or invokable method is reported here and still
        // listed, so the caller's comparison fails as well.
        EXPECT_EQ(m.methodType(), QMetaMethod::Signal) << meta.className() << " " << m.methodSignature().constData();
        // The blank is written even when there are no parameters: started() becomes "started() ",
        // with the blank at the end, and the expected lists must have it too. Several names are
        // joined by commas without blanks.
        out.push_back(m.methodSignature().toStdString() + " " + m.parameterNames().join(',').toStdString());
    }
    return out;
}

// The meta-objects of the inspection's seven measures, by registered name, from the jobs it prepares
// for each mode with one and with two reference meshes.
std::map<std::string, const QMetaObject*> inspection_measures()
{
    // The two triangles share their outline at heights 0 and 3. The three cloud points have x
    // greater than y and heights 1 or 2, so each lies over the floor triangle and under the roof
    // triangle.
    auto floor = std::make_unique<UniformTriangleGrid>();
    floor->setTriangles({ { -5, -5, 0 }, { 5, -5, 0 }, { 5, 5, 0 } });
    auto roof = std::make_unique<UniformTriangleGrid>();
    roof->setTriangles({ { -5, -5, 3 }, { 5, -5, 3 }, { 5, 5, 3 } });
    auto cloud = make_cloud({ { 1, -2, 1 }, { 2, -3, 2 }, { 3, -1, 1 } });
    std::map<std::string, const QMetaObject*> found;
    // Five modes with two reference lists make ten preparations. Modes that choose the same class
    // in both cases write the same map key twice, so only distinct classes remain.
    for (const auto mode : { inspection::absolute_values, inspection::signed_values, inspection::radial_inspection,
             inspection::signed_by_mesh_normal_values, inspection::signed_wrt_axis_values_1 }) {
        for (const QList<Model*>& references : { QList<Model*> { floor.get() }, QList<Model*> { floor.get(), roof.get() } }) {
            // A new owner for each combination keeps jobs of an earlier mode out of the list. The
            // jobs are only read here, and no run is started.
            inspection owner;
            EXPECT_TRUE(owner.set_inspection_parameters(cloud.get(), references, 0, mode, { 0, 0, 1 }));
            for (const auto& job : owner.jobs())
                if (job)
                    found[job->metaObject()->className()] = job->metaObject();
        }
    }
    return found;
}

// The meta-object of the structurer's jobs, from a run of its job variant.
const QMetaObject* structurer_job_meta()
{
    auto cloud = make_cloud({ { 1, 0.1f, 0.1f }, { 1, 0.2f, -0.1f }, { 2, -0.3f, 0.2f } });
    zk::algorithms::cloud_structurer structurer;
    // A refused start gives null, which the table test then reports under the name of the job
    // class.
    if (!structurer.give_structure(cloud.get(), 8, 8, -0.5, -0.5, 0.125))
        return nullptr;
    // The run has to end before the job list is read and the result is taken.
    structurer.wait();
    const QMetaObject* meta = nullptr;
    // Empty slots are skipped and the last job found decides. One is enough, as only its class
    // matters.
    for (const auto& job : structurer.jobs())
        if (job)
            meta = job->metaObject();
    // Detaching hands the result to the caller, so it is deleted here. The returned meta-object
    // does not depend on it or on the structurer.
    delete structurer.detach_result();
    return meta;
}

TEST(meta_objects, every_qt_class_has_its_name_base_and_signals)
{
    const auto measures = inspection_measures();
    // A class that no mode produced yields null instead of ending the table's construction, so the
    // failure appears later in the row that names it.
    const auto measure = [&](const char* name) -> const QMetaObject* {
        const auto it = measures.find(name);
        return it == measures.end() ? nullptr : it->second;
    };
    const QMetaObject* job = structurer_job_meta();
    const std::vector<std::string> none;
    const std::vector<std::string> progress { "progress_changed(int) p" };
    // The order counts: it is the index order of the signals, and the lists are compared element
    // by element. Swapping two signals in a class breaks the match even if their signatures stay
    // the same.
    const std::vector<std::string> colouring { "progressed(float) val", "started() ", "finished() ",
        "current_step_changed(QString) current_step" };
    // The common base of the seven measures, used both as a row of its own and as the expected
    // base in theirs.
    const QMetaObject& inspect_point = zk::algorithms::inspect_point::staticMetaObject;
    const struct
    {
        const char* name;
        const QMetaObject* meta;
        const QMetaObject* base;
        // Held by reference. The named lists above outlive the table, and the list written in
        // place for icp_registration lives as long as the table, because brace initialization of
        // an aggregate extends the life of a temporary bound to a member.
        const std::vector<std::string>& signals;
    } classes[] = {
        { "zk::meshing::blue_noise_sampler", &zk::meshing::blue_noise_sampler::staticMetaObject,
            &QObject::staticMetaObject, progress },
        { "zk::algorithms::c2c_inspection", &zk::algorithms::c2c_inspection::staticMetaObject,
            &QObject::staticMetaObject, none },
        { "zk::vision::cloud_colorizer", &zk::vision::cloud_colorizer::staticMetaObject, &QObject::staticMetaObject,
            colouring },
        { "zk::algorithms::cloud_structurer", &zk::algorithms::cloud_structurer::staticMetaObject,
            &ProcessManager::staticMetaObject, none },
        { "zk::segmentation::cloud_to_planes_data", &zk::segmentation::cloud_to_planes_data::staticMetaObject,
            &QObject::staticMetaObject, none },
        { "zk::segmentation::cloud_to_planes_gridded", &zk::segmentation::cloud_to_planes_gridded::staticMetaObject,
            &QObject::staticMetaObject, none },
        { "zk::meshing::delaunay_mesher_observer", &zk::meshing::delaunay_mesher_observer::staticMetaObject,
            &QObject::staticMetaObject, progress },
        { "zk::registration::icp_registration", &zk::registration::icp_registration::staticMetaObject,
            &W5Thread::staticMetaObject,
            { "notify_iteration_performed(ulong,double,ulong,ulong,float) "
              "iterationNr,timeForOperation,controlPoints,correspondingPoints,meanError",
                "notify_transformation(zk::vec3d,zk::vec3d) translation,rotation" } },
        { "zk::algorithms::inspect_point", &inspect_point, &IJob::staticMetaObject, none },
        { "zk::algorithms::inspect_point_absolute_values", measure("zk::algorithms::inspect_point_absolute_values"),
            &inspect_point, none },
        { "zk::algorithms::inspect_point_absolute_values_single_reference",
            measure("zk::algorithms::inspect_point_absolute_values_single_reference"), &inspect_point, none },
        { "zk::algorithms::inspect_point_radial_inspection",
            measure("zk::algorithms::inspect_point_radial_inspection"), &inspect_point, none },
        { "zk::algorithms::inspect_point_signed_by_mesh_normal_values",
            measure("zk::algorithms::inspect_point_signed_by_mesh_normal_values"), &inspect_point, none },
        { "zk::algorithms::inspect_point_signed_values", measure("zk::algorithms::inspect_point_signed_values"),
            &inspect_point, none },
        { "zk::algorithms::inspect_point_signed_values_single_reference",
            measure("zk::algorithms::inspect_point_signed_values_single_reference"), &inspect_point, none },
        { "zk::algorithms::inspect_point_signed_wrt_axis_values",
            measure("zk::algorithms::inspect_point_signed_wrt_axis_values"), &inspect_point, none },
        { "zk::algorithms::inspection", &inspection::staticMetaObject, &ProcessManager::staticMetaObject, none },
        { "zk::vision::panorama_creator", &zk::vision::panorama_creator::staticMetaObject, &QObject::staticMetaObject,
            colouring },
        { "zk::filters::point_clusterer", &zk::filters::point_clusterer::staticMetaObject, &W5Thread::staticMetaObject,
            none },
        { "zk::vision::projectors_blender", &zk::vision::projectors_blender::staticMetaObject,
            &QObject::staticMetaObject, colouring },
        { "zk::features::spheres_detector", &zk::features::spheres_detector::staticMetaObject,
            &QObject::staticMetaObject, progress },
        { "zk::algorithms::structurer_job", job, &IJob::staticMetaObject, none },
        { "zk::features::targets_detector", &zk::features::targets_detector::staticMetaObject,
            &W5Thread::staticMetaObject, none },
        { "zk::meshing::texture_map_builder", &zk::meshing::texture_map_builder::staticMetaObject,
            &W5Thread::staticMetaObject, none },
        { "zk::meshing::triangle_clusterer", &zk::meshing::triangle_clusterer::staticMetaObject,
            &W5Thread::staticMetaObject, none },
    };
    // Fails when a row is added or removed without changing the number, so the table cannot shrink
    // unnoticed.
    ASSERT_EQ(std::size(classes), 25u);
    for (const auto& c : classes) {
        SCOPED_TRACE(c.name);
        // Stops the whole test at a null entry, since the checks below dereference it. The later
        // rows are then not examined.
        ASSERT_NE(c.meta, nullptr);
        EXPECT_STREQ(c.meta->className(), c.name);
        // Compares addresses, so the direct base must match: a class in between with its own
        // meta-object would fail here even if the expected base came further up.
        EXPECT_EQ(c.meta->superClass(), c.base);
        // Equality of the vectors covers the number, the order, the types and the parameter names
        // at once.
        EXPECT_EQ(own_signals(*c.meta), c.signals);
        // No slots, invokable methods, properties or enumerations of their own.
        EXPECT_EQ(c.meta->propertyOffset(), c.meta->propertyCount());
        // The offset counts the inherited entries and the count includes the class's own, so equal
        // values mean it adds none.
        EXPECT_EQ(c.meta->enumeratorOffset(), c.meta->enumeratorCount());
    }
}

// The objects answer to their own names: the cast, the class name and the translation context.
TEST(meta_objects, objects_cast_to_their_own_names)
{
    // qt_metacast compares the given text with the class names up the inheritance chain and
    // returns an untyped pointer to the matching part of the object.
    zk::meshing::triangle_clusterer clusterer;
    EXPECT_EQ(clusterer.qt_metacast("zk::meshing::triangle_clusterer"), &clusterer);
    // The object is converted to W5Thread first and to void* second, because a base part may have
    // another address than the whole object.
    EXPECT_EQ(clusterer.qt_metacast("W5Thread"), static_cast<void*>(static_cast<W5Thread*>(&clusterer)));
    EXPECT_STREQ(clusterer.metaObject()->className(), "zk::meshing::triangle_clusterer");
    // Declared before the builder, which is given its address, so it is destroyed after it.
    TriangleMeshes model;
    zk::meshing::texture_map_builder builder(&model);
    EXPECT_EQ(builder.qt_metacast("zk::meshing::texture_map_builder"), &builder);
    // Both classes derive directly from W5Thread, so sharing a base is not enough for the cast: a
    // sibling's name gives null.
    EXPECT_EQ(builder.qt_metacast("zk::meshing::triangle_clusterer"), nullptr);
    // Going through QObject* hides the static type, so the answer has to come from the object's
    // meta-object at run time.
    EXPECT_EQ(qobject_cast<zk::meshing::texture_map_builder*>(static_cast<QObject*>(&builder)), &builder);
    EXPECT_EQ(qobject_cast<zk::meshing::triangle_clusterer*>(static_cast<QObject*>(&builder)), nullptr);
}

} // namespace
