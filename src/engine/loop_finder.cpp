#include "engine/loop_finder.h"

#include "engine/engine.h"
#include "engine/mixer.h"
#include "engine/wrap_state.h"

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

// The song's notes, relinked in the copy's own array.
bool copy_song(Song& to, const Song& from)
{
    to.step_ms = from.step_ms;
    to.loop_start = from.loop_start;
    to.loop_end = from.loop_end;
    for (int t = 0; t < track_count; ++t) {
        const Track& source = from.tracks[t];
        Track& track = to.tracks[t];
        track.fine_tune = source.fine_tune;
        track.wave_index = source.wave_index;
        track.one_shot = source.one_shot;
        track.note_count = source.note_count;
        track.first_note = nullptr;
        track.notes.reset();
        if (source.note_count == 0)
            continue;
        track.notes.reset(new (std::nothrow) Note[source.note_count]);
        if (track.notes == nullptr)
            return false;
        const Note* base = source.notes.get();
        Note* copy = track.notes.get();
        const auto relink = [&](const Note* note) { return note == nullptr ? nullptr : copy + (note - base); };
        for (int n = 0; n < source.note_count; ++n) {
            copy[n] = base[n];
            copy[n].prev = relink(base[n].prev);
            copy[n].next = relink(base[n].next);
        }
        track.first_note = relink(source.first_note);
    }
    return true;
}

// A search engine playing the same song on the same sounds from its start:
// the voices' buffers are copied rather than built again, so the drum files
// are not read a second time (and can't have changed in between).
Result clone_for_search(Engine& search, const Engine& engine)
{
    const Result no_memory = failure("Couldn't allocate memory for the loop search", FailureKind::memory);
    if (!copy_song(search.song, engine.song))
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

Result find_loop(const Engine& engine, int64_t most_frames, FoundLoop& found)
{
    found = {};
    if (!engine.song_loaded)
        return failure("No song is loaded");
    const auto wrap = [&](int64_t k) { return engine_wrap_frame(engine, k); };
    const int64_t length = wrap(2) - wrap(1);
    found.length = length;
    // Two wraps at the least: the states at both are compared.
    if (wrap(2) > most_frames)
        return failure("The loop can't be checked within " + std::to_string(most_frames) + " frames");

    std::unique_ptr<Engine> search(new (std::nothrow) Engine);
    std::vector<int16_t> ring;
    std::vector<uint8_t> chunk;
    std::unique_ptr<WrapState> states[2] = {std::unique_ptr<WrapState>(new (std::nothrow) WrapState),
                                            std::unique_ptr<WrapState>(new (std::nothrow) WrapState)};
    try {
        ring.resize(2 * static_cast<size_t>(length));
        chunk.resize(static_cast<size_t>(chunk_frames) * bytes_per_frame);
    } catch (const std::bad_alloc&) {
        search.reset();
    }
    if (search == nullptr || states[0] == nullptr || states[1] == nullptr)
        return failure("Couldn't allocate memory for the loop search", FailureKind::memory);
    if (Result cloned = clone_for_search(*search, engine); !cloned.ok)
        return cloned;

    // Frame u is compared with frame u - length, held in the ring; t is
    // the earlier of the two. passes[k] gathers the t of pass k, from wrap
    // k to wrap k + 1 (pass 0 is the first, from the start).
    std::vector<PassCompare> passes(loop_search_most_wraps + 1);
    int64_t last_differing = -1;  // the latest t whose frame differs from the one a loop later
    int64_t done = 0;
    size_t slot = 0;               // ring slot of frame done (and of t = done - length)
    int pass = 0;                  // pass of t = done - length
    int64_t next_pass_start = wrap(1);
    bool proven = false;
    int wraps = 0;
    while (wraps < loop_search_most_wraps && !proven) {
        const int64_t target = wrap(wraps + 1);
        if (target > most_frames)
            break;
        while (done < target) {
            const int asked = static_cast<int>(std::min<int64_t>(chunk_frames, target - done));
            const ChunkResult rendered = render_chunk(*search, chunk.data(), asked);
            for (int f = 0; f < rendered.frames; ++f, ++done) {
                const uint8_t* bytes = &chunk[static_cast<size_t>(f) * bytes_per_frame];
                const int16_t left = static_cast<int16_t>(bytes[0] | bytes[1] << 8);
                const int16_t right = static_cast<int16_t>(bytes[2] | bytes[3] << 8);
                int16_t* held = &ring[2 * slot];
                if (done >= length) {
                    const int64_t t = done - length;
                    if (t == next_pass_start) {
                        ++pass;
                        next_pass_start = wrap(pass + 1);
                    }
                    const int32_t left_step = std::abs(left - held[0]);
                    const int32_t right_step = std::abs(right - held[1]);
                    PassCompare& compare = passes[static_cast<size_t>(pass)];
                    if (pass > 0 && t == wrap(pass))
                        compare.seam = std::max(left_step, right_step);
                    if (left_step != 0 || right_step != 0) {
                        last_differing = t;
                        compare.differing += (left_step != 0) + (right_step != 0);
                        compare.largest = std::max({compare.largest, left_step, right_step});
                    }
                }
                held[0] = left;
                held[1] = right;
                slot = slot + 1 == static_cast<size_t>(length) ? 0 : slot + 1;
            }
            if (rendered.frames < asked)
                return failure("The song ended while its loop was searched");
        }
        ++wraps;
        take_wrap_state(*states[wraps % 2], *search);
        proven = wraps >= 2 && same_wrap_state(*states[0], *states[1], search->track_mask);
    }
    found.wraps_rendered = wraps;

    // Frames up to wrap - length have been compared. When the state
    // repeated, everything from the wrap before the last repeats: the loop
    // starts just after the last difference. Without that proof a loop
    // still counts as exact when a whole pass after its start was seen to
    // repeat.
    const int64_t compared_to = wrap(wraps) - length;
    const int64_t start = last_differing + 1;
    if (proven || (wraps >= 2 && start + length <= compared_to)) {
        found.start = start;
        found.exact = true;
        return success();
    }
    // Passes 1 .. wraps - 2 were compared whole.
    if (wraps < 3)
        return failure("The loop can't be checked within " + std::to_string(most_frames) + " frames");
    int best = 1;
    for (int k = 2; k <= wraps - 2; ++k) {
        const PassCompare& a = passes[static_cast<size_t>(k)];
        const PassCompare& b = passes[static_cast<size_t>(best)];
        if (a.seam < b.seam || (a.seam == b.seam && a.differing < b.differing))
            best = k;
    }
    found.start = wrap(best);
    found.differing = passes[static_cast<size_t>(best)].differing;
    found.largest_step = passes[static_cast<size_t>(best)].largest;
    return success();
}
