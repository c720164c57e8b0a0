/*
 * These tests run the whole multithreaded filter job on camera files built in a temporary folder
 * and check what it leaves on disk. A frame_plan records for each input frame whether it decodes,
 * is solid or repeats the frame before it, and from those flags works out which frames must
 * survive. job_files writes the plan as an input file, starts the job and reads the output and its
 * index back byte by byte. Time stamps link the two ends, because each input frame gets its own
 * and the output keeps it. Other tests cover progress, cancelling, warping, failure codes and
 * damaged or stale index files.
 */
#include "camera_test_support.hpp"

#include <zk_ambrel_camera_processing/DataFileReader.hpp>
#include <zk_ambrel_camera_processing/IdxFileReader.hpp>
#include <zk_ambrel_camera_processing/filter_scamraw_multithread.hpp>

#include <QtCore/QDir>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>

using namespace zk::ambrel_camera_processing;
using namespace camera_test;

namespace {

// Keeps the reported percentages in order, and can ask for cancellation from inside a progress
// call, so that a test decides at which report the job is told to stop.
class recording_observer : public progress_observer_base
{
public:
    void progress(int percent) override
    {
        seen.push_back(percent);
        // The match is exact, so cancel_at must be a percentage the run really reports. With 250
        // frames in batches of 100 these are 25, 50, 75 and 100; a value of 30 would never cancel.
        if (percent == cancel_at)
            cancel_requested = true;
    }
    std::vector<int> seen;
    // No report equals -1, so by default the observer only records.
    int cancel_at = -1;
};

// One input frame and what is known about it by construction.
struct planned_frame
{
    std::string payload;
    bool decodes = true;
    // Set by whoever builds the plan, not measured from the image; a wrong flag makes
    // expected_kept wrong.
    bool solid = false;
    bool repeats_previous = false; // the frame before it decodes to the same image
};

// Builds the input sequence and predicts the result from the flags alone, without calling the
// filters under test.
struct frame_plan
{
    std::vector<planned_frame> frames;

    // Marks the frame as no repeat without looking at the one before it. To place the same image
    // twice in a row use repeat or copy_of, which set the flag.
    void add(const QByteArray& payload, bool solid = false)
    {
        frames.push_back({ to_std(payload), true, solid, false });
    }
    // Appends copies of the last frame, so the plan must already hold one. Every copy in a run
    // counts as a repeat, because its predecessor is the same image.
    void repeat(size_t times = 1)
    {
        for (size_t i = 0; i < times; ++i) {
            planned_frame f = frames.back();
            // A copy of an undecodable frame has no image to compare, so it is no repeat; it is
            // dropped for not decoding anyway.
            f.repeats_previous = f.decodes;
            frames.push_back(f);
        }
    }
    void garbage(std::mt19937& rng) { frames.push_back({ random_bytes(rng, 300), false, false, false }); }
    // A copy of an earlier frame: a repeat only of the frame right before it.
    void copy_of(size_t index)
    {
        planned_frame f = frames[index];
        // Replaces the flag copied from the earlier frame, which described that frame's own
        // predecessor. In the sequence A B A the last A is compared with B and so is not a repeat.
        f.repeats_previous = frames.back().decodes && frames.back().payload == f.payload;
        frames.push_back(f);
    }

