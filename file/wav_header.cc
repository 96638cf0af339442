/*
 * Builds the fixed block of bytes that stands before the samples of a WAV file, as plain RIFF or
 * as RF64. makeWavHeader works out the sizes from the layout, picks the form and appends the
 * chunks in file order through HeaderBytes. Integers are copied as they lie in memory, which is
 * right only on a little-endian machine.
 */
#include "file/wav_header.h"

#include <bit>
#include <cstring>

namespace marrowfen {

static_assert(std::endian::native == std::endian::little,
              "samples go to the file as they lie in memory");

namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint32_t kDs64Size = 28;
constexpr uint32_t kSizeInDs64 = 0xFFFFFFFFu;

// Appends at header_.size and moves it on. The chunks written must together fit kMaxWavHeaderSize,
// 94 bytes.
class HeaderBytes {
  public:
    explicit HeaderBytes(WavHeader& header) : header_(header) {}
    void tag(const char (&id)[5]) { put(id, 4); }
    void u16(uint16_t v) { put(&v, 2); }
    void u32(uint32_t v) { put(&v, 4); }
    void u64(uint64_t v) { put(&v, 8); }
    void zeros(size_t n) {
        std::memset(header_.bytes.data() + header_.size, 0, n);
        header_.size += n;
    }

  private:
    void put(const void* p, size_t n) {
        std::memcpy(header_.bytes.data() + header_.size, p, n);
        header_.size += n;
    }
    WavHeader& header_;
};

uint32_t low32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

}  // namespace

// Must match what makeWavHeader writes. Float with room for RF64 gives 12 + 36 + 8 + 18 + 12 + 8 =
// 94; 16-bit without it gives 12 + 8 + 16 + 8 = 44.
uint32_t WavLayout::headerSize() const {
    return 12 + (roomForRf64 ? 8 + kDs64Size : 0) + 8 + fmtSize() + (hasFact() ? 12 : 0) + 8;
}

uint64_t WavLayout::riffSize(uint64_t frames) const {
    // The RIFF size does not count its own tag and size field, hence the 8.
    return headerSize() - 8 + frames * blockAlign();
}

WavHeader makeWavHeader(const WavLayout& layout, uint64_t frames, uint64_t limit) {
    WavHeader header;
    HeaderBytes out(header);
    const uint64_t riff = layout.riffSize(frames);
    const uint64_t data = frames * layout.blockAlign();
    header.rf64 = layout.roomForRf64 && riff > limit;

    out.tag(header.rf64 ? "RF64" : "RIFF");
    out.u32(header.rf64 ? kSizeInDs64 : low32(riff));
    out.tag("WAVE");
    if (layout.roomForRf64) {
        if (header.rf64) {
            out.tag("ds64");
            out.u32(kDs64Size);
            out.u64(riff);
            out.u64(data);
            out.u64(frames);
            out.u32(0);  // no table of other chunk sizes
        } else {
            // Takes the same 36 bytes as ds64, so the chunks after it keep their offsets when the
            // header is rewritten as RF64.
            out.tag("JUNK");
            out.u32(kDs64Size);
            out.zeros(kDs64Size);
        }
    }
    out.tag("fmt ");
    out.u32(layout.fmtSize());
    out.u16(layout.encoding == SampleEncoding::float32 ? kTagFloat : kTagPcm);
    out.u16(static_cast<uint16_t>(layout.channels));
    out.u32(layout.sampleRate);
    out.u32(layout.sampleRate * layout.blockAlign());
    out.u16(static_cast<uint16_t>(layout.blockAlign()));
    out.u16(static_cast<uint16_t>(layout.bytesPerSample() * 8));
    if (layout.fmtSize() == 18) out.u16(0);  // no extension
    if (layout.hasFact()) {
        out.tag("fact");
        out.u32(4);
        out.u32(header.rf64 ? kSizeInDs64 : low32(frames));
    }
    out.tag("data");
    out.u32(header.rf64 ? kSizeInDs64 : low32(data));
    return header;
}

}  // namespace marrowfen
