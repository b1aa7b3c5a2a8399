// Song file bytes through the engine's C interface: load from memory, then a
// bounded render at loop counts 0 to 3 (the target caps the frames, not the
// song, which may be days long).
#include "engine_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zembrol_engine* engine = nullptr;
    FUZZ_CHECK(zembrol_engine_new(song_target_data(), &engine) == ZEMBROL_OK);
    if (zembrol_load_song_memory(engine, data, size) == ZEMBROL_OK) {
        render_loaded_song(engine, 4096, static_cast<uint32_t>(size));
    } else {
        FUZZ_CHECK(zembrol_engine_error(engine)[0] != '\0');
        // A failed load leaves no song to render.
        int16_t frames[2];
        int count = 0, ended = 0;
        FUZZ_CHECK(zembrol_render(engine, frames, 1, &count, &ended) == ZEMBROL_ERROR_STATE);
    }
    zembrol_engine_free(engine);
    return 0;
}