    // Returns the input positions that must appear in the output, in ascending order. Undecodable
    // frames are dropped whatever the switches say, while the solid and repeat flags count only
    // when their own filter is on.
    std::vector<size_t> expected_kept(bool solid, bool duplicate) const
    {
        std::vector<size_t> kept;
        for (size_t i = 0; i < frames.size(); ++i) {
            const planned_frame& f = frames[i];
            // For the solid frame 70 and its repeat 71: with only the duplicate filter on, 70
            // stays and 71 goes; with the solid filter on, both go; with both filters off, both
            // stay.
            if (f.decodes && !(solid && f.solid) && !(duplicate && f.repeats_previous))
                kept.push_back(i);
        }
        return kept;
    }
};

QByteArray noise_jpeg(std::uint32_t seed, bool grey = false)
{
    QImage img = noise_image(192, 108, seed);
    if (grey)
        img = img.convertToFormat(QImage::Format_Grayscale8);
    return encode(img);
}

QByteArray solid_jpeg(QRgb colour, bool grey = false)
{
    return encode(uniform_image(192, 108, colour, grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32));
}

// 300 frames: textured colour and greyscale frames, solid frames, runs of repeats (some across the
// boundaries of batches of 64 and 128), frames that do not decode, and copies of older frames.
frame_plan three_hundred_frames()
{
    // The fixed seed gives the same undecodable bytes on each run.
    std::mt19937 rng(300);
    frame_plan p;
    std::uint32_t seed = 1;
    // Each call takes the next seed, so neighbouring textured frames differ and only repeat or
    // copy_of creates duplicates.
    auto normal = [&](bool grey = false) { p.add(noise_jpeg(seed++, grey)); };
    auto solid = [&](QRgb c, bool grey = false) { p.add(solid_jpeg(c, grey), true); };
    while (p.frames.size() < 300) {
        const size_t i = p.frames.size();
        // The case label is the position of the next frame, and one case may append several. Case
        // 20 adds 20 to 22, so the next pass sees 23. A label inside such a run would be passed
        // over silently, so check the following labels when changing a length.
        switch (i) {
        case 10:
            solid(qRgb(0, 0, 0));
            break;
        case 11:
            solid(qRgb(240, 240, 240));
            break;
        case 12:
            solid(qRgb(120, 60, 200));
            break;
        case 13:
            solid(qRgb(60, 60, 60), true);
            break;
        case 20:
            p.repeat(3);
            break; // 20-22 repeat 19
        case 30:
            p.garbage(rng);
            break;
        case 31:
            p.copy_of(29);
            break; // after an undecodable frame: nothing to compare with
        case 32:
            p.repeat();
            break;
        case 40:
            // Fills positions 40 to 44 in one pass, so the next label reached is 45. The first
            // test relies on frame 41 being one of these greyscale frames.
            for (int k = 0; k < 5; ++k)
                normal(true);
            break;
        case 45:
            p.repeat();
            break; // a greyscale repeat
        case 63:
            p.repeat(4);
            break; // 63-66 repeat 62, across the boundary at 64
        case 70:
            solid(qRgb(200, 10, 10));
            break;
        case 71:
            p.repeat();
            break; // a solid repeat
        case 80:
            normal();
            break;
        case 81:
            normal();
            break;
        case 82:
            p.copy_of(80);
            break; // A B A: not a repeat of its predecessor
        case 127:
            p.repeat(2);
            break; // 127, 128 repeat 126, across the boundary at 128
        case 150:
            p.garbage(rng);
            break;
        case 151:
            p.garbage(rng);
            break;
        case 200:
            p.repeat(10);
            break; // a run of ten copies of 199
        case 260:
            solid(qRgb(10, 200, 10));
            break;
        case 261:
            p.repeat();
            break;
        case 262:
            // Frames 260 and 261 are solid, so with the solid filter on the last frame kept before
            // this one is 259, with the same image. Frame 262 must still be kept: the comparison
            // is with the preceding input frame, not with the last one written.
            p.copy_of(259);
            break; // compared with the solid frame before it
        case 299:
            p.repeat();
            break;
        default:
            normal();
            break;
        }
    }
    // Changes nothing as the cases stand, since position 299 adds a single frame; it would trim a
    // last case that appended more.
    p.frames.resize(300);
    return p;
}

// Holds the paths and time stamps of one job. Call write_input before run, and before anything
// that reads the input file or uses times.
struct job_files
{
    // Must stay the first member: the paths below are initialised from it, and members are
    // initialised in the order of declaration. Its destructor removes the folder with everything
    // in it.
    QTemporaryDir dir;
    QString input = dir.filePath("camera.scamraw");
    QString output = dir.filePath("out/camera_filtered.scamraw");
    QString outputFolder = dir.filePath("out");
    QString warpMap = dir.filePath("camera.warpmap");
    std::vector<std::int64_t> times;

