// The shapefile writer's input: a polyline description (".rpl"), read by the core, then written as a
// .shp/.shx pair. What is written must hold together: the lengths the headers give are the files'
// sizes, the record counts what the polyline holds and its box bounds every vertex.
#include <zk_fuzz/fuzz_support.hpp>

#include "ShapefilePlugin.h"

#include <W5Core/PolyLine.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QtEndian>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

QString shp_fuzz_path(const std::filesystem::path& folder, const char* name)
{
    return QString::fromStdString((folder / name).string());
}

// Polylines as the test cases and the program make them, saved by the core's own writer.
void write_polyline_seeds(const std::filesystem::path& seeds)
{
    // One scratch file serves all seeds in turn: each polyline is saved over the last and its
    // bytes are copied out before the next pass.
    const auto folder = zk::fuzz::scratch_folder();
    const QString path = shp_fuzz_path(folder, "line.rpl");
    struct seed_case
    {
        const char* name;
        std::vector<PolyLine::string_t> strings;
        Eigen::Vector3d translation;
        bool crossSection;
    };
    // The cases cover the writer's branches: an empty string between two others, which must give
    // two parts starting at 0 and 3, and a polyline without vertices, whose extent must become
    // zero.
    const seed_case cases[] = {
        { "two_vertices", { { { 0, 0, 0 }, { 1, 2, 3 } } }, Eigen::Vector3d::Zero(), false },
        { "parts_with_empty_string_placed",
            { { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 } }, {}, { { -5, 2, 1 }, { -6, 3, 2 } } },
            Eigen::Vector3d(4.5e5, 5.2e6, 300), false },
        { "closed_outline", { { { 0, 0, 0 }, { 2, 0, 0 }, { 2, 2, 0 }, { 0, 0, 0 } } }, Eigen::Vector3d(1, 2, 3),
            false },
        { "no_vertices", { {}, {} }, Eigen::Vector3d::Zero(), false },
        { "cross_section", { { { 0, 0, 1 }, { 0, 1, 1 } } }, Eigen::Vector3d(0, 0, -1), true },
    };
    for (const seed_case& c : cases) {
        std::unique_ptr<PolyLine> line(c.crossSection ? new CrossSection() : new PolyLine());
        Eigen::Affine3d m = Eigen::Affine3d::Identity();
        // Moved seeds are also turned by 0.5 radians about Z, so the written box differs from the
        // shifted box of the local vertices. Unmoved ones keep the identity.
        m.linear() = Eigen::AngleAxisd(c.translation.isZero() ? 0.0 : 0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        m.translation() = c.translation;
        line->setModelView(zk::Pose(m));
        line->setName(QString::fromLatin1(c.name));
        line->getStrings() = c.strings;
        line->computeBoundingBox();
        // Stops the process with an error code, so a failed save cannot pass for a finished set of
        // seeds.
        if (!line->saveToFile(path))
            std::exit(1);
        zk::fuzz::write_seed(seeds, c.name, zk::fuzz::read_file(folder / "line.rpl"));
    }
}

// Aborting is what makes the fuzzer treat a broken rule as a crash and keep the input that caused
// it.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The readers do not check the range, so the caller must know that the bytes are there. Any offset
// will do, as Qt's conversion from raw bytes needs no alignment.
std::int32_t big32(const std::string& b, std::size_t at)
{
    return qFromBigEndian<std::int32_t>(b.data() + at);
}

std::int32_t little32(const std::string& b, std::size_t at)
{
    return qFromLittleEndian<std::int32_t>(b.data() + at);
}

