#include "rectification_map.hpp"

#include <W5Core/ParallelFor.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zk::vision {

namespace {

// Four lanes of doubles: the lens formulas below are written once and run lane-wise with the same
// IEEE operations, in the same order, as the scalar models (no fused multiply-add), so every place is
// bit for bit theirs. The vectors never cross this file, so their argument passing does not matter.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
using rect_v4d = double __attribute__((vector_size(32)));
using rect_v4f = float __attribute__((vector_size(16)));

constexpr int rect_lanes = 4;
constexpr int rect_tile_rows = 8;
constexpr std::size_t rect_streaming_bytes = std::size_t(16) << 20;

// The heavy loops get a second build for processors with AVX2, chosen when the library loads.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define RECT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define RECT_CLONES
#endif

// Non-finite lanes at 0, as the float maps have always had them.
inline rect_v4f rect_finite_or_zero(const rect_v4d& v)
{
    const auto finite = (v - v) == 0.0;
    const rect_v4d kept = finite ? v : rect_v4d {};
    return __builtin_convertvector(kept, rect_v4f);
}

// OpenCV's remap rounding of a float place: to nearest (ties to even) in 1/32 pixel; a value out of
// the 32-bit range gives the integer indefinite value, as the x86 conversion (and so remap) does.
std::int32_t rect_fixed(float v)
{
    const float scaled = v * 32.f;
#if defined(__SSE2__)
    return _mm_cvtss_si32(_mm_set_ss(scaled));
#else
    if (!(std::abs(scaled) < 2147483648.f))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(std::nearbyint(scaled));
#endif
}

// The integer sample and the 1/32 fractions of one row of float places. The integer part saturates
// to 16 bits as remap's does, then is clamped to [-1, size - 1]: with the border replicated, every
// place beyond reads the same pixels as those ends.
RECT_CLONES void rect_quantise_row(const float* map_x, const float* map_y, int n, int photo_w, int photo_h,
    std::int16_t* xy, std::uint16_t* fraction)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128i scale_mask = _mm_set1_epi32(31);
    const __m128 scale = _mm_set1_ps(32.f);
    const __m128i low = _mm_set1_epi16(-1);
    const __m128i high = _mm_unpacklo_epi16(_mm_set1_epi16(static_cast<short>(photo_w - 1)),
        _mm_set1_epi16(static_cast<short>(photo_h - 1)));
    for (; x + 4 <= n; x += 4) {
        const __m128i fx = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(map_x + x), scale));
        const __m128i fy = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(map_y + x), scale));
        const __m128i sx = _mm_packs_epi32(_mm_srai_epi32(fx, 5), _mm_setzero_si128());
        const __m128i sy = _mm_packs_epi32(_mm_srai_epi32(fy, 5), _mm_setzero_si128());
        __m128i pairs = _mm_unpacklo_epi16(sx, sy);
        pairs = _mm_min_epi16(_mm_max_epi16(pairs, low), high);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(xy + 2 * x), pairs);
        const __m128i f = _mm_or_si128(_mm_slli_epi32(_mm_and_si128(fy, scale_mask), 5), _mm_and_si128(fx, scale_mask));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(fraction + x), _mm_packs_epi32(f, f));
    }
#endif
    for (; x < n; ++x) {
        const std::int32_t fx = rect_fixed(map_x[x]);
        const std::int32_t fy = rect_fixed(map_y[x]);
        const std::int32_t sx = std::clamp(fx >> 5, -32768, 32767);
        const std::int32_t sy = std::clamp(fy >> 5, -32768, 32767);
        xy[2 * x] = static_cast<std::int16_t>(std::clamp(sx, -1, photo_w - 1));
        xy[2 * x + 1] = static_cast<std::int16_t>(std::clamp(sy, -1, photo_h - 1));
        fraction[x] = static_cast<std::uint16_t>(((fy & 31) << 5) | (fx & 31));
    }
}

// Bilinear weights in 1/1024 of the four samples for the fractions of one place; they add up to
// 1024 exactly, which is remap's 1/32768 weights divided by 32 with the same rounding of the sum.
struct rect_weights
{
    std::int32_t w00, w01, w10, w11;
};

rect_weights rect_weights_of(std::uint16_t fraction)
{
    const std::int32_t fx = fraction & 31;
    const std::int32_t fy = fraction >> 5;
    return { (32 - fx) * (32 - fy), fx * (32 - fy), (32 - fx) * fy, fx * fy };
}

// The weights of each fraction as two pairs of 16-bit values, left and right sample of the top row
// and of the bottom row.
struct rect_weight_pairs
{
    std::array<std::array<std::uint32_t, 2>, 1024> pairs {};

