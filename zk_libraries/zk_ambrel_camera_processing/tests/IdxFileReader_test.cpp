/*
 * Checks how a DataFileReader finds, accepts, refuses or rebuilds the index of a data file, and
 * how IdxFileReader reads the records in it. Most tests start from a fixture that writes a data
 * file and works out the correct index from its bytes, then put a good, damaged or missing index
 * beside it and call getIndexReader. With false, that call returns null unless a complete index
 * exists; with true, it may write a new one. An index is a 43-byte magic and records of 24 bytes:
 * payload start, payload end and device time.
 */
#include "camera_test_support.hpp"

#include <zk_ambrel_camera_processing/DataFileReader.hpp>
#include <zk_ambrel_camera_processing/IdxFileReader.hpp>

#include <QtCore/QFileInfo>

#include <cmath>
#include <functional>

using namespace zk::ambrel_camera_processing;
using namespace camera_test;

namespace {

// A data file of `n` records with a few bytes of payload each, and its correct index records.
struct indexed_fixture
{
    // The folder and everything in it go away with the fixture, so readers must not outlive it.
    // The constructor uses it for both paths.
    QTemporaryDir dir;
    QString dataPath;
    QString indexPath;
    std::vector<raw_index_record> index;

    explicit indexed_fixture(int n, const QString& name = QStringLiteral("track.scamraw"))
    {
        dataPath = dir.filePath(name);
        // completeBaseName drops only the last suffix, so track.v2.scamraw gives
        // track.v2.scamrawIndex.
        indexPath = dir.filePath(QFileInfo(name).completeBaseName() + ".scamrawIndex");
        // Lengths 3, 4, 5 and so on, with times one second apart, make every record different, so
        // a swapped, missing or repeated one shows up. The first payloads lie at 62 to 65 and 89
        // to 93.
        std::vector<std::pair<std::int64_t, std::string>> frames;
        for (int i = 0; i < n; ++i)
            frames.push_back({ 1000000LL * (i + 1), std::string(size_t(3 + i), char('a' + i)) });
        write_bytes(dataPath, data_file_bytes(frames));
        // Only computed, not written: there is no index file until a test or a rebuild makes one.
        index = expected_index(walk_data_file(read_bytes(dataPath)));
    }

    // Turns frames back into raw records so that they can be compared exactly with the expected
    // index. Rounding is needed because the time passes through a double: 1420066801.0 s becomes
    // 1000000 again. It stops at the first failed read, so a bad record gives a shorter list.
    std::vector<raw_index_record> records_read(IdxFileReader& reader) const
    {
        std::vector<raw_index_record> out;
        Frame f;
        while (!reader.atEnd() && reader.readRecord(&f, 0.0))
            out.push_back({ f.offset, f.offset + f.size, qint64(std::llround(f.time * 1e6)) - epoch_us });
        return out;
    }
};

} // namespace

TEST(IdxFileReader, missing_index_is_rebuilt_beside_the_data_file_only_when_asked)
{
    // The index takes everything before the last dot of the data file's name.
    indexed_fixture f(5, QStringLiteral("track.v2.scamraw"));
    DataFileReader reader(f.dataPath);
    // Without permission to rebuild, the call returns null and leaves no file behind.
    EXPECT_EQ(reader.getIndexReader(false), nullptr);
    EXPECT_FALSE(QFile::exists(f.indexPath));

    std::unique_ptr<IdxFileReader> index(reader.getIndexReader(true));
    ASSERT_TRUE(index);
    EXPECT_TRUE(f.indexPath.endsWith("track.v2.scamrawIndex"));
    EXPECT_EQ(index->fileName(), f.indexPath);
    // The reader comes back placed just after the magic, ready for its first record.
    EXPECT_EQ(index->pos(), 43);
    EXPECT_EQ(walk_index_file(read_bytes(f.indexPath)).records, f.index);
    EXPECT_EQ(f.records_read(*index), f.index);
}

// The explicit path replaces the default name for the rebuild as well, so nothing may appear
// beside the data file.
TEST(IdxFileReader, an_index_given_by_path_is_used_and_rebuilt_there)
{
    indexed_fixture f(3);
    const QString elsewhere = f.dir.filePath("other.idx");
    DataFileReader reader(f.dataPath);
    std::unique_ptr<IdxFileReader> index(reader.getIndexReader(true, elsewhere));
    ASSERT_TRUE(index);
    EXPECT_EQ(f.records_read(*index), f.index);
    EXPECT_TRUE(QFile::exists(elsewhere));
    EXPECT_FALSE(QFile::exists(f.indexPath));
}

// A complete index is trusted: it is read as it stands, not rebuilt.
TEST(IdxFileReader, a_complete_index_is_read_as_it_stands)
{
    indexed_fixture f(4);
    std::vector<raw_index_record> marked = f.index;
    for (auto& r : marked)
        r.time = 42; // the data file says otherwise: a rebuild would show
    // Payload ranges are correct and only the times differ from the data file, which does not make
    // the index incomplete.
    write_bytes(f.indexPath, index_file_bytes(marked));
    DataFileReader reader(f.dataPath);
    std::unique_ptr<IdxFileReader> index(reader.getIndexReader(true));
    ASSERT_TRUE(index);
    EXPECT_EQ(f.records_read(*index), marked);
}

