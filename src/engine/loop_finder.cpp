#include "engine/loop_finder.h"

#include "engine/engine.h"
#include "engine/mixer.h"
#include "engine/timing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Copies a malloc'd buffer (the banks free them with free()).
template <typename T>
bool copy_buffer(T*& buffer, uint32_t size)
{
    if (buffer == nullptr)
        return true;
    T* copy = static_cast<T*>(std::malloc(size > 0 ? size : 1));
    if (copy == nullptr) {
        buffer = nullptr;
        return false;
    }
    std::memcpy(copy, buffer, size);
    buffer = copy;
    return true;
}

// A search engine playing the same song on the same sounds from its start:
// the voices' buffers are copied rather than built again, so the drum files
// are not read a second time (and can't have changed in between).
Result clone_for_search(Engine& search, const Engine& engine)
{
    const Result no_memory = failure("Couldn't allocate memory for the loop search", FailureKind::memory);
    if (!copy_song(search.song, engine.song).ok)
        return no_memory;
    // Only the sounds are copied; everything that moves as the song plays
    // starts as a fresh load starts it, wherever the caller's engine stands.
    bool copied = true;
    const auto copy_sound = [&](auto& voice, const auto& source) {
        voice = {};
        voice.buffer = source.buffer;
        voice.size = source.size;
        copied = copy_buffer(voice.buffer, voice.size) && copied;
        // A voice left without lane tables is mixed by the plain loop, to
        // the same bytes.
        if (voice.buffer != nullptr)
            build_lane_samples(voice);
    };
    for (int v = 0; v < melody_voice_count; ++v)
        copy_sound(search.melody_voices[v], engine.melody_voices[v]);
    for (int d = 0; d < drum_voice_count; ++d)
        copy_sound(search.drum_voices[d], engine.drum_voices[d]);
    if (!copied)
        return no_memory;
    search.track_mask = engine.track_mask;
    search.tempo = engine.tempo;
    // Past every wrap the search can reach, with no fade.
    search.loop_count = loop_forever;
    search.fade_frames = 0;
    search.copy_passes = false;  // it stops at the proof the copying waits for
    reset_playback(search);
    search.song_loaded = true;
    return success();
}

// How the pass from one wrap to the next compares with the pass after it:
// what a player looping that pass plays after its jump back, against what
// the song plays there.
struct PassCompare {
    int64_t differing = 0;  // samples that differ
    int32_t largest = 0;    // the largest difference
    int32_t seam = 0;       // the difference at the first frame after the jump
};

}  // namespace


void take_loop_state(LoopState& state, const Engine& engine)
{
    std::copy(std::begin(engine.melody_voices), std::end(engine.melody_voices), state.melody_voices);
    std::copy(std::begin(engine.drum_voices), std::end(engine.drum_voices), state.drum_voices);
    state.playback = engine.playback;
    state.step_countdown = engine.mixer.step_countdown;
}

namespace {

bool same_voice(const MelodyVoice& a, const MelodyVoice& b)
{
    // A stopped melody voice's position matters: a looping key-on goes on
    // from it.
    return a.playing == b.playing && a.looping == b.looping && a.position == b.position &&
           a.frequency == b.frequency && a.volume == b.volume && a.left == b.left && a.right == b.right;
}

bool same_voice(const DrumVoice& a, const DrumVoice& b)
{
    if (a.playing != b.playing || a.volume != b.volume || a.left != b.left || a.right != b.right)
        return false;
    // A hit sets the position and the rate afresh: a stopped drum's are
    // never heard again.
    return !a.playing || (a.position == b.position && a.frequency == b.frequency);
}

}  // namespace

