// Appends 940-frame float blocks (one captured block, resampled) to a new
// WAV file the way the recorder does, so that header_refresh_bench.sh can
// count the system calls per block and time them.
//   write_blocks MODE BLOCKS FILE
// MODE: sndfile   libsndfile with its header rewritten after every write
//                 (the recorder's writer before it kept the header itself)
//       every     AudioFileWriter, header rewritten after every write
//       periodic  AudioFileWriter, header rewritten every 100 ms of audio
//       close     AudioFileWriter, header written at close only

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "file/audio_file.h"

namespace {

constexpr int64_t kBlock = 940;

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s sndfile|every|periodic|close BLOCKS FILE\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const long blocks = std::strtol(argv[2], nullptr, 10);
    const std::string path = argv[3];
    std::vector<float> block(kBlock);
    for (int64_t i = 0; i < kBlock; ++i) block[i] = static_cast<float>(i % 100) / 200.0f;
    ::unlink(path.c_str());

    const auto start = std::chrono::steady_clock::now();
    if (mode == "sndfile") {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return fail("cannot create " + path);
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open_fd(fd, SFM_RDWR, &info, SF_TRUE);
        if (file == nullptr) return fail(sf_strerror(nullptr));
        sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
        sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
        sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        for (long b = 0; b < blocks; ++b) {
            if (sf_writef_float(file, block.data(), kBlock) != kBlock) return fail("write failed");
        }
        sf_close(file);
    } else {
        auto created = marrowfen::AudioFileWriter::create(path, marrowfen::AudioFileSettings{});
        if (auto* error = std::get_if<marrowfen::Error>(&created)) {
            return fail(error->description);
        }
        auto& writer = std::get<std::unique_ptr<marrowfen::AudioFileWriter>>(created);
        if (mode == "every") {
            writer->keepHeaderCurrent();
        } else if (mode == "periodic") {
            writer->refreshHeaderPeriodically();
        } else if (mode != "close") {
            return fail("unknown mode " + mode);
        }
        for (long b = 0; b < blocks; ++b) {
            if (auto error = writer->writeFloat(block.data(), kBlock)) {
                return fail(error->description);
            }
        }
        if (auto error = writer->close()) return fail(error->description);
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    std::printf("%s: %ld blocks, %.0f ns per block\n", mode.c_str(), blocks,
                took.count() / static_cast<double>(blocks));
    return 0;
}