// An index written by a run that did not finish, or left by another data file of the same name,
// would lose frames or point past the data: it is rebuilt, or refused when no rebuild is asked for.
TEST(IdxFileReader, incomplete_or_stale_index_is_rebuilt)
{
    // `make` receives the six correct records and returns the complete bytes of a damaged index
    // file.
    struct Case
    {
        const char* name;
        std::function<std::string(const std::vector<raw_index_record>&)> make;
    };
    const std::vector<Case> cases {
        { "wrong magic", [](const auto& idx) { return "X" + index_file_bytes(idx).substr(1); } },
        { "magic cut short", [](const auto&) { return index_magic.substr(0, 20); } },
        { "cut inside a record",
            [](const auto& idx) { return index_file_bytes(idx).substr(0, 43 + 24 * 2 + 11); } },
        { "cut at a record boundary",
            [](const auto& idx) {
                // Magic and alignment are fine here, with 3 of 6 records present, so only a
                // comparison with the data file shows the loss.
                return index_file_bytes({ idx.begin(), idx.begin() + 3 });
            } },
        { "magic only", [](const auto&) { return index_magic; } },
        { "from a longer file",
            [](const auto& idx) {
                auto longer = idx;
                // The data file is 38 + 6 * 24 + 33 = 215 bytes long, so this range lies far past
                // its end.
                longer.push_back({ 5000, 5010, 1 });
                return index_file_bytes(longer);
            } },
        { "a record missing",
            [](const auto& idx) {
                auto fewer = idx;
                // Leaves a gap in the middle while the last record still ends where the data file
                // ends; checking the end alone would miss it.
                fewer.erase(fewer.begin() + 2);
                return index_file_bytes(fewer);
            } },
        { "a record listed twice",
            [](const auto& idx) {
                auto twice = idx;
                // The number of records stays right, but the fourth frame can no longer be
                // reached.
                twice[3] = twice[2];
                return index_file_bytes(twice);
            } },
        { "a record zeroed",
            [](const auto& idx) {
                auto zeroed = idx;
                zeroed[1] = { 0, 0, 0 };
                return index_file_bytes(zeroed);
            } },
        { "two records swapped",
            [](const auto& idx) {
                auto swapped = idx;
                // Both ranges are real payloads and the last record is unchanged; only the order
                // is wrong.
                std::swap(swapped[0], swapped[4]);
                return index_file_bytes(swapped);
            } },
        { "a payload end moved",
            [](const auto& idx) {
                auto moved = idx;
                // The last record now ends at 214, one byte before the end of the data file.
                moved[5].end -= 1;
                return index_file_bytes(moved);
            } },
        { "a record pointing into a payload",
            [](const auto& idx) {
                auto inside = idx;
                // The end stays right, but 24 bytes before the new start there is no record
                // header.
                inside[2].start += 1;
                return index_file_bytes(inside);
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case, because the rebuild replaces the damaged index.
        indexed_fixture f(6);
        write_bytes(f.indexPath, c.make(f.index));
        DataFileReader reader(f.dataPath);
        // Refusal is checked first: once the rebuild below has run, the index would be accepted.
        EXPECT_EQ(reader.getIndexReader(false), nullptr);
        std::unique_ptr<IdxFileReader> index(reader.getIndexReader(true));
        ASSERT_TRUE(index);
        EXPECT_EQ(f.records_read(*index), f.index);
        EXPECT_EQ(walk_index_file(read_bytes(f.indexPath)).trailing, 0u);
    }
}

TEST(IdxFileReader, no_rebuild_from_a_file_that_is_not_camera_data)
{
    indexed_fixture f(2);
    std::string bytes = read_bytes(f.dataPath);
    bytes[0] = 'x';
    write_bytes(f.dataPath, bytes);
    DataFileReader reader(f.dataPath);
    EXPECT_EQ(reader.getIndexReader(true), nullptr);
    // The fixture wrote no index, so a file here could only come from a rebuild that started
    // before the magic was checked.
    EXPECT_FALSE(QFile::exists(f.indexPath));
}

TEST(IdxFileReader, invalid_records_fail_and_leave_the_frame_untouched)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("i.scamrawIndex");
    // One good record, then four bad ones: start 0, an empty range, an end before its start, and a
    // negative start. The 5 bytes at the end are too few for a record.
    write_bytes(path,
        index_file_bytes({ { 62, 70, 2000000 }, { 0, 10, 1 }, { 90, 90, 1 }, { 95, 94, 1 }, { -5, 10, 1 } })
            + "short");
    IdxFileReader reader(path);
    ASSERT_TRUE(reader.validate());
    Frame frame;
    ASSERT_TRUE(reader.readRecord(&frame, 0.5));
    EXPECT_EQ(frame.offset, 62);
    EXPECT_EQ(frame.size, 8);
    // 2000000 microseconds after the epoch, plus the 0.5 s offset.
    EXPECT_DOUBLE_EQ(frame.time, 1420066802.5);
    // Five reads: the four bad records and the short tail. Each failure must still move forward,
    // or the reader would not be at the end afterwards.
    for (int i = 0; i < 5; ++i) {
        Frame untouched { 7.0, 7, 7 };
        EXPECT_FALSE(reader.readRecord(&untouched, 0.0)) << "record " << i + 1;
        EXPECT_EQ(untouched.offset, 7);
        EXPECT_EQ(untouched.size, 7);
    }
    EXPECT_TRUE(reader.atEnd());
}

TEST(IdxFileReader, validate_checks_the_magic_once_per_opening)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("i.scamrawIndex");
    write_bytes(path, index_file_bytes({ { 62, 70, 1 } }));
    IdxFileReader reader(path);
    ASSERT_TRUE(reader.open());
    EXPECT_EQ(reader.pos(), 43);
    ASSERT_TRUE(reader.validate());
    // Longer than the 43-byte magic, so the failure after close comes from the content and not
    // from a short read.
    write_bytes(path, "not an index at all, but long enough to read a magic from");
    EXPECT_TRUE(reader.validate());
    reader.close();
    EXPECT_FALSE(reader.validate());
}
