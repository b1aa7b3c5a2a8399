#include "engine/engine.h"

#include "base/file_bytes.h"
#include "instruments/drum_bank.h"
#include "instruments/melody_bank.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <new>
#include <numeric>
#include <system_error>
#include <vector>

Engine::~Engine()
{
    release_melody_voices(melody_voices);
    release_drum_bank(drum_voices);
}

const char* const drum_file_names[6] = {"Sound/96.pxt", "Sound/97.pxt", "Sound/98.pxt",
                                        "Sound/99.pxt", "Sound/9A.pxt", "Sound/9B.pxt"};

// A failure to read a data file, as the instrument data's: a data file
// larger than data_file_most_bytes is no data file of ours (the bank is
// 25600 bytes and a drum file a few hundred).
static Result data_failure(Result read)
{
    if (read.kind != FailureKind::memory)
        read.kind = FailureKind::data;
    return read;
}

static Result read_drum_files(const InstrumentData& data, DrumFile files[drum_voice_count]);

// The data's own drum sounds, made once here so that a song load copies
// them. What can't be made now is left to each load, which synthesises it
// and says what is wrong (a file missing or bad now may be mended later).
static void make_drum_sounds(InstrumentData& data)
{
    DrumFile files[drum_voice_count];
    if (!read_drum_files(data, files).ok)
        return;
    for (int i = 0; i < 6; ++i) {
        MadeDrumSound& sound = data.made_drums[i];
        sound = MadeDrumSound{};
        // Slots 0 to 5 read the six files in their order.
        uint8_t* buffer = nullptr;
        uint32_t size = 0;
        if (!load_pxt(files[i], data.oscillator_tables, buffer, size).ok)
            continue;
        try {
            sound.bytes = files[i].bytes;
            sound.samples.assign(buffer, buffer + size);
            sound.made = true;
        } catch (const std::bad_alloc&) {
            sound = MadeDrumSound{};
        }
        std::free(buffer);
    }
}

Result load_instrument_data(InstrumentData& data, const std::string& folder)
{
    const std::string path = folder + "Wave100.dat";
    std::vector<uint8_t> bytes;
    // Only a regular file: a FIFO or a device would hang the load or never end.
    const Result read = read_data_file(path, data_file_most_bytes, bytes);
    if (read.kind == FailureKind::not_regular)
        return failure("Couldn't open " + path, FailureKind::data);
    if (!read.ok)
        return data_failure(read);
    // Bytes past the bank's size are never used.
    set_waveforms(data, bytes.data(), std::min(bytes.size(), sizeof data.waveforms));
    build_oscillator_tables(data.oscillator_tables);
    data.data_folder = folder;
    make_drum_sounds(data);
    return success();
}

Result load_instrument_data_from_memory(InstrumentData& data, const uint8_t* wave_bytes, size_t wave_size,
                                        const uint8_t* const drum_bytes[6], const size_t drum_sizes[6])
{
    set_waveforms(data, wave_bytes, std::min(wave_size, sizeof data.waveforms));
    build_oscillator_tables(data.oscillator_tables);
    data.data_folder.clear();
    data.drums_in_memory = true;
    try {
        for (int i = 0; i < 6; ++i) {
            data.drum_given[i] = drum_bytes != nullptr && drum_bytes[i] != nullptr;
            if (data.drum_given[i])
                data.drum_bytes[i].assign(drum_bytes[i], drum_bytes[i] + drum_sizes[i]);
        }
    } catch (const std::bad_alloc&) {
        return failure("Couldn't allocate memory for the drum files", FailureKind::memory);
    }
    make_drum_sounds(data);
    return success();
}

