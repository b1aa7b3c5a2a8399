#include "engine/sequencer.h"

#include "engine/engine.h"
#include "instruments/melody_bank.h"

const int16_t pan_table[13] = {0, 43, 86, 129, 172, 215, 256, 297, 340, 383, 426, 469, 512};

// Keys 96-254 name an octave the bank does not have; such a note is treated
// like one without a key. Pans beyond the table likewise mean no change.
static bool melody_key_plays(uint8_t key) { return key < octave_count * 12; }
static bool pan_applies(uint8_t pan) { return pan < 13; }
static bool volume_applies(uint8_t volume) { return volume != no_value; }

// Records an event of the step being sequenced, when the call asks for them.
static void report(Engine& engine, EventKind kind, int t = 0, uint8_t key = no_value, uint8_t volume = no_value,
                   uint8_t pan = no_value, double gain = 0.0)
{
    EventList* list = engine.events;
    if (list == nullptr || list->count >= list->capacity)
        return;
    SongEvent& event = list->items[list->count++];
    event.kind = kind;
    event.offset = list->offset;
    event.frame = list->frame;
    event.step = engine.playback.current_step;
    event.wraps = engine.playback.wraps;
    event.track = static_cast<uint8_t>(t);
    event.key = key;
    event.volume = volume;
    event.pan = pan;
    event.gain = gain;
}

static MelodyVoice& track_voice(Engine& engine, int track, uint8_t key, uint8_t twin)
{
    return engine.melody_voices[melody_voice_index(track, key / 12, twin)];
}

// Moves a cursor to the first note, in list order, at or after step.
static const Note* first_note_from(const Note* note, int32_t step)
{
    while (note != nullptr && note->position < step)
        note = note->next;
    return note;
}

void reset_sequencer(Engine& engine)
{
    PlaybackState& playback = engine.playback;
    for (int t = 0; t < track_count; ++t) {
        playback.cursors[t] = first_note_from(engine.song.tracks[t].first_note, 0);
        playback.loop_cursors[t] = first_note_from(engine.song.tracks[t].first_note, engine.song.loop_start);
    }
    playback.current_step = 0;
}

void key_on_looping(Engine& engine, uint8_t track, uint8_t key, int32_t fine_tune)
{
    PlaybackState& playback = engine.playback;
    const uint8_t held = playback.last_key[track];
    if (held != no_value)
        report(engine, EventKind::note_off, track, held);
    if (held != no_value) {
        MelodyVoice& released = track_voice(engine, track, held, playback.twin[track]);
        released.playing = 1;
        released.looping = 0;
        playback.twin[track] ^= 1;
    }
    if (held == no_value || key != held) {
        set_melody_frequency(engine.melody_voices, key % 12, track, fine_tune);
        playback.last_key[track] = key;
    }
    // The position stays: a released voice of the same octave and twin
    // goes on from where it is.
    MelodyVoice& voice = track_voice(engine, track, key, playback.twin[track]);
    voice.playing = 1;
    voice.looping = 1;
}

void key_on_one_shot(Engine& engine, uint8_t track, uint8_t key, int32_t fine_tune)
{
    PlaybackState& playback = engine.playback;
    const uint8_t held = playback.last_key[track];
    if (held != no_value) {
        report(engine, EventKind::note_off, track, held);
        playback.twin[track] ^= 1;  // the held note plays its buffer to the end
    }
    if (held == no_value || key != held) {
        set_melody_frequency(engine.melody_voices, key % 12, track, fine_tune);
        playback.last_key[track] = key;
    }
    MelodyVoice& voice = track_voice(engine, track, key, playback.twin[track]);
    voice.playing = 1;
    voice.looping = 0;
    voice.position = 0.0;
}

