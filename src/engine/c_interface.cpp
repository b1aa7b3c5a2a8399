// The engine behind include/zembrol.h: thin wrappers that check what they
// are given, keep each object's latest message, and turn C++ results into
// result codes. Every call on an object either succeeds and clears the
// message or fails and sets it, so an old failure's text never lingers.
#include "zembrol.h"

#include "engine/engine.h"
#include "engine/loop_finder.h"
#include "instruments/drum_bank.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#if !defined(__EMSCRIPTEN__) && !defined(_WIN32)
#include <dlfcn.h>
#include <filesystem>
#endif

// The two load functions hand this object back even when loading fails, so that its message can be
// read; the caller frees it either way. Engines borrow it through a plain pointer, so it must
// outlive each engine made over it.
struct zembrol_data {
    InstrumentData instruments;
    std::string error;  // the latest call's message, "" after a success
};

// The handle behind the C interface. data is borrowed, engine is owned. Either may be null after a
// failed zembrol_engine_new; such a handle can still give its message and be freed, and
// ZEMBROL_USABLE turns other calls away.
struct zembrol_engine {
    const zembrol_data* data = nullptr;
    std::unique_ptr<Engine> engine;
    std::string error;
    std::vector<const Note*> notes[track_count];  // each track's notes in play order
    std::vector<SongEvent> events;                // a render call's events, before they are copied out
    // Each load's number, never reused, and the load of another engine whose
    // song was found the same as this load's: a program that copies
    // positions segment after segment compares the songs once.
    uint64_t load = 0;
    // 0 stands for no comparison made: loads are numbered from 1, so it matches no song that has
    // been loaded.
    uint64_t same_as_load = 0;
};

