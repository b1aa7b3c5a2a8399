// Waveform bank files of any length through the instrument-data loader, then
// played: every melody track on its own waveform, looping and one-shot,
// across the octaves.
#include "engine_check.h"
#include "scratch_data.h"
#include "small_song.h"

#include "instruments/instrument_data.h"

static const std::vector<uint8_t>& melody_song()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<SongNote> notes;
        for (int t = 0; t < 8; ++t) {
            notes.push_back({t, 0, static_cast<uint8_t>(t * 12), 3, 200, 6});
            notes.push_back({t, 4, static_cast<uint8_t>(95 - t), 2, 254, static_cast<uint8_t>(t)});
            notes.push_back({t, 8, static_cast<uint8_t>(t * 11 + 5), 20, 0, 12});
        }
        const uint8_t wave_index[8] = {0, 1, 37, 50, 63, 98, 99, 12};
        const uint8_t one_shot[8] = {0, 1, 0, 1, 0, 1, 0, 1};
        return small_song(notes, wave_index, one_shot);
    }();
    return bytes;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The bank keeps the file's first 25600 bytes and zeros after a short one.
    InstrumentData direct;
    set_waveforms(direct, data, size);
    for (size_t i = 0; i < sizeof direct.waveforms; ++i)
        FUZZ_CHECK(direct.waveforms[i] == (i < size ? static_cast<int8_t>(data[i]) : 0));

    static const bool short_drums = (use_short_drums(), true);
    (void)short_drums;
    replace_data_file("Wave100.dat", data, size);
    zembrol_data* loaded = nullptr;
    FUZZ_CHECK(zembrol_data_load(scratch_data_folder().c_str(), &loaded) == ZEMBROL_OK);
    zembrol_engine* engine = nullptr;
    FUZZ_CHECK(zembrol_engine_new(loaded, &engine) == ZEMBROL_OK);
    const std::vector<uint8_t>& song = melody_song();
    FUZZ_CHECK(zembrol_load_song_memory(engine, song.data(), song.size()) == ZEMBROL_OK);
    render_loaded_song(engine, 4096, static_cast<uint32_t>(size));
    zembrol_engine_free(engine);
    zembrol_data_free(loaded);
    return 0;
}
