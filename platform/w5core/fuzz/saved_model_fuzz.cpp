// Saved models: a bundle of a description ("model.rup" or "model.rgp") and its data folder
// ("model_data/..."), opened through the object factory, loaded, with every layer read.
#include <zk_fuzz/fuzz_support.hpp>

#include <W5Core/GridPointCloud.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PointCloud.h>

#include <QtCore/QCoreApplication>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// The cloud must already hold n points, because positions go straight through the raw pointer as 3
// * n floats. The values repeat every 17 floats and run from -1.0 (i % 17 = 0) to 3.0 (i % 17 =
// 16), so each run builds the same seeds.
void fill_cloud(UnstructuredPointCloud& cloud, std::uint32_t n)
{
    float* xyz = cloud.points();
    for (std::uint32_t i = 0; i < 3 * n; ++i)
        xyz[i] = float(i % 17) * 0.25f - 1.0f;
    for (std::uint32_t i = 0; i < n; i += 3)
        cloud.setPointStatus(i, Model::PointStatus { 0x200u });
    auto* reflectance = new ColorType(QStringLiteral("Reflectance"), QStringLiteral("1f"));
    auto* colour = new ColorType(QStringLiteral("Colour"), QStringLiteral("3b"));
    // Each layer is attached before its bytes are filled: the loop relies on readData() giving n *
    // dataTypeSize() writable bytes once the cloud holds the layer. The pattern ignores the
    // element type and wraps at 256, so byte 7 is 259 - 256 = 3.
    for (ColorType* layer : { reflectance, colour }) {
        cloud.addColor(layer);
        auto* values = static_cast<std::uint8_t*>(layer->readData());
        for (std::uint32_t i = 0; i < n * layer->dataTypeSize(); ++i)
            values[i] = std::uint8_t(i * 37);
    }
    cloud.computeBoundingBox();
}

// Models saved by the project's own code: a cloud with two layers, saved twice (a second
// generation), and a grid.
void write_model_seeds(const std::filesystem::path& seeds)
{
    {
        const auto folder = zk::fuzz::scratch_folder();
        UnstructuredPointCloud cloud;
        cloud.resize(24);
        fill_cloud(cloud, 24);
        cloud.setName(QStringLiteral("scan"));
        cloud.setFilePath(QString::fromStdString((folder / "model.rup").string()));
        if (!cloud.save(true))
            std::exit(1);
        zk::fuzz::write_seed(seeds, "cloud", zk::fuzz::write_bundle(zk::fuzz::files_of(folder)));
        // Moves the first coordinate from -1.0 to 5.0, outside the fill pattern's range, and flags
        // the binaries as changed before saving again. The folder is the same one, so the second
        // bundle holds whatever both saves left there.
        cloud.points()[0] = 5.0f;
        cloud.setModifiedBinaries();
        if (!cloud.save(false))
            std::exit(1);
        zk::fuzz::write_seed(seeds, "cloud_saved_twice", zk::fuzz::write_bundle(zk::fuzz::files_of(folder)));
    }
    {
        // A folder of its own keeps the cloud's files out of the grid's bundle, since files_of
        // collects from the folder it is given.
        const auto folder = zk::fuzz::scratch_folder();
        GridPointCloud grid;
        grid.resize(5, 4);
        // The 20 points match the 5 x 4 grid; change both together.
        fill_cloud(grid, 20);
        grid.resize(5, 4);
        grid.setName(QStringLiteral("grid"));
        grid.setFilePath(QString::fromStdString((folder / "model.rgp").string()));
        if (!grid.save(true))
            std::exit(1);
        zk::fuzz::write_seed(seeds, "grid", zk::fuzz::write_bundle(zk::fuzz::files_of(folder)));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Lives until the process ends: destroying it among the exit handlers would outlive what it uses.
    new QCoreApplication(*argc, *argv);
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_model_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const auto folder = zk::fuzz::unpack(zk::fuzz::read_bundle(bytes, size));
    // Both names are tried, so a bundle holding both descriptions opens two models in one run.
    for (const char* name : { "model.rup", "model.rgp" }) {
        const auto path = folder / name;
        if (!std::filesystem::exists(path))
            continue;
        std::unique_ptr<W5Object> object(
            ObjectFactory::instance()->createObject(QString::fromStdString(path.string())));
        // The cast yields null for a missing object as well as for another type, and grids pass it
        // too. A model that is refused or fails to load is a normal outcome, not a finding.
        auto* cloud = qobject_cast<UnstructuredPointCloud*>(object.get());
        if (!cloud || !cloud->load())
            continue;
        for (int i = 0; i < cloud->getNumColors(); ++i)
            (void)cloud->getColor(i)->readData();
    }
    return 0;
}