namespace {

constexpr double max_track_gain = 4.0;
constexpr double max_master_gain = 16.0;

// How far past what has been played a seek in a song looped for ever may go.
constexpr uint64_t seek_most_ahead = uint64_t{1} << 32;
// Counted in passes of the loop, and quoted in the message of a seek that is refused.
constexpr int32_t seek_repeat_most_wraps = 3 * loop_most_passes;

// Setting a message may itself run out of memory: the code still says what
// failed.
zembrol_result fail(std::string& error, zembrol_result code, const std::string& message)
{
    try {
        error = message;
    } catch (const std::bad_alloc&) {
        // Clearing needs no memory, so the text of an earlier failure doesn't stay behind under
        // the new code.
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
    // There is no default case, so a compiler that warns of unhandled enumerators points here when
    // a kind is added. Until it gets a case, a new kind comes out as ZEMBROL_ERROR_SONG.
    switch (kind) {
    case FailureKind::none:
        return ZEMBROL_OK;
    case FailureKind::data:
        return ZEMBROL_ERROR_DATA;
    case FailureKind::memory:
        return ZEMBROL_ERROR_MEMORY;
    case FailureKind::argument:
        return ZEMBROL_ERROR_ARGUMENT;
    case FailureKind::state:
        return ZEMBROL_ERROR_STATE;
    // The engine names a file that could not be read as the song or the
    // instrument data before it gets here; a drum file without a sound
    // leaves its slot silent and fails nothing.
    case FailureKind::input:
    case FailureKind::output:
    case FailureKind::unopened:
    case FailureKind::not_regular:
    case FailureKind::too_large:
        // These five kinds leave the switch for the return below it, and so reach the caller as
        // ZEMBROL_ERROR_SONG.
        break;
    case FailureKind::no_sound:
        return ZEMBROL_ERROR_DATA;
    }
    return ZEMBROL_ERROR_SONG;
}

// Sets or clears error to match the result, so a caller can return this directly and leave the
// message and the code in agreement.
zembrol_result from_result(std::string& error, const Result& result)
{
    return result.ok ? succeed(error) : fail(error, result_code(result.kind), result.message);
}

// The engine's own message for each way a call can be given too little.
zembrol_result null_argument(std::string& error, const char* what)
{
    // what completes the sentence: "song path" gives "No song path given".
    return fail(error, ZEMBROL_ERROR_ARGUMENT, std::string("No ") + what + " given");
}

zembrol_result no_song(zembrol_engine* engine)
{
    return fail(engine->error, ZEMBROL_ERROR_STATE, "No song is loaded");
}

// The message lives in the object even for calls that read it only: a
// const call that fails still says why.
zembrol_engine* writable(const zembrol_engine* engine) { return const_cast<zembrol_engine*>(engine); }

// Flattens each track's linked list into an array, so that zembrol_note_get reaches note n without
// walking n links. The pointers lead into the engine's song and last only as long as it does.
// Growing an array may throw, which after_load catches.
void index_notes(zembrol_engine* engine)
{
    for (int t = 0; t < track_count; ++t) {
        std::vector<const Note*>& list = engine->notes[t];
        list.clear();
        for (const Note* note = engine->engine->song.tracks[t].first_note; note != nullptr; note = note->next)
            list.push_back(note);
    }
}

// Shared by all the engines of the process, and atomic so that engines loading on different
// threads still get different numbers.
std::atomic<uint64_t> loads_made{0};

// The last step of both song loads, run whether the load worked or not. It drops what was known
// about the previous song, then either reports the failure or indexes the new notes.
zembrol_result after_load(zembrol_engine* engine, const Result& result)
{
    // A failed load takes a number too. An engine that had compared itself with the earlier song
    // then no longer finds its same_as_load equal, and compares again before it copies a position.
    engine->load = ++loads_made;
    engine->same_as_load = 0;
    // The old pointers lead to notes of a song that the load may have replaced, so they go before
    // the result is even looked at.
    for (std::vector<const Note*>& list : engine->notes)
        list.clear();
    if (!result.ok)
        return from_result(engine->error, result);
    try {
        index_notes(engine);
    } catch (const std::bad_alloc&) {
        // The index may be half built here. Marking the song as not loaded makes the calls that
        // need one refuse, instead of showing too few notes.
        engine->engine->song_loaded = false;
        return fail(engine->error, ZEMBROL_ERROR_MEMORY, "Couldn't allocate memory for the song's notes");
    }
    return succeed(engine->error);
}

// The shared body of the render calls, which differ in which of frames, floats and tracks they
// pass; the others are null. The caller must have checked the engine with ZEMBROL_USABLE. count
// and ended may be null when they are not wanted, and ended is written on success only.
zembrol_result render(zembrol_engine* engine, void* frames, float* floats, float* const tracks[ZEMBROL_TRACKS],
                      int max_frames, int* count, int* ended, EventList* events = nullptr)
{
    // Set before any check, so a caller that adds up counts gets 0 from a failed call and not an
    // old number.
    if (count != nullptr)
        *count = 0;
    if (max_frames < 1 || max_frames > ZEMBROL_MAX_CHUNK_FRAMES)
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT, "max_frames must be from 1 to 32768");
    if (!engine->engine->song_loaded)
        return no_song(engine);
    // Null entries stand for tracks not wanted. An array of nothing but nulls therefore passes at
    // every output rate; one real buffer is enough to need 44100.
    if (tracks != nullptr && engine->engine->rate.rate != output_rate &&
        std::any_of(tracks, tracks + ZEMBROL_TRACKS, [](const float* track) { return track != nullptr; }))
        return fail(engine->error, ZEMBROL_ERROR_STATE, "Tracks are rendered apart at 44100 frames per second only");
    // Lent for this one call. The list lives on the stack of zembrol_render_events, so the pointer
    // is taken back right after rendering, before a failed status can return.
    engine->engine->events = events;
    const ChunkResult result =
        render_output(*engine->engine, static_cast<uint8_t*>(frames), floats, tracks, max_frames);
    engine->engine->events = nullptr;
    if (!result.status.ok)
        return from_result(engine->error, result.status);
    if (count != nullptr)
        *count = result.frames;
    if (ended != nullptr)
        *ended = result.ended ? 1 : 0;
    return succeed(engine->error);
}

// The places a null data folder stands for, in the order they are tried.
std::vector<std::string> installed_data_folders()
{
    // The environment's folder comes first, so it wins over an installed one. The result is empty
    // when the variable is unset or empty and the code's own file can't be found.
    std::vector<std::string> folders;
    if (const char* environment = std::getenv("ZEMBROL_DATA"); environment != nullptr && environment[0] != '\0')
        folders.push_back(environment);
#if !defined(__EMSCRIPTEN__) && !defined(_WIN32)
    // Beside the file this code is in: the library (LIB/ or LIB/<triplet>/
    // below a prefix), or a program the engine is built into (BIN/).
    Dl_info info;
    // dladdr looks up which loaded file holds this function's address, so the answer follows the
    // library wherever it is installed.
    if (dladdr(reinterpret_cast<const void*>(&installed_data_folders), &info) != 0 && info.dli_fname != nullptr) {
        std::error_code error;
        // Symbolic links are resolved first, so the folders are sought beside the real file.
        // /usr/lib/libx.so gives /usr/share/zembrol/data through the first path; from
        // /usr/lib/triplet/ it is the second that gives it.
        const std::filesystem::path file = std::filesystem::canonical(info.dli_fname, error);
        if (!error)
            for (const char* up : {"../share/zembrol/data", "../../share/zembrol/data"})
                folders.push_back((file.parent_path() / up).lexically_normal().string());
    }
#endif
    return folders;
}

// Without a file system to ask, every path that isn't empty counts as a folder, so the first place
// in the list is taken.
bool is_folder(const std::string& path)
{
#if !defined(__EMSCRIPTEN__) && !defined(_WIN32)
    std::error_code error;
    // With an error_code the call doesn't throw: a path that can't be examined counts as no
    // folder, and the next place gets its turn.
    return std::filesystem::is_directory(path, error);
#else
    return !path.empty();
#endif
}

// The track a name like "m3" or "D8" stands for, or -1.
int track_of(const std::string& name)
{
    // A name is one letter and one digit, so "m10" and "m" stop here, before name[1] is read.
    if (name.size() != 2)
        return -1;
    // Through unsigned char because tolower is undefined for negative values, which a plain char
    // above 127 can be.
    const char kind = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    if ((kind != 'm' && kind != 'd') || name[1] < '1' || name[1] > '8')
        return -1;
    // Melody tracks start at 0 and drums at 8: "m1" gives 0, "d3" gives 8 + 2 = 10.
    return (kind == 'm' ? 0 : 8) + (name[1] - '1');
}

// Text of nothing but spaces ends the first loop with first equal to last, and gives "".
std::string trimmed(const std::string& text)
{
    size_t first = 0, last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first])))
        ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1])))
        --last;
    return text.substr(first, last - first);
}

