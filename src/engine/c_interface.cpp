// The engine behind include/zembrol.h: thin wrappers that check what they
// are given, keep each object's latest message, and turn C++ results into
// result codes. Every call on an object either succeeds and clears the
// message or fails and sets it, so an old failure's text never lingers.
#include "zembrol.h"

#include "engine/engine.h"
#include "engine/loop_finder.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

struct zembrol_data {
    InstrumentData instruments;
    std::string error;  // the latest call's message, "" after a success
};

struct zembrol_engine {
    const zembrol_data* data = nullptr;
    std::unique_ptr<Engine> engine;
    std::string error;
    std::vector<const Note*> notes[track_count];  // each track's notes in play order
};

namespace {

// How far past what has been played a seek in a song looped for ever may go.
constexpr uint64_t seek_most_ahead = uint64_t{1} << 32;
constexpr int32_t seek_repeat_most_wraps = 3 * loop_most_passes;

// Setting a message may itself run out of memory: the code still says what
// failed.
zembrol_result fail(std::string& error, zembrol_result code, const std::string& message)
{
    try {
        error = message;
    } catch (const std::bad_alloc&) {
        error.clear();
    }
    return code;
}

zembrol_result succeed(std::string& error)
{
    error.clear();
    return ZEMBROL_OK;
}

zembrol_result result_code(FailureKind kind)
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

zembrol_result from_result(std::string& error, const Result& result)
{
    return result.ok ? succeed(error) : fail(error, result_code(result.kind), result.message);
}

// The engine's own message for each way a call can be given too little.
zembrol_result null_argument(std::string& error, const char* what)
{
    return fail(error, ZEMBROL_ERROR_ARGUMENT, std::string("No ") + what + " given");
}

zembrol_result no_song(zembrol_engine* engine)
{
    return fail(engine->error, ZEMBROL_ERROR_STATE, "No song is loaded");
}

// The message lives in the object even for calls that read it only: a
// const call that fails still says why.
zembrol_engine* writable(const zembrol_engine* engine) { return const_cast<zembrol_engine*>(engine); }

void index_notes(zembrol_engine* engine)
{
    for (int t = 0; t < track_count; ++t) {
        std::vector<const Note*>& list = engine->notes[t];
        list.clear();
        for (const Note* note = engine->engine->song.tracks[t].first_note; note != nullptr; note = note->next)
            list.push_back(note);
    }
}

zembrol_result after_load(zembrol_engine* engine, const Result& result)
{
    for (std::vector<const Note*>& list : engine->notes)
        list.clear();
    if (!result.ok)
        return from_result(engine->error, result);
    try {
        index_notes(engine);
    } catch (const std::bad_alloc&) {
        engine->engine->song_loaded = false;
        return fail(engine->error, ZEMBROL_ERROR_MEMORY, "Couldn't allocate memory for the song's notes");
    }
    return succeed(engine->error);
}

zembrol_result render(zembrol_engine* engine, void* frames, float* const tracks[ZEMBROL_TRACKS], int max_frames,
                      int* count, int* ended)
{
    if (count != nullptr)
        *count = 0;
    if (max_frames < 1 || max_frames > ZEMBROL_MAX_CHUNK_FRAMES)
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT, "max_frames must be from 1 to 32768");
    if (!engine->engine->song_loaded)
        return no_song(engine);
    const ChunkResult result = render_tracks(*engine->engine, static_cast<uint8_t*>(frames), tracks, max_frames);
    if (result.out_of_memory)
        return fail(engine->error, ZEMBROL_ERROR_MEMORY, "Couldn't allocate memory for the tracks' frames");
    if (count != nullptr)
        *count = result.frames;
    if (ended != nullptr)
        *ended = result.ended ? 1 : 0;
    return succeed(engine->error);
}

}  // namespace

