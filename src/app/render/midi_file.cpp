#include "app/render/midi_file.h"

#include "app/render/track_names.h"
#include "base/audio_format.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint8_t drum_channel = 9;  // channel 10, counted from 0

const char* const drum_sound_names[6] = {"bass drum", "snare drum", "closed hi-hat",
                                         "open hi-hat", "tom", "hand clap"};

// One event of a track, at a tick; order breaks ties so that a note ends
// before the next one on its key begins.
struct MidiEvent {
    int64_t tick = 0;
    int order = 0;            // 0 note-off, 1 controller, 2 note-on
    std::vector<uint8_t> bytes;
};

void put_variable_length(std::vector<uint8_t>& out, uint64_t value)
{
    uint8_t groups[10];
    int count = 0;
    do {
        groups[count++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1)
        out.push_back(static_cast<uint8_t>(groups[--count] | 0x80));
    out.push_back(groups[0]);
}

void put_be(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> meta_text(uint8_t type, const std::string& text)
{
    std::vector<uint8_t> bytes = {0xFF, type};
    put_variable_length(bytes, text.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// A track chunk from events sorted by tick, ended at end_tick.
void put_track(std::vector<uint8_t>& file, std::vector<MidiEvent> events, int64_t end_tick)
{
    std::stable_sort(events.begin(), events.end(), [](const MidiEvent& a, const MidiEvent& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });
    std::vector<uint8_t> body;
    int64_t at = 0;
    for (const MidiEvent& event : events) {
        put_variable_length(body, static_cast<uint64_t>(event.tick - at));
        body.insert(body.end(), event.bytes.begin(), event.bytes.end());
        at = event.tick;
    }
    put_variable_length(body, static_cast<uint64_t>(std::max<int64_t>(0, end_tick - at)));
    body.insert(body.end(), {0xFF, 0x2F, 0x00});
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    put_be(file, static_cast<uint32_t>(body.size()), 4);
    file.insert(file.end(), body.begin(), body.end());
}

// A note volume 0-254 as a MIDI value 1-127, by the gain it plays at.
uint8_t midi_level(double gain)
{
    return static_cast<uint8_t>(std::clamp<long>(std::lround(gain * 127.0), 1, 127));
}

// A pan 0-12 as controller 10's 0-127, centre 64: the right channel's
// share the mixer gives each pan (0 to 512 of 512), in MIDI's range.
uint8_t midi_pan(uint8_t pan)
{
    static const uint8_t values[13] = {0, 11, 21, 32, 43, 53, 64, 74, 84, 95, 106, 116, 127};
    return values[pan];
}

// The gain a note volume 0-254 plays at, as the mixer reckons it.
double note_volume(uint8_t volume) { return volume / 255.0 * 0.796 + 0.204; }

constexpr uint8_t no_value = ZEMBROL_NO_VALUE;
constexpr int track_count = ZEMBROL_TRACKS;
constexpr int melody_track_count = ZEMBROL_MELODY_TRACKS;

// What one track plays, step by step, as the sequencer plays it: a melody
// note sounds from its step until its length runs out or the next note
// starts; a volume or pan without a key changes the note held.
struct TrackPlay {
    uint8_t held = no_value;      // MIDI note held, melody tracks
    int length_left = 0;
    double gain = 1.0;            // melody voices start at full volume, drums at none
    bool expression_changed = false;
};

}  // namespace

int midi_drum_note(int track)
{
    static const int notes[8] = {36, 38, 42, 46, 47, 39, 36, 36};
    return notes[(track - melody_track_count) & 7];
}

MidiSource midi_source(const zembrol_engine* engine, const std::string& title, int32_t loop_count)
{
    MidiSource source;
    zembrol_song_info info = {};
    info.size = sizeof info;
    if (zembrol_song_info_get(engine, &info) != ZEMBROL_OK)
        return source;
    source.loop_start = info.loop_start;
    source.loop_end = info.loop_end;
    source.title = title;
    // The song's steps all last alike: the first wrap comes loop_end steps in.
    uint64_t first_wrap = 0, end = 0;
    zembrol_wrap_frame(engine, 1, &first_wrap);
    zembrol_wrap_frame(engine, loop_count + 1, &end);
    source.step_frames = info.loop_end > 0 ? static_cast<int64_t>(first_wrap) / info.loop_end : 1;
    source.end_frame = static_cast<int64_t>(end);
    for (int t = 0; t < track_count; ++t) {
        source.tracks[t].wave_index = t < melody_track_count ? info.wave_index[t] : 0;
        for (int i = 0; i < info.note_count[t]; ++i) {
            zembrol_note note = {};
            note.size = sizeof note;
            if (zembrol_note_get(engine, t, i, &note) != ZEMBROL_OK)
                break;
            source.tracks[t].notes.push_back({note.position, note.key, note.length, note.volume, note.pan});
        }
    }
    return source;
}

std::vector<uint8_t> midi_file_bytes(const MidiSource& source)
{
    const int64_t step_frames = std::max<int64_t>(1, source.step_frames);
    const int64_t steps = source.end_frame / step_frames;
    const int64_t end_tick = steps * midi_ticks_per_step;

    std::vector<std::vector<MidiEvent>> events(track_count);
    TrackPlay play[track_count];
    for (int t = melody_track_count; t < track_count; ++t)
        play[t].gain = 0.0;
    size_t cursor[track_count] = {};
    const auto first_from = [&](int t, int32_t step) {
        const std::vector<MidiNote>& notes = source.tracks[t].notes;
        size_t i = 0;
        while (i < notes.size() && notes[i].position < step)
            ++i;
        return i;
    };
    int32_t step = 0;
    for (int64_t n = 0; n < steps; ++n) {
        const int64_t tick = n * midi_ticks_per_step;
        for (int t = 0; t < track_count; ++t) {
            const bool melody = t < melody_track_count;
            const uint8_t channel = melody ? static_cast<uint8_t>(t) : drum_channel;
            const std::vector<MidiNote>& notes = source.tracks[t].notes;
            TrackPlay& track = play[t];
            std::vector<MidiEvent>& out = events[static_cast<size_t>(t)];
            const bool silent = melody && source.tracks[t].wave_index >= 100;
            const MidiNote* note =
                cursor[t] < notes.size() && notes[cursor[t]].position == step ? &notes[cursor[t]] : nullptr;
            if (note != nullptr)
                ++cursor[t];
            if (melody) {
                if (note != nullptr && note->key < 96 && !silent) {
                    if (track.held != no_value)
                        out.push_back({tick, 0, {static_cast<uint8_t>(0x80 | channel), track.held, 0}});
                    if (note->volume != no_value)
                        track.gain = note_volume(note->volume);
                    if (note->pan < 13)
                        out.push_back({tick, 1, {static_cast<uint8_t>(0xB0 | channel), 10, midi_pan(note->pan)}});
                    if (track.expression_changed) {
                        out.push_back({tick, 1, {static_cast<uint8_t>(0xB0 | channel), 11, 127}});
                        track.expression_changed = false;
                    }
                    track.held = static_cast<uint8_t>(24 + note->key);
                    out.push_back({tick, 2, {static_cast<uint8_t>(0x90 | channel), track.held, midi_level(track.gain)}});
                    track.length_left = note->length;
                } else if (note != nullptr && track.held != no_value) {
                    // No key: the held note's volume and pan change as it plays.
                    if (note->pan < 13)
                        out.push_back({tick, 1, {static_cast<uint8_t>(0xB0 | channel), 10, midi_pan(note->pan)}});
                    if (note->volume != no_value) {
                        track.gain = note_volume(note->volume);
                        out.push_back({tick, 1, {static_cast<uint8_t>(0xB0 | channel), 11, midi_level(track.gain)}});
                        track.expression_changed = true;
                    }
                }
                if (track.length_left == 0 && track.held != no_value) {
                    // A note of no length still sounds: it ends a tick later.
                    const bool started_now = note != nullptr && note->key < 96 && !silent;
                    out.push_back({tick + (started_now ? 1 : 0), 0,
                                   {static_cast<uint8_t>(0x80 | channel), track.held, 0}});
                    track.held = no_value;
                }
                if (track.length_left > 0)
                    --track.length_left;
            } else if (note != nullptr) {
                if (note->pan < 13)
                    out.push_back({tick, 1, {static_cast<uint8_t>(0xB0 | channel), 10, midi_pan(note->pan)}});
                if (note->volume != no_value)
                    track.gain = note_volume(note->volume);
                if (note->key != no_value) {
                    const uint8_t drum = static_cast<uint8_t>(midi_drum_note(t));
                    out.push_back({tick, 2, {static_cast<uint8_t>(0x90 | channel), drum, midi_level(track.gain)}});
                    out.push_back({std::min(end_tick, tick + midi_ticks_per_step), 0,
                                   {static_cast<uint8_t>(0x80 | channel), drum, 0}});
                }
            }
        }
        // The sequencer's own step and wrap.
        if (static_cast<int64_t>(step) + 1 < source.loop_end) {
            ++step;
        } else {
            step = source.loop_start;
            for (int t = 0; t < track_count; ++t)
                cursor[t] = first_from(t, step);
        }
    }
    for (int t = 0; t < melody_track_count; ++t)
        if (play[t].held != no_value)
            events[static_cast<size_t>(t)].push_back(
                {end_tick, 0, {static_cast<uint8_t>(0x80 | t), play[t].held, 0}});

    // A track per song track that plays a note, after the tempo track.
    std::vector<int> kept;
    for (int t = 0; t < track_count; ++t) {
        const bool plays = std::any_of(events[static_cast<size_t>(t)].begin(), events[static_cast<size_t>(t)].end(),
                                       [](const MidiEvent& e) { return e.order == 2; });
        if (plays)
            kept.push_back(t);
    }
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    put_be(file, static_cast<uint32_t>(kept.size() + 1), 2);
    put_be(file, midi_ticks_per_quarter, 2);

    // Four steps a quarter note: the tempo in microseconds a quarter, from
    // the step's length in frames.
    const uint32_t tempo = static_cast<uint32_t>(
        std::clamp<double>(std::llround(4.0 * static_cast<double>(step_frames) * 1e6 / output_rate), 1, 0xFFFFFF));
    std::vector<MidiEvent> tempo_track;
    tempo_track.push_back({0, 0, meta_text(0x03, source.title)});
    tempo_track.push_back({0, 0, {0xFF, 0x51, 0x03, static_cast<uint8_t>(tempo >> 16),
                                  static_cast<uint8_t>(tempo >> 8), static_cast<uint8_t>(tempo)}});
    tempo_track.push_back({0, 0, {0xFF, 0x58, 0x04, 4, 2, 24, 8}});
    put_track(file, tempo_track, end_tick);

    for (int t : kept) {
        std::vector<MidiEvent>& track_events = events[static_cast<size_t>(t)];
        const std::string name =
            t < melody_track_count
                ? track_name(t) + " waveform " + std::to_string(source.tracks[t].wave_index)
                : track_name(t) + " " + drum_sound_names[std::min(t - melody_track_count, 6) % 6];
        track_events.insert(track_events.begin(), MidiEvent{0, -1, meta_text(0x03, name)});
        put_track(file, track_events, end_tick);
    }
    return file;
}
