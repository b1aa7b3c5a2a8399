#include "engine/mix_voice.h"

#include "base/audio_format.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

// Interpolates between two sample values and applies volume and pan; every
// conversion truncates toward zero.
static inline void add_frame(int32_t* frame, double fraction, int32_t a, int32_t b,
                             double volume, double left, double right)
{
    const int32_t value = static_cast<int32_t>(fraction * static_cast<double>(b - a) + a);
    const double gain = value * volume;
    frame[0] += static_cast<int32_t>(left * gain);
    frame[1] += static_cast<int32_t>(right * gain);
}

void mix_melody_voice(MelodyVoice& voice, int32_t* sums, int frames)
{
    const uint32_t size = voice.size;
    if (size == 0) {
        // No buffer: a looping voice reads nothing and adds nothing; a
        // non-looping one stops in its first frame, as it would at its end.
        if (!voice.looping) {
            voice.playing = 0;
            voice.position = 0.0;
        }
        return;
    }
    const int8_t* buffer = voice.buffer;
    const double advance = voice.frequency / static_cast<double>(output_rate);
    const double end = size;
    const double volume = voice.volume, left = voice.left, right = voice.right;
    double position = voice.position;

    if (voice.looping) {
        for (int f = 0; f < frames; ++f) {
            position += advance;
            // Exact stand-in for fmod(position, size): one step is under 3
            // samples and a buffer at least 8, so position < 2 * size, where
            // the subtraction is exact.
            if (position >= end)
                position = position < 2 * end ? position - end : std::fmod(position, end);
            const uint32_t i = static_cast<uint32_t>(position);
            const uint32_t next = i + 1 < size ? i + 1 : 0;
            // position - i is fmod(position, 1.0) exactly, position being >= 0.
            add_frame(sums + 2 * f, position - i, buffer[i] * 128, buffer[next] * 128,
                      volume, left, right);
        }
    } else {
        for (int f = 0; f < frames; ++f) {
            position += advance;
            if (position >= end) {
                voice.playing = 0;
                position = 0.0;
                break;
            }
            const uint32_t i = static_cast<uint32_t>(position);
            const int32_t b = i < size - 1 ? buffer[i + 1] * 128 : 0;
            add_frame(sums + 2 * f, position - i, buffer[i] * 128, b, volume, left, right);
        }
    }
    voice.position = position;
}

void mix_drum_voice(DrumVoice& voice, int32_t* sums, int frames)
{
    const uint32_t size = voice.size;
    const uint8_t* buffer = voice.buffer;
    const double advance = voice.frequency / static_cast<double>(output_rate);
    const double end = size;
    const double volume = voice.volume, left = voice.left, right = voice.right;
    double position = voice.position;
    for (int f = 0; f < frames; ++f) {
        position += advance;
        if (position >= end) {
            voice.playing = 0;  // the position stays; the next hit resets it
            break;
        }
        const uint32_t i = static_cast<uint32_t>(position);
        const int32_t b = i < size - 1 ? drum_sample_value(buffer[i + 1]) : 0;
        add_frame(sums + 2 * f, position - i, drum_sample_value(buffer[i]), b,
                  volume, left, right);
    }
    voice.position = position;
}

