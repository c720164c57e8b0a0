// Camera data and index files: a bundle of "track.scamraw" and, when present, "track.scamrawIndex".
// The data file is validated and walked, its index opened (and rebuilt when it does not hold) and
// every frame the index lists is read.
#include <zk_ambrel_camera_processing/DataFileReader.hpp>
#include <zk_ambrel_camera_processing/DataFileWriter.hpp>
#include <zk_ambrel_camera_processing/IdxFileReader.hpp>
#include <zk_ambrel_camera_processing/IdxFileWriter.hpp>
#include <zk_fuzz/fuzz_support.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace zk::ambrel_camera_processing;

namespace {

QString camera_fuzz_path(const std::filesystem::path& folder, const char* name)
{
    return QString::fromStdString((folder / name).string());
}

// Frames written by the project's writers; the index beside them, or none (a rebuild), or one of
// another file.
void write_camera_seeds(const std::filesystem::path& seeds)
{
    const auto folder = zk::fuzz::scratch_folder();
    const QString data = camera_fuzz_path(folder, "track.scamraw");
    const QString index = camera_fuzz_path(folder, "track.scamrawIndex");
    {
        DataFileWriter writer(data);
        IdxFileWriter indexWriter(index);
        if (!writer.open() || !indexWriter.open())
            std::exit(1);
        for (int i = 0; i < 4; ++i) {
            const QByteArray payload(20 + 7 * i, char('a' + i));
            const double time = 1.7e9 + 0.04 * i;
            const qint64 offset = writer.appendFrame(time, 0.0, payload);
            indexWriter.appendRecord(Frame { time, payload.size(), offset }, 0.0);
        }
    }
    const auto files = zk::fuzz::files_of(folder);
    zk::fuzz::write_seed(seeds, "with_index", zk::fuzz::write_bundle(files));
    zk::fuzz::write_seed(seeds, "data_only", zk::fuzz::write_bundle({ files.front() }));
    auto shorter = files;
    shorter.back().bytes.resize(shorter.back().bytes.size() - 24);
    zk::fuzz::write_seed(seeds, "index_short", zk::fuzz::write_bundle(shorter));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_camera_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const auto folder = zk::fuzz::unpack(zk::fuzz::read_bundle(bytes, size));
    DataFileReader data(camera_fuzz_path(folder, "track.scamraw"));
    if (!data.validate())
        return 0;
    Frame frame;
    QByteArray payload;
    qint64 at = -1;
    for (int i = 0; i < 64 && data.readRecord(at, 0.5, &frame, &payload); ++i)
        at = frame.offset + frame.size;
    std::unique_ptr<IdxFileReader> index(data.getIndexReader(true));
    if (!index)
        return 0;
    for (int i = 0; i < 64 && !index->atEnd() && index->readRecord(&frame, 0.0); ++i)
        (void)data.readFrame(frame);
    return 0;
}
