#include "engine/mixer.h"

#include "engine/engine.h"
#include "engine/mix_voice.h"
#include "engine/sequencer.h"
#include "engine/timing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The tracks' own sums, or the resampler's history of native frames.
static Result no_memory_for_frames()
{
    return failure("Couldn't allocate memory for the tracks' frames", FailureKind::memory);
}

double fade_gain(uint64_t index, uint64_t length)
{
    if (length == 0 || index >= length - 1)
        return 0.0;
    const double remaining = 1.0 - static_cast<double>(index + 1) / static_cast<double>(length);
    return remaining * remaining;
}

// Where each track's voices are summed in one call: the mix, the track's
// own buffer, or (for a track left out of the mix) a buffer nobody hears.
// A voice is mixed wherever it goes, so that its position moves on exactly
// as it would in the full mix.
struct TrackTargets {
    int32_t* sums[track_count];
};

// Voices whose frames go into the mix (or nowhere) are mixed in vector
// lanes, several at once; a voice with a buffer of its own to fill (per-track
// output), and every voice on the plain path, voice by voice.
static void mix_run(Engine& engine, const TrackTargets& targets, int offset, int frames)
{
    const bool lanes_on = engine.mixer_path != MixerPath::plain;
    VoiceLanes& lanes = engine.lanes;
    clear_lanes(lanes);
    for (int t = 0; t < melody_track_count; ++t) {
        const bool heard = targets.sums[t] == engine.sums;
        const bool in_lanes = lanes_on && (heard || targets.sums[t] == engine.unheard_sums);
        int32_t* sums = targets.sums[t] + 2 * offset;
        MelodyVoice* voices = &engine.melody_voices[melody_voice_index(t, 0, 0)];
        for (int v = 0; v < 2 * octave_count; ++v)
            if (voices[v].playing && !(in_lanes && put_in_lane(lanes, voices[v], heard)))
                mix_melody_voice(voices[v], sums, frames);
    }
    for (int d = 0; d < drum_voice_count; ++d) {
        const int t = melody_track_count + d;
        const bool heard = targets.sums[t] == engine.sums;
        const bool in_lanes = lanes_on && (heard || targets.sums[t] == engine.unheard_sums);
        DrumVoice& voice = engine.drum_voices[d];
        if (voice.playing && !(in_lanes && put_in_lane(lanes, voice, heard)))
            mix_drum_voice(voice, targets.sums[t] + 2 * offset, frames);
    }
    mix_lanes(engine.mixer_path, lanes, engine.sums + 2 * offset, frames);
}