    rect_weight_pairs()
    {
        for (std::uint32_t f = 0; f < 1024; ++f) {
            const rect_weights w = rect_weights_of(static_cast<std::uint16_t>(f));
            pairs[f] = { (std::uint32_t(w.w01) << 16) | std::uint32_t(w.w00),
                (std::uint32_t(w.w11) << 16) | std::uint32_t(w.w10) };
        }
    }
};

const rect_weight_pairs& rect_weight_table()
{
    static const rect_weight_pairs table;
    return table;
}

std::uint32_t rect_blend(const rect_weights& w, std::uint32_t p00, std::uint32_t p01, std::uint32_t p10,
    std::uint32_t p11)
{
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const auto c = [shift](std::uint32_t p) { return static_cast<std::int32_t>((p >> shift) & 0xffu); };
        const std::int32_t v = w.w00 * c(p00) + w.w01 * c(p01) + w.w10 * c(p10) + w.w11 * c(p11);
        out |= static_cast<std::uint32_t>((v + 512) >> 10) << shift;
    }
    return out;
}

// One pixel of a photograph of 4 bytes per pixel (B, G, R, A) or 3 (B, G, R, read with A at 0); the
// 3-byte read takes no byte past the pixel, so that the last pixel of the photograph can be read.
template<int bytes> inline std::uint32_t rect_pixel(const uchar* p)
{
    std::uint32_t v = 0;
    if constexpr (bytes == 4)
        std::memcpy(&v, p, 4);
    else
        v = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
    return v;
}

// One place whose 2 x 2 samples may reach past the photograph: each sample clamped to it.
template<int bytes>
inline std::uint32_t rect_sample_clamped(int sx, int sy, std::uint16_t fraction, const uchar* photo, std::size_t stride,
    int photo_w, int photo_h)
{
    const auto pixel = [&](int x, int y) {
        return rect_pixel<bytes>(photo + static_cast<std::size_t>(y) * stride + bytes * static_cast<std::size_t>(x));
    };
    const rect_weights w = rect_weights_of(fraction);
    const int x0 = std::clamp(sx, 0, photo_w - 1), x1 = std::clamp(sx + 1, 0, photo_w - 1);
    const int y0 = std::clamp(sy, 0, photo_h - 1), y1 = std::clamp(sy + 1, 0, photo_h - 1);
    return rect_blend(w, pixel(x0, y0), pixel(x1, y0), pixel(x0, y1), pixel(x1, y1));
}

#if defined(__SSE2__)
// The four channel sums (in 1/1024) of one place whose samples all lie inside: the channels of the
// left and right samples side by side, so that one multiply-add per row of samples gives them. Each
// row of samples is read as 8 bytes, of which a 3-byte photograph uses 6 (its fourth sum is not used).
template<int bytes>
inline __m128i rect_sums_inside(const uchar* p, std::size_t stride, const std::array<std::uint32_t, 2>& weights)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i top = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    __m128i bottom = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride)), zero);
    top = _mm_unpacklo_epi16(top, _mm_srli_si128(top, 2 * bytes));
    bottom = _mm_unpacklo_epi16(bottom, _mm_srli_si128(bottom, 2 * bytes));
    const __m128i wt = _mm_set1_epi32(static_cast<int>(weights[0]));
    const __m128i wb = _mm_set1_epi32(static_cast<int>(weights[1]));
    return _mm_add_epi32(_mm_madd_epi16(top, wt), _mm_madd_epi16(bottom, wb));
}
#endif

