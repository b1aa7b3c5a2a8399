// Song file bytes through what the page asks of a song before it renders
// (web/src/render.js, inspectSong): the song's information, every note of
// every track by index, and its length at loop counts 0 and 1, all through
// the C interface the page's engine exports.
#include "engine_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zembrol_engine* engine = nullptr;
    FUZZ_CHECK(zembrol_engine_new(song_target_data(), &engine) == ZEMBROL_OK);
    if (zembrol_load_song_memory(engine, data, size) == ZEMBROL_OK) {
        zembrol_song_info info = {};
        info.size = sizeof info;
        FUZZ_CHECK(zembrol_song_info_get(engine, &info) == ZEMBROL_OK);
        FUZZ_CHECK(info.version == 1 || info.version == 2);
        FUZZ_CHECK(info.file_bytes == size);
        FUZZ_CHECK((info.damaged != 0) == (info.file_bytes < info.expected_bytes));
        for (int t = 0; t < ZEMBROL_TRACKS; ++t) {
            zembrol_note note = {};
            for (int i = 0; i < info.note_count[t]; ++i) {
                note.size = sizeof note;
                FUZZ_CHECK(zembrol_note_get(engine, t, i, &note) == ZEMBROL_OK);
            }
            // One past the last note is no note; neither is a track past the last.
            note.size = sizeof note;
            FUZZ_CHECK(zembrol_note_get(engine, t, info.note_count[t], &note) != ZEMBROL_OK);
        }
        zembrol_note note = {};
        note.size = sizeof note;
        FUZZ_CHECK(zembrol_note_get(engine, ZEMBROL_TRACKS, 0, &note) != ZEMBROL_OK);
        FUZZ_CHECK(zembrol_note_get(engine, -1, 0, &note) != ZEMBROL_OK);

        // One pass, then one pass and a loop: the page shows their difference
        // as the loop's length.
        uint64_t once = 0, looped = 0, again = 0;
        FUZZ_CHECK(zembrol_set_loop_count(engine, 0) == ZEMBROL_OK);
        FUZZ_CHECK(zembrol_set_fade(engine, 0) == ZEMBROL_OK);
        FUZZ_CHECK(zembrol_length(engine, &once) == ZEMBROL_OK);
        FUZZ_CHECK(zembrol_set_loop_count(engine, 1) == ZEMBROL_OK);
        FUZZ_CHECK(zembrol_length(engine, &looped) == ZEMBROL_OK);
        FUZZ_CHECK(looped >= once);
        FUZZ_CHECK(zembrol_set_loop_count(engine, 0) == ZEMBROL_OK);
        FUZZ_CHECK(zembrol_length(engine, &again) == ZEMBROL_OK);
        FUZZ_CHECK(again == once);
    }
    zembrol_engine_free(engine);
    return 0;
}