// Clips and packs the sums into little-endian bytes.
static void store_frames(const int32_t* sums, uint8_t* bytes, int frames)
{
    int i = 0;
#if defined(__SSE2__)
    // Packing saturates to -32768..32767 and the max then lifts -32768 to
    // -32767: the same clip as below. x86 stores the 16 bits little-endian.
    const __m128i lowest = _mm_set1_epi16(-32767);
    for (; i + 8 <= 2 * frames; i += 8) {
        const __m128i* in = reinterpret_cast<const __m128i*>(sums + i);
        const __m128i packed = _mm_packs_epi32(_mm_loadu_si128(in), _mm_loadu_si128(in + 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 2 * i), _mm_max_epi16(packed, lowest));
    }
#endif
    for (; i < 2 * frames; ++i) {
        int32_t sample = sums[i];
        if (sample > 32767)
            sample = 32767;
        if (sample < -32767)
            sample = -32767;  // symmetric clipping: -32768 never appears
        const uint16_t bits = static_cast<uint16_t>(sample);
        bytes[2 * i] = static_cast<uint8_t>(bits & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(bits >> 8);
    }
}

// Saves the engine's playback at a step boundary once the position has
// passed the next spacing mark, so that a seek later has somewhere near to
// start from.
static void keep_snapshot(Engine& engine)
{
    // After a tempo change the voices carry the old tempo's history: a
    // seek must not start from them.
    if (engine.off_timeline)
        return;
    SnapshotList& list = engine.snapshots;
    const uint64_t position = engine.mixer.position;
    const uint64_t latest = list.taken.empty() ? 0 : list.taken.back().position;
    if (!list.taken.empty() && position < latest + list.spacing)
        return;
    if (list.taken.size() == SnapshotList::most) {
        // Keep the first (the start) and every other one after it.
        size_t kept = 1;
        for (size_t i = 2; i < list.taken.size(); i += 2)
            list.taken[kept++] = list.taken[i];
        list.taken.resize(kept);
        list.spacing *= 2;
        if (position < list.taken.back().position + list.spacing)
            return;
    }
    EngineSnapshot snapshot;
    snapshot.position = position;
    snapshot.playback = engine.playback;
    snapshot.step_countdown = engine.mixer.step_countdown;
    std::copy(std::begin(engine.melody_voices), std::end(engine.melody_voices), snapshot.melody_voices);
    std::copy(std::begin(engine.drum_voices), std::end(engine.drum_voices), snapshot.drum_voices);
    try {
        list.taken.push_back(snapshot);
    } catch (const std::bad_alloc&) {
        // Seeking stays exact without it, only slower.
    }
}

// Runs the sequencer and the voices for frames frames, handing each run of
// frames between two steps to mix (offset into the call's frames, length).
// Between two steps nothing but the mixer changes a voice, and the sums are
// integers: each run of frames up to the next step is mixed voice by voice,
// which gives the same sums as mixing frame by frame.
// Returns the frames run: fewer than asked only when the call's events
// would not fit another step.
template <typename Mix>
static int64_t run_frames(Engine& engine, int64_t frames, Mix&& mix)
{
    MixerCounters& mixer = engine.mixer;
    const int32_t step_frames = static_cast<int32_t>(engine_step_frames(engine) - 1);
    EventList* events = engine.events;
    int64_t n = 0;
    while (n < frames) {
        int64_t run;
        if (mixer.step_countdown == 0) {
            // One more for the end, which may come with the last frame.
            if (events != nullptr && events->capacity - events->count < step_events_most + 1)
                break;
            keep_snapshot(engine);
            if (events != nullptr) {
                events->offset = static_cast<int32_t>(n);
                events->frame = mixer.position;
            }
            advance_step(engine);
            mixer.step_countdown = step_frames;
            // The step's own frame, then step_frames frames counting down.
            run = std::min<int64_t>(1 + static_cast<int64_t>(step_frames), frames - n);
            mixer.step_countdown -= static_cast<int32_t>(run - 1);
        } else {
            run = std::min<int64_t>(mixer.step_countdown, frames - n);
            mixer.step_countdown -= static_cast<int32_t>(run);
        }
        mix(n, run);
        n += run;
        mixer.position += static_cast<uint64_t>(run);
    }
    return n;
}

// Moves the voices on as mixing would, mixing nothing.
static void skip_run(Engine& engine, int64_t run)
{
    skip_melody_voices(engine.melody_voices, melody_voice_count, run);
    for (DrumVoice& voice : engine.drum_voices)
        if (voice.playing)
            skip_drum_voice(voice, run);
}

void fast_forward(Engine& engine, uint64_t target)
{
    if (!engine.song_loaded)
        return;
    while (engine.mixer.position < target) {
        const uint64_t frames = std::min<uint64_t>(target - engine.mixer.position, uint64_t{1} << 30);
        // A seek reports nothing.
        EventList* events = engine.events;
        engine.events = nullptr;
        run_frames(engine, static_cast<int64_t>(frames), [&](int64_t, int64_t run) { skip_run(engine, run); });
        engine.events = events;
    }
}

// Scales the stored frames of the fade, the first being frame first of the
// song: each sample times its frame's gain, truncated toward zero, so that
// no sample grows.
static void apply_fade(uint8_t* s16le, int frames, uint64_t first, uint64_t fade_start, uint64_t fade)
{
    for (int f = 0; f < frames; ++f) {
        const uint64_t at = first + static_cast<uint64_t>(f);
        if (at < fade_start)
            continue;
        const double gain = fade_gain(at - fade_start, fade);
        for (int channel = 0; channel < 2; ++channel) {
            uint8_t* sample_at = s16le + 4 * f + 2 * channel;
            const int16_t sample = static_cast<int16_t>(static_cast<uint16_t>(sample_at[0] | sample_at[1] << 8));
            const uint16_t bits = static_cast<uint16_t>(static_cast<int16_t>(sample * gain));
            sample_at[0] = static_cast<uint8_t>(bits);
            sample_at[1] = static_cast<uint8_t>(bits >> 8);
        }
    }
}

bool reserve_track_sums(Engine& engine)
{
    try {
        engine.track_sums.resize(static_cast<size_t>(track_count) * 2 * chunk_frames);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A track's sums as they enter the mix: times its gain, truncated toward
// zero (a gain of 1 leaves them as they are).
static int32_t track_gained(int32_t sum, double gain)
{
    return gain == 1.0 ? sum : static_cast<int32_t>(static_cast<double>(sum) * gain);
}

// Mixes up to frames native frames (at most chunk_frames) from the mixer's
// position into engine.sums, every gain applied: the heard tracks of gain 1
// straight into the sums (through the lanes), a track of another gain in its
// own sums first, then times its gain into the mix, and the whole mix times
// the master gain, each product truncated toward zero. A track of gain 0 is
// left out as the mask leaves it out. Each track in asked gets its own sums
// in engine.track_sums (before its gain). No end, no fade. Returns the
// frames mixed (fewer only when the call's events are full), or -1 when
// there is no memory for the tracks' sums.
static int mix_native(Engine& engine, uint16_t asked, int frames)
{
    size_t values = 2 * static_cast<size_t>(frames);
    uint16_t own = asked;
    for (int t = 0; t < track_count; ++t)
        if ((engine.track_mask >> t & 1) != 0 && engine.track_gains[t] != 0.0 && engine.track_gains[t] != 1.0)
            own = static_cast<uint16_t>(own | 1u << t);
    if (own != 0 && !reserve_track_sums(engine))
        return -1;

    TrackTargets targets;
    bool any_unheard = false;
    for (int t = 0; t < track_count; ++t) {
        const bool heard = (engine.track_mask >> t & 1) != 0 && engine.track_gains[t] != 0.0;
        int32_t* apart = (own >> t & 1) != 0 ? engine.track_sums.data() + t * 2 * chunk_frames : nullptr;
        targets.sums[t] = apart != nullptr ? apart : heard ? engine.sums : engine.unheard_sums;
        any_unheard = any_unheard || targets.sums[t] == engine.unheard_sums;
        if (apart != nullptr)
            std::memset(apart, 0, values * sizeof(int32_t));
    }
    std::memset(engine.sums, 0, values * sizeof(int32_t));
    if (any_unheard)
        std::memset(engine.unheard_sums, 0, values * sizeof(int32_t));

    frames = static_cast<int>(run_frames(engine, frames, [&](int64_t offset, int64_t run) {
        mix_run(engine, targets, static_cast<int>(offset), static_cast<int>(run));
    }));
    values = 2 * static_cast<size_t>(frames);

    // Integer sums: adding each heard track's own buffer into the mix
    // afterwards gives the same mix as summing its voices there directly.
    for (int t = 0; t < track_count; ++t) {
        if ((own >> t & 1) == 0 || (engine.track_mask >> t & 1) == 0 || engine.track_gains[t] == 0.0)
            continue;
        const int32_t* apart = engine.track_sums.data() + t * 2 * chunk_frames;
        const double gain = engine.track_gains[t];
        for (size_t i = 0; i < values; ++i)
            engine.sums[i] += track_gained(apart[i], gain);
    }
    if (engine.master_gain != 1.0)
        for (size_t i = 0; i < values; ++i)
            engine.sums[i] = static_cast<int32_t>(static_cast<double>(engine.sums[i]) * engine.master_gain);
    return frames;
}

// A sample of the mix as the float output gives it: faded as the 16-bit
// one is (times the gain, truncated toward zero) but never clipped.
static float float_sample(int64_t sample, bool fading, double gain)
{
    const int64_t faded = fading ? static_cast<int64_t>(static_cast<double>(sample) * gain) : sample;
    return static_cast<float>(static_cast<double>(faded) / 32768.0);
}

// The end among the call's events, when there is room: offset from the
// call's first frame, frame of the output.
static void add_end_event(Engine& engine, uint64_t start, uint64_t position)
{
    EventList* events = engine.events;
    if (events == nullptr || events->count >= events->capacity)
        return;
    SongEvent& end = events->items[events->count++];
    end = {};
    end.kind = EventKind::end;
    end.offset = static_cast<int32_t>(position - start);
    end.frame = position;
    end.step = engine.playback.current_step;
    end.wraps = engine.playback.wraps;
}

static ChunkResult render_native(Engine& engine, uint8_t* out, float* floats, float* const tracks[track_count],
                                 int max_frames)
{
    const uint64_t length = song_length(engine);
    const uint64_t start = engine.mixer.position;
    if (start >= length)
        return {0, true, success()};
    int frames = static_cast<int>(std::min<uint64_t>(std::min(max_frames, chunk_frames), length - start));
    const auto the_end = [&]() {
        const bool ended = engine.mixer.position >= length;
        if (ended)
            add_end_event(engine, start, engine.mixer.position);
        return ended;
    };
    if (out == nullptr && floats == nullptr && tracks == nullptr) {
        const int64_t ran = run_frames(engine, frames, [&](int64_t, int64_t run) { skip_run(engine, run); });
        return {static_cast<int>(ran), the_end(), success()};
    }
    uint16_t asked = 0;
    for (int t = 0; tracks != nullptr && t < track_count; ++t)
        if (tracks[t] != nullptr)
            asked = static_cast<uint16_t>(asked | 1u << t);
    frames = mix_native(engine, asked, frames);
    if (frames < 0)
        return {0, false, no_memory_for_frames()};
    const size_t values = 2 * static_cast<size_t>(frames);

    const bool fading = engine.loop_count != loop_forever && engine.fade_frames > 0;
    const uint64_t fade_start = fading ? length - engine.fade_frames : UINT64_MAX;
    for (int t = 0; t < track_count; ++t) {
        if ((asked >> t & 1) == 0)
            continue;
        const int32_t* own = engine.track_sums.data() + t * 2 * chunk_frames;
        const double track_gain = engine.track_gains[t];
        for (size_t i = 0; i < values; ++i) {
            const uint64_t at = start + i / 2;
            const double gain = at >= fade_start ? fade_gain(at - fade_start, engine.fade_frames) : 1.0;
            tracks[t][i] = static_cast<float>(track_gained(own[i], track_gain) * gain / 32768.0);
        }
    }
    if (out != nullptr) {
        store_frames(engine.sums, out, frames);
        if (start + static_cast<uint64_t>(frames) > fade_start)
            apply_fade(out, frames, start, fade_start, engine.fade_frames);
    }
    if (floats != nullptr)
        for (size_t i = 0; i < values; ++i) {
            const uint64_t at = start + i / 2;
            const bool faded = at >= fade_start;
            floats[i] = float_sample(engine.sums[i], faded, faded ? fade_gain(at - fade_start, engine.fade_frames) : 1.0);
        }
    return {frames, the_end(), success()};
}

// Native frames into the resampler's history until it reaches native frame
// end (exclusive), and not one further: a change of mask or gain between
// two calls then reaches the native frames from the same place whatever the
// sizes of the calls. The native engine plays on without an end or a fade:
// those are the output's, counted in output frames.
// The native steps' events go to the stage's pending list, their frames
// turned into output frames (the first at or after each), until the output
// reaches them.
static bool fill_history(Engine& engine, int64_t end)
{
    RateStage& stage = engine.rate;
    EventList* caller = engine.events;
    constexpr int steps_at_once = 64;
    stage.native_events.resize(static_cast<size_t>(step_events_most) * steps_at_once + 1);
    EventList native;
    native.items = stage.native_events.data();
    native.capacity = static_cast<int>(stage.native_events.size());
    engine.events = &native;
    bool ok = true;
    while (ok && stage.history_start + static_cast<int64_t>(stage.history.size() / 2) < end) {
        const int64_t have = stage.history_start + static_cast<int64_t>(stage.history.size() / 2);
        native.count = 0;
        const int frames = mix_native(engine, 0, static_cast<int>(std::min<int64_t>(chunk_frames, end - have)));
        ok = frames >= 0;
        if (!ok)
            break;
        stage.history.insert(stage.history.end(), engine.sums, engine.sums + 2 * frames);
        for (int i = 0; i < native.count; ++i) {
            SongEvent event = native.items[i];
            event.frame = output_frame_at(stage.filter.ratio, event.frame);
            stage.pending.push_back(event);
        }
    }
    engine.events = caller;
    return ok;
}

ChunkResult render_resampled(Engine& engine, uint8_t* out, float* floats, int max_frames)
{
    RateStage& stage = engine.rate;
    const uint64_t length = output_length(engine);
    const uint64_t start = stage.position;
    if (start >= length)
        return {0, true, success()};
    int frames = static_cast<int>(std::min<uint64_t>(std::min(max_frames, chunk_frames), length - start));
    const bool fading = engine.loop_count != loop_forever && engine.fade_frames > 0;
    const uint64_t fade_start = fading ? length - engine.fade_frames : UINT64_MAX;
    const ResampleFilter& filter = stage.filter;
    const int64_t width = 2 * filter.half;
    try {
        // What the earliest window of this call no longer needs goes first.
        const int64_t drop = window_start(filter, start) - stage.history_start;
        if (drop > 0) {
            stage.history.erase(stage.history.begin(), stage.history.begin() + 2 * std::min<int64_t>(drop, static_cast<int64_t>(stage.history.size() / 2)));
            stage.history_start += drop;
        }
        if (!fill_history(engine, window_start(filter, start + static_cast<uint64_t>(frames) - 1) + width))
            return {0, false, no_memory_for_frames()};
        // Events of frames before this call were the window's, before the
        // position (a seek's); those of this call's frames are given now,
        // as many as the caller has room for (the call ends short of the
        // first that doesn't fit, at an output frame of its own).
        std::vector<SongEvent>& pending = stage.pending;
        size_t stale = 0;
        while (stale < pending.size() && pending[stale].frame < start)
            ++stale;
        size_t due = stale;
        EventList* events = engine.events;
        while (due < pending.size() && pending[due].frame < start + static_cast<uint64_t>(frames)) {
            if (events != nullptr && events->count + static_cast<int>(due - stale) + 1 >= events->capacity &&
                pending[due].frame > start) {
                frames = static_cast<int>(pending[due].frame - start);
                break;
            }
            ++due;
        }
        while (due > stale && pending[due - 1].frame >= start + static_cast<uint64_t>(frames))
            --due;
        for (size_t i = stale; events != nullptr && i < due && events->count < events->capacity; ++i) {
            SongEvent& given = events->items[events->count++];
            given = pending[i];
            given.offset = static_cast<int32_t>(given.frame - start);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(due));
    } catch (const std::bad_alloc&) {
        return {0, false, no_memory_for_frames()};
    }
    for (int f = 0; f < frames; ++f) {
        const uint64_t at = start + static_cast<uint64_t>(f);
        const int64_t first = window_start(filter, at);
        double value[2];
        resample_frame(filter, at, stage.history.data() + 2 * (first - stage.history_start), value);
        const bool faded = at >= fade_start;
        const double gain = faded ? fade_gain(at - fade_start, engine.fade_frames) : 1.0;
        for (int channel = 0; channel < 2; ++channel) {
            // To the nearest whole number, as the 44100 mix is whole.
            const double rounded = std::round(value[channel]);
            const int64_t sample = static_cast<int64_t>(std::clamp(rounded, -2147483647.0, 2147483647.0));
            if (out != nullptr) {
                int64_t clipped = std::clamp<int64_t>(sample, -32767, 32767);
                if (faded)
                    clipped = static_cast<int16_t>(static_cast<double>(clipped) * gain);
                const uint16_t bits = static_cast<uint16_t>(static_cast<int16_t>(clipped));
                out[4 * f + 2 * channel] = static_cast<uint8_t>(bits & 0xFF);
                out[4 * f + 2 * channel + 1] = static_cast<uint8_t>(bits >> 8);
            }
            if (floats != nullptr)
                floats[2 * f + channel] = float_sample(sample, faded, gain);
        }
    }
    stage.position += static_cast<uint64_t>(frames);
    const bool ended = stage.position >= length;
    if (ended)
        add_end_event(engine, start, stage.position);
    return {frames, ended, success()};
}


// The voices and the sequencer as they stood at a wrap.
static void restore_loop_state(Engine& engine, const LoopState& state)
{
    std::copy(std::begin(state.melody_voices), std::end(state.melody_voices), engine.melody_voices);
    std::copy(std::begin(state.drum_voices), std::end(state.drum_voices), engine.drum_voices);
    engine.playback = state.playback;
    engine.mixer.step_countdown = state.step_countdown;
}

static bool same_settings(const PassCopy& copy, const Engine& engine)
{
    for (int t = 0; t < track_count; ++t)
        if (copy.track_gains[t] != engine.track_gains[t])
            return false;
    if (copy.master_gain != engine.master_gain)
        return false;
    return copy.track_mask == engine.track_mask && copy.step_ms == engine.song.step_ms &&
           copy.tempo == engine.tempo && copy.loop_start == engine.song.loop_start &&
           copy.loop_end == engine.song.loop_end;
}

static void forget_recording(PassCopy& copy)
{
    copy.recorded_from = UINT64_MAX;
    copy.pass.clear();
}

void end_pass_copy(Engine& engine)
{
    PassCopy& copy = engine.pass_copy;
    if (copy.proven && engine.mixer.position >= copy.proven_at) {
        // From the latest wrap, whose state is known, on to where the copy
        // got to.
        const uint64_t position = engine.mixer.position;
        const uint64_t pass = copy.pass.size() / bytes_per_frame;
        const uint64_t passes = (position - copy.proven_at) / pass;
        const int64_t wraps = engine.playback.wraps;
        // The state at proven_at + passes is, up to what can never be heard
        // again, the state passes % period wraps after the earlier wrap of
        // the proof with the twins traded once more for each period gone
        // through, the first included: traded an even number of times,
        // they stand as they stood.
        restore_loop_state(engine, copy.states[(copy.first_state + static_cast<int>(passes % copy.period)) %
                                               (PassCopy::most_period + 1)]);
        if ((passes / static_cast<uint64_t>(copy.period)) % 2 == 0)
            swap_twins(engine, copy.swapped);
        engine.playback.wraps = wraps + static_cast<int64_t>(passes);
        engine.mixer.position = copy.proven_at + passes * pass;
        fast_forward(engine, position);
    }
    copy.proven = false;
    forget_recording(copy);
    copy.pass.shrink_to_fit();
}

// At a wrap: proven when the state here is the state some wraps before
// (every track's, heard or not: the copy may stop anywhere, and a track's
// mask may change there) and every pass since the recording began is its
// first; otherwise on, or the recording starts again here, if a whole pass
// after this one is still to come.
//
// The states need only be equal in what can reach a frame, with the twins
// of some tracks trading places, and the copy is still exact. A stopped
// voice of an octave the loop never plays, or whose volume and pan every
// note of the loop sets afresh, holds nothing that is heard again, here or
// in any state that follows. The twins of a track play one waveform, and
// the voices' samples are summed as whole numbers, in which the order of
// the sum changes nothing: two states that differ only in which twin holds
// which note are followed by the same frames, and by states that differ
// the same way. So the passes after the proof are the passes after the
// earlier wrap, which are the first pass.
static void reach_wrap(Engine& engine)
{
    PassCopy& copy = engine.pass_copy;
    constexpr int slots = PassCopy::most_period + 1;
    const uint64_t position = engine.mixer.position;
    const uint64_t pass = static_cast<uint64_t>(pass_frames(engine_timing(engine)));
    if (copy.recorded_from != UINT64_MAX && copy.same_bytes && copy.recorded_to == position &&
        copy.pass.size() == pass * bytes_per_frame) {
        const uint64_t wraps = (position - copy.recorded_from) / pass;
        const int slot = static_cast<int>(wraps % slots);
        take_loop_state(copy.states[slot], engine);
        const LiveOctaves live = loop_live_octaves(engine.song);
        for (int period = 1; period <= PassCopy::most_period && static_cast<uint64_t>(period) <= wraps; ++period) {
            const int before = static_cast<int>((wraps - period) % slots);
            uint16_t swapped = 0;
            if (same_loop_state_but_twins(copy.states[before], copy.states[slot], live, swapped)) {
                copy.proven = true;
                copy.proven_at = position;
                copy.period = period;
                copy.first_state = before;
                copy.swapped = swapped;
                copy.recorded_from = UINT64_MAX;  // the recording is whole
                return;
            }
        }
        return;  // on to the next wrap
    }
    forget_recording(copy);
    const uint64_t length = song_length(engine);
    if (pass > PassCopy::most_frames || (length != UINT64_MAX && position + 2 * pass > length))
        return;
    try {
        copy.pass.reserve(pass * bytes_per_frame);
    } catch (const std::bad_alloc&) {
        return;  // rendered, not copied: the same bytes
    }
    take_loop_state(copy.states[0], engine);
    copy.recorded_from = position;
    copy.recorded_to = position;
    copy.same_bytes = true;
    copy.track_mask = engine.track_mask;
    copy.step_ms = engine.song.step_ms;
    copy.tempo = engine.tempo;
    std::copy(std::begin(engine.track_gains), std::end(engine.track_gains), copy.track_gains);
    copy.master_gain = engine.master_gain;
    copy.loop_start = engine.song.loop_start;
    copy.loop_end = engine.song.loop_end;
}

// frames frames from the proven pass, the copy's position moving on as a
// render's would; the fade is laid over them as over rendered ones.
static void copy_frames(Engine& engine, uint8_t* out, int frames)
{
    PassCopy& copy = engine.pass_copy;
    const uint64_t pass = copy.pass.size() / bytes_per_frame;
    const uint64_t start = engine.mixer.position;
    int done = 0;
    while (done < frames) {
        const uint64_t at = (start + static_cast<uint64_t>(done) - copy.proven_at) % pass;
        const int n = static_cast<int>(std::min<uint64_t>(pass - at, static_cast<uint64_t>(frames - done)));
        std::memcpy(out + static_cast<size_t>(done) * bytes_per_frame, copy.pass.data() + at * bytes_per_frame,
                    static_cast<size_t>(n) * bytes_per_frame);
        done += n;
    }
    engine.mixer.position += static_cast<uint64_t>(frames);
    copy.frames_copied += static_cast<uint64_t>(frames);
    if (engine.loop_count != loop_forever && engine.fade_frames > 0) {
        const uint64_t fade_start = song_length(engine) - engine.fade_frames;
        if (start + static_cast<uint64_t>(frames) > fade_start)
            apply_fade(out, frames, start, fade_start, engine.fade_frames);
    }
}

// The native render, with the proven loop's passes copied.
ChunkResult render_native_rate(Engine& engine, uint8_t* out, float* floats, float* const tracks[track_count],
                               int max_frames)
{
    PassCopy& copy = engine.pass_copy;
    // Only the mix as stored is copied: floats, each track's own frames, and the events of
    // the steps, are rendered; so is a song whose voices carry a tempo
    // change's history, off the timeline the wraps are counted on.
    const bool copying = engine.copy_passes && engine.song_loaded && out != nullptr && floats == nullptr &&
                         tracks == nullptr && engine.events == nullptr && !engine.off_timeline;
    const bool moved = copy.recorded_from != UINT64_MAX && engine.mixer.position != copy.recorded_to;
    if ((copy.proven || copy.recorded_from != UINT64_MAX) && (!copying || !same_settings(copy, engine)))
        end_pass_copy(engine);
    else if (moved)
        forget_recording(copy);
    if (!copying || max_frames <= 0)
        return render_native(engine, out, floats, tracks, max_frames);

    const uint64_t length = song_length(engine);
    if (engine.mixer.position >= length)
        return {0, true, success()};
    const int frames =
        static_cast<int>(std::min<uint64_t>(std::min(max_frames, chunk_frames), length - engine.mixer.position));
    int done = 0;
    while (done < frames) {
        uint8_t* part_out = out + static_cast<size_t>(done) * bytes_per_frame;
        if (copy.proven) {
            copy_frames(engine, part_out, frames - done);
            done = frames;
            break;
        }
        // Rendered up to the next wrap at most, where the state is taken.
        const uint64_t position = engine.mixer.position;
        const uint64_t wrap = next_wrap(engine_timing(engine), position);
        const int part = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(frames - done), wrap - position));
        const ChunkResult rendered = render_native(engine, part_out, nullptr, nullptr, part);
        if (copy.recorded_from != UINT64_MAX) {
            // Bytes under the fade are not the pass's own.
            const bool faded = engine.fade_frames > 0 && engine.loop_count != loop_forever &&
                               position + static_cast<uint64_t>(rendered.frames) > length - engine.fade_frames;
            const size_t bytes = static_cast<size_t>(rendered.frames) * bytes_per_frame;
            const uint64_t pass = static_cast<uint64_t>(pass_frames(engine_timing(engine)));
            const uint64_t into = position - copy.recorded_from;
            if (faded)
                forget_recording(copy);
            else if (into < pass)
                copy.pass.insert(copy.pass.end(), part_out, part_out + bytes);
            else
                copy.same_bytes = copy.same_bytes &&
                                  std::memcmp(part_out, copy.pass.data() + into % pass * bytes_per_frame, bytes) == 0;
            copy.recorded_to = engine.mixer.position;
        }
        done += rendered.frames;
        if (engine.mixer.position == wrap)
            reach_wrap(engine);
        if (rendered.frames < part)
            break;
    }
    return {done, engine.mixer.position >= length, success()};
}