// The tracks a list names, or what is wrong with it.
Result parse_track_list(const std::string& list, uint16_t& mask)
{
    // Bits are added as items are read, so after a failure mask may hold the tracks before the bad
    // item. zembrol_track_mask_parse passes a local for that reason.
    mask = 0;
    // A blank list is an empty mask here, not an error; add_tracks refuses one itself before it
    // calls.
    if (trimmed(list).empty())
        return success();
    // Each turn takes the text up to the next comma. Blank items are not skipped: "m1," has an
    // empty second item, which is refused as ''.
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string item =
            trimmed(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        const size_t dash = item.find('-');
        // Split at the first dash: "m2-m5-m6" leaves "m5-m6" as the end of the range, which is no
        // track's name. Without a dash, the item is a range of one track.
        const int first = track_of(dash == std::string::npos ? item : trimmed(item.substr(0, dash)));
        const int last = dash == std::string::npos ? first : track_of(trimmed(item.substr(dash + 1)));
        if (first < 0 || last < 0)
            return failure("'" + item + "' is not a track (m1-m8 are the melody tracks, d1-d8 the drums)",
                           FailureKind::argument);
        // Dividing by 8 gives 0 for melody and 1 for drums. "m7-d2" is tracks 6 and 9, so 0
        // against 1, and is refused; "m5-m2" fails because it runs backwards.
        if (first / 8 != last / 8 || last < first)
            return failure("'" + item + "' is not a range of tracks of one kind, such as m2-m5",
                           FailureKind::argument);
        // "m2-m5" is tracks 1 to 4 and sets bits 1 to 4, 0x1E. Tracks named twice do no harm, as
        // their bits are already set.
        for (int t = first; t <= last; ++t)
            mask = static_cast<uint16_t>(mask | 1u << t);
        if (comma == std::string::npos)
            return success();
        start = comma + 1;
    }
}

// Text too long for the buffer is cut, and still ends in a null character. A null buffer or a size
// of 0 means that the caller wants no message.
void put_message(char* message, size_t size, const std::string& text)
{
    if (message != nullptr && size > 0)
        std::snprintf(message, size, "%s", text.c_str());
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
    // Reached by a number that is none of the codes, which a C caller can pass.
    return "unknown result";
}

ZEMBROL_API const char* zembrol_version(void) { return ZEMBROL_VERSION_TEXT; }

ZEMBROL_API unsigned zembrol_version_number(void) { return ZEMBROL_VERSION; }

// Once the object is made, *data holds it whatever happens next: a caller must free it after a
// failure as well. A null folder means the installed places.
ZEMBROL_API zembrol_result zembrol_data_load(const char* folder, zembrol_data** data)
{
    // With no place for the object there is nowhere to keep a message either, so the code is all
    // that the caller gets.
    if (data == nullptr)
        return ZEMBROL_ERROR_ARGUMENT;
    *data = new (std::nothrow) zembrol_data;
    if (*data == nullptr)
        return ZEMBROL_ERROR_MEMORY;
    try {
        std::string path;
        if (folder != nullptr) {
            path = folder;
        } else {
            const std::vector<std::string> places = installed_data_folders();
            if (places.empty())
                return fail((*data)->error, ZEMBROL_ERROR_DATA,
                            "No instrument data found: set ZEMBROL_DATA to its folder");
            // Kept if none of the places is a folder: the load is then tried on the last one, and
            // its failure is what the caller sees.
            path = places.back();
            for (const std::string& place : places)
                if (is_folder(place)) {
                    path = place;
                    break;
                }
        }
        // An empty path stays empty, since adding a slash would turn it into the root folder.
        if (!path.empty() && path.back() != '/')
            path += '/';
        return from_result((*data)->error, load_instrument_data((*data)->instruments, path));
    } catch (const std::bad_alloc&) {
        return fail((*data)->error, ZEMBROL_ERROR_MEMORY, "Couldn't allocate memory for the data");
    }
}

