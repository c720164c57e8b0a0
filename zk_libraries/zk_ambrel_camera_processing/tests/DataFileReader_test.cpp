/*
 * Exercises the reading of raw camera data files, which are built here byte by byte so that the
 * library's writers play no part. Each test puts a file into a temporary folder, opens a
 * DataFileReader on it and checks offsets, payload ranges and return values. The damage test also
 * asks getIndexReader for a rebuilt index and counts its records. The expected numbers rest on one
 * layout: a 38-byte magic, then records made of a 24-byte header (sequence, time and size, 8 bytes
 * each) and the payload.
 */
#include "camera_test_support.hpp"

#include <zk_ambrel_camera_processing/DataFileReader.hpp>
#include <zk_ambrel_camera_processing/IdxFileReader.hpp>

using namespace zk::ambrel_camera_processing;
using namespace camera_test;

namespace {

// Works on a copy, so the shared magic constant stays intact for the other rows; `at` must lie
// inside the string.
std::string with_byte(std::string s, size_t at, char c)
{
    s[at] = c;
    return s;
}

// One row of the damage table. The expectations are separate because a file can pass one check and
// fail another, such as a good magic followed by a broken record.
struct damaged_case
{
    const char* name;
    std::string bytes;
    bool valid; // validate()
    int indexed; // records in the rebuilt index, -1: no index can be made
    bool firstReadsPayload; // readRecord(-1, ..., payload) succeeds
    bool firstHeaderReadable; // readRecord(-1) header-only check succeeds
};

} // namespace