    // The job does not create the output folder; a missing one is an error, as the failure cases
    // check.
    job_files() { QDir(dir.path()).mkdir("out"); }

    void write_input(const frame_plan& plan)
    {
        std::mt19937 rng(1);
        std::int64_t t = 300000000000000LL;
        std::vector<std::pair<std::int64_t, std::string>> records;
        times.clear();
        for (const auto& f : plan.frames) {
            // Steps of 33000 to 33999 keep the times strictly increasing and therefore unique,
            // which lets indices_of recognise an input frame by its time alone. The start value
            // needs 64 bits.
            t += 33000 + std::int64_t(rng() % 1000);
            times.push_back(t);
            records.push_back({ t, f.payload });
        }
        write_bytes(input, data_file_bytes(records));
    }

    // The index name is the data file's name with its last extension replaced. That is why an
    // output called camera.filtered would collide with the index of camera.scamraw, one of the
    // failure cases below.
    QString output_index() const { return dir.filePath("out/camera_filtered.scamrawIndex"); }
    QString flags_file() const { return dir.filePath("out/filter_flags_scamraw.json"); }

    // Uses the paths as they stand at the call, so a test can redirect output, outputFolder or
    // warpMap beforehand. A null observer is allowed.
    error_codes run(bool solid, bool duplicate, bool warping, progress_observer_base* observer, int batchSize,
        bool writeFlags = false)
    {
        return filter_scamraw_multithread(input, output, outputFolder, solid, duplicate, warping,
            warpMap.toStdString(), observer, batchSize, writeFlags);
    }

    // The output read byte by byte; its index must describe it exactly.
    raw_data_file read_output() const
    {
        const raw_data_file out = walk_data_file(read_bytes(output));
        EXPECT_TRUE(out.magic_ok);
        EXPECT_FALSE(out.cut);
        EXPECT_EQ(walk_data_file(read_bytes(output)).records.size(), out.records.size());
        const raw_index_file index = walk_index_file(read_bytes(output_index()));
        EXPECT_TRUE(index.magic_ok);
        EXPECT_EQ(index.trailing, 0u);
        // The expected index is worked out from the output bytes just read, so an index left from
        // another file, or one with a wrong offset, fails here.
        EXPECT_EQ(index.records, expected_index(out));
        return out;
    }

    // Compares payloads byte for byte, so it suits only runs without warping, which re-encodes the
    // frames. Sequence numbers must restart at 0 without gaps, while times stay those of the
    // input.
    void expect_kept(const frame_plan& plan, const std::vector<size_t>& kept) const
    {
        const raw_data_file out = read_output();
        // Stops here on a count mismatch, since the loop would otherwise read past the end of the
        // records. It leaves only this helper; the calling test goes on.
        ASSERT_EQ(out.records.size(), kept.size());
        for (size_t k = 0; k < kept.size(); ++k) {
            EXPECT_EQ(out.records[k].sequence, std::int64_t(k));
            EXPECT_EQ(out.records[k].time, times[kept[k]]) << "output frame " << k << " is input " << kept[k];
            // Comparing inside EXPECT_TRUE keeps the binary payload out of the failure message.
            EXPECT_TRUE(out.records[k].payload == plan.frames[kept[k]].payload)
                << "output frame " << k << " is input " << kept[k];
        }
    }
};

// Translates output records to input positions by their time. A time that is not in the input
// yields times.size(), a position no expected list contains, so the comparison fails.
std::vector<size_t> indices_of(const raw_data_file& out, const std::vector<std::int64_t>& times)
{
    std::vector<size_t> found;
    for (const auto& r : out.records)
        found.push_back(size_t(std::find(times.begin(), times.end(), r.time) - times.begin()));
    return found;
}

} // namespace

