#include "app/render/midi_file.h"

#include "app/render/descriptor_io.h"
#include "app/render/song_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint8_t drum_channel = 9;  // channel 10, counted from 0
constexpr uint8_t no_value = ZEMBROL_NO_VALUE;
constexpr int track_count = ZEMBROL_TRACKS;
constexpr int melody_track_count = ZEMBROL_MELODY_TRACKS;
constexpr uint32_t output_rate = ZEMBROL_SAMPLE_RATE;
// Steps times frames times microseconds outgrow 64 bits in the longest songs.
__extension__ typedef unsigned __int128 Wide;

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

void put_be(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A track chunk's body as it is made: in memory up to a bound, the rest in
// a temporary file, so that a song of millions of notes needs no more memory
// than a short one.
struct TrackBody {
    static constexpr size_t held_most = size_t{1} << 20;
    std::vector<uint8_t> bytes;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> spill{nullptr, std::fclose};
    uint64_t spilled = 0;
    bool failed = false;

    uint64_t size() const { return spilled + bytes.size(); }

    void spill_if_large()
    {
        if (bytes.size() < held_most || failed)
            return;
        // The export's own scratch place, so TMPDIR is honoured as for the
        // held sound files.
        if (spill == nullptr) {
            const int descriptor = open_scratch_file();
            if (descriptor >= 0) {
                spill.reset(fdopen(descriptor, "w+b"));
                if (spill == nullptr)
                    close(descriptor);
            }
        }
        if (spill == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), spill.get()) != bytes.size()) {
            failed = true;
            return;
        }
        spilled += bytes.size();
        bytes.clear();
    }

    // The chunk, header first, to the sink.
    bool write_chunk(const MidiSink& sink)
    {
        std::vector<uint8_t> header = {'M', 'T', 'r', 'k'};
        put_be(header, size(), 4);
        if (!sink(header.data(), header.size()))
            return false;
        if (spill != nullptr) {
            std::rewind(spill.get());
            std::vector<uint8_t> piece(size_t{1} << 16);
            for (uint64_t left = spilled; left > 0;) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
                if (std::fread(piece.data(), 1, want, spill.get()) != want || !sink(piece.data(), want))
                    return false;
                left -= want;
            }
        }
        return sink(bytes.data(), bytes.size());
    }
};

// One event of a track, at a tick; order breaks ties so that a note ends
// before the next one on its key begins.
struct MidiEvent {
    int64_t tick = 0;
    int order = 0;  // 0 note-off, 1 controller, 2 note-on
    uint8_t bytes[3] = {};
};

// A song track's MIDI track, written as its events come: those of a step
// at its tick, sorted by order (earlier ones first among equals), and those
// that fall later (a drum's end, a note held no step) held back until the
// next step reaches them.
struct TrackWriter {
    TrackBody body;
    int64_t at = 0;                    // tick of the last event written
    std::vector<MidiEvent> waiting;    // events past the step being written
    std::vector<MidiEvent> now;        // the step's own
    uint8_t held = no_value;           // MIDI note held, melody tracks
    bool expression_changed = false;
    bool plays = false;                // a note-on was written: the track is kept

    void put(int64_t tick, int order, uint8_t status, uint8_t data1, uint8_t data2)
    {
        MidiEvent event;
        event.tick = tick;
        event.order = order;
        event.bytes[0] = status;
        event.bytes[1] = data1;
        event.bytes[2] = data2;
        plays = plays || order == 2;
        now.push_back(event);
    }

    void emit(const MidiEvent& event)
    {
        put_variable_length(body.bytes, static_cast<uint64_t>(event.tick - at));
        body.bytes.insert(body.bytes.end(), event.bytes, event.bytes + 3);
        at = event.tick;
    }

    // Writes everything before tick, then the events at tick: the ones held
    // back (made by earlier steps) before this step's, order by order.
    void flush(int64_t tick)
    {
        std::vector<MidiEvent> due;
        std::vector<MidiEvent> later;
        for (const MidiEvent& event : waiting)
            (event.tick <= tick ? due : later).push_back(event);
        for (const MidiEvent& event : now)
            (event.tick <= tick ? due : later).push_back(event);
        std::stable_sort(due.begin(), due.end(), [](const MidiEvent& a, const MidiEvent& b) {
            return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
        });
        for (const MidiEvent& event : due)
            emit(event);
        waiting.swap(later);
        now.clear();
        body.spill_if_large();
    }
};