// Damaged data files give false or null results and never a crash, a hang or a huge allocation.
TEST(DataFileReader, damaged_files_give_error_results)
{
    // 28 bytes: a 24-byte header and 4 of payload. The size field fills bytes 16 to 23, which is
    // where the negative-size row patches it.
    const std::string good = record_bytes(0, 5, "jpeg");
    const std::int64_t huge = 1500000000; // fits a QByteArray, but not in the address-space limit below
    // A record is indexed when its header is whole and its size is positive and fits the type,
    // even if its payload runs past the end of the file: the last row keeps 3 of 6 payload bytes
    // and still expects 2 records. A size of max - 10 is left out, because adding it to the
    // payload offset 90 would overflow.
    const std::vector<damaged_case> cases {
        { "empty file", "", false, -1, false, false },
        { "magic cut short", data_magic.substr(0, 37), false, -1, false, false },
        { "first magic byte wrong", with_byte(data_magic, 0, 'k'), false, -1, false, false },
        { "version byte wrong", with_byte(data_magic, 34, '2'), false, -1, false, false },
        // Records are read without a look at the magic; only the index rebuild insists on it.
        { "no final line feed", with_byte(data_magic, 37, ' ') + good, false, -1, true, true },
        { "magic only", data_magic, true, 0, false, false },
        { "header cut short", data_magic + good.substr(0, 10), true, 0, false, false },
        { "payload size negative", data_magic + record_bytes(0, 5, "").replace(16, 8, le64(-7)) + good, true,
            0, false, false },
        { "payload size zero ends the walk", data_magic + good + record_bytes(1, 6, "") + good, true, 1, true,
            true },
        { "payload larger than the file", data_magic + le64(0) + le64(5) + le64(huge) + "abc", true, 1, false,
            true },
        { "payload size near the type's limit",
            data_magic + good + le64(1) + le64(5) + le64(std::numeric_limits<std::int64_t>::max() - 10)
                + "abc",
            true, 1, true, true },
        { "last payload cut short", data_magic + good + record_bytes(1, 6, "abcdef").substr(0, 27), true, 2,
            true, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("d.scamraw");
        write_bytes(path, c.bytes);

        DataFileReader reader(path);
        EXPECT_EQ(reader.validate(), c.valid);
        {
            // A size field that asked for its bytes up front would fail here with std::bad_alloc.
            const address_space_limit limit(rlim_t(256) << 20);
            Frame frame;
            QByteArray payload;
            EXPECT_EQ(reader.readRecord(-1, 0.0, &frame, &payload), c.firstReadsPayload);
            // Only the row with the 1500000000-byte size gets here: its header is whole, but just
            // 3 payload bytes follow.
            if (c.firstHeaderReadable && !c.firstReadsPayload) {
                EXPECT_TRUE(payload.isNull());
                EXPECT_TRUE(reader.readFrame(frame).isNull());
            }
            EXPECT_EQ(reader.readRecord(-1, 0.0, nullptr, nullptr), c.firstHeaderReadable);
        }

        // The caller owns the returned reader. The address-space limit ended with the block above,
        // so the rebuild runs without it.
        std::unique_ptr<IdxFileReader> index(reader.getIndexReader(true));
        const QString indexPath = dir.filePath("d.scamrawIndex");
        if (c.indexed < 0) {
            EXPECT_FALSE(index);
            EXPECT_FALSE(QFile::exists(indexPath)) << "no index is built from a file that is not camera data";
            continue;
        }
        ASSERT_TRUE(index);
        const raw_index_file raw = walk_index_file(read_bytes(indexPath));
        EXPECT_EQ(int(raw.records.size()), c.indexed);
        EXPECT_EQ(raw.trailing, 0u);
        int read = 0;
        Frame frame;
        while (!index->atEnd() && index->readRecord(&frame, 0.0))
            ++read;
        EXPECT_EQ(read, c.indexed);
        // The loop also stops on a failed read, so this tells reaching the end from stopping at a
        // bad record.
        EXPECT_TRUE(index->atEnd());
    }
}

// Follows two records by their offsets: the first header starts at 38 and its payload fills 62 to
// 66, so the second header starts at 67 and its payload at 91.
TEST(DataFileReader, read_record_offsets)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("d.scamraw");
    write_bytes(path, data_file_bytes({ { 1000000, "first" }, { 2000000, "second" } }));
    DataFileReader reader(path);
    ASSERT_TRUE(reader.open());
    EXPECT_EQ(reader.pos(), 38);

    Frame frame;
    QByteArray payload;
    // 37 and 0 lie inside the magic and are refused, while a negative offset, like the -5 below,
    // means the first record.
    EXPECT_FALSE(reader.readRecord(37, 0.0, &frame, &payload));
    EXPECT_FALSE(reader.readRecord(0, 0.0, &frame, &payload));

    ASSERT_TRUE(reader.readRecord(-5, 0.25, &frame, &payload));
    EXPECT_EQ(payload, "first");
    EXPECT_EQ(frame.offset, 62);
    EXPECT_EQ(frame.size, 5);
    // 1000000 device microseconds are 1 s after the epoch at 1420066800, and the offset adds 0.25
    // s.
    EXPECT_DOUBLE_EQ(frame.time, 1420066801.25);

    // Header only: the position is just past the header.
    const qint64 second = frame.offset + frame.size;
    ASSERT_TRUE(reader.readRecord(second, 0.0, nullptr, nullptr));
    EXPECT_EQ(reader.pos(), second + 24);
    Frame onlyFrame;
    ASSERT_TRUE(reader.readRecord(second, 0.0, &onlyFrame, nullptr));
    EXPECT_EQ(onlyFrame.offset, second + 24);
    EXPECT_EQ(DataFileReader::frameOffsetToRecordOffset(onlyFrame.offset), second);
    EXPECT_EQ(DataFileReader::recordOffsetToFrameOffset(second), onlyFrame.offset);
    // These 6 bytes run from 91 to the end of the file at 97, so the 7 bytes asked for next
    // overrun it by one.
    EXPECT_EQ(reader.readFrame(onlyFrame), "second");

    // Ranges that are not in the file.
    EXPECT_TRUE(reader.readFrame(Frame { 0.0, 7, onlyFrame.offset }).isNull());
    EXPECT_TRUE(reader.readFrame(Frame { 0.0, 0, onlyFrame.offset }).isNull());
    EXPECT_TRUE(reader.readFrame(Frame { 0.0, -1, onlyFrame.offset }).isNull());
    EXPECT_TRUE(reader.readFrame(Frame { 0.0, 1, -1 }).isNull());
    EXPECT_TRUE(reader.readFrame(Frame { 0.0, 1, 1 << 30 }).isNull());
}

// validate opens the file by itself and leaves the position at the first record. The result is
// kept with the open file, so the second call passes although the bytes on disk no longer would;
// close discards it.
TEST(DataFileReader, validate_reads_the_magic_once_per_opening)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("d.scamraw");
    write_bytes(path, data_file_bytes({ { 1, "x" } }));
    DataFileReader reader(path);
    ASSERT_TRUE(reader.validate());
    EXPECT_EQ(reader.pos(), 38);

    // Damage the magic behind the reader's back: a validated reader does not look again ...
    write_bytes(path, with_byte(data_file_bytes({ { 1, "x" } }), 3, '?'));
    EXPECT_TRUE(reader.validate());
    // ... until it is closed.
    reader.close();
    EXPECT_FALSE(reader.validate());
    EXPECT_FALSE(DataFileReader(dir.filePath("missing.scamraw")).validate());
}