TEST(filter_scamraw_multithread, keeps_exactly_the_frames_that_pass_for_every_switch_and_batch_size)
{
    const frame_plan plan = three_hundred_frames();
    ASSERT_EQ(plan.frames.size(), 300u);
    ASSERT_EQ(QImage::fromData(to_qt(plan.frames[41].payload)).format(), QImage::Format_Grayscale8);
    job_files files;
    files.write_input(plan);

    struct Case
    {
        bool solid, duplicate;
        int batch;
    };
    // All cases run on the same files, so every run after the first meets an existing output and
    // an existing input index. Batch sizes 300 and 1000 put everything in one batch, 1 gives each
    // frame its own, and 7 leaves a short last batch.
    for (const Case& c : { Case { true, true, 64 }, Case { true, false, 64 }, Case { false, true, 64 },
             Case { false, false, 64 }, Case { true, true, 1 }, Case { true, true, 300 },
             Case { true, true, 1000 }, Case { true, true, 7 } }) {
        SCOPED_TRACE(testing::Message()
            << "solid " << c.solid << " duplicate " << c.duplicate << " batch " << c.batch);
        recording_observer observer;
        ASSERT_EQ(files.run(c.solid, c.duplicate, false, &observer, c.batch, true), error_codes::success);
        const std::vector<size_t> kept = plan.expected_kept(c.solid, c.duplicate);
        EXPECT_EQ(indices_of(files.read_output(), files.times), kept);
        files.expect_kept(plan, kept);

        // Rounds up: size 64 gives 363 / 64 = 5 batches, size 7 gives 306 / 7 = 43, size 1000
        // gives 1. One report per batch and a closing 100 make batches + 1 reports.
        const int batches = (300 + c.batch - 1) / c.batch;
        ASSERT_EQ(observer.seen.size(), size_t(batches + 1));
        EXPECT_EQ(observer.seen.back(), 100);
        EXPECT_TRUE(std::is_sorted(observer.seen.begin(), observer.seen.end()));
        // The report for the last batch stays below 100, which is kept for the end of the whole
        // job.
        EXPECT_LT(observer.seen[size_t(batches - 1)], 100);

        const std::string flags = read_bytes(files.flags_file());
        // The text is compared exactly, so key order, indentation and the final newline all count.
        EXPECT_EQ(flags,
            std::string("{\n    \"duplicate\": ") + (c.duplicate ? "true" : "false")
                + ",\n    \"solid\": " + (c.solid ? "true" : "false") + ",\n    \"warping\": false\n}\n");
    }
    // The input's index was made beside it on the first run.
    EXPECT_EQ(walk_index_file(read_bytes(files.dir.filePath("camera.scamrawIndex"))).records,
        expected_index(walk_data_file(read_bytes(files.input))));
}

TEST(filter_scamraw_multithread, reports_progress_per_batch)
{
    struct Case
    {
        int frames, batch;
        std::vector<int> progress;
    };
    // With n batches, report i is 100 * i / (n + 1). 250 frames in batches of 100 make 3 batches
    // and give 25, 50, 75 and then 100; 10 frames make one batch and give 50 and then 100.
    for (const Case& c : { Case { 250, 100, { 25, 50, 75, 100 } }, Case { 10, 100, { 50, 100 } },
             Case { 3, 1, { 25, 50, 75, 100 } }, Case { 5, 2, { 25, 50, 75, 100 } } }) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames in batches of " << c.batch);
        frame_plan plan;
        for (int i = 0; i < c.frames; ++i)
            plan.add(encode(noise_image(16, 9, std::uint32_t(i + 1))));
        job_files files;
        files.write_input(plan);
        recording_observer observer;
        ASSERT_EQ(files.run(true, true, false, &observer, c.batch), error_codes::success);
        EXPECT_EQ(observer.seen, c.progress);
        EXPECT_FALSE(QFile::exists(files.flags_file())) << "written only when asked for";
        EXPECT_EQ(files.read_output().records.size(), size_t(c.frames));
    }
}

