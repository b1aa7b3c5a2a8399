// The engine behind include/zembrol.h: thin wrappers that keep each
// object's last message and turn C++ results into result codes.
#include "zembrol.h"

#include "engine/engine.h"
#include "engine/loop_finder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

struct zembrol_data {
    InstrumentData instruments;
    std::string error;  // the last failure's message
};

struct zembrol_engine {
    const zembrol_data* data = nullptr;
    std::unique_ptr<Engine> engine;
    std::string error;
};

static zembrol_result fail(std::string& error, zembrol_result code, std::string message)
{
    error = std::move(message);
    return code;
}

static zembrol_result result_code(FailureKind kind)
{
    switch (kind) {
    case FailureKind::none:
        return ZEMBROL_OK;
    case FailureKind::data:
        return ZEMBROL_ERROR_DATA;
    case FailureKind::memory:
        return ZEMBROL_ERROR_MEMORY;
    case FailureKind::input:
        break;
    }
    return ZEMBROL_ERROR_SONG;
}

extern "C" {

zembrol_result zembrol_data_load(const char* folder, zembrol_data** data)
{
    if (data == nullptr)
        return ZEMBROL_ERROR_ARGUMENT;
    *data = new (std::nothrow) zembrol_data;
    if (*data == nullptr)
        return ZEMBROL_ERROR_MEMORY;
    if (folder == nullptr)
        return fail((*data)->error, ZEMBROL_ERROR_ARGUMENT, "No data folder given");
    std::string path = folder;
    if (!path.empty() && path.back() != '/')
        path += '/';
    const Result result = load_instrument_data((*data)->instruments, path);
    if (!result.ok)
        return fail((*data)->error, result_code(result.kind), result.message);
    return ZEMBROL_OK;
}

const char* zembrol_data_error(const zembrol_data* data)
{
    return data != nullptr ? data->error.c_str() : "No data";
}

void zembrol_data_free(zembrol_data* data) { delete data; }

zembrol_result zembrol_engine_new(const zembrol_data* data, zembrol_engine** engine)
{
    if (engine == nullptr)
        return ZEMBROL_ERROR_ARGUMENT;
    *engine = new (std::nothrow) zembrol_engine;
    if (*engine == nullptr)
        return ZEMBROL_ERROR_MEMORY;
    if (data == nullptr)
        return fail((*engine)->error, ZEMBROL_ERROR_ARGUMENT, "No data");
    (*engine)->data = data;
    (*engine)->engine.reset(new (std::nothrow) Engine);
    if ((*engine)->engine == nullptr)
        return fail((*engine)->error, ZEMBROL_ERROR_MEMORY,
                    "Couldn't allocate memory for the export buffer");
    return ZEMBROL_OK;
}

const char* zembrol_engine_error(const zembrol_engine* engine)
{
    return engine != nullptr ? engine->error.c_str() : "No engine";
}

void zembrol_engine_free(zembrol_engine* engine) { delete engine; }

static bool usable(const zembrol_engine* engine)
{
    return engine != nullptr && engine->engine != nullptr && engine->data != nullptr;
}

static zembrol_result song_result(zembrol_engine* engine, const Result& result)
{
    if (result.ok) {
        engine->error.clear();
        return ZEMBROL_OK;
    }
    return fail(engine->error, result_code(result.kind), result.message);
}

zembrol_result zembrol_load_song_file(zembrol_engine* engine, const char* path)
{
    if (!usable(engine) || path == nullptr)
        return ZEMBROL_ERROR_ARGUMENT;
    return song_result(engine, load_song(*engine->engine, engine->data->instruments, path));
}

zembrol_result zembrol_load_song_memory(zembrol_engine* engine, const void* bytes, size_t size)
{
    if (!usable(engine) || (bytes == nullptr && size > 0))
        return ZEMBROL_ERROR_ARGUMENT;
    static const uint8_t nothing = 0;
    const uint8_t* data = bytes != nullptr ? static_cast<const uint8_t*>(bytes) : &nothing;
    return song_result(engine,
                       load_song_from_memory(*engine->engine, engine->data->instruments, data, size));
}

zembrol_result zembrol_song_info_get(const zembrol_engine* engine, zembrol_song_info* info)
{
    if (!usable(engine) || info == nullptr || !engine->engine->song_loaded)
        return ZEMBROL_ERROR_ARGUMENT;
    const Song& song = engine->engine->song;
    *info = {};
    info->step_ms = song.step_ms;
    info->loop_start = song.loop_start;
    info->loop_end = song.loop_end;
    for (int t = 0; t < track_count; ++t)
        info->note_count[t] = song.tracks[t].note_count;
    for (int t = 0; t < melody_track_count; ++t) {
        info->wave_index[t] = song.tracks[t].wave_index;
        info->one_shot[t] = song.tracks[t].one_shot;
    }
    return ZEMBROL_OK;
}

static zembrol_result render(zembrol_engine* engine, int loop_count, void* frames,
                             int32_t* const tracks[ZEMBROL_TRACKS], int max_frames, int* count,
                             int* ended)
{
    if (!usable(engine) || max_frames < 1 || max_frames > ZEMBROL_MAX_CHUNK_FRAMES)
        return ZEMBROL_ERROR_ARGUMENT;
    if (!engine->engine->song_loaded)
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT, "No song is loaded");
    const ChunkResult result = render_tracks(*engine->engine, loop_count,
                                             static_cast<uint8_t*>(frames), tracks, max_frames);
    if (count != nullptr)
        *count = result.frames;
    if (ended != nullptr)
        *ended = result.ended ? 1 : 0;
    return ZEMBROL_OK;
}

