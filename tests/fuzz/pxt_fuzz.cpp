// PXT file bytes through the reader and the synthesizer, then as the drum
// file of slots 0, 6 and 7 of a song's drum bank (short sounds in the other
// slots), played on every drum track at the lowest and highest rates.
#include "engine_check.h"
#include "scratch_data.h"
#include "small_song.h"

#include "engine/engine.h"
#include "instruments/drum_bank.h"
#include "instruments/pxt_reader.h"

#include <cmath>
#include <cstdlib>
#include <string>

// The synthesizer takes time and memory in proportion to a channel's
// sample_count, which a file may set to four billion: that is the data
// folder's owner's choice (docs/security.md), and the target stops at a
// length of about 24 seconds, far beyond any real drum.
constexpr double longest_fuzzed_sound = 1 << 20;

static const std::vector<uint8_t>& drum_song()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<SongNote> notes;
        for (int t = 8; t < 16; ++t) {
            notes.push_back({t, 0, static_cast<uint8_t>(t * 13), 0, 200, 6});
            notes.push_back({t, 3, 254, 0, 254, 0});
            notes.push_back({t, 9, 0, 0, 100, 12});
        }
        const uint8_t none[8] = {};
        return small_song(notes, none, none);
    }();
    return bytes;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    PxtChannel channels[pxt_channel_count];
    const Result read = read_pxt_channels(bytes, "fuzz.pxt", channels);
    FUZZ_CHECK(read.ok == read.message.empty());
    FUZZ_CHECK(read.ok || read.kind == FailureKind::data || read.kind == FailureKind::no_sound);
    if (read.ok) {
        for (const PxtChannel& channel : channels)
            if (channel.sample_count > longest_fuzzed_sound)
                return 0;
    }

    static InstrumentData instruments;
    static const bool loaded = load_instrument_data(instruments, ZEMBROL_SOURCE_DIR "/data/").ok;
    FUZZ_CHECK(loaded);
    DrumFile file;
    file.path = "fuzz.pxt";
    file.found = true;
    file.bytes = bytes;
    uint8_t* sound = nullptr;
    uint32_t sound_size = 0;
    const Result result = load_pxt(file, instruments.oscillator_tables, sound, sound_size);
    if (result.ok) {
        FUZZ_CHECK(sound != nullptr);
        double longest = 0.0;
        for (const PxtChannel& channel : channels)
            if (channel.sample_count > longest)
                longest = channel.sample_count;
        FUZZ_CHECK(sound_size == static_cast<uint32_t>(longest));
        std::free(sound);
    } else {
        FUZZ_CHECK(sound == nullptr);
        FUZZ_CHECK(result.kind == read.kind && result.message == read.message);
    }

    static zembrol_data* scratch = [] {
        use_short_drums();
        zembrol_data* made = nullptr;
        FUZZ_CHECK(zembrol_data_load(scratch_data_folder().c_str(), &made) == ZEMBROL_OK);
        return made;
    }();
    replace_data_file("Sound/96.pxt", data, size);
    zembrol_engine* engine = nullptr;
    FUZZ_CHECK(zembrol_engine_new(scratch, &engine) == ZEMBROL_OK);
    const std::vector<uint8_t>& song = drum_song();
    if (zembrol_load_song_memory(engine, song.data(), song.size()) == ZEMBROL_OK) {
        FUZZ_CHECK(result.kind != FailureKind::data);
        render_loaded_song(engine, 4096, static_cast<uint32_t>(size));
    } else {
        // Only a bad channel line fails the load; its message names the file.
        FUZZ_CHECK(result.kind == FailureKind::data);
        FUZZ_CHECK(std::string(zembrol_engine_error(engine)).find("Sound/96.pxt") != std::string::npos);
    }
    zembrol_engine_free(engine);
    return 0;
}
