#include "engine/mixer.h"

#include "engine/engine.h"
#include "engine/mix_voice.h"
#include "engine/sequencer.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

int32_t samples_per_step(uint16_t step_ms)
{
    // Widened: the 32-bit product overflows above 48695 ms; below that the
    // result is the same, and above it the step keeps its true length.
    return static_cast<int32_t>(static_cast<int64_t>(step_ms) * output_rate / 1000);
}

int64_t wrap_frame(uint16_t step_ms, int32_t loop_start, int32_t loop_end, int64_t wraps)
{
    if (wraps <= 0)
        return 0;
    const int64_t first_pass = std::max<int64_t>(1, loop_end);
    const int64_t loop_pass = std::max<int64_t>(1, static_cast<int64_t>(loop_end) - loop_start);
    return (first_pass + loop_pass * (wraps - 1)) * (1 + static_cast<int64_t>(samples_per_step(step_ms)));
}

uint32_t progress_measure(const Engine& engine, int32_t loop_count)
{
    const Song& song = engine.song;
    const int64_t loop_length = static_cast<int64_t>(song.loop_end) - song.loop_start;
    const int64_t steps = loop_length * loop_count + song.loop_end;
    const int64_t step_frames = samples_per_step(song.step_ms);
    // The measure is a 32-bit quantity: keep its low 32 bits, as the
    // narrower arithmetic would, without signed overflow on the way.
    return static_cast<uint32_t>(static_cast<uint64_t>(steps) * static_cast<uint64_t>(step_frames));
}

double progress_fraction(const MixerCounters& mixer)
{
    if (mixer.frames_total == 0)
        return 0.0;
    const double fraction = static_cast<double>(mixer.frames_rendered) / mixer.frames_total;
    // The quotient is finite and not negative here; only the top needs a cap.
    return fraction > 1.0 ? 1.0 : fraction;
}

// Processes one step. Returns true when the export has ended: a step came
// after the wrap that took loops_done past loop_count. Every wrap counts,
// including those of a loop one step long, which never lower current_step;
// for every other loop this ends on the same frame as testing for a step
// past loop_start after that wrap.
static bool take_step(Engine& engine, int32_t loop_count)
{
    const bool loops_complete = engine.mixer.loops_done > loop_count;
    if (advance_step(engine))
        ++engine.mixer.loops_done;
    return loops_complete;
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

// Runs the sequencer and the voices for up to max_frames frames into the
// targets. Returns the frames rendered and whether the song ended.
static ChunkResult run_frames(Engine& engine, int32_t loop_count, const TrackTargets& targets,
                              int max_frames)
{
    MixerCounters& mixer = engine.mixer;
    const int32_t step_frames = samples_per_step(engine.song.step_ms);
    mixer.frames_total = progress_measure(engine, loop_count);

    // Between two steps nothing but the mixer changes a voice, and the sums
    // are integers: each run of frames up to the next step is mixed voice
    // by voice, which gives the same sums as mixing frame by frame.
    int n = 0;
    bool ended = false;
    while (n < max_frames) {
        int64_t run;
        if (mixer.step_countdown == 0) {
            if (take_step(engine, loop_count)) {
                ended = true;
                break;
            }
            mixer.step_countdown = step_frames;
            // The step's own frame, then step_frames frames counting down.
            run = std::min<int64_t>(1 + static_cast<int64_t>(step_frames), max_frames - n);
            mixer.step_countdown -= static_cast<int32_t>(run - 1);
        } else {
            run = std::min<int64_t>(mixer.step_countdown, max_frames - n);
            mixer.step_countdown -= static_cast<int32_t>(run);
        }
        mix_run(engine, targets, n, static_cast<int>(run));
        n += static_cast<int>(run);
        mixer.frames_rendered += static_cast<uint32_t>(run);
    }
    return {n, ended};
}

ChunkResult render_tracks(Engine& engine, int32_t loop_count, uint8_t* out,
                          int32_t* const track_sums[track_count], int max_frames)
{
    if (!engine.song_loaded || max_frames <= 0)
        return {0, !engine.song_loaded};
    max_frames = std::min(max_frames, chunk_frames);
    const size_t values = 2 * static_cast<size_t>(max_frames);

    TrackTargets targets;
    bool any_unheard = false;
    for (int t = 0; t < track_count; ++t) {
        const bool heard = (engine.track_mask >> t & 1) != 0;
        int32_t* own = track_sums != nullptr ? track_sums[t] : nullptr;
        targets.sums[t] = own != nullptr ? own : heard ? engine.sums : engine.unheard_sums;
        any_unheard = any_unheard || targets.sums[t] == engine.unheard_sums;
        if (own != nullptr)
            std::memset(own, 0, values * sizeof(int32_t));
    }
    std::memset(engine.sums, 0, values * sizeof(int32_t));
    if (any_unheard)
        std::memset(engine.unheard_sums, 0, values * sizeof(int32_t));

    const ChunkResult result = run_frames(engine, loop_count, targets, max_frames);

    // Integer sums: adding each heard track's own buffer into the mix
    // afterwards gives the same mix as summing its voices there directly.
    for (int t = 0; t < track_count; ++t) {
        const bool heard = (engine.track_mask >> t & 1) != 0;
        if (heard && track_sums != nullptr && track_sums[t] != nullptr)
            for (int i = 0; i < 2 * result.frames; ++i)
                engine.sums[i] += track_sums[t][i];
    }
    if (out != nullptr)
        store_frames(engine.sums, out, result.frames);
    return result;
}

ChunkResult render_chunk(Engine& engine, int32_t loop_count, uint8_t* out, int max_frames)
{
    return render_tracks(engine, loop_count, out, nullptr, max_frames);
}
