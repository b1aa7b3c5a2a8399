#include "engine/mixer.h"

#include "app/core/fatal.h"
#include "engine/mix_voice.h"
#include "engine/sequencer.h"
#include "engine/voices.h"
#include "song/song.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

MixerCounters mixer;

int32_t samples_per_step(uint16_t step_ms)
{
    // Widened: the 32-bit product overflows above 48695 ms; below that the
    // result is the same, and above it the step keeps its true length.
    return static_cast<int32_t>(static_cast<int64_t>(step_ms) * output_rate / 1000);
}

static uint32_t progress_measure(int32_t loop_count, int32_t step_frames)
{
    const int64_t loop_length = static_cast<int64_t>(song.loop_end) - song.loop_start;
    const int64_t steps = loop_length * loop_count + song.loop_end;
    // The measure is a 32-bit quantity: keep its low 32 bits, as the
    // narrower arithmetic would, without signed overflow on the way.
    return static_cast<uint32_t>(static_cast<uint64_t>(steps) * static_cast<uint64_t>(step_frames));
}

// Processes one step. Returns true when the export has ended: a step came
// after the wrap that took loops_done past loop_count. Every wrap counts,
// including those of a loop one step long, which never lower current_step;
// for every other loop this ends on the same frame as testing for a step
// past loop_start after that wrap.
static bool take_step(int32_t loop_count)
{
    const bool loops_complete = mixer.loops_done > loop_count;
    if (advance_step())
        ++mixer.loops_done;
    return loops_complete;
}

static void mix_run(int32_t* sums, int frames)
{
    mix_playing_voices(mixer.path, melody_voices, melody_voice_count, drum_voices,
                       drum_voice_count, sums, frames);
}

// Clips and packs the sums into little-endian bytes and clears them for the
// next chunk, in one pass.
static void store_frames(int32_t* sums, uint8_t* bytes, int frames)
{
    int i = 0;
#if defined(__SSE2__)
    // Packing saturates to -32768..32767 and the max then lifts -32768 to
    // -32767: the same clip as below. x86 stores the 16 bits little-endian.
    const __m128i lowest = _mm_set1_epi16(-32767);
    for (; i + 8 <= 2 * frames; i += 8) {
        __m128i* in = reinterpret_cast<__m128i*>(sums + i);
        const __m128i packed = _mm_packs_epi32(_mm_loadu_si128(in), _mm_loadu_si128(in + 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 2 * i), _mm_max_epi16(packed, lowest));
        _mm_storeu_si128(in, _mm_setzero_si128());
        _mm_storeu_si128(in + 1, _mm_setzero_si128());
    }
#endif
    for (; i < 2 * frames; ++i) {
        int32_t sample = sums[i];
        sums[i] = 0;
        if (sample > 32767)
            sample = 32767;
        if (sample < -32767)
            sample = -32767;  // symmetric clipping: -32768 never appears
        const uint16_t bits = static_cast<uint16_t>(sample);
        bytes[2 * i] = static_cast<uint8_t>(bits & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(bits >> 8);
    }
}

// Kept from call to call: the sums start at zero and store_frames leaves
// them so.
static int32_t chunk_sums[chunk_frames * 2];
static uint8_t chunk_bytes[chunk_frames * 4];

bool render_chunk(FILE* output, int32_t loop_count)
{
    const int32_t step_frames = samples_per_step(song.step_ms);
    mixer.frames_total = progress_measure(loop_count, step_frames);

    int32_t* sums = chunk_sums;
    uint8_t* chunk = chunk_bytes;

    // Between two steps nothing but the mixer changes a voice, and the sums
    // are integers: each run of frames up to the next step is mixed voice
    // by voice, which gives the same sums as mixing frame by frame.
    int n = 0;
    bool ended = false;
    while (n < chunk_frames) {
        int64_t run;
        if (mixer.step_countdown == 0) {
            if (take_step(loop_count)) {
                ended = true;
                break;
            }
            mixer.step_countdown = step_frames;
            // The step's own frame, then step_frames frames counting down.
            run = std::min<int64_t>(1 + static_cast<int64_t>(step_frames), chunk_frames - n);
            mixer.step_countdown -= static_cast<int32_t>(run - 1);
        } else {
            run = std::min<int64_t>(mixer.step_countdown, chunk_frames - n);
            mixer.step_countdown -= static_cast<int32_t>(run);
        }
        mix_run(sums + 2 * n, static_cast<int>(run));
        n += static_cast<int>(run);
        mixer.frames_rendered += static_cast<uint32_t>(run);
    }

    if (n > 0) {
        store_frames(sums, chunk, n);
        const size_t bytes = static_cast<size_t>(n) * 4;
        // A partial write is a failure too: a truncated file must never
        // pass for a finished export.
        if (std::fwrite(chunk, 1, bytes, output) != bytes)
            fatal_error("Couldn't write to export.raw");
    }
    return ended;
}
