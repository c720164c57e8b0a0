// The survey import's control-points pose file: the input is the XML document that a workspace's
// control-point set names; it is made the project's current UCS of a tree of its own and put back,
// as the import of a global optimisation does.
#include "AmbrelCommands.h"

#include <W5Core/Offset.h>
#include <W5Core/Pose.h>
#include <W5Core/Units.h>

#include <W5Db/TreeItemModel.h>

#include <zk_fuzz/fuzz_support.hpp>

#include <QtWidgets/QApplication>
#include <QtXml/QDomDocument>

#include <cstdint>
#include <filesystem>
#include <string>

// The command object's messages are translated through its meta-object, which only the whole plug-in
// defines (with every command it runs); here they read as written, as in a program without a translation.
const QMetaObject AmbrelCommands::staticMetaObject = QObject::staticMetaObject;

namespace {

// A pose file as the desktop software writes one: the project's pose element inside a document,
// with the georeferencing system as an attribute of its own.
std::string survey_pose(const zk::Pose& pose, const char* system)
{
    QDomDocument document;
    QDomElement root = document.createElement(QStringLiteral("ControlPoints"));
    QDomElement element = pose.writeNode(document);
    element.setAttribute(QStringLiteral("GeoreferencingSystem"), QString::fromLatin1(system));
    root.appendChild(element);
    document.appendChild(root);
    return document.toByteArray().toStdString();
}

void write_survey_pose_seeds(const std::filesystem::path& seeds)
{
    Eigen::Affine3d local = Eigen::Affine3d::Identity();
    local.rotate(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
    local.translation() = Eigen::Vector3d(12.5, -3.0, 1.25);
    zk::Pose utm(local, OffsetReference(500000.0, 4000000.0, 100.0));
    utm.setUTMZone({ 32, zk::North });
    const std::string whole = survey_pose(utm, "1");
    zk::fuzz::write_seed(seeds, "utm.pose", whole);
    QDomDocument bare;
    bare.appendChild(zk::Pose(local).writeNode(bare));
    zk::fuzz::write_seed(seeds, "bare.pose", bare.toByteArray().toStdString());
    // Damaged documents: cut inside the matrix, a matrix of 15 numbers, a wrong root and pose element,
    // numbers that are not numbers, a zone outside 1..60 and a huge reference.
    zk::fuzz::write_seed(seeds, "damaged_cut.pose", whole.substr(0, whole.find("Matrix") + 30));
    std::string short_matrix = whole;
    const std::size_t last = short_matrix.rfind(' ', short_matrix.find("</Matrix>"));
    short_matrix.erase(last, short_matrix.find("</Matrix>") - last);
    zk::fuzz::write_seed(seeds, "damaged_short_matrix.pose", short_matrix);
    zk::fuzz::write_seed(seeds, "damaged_root.pose", "<Pos><Matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</Matrix></Pos>");
    zk::fuzz::write_seed(seeds, "damaged_values.pose",
        "<Pose zone=\"61\" hemisphere=\"x\" GeoreferencingSystem=\"-7\"><Matrix>nan 0 0 0 0 1e999 0 0 0 0 1 0 a 0 0 "
        "1</Matrix><GlobalReference x=\"inf\" y=\"0\" z=\"\"/></Pose>");
    zk::fuzz::write_seed(seeds, "damaged_far.pose",
        "<Pose GeoreferencingSystem=\"3\"><Matrix>1 0 0 1e300 0 1 0 -1e300 0 0 1 1e300 0 0 0 1</Matrix>"
        "<GlobalReference x=\"1e300\" y=\"-1e300\" z=\"1e300\"/></Pose>");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(*argc, *argv);
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_survey_pose_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const std::filesystem::path file = zk::fuzz::scratch_folder() / "set.pose";
    zk::fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(bytes), size));
    const UnitsOfMeasure::UMSettings before = UnitsOfMeasure::instance()->currentUnitsOfMeasure();
    TreeItemModel model;
    const zk::ambrel::control_points_ucs state
        = zk::ambrel::apply_control_points_ucs(QString::fromStdString(file.string()), QStringLiteral("set"), &model);
    zk::ambrel::restore_control_points_ucs(state, &model);
    UnitsOfMeasure::instance()->setUnitsOfMeasure(before);
    return 0;
}