extern "C" {

ZEMBROL_API const char* zembrol_result_string(zembrol_result result)
{
    switch (result) {
    case ZEMBROL_OK:
        return "ok";
    case ZEMBROL_ERROR_DATA:
        return "the instrument data can't be used";
    case ZEMBROL_ERROR_SONG:
        return "the song can't be read or isn't a song";
    case ZEMBROL_ERROR_MEMORY:
        return "out of memory";
    case ZEMBROL_ERROR_ARGUMENT:
        return "an argument is missing or out of range";
    case ZEMBROL_ERROR_STATE:
        return "not possible in the engine's state";
    }
    return "unknown result";
}

ZEMBROL_API const char* zembrol_version(void) { return ZEMBROL_VERSION_TEXT; }

ZEMBROL_API unsigned zembrol_version_number(void) { return ZEMBROL_VERSION; }

ZEMBROL_API zembrol_result zembrol_data_load(const char* folder, zembrol_data** data)
{
    if (data == nullptr)
        return ZEMBROL_ERROR_ARGUMENT;
    *data = new (std::nothrow) zembrol_data;
    if (*data == nullptr)
        return ZEMBROL_ERROR_MEMORY;
    if (folder == nullptr)
        return fail((*data)->error, ZEMBROL_ERROR_ARGUMENT, "No data folder given");
    try {
        std::string path = folder;
        if (!path.empty() && path.back() != '/')
            path += '/';
        return from_result((*data)->error, load_instrument_data((*data)->instruments, path));
    } catch (const std::bad_alloc&) {
        return fail((*data)->error, ZEMBROL_ERROR_MEMORY, "Couldn't allocate memory for the data");
    }
}

ZEMBROL_API zembrol_result zembrol_data_load_memory(const void* wave_bytes, size_t wave_size,
                                                    const void* const* drum_bytes, const size_t* drum_sizes,
                                                    zembrol_data** data)
{
    if (data == nullptr)
        return ZEMBROL_ERROR_ARGUMENT;
    *data = new (std::nothrow) zembrol_data;
    if (*data == nullptr)
        return ZEMBROL_ERROR_MEMORY;
    if (wave_bytes == nullptr && wave_size > 0)
        return null_argument((*data)->error, "waveform bank");
    if (drum_bytes != nullptr && drum_sizes == nullptr)
        return null_argument((*data)->error, "drum file sizes");
    const uint8_t* drums[6] = {};
    size_t sizes[6] = {};
    for (int i = 0; drum_bytes != nullptr && i < 6; ++i) {
        drums[i] = static_cast<const uint8_t*>(drum_bytes[i]);
        sizes[i] = drums[i] != nullptr ? drum_sizes[i] : 0;
    }
    return from_result((*data)->error,
                       load_instrument_data_from_memory((*data)->instruments, static_cast<const uint8_t*>(wave_bytes),
                                                        wave_bytes != nullptr ? wave_size : 0,
                                                        drum_bytes != nullptr ? drums : nullptr, sizes));
}

ZEMBROL_API const char* zembrol_data_error(const zembrol_data* data)
{
    return data != nullptr ? data->error.c_str() : "No data";
}

ZEMBROL_API void zembrol_data_free(zembrol_data* data) { delete data; }

ZEMBROL_API zembrol_result zembrol_engine_new(const zembrol_data* data, zembrol_engine** engine)
{
    if (engine == nullptr)
        return ZEMBROL_ERROR_ARGUMENT;
    *engine = new (std::nothrow) zembrol_engine;
    if (*engine == nullptr)
        return ZEMBROL_ERROR_MEMORY;
    if (data == nullptr)
        return null_argument((*engine)->error, "data");
    (*engine)->data = data;
    (*engine)->engine.reset(new (std::nothrow) Engine);
    if ((*engine)->engine == nullptr)
        return fail((*engine)->error, ZEMBROL_ERROR_MEMORY, "Couldn't allocate memory for the export buffer");
    return ZEMBROL_OK;
}

ZEMBROL_API const char* zembrol_engine_error(const zembrol_engine* engine)
{
    return engine != nullptr ? engine->error.c_str() : "No engine";
}

ZEMBROL_API void zembrol_engine_free(zembrol_engine* engine) { delete engine; }

// An engine made without data (or without memory) can do nothing but say
// so; every call below needs a usable one.
#define ZEMBROL_USABLE(engine)                                                                          \
    do {                                                                                                \
        if ((engine) == nullptr)                                                                        \
            return ZEMBROL_ERROR_ARGUMENT;                                                              \
        if ((engine)->engine == nullptr || (engine)->data == nullptr)                                   \
            return fail(writable(engine)->error, ZEMBROL_ERROR_STATE, "The engine was not made");       \
    } while (0)

ZEMBROL_API zembrol_result zembrol_load_song_file(zembrol_engine* engine, const char* path)
{
    ZEMBROL_USABLE(engine);
    if (path == nullptr) {
        engine->engine->song_loaded = false;
        return null_argument(engine->error, "song path");
    }
    try {
        return after_load(engine, load_song(*engine->engine, engine->data->instruments, path));
    } catch (const std::bad_alloc&) {
        engine->engine->song_loaded = false;
        return fail(engine->error, ZEMBROL_ERROR_MEMORY, std::string("Couldn't allocate memory for ") + path);
    }
}

ZEMBROL_API zembrol_result zembrol_load_song_memory(zembrol_engine* engine, const void* bytes, size_t size)
{
    ZEMBROL_USABLE(engine);
    if (bytes == nullptr && size > 0) {
        engine->engine->song_loaded = false;
        return null_argument(engine->error, "song bytes");
    }
    static const uint8_t nothing = 0;
    const uint8_t* song = bytes != nullptr ? static_cast<const uint8_t*>(bytes) : &nothing;
    try {
        return after_load(engine, load_song_from_memory(*engine->engine, engine->data->instruments, song, size));
    } catch (const std::bad_alloc&) {
        engine->engine->song_loaded = false;
        return fail(engine->error, ZEMBROL_ERROR_MEMORY, "Couldn't allocate memory for the song");
    }
}

ZEMBROL_API zembrol_result zembrol_set_loop_count(zembrol_engine* engine, int loops)
{
    ZEMBROL_USABLE(engine);
    if (loops != ZEMBROL_LOOP_FOREVER && (loops < 0 || loops > ZEMBROL_MAX_LOOP_COUNT))
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT,
                    "The loop count must be from 0 to 99, or ZEMBROL_LOOP_FOREVER (-1)");
    engine->engine->loop_count = loops;
    return succeed(engine->error);
}