// Reads each slot's PXT file whole. A file counts as missing only when it
// is not there (or its folder cannot be looked into); one that is there
// but cannot be read gives no bytes, and so no lines. Fails only when a
// file does not fit in memory.
static Result read_drum_files(const InstrumentData& data, DrumFile files[drum_voice_count])
{
    for (int slot = 0; slot < drum_voice_count; ++slot) {
        DrumFile& file = files[slot];
        if (data.drums_in_memory) {
            file.path = drum_sound_files[slot];
            for (int i = 0; i < 6; ++i)
                if (file.path == drum_file_names[i]) {
                    file.found = data.drum_given[i];
                    try {
                        file.bytes = data.drum_bytes[i];
                    } catch (const std::bad_alloc&) {
                        return failure("Couldn't allocate memory for " + file.path, FailureKind::memory);
                    }
                }
            continue;
        }
        file.path = data.data_folder + drum_sound_files[slot];
        std::error_code error;
        const std::filesystem::file_status found = std::filesystem::status(file.path, error);
        file.found = !error && found.type() != std::filesystem::file_type::not_found;
        if (!file.found)
            continue;
        // Only a regular file, and only as much as a drum file can be.
        const Result read = read_data_file(file.path, data_file_most_bytes, file.bytes);
        if (read.kind == FailureKind::memory || read.kind == FailureKind::too_large)
            return data_failure(read);
        // A folder, a device or a FIFO is no drum file, as a missing one
        // isn't: the load stops rather than leave the slot silent.
        if (read.kind == FailureKind::not_regular || found.type() == std::filesystem::file_type::directory)
            return failure(file.path + " is not a regular file", FailureKind::data);
    }
    return success();
}

void reset_playback(Engine& engine)
{
    engine.playback = {};
    engine.mixer = {};
    engine.off_timeline = false;
    // A proof of the loop holds for the engine's playback from where it
    // stood, not from here.
    engine.pass_copy.proven = false;
    engine.pass_copy.recorded_from = UINT64_MAX;
    engine.pass_copy.pass.clear();
    for (MelodyVoice& voice : engine.melody_voices) {
        voice.playing = 0;
        voice.looping = 0;
        voice.position = 0.0;
        voice.frequency = 0;
        const bool built = voice.buffer != nullptr;
        voice.volume = built ? 1.0 : 0.0;
        voice.left = built ? 1.0 : 0.0;
        voice.right = built ? 1.0 : 0.0;
    }
    for (DrumVoice& voice : engine.drum_voices) {
        voice.playing = 0;
        voice.position = 0.0;
        voice.frequency = 0;
        voice.volume = 0.0;
        voice.left = 0.0;
        voice.right = 0.0;
    }
    reset_sequencer(engine);
}

Result load_song_from_memory(Engine& engine, const InstrumentData& data, const uint8_t* bytes,
                             size_t size)
{
    engine.song_loaded = false;
    Result result = read_song_file(engine.song, bytes, size);
    if (result.ok)
        result = build_melody_voices(engine.melody_voices, engine.song, data.waveforms);
    if (result.ok) {
        DrumFile files[drum_voice_count];
        result = read_drum_files(data, files);
        const MadeDrumSound* made[drum_voice_count] = {};
        for (int slot = 0; slot < drum_voice_count; ++slot)
            for (int i = 0; i < 6; ++i)
                if (std::strcmp(drum_sound_files[slot], drum_file_names[i]) == 0)
                    made[slot] = &data.made_drums[i];
        if (result.ok)
            result = build_drum_bank(engine.drum_voices, data.oscillator_tables, files, made);
    }
    if (!result.ok) {
        release_melody_voices(engine.melody_voices);
        release_drum_bank(engine.drum_voices);
        engine.song = Song{};
        return result;
    }
    reset_playback(engine);
    engine.rate.position = 0;
    engine.rate.primed = false;
    // The snapshots were of the song before.
    engine.snapshots.taken.clear();
    engine.snapshots.spacing = SnapshotList::first_spacing;
    engine.repeat = {};
    engine.song_loaded = true;
    return success();
}

Result load_song(Engine& engine, const InstrumentData& data, const char* path)
{
    std::vector<uint8_t> bytes;
    // Only the first song_file_most_bytes can matter: a longer file, or a
    // device that never ends, costs no more memory than the largest song.
    const Result read = read_file_prefix(path, song_file_most_bytes, bytes);
    if (!read.ok) {
        engine.song_loaded = false;
        // The path is data, never a format: any length, any characters.
        if (read.kind == FailureKind::memory)
            return read;
        return failure(std::string(path) + " couldn't be accessed", FailureKind::input);
    }
    return load_song_from_memory(engine, data, bytes.data(), bytes.size());
}

void restart_song(Engine& engine)
{
    seek_output(engine, 0);
}