// Does the work of zembrol_data_load for bytes already in memory, with the same rule that the
// object is handed back even on failure. When given, drum_bytes and drum_sizes must each have six
// entries, as all six are read.
ZEMBROL_API zembrol_result zembrol_data_load_memory(const void* wave_bytes, size_t wave_size,
                                                    const void* const* drum_bytes, const size_t* drum_sizes,
                                                    zembrol_data** data)
{
    if (data == nullptr)
        return ZEMBROL_ERROR_ARGUMENT;
    *data = new (std::nothrow) zembrol_data;
    if (*data == nullptr)
        return ZEMBROL_ERROR_MEMORY;
    // A null bank of size 0 passes this check and goes on to the loader as an empty bank.
    if (wave_bytes == nullptr && wave_size > 0)
        return null_argument((*data)->error, "waveform bank");
    if (drum_bytes != nullptr && drum_sizes == nullptr)
        return null_argument((*data)->error, "drum file sizes");
    const uint8_t* drums[6] = {};
    size_t sizes[6] = {};
    for (int i = 0; drum_bytes != nullptr && i < 6; ++i) {
        drums[i] = static_cast<const uint8_t*>(drum_bytes[i]);
        // The caller's size for a null drum is ignored, so the loader doesn't see a length without
        // bytes.
        sizes[i] = drums[i] != nullptr ? drum_sizes[i] : 0;
    }
    // No drum array at all is passed on as null, kept apart from an array whose entries are null.
    return from_result((*data)->error,
                       load_instrument_data_from_memory((*data)->instruments, static_cast<const uint8_t*>(wave_bytes),
                                                        wave_bytes != nullptr ? wave_size : 0,
                                                        drum_bytes != nullptr ? drums : nullptr, sizes));
}

// The text belongs to the object: it lasts until the object's next call changes it or the object
// is freed. Copy it to keep it longer.
ZEMBROL_API const char* zembrol_data_error(const zembrol_data* data)
{
    return data != nullptr ? data->error.c_str() : "No data";
}

// Null is allowed. Free the engines made over this data first, since they go on reading it.
ZEMBROL_API void zembrol_data_free(zembrol_data* data) { delete data; }

// As with the data, *engine may hold an object after a failure: without data or memory the caller
// gets a handle whose message says why, and which still has to be freed.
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
        return fail((*engine)->error, ZEMBROL_ERROR_MEMORY, "Couldn't allocate memory for the engine");
    // The message needs no clearing, as the handle is new and its text still empty.
    return ZEMBROL_OK;
}

// Takes null and half-made handles, unlike the calls that go through ZEMBROL_USABLE, because it is
// how a failed zembrol_engine_new is explained.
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

// Replaces the engine's song. A failure here, even one over the arguments, doesn't leave the
// previous song ready to play.
ZEMBROL_API zembrol_result zembrol_load_song_file(zembrol_engine* engine, const char* path)
{
    ZEMBROL_USABLE(engine);
    if (path == nullptr) {
        // after_load isn't reached from here, so the old song has to be marked as gone by hand.
        engine->engine->song_loaded = false;
        return null_argument(engine->error, "song path");
    }
    try {
        return after_load(engine, load_song(*engine->engine, engine->data->instruments, path));
    } catch (const std::bad_alloc&) {
        // Catches what the load itself or the making of its arguments throws; after_load deals
        // with its own shortage of memory.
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
    // A real address for a song of no bytes: null with size 0 goes to the loader as an empty song,
    // to be judged there like other bytes.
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
    // -1 is the one negative count accepted; 0 and 99 are both allowed. No song is needed, so the
    // count can be set before the load.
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
    // 2^40 frames are about 288 days at 44100 frames per second.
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
    // No range check is needed: there are sixteen tracks, so each 16-bit value is a valid mask.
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
    return render(engine, frames, nullptr, nullptr, max_frames, count, ended);
}

ZEMBROL_API zembrol_result zembrol_render_tracks(zembrol_engine* engine, void* frames,
                                                 float* const tracks[ZEMBROL_TRACKS], int max_frames,
                                                 int* count, int* ended)
{
    // A null frames is not refused here as it is in zembrol_render, but handed on to render_output
    // along with tracks.
    ZEMBROL_USABLE(engine);
    return render(engine, frames, nullptr, tracks, max_frames, count, ended);
}

ZEMBROL_API zembrol_result zembrol_render_float(zembrol_engine* engine, float* frames, int max_frames, int* count,
                                                int* ended)
{
    ZEMBROL_USABLE(engine);
    if (frames == nullptr)
        return null_argument(engine->error, "frame buffer");
    return render(engine, nullptr, frames, nullptr, max_frames, count, ended);
}

ZEMBROL_API zembrol_result zembrol_set_output_rate(zembrol_engine* engine, int rate)
{
    ZEMBROL_USABLE(engine);
    // Both limits are allowed. A rate within them can still be refused by set_output_rate, so its
    // result decides the code and the message.
    if (rate < lowest_output_rate || rate > highest_output_rate)
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT, "The output rate must be from 8000 to 192000");
    return from_result(engine->error, set_output_rate(*engine->engine, rate));
}