TEST(filter_scamraw_multithread, cancelling_stops_after_the_batch_and_removes_the_output)
{
    frame_plan plan;
    for (int i = 0; i < 250; ++i)
        plan.add(encode(noise_image(16, 9, std::uint32_t(i + 1))));
    for (const int cancelAt : { 25, 50 }) { // after the first batch, and during the last
        SCOPED_TRACE(cancelAt);
        job_files files;
        files.write_input(plan);
        recording_observer observer;
        observer.cancel_at = cancelAt;
        EXPECT_EQ(files.run(true, true, false, &observer, 100), error_codes::cancelled);
        // Nothing may be reported after the cancelling call, not even the closing 100.
        EXPECT_EQ(observer.seen.back(), cancelAt);
        EXPECT_FALSE(QFile::exists(files.output));
        EXPECT_FALSE(QFile::exists(files.output_index()));
        // Cancelling removes the output and its index, but the index made for the input stays.
        EXPECT_TRUE(QFile::exists(files.dir.filePath("camera.scamrawIndex")));
    }
    // Without an observer the job runs to its end.
    job_files files;
    files.write_input(plan);
    EXPECT_EQ(files.run(true, true, false, nullptr, 100), error_codes::success);
}

namespace {

// Smooth, textured content that JPEG keeps close, so warped frames can be compared after re-encoding.
QImage smooth_image(int w, int h, double phase)
{
    // The sines keep each channel between 28 and 228, inside the range of a byte. qRgb masks its
    // arguments to 8 bits, so larger swings would wrap round and create hard edges.
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y,
                qRgb(int(128 + 100 * std::sin(x * 0.11 + phase)), int(128 + 100 * std::cos(y * 0.13 + phase)),
                    int(128 + 90 * std::sin((x + y) * 0.07 + 2 * phase))));
    return img;
}

// Brings colour and greyscale images to one four-channel layout in OpenCV's blue, green, red
// order. The fourth channel is a constant 255 and so adds no difference between two images.
cv::Mat bgr_of(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    cv::Mat m(rgb.height(), rgb.width(), CV_8UC4);
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x) {
            const QRgb p = rgb.pixel(x, y);
            m.at<cv::Vec4b>(y, x) = cv::Vec4b(uchar(qBlue(p)), uchar(qGreen(p)), uchar(qRed(p)), 255);
        }
    return m;
}

} // namespace

// Warped frames have the map's size, agree with OpenCV's remap of the input frame up to the JPEG
// re-encoding, and are re-encoded JPEGs; solid and repeated frames are dropped before warping.
TEST(filter_scamraw_multithread, warps_the_frames_it_keeps)
{
    const int mapW = 80, mapH = 40;
    std::vector<float> mx, my;
    for (int r = 0; r < mapH; ++r)
        for (int c = 0; c < mapW; ++c) {
            // x runs from 95 down to 0.2 and y from 0.25 up to 50.95, so the samples lie within
            // the 96 x 54 input and the border mode does not influence the result.
            mx.push_back(95.0f - c * 1.2f); // mirrored and stretched
            my.push_back(r * 1.3f + 0.25f);
        }
    job_files files;
    std::string map = "warpmap";
    const std::string json
        = "{\"depth\": 2, \"height\": 40, \"width\": 80, \"version\": \"1.0\", \"dataformat\": \"<f4\"}";
    // The map file is the magic, the length of the JSON text, the text itself, then all x values
    // followed by all y values, each row by row.
    map += le32(std::int32_t(json.size())) + json;
    for (const float v : mx)
        map += le_float(v);
    for (const float v : my)
        map += le_float(v);
    write_bytes(files.warpMap, map);

    frame_plan plan;
    for (int i = 0; i < 9; ++i) {
        QImage img = smooth_image(96, 54, i * 0.7);
        // Frame 4 is greyscale, so the warp also has to cope with a single-channel input.
        plan.add(encode(i == 4 ? img.convertToFormat(QImage::Format_Grayscale8) : img, "JPG", 92));
    }
    plan.add(solid_jpeg(qRgb(30, 30, 30)), true);
    plan.repeat();
    plan.add(encode(smooth_image(96, 54, 9.0), "JPG", 92));
    files.write_input(plan);

    ASSERT_EQ(files.run(true, true, true, nullptr, 4, true), error_codes::success);
    const std::vector<size_t> kept = plan.expected_kept(true, true);
    const raw_data_file out = files.read_output();
    // Only times can identify the frames here, as warping changes the payloads. Frames 9 and 10
    // are the solid one and its repeat, so 0 to 8 and 11 remain.
    ASSERT_EQ(indices_of(out, files.times), kept);

    // These matrices use the vectors' memory without copying it, so mx and my must stay alive and
    // unchanged while they are in use.
    cv::Mat mapX(mapH, mapW, CV_32FC1, mx.data()), mapY(mapH, mapW, CV_32FC1, my.data());
    for (size_t k = 0; k < kept.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "input frame " << kept[k]);
        const QImage written = QImage::fromData(to_qt(out.records[k].payload), "JPG");
        ASSERT_FALSE(written.isNull());
        ASSERT_EQ(written.size(), QSize(mapW, mapH));
        cv::Mat expected;
        cv::remap(bgr_of(QImage::fromData(to_qt(plan.frames[kept[k]].payload))), expected, mapX, mapY,
            cv::INTER_LINEAR, cv::BORDER_WRAP);
        const cv::Mat got = bgr_of(written);
        cv::Mat diff;
        cv::absdiff(got, expected, diff);
        const cv::Scalar mean = cv::mean(diff);
        // The mean difference per colour channel may reach just under 2.5 of 255 to allow for JPEG
        // loss. The constant fourth channel is left out.
        EXPECT_LT(std::max({ mean[0], mean[1], mean[2] }), 2.5);
    }
    EXPECT_NE(read_bytes(files.flags_file()).find("\"warping\": true"), std::string::npos);
}