ChunkResult render_output(Engine& engine, uint8_t* out, float* floats, float* const tracks[track_count], int max_frames)
{
    if (!engine.song_loaded || max_frames <= 0)
        return {0, !engine.song_loaded, success()};
    if (engine.rate.rate == output_rate)
        return render_native_rate(engine, out, floats, tracks, max_frames);
    // A seek or a new rate leaves the window to be filled here, where the
    // output has frames left to give.
    if (!engine.rate.primed && engine.rate.position < output_length(engine))
        prime_rate_stage(engine);
    return render_resampled(engine, out, floats, max_frames);
}

ChunkResult render_tracks(Engine& engine, uint8_t* out, float* const tracks[track_count], int max_frames)
{
    return render_output(engine, out, nullptr, tracks, max_frames);
}

ChunkResult render_chunk(Engine& engine, uint8_t* out, int max_frames)
{
    return render_tracks(engine, out, nullptr, max_frames);
}

void set_tempo(Engine& engine, double tempo)
{
    // The voices as rendering would have left them, to move from.
    end_pass_copy(engine);
    const int64_t before = engine_step_frames(engine);
    engine.tempo = tempo;
    const int64_t after = engine_step_frames(engine);
    if (!engine.song_loaded || before == after)
        return;
    // The timeline at one tempo has every step at a multiple of its length;
    // the step now playing keeps what it has played, up to the new length.
    MixerCounters& mixer = engine.mixer;
    const uint64_t position = mixer.position;
    if (position > 0) {
        const uint64_t started = (position + static_cast<uint64_t>(before) - 1) / static_cast<uint64_t>(before);
        const uint64_t played = position - (started - 1) * static_cast<uint64_t>(before);
        const uint64_t kept = std::min<uint64_t>(played, static_cast<uint64_t>(after));
        mixer.position = (started - 1) * static_cast<uint64_t>(after) + kept;
        mixer.step_countdown = static_cast<int32_t>(static_cast<uint64_t>(after) - kept);
        engine.off_timeline = true;
    }
    engine.snapshots.taken.clear();
    engine.snapshots.spacing = SnapshotList::first_spacing;
    // The repeat was found in frames of the old step length.
    engine.repeat = {};
}

static void restore_snapshot(Engine& engine, const EngineSnapshot& snapshot)
{
    engine.playback = snapshot.playback;
    engine.mixer.step_countdown = snapshot.step_countdown;
    engine.mixer.position = snapshot.position;
    engine.off_timeline = false;
    std::copy(std::begin(snapshot.melody_voices), std::end(snapshot.melody_voices), engine.melody_voices);
    std::copy(std::begin(snapshot.drum_voices), std::end(snapshot.drum_voices), engine.drum_voices);
}

void set_output_tempo(Engine& engine, double tempo)
{
    if (engine.rate.rate == output_rate || !engine.song_loaded) {
        set_tempo(engine, tempo);
        return;
    }
    // The native engine stands ahead of the output by the filter's window:
    // the tempo changes at the output's own point of the song, and the
    // output goes on from the first frame at or after that point on the new
    // timeline.
    seek_native(engine, native_frame_at(engine.rate.filter.ratio, engine.rate.position));
    set_tempo(engine, tempo);
    engine.rate.position = output_frame_at(engine.rate.filter.ratio, engine.mixer.position);
    engine.rate.primed = false;
}

uint64_t output_position(const Engine& engine)
{
    return engine.rate.rate == output_rate ? engine.mixer.position : engine.rate.position;
}

Result set_output_rate(Engine& engine, int rate)
{
    RateStage& stage = engine.rate;
    if (rate == stage.rate)
        return success();
    const RateRatio new_ratio = rate_ratio(rate);
    // The same point of the song, rounded up to the new rate's next frame.
    const uint32_t common = std::gcd(static_cast<uint32_t>(rate), static_cast<uint32_t>(stage.rate));
    const uint64_t moved = scale_frames(output_position(engine), static_cast<uint32_t>(rate) / common,
                                        static_cast<uint32_t>(stage.rate) / common, true);
    try {
        ResampleFilter filter;
        if (rate != output_rate)
            filter = design_filter(rate);
        else
            filter.ratio = new_ratio;
        stage.filter = std::move(filter);
        std::vector<double>().swap(stage.history);
    } catch (const std::bad_alloc&) {
        return failure("Couldn't allocate memory for the resampler", FailureKind::memory);
    }
    stage.rate = rate;
    stage.primed = false;
    stage.position = 0;
    seek_output(engine, moved);
    return success();
}

