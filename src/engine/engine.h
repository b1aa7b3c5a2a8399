// One song being rendered: everything that changes while a song plays, in
// one record that the caller owns. Engines share nothing writable, so any
// number of them may render at once on separate threads; the instrument
// data they are loaded from is shared read-only.
#pragma once

#include "base/audio_format.h"
#include "base/result.h"
#include "engine/loop_finder.h"
#include "engine/mixer.h"
#include "engine/resampler.h"
#include "engine/sequencer.h"
#include "engine/timing.h"
#include "engine/voice_lanes.h"
#include "instruments/instrument_data.h"
#include "instruments/voices.h"
#include "song/song.h"

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint16_t all_tracks = 0xFFFF;  // track mask: bit t is track t
constexpr int32_t loop_forever = -1;     // a loop count that never ends

// What a song's playback is at one step boundary: everything a render
// changes, so that restoring it and rendering on gives the same frames as
// rendering on from there did. The voices' buffers are the engine's and stay
// put while a song is loaded: a snapshot holds the records, not the samples.
struct EngineSnapshot {
    uint64_t position = 0;
    PlaybackState playback;
    int32_t step_countdown = 0;
    MelodyVoice melody_voices[melody_voice_count];
    DrumVoice drum_voices[drum_voice_count];
};

// Snapshots taken while rendering (or fast-forwarding), one every `spacing`
// frames at the first step boundary past it, so that a seek restores the
// nearest one at or before its frame and fast-forwards only the rest. When
// the list is full, every other one goes and the spacing doubles: a song
// played for ever keeps a bounded list.
struct SnapshotList {
    static constexpr size_t most = 256;
    static constexpr uint64_t first_spacing = 1u << 18;  // about 6 seconds
    std::vector<EngineSnapshot> taken;                    // by position, the first at 0
    uint64_t spacing = first_spacing;
};

// What seeking has learnt of the song's repeat: the state at each wrap it
// stepped over, compared with those of the loop_most_passes wraps before.
// Once two are equal, every state from the earlier wrap (settled) on comes
// back period frames later, so a seek past settled + period goes to the
// same state within the first period and only the position differs: its
// cost no longer grows with the distance.
// The first mark is where the loop section first begins (its start step in
// the first pass), so that a song whose intro leaves nothing behind is
// known to repeat by the first wrap. Twins that trade places count as the
// same state: the period then also swaps them.
struct SeekRepeat {
    int32_t checked = -1;   // marks whose state has been taken: mark 0 is the loop section's first start, mark k wrap k
    uint64_t settled = 0;   // frame of the earlier mark
    uint64_t period = 0;    // frames; 0 while no two states were equal
    uint16_t swapped = 0;   // melody tracks whose twins trade places each period
    std::vector<LoopState> recent;  // state at mark k in slot k % (loop_most_passes + 1)
};

// Loop passes copied once proven. When the state at a wrap equals the
// state `period` wraps before in all that can still be heard, the twins of
// some tracks maybe traded, the passes from there on repeat with that
// period; when the passes between them are the same bytes as well, every
// later pass is those bytes, so the mixer keeps one pass and copies it
// rather than rendering again. What the bytes were rendered with is kept,
// and the copy stops where any of it changes.
struct PassCopy {
    static constexpr uint64_t most_frames = uint64_t{1} << 23;  // one pass at most 32 MiB: about 190 s
    static constexpr int most_period = 4;
    std::vector<uint8_t> pass;            // the first pass recorded, as stored
    uint64_t recorded_from = UINT64_MAX;  // the wrap the recording began at; UINT64_MAX: none
    uint64_t recorded_to = 0;             // the frame it has reached
    bool same_bytes = true;               // every pass since the first equals it
    LoopState states[most_period + 1];    // at the wraps since recorded_from, by number modulo 5
    bool proven = false;                  // pass repeats for ever
    uint64_t proven_at = 0;               // the wrap it was proven at: the engine stands there
    int period = 1, first_state = 0;      // the state at wrap proven_at + j passes: states[(first_state + j % period) % 5]
    uint16_t swapped = 0;                 // with these tracks' twins traded when j / period is even
    uint16_t track_mask = 0;              // what the bytes were rendered with
    uint16_t step_ms = 0;
    double tempo = 1.0;
    int32_t loop_start = 0, loop_end = 0;
    double track_gains[track_count] = {};
    double master_gain = 1.0;
    uint64_t frames_copied = 0;           // since the load, for tests and benchmarks
};

