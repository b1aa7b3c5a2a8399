/*
 * Copies what moves during playback out of an engine and back into it, and compares two such
 * copies. The voices carry raw pointers to their sounds, so a state may be restored only while the
 * sounds it was taken with are still loaded.
 */
#include "engine/wrap_state.h"

#include "engine/engine.h"

#include <algorithm>
#include <iterator>

void take_wrap_state(WrapState& state, const Engine& engine)
{
    std::copy(std::begin(engine.melody_voices), std::end(engine.melody_voices), state.melody_voices);
    std::copy(std::begin(engine.drum_voices), std::end(engine.drum_voices), state.drum_voices);
    state.playback = engine.playback;
    state.step_countdown = engine.mixer.step_countdown;
}

void restore_wrap_state(Engine& engine, const WrapState& state)
{
    std::copy(std::begin(state.melody_voices), std::end(state.melody_voices), engine.melody_voices);
    std::copy(std::begin(state.drum_voices), std::end(state.drum_voices), engine.drum_voices);
    engine.playback = state.playback;
    engine.mixer.step_countdown = state.step_countdown;
}

// Buffers and sizes are not compared, so both states have to come from the same loaded song.
static bool same_voice(const MelodyVoice& a, const MelodyVoice& b)
{
    // A stopped melody voice's position matters: a looping key-on goes on
    // from it.
    return a.playing == b.playing && a.looping == b.looping && a.position == b.position &&
           a.frequency == b.frequency && a.volume == b.volume && a.left == b.left && a.right == b.right;
}

static bool same_voice(const DrumVoice& a, const DrumVoice& b)
{
    if (a.playing != b.playing || a.volume != b.volume || a.left != b.left || a.right != b.right)
        return false;
    // A hit sets the position and the rate afresh: a stopped drum's are
    // never heard again.
    return !a.playing || (a.position == b.position && a.frequency == b.frequency);
}

bool same_wrap_state(const WrapState& a, const WrapState& b, uint16_t heard)
{
    const PlaybackState& p = a.playback;
    const PlaybackState& q = b.playback;
    // These two are shared by all tracks, so they must match even when heard is 0.
    if (p.current_step != q.current_step || a.step_countdown != b.step_countdown)
        return false;
    for (int t = 0; t < track_count; ++t) {
        // Bit t stands for track t: 0x0101 compares melody track 0 and track 8, the first drum.
        if ((heard >> t & 1) == 0)
            continue;
        if (p.cursors[t] != q.cursors[t])
            return false;
        if (t >= melody_track_count) {
            if (!same_voice(a.drum_voices[t - melody_track_count], b.drum_voices[t - melody_track_count]))
                return false;
            continue;
        }
        // Only melody tracks get here, as the drum branch has already moved on to the next track.
        if (p.length_left[t] != q.length_left[t] || p.last_key[t] != q.last_key[t] || p.twin[t] != q.twin[t])
            return false;
        // Runs from this track's first voice up to the next track's first, which relies on a
        // track's voices lying side by side.
        for (int v = melody_voice_index(t, 0, 0); v < melody_voice_index(t + 1, 0, 0); ++v)
            if (!same_voice(a.melody_voices[v], b.melody_voices[v]))
                return false;
    }
    return true;
}