void seek_output(Engine& engine, uint64_t frame)
{
    if (!engine.song_loaded)
        return;
    if (engine.rate.rate == output_rate) {
        seek_song(engine, frame);
        return;
    }
    // The window is filled at the next render, from where it starts.
    engine.rate.position = std::min(frame, output_length(engine));
    engine.rate.primed = false;
}

void prime_rate_stage(Engine& engine)
{
    RateStage& stage = engine.rate;
    const int64_t first = window_start(stage.filter, stage.position);
    seek_native(engine, static_cast<uint64_t>(std::max<int64_t>(first, 0)));
    stage.history.assign(first < 0 ? 2 * static_cast<size_t>(-first) : 0, 0.0);
    stage.history_start = first;
    stage.pending.clear();
    stage.primed = true;
}

// Goes to frame by the nearest snapshot at or before it, or from where the
// engine is when that is nearer.
static void run_to(Engine& engine, uint64_t frame)
{
    const std::vector<EngineSnapshot>& taken = engine.snapshots.taken;
    auto after = std::upper_bound(taken.begin(), taken.end(), frame,
                                  [](uint64_t at, const EngineSnapshot& s) { return at < s.position; });
    const bool nearer = after != taken.begin() && std::prev(after)->position > engine.mixer.position;
    if (frame < engine.mixer.position || nearer || engine.off_timeline) {
        if (after == taken.begin())
            reset_playback(engine);
        else
            restore_snapshot(engine, *std::prev(after));
    }
    fast_forward(engine, frame);
}

// Mark k: the frame at which the loop section starts for the (k + 1)-th
// time; from mark 1 on these are the wraps. -1 (UINT64_MAX) for a first
// start before the song's (a loop that begins past its end).
static uint64_t seek_mark(const Engine& engine, int64_t mark)
{
    const int64_t frame = loop_section_frame(engine_timing(engine), mark);
    return frame < 0 ? UINT64_MAX : static_cast<uint64_t>(frame);
}

// The frame within the first period of the repeat whose state is frame's,
// and whether the twins stand swapped there.
static uint64_t same_state_frame(const SeekRepeat& repeat, uint64_t frame, bool& swap)
{
    swap = false;
    if (repeat.period == 0 || frame < repeat.settled + repeat.period)
        return frame;
    const uint64_t periods = (frame - repeat.settled) / repeat.period;
    swap = repeat.swapped != 0 && periods % 2 == 1;
    return frame - periods * repeat.period;
}

// Runs to the next mark not checked, takes its state and compares it with
// the ones before. The engine is left at that mark.
static bool check_next_mark(Engine& engine)
{
    SeekRepeat& repeat = engine.repeat;
    constexpr size_t slots = loop_most_passes + 1;
    try {
        repeat.recent.resize(slots);
    } catch (const std::bad_alloc&) {
        return false;  // seeking stays exact without it, only slower
    }
    const int32_t mark = repeat.checked + 1;
    repeat.checked = mark;
    const uint64_t frame = seek_mark(engine, mark);
    if (frame == UINT64_MAX)
        return true;
    run_to(engine, frame);
    LoopState& now = repeat.recent[static_cast<size_t>(mark) % slots];
    take_loop_state(now, engine);
    // Every track: the mask may change after the seek.
    const LiveOctaves live = loop_live_octaves(engine.song);
    for (int32_t q = 1; q <= loop_most_passes && q <= mark; ++q) {
        if (seek_mark(engine, mark - q) == UINT64_MAX)
            break;
        uint16_t swapped = 0;
        if (same_loop_state_but_twins(repeat.recent[static_cast<size_t>(mark - q) % slots], now, live, swapped)) {
            repeat.settled = seek_mark(engine, mark - q);
            repeat.period = frame - repeat.settled;
            repeat.swapped = swapped;
            break;
        }
    }
    return true;
}

void seek_song(Engine& engine, uint64_t frame)
{
    if (!engine.song_loaded)
        return;
    // Past the end nothing is left to hear: no need to run there.
    if (engine.loop_count != loop_forever)
        frame = std::min(frame, song_length(engine));
    seek_native(engine, frame);
}

