#include "dsp/int16.h"

#include <bit>
#include <cstring>

#include "dsp/vectorise.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marrowfen {

namespace {

// Converted this many at a time on the stack, then copied out whole.
constexpr size_t kChunk = 512;

}  // namespace

MARROWFEN_VECTORISE void toInt16LittleEndian(const float* __restrict in, size_t n,
                                             uint8_t* __restrict out) {
#if defined(__SSE2__)
    // floatToInt16 eight at a time, straight into out: x86 is little-endian.
    // Max and min give their second operand where the first is NaN, as the
    // selects do; the ordered mask then makes a NaN 0.
    const __m128 scale = _mm_set1_ps(32767.0f);
    const __m128 low = _mm_set1_ps(-32768.0f);
    const __m128 high = _mm_set1_ps(32767.0f);
    auto convert = [&](const float* from) {
        const __m128 scaled = _mm_mul_ps(_mm_loadu_ps(from), scale);
        const __m128 clamped = _mm_min_ps(_mm_max_ps(scaled, low), high);
        return _mm_cvttps_epi32(_mm_and_ps(clamped, _mm_cmpord_ps(scaled, scaled)));
    };
    size_t done = 0;
    for (; done + 8 <= n; done += 8) {
        const __m128i packed = _mm_packs_epi32(convert(in + done), convert(in + done + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * done), packed);
    }
    in += done;
    out += 2 * done;
    n -= done;
#endif
    int16_t converted[kChunk];
    for (size_t start = 0; start < n; start += kChunk) {
        const size_t m = n - start < kChunk ? n - start : kChunk;
        for (size_t i = 0; i < m; ++i) converted[i] = floatToInt16(in[start + i]);
        uint8_t* to = out + 2 * start;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(to, converted, 2 * m);
        } else {
            for (size_t i = 0; i < m; ++i) {
                const auto u = static_cast<uint16_t>(converted[i]);
                to[2 * i] = static_cast<uint8_t>(u & 0xff);
                to[2 * i + 1] = static_cast<uint8_t>(u >> 8);
            }
        }
    }
}

}  // namespace marrowfen