ZEMBROL_API zembrol_result zembrol_get_loop_count(const zembrol_engine* engine, int* loops)
{
    ZEMBROL_USABLE(engine);
    if (loops == nullptr)
        return null_argument(writable(engine)->error, "place for the loop count");
    *loops = engine->engine->loop_count;
    return succeed(writable(engine)->error);
}

ZEMBROL_API zembrol_result zembrol_set_fade(zembrol_engine* engine, uint64_t fade_frames)
{
    ZEMBROL_USABLE(engine);
    if (fade_frames > (uint64_t{1} << 40))
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT, "The fade must be at most 2^40 frames");
    engine->engine->fade_frames = fade_frames;
    return succeed(engine->error);
}

ZEMBROL_API zembrol_result zembrol_get_fade(const zembrol_engine* engine, uint64_t* fade_frames)
{
    ZEMBROL_USABLE(engine);
    if (fade_frames == nullptr)
        return null_argument(writable(engine)->error, "place for the fade");
    *fade_frames = engine->engine->fade_frames;
    return succeed(writable(engine)->error);
}

ZEMBROL_API zembrol_result zembrol_set_track_mask(zembrol_engine* engine, uint16_t mask)
{
    ZEMBROL_USABLE(engine);
    engine->engine->track_mask = mask;
    return succeed(engine->error);
}

ZEMBROL_API zembrol_result zembrol_get_track_mask(const zembrol_engine* engine, uint16_t* mask)
{
    ZEMBROL_USABLE(engine);
    if (mask == nullptr)
        return null_argument(writable(engine)->error, "place for the track mask");
    *mask = engine->engine->track_mask;
    return succeed(writable(engine)->error);
}

ZEMBROL_API zembrol_result zembrol_render(zembrol_engine* engine, void* frames, int max_frames, int* count,
                                          int* ended)
{
    ZEMBROL_USABLE(engine);
    if (frames == nullptr)
        return null_argument(engine->error, "frame buffer");
    return render(engine, frames, nullptr, max_frames, count, ended);
}

ZEMBROL_API zembrol_result zembrol_render_tracks(zembrol_engine* engine, void* frames,
                                                 float* const tracks[ZEMBROL_TRACKS], int max_frames,
                                                 int* count, int* ended)
{
    ZEMBROL_USABLE(engine);
    return render(engine, frames, tracks, max_frames, count, ended);
}

ZEMBROL_API zembrol_result zembrol_length(const zembrol_engine* engine, uint64_t* frames)
{
    ZEMBROL_USABLE(engine);
    zembrol_engine* self = writable(engine);
    if (frames == nullptr)
        return null_argument(self->error, "place for the length");
    if (!engine->engine->song_loaded)
        return no_song(self);
    if (engine->engine->loop_count == loop_forever)
        return fail(self->error, ZEMBROL_ERROR_STATE, "A song looped for ever has no length");
    *frames = song_length(*engine->engine);
    return succeed(self->error);
}