void seek_native(Engine& engine, uint64_t frame)
{
    // Within the proven loop the copy goes on from there: the voices stand
    // at the proof's wrap, and every frame after it is known.
    if (engine.pass_copy.proven && frame >= engine.pass_copy.proven_at) {
        engine.mixer.position = frame;
        return;
    }
    // The voices as rendering would have left them, to seek from.
    end_pass_copy(engine);
    SeekRepeat& repeat = engine.repeat;
    // On the way, the state at each mark not yet checked: a repeat found
    // makes the rest of the way short.
    while (repeat.period == 0 && seek_mark(engine, repeat.checked + 1) <= frame)
        if (!check_next_mark(engine))
            break;
    bool swap = false;
    const uint64_t target = same_state_frame(repeat, frame, swap);
    run_to(engine, target);
    if (swap)
        swap_twins(engine, repeat.swapped);
    engine.mixer.position = frame;
}

bool same_song(const Song& a, const Song& b)
{
    if (a.version != b.version || a.step_ms != b.step_ms || a.loop_start != b.loop_start ||
        a.loop_end != b.loop_end)
        return false;
    for (int t = 0; t < track_count; ++t) {
        const Track& x = a.tracks[t];
        const Track& y = b.tracks[t];
        if (x.fine_tune != y.fine_tune || x.wave_index != y.wave_index || x.one_shot != y.one_shot ||
            x.note_count != y.note_count)
            return false;
        // In play order: the links, not the places in the array, order them.
        for (const Note *m = x.first_note, *n = y.first_note; m != nullptr || n != nullptr; m = m->next, n = n->next)
            if (m == nullptr || n == nullptr || m->position != n->position || m->length != n->length ||
                m->key != n->key || m->volume != n->volume || m->pan != n->pan)
                return false;
    }
    return true;
}

namespace {

// The same note of to's song as p of from's: the songs are the same, so the
// note lies at the same place of the track's array.
const Note* same_note(const Song& to, const Song& from, int track, const Note* p)
{
    return p == nullptr ? nullptr : to.tracks[track].notes.get() + (p - from.tracks[track].notes.get());
}

template <typename Voice>
void take_moving_fields(Voice& to, const Voice& from)
{
    to.frequency = from.frequency;
    to.playing = from.playing;
    to.position = from.position;
    to.volume = from.volume;
    to.left = from.left;
    to.right = from.right;
}

}  // namespace

void copy_position(Engine& to, Engine& from)
{
    if (&to == &from)
        return;
    end_pass_copy(from);
    end_pass_copy(to);
    to.loop_count = from.loop_count;
    to.fade_frames = from.fade_frames;
    to.track_mask = from.track_mask;
    to.tempo = from.tempo;
    std::copy(std::begin(from.track_gains), std::end(from.track_gains), to.track_gains);
    to.master_gain = from.master_gain;
    to.off_timeline = from.off_timeline;
    to.playback = from.playback;
    for (int t = 0; t < track_count; ++t) {
        to.playback.cursors[t] = same_note(to.song, from.song, t, from.playback.cursors[t]);
        to.playback.loop_cursors[t] = same_note(to.song, from.song, t, from.playback.loop_cursors[t]);
    }
    to.mixer = from.mixer;
    for (int v = 0; v < melody_voice_count; ++v) {
        take_moving_fields(to.melody_voices[v], from.melody_voices[v]);
        to.melody_voices[v].looping = from.melody_voices[v].looping;
    }
    for (int v = 0; v < drum_voice_count; ++v)
        take_moving_fields(to.drum_voices[v], from.drum_voices[v]);
    to.rate = from.rate;
    to.snapshots.taken.clear();
    to.snapshots.spacing = SnapshotList::first_spacing;
    to.repeat = {};
}

bool find_seek_repeat(Engine& engine, int32_t most_wraps)
{
    if (!engine.song_loaded)
        return false;
    end_pass_copy(engine);
    const uint64_t position = engine.mixer.position;
    bool checked = false;
    while (engine.repeat.period == 0 && engine.repeat.checked < most_wraps && check_next_mark(engine))
        checked = true;
    if (checked)
        seek_song(engine, position);
    return engine.repeat.period != 0;
}