struct Engine {
    Song song;                                        // the loaded song
    MelodyVoice melody_voices[melody_voice_count];    // 8 tracks x 8 octaves x 2 twins
    DrumVoice drum_voices[drum_voice_count];          // drum track t plays voice t - 8
    PlaybackState playback;                           // the sequencer's position
    MixerCounters mixer;                              // frames to the next step, the position
    bool song_loaded = false;                         // false: render gives nothing
    uint16_t track_mask = all_tracks;                 // tracks heard in the mix
    int32_t loop_count = 1;                           // repeats of the loop section, or loop_forever
    uint64_t fade_frames = 0;                         // frames of fade after the last loop
    double tempo = 1.0;                               // steps last their own length / tempo
    bool off_timeline = false;                        // the voices carry a tempo change's history:
                                                      // a seek starts again from a snapshot
    EventList* events = nullptr;                      // the render call's events, when asked for
    SnapshotList snapshots;                           // for seeking
    SeekRepeat repeat;                                // for seeking far
    MixerPath mixer_path = best_mixer_path();         // how voices are mixed; all give the same bytes
    int32_t sums[2 * chunk_frames] = {};              // one call's mix before clipping
    int32_t unheard_sums[2 * chunk_frames] = {};      // where tracks left out of the mix go
    std::vector<int32_t> track_sums;                  // each track's own sums, when asked for
    VoiceLanes lanes;                                 // the voices of one run, field by field
    double track_gains[track_count] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
                                       1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    double master_gain = 1.0;                         // the mix after the tracks' gains
    RateStage rate;                                   // output at another rate than 44100
    bool copy_passes = true;                          // copy proven loop passes (false: render all)
    PassCopy pass_copy;

    Engine() = default;
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
};

// Loads a song from its file's bytes and makes it ready to render from its
// start: melody voices from the waveforms, the drum bank from the data
// folder's PXT files (read now, at each load), the sequencer at step 0, the
// counters at 0. A failure returns the message the programs show and leaves
// the engine with no song.
Result load_song_from_memory(Engine& engine, const InstrumentData& data, const uint8_t* bytes,
                             size_t size);

// The same from a song file, read whole first. "PATH couldn't be accessed"
// when it cannot be opened.
Result load_song(Engine& engine, const InstrumentData& data, const char* path);

// Everything a fresh load sets besides the voices' buffers: a new engine's
// sequencer and counters, the melody voices at full volume and centre, the
// drum voices silent at volume 0.
void reset_playback(Engine& engine);

// Starts the loaded song again from its beginning, as a fresh load would.
void restart_song(Engine& engine);

// The render calls below stop short of max_frames, at a step boundary,
// when engine.events is set and has no room left for step_events_most + 1
// more events.
//
// Renders up to max_frames frames (at most chunk_frames) as signed 16-bit
// little-endian stereo into out (4 bytes a frame), continuing where the last
// call stopped. ended is true once the song has reached its length at the
// engine's loop count and fade; calls after that give nothing.
ChunkResult render_chunk(Engine& engine, uint8_t* out, int max_frames);

// As render_chunk, and each track's own frames: tracks[t], where not null,
// gets 2 * frames floats (left, right; 1.0 is 32768) of track t alone,
// whether or not the mask lets it into the mix, faded as the mix is and not
// clipped. out may be null; with tracks null too nothing is mixed, and the
// voices only move on (as a seek moves them).
ChunkResult render_tracks(Engine& engine, uint8_t* out, float* const tracks[16], int max_frames);

