// The reader against independent readings of the same files: a numpy structured-dtype reader (with
// numpy code for the voxel rules) and Open3D's tensor reader, which keeps every property.
#include "ambrel_ply_importer.h"
#include "ambrel_test_support.h"

#include <W5Core/ThreadSafeMsgBox.h>

#include <zk_test_support/log_capture.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using ambrel_test::layout_props;
using ambrel_test::make_header;
using ambrel_test::random_records;

namespace {

// The C++ side holds no expected values: the script reads the same PLY file by its own means and
// judges the dump of what the importer delivered. The temporary directory comes from the base
// fixture, so PLY files and dumps lie side by side in it.
class PlyCrossCheckTest : public ambrel_test::ply_file_test
{
protected:
    void SetUp() override
    {
        ply_file_test::SetUp();
        // GTEST_SKIP inside SetUp also keeps the test body from running, so a machine without the
        // interpreter reports these tests as skipped, not failed. The base SetUp has to run before
        // this point.
        if (!QFileInfo::exists(ambrel_test::python_program()))
            GTEST_SKIP() << "no python3 with numpy and Open3D";
    }

    // Reads the file (as a cloud or as a changes map), dumps what the handler got and lets the script
    // compare; the script's output is the failure message.
    void check(const QString& path, std::optional<float> voxel, bool changes = false)
    {
        // A new handler and importer for each call, so the count of one cloud below refers to this
        // read alone.
        ambrel_test::recording_handler handler;
        ambrel::ply_importer importer;
        if (changes)
            importer.import_track_odo_file(path, &handler, voxel);
        else
            importer.read_point_cloud(path, &handler, {}, voxel);
        // The ASSERT macros return from check() only. The calling test carries on with its next
        // file, which is why each message names the path.
        ASSERT_EQ(handler.clouds.size(), 1u) << path.toStdString();
        // The counter is raised before use, giving dump1, dump2 and so on. Two checks of one file,
        // with and without voxels, therefore never write into the same directory.
        const QString dump = dir.filePath(QStringLiteral("dump%1").arg(++dumps));
        ASSERT_TRUE(QDir().mkpath(dump));
        ASSERT_TRUE(ambrel_test::dump_cloud(handler.clouds[0], dump));
        // Nine significant digits are enough to restore a float exactly, so the script merges with
        // the same voxel size as the importer. A plain "-" stands for reading without voxels.
        QStringList args { QStringLiteral("check"), path, dump,
            voxel ? QString::number(*voxel, 'g', 9) : "-" };
        if (changes)
            args << QStringLiteral("changes");
        QString output;
        // Exit code 0 means agreement. The script's output is captured so that a mismatch can be
        // read in the test log.
        EXPECT_EQ(ambrel_test::run_script(QStringLiteral("ply_crosscheck.py"), args, &output), 0)
            << path.toStdString() << " voxel " << (voxel ? *voxel : 0.0f) << "\n"
            << output.toStdString();
    }

    int dumps = 0;
};

} // namespace

TEST_F(PlyCrossCheckTest, EveryLayoutAgreesWithNumpyAndOpen3d)
{
    std::vector<std::pair<QString, bool>> fixtures;
    for (const QString& layout : ambrel_test::layout_names())
        fixtures.push_back({ layout, false });
    fixtures.push_back({ QStringLiteral("xyz_r_t"), true }); // reflectance as char
    // Raised before each file, so the first one uses 101 and no two layouts share their random
    // data.
    std::uint32_t seed = 100;
    for (const auto& [layout, signedReflectance] : fixtures) {
        const auto props = layout_props(layout, signedReflectance);
        // Both variants of xyz_r_t use the same layout name; the "_char" suffix keeps the second
        // from overwriting the first.
        const QString path = write(layout + (signedReflectance ? "_char.ply" : ".ply"),
            make_header("binary_little_endian", props, 3000, { "made by the tests" })
                + random_records(props, 3000, ++seed, true));
        check(path, std::nullopt);
        check(path, 5.0f); // random points in a 100 m cube: many merges per voxel
    }
}

TEST_F(PlyCrossCheckTest, ExtraHeaderLinesAndElementsAfterTheVertices)
{
    const auto props = layout_props("xyz_n_rgb");
    QByteArray bytes = make_header(
        "binary_little_endian", props, 500, { "one", "two" }, { "element camera 2", "property float k" });
    // Puts an obj_info line between the format and the vertex element, where the parser has to
    // step over it.
    bytes.replace("element vertex", "obj_info scanner 7\nelement vertex");
    // The eight trailing bytes are the two camera records of one float each. They follow the 500
    // vertices and must not turn up as points.
    bytes += random_records(props, 500, 77, true) + QByteArray(8, '\x7f');
    check(write("extra.ply", bytes), std::nullopt);
}

TEST_F(PlyCrossCheckTest, ChangesMapAgreesWithNumpy)
{
    const auto props = layout_props("xyz_rgb_d");
    const QString path = write(
        "changes.ply", make_header("binary_little_endian", props, 2000) + random_records(props, 2000, 5));
    // The flag sends the file through import_track_odo_file instead of read_point_cloud and tells
    // the script to apply the matching rules.
    check(path, std::nullopt, true);
    check(path, 4.0f, true);
}

// Files that Open3D reads but the backpack reader refuses by their format.
TEST_F(PlyCrossCheckTest, AsciiAndBigEndianFilesAreRefusedThoughReadable)
{
    zk::test_support::log_capture log;
    const auto props = layout_props("xyz");
    QByteArray big;
    // Six floats make the two xyz records. Reversing the four bytes of each one yields big-endian
    // data on a little-endian host.
    for (float v : { 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f }) {
        char b[4];
        std::memcpy(b, &v, 4);
        std::reverse(b, b + 4);
        big.append(b, 4);
    }
    const struct
    {
        const char* format;
        QByteArray data;
        const char* message;
    } cases[] = {
        { "ascii", "1 2 3\n4 5 6\n", "The Ambrel Point Cloud file \"%1\" is in ASCII format." },
        { "binary_big_endian", big,
            "The Ambrel Point Cloud file \"%1\" is binary with big-endian encoding." },
    };
    for (const auto& c : cases) {
        const QString path
            = write(QString::fromLatin1(c.format) + ".ply", make_header(c.format, props, 2) + c.data);
        // The script goes first to prove that the file itself is readable; the refusal below is
        // then due to its format and not to damaged data.
        QString output;
        ASSERT_EQ(ambrel_test::run_script(
                      QStringLiteral("ply_crosscheck.py"), { QStringLiteral("readable"), path }, &output),
            0);
        EXPECT_TRUE(output.trimmed().endsWith(QLatin1String("2"))) << output.toStdString();

        ambrel_test::recording_handler handler;
        ambrel::ply_importer importer;
        importer.read_point_cloud(path, &handler, {}, std::nullopt);
        // A refused file leaves two log entries, the reason as user_info and the general
        // "Unsupported" text as user_error, and the handler is not called at all.
        EXPECT_EQ(handler.calls, 0);
        const auto texts = log.texts(zk::utils::logging::log_level::user_info);
        const std::string format = QString::fromLatin1(c.message).arg(path).toStdString();
        EXPECT_NE(std::find(texts.begin(), texts.end(), format), texts.end());
        EXPECT_TRUE(log.contains(zk::utils::logging::log_level::user_error,
            QStringLiteral("Unsupported point cloud format for file \"%1\".").arg(path).toStdString()));
    }
}
