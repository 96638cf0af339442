// Rewrites a float WAV as 16-bit in place, as a stopped recording does, so
// that finalisation_bench.sh can time it and measure its peak memory.
//   finalise_file FILE [CHUNK_FRAMES]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sink/int16_finalisation.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE [CHUNK_FRAMES]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const marrowfen::Int16Conversion result =
        argc == 3 ? marrowfen::convertFileToInt16(path, std::strtoull(argv[2], nullptr, 10))
                  : marrowfen::convertFileToInt16(path);
    switch (result.outcome) {
        case marrowfen::Int16Conversion::Outcome::converted:
            std::printf("converted %lld frames\n", static_cast<long long>(result.frames));
            return 0;
        case marrowfen::Int16Conversion::Outcome::empty:
            std::printf("empty file, left as it is\n");
            return 0;
        case marrowfen::Int16Conversion::Outcome::failed:
            std::fprintf(stderr, "%s\n", result.error.description.c_str());
            return 1;
    }
    return 1;
}