void put_meta_text(std::vector<uint8_t>& out, uint8_t type, const std::string& text)
{
    out.insert(out.end(), {0xFF, type});
    put_variable_length(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

void end_track(TrackBody& body, int64_t at, int64_t end_tick)
{
    put_variable_length(body.bytes, static_cast<uint64_t>(std::max<int64_t>(0, end_tick - at)));
    body.bytes.insert(body.bytes.end(), {0xFF, 0x2F, 0x00});
}

// A note volume's gain 0-1 as a MIDI value 1-127.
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

// Microseconds from the start to the first frame of step n, rounded to the
// nearest (halves up).
uint64_t step_time(uint64_t n, uint64_t step_frames)
{
    const Wide doubled = static_cast<Wide>(n) * step_frames * 2000000u + output_rate;
    return static_cast<uint64_t>(doubled / (2u * output_rate));
}

void put_tempo(std::vector<uint8_t>& out, uint32_t tempo)
{
    out.insert(out.end(), {0xFF, 0x51, 0x03, static_cast<uint8_t>(tempo >> 16), static_cast<uint8_t>(tempo >> 8),
                           static_cast<uint8_t>(tempo)});
}

// The tempo track: the title, the tempo and four-four time at tick 0 and,
// where one tempo would drift a tick or more from the steps by the file's
// end, the tempo of each quarter note that differs from the one before.
void write_tempo_track(TrackBody& body, const std::string& title, uint64_t step_frames, uint64_t steps,
                       int64_t end_tick)
{
    const uint32_t tempo = static_cast<uint32_t>(std::clamp<double>(
        std::llround(4.0 * static_cast<double>(step_frames) * 1e6 / output_rate), 1, 0xFFFFFF));
    // Step n drifts n * |tempo / 4 - true step| microseconds; a tick lasts
    // tempo / midi_ticks_per_quarter.
    const Wide true_quarter = static_cast<Wide>(4000000u) * step_frames;
    const Wide given = static_cast<Wide>(tempo) * output_rate;
    const Wide drift = (given > true_quarter ? given - true_quarter : true_quarter - given) * steps * midi_ticks_per_quarter;
    const bool one_tempo = drift < static_cast<Wide>(tempo) * 4 * output_rate;

    put_variable_length(body.bytes, 0);
    put_meta_text(body.bytes, 0x03, title);
    int64_t at = 0;
    uint32_t current = tempo;
    if (!one_tempo)
        current = static_cast<uint32_t>(std::clamp<uint64_t>(step_time(4, step_frames), 1, 0xFFFFFF));
    put_variable_length(body.bytes, 0);
    put_tempo(body.bytes, current);
    put_variable_length(body.bytes, 0);
    body.bytes.insert(body.bytes.end(), {0xFF, 0x58, 0x04, 4, 2, 24, 8});
    if (!one_tempo)
        for (uint64_t quarter = 1; 4 * quarter < steps; ++quarter) {
            const uint64_t length = step_time(4 * quarter + 4, step_frames) - step_time(4 * quarter, step_frames);
            const uint32_t next = static_cast<uint32_t>(std::clamp<uint64_t>(length, 1, 0xFFFFFF));
            if (next == current)
                continue;
            const int64_t tick = static_cast<int64_t>(quarter) * midi_ticks_per_quarter;
            put_variable_length(body.bytes, static_cast<uint64_t>(tick - at));
            put_tempo(body.bytes, next);
            at = tick;
            current = next;
            body.spill_if_large();
        }
    end_track(body, at, end_tick);
}

}  // namespace

int midi_drum_note(int track)
{
    static const int notes[8] = {36, 38, 42, 46, 47, 39, 36, 36};
    return notes[(track - melody_track_count) & 7];
}

Result write_midi_file(zembrol_engine* engine, const std::string& title, uint16_t mask, const MidiSink& sink,
                       int64_t& frames)
{
    frames = 0;
    zembrol_song_info info = {};
    info.size = sizeof info;
    if (zembrol_song_info_get(engine, &info) != ZEMBROL_OK || zembrol_set_fade(engine, 0) != ZEMBROL_OK ||
        zembrol_restart(engine) != ZEMBROL_OK)
        return failure(zembrol_engine_error(engine));

    std::vector<TrackWriter> tracks(track_count);
    for (int t = 0; t < track_count; ++t) {
        put_variable_length(tracks[static_cast<size_t>(t)].body.bytes, 0);
        const std::string name =
            t < melody_track_count
                ? std::string(zembrol_track_name(t)) + " waveform " + std::to_string(info.wave_index[t])
                : std::string(zembrol_track_name(t)) + " " + zembrol_drum_sound_name(t);
        put_meta_text(tracks[static_cast<size_t>(t)].body.bytes, 0x03, name);
    }
    const auto written = [&](int t) {
        // A melody track on no waveform plays nothing; a track left out of
        // the mix stays out of the file.
        return (mask >> t & 1) != 0 && (t >= melody_track_count || info.wave_index[t] < melody_waveforms);
    };

    std::vector<zembrol_event> events(size_t{1} << 14);
    uint64_t steps = 0, end_frame = 0, step_frames = 0, first_step = 0;
    bool started_now[track_count] = {};
    int64_t tick = 0;
    for (int ended = 0; !ended;) {
        events[0].size = sizeof events[0];
        int count = 0, event_count = 0;
        if (zembrol_render_events(engine, nullptr, ZEMBROL_MAX_CHUNK_FRAMES, &count, &ended, events.data(),
                                  static_cast<int>(events.size()), &event_count) != ZEMBROL_OK)
            return failure(zembrol_engine_error(engine));
        for (int i = 0; i < event_count; ++i) {
            const zembrol_event& event = events[static_cast<size_t>(i)];
            if (event.type == ZEMBROL_EVENT_STEP) {
                tick = static_cast<int64_t>(steps) * midi_ticks_per_step;
                if (steps == 1)
                    step_frames = event.frame - first_step;
                first_step = steps == 0 ? event.frame : first_step;
                ++steps;
                for (int t = 0; t < track_count; ++t) {
                    tracks[static_cast<size_t>(t)].flush(tick - 1);
                    started_now[t] = false;
                }
                continue;
            }
            if (event.type == ZEMBROL_EVENT_END) {
                end_frame = event.frame;
                continue;
            }
            if (event.type == ZEMBROL_EVENT_WRAP || !written(event.track))
                continue;
            const int t = event.track;
            TrackWriter& track = tracks[static_cast<size_t>(t)];
            const bool melody = t < melody_track_count;
            const uint8_t channel = melody ? static_cast<uint8_t>(t) : drum_channel;
            const auto controller = [&](uint8_t number, uint8_t value) {
                track.put(tick, 1, static_cast<uint8_t>(0xB0 | channel), number, value);
            };
            if (!melody) {
                if (event.pan != no_value)
                    controller(10, midi_pan(event.pan));
                if (event.type == ZEMBROL_EVENT_NOTE_ON) {
                    const uint8_t drum = static_cast<uint8_t>(midi_drum_note(t));
                    track.put(tick, 2, static_cast<uint8_t>(0x90 | channel), drum, midi_level(event.gain));
                    // Ended a step later, or at the file's end: its end tick
                    // is known once the song has ended.
                    track.put(tick + midi_ticks_per_step, 0, static_cast<uint8_t>(0x80 | channel), drum, 0);
                }
                continue;
            }
            if (event.type == ZEMBROL_EVENT_NOTE_OFF) {
                if (track.held != no_value)
                    // A note held no step still sounds: it ends a tick later.
                    track.put(tick + (started_now[t] ? 1 : 0), 0, static_cast<uint8_t>(0x80 | channel), track.held, 0);
                track.held = no_value;
            } else if (event.type == ZEMBROL_EVENT_NOTE_ON) {
                if (event.pan != no_value)
                    controller(10, midi_pan(event.pan));
                if (track.expression_changed) {
                    controller(11, 127);
                    track.expression_changed = false;
                }
                track.held = static_cast<uint8_t>(24 + event.key);
                track.put(tick, 2, static_cast<uint8_t>(0x90 | channel), track.held, midi_level(event.gain));
                started_now[t] = true;
            } else if (event.type == ZEMBROL_EVENT_NOTE_CHANGE) {
                // No key: the held note's volume and pan change as it plays.
                if (event.pan != no_value)
                    controller(10, midi_pan(event.pan));
                if (event.volume != no_value) {
                    controller(11, midi_level(event.gain));
                    track.expression_changed = true;
                }
            }
        }
    }
    const int64_t end_tick = static_cast<int64_t>(steps) * midi_ticks_per_step;
    if (steps == 1)
        step_frames = end_frame;
    for (int t = 0; t < track_count; ++t) {
        TrackWriter& track = tracks[static_cast<size_t>(t)];
        for (MidiEvent& event : track.now)
            event.tick = std::min(event.tick, end_tick);
        for (MidiEvent& event : track.waiting)
            event.tick = std::min(event.tick, end_tick);
        if (t < melody_track_count && track.held != no_value)
            track.put(end_tick, 0, static_cast<uint8_t>(0x80 | t), track.held, 0);
        track.flush(end_tick);
        end_track(track.body, track.at, end_tick);
        if (track.body.failed)
            return failure("Couldn't hold the MIDI file's notes: no room for a temporary file");
    }

    TrackBody tempo;
    write_tempo_track(tempo, title, std::max<uint64_t>(1, step_frames), steps, end_tick);
    std::vector<int> kept;
    for (int t = 0; t < track_count; ++t)
        if (tracks[static_cast<size_t>(t)].plays)
            kept.push_back(t);
    uint64_t largest = tempo.size();
    for (int t : kept)
        largest = std::max(largest, tracks[static_cast<size_t>(t)].body.size());
    if (largest > UINT32_MAX || tempo.failed)
        return failure("The song's notes are too many for a MIDI file (a track holds at most 4 GiB)");

    std::vector<uint8_t> header = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    put_be(header, kept.size() + 1, 2);
    put_be(header, midi_ticks_per_quarter, 2);
    if (!sink(header.data(), header.size()) || !tempo.write_chunk(sink))
        return failure("");
    for (int t : kept)
        if (!tracks[static_cast<size_t>(t)].body.write_chunk(sink))
            return failure("");
    frames = static_cast<int64_t>(end_frame);
    return success();
}
