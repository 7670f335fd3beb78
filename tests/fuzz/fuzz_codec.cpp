// The decompressing side of every built-in codec fed arbitrary bytes: the
// first byte picks the codec, the second the sizes of the input and output
// windows; the rest is the compressed data.  Whatever comes in, the codec
// must end in done or failed (never loop without taking or giving), and
// a failure must carry a message naming the codec.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archiver/format/codec.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Output beyond this is not looked at; a bomb is stopped here.
constexpr std::size_t OUTPUT_LIMIT = 8 << 20;

const codec_kind KINDS[] = {codec_kind::gzip, codec_kind::bzip2, codec_kind::xz,
                            codec_kind::zstd, codec_kind::lz4};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    codec_kind kind = KINDS[data[0] % 5];
    std::size_t in_piece = std::size_t{1} << (data[1] & 0x0f);
    std::size_t out_piece = std::size_t{1} << (data[1] >> 4);
    data += 2;
    size -= 2;
    const char *why = nullptr;
    codec_settings settings;
    settings.threads = 2;
    codec *c = codec_open(kind, codec_mode::decompress, settings, &why);
    if (c == nullptr)
        abort();
    std::vector<unsigned char> out(out_piece + 16);
    std::size_t at = 0;
    std::size_t given = 0;
    int idle = 0;
    for (;;) {
        std::size_t piece = size - at < in_piece ? size - at : in_piece;
        bool last = at + piece == size;
        codec_window w{data + at, piece, out.data(), out_piece};
        codec_status status = last ? codec_finish(c, &w) : codec_feed(c, &w);
        // The codec writes only inside its window.
        if (w.out < out.data() || w.out > out.data() + out_piece)
            abort();
        std::size_t taken = piece - w.in_size;
        std::size_t made = static_cast<std::size_t>(w.out - out.data());
        at += taken;
        given += made;
        if (status == codec_status::failed) {
            const char *message = codec_message(c);
            const char *name = codec_name(kind);
            if (std::strncmp(message, name, std::strlen(name)) != 0)
                abort();
            break;
        }
        if (status == codec_status::done || given > OUTPUT_LIMIT)
            break;
        // A threaded decoder may take a few calls to give its first
        // output; a codec that neither takes nor gives for long hangs.
        idle = taken == 0 && made == 0 ? idle + 1 : 0;
        if (idle > 1000)
            abort();
    }
    codec_close(c);
    return 0;
}