// Only the tracks heard count: a track left out of the mix still plays,
// but nothing of it reaches the frames, and each track's voices and
// sequencer fields are its own.
bool same_loop_state(const LoopState& a, const LoopState& b, uint16_t heard)
{
    const PlaybackState& p = a.playback;
    const PlaybackState& q = b.playback;
    if (p.current_step != q.current_step || a.step_countdown != b.step_countdown)
        return false;
    for (int t = 0; t < track_count; ++t) {
        if ((heard >> t & 1) == 0)
            continue;
        if (p.cursors[t] != q.cursors[t])
            return false;
        if (t >= melody_track_count) {
            if (!same_voice(a.drum_voices[t - melody_track_count], b.drum_voices[t - melody_track_count]))
                return false;
            continue;
        }
        if (p.length_left[t] != q.length_left[t] || p.last_key[t] != q.last_key[t] || p.twin[t] != q.twin[t])
            return false;
        for (int v = melody_voice_index(t, 0, 0); v < melody_voice_index(t + 1, 0, 0); ++v)
            if (!same_voice(a.melody_voices[v], b.melody_voices[v]))
                return false;
    }
    return true;
}

LiveOctaves loop_live_octaves(const Song& song)
{
    LiveOctaves live;
    for (int t = 0; t < melody_track_count; ++t) {
        // A loop that starts at or past its end wraps at every step: any
        // note may play again.
        if (song.loop_end <= song.loop_start) {
            live.of_track[t] = 0xFF;
            continue;
        }
        live.volume_set[t] = live.pan_set[t] = true;
        for (const Note* note = song.tracks[t].first_note; note != nullptr; note = note->next)
            if (note->position >= song.loop_start && note->position < song.loop_end && note->key < octave_count * 12) {
                live.of_track[t] = static_cast<uint8_t>(live.of_track[t] | 1u << (note->key / 12));
                live.volume_set[t] = live.volume_set[t] && note->volume != no_value;
                live.pan_set[t] = live.pan_set[t] && note->pan < 13;
            }
    }
    return live;
}

bool same_loop_state_but_twins(const LoopState& a, const LoopState& b, const LiveOctaves& live,
                               uint16_t& swapped)
{
    swapped = 0;
    const PlaybackState& p = a.playback;
    const PlaybackState& q = b.playback;
    if (p.current_step != q.current_step || a.step_countdown != b.step_countdown)
        return false;
    for (int t = 0; t < track_count; ++t) {
        if (p.cursors[t] != q.cursors[t])
            return false;
        if (t >= melody_track_count) {
            if (!same_voice(a.drum_voices[t - melody_track_count], b.drum_voices[t - melody_track_count]))
                return false;
            continue;
        }
        if (p.length_left[t] != q.length_left[t] || p.last_key[t] != q.last_key[t])
            return false;
        const bool traded = p.twin[t] != q.twin[t];
        for (int octave = 0; octave < octave_count; ++octave)
            for (int twin = 0; twin < 2; ++twin) {
                const MelodyVoice& x = a.melody_voices[melody_voice_index(t, octave, twin)];
                const MelodyVoice& y = b.melody_voices[melody_voice_index(t, octave, traded ? 1 - twin : twin)];
                if (x.playing == 0 && y.playing == 0) {
                    // Keyed again, a voice goes on from its position at
                    // its frequency, with its volume and pan unless the
                    // note sets them.
                    if ((live.of_track[t] >> octave & 1) == 0)
                        continue;
                    if (x.looping != y.looping || x.position != y.position || x.frequency != y.frequency ||
                        (!live.volume_set[t] && x.volume != y.volume) ||
                        (!live.pan_set[t] && (x.left != y.left || x.right != y.right)))
                        return false;
                    continue;
                }
                if (!same_voice(x, y))
                    return false;
            }
        if (traded)
            swapped = static_cast<uint16_t>(swapped | 1u << t);
    }
    return true;
}

void swap_twins(Engine& engine, uint16_t swapped)
{
    for (int t = 0; t < melody_track_count; ++t) {
        if ((swapped >> t & 1) == 0)
            continue;
        // Only what moves: each voice keeps its own buffers.
        for (int octave = 0; octave < octave_count; ++octave) {
            MelodyVoice& a = engine.melody_voices[melody_voice_index(t, octave, 0)];
            MelodyVoice& b = engine.melody_voices[melody_voice_index(t, octave, 1)];
            std::swap(a.frequency, b.frequency);
            std::swap(a.playing, b.playing);
            std::swap(a.looping, b.looping);
            std::swap(a.position, b.position);
            std::swap(a.volume, b.volume);
            std::swap(a.left, b.left);
            std::swap(a.right, b.right);
        }
        engine.playback.twin[t] ^= 1;
    }
}

