/*
 * Checks what the data and index writers leave on disk, both through the library's readers and
 * through a separate walk of the bytes. The usual path is open, append, close, then read:
 * appendFrame returns the offset of the payload it wrote, and that offset goes into the Frame
 * given to the index writer. Other tests force failures with a missing folder, a full device or a
 * lowered file-size limit, and check that count, position and later records stay consistent. A
 * return of 0 from appendFrame means failure, which cannot be mistaken for an offset because the
 * first payload starts at 62.
 */
#include "camera_test_support.hpp"

#include <zk_ambrel_camera_processing/DataFileReader.hpp>
#include <zk_ambrel_camera_processing/DataFileWriter.hpp>
#include <zk_ambrel_camera_processing/IdxFileReader.hpp>
#include <zk_ambrel_camera_processing/IdxFileWriter.hpp>
#include <zk_ambrel_camera_processing/ambrel_time.hpp>

using namespace zk::ambrel_camera_processing;
using namespace camera_test;

namespace {

// The offset stays 0 until appendFrame reports where the payload went; the byte walk and both
// readers are then compared with it.
struct written_frame
{
    qint64 ambrel = 0;
    QByteArray payload;
    qint64 offset = 0;
};

// The fixed seed gives the same frames on every run. Times rise by 33333 to 34332 microseconds per
// frame, and sizes start at 1 because the writer refuses an empty payload.
std::vector<written_frame> make_frames(int n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> size(1, 5000);
    std::vector<written_frame> frames;
    qint64 t = Q_INT64_C(290000000000000); // mid 2024
    for (int i = 0; i < n; ++i) {
        t += 33333 + qint64(rng() % 1000);
        frames.push_back({ t, to_qt(random_bytes(rng, size_t(size(rng)))), 0 });
    }
    return frames;
}

} // namespace

// Frames written by the writers come back unchanged through the readers, and a byte-level walk of
// both files finds exactly the documented layout.
TEST(DataFileWriter, round_trips_through_readers_and_byte_layout)
{
    QTemporaryDir dir;
    const QString dataPath = dir.filePath("track.scamraw");
    const QString indexPath = dir.filePath("track.scamrawIndex");
    std::vector<written_frame> frames = make_frames(40, 7);
    const double offset = 18.0; // the writers subtract it from the stored time, the readers add it back

    {
        DataFileWriter data(dataPath);
        IdxFileWriter index(indexPath);
        ASSERT_TRUE(data.open());
        ASSERT_TRUE(index.open());
        for (auto& f : frames) {
            // Converted with offset 0, so the 18 s are applied once, by the writers below.
            const double unix = ambrelTimeToUnixTime(f.ambrel, 0.0);
            f.offset = data.appendFrame(unix, offset, f.payload);
            ASSERT_GT(f.offset, 0);
            ASSERT_TRUE(index.appendRecord(Frame { unix, f.payload.size(), f.offset }, offset));
        }
        EXPECT_EQ(data.count(), int(frames.size()));
        EXPECT_EQ(index.count(), int(frames.size()));
        // Both files are closed before the walk, so that buffered bytes are on disk when the test
        // reads them by path.
        data.close();
        index.close();
    }

    // Independent walk of the bytes.
    const raw_data_file raw = walk_data_file(read_bytes(dataPath));
    ASSERT_TRUE(raw.magic_ok);
    EXPECT_FALSE(raw.cut);
    ASSERT_EQ(raw.records.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(raw.records[i].sequence, std::int64_t(i));
        // 18 s are 18000000 device microseconds, subtracted on writing.
        EXPECT_EQ(raw.records[i].time, frames[i].ambrel - 18000000);
        EXPECT_EQ(raw.records[i].payload, to_std(frames[i].payload));
        EXPECT_EQ(raw.records[i].payload_offset, frames[i].offset);
    }
    EXPECT_EQ(raw.records.front().payload_offset, 38 + 24);
    const raw_index_file rawIndex = walk_index_file(read_bytes(indexPath));
    ASSERT_TRUE(rawIndex.magic_ok);
    EXPECT_EQ(rawIndex.trailing, 0u);
    EXPECT_EQ(rawIndex.records, expected_index(raw));

    // The library's readers.
    DataFileReader reader(dataPath);
    ASSERT_TRUE(reader.validate());
    // -1 starts at the first record. After that the next header lies right behind the current
    // payload, so the offset plus the size of each frame leads to the next one.
    qint64 recordOffset = -1;
    for (const auto& f : frames) {
        Frame frame;
        QByteArray payload;
        ASSERT_TRUE(reader.readRecord(recordOffset, offset, &frame, &payload));
        // readRecord has already added the 18 s back, so the conversion uses offset 0 and must
        // give the original microsecond.
        EXPECT_EQ(unixTimeToAmbrelTime(frame.time, 0.0), f.ambrel);
        EXPECT_EQ(frame.size, f.payload.size());
        EXPECT_EQ(frame.offset, f.offset);
        EXPECT_EQ(payload, f.payload);
        EXPECT_EQ(reader.readFrame(frame), f.payload);
        recordOffset = frame.offset + frame.size;
    }
    // The offset now equals the file size, where no header is left to read.
    EXPECT_FALSE(reader.readRecord(recordOffset, 0.0, nullptr, nullptr));

    // No rebuild is allowed here, so a reader comes back only if the index written above is
    // accepted as complete.
    std::unique_ptr<IdxFileReader> index(reader.getIndexReader(false));
    ASSERT_TRUE(index);
    for (const auto& f : frames) {
        Frame frame;
        ASSERT_TRUE(index->readRecord(&frame, offset));
        EXPECT_EQ(unixTimeToAmbrelTime(frame.time, 0.0), f.ambrel);
        EXPECT_EQ(frame.offset, f.offset);
        EXPECT_EQ(reader.readFrame(frame), f.payload);
    }
    EXPECT_TRUE(index->atEnd());
}