ZEMBROL_API zembrol_result zembrol_get_output_rate(const zembrol_engine* engine, int* rate)
{
    ZEMBROL_USABLE(engine);
    if (rate == nullptr)
        return null_argument(writable(engine)->error, "place for the output rate");
    *rate = engine->engine->rate.rate;
    return succeed(writable(engine)->error);
}

ZEMBROL_API zembrol_result zembrol_set_track_gain(zembrol_engine* engine, int track, double gain)
{
    ZEMBROL_USABLE(engine);
    if (track < 0 || track >= track_count)
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT, "The track must be from 0 to 15");
    // Written as "not within" so that NaN is refused: its comparisons are all false, and gain < 0
    // || gain > 4 would let it through.
    if (!(gain >= 0.0 && gain <= max_track_gain))
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT, "A track's gain must be from 0 to 4");
    engine->engine->track_gains[track] = gain;
    return succeed(engine->error);
}

ZEMBROL_API zembrol_result zembrol_get_track_gain(const zembrol_engine* engine, int track, double* gain)
{
    ZEMBROL_USABLE(engine);
    if (gain == nullptr)
        return null_argument(writable(engine)->error, "place for the gain");
    if (track < 0 || track >= track_count)
        return fail(writable(engine)->error, ZEMBROL_ERROR_ARGUMENT, "The track must be from 0 to 15");
    *gain = engine->engine->track_gains[track];
    return succeed(writable(engine)->error);
}

ZEMBROL_API zembrol_result zembrol_set_master_gain(zembrol_engine* engine, double gain)
{
    ZEMBROL_USABLE(engine);
    if (!(gain >= 0.0 && gain <= max_master_gain))
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT, "The master gain must be from 0 to 16");
    engine->engine->master_gain = gain;
    return succeed(engine->error);
}

ZEMBROL_API zembrol_result zembrol_get_master_gain(const zembrol_engine* engine, double* gain)
{
    ZEMBROL_USABLE(engine);
    if (gain == nullptr)
        return null_argument(writable(engine)->error, "place for the gain");
    *gain = engine->engine->master_gain;
    return succeed(writable(engine)->error);
}

// Gives the length in frames of the output, for the loop count now set. *frames is written on
// success only, so a caller that ignores the code keeps the value it started with.
ZEMBROL_API zembrol_result zembrol_length(const zembrol_engine* engine, uint64_t* frames)
{
    ZEMBROL_USABLE(engine);
    zembrol_engine* self = writable(engine);
    if (frames == nullptr)
        return null_argument(self->error, "place for the length");
    if (!engine->engine->song_loaded)
        return no_song(self);
    // Tested before output_length is called, so that the length is asked for only when the song
    // ends.
    if (engine->engine->loop_count == loop_forever)
        return fail(self->error, ZEMBROL_ERROR_STATE, "A song looped for ever has no length");
    *frames = output_length(*engine->engine);
    return succeed(self->error);
}

ZEMBROL_API zembrol_result zembrol_wrap_frame(const zembrol_engine* engine, int wrap, uint64_t* frame)
{
    ZEMBROL_USABLE(engine);
    zembrol_engine* self = writable(engine);
    if (frame == nullptr)
        return null_argument(self->error, "place for the frame");
    // Wraps count from 1: the first is the first return to the loop's start.
    if (wrap < 1)
        return fail(self->error, ZEMBROL_ERROR_ARGUMENT, "The wrap must be 1 or more");
    if (!engine->engine->song_loaded)
        return no_song(self);
    uint64_t at = 0;
    // Two limits, as at is in frames of 44100 per second: a wrap that fits there may pass 2^63
    // once converted to a higher output rate, where the same moment has a larger frame number.
    if (!wrap_frame_within(engine_timing(*engine->engine), static_cast<uint64_t>(wrap), at) ||
        output_frame_at(engine->engine->rate.filter.ratio, at) > INT64_MAX)
        return fail(self->error, ZEMBROL_ERROR_ARGUMENT, "That wrap lies beyond 2^63 frames");
    *frame = output_frame_at(engine->engine->rate.filter.ratio, at);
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
    *frame = output_position(*engine->engine);
    return succeed(self->error);
}