ZEMBROL_API zembrol_result zembrol_wrap_frame(const zembrol_engine* engine, int wrap, uint64_t* frame)
{
    ZEMBROL_USABLE(engine);
    zembrol_engine* self = writable(engine);
    if (frame == nullptr)
        return null_argument(self->error, "place for the frame");
    if (wrap < 1)
        return fail(self->error, ZEMBROL_ERROR_ARGUMENT, "The wrap must be 1 or more");
    if (!engine->engine->song_loaded)
        return no_song(self);
    // Every factor is far below 2^63 (loop length < 2^33, wraps < 2^31, step
    // frames < 2^22), but their product need not be: check before it.
    const Song& song = engine->engine->song;
    const uint64_t first = static_cast<uint64_t>(wrap_frame(song.step_ms, song.loop_start, song.loop_end, 1));
    const uint64_t pass =
        static_cast<uint64_t>(wrap_frame(song.step_ms, song.loop_start, song.loop_end, 2)) - first;
    uint64_t later = 0, at = 0;
    if (__builtin_mul_overflow(pass, static_cast<uint64_t>(wrap - 1), &later) ||
        __builtin_add_overflow(first, later, &at) || at > INT64_MAX)
        return fail(self->error, ZEMBROL_ERROR_ARGUMENT, "That wrap lies beyond 2^63 frames");
    *frame = static_cast<uint64_t>(at);
    return succeed(self->error);
}

ZEMBROL_API zembrol_result zembrol_position(const zembrol_engine* engine, uint64_t* frame)
{
    ZEMBROL_USABLE(engine);
    zembrol_engine* self = writable(engine);
    if (frame == nullptr)
        return null_argument(self->error, "place for the position");
    if (!engine->engine->song_loaded)
        return no_song(self);
    *frame = engine->engine->mixer.position;
    return succeed(self->error);
}

ZEMBROL_API zembrol_result zembrol_step_at(const zembrol_engine* engine, uint64_t frame, int32_t* step)
{
    ZEMBROL_USABLE(engine);
    zembrol_engine* self = writable(engine);
    if (step == nullptr)
        return null_argument(self->error, "place for the step");
    if (!engine->engine->song_loaded)
        return no_song(self);
    *step = step_at_frame(engine->engine->song, frame);
    return succeed(self->error);
}

ZEMBROL_API zembrol_result zembrol_current_step(const zembrol_engine* engine, int32_t* step)
{
    ZEMBROL_USABLE(engine);
    if (engine->engine->song_loaded)
        return zembrol_step_at(engine, engine->engine->mixer.position, step);
    if (step == nullptr)
        return null_argument(writable(engine)->error, "place for the step");
    return no_song(writable(engine));
}

ZEMBROL_API zembrol_result zembrol_seek(zembrol_engine* engine, uint64_t frame)
{
    ZEMBROL_USABLE(engine);
    if (!engine->engine->song_loaded)
        return no_song(engine);
    // A song that ends is never run past its end; one looped for ever has
    // no end. Once its state repeats, a seek goes to the same state within
    // the first period, at a cost that does not grow with the distance;
    // before, running to a frame costs time in proportion, so a far one
    // needs the repeat found within seek_repeat_most_wraps passes.
    Engine& state = *engine->engine;
    const uint64_t furthest = std::max(state.mixer.position, state.snapshots.taken.empty()
                                                                 ? uint64_t{0}
                                                                 : state.snapshots.taken.back().position);
    if (state.loop_count == loop_forever && frame > furthest && frame - furthest > seek_most_ahead &&
        !find_seek_repeat(state, seek_repeat_most_wraps))
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT,
                    "This song's state doesn't repeat within " + std::to_string(seek_repeat_most_wraps) +
                        " passes, so it can't be sought more than 2^32 frames (27 hours) past what has been "
                        "played when looped for ever");
    seek_song(*engine->engine, frame);
    return succeed(engine->error);
}

ZEMBROL_API zembrol_result zembrol_restart(zembrol_engine* engine) { return zembrol_seek(engine, 0); }