// The second open comes without a close in between. It must drop both earlier records, set the
// count to 0 and number the next record 0 again, leaving 38 + 24 + 5 = 67 bytes.
TEST(DataFileWriter, reopening_truncates_and_restarts_the_sequence)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a.scamraw");
    DataFileWriter writer(path);
    ASSERT_TRUE(writer.open());
    EXPECT_GT(writer.appendFrame(1.5e9, 0.0, "first"), 0);
    EXPECT_GT(writer.appendFrame(1.5e9, 0.0, "second"), 0);
    ASSERT_TRUE(writer.open());
    EXPECT_EQ(writer.count(), 0);
    EXPECT_EQ(writer.appendFrame(1.5e9, 0.0, "third"), 38 + 24);
    writer.close();
    const raw_data_file raw = walk_data_file(read_bytes(path));
    ASSERT_EQ(raw.records.size(), 1u);
    EXPECT_EQ(raw.records[0].sequence, 0);
    EXPECT_EQ(raw.records[0].payload, "third");
    EXPECT_EQ(read_bytes(path).size(), 38u + 24 + 5);
}

// A record of size 0 ends the file for every reader, so the frames after it would be lost.
TEST(DataFileWriter, refuses_an_empty_payload)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a.scamraw");
    DataFileWriter writer(path);
    ASSERT_TRUE(writer.open());
    // A null array and, on the next line, an empty one that is not null are refused alike, and
    // neither is counted.
    EXPECT_EQ(writer.appendFrame(1.5e9, 0.0, QByteArray()), 0);
    EXPECT_EQ(writer.appendFrame(1.5e9, 0.0, ""), 0);
    EXPECT_EQ(writer.count(), 0);
    EXPECT_GT(writer.appendFrame(1.5e9, 0.0, "x"), 0);
    writer.close();
    EXPECT_EQ(walk_data_file(read_bytes(path)).records.size(), 1u);
}

TEST(DataFileWriter, open_fails_where_the_file_cannot_be_written)
{
    QTemporaryDir dir;
    DataFileWriter missingFolder(dir.filePath("no/such/folder/a.scamraw"));
    EXPECT_FALSE(missingFolder.open());
    IdxFileWriter indexInMissingFolder(dir.filePath("no/such/folder/a.scamrawIndex"));
    EXPECT_FALSE(indexInMissingFolder.open());
    // The device opens but takes no byte: the magic cannot be written.
    DataFileWriter full("/dev/full");
    // Every write to /dev/full fails for lack of space, so open has to notice the failed magic
    // itself; the append after it must fail too.
    EXPECT_FALSE(full.open());
    EXPECT_EQ(full.appendFrame(1.5e9, 0.0, "x"), 0);
}