// Moving a voice without hearing it must leave it exactly where mixing would:
// the same additions and the same wraps. Frame by frame that is one addition
// waiting on the last, which is slow over minutes of song; but while the
// position stays within one binade (the doubles from 2^n up to 2^(n+1), all
// multiples of one unit), adding the advance always adds the same multiple
// of that unit, the advance rounded to it, so a run of additions that stays
// below the binade's top and the buffer's end is one exact multiplication in
// integers. Only a tie (the advance exactly half a unit off) depends on the
// position's last bit; those binades go addition by addition.
//
// Returns true when a voice that does not loop reached its end (position is
// then the value that reached it).
// The bits of a double and back; std::bit_cast would do, but the C++
// library of Debian's emscripten has none.
static uint64_t bits_of(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

static double double_of(uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

static bool skip_additions(double& position, double advance, double end, bool looping, int64_t frames)
{
    // Fewer additions than this left in a binade are made one by one: the
    // arithmetic of a jump costs about as much.
    constexpr double worth_a_jump = 32.0;
    const double jump_span = worth_a_jump * advance;  // only chooses jump or singles: both give the same
    double p = position;
    while (frames > 0) {
        const uint64_t bits = bits_of(p);
        const uint64_t biased_exponent = bits >> 52 & 0x7FF;  // p >= 0: no sign bit
        const double binade_low = double_of(biased_exponent << 52);
        const double limit = std::min(2 * binade_low, end);
        int64_t singles = 1;
        if (biased_exponent > 52 && advance < binade_low && limit - p >= jump_span) {
            // unit and its inverse are powers of two: every product below is exact.
            const double unit = binade_low * 0x1p-52;
            const double per_unit = double_of((2 * 1023 - biased_exponent + 52) << 52);
            const double rest = advance - std::floor(advance * per_unit) * unit;
            if (rest != unit / 2) {
                const double delta = advance - rest + (rest > unit / 2 ? unit : 0.0);
                if (delta == 0.0)
                    break;  // every addition rounds back to p: it stays for good
                const auto in_units = [per_unit](double value) { return static_cast<uint64_t>(value * per_unit); };
                const uint64_t at = in_units(p), step = in_units(delta);
                const uint64_t run =
                    std::min<uint64_t>((in_units(limit) - at - 1) / step, static_cast<uint64_t>(frames));
                p = static_cast<double>(at + run * step) * unit;
                frames -= static_cast<int64_t>(run);
                if (frames == 0)
                    break;
            } else {
                singles = static_cast<int64_t>(worth_a_jump);
            }
        } else {
            singles = static_cast<int64_t>(worth_a_jump);
        }
        // Additions as mixing makes them: across a binade's top, a wrap, a
        // tie, or a binade too short to jump.
        for (int64_t n = std::min(singles, frames); n > 0; --n) {
            p += advance;
            --frames;
            if (p >= end) {
                if (!looping) {
                    position = p;
                    return true;
                }
                p = p < 2 * end ? p - end : std::fmod(p, end);
            }
        }
    }
    position = p;
    return false;
}

void skip_melody_voice(MelodyVoice& voice, int64_t frames)
{
    if (voice.size == 0) {
        // No buffer: a looping voice reads nothing; one that does not loop
        // stops in its first frame.
        if (!voice.looping) {
            voice.playing = 0;
            voice.position = 0.0;
        }
        return;
    }
    const double advance = voice.frequency / static_cast<double>(output_rate);
    if (skip_additions(voice.position, advance, voice.size, voice.looping != 0, frames)) {
        voice.playing = 0;
        voice.position = 0.0;
    }
}

void skip_drum_voice(DrumVoice& voice, int64_t frames)
{
    const double advance = voice.frequency / static_cast<double>(output_rate);
    if (skip_additions(voice.position, advance, voice.size, false, frames))
        voice.playing = 0;  // the position stays; the next hit resets it
}

// A looping voice on a short buffer wraps every few dozen frames and its
// binades are too short to jump, so skipping it is addition after addition,
// each waiting on the one before. Several such voices side by side make
// independent chains the processor runs together, and the wrap as a select
// is free of branches the wraps' irregular rhythm would mispredict. The
// additions and wraps are those of mixing: the position starts below the end
// and one advance is below the end, so a wrapped position stays below it
// and the subtraction is exact.
// Eight voices' positions in one vector: the compilers' vector extensions,
// which every target we build for (x86-64, arm64, WebAssembly) has, each
// operation one instruction where the processor holds eight doubles in a
// register and two or four where it holds fewer.
typedef double eight_doubles __attribute__((vector_size(64)));
typedef long long eight_masks __attribute__((vector_size(64)));
constexpr int group_voices = 8;

template <int Groups>
static inline __attribute__((always_inline)) void skip_side_by_side(MelodyVoice* const* owner,
                                                                    const double* advance_of, const double* end_of,
                                                                    int used, int64_t frames)
{
    eight_doubles position[Groups], advance[Groups], end[Groups];
    for (int i = 0; i < group_voices * Groups; ++i) {
        // A lane nobody uses stands still below its end.
        position[i / group_voices][i % group_voices] = i < used ? owner[i]->position : 0.0;
        advance[i / group_voices][i % group_voices] = i < used ? advance_of[i] : 0.0;
        end[i / group_voices][i % group_voices] = i < used ? end_of[i] : 1.0;
    }
    for (int64_t f = 0; f < frames; ++f) {
        for (int i = 0; i < Groups; ++i) {
            const eight_doubles next = position[i] + advance[i];
            // The wrapped position where it reached the end, the position
            // itself elsewhere: the subtraction and the comparison both wait
            // only on the addition, so the chain from frame to frame is an
            // addition, a subtraction and a select.
            const eight_doubles wrapped = next - end[i];
            const eight_masks reached = next >= end[i];
            position[i] = (eight_doubles)(((eight_masks)wrapped & reached) | ((eight_masks)next & ~reached));
        }
    }
    for (int i = 0; i < used; ++i)
        owner[i]->position = position[i / group_voices][i % group_voices];
}

// The wider the vectors the fewer instructions a frame takes; on x86-64 the
// processor's widest is chosen when the program starts (the same additions,
// subtractions and comparisons on every path, so the same positions). Not
// in sanitized builds: the choice is made while the program is linked in
// at start, before a sanitizer's runtime is ready for instrumented code.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__EMSCRIPTEN__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
static void skip_groups(MelodyVoice* const* owner, const double* advance, const double* end, int used,
                        int64_t frames)
{
    if (used <= group_voices)
        skip_side_by_side<1>(owner, advance, end, used, frames);
    else
        skip_side_by_side<2>(owner, advance, end, used, frames);
}

void skip_melody_voices(MelodyVoice* voices, int count, int64_t frames)
{
    constexpr uint32_t short_buffer = 256;  // above it, binades are long enough to jump
    // Up to 16 voices in one pass over the frames: the chains of one frame
    // wait on the frame before, so more of them side by side fill the time
    // each waits.
    constexpr int lanes = 2 * group_voices;
    double advance[lanes], end[lanes];
    MelodyVoice* owner[lanes];
    int used = 0;
    const auto run_lanes = [&] {
        skip_groups(owner, advance, end, used, frames);
        used = 0;
    };
    for (int v = 0; v < count; ++v) {
        MelodyVoice& voice = voices[v];
        if (!voice.playing)
            continue;
        const double voice_advance = voice.frequency / static_cast<double>(output_rate);
        const double voice_end = voice.size;
        if (voice.looping && voice.size > 0 && voice.size <= short_buffer && voice.position < voice_end &&
            voice_advance < voice_end) {
            advance[used] = voice_advance;
            end[used] = voice_end;
            owner[used] = &voice;
            if (++used == lanes)
                run_lanes();
        } else {
            skip_melody_voice(voice, frames);
        }
    }
    if (used > 0)
        run_lanes();
}
