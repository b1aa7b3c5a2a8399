// The page's FLAC files: zembrol-render's own encoder, reached from the
// page's script through a few C calls. The script feeds whole blocks of
// frames as the render's chunks come and takes the encoded bytes after each
// call; the header is asked for last, when the stream is known.
#include "app/render/flac_writer.h"

#include <emscripten/emscripten.h>

#include <new>

struct WebFlac {
    FlacStream stream;
    std::vector<uint8_t> encoded;  // bytes not yet taken by the script
};

extern "C" {

EMSCRIPTEN_KEEPALIVE WebFlac* zembrol_web_flac_new() { return new (std::nothrow) WebFlac; }

EMSCRIPTEN_KEEPALIVE void zembrol_web_flac_free(WebFlac* flac) { delete flac; }

// Appends frames s16le stereo frames; all but the last call pass a whole
// number of blocks.
EMSCRIPTEN_KEEPALIVE void zembrol_web_flac_encode(WebFlac* flac, const uint8_t* raw, uint32_t frames)
{
    encode_flac_frames(flac->stream, raw, frames, flac->encoded);
}

EMSCRIPTEN_KEEPALIVE const uint8_t* zembrol_web_flac_bytes(const WebFlac* flac) { return flac->encoded.data(); }

EMSCRIPTEN_KEEPALIVE size_t zembrol_web_flac_size(const WebFlac* flac) { return flac->encoded.size(); }

EMSCRIPTEN_KEEPALIVE void zembrol_web_flac_clear(WebFlac* flac) { flac->encoded.clear(); }

// The 42 bytes that start the file, for what has been encoded.
EMSCRIPTEN_KEEPALIVE void zembrol_web_flac_header(const WebFlac* flac, uint8_t* header)
{
    write_flac_header(flac->stream, header);
}

}
