#include "engine/engine.h"

#include "base/file_bytes.h"
#include "instruments/drum_bank.h"
#include "instruments/melody_bank.h"

#include <filesystem>
#include <system_error>
#include <vector>

Engine::~Engine()
{
    release_melody_voices(melody_voices);
    release_drum_bank(drum_voices);
}

Result load_instrument_data(InstrumentData& data, const std::string& folder)
{
    const std::string path = folder + "Wave100.dat";
    std::vector<uint8_t> bytes;
    // Bytes past the bank's size are never used.
    const FileRead read = read_file_prefix(path, sizeof data.waveforms, bytes);
    if (read == FileRead::out_of_memory)
        return failure("Couldn't allocate memory for " + path, FailureKind::memory);
    if (read != FileRead::read)
        return failure("Couldn't open " + path, FailureKind::data);
    set_waveforms(data, bytes.data(), bytes.size());
    build_oscillator_tables(data.oscillator_tables);
    data.data_folder = folder;
    return success();
}

// Reads each slot's PXT file whole. A file counts as missing only when it
// is not there (or its folder cannot be looked into); one that is there
// but cannot be read gives no bytes, and so no lines. Fails only when a
// file does not fit in memory.
static Result read_drum_files(const std::string& folder, DrumFile files[drum_voice_count])
{
    for (int slot = 0; slot < drum_voice_count; ++slot) {
        DrumFile& file = files[slot];
        file.path = folder + drum_sound_files[slot];
        std::error_code error;
        const std::filesystem::file_status found = std::filesystem::status(file.path, error);
        file.found = !error && found.type() != std::filesystem::file_type::not_found;
        if (file.found && read_file_prefix(file.path, SIZE_MAX, file.bytes) == FileRead::out_of_memory)
            return failure("Couldn't allocate memory for " + file.path, FailureKind::memory);
    }
    return success();
}

// Everything a fresh load sets besides the voices' buffers: a new engine's
// sequencer and counters, the melody voices at full volume and centre, the
// drum voices silent at volume 0.
static void reset_playback(Engine& engine)
{
    engine.playback = {};
    engine.mixer = {};
    for (MelodyVoice& voice : engine.melody_voices) {
        voice.playing = 0;
        voice.looping = 0;
        voice.position = 0.0;
        voice.frequency = 0;
        const bool built = voice.buffer != nullptr;
        voice.volume = built ? 1.0 : 0.0;
        voice.left = built ? 1.0 : 0.0;
        voice.right = built ? 1.0 : 0.0;
    }
    for (DrumVoice& voice : engine.drum_voices) {
        voice.playing = 0;
        voice.position = 0.0;
        voice.frequency = 0;
        voice.volume = 0.0;
        voice.left = 0.0;
        voice.right = 0.0;
    }
    reset_sequencer(engine);
}

Result load_song_from_memory(Engine& engine, const InstrumentData& data, const uint8_t* bytes,
                             size_t size)
{
    engine.song_loaded = false;
    Result result = read_song_file(engine.song, bytes, size);
    if (result.ok)
        result = build_melody_voices(engine.melody_voices, engine.song, data.waveforms);
    if (result.ok) {
        DrumFile files[drum_voice_count];
        result = read_drum_files(data.data_folder, files);
        if (result.ok)
            result = build_drum_bank(engine.drum_voices, data.oscillator_tables, files);
    }
    if (!result.ok) {
        release_melody_voices(engine.melody_voices);
        release_drum_bank(engine.drum_voices);
        engine.song = Song{};
        return result;
    }
    reset_playback(engine);
    engine.song_loaded = true;
    return success();
}

Result load_song(Engine& engine, const InstrumentData& data, const char* path)
{
    std::vector<uint8_t> bytes;
    // Only the first song_file_most_bytes can matter: a longer file, or a
    // device that never ends, costs no more memory than the largest song.
    const FileRead read = read_file_prefix(path, song_file_most_bytes, bytes);
    if (read != FileRead::read) {
        engine.song_loaded = false;
        // The path is data, never a format: any length, any characters.
        if (read == FileRead::out_of_memory)
            return failure(std::string("Couldn't allocate memory for ") + path, FailureKind::memory);
        return failure(std::string(path) + " couldn't be accessed");
    }
    return load_song_from_memory(engine, data, bytes.data(), bytes.size());
}

void restart_song(Engine& engine)
{
    if (engine.song_loaded)
        reset_playback(engine);
}