ZEMBROL_API zembrol_result zembrol_song_info_get(const zembrol_engine* engine, zembrol_song_info* info)
{
    ZEMBROL_USABLE(engine);
    zembrol_engine* self = writable(engine);
    if (info == nullptr)
        return null_argument(self->error, "place for the song's information");
    if (info->size < offsetof(zembrol_song_info, step_ms) + sizeof info->step_ms)
        return fail(self->error, ZEMBROL_ERROR_ARGUMENT, "Set size to sizeof(zembrol_song_info) first");
    if (!engine->engine->song_loaded)
        return no_song(self);
    const Song& song = engine->engine->song;
    zembrol_song_info all{};
    all.size = info->size;
    all.step_ms = song.step_ms;
    all.loop_start = song.loop_start;
    all.loop_end = song.loop_end;
    for (int t = 0; t < track_count; ++t)
        all.note_count[t] = song.tracks[t].note_count;
    for (int t = 0; t < melody_track_count; ++t) {
        all.wave_index[t] = song.tracks[t].wave_index;
        all.one_shot[t] = song.tracks[t].one_shot;
        all.fine_tune[t] = song.tracks[t].fine_tune;
    }
    all.header_bytes[0] = song.header_bytes[0];
    all.header_bytes[1] = song.header_bytes[1];
    all.version = song.version;
    all.file_bytes = song.file_bytes;
    all.expected_bytes = song.expected_bytes;
    all.damaged = song_is_damaged(song) ? 1 : 0;
    std::memcpy(info, &all, std::min<size_t>(info->size, sizeof all));
    return succeed(self->error);
}

ZEMBROL_API zembrol_result zembrol_note_get(const zembrol_engine* engine, int track, int index, zembrol_note* note)
{
    ZEMBROL_USABLE(engine);
    zembrol_engine* self = writable(engine);
    if (note == nullptr)
        return null_argument(self->error, "place for the note");
    if (note->size < offsetof(zembrol_note, position) + sizeof note->position)
        return fail(self->error, ZEMBROL_ERROR_ARGUMENT, "Set size to sizeof(zembrol_note) first");
    if (!engine->engine->song_loaded)
        return no_song(self);
    if (track < 0 || track >= track_count)
        return fail(self->error, ZEMBROL_ERROR_ARGUMENT, "The track must be from 0 to 15");
    const std::vector<const Note*>& list = engine->notes[track];
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        return fail(self->error, ZEMBROL_ERROR_ARGUMENT,
                    "Track " + std::to_string(track) + " has no note " + std::to_string(index));
    const Note& found = *list[static_cast<size_t>(index)];
    zembrol_note all{};
    all.size = note->size;
    all.position = found.position;
    all.key = found.key;
    all.length = found.length;
    all.volume = found.volume;
    all.pan = found.pan;
    std::memcpy(note, &all, std::min<size_t>(note->size, sizeof all));
    return succeed(self->error);
}

// ---- The exact loop ----

ZEMBROL_API zembrol_result zembrol_find_loop(zembrol_engine* engine, uint64_t most_frames, zembrol_loop* loop)
{
    ZEMBROL_USABLE(engine);
    if (loop == nullptr)
        return null_argument(engine->error, "place for the loop");
    if (loop->size < offsetof(zembrol_loop, loop_start) + sizeof loop->loop_start)
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT, "Set size to sizeof(zembrol_loop) first");
    if (!engine->engine->song_loaded)
        return no_song(engine);
    FoundLoop found;
    const int64_t most = static_cast<int64_t>(std::min<uint64_t>(most_frames, INT64_MAX));
    // A 1.0 record has no room to say how many passes: its loop is one.
    // (passes lies in what was the 1.0 record's padding, so the size that
    // tells is the one that reaches proven.)
    const bool knows_passes = loop->size >= offsetof(zembrol_loop, proven) + sizeof loop->proven;
    const Result result = find_loop(*engine->engine, most, found, knows_passes ? loop_most_passes : 1);
    if (!result.ok)
        return fail(engine->error, result.kind == FailureKind::memory ? ZEMBROL_ERROR_MEMORY : ZEMBROL_ERROR_STATE,
                    result.message);
    // Only the fields that fit in the caller's size: an older, shorter
    // record stays whole.
    zembrol_loop all{};
    all.size = loop->size;
    all.loop_start = static_cast<uint64_t>(found.start);
    all.loop_length = static_cast<uint64_t>(found.length);
    all.exact = found.exact ? 1 : 0;
    all.differing_samples = static_cast<uint64_t>(found.differing);
    all.largest_step = found.largest_step;
    all.passes = found.passes;
    all.proven = found.proof == LoopProof::proven ? 1 : 0;
    all.searched_frames = static_cast<uint64_t>(found.searched);
    std::memcpy(loop, &all, std::min<size_t>(loop->size, sizeof all));
    return succeed(engine->error);
}

}  // extern "C"