double little64(const std::string& b, std::size_t at)
{
    const auto bits = qFromLittleEndian<std::uint64_t>(b.data() + at);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Reads the pair back by fixed offsets and compares it with the polyline itself, not with the
// writer's record, so a mistake made while building the record shows as well.
void check_written(const PolyLine& line, const std::string& shp, const std::string& shx)
{
    // 100 bytes of file header, 8 of record header and 44 up to the end of the counts make 152, so
    // the fixed reads below 152 stay inside. The index has 100 + 8 bytes for any polyline.
    if (shp.size() < 100 + 8 + 44 || shx.size() != 108)
        fail("the files are shorter than their headers");
    if (std::size_t(big32(shp, 24)) * 2 != shp.size() || big32(shx, 24) != 54)
        fail("a header's file length is not the file's");
    const std::int32_t contentWords = big32(shp, 104);
    // The content begins at byte 108 and the stored length counts 16-bit words, so twice that
    // length plus 108 must give the file's size.
    if (std::size_t(contentWords) * 2 + 108 != shp.size() || big32(shx, 104) != contentWords)
        fail("the record's length is not what follows it");
    std::size_t parts = 0;
    std::size_t points = 0;
    for (const auto& s : line.getStrings()) {
        // Empty strings are not counted as parts, matching the writer, which gives them none.
        parts += s.empty() ? 0 : 1;
        points += s.size();
    }
    const std::int32_t partCount = little32(shp, 144);
    const std::int32_t pointCount = little32(shp, 148);
    if (std::size_t(partCount) != parts || std::size_t(pointCount) != points)
        fail("the record counts other parts or points than the polyline has");
    const double box[4] = { little64(shp, 112), little64(shp, 120), little64(shp, 128), little64(shp, 136) };
    // The arrays follow one another: part starts from 152 at 4 bytes each, then X and Y at 16
    // bytes a vertex, then the Z range. With 2 parts and 5 points, xy is 160 and zAt is 240.
    const std::size_t xy = 152 + 4 * std::size_t(partCount);
    const std::size_t zAt = xy + 16 * std::size_t(pointCount);
    const double zRange[2] = { little64(shp, zAt), little64(shp, zAt + 8) };
    for (std::int32_t i = 0; i < partCount; ++i) {
        const std::int32_t start = little32(shp, 152 + 4 * std::size_t(i));
        // Byte 148 + 4 * i is the start of part i - 1. For i = 0 it would be the point count,
        // hence the test for i > 0. Strictly rising starts mean that no part is empty.
        if (start < 0 || start >= pointCount || (i > 0 && start <= little32(shp, 148 + 4 * std::size_t(i))))
            fail("a part starts outside the points or not after the one before");
    }
    for (std::int32_t i = 0; i < pointCount; ++i) {
        const double x = little64(shp, xy + 16 * std::size_t(i));
        const double y = little64(shp, xy + 16 * std::size_t(i) + 8);
        // Skips the 16 bytes of the Z range, which stand before the Z values.
        const double z = little64(shp, zAt + 16 + 8 * std::size_t(i));
        // Has to come before the box test: comparisons with NaN are false, so a NaN vertex would
        // pass as lying inside.
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
            fail("a vertex that is not a finite number");
        if (x < box[0] || x > box[2] || y < box[1] || y > box[3] || z < zRange[0] || z > zRange[1])
            fail("a vertex outside the record's box");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Lives until the process ends: destroying it among the exit handlers would outlive what it uses.
    new QCoreApplication(*argc, *argv);
    // Runs after the application object exists and before the first input, so the seeds are
    // written by a process set up like the one that reads them.
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_polyline_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const auto folder = zk::fuzz::scratch_folder();
    zk::fuzz::unpack({});
    zk::fuzz::write_file(folder / "line.rpl", std::string_view(reinterpret_cast<const char*>(bytes), size));
    std::unique_ptr<PolyLine> line(PolyLine::createFromFile(shp_fuzz_path(folder, "line.rpl")));
    // Bytes that the core does not accept as a polyline are a normal outcome, not a failure.
    if (!line)
        return 0;
    ShapefilePlugin::writeShapefile(*line, shp_fuzz_path(folder, "out.shp"));
    // Neither file existing is accepted, since the writer may refuse a polyline, for instance one
    // too large for the length field. One file without the other is not.
    const bool shp = std::filesystem::exists(folder / "out.shp");
    const bool shx = std::filesystem::exists(folder / "out.shx");
    if (shp != shx)
        fail("one file of the pair written without the other");
    if (shp)
        check_written(*line, zk::fuzz::read_file(folder / "out.shp"), zk::fuzz::read_file(folder / "out.shx"));
    return 0;
}