// Writes past the file-size limit fail as on a full disk: the failed record is overwritten by the
// next append, which keeps its sequence number, and close drops what a failed last append left.
TEST(DataFileWriter, a_failed_append_is_overwritten_and_never_left_behind)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a.scamraw");
    const QByteArray payload(100, 'p');
    DataFileWriter writer(path);
    ASSERT_TRUE(writer.open());
    ASSERT_EQ(writer.appendFrame(1.5e9, 0.0, payload), 62);
    {
        // The limit lasts only for this block; its destructor restores the old one, so the next
        // append can succeed.
        const file_size_limit limit(38 + 124 + 24 + 50); // the second header fits, its payload does not
        EXPECT_EQ(writer.appendFrame(1.6e9, 0.0, payload), 0);
        EXPECT_EQ(writer.count(), 1);
        EXPECT_EQ(writer.pos(), 38 + 124);
    }
    ASSERT_EQ(writer.appendFrame(1.7e9, 0.0, "after"), 38 + 124 + 24);
    EXPECT_EQ(writer.count(), 2);
    {
        // 30 bytes fit past 191: a whole header and 6 payload bytes. No append follows, so close
        // has to cut them off.
        const file_size_limit limit(38 + 124 + 29 + 30);
        EXPECT_EQ(writer.appendFrame(1.8e9, 0.0, payload), 0);
    }
    writer.close();

    const std::string bytes = read_bytes(path);
    // 191 bytes, with nothing left of the last failed append.
    EXPECT_EQ(bytes.size(), 38u + 124 + 29);
    const raw_data_file raw = walk_data_file(bytes);
    ASSERT_EQ(raw.records.size(), 2u);
    EXPECT_EQ(raw.records[1].sequence, 1);
    EXPECT_EQ(raw.records[1].time, unixTimeToAmbrelTime(1.7e9, 0.0));
    EXPECT_EQ(raw.records[1].payload, "after");
}

// An index record written in part must not shift every record after it.
TEST(IdxFileWriter, a_failed_append_keeps_later_records_aligned)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a.scamrawIndex");
    IdxFileWriter writer(path);
    ASSERT_TRUE(writer.open());
    ASSERT_TRUE(writer.appendRecord(Frame { 1.5e9, 10, 62 }, 0.0));
    {
        // Lets half of the second 24-byte record through. Without a step back to 67, the next
        // record would start at 79 and be read out of line.
        const file_size_limit limit(43 + 24 + 12);
        EXPECT_FALSE(writer.appendRecord(Frame { 1.6e9, 20, 96 }, 0.0));
        EXPECT_EQ(writer.count(), 1);
    }
    ASSERT_TRUE(writer.appendRecord(Frame { 1.7e9, 30, 140 }, 0.0));
    writer.close();
    const raw_index_file raw = walk_index_file(read_bytes(path));
    EXPECT_EQ(raw.trailing, 0u);
    ASSERT_EQ(raw.records.size(), 2u);
    // The index stores start and end, not size: 140 + 30 = 170. The extra parentheses keep the
    // macro from splitting the braces at their commas.
    EXPECT_EQ(raw.records[1], (raw_index_record { 140, 170, unixTimeToAmbrelTime(1.7e9, 0.0) }));
    // A payload range that cannot be represented is refused rather than written wrapped around.
    IdxFileWriter again(path);
    ASSERT_TRUE(again.open());
    // 62 plus the largest qint64 has no valid end offset.
    EXPECT_FALSE(again.appendRecord(Frame { 1.5e9, std::numeric_limits<qint64>::max(), 62 }, 0.0));
}

// remove is called while both writers are still open. It must delete the file and also clear the
// count, which otherwise would describe records that are gone.
TEST(DataFileWriter, remove_deletes_the_file_and_resets_the_count)
{
    QTemporaryDir dir;
    const QString dataPath = dir.filePath("a.scamraw");
    DataFileWriter data(dataPath);
    ASSERT_TRUE(data.open());
    ASSERT_GT(data.appendFrame(1.5e9, 0.0, "x"), 0);
    EXPECT_TRUE(data.remove());
    EXPECT_FALSE(QFile::exists(dataPath));
    EXPECT_EQ(data.count(), 0);

    const QString indexPath = dir.filePath("a.scamrawIndex");
    IdxFileWriter index(indexPath);
    ASSERT_TRUE(index.open());
    ASSERT_TRUE(index.appendRecord(Frame { 1.5e9, 1, 62 }, 0.0));
    EXPECT_TRUE(index.remove());
    EXPECT_FALSE(QFile::exists(indexPath));
    EXPECT_EQ(index.count(), 0);
}