// Takes a frame of the output and turns it into one of the engine's own before looking up the
// step. It asks about a moment and doesn't move the playing position.
ZEMBROL_API zembrol_result zembrol_step_at(const zembrol_engine* engine, uint64_t frame, int32_t* step)
{
    ZEMBROL_USABLE(engine);
    zembrol_engine* self = writable(engine);
    if (step == nullptr)
        return null_argument(self->error, "place for the step");
    if (!engine->engine->song_loaded)
        return no_song(self);
    *step = step_at_frame(engine_timing(*engine->engine), native_frame_at(engine->engine->rate.filter.ratio, frame));
    return succeed(self->error);
}

ZEMBROL_API zembrol_result zembrol_current_step(const zembrol_engine* engine, int32_t* step)
{
    ZEMBROL_USABLE(engine);
    // With a song, zembrol_step_at makes the remaining checks. Without one, the null place is
    // still tested first, so both ways report a missing argument before a missing song.
    if (engine->engine->song_loaded)
        return zembrol_step_at(engine, output_position(*engine->engine), step);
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
    const uint64_t native = native_frame_at(state.rate.filter.ratio, frame);
    // The furthest frame reached is the later of the present position and the newest snapshot, so
    // having sought back doesn't make a known stretch count as new. With no snapshots, the
    // position alone counts.
    const uint64_t furthest = std::max(state.mixer.position, state.snapshots.taken.empty()
                                                                 ? uint64_t{0}
                                                                 : state.snapshots.taken.back().position);
    // The order matters. native > furthest keeps the unsigned subtraction from wrapping round, and
    // the search for a repeat, the costly part, runs only when the rest holds. From a furthest
    // frame of 1000, a seek to 1000 + 2^32 passes without it; one frame more needs it.
    if (state.loop_count == loop_forever && native > furthest && native - furthest > seek_most_ahead &&
        !find_seek_repeat(state, seek_repeat_most_wraps))
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT,
                    "This song's state doesn't repeat within " + std::to_string(seek_repeat_most_wraps) +
                        " passes, so it can't be sought more than 2^32 frames (27 hours) past what has been "
                        "played when looped for ever");
    // Passed in frames of the output, as given: native served the distance check only.
    seek_output(*engine->engine, frame);
    return succeed(engine->error);
}

// Frame 0 is never past what has been played, so the distance check can't refuse a restart.
ZEMBROL_API zembrol_result zembrol_restart(zembrol_engine* engine) { return zembrol_seek(engine, 0); }

// Puts engine at the position of from, provided both hold the same song over the same data.
// Messages go to engine, including those about from, whose own message stays as it was.
ZEMBROL_API zembrol_result zembrol_copy_position(zembrol_engine* engine, zembrol_engine* from)
{
    ZEMBROL_USABLE(engine);
    if (from == nullptr)
        return null_argument(engine->error, "engine to copy the position of");
    if (from->engine == nullptr || from->data == nullptr)
        return fail(engine->error, ZEMBROL_ERROR_STATE, "The engine to copy the position of was not made");
    if (!engine->engine->song_loaded || !from->engine->song_loaded)
        return no_song(engine);
    // The drum sounds come from the data: the same song over other data
    // sounds otherwise.
    if (engine->same_as_load != from->load) {
        // The data are compared by address, so two separate loads of one folder count as
        // different. This cheap test comes first and can spare the comparison of the songs.
        if (engine->data != from->data || !same_song(engine->engine->song, from->engine->song))
            return fail(engine->error, ZEMBROL_ERROR_STATE,
                        "The two engines hold different songs, or were made over different data");
        // Kept only after a match, so differing songs are compared again at each call. It has room
        // for one load: an engine that copies from two others by turns compares every time.
        engine->same_as_load = from->load;
    }
    copy_position(*engine->engine, *from->engine);
    return succeed(engine->error);
}