// One output row from its places. Groups of four places whose 2 x 2 samples all lie inside take the
// direct path; the others clamp each sample to the photograph. The direct path reads 8 bytes a row of
// samples, 2 past the second sample of a 3-byte photograph: there the places whose samples reach its
// last row take the clamping path, which reads no byte past them.
template<int bytes>
__attribute__((always_inline)) inline void rect_sample_row_of(const std::int16_t* xy, const std::uint16_t* fraction,
    int n, const uchar* photo, std::size_t stride, int photo_w, int photo_h, std::uint32_t alpha, bool streaming,
    std::uint32_t* out)
{
    const auto offset = [&](int sx, int sy) {
        return static_cast<std::size_t>(sy) * stride + bytes * static_cast<std::size_t>(sx);
    };
    // The rows of top-left samples below which the direct path reads the photograph.
    const int direct_rows = bytes == 4 ? photo_h - 1 : photo_h - 2;
    int x = 0;
#if defined(__SSE2__)
    const auto& table = rect_weight_table().pairs;
    const __m128i half = _mm_set1_epi32(512);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(alpha));
    // The last column and row that can be a top-left sample; below -1 for a photograph of one pixel.
    const __m128i last = _mm_unpacklo_epi16(_mm_set1_epi16(static_cast<short>(photo_w - 2)),
        _mm_set1_epi16(static_cast<short>(direct_rows - 1)));
    const __m128i zero = _mm_setzero_si128();
    const bool aligned = streaming && reinterpret_cast<std::uintptr_t>(out) % 16 == 0;
    for (; x + 4 <= n; x += 4) {
        const __m128i places = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xy + 2 * x));
        const __m128i outside = _mm_or_si128(_mm_cmplt_epi16(places, zero), _mm_cmpgt_epi16(places, last));
        if (_mm_movemask_epi8(outside) != 0) {
            for (int k = x; k < x + 4; ++k) {
                const int sx = xy[2 * k], sy = xy[2 * k + 1];
                if (sx >= 0 && sy >= 0 && sx < photo_w - 1 && sy < direct_rows) {
                    __m128i sum = _mm_srli_epi32(_mm_add_epi32(rect_sums_inside<bytes>(photo + offset(sx, sy), stride,
                        table[fraction[k] & 1023u]), half), 10);
                    sum = _mm_packs_epi32(sum, sum);
                    out[k] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(sum, sum))) | alpha;
                } else {
                    out[k] = rect_sample_clamped<bytes>(sx, sy, fraction[k], photo, stride, photo_w, photo_h) | alpha;
                }
            }
            continue;
        }
        __m128i sums[4];
        for (int k = 0; k < 4; ++k)
            sums[k] = _mm_srli_epi32(_mm_add_epi32(rect_sums_inside<bytes>(photo + offset(xy[2 * (x + k)], xy[2 * (x + k) + 1]),
                stride, table[fraction[x + k] & 1023u]), half), 10);
        const __m128i pixels = _mm_packus_epi16(_mm_packs_epi32(sums[0], sums[1]), _mm_packs_epi32(sums[2], sums[3]));
        // A large output is written once and not read back here: past the caches when it is aligned.
        if (aligned)
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + x), _mm_or_si128(pixels, opaque));
        else
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_or_si128(pixels, opaque));
    }
    _mm_sfence();
#endif
    for (; x < n; ++x) {
        const int sx = xy[2 * x];
        const int sy = xy[2 * x + 1];
        if (sx >= 0 && sy >= 0 && sx < photo_w - 1 && sy < photo_h - 1) {
            const uchar* p = photo + offset(sx, sy);
            out[x] = rect_blend(rect_weights_of(fraction[x]), rect_pixel<bytes>(p), rect_pixel<bytes>(p + bytes),
                         rect_pixel<bytes>(p + stride), rect_pixel<bytes>(p + stride + bytes))
                | alpha;
        } else {
            out[x] = rect_sample_clamped<bytes>(sx, sy, fraction[x], photo, stride, photo_w, photo_h) | alpha;
        }
    }
}

RECT_CLONES void rect_sample_row(int bytes, const std::int16_t* xy, const std::uint16_t* fraction, int n,
    const uchar* photo, std::size_t stride, int photo_w, int photo_h, std::uint32_t alpha, bool streaming,
    std::uint32_t* out)
{
    if (bytes == 4)
        rect_sample_row_of<4>(xy, fraction, n, photo, stride, photo_w, photo_h, alpha, streaming, out);
    else
        rect_sample_row_of<3>(xy, fraction, n, photo, stride, photo_w, photo_h, alpha, streaming, out);
}