namespace {

// prepare runs after a valid input of 12 frames has been written and breaks one thing in it or in
// the paths. A case that leaves out the last two fields runs without warping and expects the
// input's index to exist.
struct failure_case
{
    const char* name;
    error_codes expected;
    std::function<void(job_files&)> prepare;
    bool warping = false;
    bool input_index_after = true; // the input's index exists afterwards
};

frame_plan small_plan(int n)
{
    frame_plan plan;
    for (int i = 0; i < n; ++i)
        plan.add(encode(noise_image(24, 16, std::uint32_t(i + 1))));
    return plan;
}

// Starts from a correct index of the current input, applies the damage and stores the result where
// the job looks for the input's index. The input must be written first; an empty damage function
// leaves a valid index.
void write_index(job_files& f, const std::function<void(std::vector<raw_index_record>&)>& damage)
{
    std::vector<raw_index_record> index = expected_index(walk_data_file(read_bytes(f.input)));
    damage(index);
    write_bytes(f.dir.filePath("camera.scamrawIndex"), index_file_bytes(index));
}

std::string good_warpmap()
{
    const std::string json
        = "{\"version\": \"1.0\", \"dataformat\": \"<f4\", \"height\": 1, \"width\": 1, \"depth\": 2}";
    return "warpmap" + le32(std::int32_t(json.size())) + json + le_float(0) + le_float(0);
}

} // namespace