// Fills the caller's record up to the size that the caller has put in it, so programs built with a
// shorter or longer record both work. Fields may be added at the end only; moving one would break
// those programs.
ZEMBROL_API zembrol_result zembrol_song_info_get(const zembrol_engine* engine, zembrol_song_info* info)
{
    ZEMBROL_USABLE(engine);
    zembrol_engine* self = writable(engine);
    if (info == nullptr)
        return null_argument(self->error, "place for the song's information");
    // The least that is accepted reaches to the end of step_ms. A size of 0, from a record that
    // was cleared but never given its size, is refused here.
    if (info->size < offsetof(zembrol_song_info, step_ms) + sizeof info->step_ms)
        return fail(self->error, ZEMBROL_ERROR_ARGUMENT, "Set size to sizeof(zembrol_song_info) first");
    if (!engine->engine->song_loaded)
        return no_song(self);
    const Song& song = engine->engine->song;
    zembrol_song_info all{};
    // The caller's size is put back unchanged, because the copy below covers this field too.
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
    // The smaller size wins: a shorter record isn't written past its end, and in a longer one the
    // bytes this library doesn't know keep what they held.
    std::memcpy(info, &all, std::min<size_t>(info->size, sizeof all));
    return succeed(self->error);
}

// Reads from the arrays that index_notes built, in play order, with the same size rule as
// zembrol_song_info_get. Looping index from 0 up to the track's note_count visits its notes.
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
    // The test for negatives comes first: cast to size_t, -1 would become a huge number. A track
    // without notes refuses index 0 as well.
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
    // The search counts in signed 64 bits, so larger requests are cut to INT64_MAX. UINT64_MAX
    // therefore works as "no limit", where a bare cast would make it -1.
    const int64_t most = static_cast<int64_t>(std::min<uint64_t>(most_frames, INT64_MAX));
    // A 1.0 record has no room to say how many passes: its loop is one.
    // (passes lies in what was the 1.0 record's padding, so the size that
    // tells is the one that reaches proven.)
    const bool knows_passes = loop->size >= offsetof(zembrol_loop, proven) + sizeof loop->proven;
    // A caller whose record can't tell the number of passes has the search held to one, so it is
    // not handed a longer loop without knowing.
    const Result result = find_loop(*engine->engine, most, found, knows_passes ? loop_most_passes : 1);
    if (!result.ok)
        return from_result(engine->error, result);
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

// ---- 1.1: tempo, events, musical positions, names ----

ZEMBROL_API zembrol_result zembrol_set_tempo(zembrol_engine* engine, double factor)
{
    ZEMBROL_USABLE(engine);
    // Both ends are allowed, and NaN fails the comparisons and is refused.
    if (!(factor >= ZEMBROL_MIN_TEMPO && factor <= ZEMBROL_MAX_TEMPO))
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT, "The tempo must be from 0.25 to 4");
    set_output_tempo(*engine->engine, factor);
    return succeed(engine->error);
}

ZEMBROL_API zembrol_result zembrol_get_tempo(const zembrol_engine* engine, double* factor)
{
    ZEMBROL_USABLE(engine);
    if (factor == nullptr)
        return null_argument(writable(engine)->error, "place for the tempo");
    *factor = engine->engine->tempo;
    return succeed(writable(engine)->error);
}

// Renders like zembrol_render and also reports what happened in those frames. The engine writes
// its own records into a buffer kept in the handle, and they are then converted into the caller's
// array, whose items may be of another size.
ZEMBROL_API zembrol_result zembrol_render_events(zembrol_engine* engine, void* frames, int max_frames, int* count,
                                                 int* ended, zembrol_event* events, int max_events,
                                                 int* event_count)
{
    ZEMBROL_USABLE(engine);
    // Set before any check, so a failed call reports no events.
    if (event_count != nullptr)
        *event_count = 0;
    if (events == nullptr)
        return null_argument(engine->error, "event array");
    if (max_events < ZEMBROL_MIN_EVENTS)
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT, "max_events must be at least 64");
    // Only the first item's size is read, and it holds for the whole array: it is also the
    // distance from one item to the next.
    const uint32_t size = events[0].size;
    if (size < offsetof(zembrol_event, type) + sizeof events[0].type)
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT, "Set size to sizeof(zembrol_event) first");
    // The engine's own records, a call's worth at a time, then copied out
    // at the caller's size.
    // A call of n frames starts at most n steps: more room than their
    // events and the end is never used.
    const int room = static_cast<int>(std::min<int64_t>(
        max_events, static_cast<int64_t>(std::clamp(max_frames, 1, ZEMBROL_MAX_CHUNK_FRAMES)) * step_events_most + 1));
    // The room is the smaller of max_events and max_frames * step_events_most + 1. max_frames is
    // clamped for that sum because render hasn't checked it yet: a negative one counts as 1 here
    // and is refused there.
    std::vector<SongEvent>& taken = engine->events;
    try {
        // The buffer grows but doesn't shrink, so repeated calls of one size allocate once.
        if (taken.size() < static_cast<size_t>(room))
            taken.resize(static_cast<size_t>(room));
    } catch (const std::bad_alloc&) {
        return fail(engine->error, ZEMBROL_ERROR_MEMORY, "Couldn't allocate memory for the events");
    }
    EventList list;
    list.items = taken.data();
    list.capacity = room;
    const zembrol_result result = render(engine, frames, nullptr, nullptr, max_frames, count, ended, &list);
    // render has set the message already, and event_count is still 0.
    if (result != ZEMBROL_OK)
        return result;
    // Stepped in bytes, because the caller's items are size bytes apart and not
    // sizeof(zembrol_event): with a size of 48, the third event starts at byte 96.
    uint8_t* out = reinterpret_cast<uint8_t*>(events);
    for (int i = 0; i < list.count; ++i) {
        const SongEvent& from = taken[static_cast<size_t>(i)];
        zembrol_event all{};
        all.size = size;
        // The number passes straight through, so the values of the engine's kinds must stay equal
        // to the event types of the public header.
        all.type = static_cast<int32_t>(from.kind);
        all.offset = from.offset;
        all.step = from.step;
        all.frame = from.frame;
        all.wraps = from.wraps;
        all.track = from.track;
        all.key = from.key;
        all.volume = from.volume;
        all.pan = from.pan;
        all.gain = from.gain;
        std::memcpy(out + static_cast<size_t>(i) * size, &all, std::min<size_t>(size, sizeof all));
    }
    if (event_count != nullptr)
        *event_count = list.count;
    // The message is already clear, from the success of render.
    return ZEMBROL_OK;
}

