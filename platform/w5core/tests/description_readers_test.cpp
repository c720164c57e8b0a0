/*
 * Runs a table of description readers against entries that are no ordinary readable file, and
 * checks that the reader returns in time, gives no result and logs why. The table wraps unlike
 * calls in one form, a function from a path to whether it was refused, so a single loop covers all
 * pairs of reader and entry.
 */
#include <W5Core/File.h>
#include <W5Core/Flythrough.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PolyLine.h>

#include "log_capture.h"

#include <zk_test_support/hostile_files.hpp>

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using zk::test_support::hostile_entry;

// Takes ownership of the pointer, so an object that a reader makes against expectation is deleted
// and still reported as false.
template <typename T>
bool gives_nothing(T* made)
{
    const std::unique_ptr<T> owned(made);
    return owned == nullptr;
}

} // namespace

// A FIFO, a link to one, a link loop or a file over the reader's limit in place of an item's
// description (or another XML document of a project folder): every reader refuses it at once, and
// the log names the file and says why.
TEST(DescriptionReaders, HostileEntriesAreRefusedAtOnceWithTheReason)
{
    // limit has to be the limit of the reader on that row, as it sets how large the oversized
    // entry must be; with a smaller one the reader could rightly accept the file.
    struct reader_case
    {
        const char* what;
        const char* file;
        qint64 limit;
        std::function<bool(const QString&)> refused;
    };
    const reader_case readers[] = {
        { "an XML document", "settings.xml", W5File::maxDescriptionBytes,
            [](const QString& path) { return W5File::readFileXML(path).isNull(); } },
        { "a description read by its class", "PointClouds/a.rup", PolyLine::maxDescriptionBytes,
            [](const QString& path) { return gives_nothing(ObjectFactory::instance()->createObject(path)); } },
        { "a point cloud description", "PointClouds/b.rup", W5File::maxDescriptionBytes,
            [](const QString& path) { return gives_nothing(UnstructuredPointCloud::load_from_xml_file(path)); } },
        { "a cloud's own description", "PointClouds/c.rup", W5File::maxDescriptionBytes,
            [](const QString& path) {
                // This reader fills an existing cloud and reports by its return value, so there is
                // no pointer to test.
                UnstructuredPointCloud cloud;
                cloud.setFilePath(path);
                return !cloud.loadXML();
            } },
        { "a trajectory", "Trajectories/walk.rtr", W5File::maxDescriptionBytes,
            [](const QString& path) { return gives_nothing(Flythrough::createFromFile(path)); } },
        { "a polyline", "Polylines/edge.rpl", PolyLine::maxDescriptionBytes,
            [](const QString& path) { return gives_nothing(PolyLine::createFromFile(path)); } },
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const reader_case& reader : readers) {
        for (const hostile_entry entry : zk::test_support::hostile_entries) {
            SCOPED_TRACE(std::string(reader.what) + " as " + zk::test_support::name_of(entry));
            const QString path = dir.filePath(QString::fromLatin1(reader.file));
            zk::test_support::make_hostile(path, entry, reader.limit);
            // Capture starts before the reader runs and is new for this pair, so a message from an
            // earlier pair cannot satisfy the check.
            w5test::log_capture seen;
            bool refused = false;
            EXPECT_TRUE(zk::test_support::returns_in_time(path, [&] { refused = reader.refused(path); }))
                << "the reader waited for a writer";
            EXPECT_TRUE(refused);
            bool told = false;
            // Path and reason must stand in the same record; found in two separate ones they do
            // not count.
            for (const auto& record : seen.containing(QDir::toNativeSeparators(path).toStdString()))
                told = told || record.text.find(zk::test_support::reason_of(entry)) != std::string::npos;
            EXPECT_TRUE(told) << "the log names the file and says that it " << zk::test_support::reason_of(entry);
        }
    }
}