zembrol_result zembrol_render(zembrol_engine* engine, int loop_count, void* frames,
                              int max_frames, int* count, int* ended)
{
    if (frames == nullptr)
        return ZEMBROL_ERROR_ARGUMENT;
    return render(engine, loop_count, frames, nullptr, max_frames, count, ended);
}

zembrol_result zembrol_render_tracks(zembrol_engine* engine, int loop_count, void* frames,
                                     int32_t* const tracks[ZEMBROL_TRACKS], int max_frames,
                                     int* count, int* ended)
{
    return render(engine, loop_count, frames, tracks, max_frames, count, ended);
}

zembrol_result zembrol_set_track_mask(zembrol_engine* engine, uint16_t mask)
{
    if (!usable(engine))
        return ZEMBROL_ERROR_ARGUMENT;
    engine->engine->track_mask = mask;
    return ZEMBROL_OK;
}

zembrol_result zembrol_progress(const zembrol_engine* engine, int loop_count,
                                uint32_t* frames_rendered, uint32_t* frames_total)
{
    if (!usable(engine))
        return ZEMBROL_ERROR_ARGUMENT;
    if (frames_rendered != nullptr)
        *frames_rendered = engine->engine->mixer.frames_rendered;
    if (frames_total != nullptr)
        *frames_total = progress_measure(*engine->engine, loop_count);
    return ZEMBROL_OK;
}

zembrol_result zembrol_restart(zembrol_engine* engine)
{
    if (!usable(engine) || !engine->engine->song_loaded)
        return ZEMBROL_ERROR_ARGUMENT;
    restart_song(*engine->engine);
    return ZEMBROL_OK;
}

const char* zembrol_version(void) { return ZEMBROL_VERSION_TEXT; }

// ---- The exact loop ----

zembrol_result zembrol_find_loop(zembrol_engine* engine, uint64_t most_frames, zembrol_loop* loop)
{
    if (!usable(engine) || loop == nullptr || loop->size < sizeof(uint32_t))
        return ZEMBROL_ERROR_ARGUMENT;
    if (!engine->engine->song_loaded)
        return fail(engine->error, ZEMBROL_ERROR_STATE, "No song is loaded");
    FoundLoop found;
    const int64_t most = static_cast<int64_t>(std::min<uint64_t>(most_frames, INT64_MAX));
    const Result result = find_loop(*engine->engine, most, found);
    if (!result.ok)
        return fail(engine->error,
                    result.kind == FailureKind::memory ? ZEMBROL_ERROR_MEMORY : ZEMBROL_ERROR_STATE,
                    result.message);
    // Only the fields that fit in the caller's size: an older, shorter
    // record stays whole.
    zembrol_loop full = {};
    full.size = loop->size;
    full.loop_start = static_cast<uint64_t>(found.start);
    full.loop_length = static_cast<uint64_t>(found.length);
    full.exact = found.exact ? 1 : 0;
    full.differing_samples = static_cast<uint64_t>(found.differing);
    full.largest_step = found.largest_step;
    std::memcpy(loop, &full, std::min<size_t>(loop->size, sizeof full));
    engine->error.clear();
    return ZEMBROL_OK;
}

}  // extern "C"