// Finds where the given pass plays the step, then seeks there by the ordinary route, so the limit
// on far seeks applies here too.
ZEMBROL_API zembrol_result zembrol_seek_step(zembrol_engine* engine, int32_t step, int pass)
{
    ZEMBROL_USABLE(engine);
    if (!engine->engine->song_loaded)
        return no_song(engine);
    // A negative frame is the sign that the pass doesn't play this step, and has to be caught
    // before the cast to unsigned below.
    const int64_t frame = step_frame(*engine->engine, step, pass);
    if (frame < 0)
        return fail(engine->error, ZEMBROL_ERROR_ARGUMENT,
                    "Pass " + std::to_string(pass) + " plays no step " + std::to_string(step));
    // step_frame answers in the engine's own frames while zembrol_seek expects frames of the
    // output, hence the conversion.
    return zembrol_seek(engine, output_frame_at(engine->engine->rate.filter.ratio, static_cast<uint64_t>(frame)));
}

// Works without an engine, so there is no object to keep the message: it goes into the caller's
// buffer instead. *mask is replaced, not added to, and on failure is left as it was.
ZEMBROL_API zembrol_result zembrol_track_mask_parse(const char* text, uint16_t* mask, char* message,
                                                    size_t message_size)
{
    try {
        if (text == nullptr || mask == nullptr) {
            put_message(message, message_size, text == nullptr ? "No track list given" : "No place for the mask given");
            return ZEMBROL_ERROR_ARGUMENT;
        }
        uint16_t parsed = 0;
        const Result parsed_list = parse_track_list(text, parsed);
        // Done on success as well: the message is then empty, which clears whatever the buffer
        // held.
        put_message(message, message_size, parsed_list.message);
        if (!parsed_list.ok)
            return result_code(parsed_list.kind);
        *mask = parsed;
        return ZEMBROL_OK;
    } catch (const std::bad_alloc&) {
        put_message(message, message_size, "Couldn't allocate memory for the track list");
        return ZEMBROL_ERROR_MEMORY;
    }
}

// The order mirrors track_of, so a name read there comes back here: "d3" is track 10, and entry 10
// is "d3". The strings are constants that the caller must not free.
ZEMBROL_API const char* zembrol_track_name(int track)
{
    static const char* const names[track_count] = {"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8",
                                                   "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8"};
    return track >= 0 && track < track_count ? names[track] : nullptr;
}

// names runs parallel to drum_file_names: entry i is the sound of file i, so a change in the order
// of one needs the same change in the other.
ZEMBROL_API const char* zembrol_drum_sound_name(int track)
{
    static const char* const names[6] = {"bass drum", "snare drum", "closed hi-hat",
                                         "open hi-hat", "tom", "hand clap"};
    // Melody tracks have no drum sound. The test also keeps the index below within the drums:
    // track 8 reads entry 0.
    if (track < melody_track_count || track >= track_count)
        return nullptr;
    // The name of the file the drum bank gives the track.
    const char* file = drum_sound_files[track - melody_track_count];
    for (int i = 0; i < 6; ++i)
        if (std::strcmp(file, drum_file_names[i]) == 0)
            return names[i];
    // A track whose file is none of the six has no name, so callers must expect null for a drum
    // track as well.
    return nullptr;
}

}  // extern "C"