static void advance_melody_track(Engine& engine, int t)
{
    PlaybackState& playback = engine.playback;
    const Track& track = engine.song.tracks[t];
    const Note* note = playback.cursors[t];
    if (note != nullptr && note->position == playback.current_step) {
        const bool keyed = melody_key_plays(note->key);
        if (keyed) {
            if (track.one_shot != 0)
                key_on_one_shot(engine, t, note->key, track.fine_tune);
            else
                key_on_looping(engine, t, note->key, track.fine_tune);
            playback.length_left[t] = note->length;
        }
        const uint8_t held = playback.last_key[t];
        if (pan_applies(note->pan) && held != no_value) {
            MelodyVoice& voice = track_voice(engine, t, held, playback.twin[t]);
            pan_gains(note->pan, &voice.left, &voice.right);
        }
        if (volume_applies(note->volume) && held != no_value)
            track_voice(engine, t, held, playback.twin[t]).volume = note_volume(note->volume);
        // Reported once the note's volume and pan are in force: the gain is
        // the one the voice sounds at (a voice keeps its own from note to note).
        const uint8_t volume = volume_applies(note->volume) ? note->volume : no_value;
        const uint8_t pan = pan_applies(note->pan) ? note->pan : no_value;
        if (held != no_value && (keyed || volume != no_value || pan != no_value))
            report(engine, keyed ? EventKind::note_on : EventKind::note_change, t, held, volume, pan,
                   track_voice(engine, t, held, playback.twin[t]).volume);
        playback.cursors[t] = note->next;
    }

    if (playback.length_left[t] == 0 && playback.last_key[t] != no_value) {
        report(engine, EventKind::note_off, t, playback.last_key[t]);
        if (track.one_shot == 0) {
            MelodyVoice& voice =
                track_voice(engine, t, playback.last_key[t], playback.twin[t]);
            voice.playing = 1;  // plays on to the end of its buffer
            voice.looping = 0;
        }
        playback.last_key[t] = no_value;
    }
    if (playback.length_left[t] > 0)
        --playback.length_left[t];
}

static void advance_drum_track(Engine& engine, int t)
{
    PlaybackState& playback = engine.playback;
    const Note* note = playback.cursors[t];
    if (note == nullptr || note->position != playback.current_step)
        return;
    DrumVoice& drum = engine.drum_voices[t - melody_track_count];
    if (note->key != no_value) {
        drum.playing = 1;
        drum.position = 0.0;
        drum.frequency = note->key * 800u + 100u;
    }
    if (pan_applies(note->pan))
        pan_gains(note->pan, &drum.left, &drum.right);
    if (volume_applies(note->volume))
        drum.volume = note_volume(note->volume);
    const uint8_t volume = volume_applies(note->volume) ? note->volume : no_value;
    const uint8_t pan = pan_applies(note->pan) ? note->pan : no_value;
    if (note->key != no_value || volume != no_value || pan != no_value)
        report(engine, note->key != no_value ? EventKind::note_on : EventKind::note_change, t, note->key, volume,
               pan, drum.volume);
    playback.cursors[t] = note->next;
}

bool advance_step(Engine& engine)
{
    PlaybackState& playback = engine.playback;
    if (playback.wrap_due) {
        playback.wrap_due = false;
        ++playback.wraps;
        report(engine, EventKind::wrap);
    }
    report(engine, EventKind::step);
    for (int t = 0; t < melody_track_count; ++t)
        advance_melody_track(engine, t);
    for (int t = melody_track_count; t < track_count; ++t)
        advance_drum_track(engine, t);

    // current_step stays far from the 32-bit edge in any song that can be
    // rendered, but a loop_end near it must not overflow the increment.
    const int64_t next_step = static_cast<int64_t>(playback.current_step) + 1;
    if (next_step < engine.song.loop_end) {
        playback.current_step = static_cast<int32_t>(next_step);
        return false;
    }
    for (int t = 0; t < track_count; ++t)
        playback.cursors[t] = playback.loop_cursors[t];
    playback.current_step = engine.song.loop_start;
    playback.wrap_due = true;
    return true;
}