// Float places of one output row, as the lens model gives them; `columns` holds the normalised column
// coordinates, padded to whole lanes like the maps.
RECT_CLONES void rect_places_row(const rectification_map::lens_key& k, const rectification_map::tilt_rows& tilt,
    bool tilted, const double* columns, int y, float* map_x, float* map_y)
{
    // Everything the loop reads in locals: the stores into the maps could otherwise alias them.
    const std::array<double, 14> d = k.distortion;
    const std::array<double, 9> m = tilt;
    const double fx = k.fx, fy = k.fy, cx = k.cx, cy = k.cy;
    const double yn = (y - k.height * 0.5) / fy;
    const double ratio = fx / fy;
    const bool rational = d[5] != 0.0 || d[6] != 0.0 || d[7] != 0.0;
    const bool is_fisheye = k.model == fisheye;
    const int n = k.width;
    const rect_v4d yv = rect_v4d {} + yn;
    for (int x = 0; x < n; x += rect_lanes) {
        rect_v4d xn;
        std::memcpy(&xn, columns + x, sizeof xn);
        rect_v4d raw_x, raw_y;
        if (is_fisheye) {
            const rect_v4d r2 = xn * xn + yv * yv;
            rect_v4d scale;
            for (int i = 0; i < rect_lanes; ++i) {
                const double r = std::sqrt(r2[i]);
                if (r == 0.0) {
                    // A point at the centre keeps its coordinates, as the model returns them unscaled.
                    scale[i] = 1.0;
                    continue;
                }
                const double theta = std::atan(r);
                const double t2 = theta * theta;
                const double t4 = t2 * t2;
                const double theta_d = theta * (1.0 + d[0] * t2 + d[1] * t4 + d[2] * t4 * t2 + d[3] * t4 * t4);
                scale[i] = theta_d / r;
            }
            raw_x = xn * scale * fx * ratio + cx;
            raw_y = yv * scale * fy + cy;
        } else {
            const rect_v4d r2 = xn * xn + yv * yv;
            const rect_v4d r4 = r2 * r2;
            const rect_v4d r6 = r4 * r2;
            rect_v4d radial = 1.0 + d[0] * r2 + d[1] * r4 + d[4] * r6;
            // Without k4..k6 the denominator is exactly 1 and the quotient the numerator.
            if (rational)
                radial = radial / (1.0 + d[5] * r2 + d[6] * r4 + d[7] * r6);
            rect_v4d xd = xn * radial + 2.0 * d[2] * xn * yv + d[3] * (r2 + 2.0 * xn * xn) + d[8] * r2 + d[9] * r4;
            rect_v4d yd = yv * radial + d[2] * (r2 + 2.0 * yv * yv) + 2.0 * d[3] * xn * yv + d[10] * r2 + d[11] * r4;
            if (tilted) {
                const rect_v4d tx = m[0] * xd + m[1] * yd + m[2] * 1.0;
                const rect_v4d ty = m[3] * xd + m[4] * yd + m[5] * 1.0;
                const rect_v4d tz = m[6] * xd + m[7] * yd + m[8] * 1.0;
                xd = tx / tz;
                yd = ty / tz;
            }
            raw_x = xd * fx * ratio + cx;
            raw_y = fy * yd + cy;
        }
        const rect_v4f px = rect_finite_or_zero(raw_x);
        const rect_v4f py = rect_finite_or_zero(raw_y);
        std::memcpy(map_x + x, &px, sizeof px);
        std::memcpy(map_y + x, &py, sizeof py);
    }
}

#pragma GCC diagnostic pop

// Large buffers written once from start to end: on 2 MiB pages their first touch costs a few page
// faults instead of one per 4 KiB. Null when the memory is not there.
void* rect_huge_alloc(std::size_t size)
{
    constexpr std::size_t huge_page = std::size_t(2) << 20;
    if (size < 2 * huge_page)
        return std::malloc(size ? size : 1);
    const std::size_t rounded = (size + huge_page - 1) / huge_page * huge_page;
    void* p = std::aligned_alloc(huge_page, rounded);
    if (p != nullptr)
        ::madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

template<class T> std::unique_ptr<T[], rectification_map::free_deleter> rect_huge_array(std::size_t count)
{
    void* p = rect_huge_alloc(count * sizeof(T));
    if (p == nullptr)
        throw std::bad_alloc();
    return std::unique_ptr<T[], rectification_map::free_deleter>(static_cast<T*>(p));
}

// What a rectified image's cleanup needs: its pixels, their size and where a spare goes.
struct rect_image_pixels
{
    void* data = nullptr;
    std::size_t size = 0;
    std::weak_ptr<void> spare_owner;
    void (*give_back)(void* owner, rect_image_pixels& pixels) = nullptr;
};

void rect_free_image(void* info)
{
    auto* pixels = static_cast<rect_image_pixels*>(info);
    if (const std::shared_ptr<void> owner = pixels->spare_owner.lock())
        pixels->give_back(owner.get(), *pixels);
    std::free(pixels->data);
    delete pixels;
}

} // namespace

void rectification_map::free_deleter::operator()(void* p) const
{
    std::free(p);
}

rectification_map::spare_pixels::~spare_pixels()
{
    std::free(data);
}

rectification_map::rectification_map(const lens_key& key, const tilt_rows& tilt)
    : m_key(key)
    , m_tilt(tilt)
    , m_tilted(key.model == opencv && (key.distortion[12] != 0.0 || key.distortion[13] != 0.0))
{
    // The normalised column coordinates, the same in every row; padded to whole lanes.
    const int padded = (key.width + rect_lanes - 1) / rect_lanes * rect_lanes;
    m_columns.resize(std::size_t(std::max(padded, 0)));
    for (int x = 0; x < padded; ++x)
        m_columns[std::size_t(x)] = (x - key.width * 0.5) / key.fx;
}