Result find_loop(const Engine& engine, int64_t most_frames, FoundLoop& found, int most_passes)
{
    found = {};
    if (!engine.song_loaded)
        return failure("No song is loaded", FailureKind::state);
    most_passes = std::clamp(most_passes, 1, loop_most_passes);
    const SongTiming timing = engine_timing(engine);
    const auto wrap = [&](int64_t k) { return wrap_frame(timing, k); };
    const int64_t pass_length = pass_frames(timing);
    found.length = pass_length;
    const Result too_long =
        failure("The loop can't be checked within " + std::to_string(most_frames) + " frames", FailureKind::state);
    // Two wraps at the least: the states at both are compared.
    if (wrap(2) > most_frames)
        return too_long;

    const Result no_memory = failure("Couldn't allocate memory for the loop search", FailureKind::memory);
    std::unique_ptr<Engine> search(new (std::nothrow) Engine);
    std::unique_ptr<LoopState[]> states(new (std::nothrow) LoopState[loop_most_passes + 1]);
    if (search == nullptr || states == nullptr)
        return no_memory;
    if (Result cloned = clone_for_search(*search, engine); !cloned.ok)
        return cloned;

    // First the state, wrap by wrap, stepped without mixing (several times
    // faster than a render): the first wrap whose state equals that of one
    // up to loop_most_passes before it. From the earlier of the two, every
    // frame repeats `period` passes later, for ever.
    int64_t settled = 0;  // the wrap from which the state repeats; 0: never seen
    int period = 0;
    int wraps = 0;
    while (settled == 0 && wrap(wraps + 1) <= most_frames) {
        fast_forward(*search, static_cast<uint64_t>(wrap(wraps + 1)));
        ++wraps;
        LoopState& now = states[wraps % (loop_most_passes + 1)];
        take_loop_state(now, *search);
        for (int q = 1; q <= loop_most_passes && q < wraps && settled == 0; ++q)
            if (same_loop_state(states[(wraps - q) % (loop_most_passes + 1)], now, search->track_mask)) {
                settled = wraps - q;
                period = q;
            }
    }
    found.wraps_rendered = wraps;

    // Then the frames, each compared with the ones 1 to `candidates` passes
    // earlier. Proven, a loop of fewer passes than the state's period must
    // hold over one whole period from the settled wrap; a loop of the
    // period's passes holds from there by the proof itself.
    // Unproven, the ring of frames stays within loop_ring_most_bytes.
    const int64_t ring_passes = std::max<int64_t>(1, loop_ring_most_bytes / (4 * pass_length));
    const int candidates = settled != 0 ? std::min(period, most_passes)
                                        : static_cast<int>(std::min<int64_t>(most_passes, ring_passes));
    int64_t compare_to = 0;  // frames rendered
    if (settled != 0) {
        const int64_t settled_wraps = settled + period + std::min(candidates, period - 1);
        compare_to = std::min(wrap(settled_wraps), most_frames);
        compare_to = std::max(compare_to, wrap(settled + period));
    } else {
        compare_to = wrap(std::min(wraps, loop_unproven_most_wraps));
    }
    std::vector<int16_t> ring;
    std::vector<uint8_t> chunk;
    try {
        ring.resize(2 * static_cast<size_t>(candidates) * static_cast<size_t>(pass_length));
        chunk.resize(static_cast<size_t>(chunk_frames) * bytes_per_frame);
    } catch (const std::bad_alloc&) {
        return no_memory;
    }
    reset_playback(*search);
    search->snapshots = {};

    // last_differing[p]: the latest t whose frame differs from the one p
    // passes later; passes[k]: frame t of pass k (wrap k to k + 1) against
    // the one a pass later, for a one-pass loop that is not exact.
    std::vector<int64_t> last_differing(static_cast<size_t>(candidates) + 1, -1);
    std::vector<PassCompare> passes(static_cast<size_t>(std::max(wraps, 1)) + 1);
    const int64_t ring_frames = static_cast<int64_t>(candidates) * pass_length;
    int64_t done = 0;
    int pass = 0;  // pass of t = done - pass_length
    int64_t next_pass_start = wrap(1);
    while (done < compare_to) {
        const int asked = static_cast<int>(std::min<int64_t>(chunk_frames, compare_to - done));
        const ChunkResult rendered = render_chunk(*search, chunk.data(), asked);
        for (int f = 0; f < rendered.frames; ++f, ++done) {
            const uint8_t* bytes = &chunk[static_cast<size_t>(f) * bytes_per_frame];
            const int16_t left = static_cast<int16_t>(bytes[0] | bytes[1] << 8);
            const int16_t right = static_cast<int16_t>(bytes[2] | bytes[3] << 8);
            for (int p = 1; p <= candidates; ++p) {
                const int64_t t = done - p * pass_length;
                if (t < 0)
                    break;
                const int16_t* held = &ring[2 * static_cast<size_t>(t % ring_frames)];
                const int32_t left_step = std::abs(left - held[0]);
                const int32_t right_step = std::abs(right - held[1]);
                if (left_step != 0 || right_step != 0)
                    last_differing[static_cast<size_t>(p)] = t;
                if (p != 1)
                    continue;
                if (t == next_pass_start) {
                    ++pass;
                    next_pass_start = wrap(pass + 1);
                }
                if (static_cast<size_t>(pass) >= passes.size())
                    continue;
                PassCompare& compare = passes[static_cast<size_t>(pass)];
                if (pass > 0 && t == wrap(pass))
                    compare.seam = std::max(left_step, right_step);
                if (left_step != 0 || right_step != 0) {
                    compare.differing += (left_step != 0) + (right_step != 0);
                    compare.largest = std::max({compare.largest, left_step, right_step});
                }
            }
            int16_t* slot = &ring[2 * static_cast<size_t>(done % ring_frames)];
            slot[0] = left;
            slot[1] = right;
        }
        if (rendered.frames < asked)
            return failure("The song ended while its loop was searched", FailureKind::state);
    }
    found.searched = compare_to;

    for (int p = 1; p <= candidates; ++p) {
        const int64_t start = last_differing[static_cast<size_t>(p)] + 1;
        const int64_t length = p * pass_length;
        bool exact = false;
        LoopProof proof = LoopProof::seen;
        if (settled != 0 && (p == period || wrap(settled + period + p) <= compare_to)) {
            // Past the settled wrap a difference comes back every period:
            // one left there means none of this length is exact.
            exact = p == period || start <= wrap(settled);
            proof = LoopProof::proven;
        }
        if (!exact) {
            // Seen: a whole loop after the start matched the one after it.
            exact = start + length <= compare_to - length;
            proof = LoopProof::seen;
        }
        if (exact) {
            found.start = start;
            found.length = length;
            found.passes = p;
            found.exact = true;
            found.proof = proof;
            return success();
        }
    }

    // Not exact: the one pass whose jump back is smallest, among passes
    // 1 .. pass - 1, the ones compared whole.
    const int whole = std::min<int>(pass - 1, static_cast<int>(passes.size()) - 1);
    if (whole < 1)
        return too_long;
    int best = 1;
    for (int k = 2; k <= whole; ++k) {
        const PassCompare& a = passes[static_cast<size_t>(k)];
        const PassCompare& b = passes[static_cast<size_t>(best)];
        if (a.seam < b.seam || (a.seam == b.seam && a.differing < b.differing))
            best = k;
    }
    found.start = wrap(best);
    found.length = pass_length;
    found.passes = 1;
    found.differing = passes[static_cast<size_t>(best)].differing;
    found.largest_step = passes[static_cast<size_t>(best)].largest;
    return success();
}