// Each failure returns its own code and leaves the files as documented: no output, no output index,
// and the input (with its index, when one could be made) untouched.
TEST(filter_scamraw_multithread, each_failure_returns_its_code)
{
    const std::vector<failure_case> cases {
        { "output folder is a file", error_codes::output_folder_invalid,
            [](job_files& f) {
                write_bytes(f.dir.filePath("file"), "x");
                f.outputFolder = f.dir.filePath("file");
            },
            false, false },
        { "output folder missing", error_codes::output_folder_invalid,
            [](job_files& f) { f.outputFolder = f.dir.filePath("missing"); }, false, false },
        { "input missing", error_codes::input_open_failed, [](job_files& f) { QFile::remove(f.input); },
            false, false },
        { "input not camera data", error_codes::input_invalid,
            [](job_files& f) {
                write_bytes(f.input, "KWB-OWQ-DAMIK-STREAMINGCAMERADATA-2.0\n" + std::string(100, 'x'));
            },
            false, false },
        { "warp map missing", error_codes::warpmap_open_failed, [](job_files&) {}, true, false },
        { "warp map magic", error_codes::warpmap_invalid,
            [](job_files& f) { write_bytes(f.warpMap, "warpmop" + le32(0)); }, true, false },
        { "warp map version", error_codes::warpmap_read_failed,
            [](job_files& f) {
                std::string m = good_warpmap();
                // Both strings have three characters, so the stored length of the JSON text still
                // fits and the version is the only thing wrong.
                m.replace(m.find("1.0"), 3, "1.1");
                write_bytes(f.warpMap, m);
            },
            true, false },
        { "output folder of the output missing", error_codes::output_open_failed,
            [](job_files& f) { f.output = f.dir.filePath("out/no/such.scamraw"); }, false, false },
        { "output is the input", error_codes::output_open_failed, [](job_files& f) { f.output = f.input; },
            false, false },
        { "output would share the input's index", error_codes::output_open_failed,
            [](job_files& f) { f.output = f.dir.filePath("camera.filtered"); }, false, false },
        { "last payload cut short", error_codes::frame_read_failed,
            [](job_files& f) {
                const std::string bytes = read_bytes(f.input);
                // Only the last record loses bytes, so the input's index is still made and the job
                // fails later, on reading that frame. Output already written must then be removed.
                write_bytes(f.input, bytes.substr(0, bytes.size() - 10));
            } },
        { "index cannot be written", error_codes::input_index_invalid,
            [](job_files& f) { QDir(f.dir.path()).mkdir("camera.scamrawIndex"); }, false, false },
        { "no records", error_codes::output_index_failed,
            [](job_files& f) { write_bytes(f.input, data_magic); } },
        { "every frame dropped", error_codes::output_index_failed,
            [](job_files& f) {
                std::vector<std::pair<std::int64_t, std::string>> records;
                // The reds 0, 20, 40 up to 100 differ from frame to frame, so it is the solid
                // filter that drops them. With nothing kept, the output has no records to index,
                // which is the same error as for an empty input.
                for (int i = 0; i < 6; ++i)
                    records.push_back({ i + 1, to_std(solid_jpeg(qRgb(20 * i, 0, 0))) });
                write_bytes(f.input, data_file_bytes(records));
            } },
        { "no frame decodes", error_codes::output_index_failed,
            [](job_files& f) {
                write_bytes(f.input, data_file_bytes({ { 1, "not an image" }, { 2, "nor this" } }));
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        job_files files;
        files.write_input(small_plan(12));
        c.prepare(files);
        // Read after prepare, because several cases rewrite the input themselves; only changes
        // made by the job should show.
        const std::string inputBefore = read_bytes(files.input);
        EXPECT_EQ(files.run(true, true, c.warping, nullptr, 5, true), c.expected);
        // When the output is the input, the file has to survive; the comparison with inputBefore
        // covers that case.
        if (files.output != files.input) {
            EXPECT_FALSE(QFile::exists(files.output)) << "output left behind";
        }
        EXPECT_FALSE(QFile::exists(files.output_index()));
        EXPECT_FALSE(QFile::exists(files.flags_file()));
        EXPECT_EQ(read_bytes(files.input), inputBefore) << "input changed";
        // isFile rather than a plain existence check, because one case puts a directory at this
        // path, and that must not count as an index.
        EXPECT_EQ(QFileInfo(files.dir.filePath("camera.scamrawIndex")).isFile(), c.input_index_after);
    }
}

// A disk that fills up while frames are written: the job fails and removes what it wrote.
TEST(filter_scamraw_multithread, a_failed_frame_write_removes_the_output)
{
    job_files files;
    const frame_plan plan = small_plan(12);
    files.write_input(plan);
    write_index(files, [](auto&) {}); // so that nothing but the output is written during the run
    // Leaves room for about three of the twelve payloads, so the output can be opened and the
    // failure comes partway through the frames.
    const rlim_t limit = rlim_t(38 + plan.frames[0].payload.size() * 3);
    error_codes result;
    {
        // The inner block confines the limit to the run; the checks come after this object is
        // gone.
        const file_size_limit lowered(limit);
        result = files.run(false, false, false, nullptr, 5);
    }
    EXPECT_EQ(result, error_codes::frame_write_failed);
    EXPECT_FALSE(QFile::exists(files.output));
}

TEST(filter_scamraw_multithread, warp_map_is_not_touched_without_warping)
{
    job_files files;
    files.write_input(small_plan(3));
    // With warping on, a missing map ends the job with warpmap_open_failed, so success here shows
    // that the path was not opened.
    files.warpMap = files.dir.filePath("no such map");
    EXPECT_EQ(files.run(false, false, false, nullptr, 5), error_codes::success);
}

// An index beside the output, left by an earlier file of that name, is replaced by one of the new output.
TEST(filter_scamraw_multithread, replaces_a_stale_output_index)
{
    job_files files;
    const frame_plan plan = small_plan(6);
    files.write_input(plan);
    // An earlier output with other frames, and its correct index.
    std::vector<std::pair<std::int64_t, std::string>> old;
    // Nine records against the six of the new output. The old index is well formed and matches the
    // old data, so nothing in the index alone reveals that it is stale.
    for (int i = 0; i < 9; ++i)
        old.push_back({ i, std::string(size_t(10 + i), 'o') });
    write_bytes(files.output, data_file_bytes(old));
    write_bytes(
        files.output_index(), index_file_bytes(expected_index(walk_data_file(read_bytes(files.output)))));

    ASSERT_EQ(files.run(true, true, false, nullptr, 4), error_codes::success);
    files.expect_kept(plan, plan.expected_kept(true, true));
}

// A damaged input index is rebuilt from the data file: every frame is filtered once, none lost, none
// twice, and the job does not fail on the index.
TEST(filter_scamraw_multithread, a_damaged_input_index_is_rebuilt)
{
    // The damage is applied to an index of five records, so positions 1 to 3 exist and the first
    // and last records stay intact.
    const std::vector<std::pair<const char*, std::function<void(std::vector<raw_index_record>&)>>> damages {
        { "record missing", [](auto& idx) { idx.erase(idx.begin() + 1); } },
        { "record listed twice", [](auto& idx) { idx.insert(idx.begin() + 2, idx[2]); } },
        { "record zeroed", [](auto& idx) { idx[3] = {}; } },
        { "record with start 0", [](auto& idx) { idx[3].start = 0; } },
        { "record with start after end", [](auto& idx) { idx[3].end = idx[3].start; } },
        { "record naming no record header", [](auto& idx) { idx[2].start += 100; } },
    };
    for (const auto& [what, damage] : damages) {
        SCOPED_TRACE(what);
        job_files files;
        const frame_plan plan = small_plan(5);
        files.write_input(plan);
        // Has to follow write_input, since the index is derived from the input file. With both
        // filters off, all five frames are expected, numbered 0 to 4.
        write_index(files, damage);
        ASSERT_EQ(files.run(false, false, false, nullptr, 2), error_codes::success);
        files.expect_kept(plan, plan.expected_kept(false, false));
    }
}

TEST(filter_scamraw_multithread, error_codes_read_as_error_conditions)
{
    // A std::error_code is false only when its value is 0, so success has to be the zero
    // enumerator. The numbers checked below are fixed too: inserting an enumerator in the middle
    // would shift them and fail this test.
    const std::error_code ok = error_codes::success;
    EXPECT_FALSE(ok);
    const std::error_code cancelled = error_codes::cancelled;
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(cancelled.value(), 14);
    EXPECT_EQ(cancelled.category().name(), std::string("zk_ambrel_camera_processing"));
    EXPECT_EQ(int(error_codes::output_folder_invalid), 11);
    EXPECT_EQ(int(error_codes::output_index_failed), 9);
}