// The one render behind both: at the engine's output rate, into out as
// s16le and/or into floats (interleaved stereo, 1.0 = 32768, not clipped),
// any of them null. tracks must be null at a rate other than 44100.
ChunkResult render_output(Engine& engine, uint8_t* out, float* floats, float* const tracks[16], int max_frames);

// The next output frame render gives.
uint64_t output_position(const Engine& engine);

// Sets the output rate (lowest_output_rate to highest_output_rate). The
// position moves to the first frame at the new rate at or after the point
// of the song it stood at. Fails (memory) when there is no memory for the
// filter, leaving the rate as it was.
Result set_output_rate(Engine& engine, int rate);

// Moves to output frame, exactly: at 44100 seek_song; at another rate the
// native engine goes to where the frame's filter window starts and the
// window is filled from there, so that what follows is what a render from
// the start gives.
void seek_output(Engine& engine, uint64_t frame);

// set_tempo at the output rate: at another rate than 44100 the change comes
// at the output's position, which moves to the first output frame at or
// after the same point on the new timeline.
void set_output_tempo(Engine& engine, double tempo);

// Fills the resampler's history for its position: the native engine to
// where that frame's window starts (silence before the song's start).
void prime_rate_stage(Engine& engine);

// The native engine to frame, past its own length if need be, by way of
// the state's repeat where one is known (see seek_song).
void seek_native(Engine& engine, uint64_t frame);

// Sets the tempo (0.25 to 4). Steps then last step_frames_at(step_ms, tempo)
// frames, and the position moves to the same place of the same step on the
// song's timeline at that tempo: the frames played of the step now playing
// are kept (as many as the new step has room for), the steps after it last
// the new length. Snapshots of the old timeline go.
void set_tempo(Engine& engine, double tempo);

// Moves to frame: restores the nearest snapshot at or before it and
// fast-forwards the rest without mixing, taking the state at each wrap on
// the way; past a repeat of the state it goes to the same state within the
// first period. Rendering on gives exactly what a render from the start
// gives from that frame on.
void seek_song(Engine& engine, uint64_t frame);

// Whether two loaded songs are the same notes and settings: what makes
// two engines play the same frames.
bool same_song(const Song& a, const Song& b);

// Puts to, which holds the same song (same_song) with the same drum sounds,
// where from stands: its position, its sequencer and voices, and every
// setting that decides the frames (loop count, fade, mask, gains, tempo,
// output rate), so that to renders from there exactly what from renders.
// Only the moving fields of the voices are taken: each engine keeps its
// own buffers, which hold the same samples. to's snapshots and what its
// seeks learnt go (they were of its own timeline); from, if it was copying
// proven loop passes, first brings its voices to where it stands.
void copy_position(Engine& to, Engine& from);

// Steps the song (as a seek does, then back where it was) through the
// wraps up to wrap most_wraps not yet checked, looking for the repeat.
// True once engine.repeat.period is known.
bool find_seek_repeat(Engine& engine, int32_t most_wraps);

// Reads the waveform bank (Wave100.dat) of a data folder and builds the
// oscillator tables. folder is used as given, "" or ending in '/'. Data
// files are read only when they are regular files of at most
// data_file_most_bytes.
Result load_instrument_data(InstrumentData& data, const std::string& folder);

// The same from bytes: the bank, and the six drum files in the order of
// drum_file_names (a null entry, or null drum_bytes: missing). Copies all.
Result load_instrument_data_from_memory(InstrumentData& data, const uint8_t* wave_bytes, size_t wave_size,
                                        const uint8_t* const drum_bytes[6], const size_t drum_sizes[6]);

constexpr size_t data_file_most_bytes = size_t{16} << 20;  // generous: the largest are 25600 bytes
