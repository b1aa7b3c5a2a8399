// One song being rendered: everything that changes while a song plays, in
// one record that the caller owns. Engines share nothing writable, so any
// number of them may render at once on separate threads; the instrument
// data they are loaded from is shared read-only.
#pragma once

#include "base/audio_format.h"
#include "base/result.h"
#include "engine/mixer.h"
#include "engine/sequencer.h"
#include "engine/voice_lanes.h"
#include "instruments/instrument_data.h"
#include "instruments/voices.h"
#include "song/song.h"

#include <cstddef>
#include <cstdint>

constexpr uint16_t all_tracks = 0xFFFF;  // track mask: bit t is track t

struct Engine {
    Song song;                                        // the loaded song
    MelodyVoice melody_voices[melody_voice_count];    // 8 tracks x 8 octaves x 2 twins
    DrumVoice drum_voices[drum_voice_count];          // drum track t plays voice t - 8
    PlaybackState playback;                           // the sequencer's position
    MixerCounters mixer;                              // steps, loops and progress
    bool song_loaded = false;                         // false: render gives nothing
    uint16_t track_mask = all_tracks;                 // tracks heard in the mix
    MixerPath mixer_path = best_mixer_path();         // how voices are mixed; all give the same bytes
    int32_t sums[2 * chunk_frames] = {};              // one call's mix before clipping
    int32_t unheard_sums[2 * chunk_frames] = {};      // where tracks left out of the mix go
    VoiceLanes lanes;                                 // the voices of one run, field by field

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

// Starts the loaded song again from its beginning, as a fresh load would.
void restart_song(Engine& engine);

// Reads the waveform bank (Wave100.dat) of a data folder and builds the
// oscillator tables. folder is used as given, "" or ending in '/'.
Result load_instrument_data(InstrumentData& data, const std::string& folder);
