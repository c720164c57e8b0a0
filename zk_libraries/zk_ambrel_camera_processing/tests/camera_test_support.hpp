#pragma once
// Test data made in code: camera files written and read byte by byte, independently of the library,
// JPEG frames, and process limits that turn a fault into a test failure.

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace camera_test {

inline const std::string data_magic = "KWB-OWQ-DAMIK-STREAMINGCAMERADATA-1.0\n";
inline const std::string index_magic = "KWB-OWQ-DAMIK-STREAMINGCAMERADATAINDEX-1.0\n";
inline constexpr std::int64_t epoch_us = 1420066800000000LL;

inline std::string le64(std::int64_t v)
{
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i)
        s[size_t(i)] = char((std::uint64_t(v) >> (8 * i)) & 0xff);
    return s;
}

inline std::int64_t from_le64(const std::string& s, size_t at)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | std::uint8_t(s[at + size_t(i)]);
    return std::int64_t(v);
}

inline std::string le32(std::int32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[size_t(i)] = char((std::uint32_t(v) >> (8 * i)) & 0xff);
    return s;
}

inline std::string le_float(float f)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    return le32(std::int32_t(bits));
}

inline std::string to_std(const QByteArray& a)
{
    return std::string(a.constData(), size_t(a.size()));
}

inline QByteArray to_qt(const std::string& s)
{
    return QByteArray(s.data(), int(s.size()));
}

inline std::string read_bytes(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const QString& path, const std::string& bytes)
{
    std::ofstream out(path.toStdString(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// One data record as it lies in the file.
struct raw_record
{
    std::int64_t sequence = 0;
    std::int64_t time = 0; // device time, microseconds
    std::int64_t size = 0;
    std::string payload;
    std::int64_t payload_offset = 0;
};

inline std::string record_bytes(std::int64_t sequence, std::int64_t time, const std::string& payload)
{
    return le64(sequence) + le64(time) + le64(std::int64_t(payload.size())) + payload;
}

// A data file built byte by byte: the magic and records with sequence numbers 0, 1, ...
inline std::string data_file_bytes(const std::vector<std::pair<std::int64_t, std::string>>& frames)
{
    std::string s = data_magic;
    std::int64_t seq = 0;
    for (const auto& [time, payload] : frames)
        s += record_bytes(seq++, time, payload);
    return s;
}

// Walks a data file's records; stops at the first header that is short or has size <= 0, and at a
// payload cut short by the end of the file (reported through `cut`).
struct raw_data_file
{
    bool magic_ok = false;
    std::vector<raw_record> records;
    bool cut = false;
};

inline raw_data_file walk_data_file(const std::string& bytes)
{
    raw_data_file f;
    f.magic_ok = bytes.compare(0, data_magic.size(), data_magic) == 0 && bytes.size() >= data_magic.size();
    size_t at = data_magic.size();
    while (f.magic_ok && at + 24 <= bytes.size()) {
        raw_record r;
        r.sequence = from_le64(bytes, at);
        r.time = from_le64(bytes, at + 8);
        r.size = from_le64(bytes, at + 16);
        if (r.size <= 0)
            break;
        r.payload_offset = std::int64_t(at + 24);
        if (std::uint64_t(r.size) > bytes.size() - (at + 24)) {
            f.cut = true;
            break;
        }
        r.payload = bytes.substr(at + 24, size_t(r.size));
        f.records.push_back(r);
        at += 24 + size_t(r.size);
    }
    return f;
}

struct raw_index_record
{
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t time = 0;
};

inline std::string index_file_bytes(const std::vector<raw_index_record>& records)
{
    std::string s = index_magic;
    for (const auto& r : records)
        s += le64(r.start) + le64(r.end) + le64(r.time);
    return s;
}

// The index records a correct index of this data file holds.
inline std::vector<raw_index_record> expected_index(const raw_data_file& f)
{
    std::vector<raw_index_record> out;
    for (const auto& r : f.records)
        out.push_back({ r.payload_offset, r.payload_offset + r.size, r.time });
    return out;
}

struct raw_index_file
{
    bool magic_ok = false;
    std::vector<raw_index_record> records;
    size_t trailing = 0; // bytes after the last whole record
};

inline raw_index_file walk_index_file(const std::string& bytes)
{
    raw_index_file f;
    f.magic_ok = bytes.size() >= index_magic.size() && bytes.compare(0, index_magic.size(), index_magic) == 0;
    if (!f.magic_ok)
        return f;
    size_t at = index_magic.size();
    for (; at + 24 <= bytes.size(); at += 24)
        f.records.push_back({ from_le64(bytes, at), from_le64(bytes, at + 8), from_le64(bytes, at + 16) });
    f.trailing = bytes.size() - at;
    return f;
}

inline bool operator==(const raw_index_record& a, const raw_index_record& b)
{
    return a.start == b.start && a.end == b.end && a.time == b.time;
}

// Unix seconds of a device time, as a value the tests compare frame times with.
inline double unix_seconds(std::int64_t ambrel)
{
    return double(ambrel + epoch_us) / 1e6;
}

inline std::string random_bytes(std::mt19937& rng, size_t n)
{
    std::string s(n, '\0');
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& c : s)
        c = char(byte(rng));
    return s;
}

// Every pixel random: textured everywhere and unlike any other such image.
inline QImage noise_image(int width, int height, std::uint32_t seed)
{
    QImage img(width, height, QImage::Format_RGB32);
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb(int(rng() & 0xff), int(rng() & 0xff), int(rng() & 0xff));
    }
    return img;
}

inline QImage uniform_image(int width, int height, QRgb colour, QImage::Format format = QImage::Format_RGB32)
{
    QImage img(width, height, format);
    img.fill(colour);
    return img;
}

inline QByteArray encode(const QImage& image, const char* format = "JPG", int quality = 90)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format, quality));
    return bytes;
}

// Lowers a process resource limit for its lifetime.
class lowered_limit
{
public:
    lowered_limit(int resource, rlim_t value)
        : m_resource(resource)
    {
        getrlimit(m_resource, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = value;
        EXPECT_EQ(setrlimit(m_resource, &lowered), 0);
    }
    ~lowered_limit() { setrlimit(m_resource, &m_saved); }
    lowered_limit(const lowered_limit&) = delete;
    lowered_limit& operator=(const lowered_limit&) = delete;

private:
    int m_resource;
    rlimit m_saved {};
};

// Writes past `bytes` fail as on a full disk (with the signal such writes raise ignored).
class file_size_limit : public lowered_limit
{
public:
    explicit file_size_limit(rlim_t bytes)
        : lowered_limit((std::signal(SIGXFSZ, SIG_IGN), RLIMIT_FSIZE), bytes)
    { }
};

// Caps the address space at what the process maps now plus `extra`, so that an allocation driven by a
// damaged size field fails the test (std::bad_alloc) instead of passing unnoticed.
class address_space_limit : public lowered_limit
{
public:
    explicit address_space_limit(rlim_t extra)
        : lowered_limit(RLIMIT_AS, mapped_bytes() + extra)
    { }

private:
    static rlim_t mapped_bytes()
    {
        std::ifstream statm("/proc/self/statm");
        unsigned long pages = 0;
        statm >> pages;
        return rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
    }
};

} // namespace camera_test