QImage rectification_map::rectify(const QImage& photo, bool keep)
{
    photo_pixels pixels;
    pixels.bits = photo.constBits();
    pixels.stride = static_cast<std::size_t>(photo.bytesPerLine());
    pixels.width = photo.width();
    pixels.height = photo.height();
    pixels.opaque = photo.format() == QImage::Format_RGB32;
    return rectify(pixels, keep);
}

QImage rectification_map::rectify(const photo_pixels& photo, bool keep)
{
    const int w = m_key.width;
    const int h = m_key.height;
    const std::size_t out_stride = 4 * static_cast<std::size_t>(w);
    const std::size_t out_size = out_stride * static_cast<std::size_t>(h);
    // The pixels of an image given back since, when there is one: its pages are in memory already,
    // where fresh ones would be zeroed by the system at their first touch.
    void* out_data = nullptr;
    {
        const std::lock_guard lock(m_spare->mutex);
        if (m_spare->data != nullptr && m_spare->size == out_size)
            std::swap(out_data, m_spare->data);
    }
    if (out_data == nullptr)
        out_data = rect_huge_alloc(out_size);
    if (out_data == nullptr)
        return {};
    auto* pixels = new (std::nothrow) rect_image_pixels { out_data, out_size, m_spare, [](void* owner, rect_image_pixels& given) {
        auto& spare = *static_cast<spare_pixels*>(owner);
        const std::lock_guard lock(spare.mutex);
        if (spare.taking && spare.data == nullptr) {
            spare.data = std::exchange(given.data, nullptr);
            spare.size = given.size;
        }
    } };
    if (pixels == nullptr) {
        std::free(out_data);
        return {};
    }
    QImage out(static_cast<uchar*>(out_data), w, h, static_cast<qsizetype>(out_stride), QImage::Format_ARGB32,
        rect_free_image, pixels);
    if (out.isNull()) {
        rect_free_image(pixels);
        return out;
    }
    const int pw = photo.width;
    const int ph = photo.height;
    const int bytes = photo.bytes_per_pixel == 3 ? 3 : 4;
    const std::uint32_t alpha = photo.opaque || bytes == 3 ? 0xff000000u : 0u;
    const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const bool held = holds_places();
    if (keep && !held) {
        m_xy = rect_huge_array<std::int16_t>(2 * count);
        m_fraction = rect_huge_array<std::uint16_t>(count);
    }
    const bool stored = m_xy != nullptr;
    if (stored) {
        const std::lock_guard lock(m_spare->mutex);
        m_spare->taking = true;
    }
    const uchar* bits = photo.bits;
    const std::size_t stride = photo.stride;
    uchar* out_bits = static_cast<uchar*>(out_data);
    const int padded = (w + rect_lanes - 1) / rect_lanes * rect_lanes;
    const int tiles = (h + rect_tile_rows - 1) / rect_tile_rows;
    // Outputs beyond the caches skip them.
    const bool streaming = out_stride * static_cast<std::size_t>(h) >= rect_streaming_bytes;
    w5std::BalancedParallelFor<>::run(0, static_cast<std::uint64_t>(tiles), [&](std::uint64_t tile) {
        std::vector<float> map_x, map_y;
        std::vector<std::int16_t> row_xy;
        std::vector<std::uint16_t> row_fraction;
        if (!held) {
            map_x.resize(std::size_t(padded));
            map_y.resize(std::size_t(padded));
        }
        if (!stored) {
            row_xy.resize(2 * std::size_t(w));
            row_fraction.resize(std::size_t(w));
        }
        const int first = static_cast<int>(tile) * rect_tile_rows;
        const int last = std::min(first + rect_tile_rows, h);
        for (int y = first; y < last; ++y) {
            std::int16_t* xy = stored ? m_xy.get() + 2 * std::size_t(y) * std::size_t(w) : row_xy.data();
            std::uint16_t* fraction = stored ? m_fraction.get() + std::size_t(y) * std::size_t(w) : row_fraction.data();
            if (!held) {
                rect_places_row(m_key, m_tilt, m_tilted, m_columns.data(), y, map_x.data(), map_y.data());
                rect_quantise_row(map_x.data(), map_y.data(), w, pw, ph, xy, fraction);
            }
            rect_sample_row(bytes, xy, fraction, w, bits, stride, pw, ph, alpha, streaming,
                reinterpret_cast<std::uint32_t*>(out_bits + std::size_t(y) * out_stride));
        }
    }, 1);
    return out;
}

} // namespace zk::vision
