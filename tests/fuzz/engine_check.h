// What the engine targets share: the shipped instrument data, loaded once,
// and a bounded render of a loaded song through the C interface, checking
// what the interface promises on the way.
#pragma once

#include "fuzz_check.h"
#include "scratch_data.h"
#include "zembrol.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

// The shipped waveforms with short drum sounds (use_short_drums), loaded
// at the first call and kept.
inline const zembrol_data* song_target_data()
{
    static zembrol_data* data = [] {
        use_short_drums();
        zembrol_data* loaded = nullptr;
        if (zembrol_data_load(scratch_data_folder().c_str(), &loaded) != ZEMBROL_OK) {
            std::fprintf(stderr, "fuzz: can't load the data folder: %s\n", zembrol_data_error(loaded));
            std::abort();
        }
        return loaded;
    }();
    return data;
}

inline bool clipped_symmetrically(const std::vector<int16_t>& samples)
{
    for (int16_t sample : samples)
        if (sample == -32768)
            return false;
    return true;
}

// Renders at most frame_budget frames of the loaded song at loop_count,
// asking for pieces of the sizes given in turn, and returns the samples.
inline std::vector<int16_t> render_pieces(zembrol_engine* engine, int loop_count, int frame_budget,
                                          const std::vector<int>& piece_sizes)
{
    std::vector<int16_t> samples;
    std::vector<int16_t> piece(2 * static_cast<size_t>(*std::max_element(piece_sizes.begin(), piece_sizes.end())));
    int ended = 0;
    FUZZ_CHECK(zembrol_set_loop_count(engine, loop_count) == ZEMBROL_OK);
    for (size_t call = 0; !ended && samples.size() < 2 * static_cast<size_t>(frame_budget); ++call) {
        const int asked = piece_sizes[call % piece_sizes.size()];
        int count = -1;
        FUZZ_CHECK(zembrol_render(engine, piece.data(), asked, &count, &ended) == ZEMBROL_OK);
        // Fewer frames than asked only in the call that ends the song.
        FUZZ_CHECK(count == asked || (ended && count >= 0 && count < asked));
        samples.insert(samples.end(), piece.begin(), piece.begin() + 2 * count);
    }
    if (ended) {
        // An ended song gives nothing more, and says so again.
        int count = -1, still_ended = 0;
        FUZZ_CHECK(zembrol_render(engine, piece.data(), 1, &count, &still_ended) == ZEMBROL_OK);
        FUZZ_CHECK(count == 0 && still_ended == 1);
    }
    return samples;
}

// The mix of one piece equals the clipped sum of the tracks the mask lets in.
inline void check_track_sums(zembrol_engine* engine, int loop_count, uint16_t mask, int frames)
{
    std::vector<float> track_storage(static_cast<size_t>(ZEMBROL_TRACKS) * 2 * frames);
    float* tracks[ZEMBROL_TRACKS];
    for (int t = 0; t < ZEMBROL_TRACKS; ++t)
        tracks[t] = &track_storage[static_cast<size_t>(t) * 2 * frames];
    std::vector<int16_t> mix(2 * static_cast<size_t>(frames));
    FUZZ_CHECK(zembrol_set_track_mask(engine, mask) == ZEMBROL_OK);
    int count = 0, ended = 0;
    FUZZ_CHECK(zembrol_set_loop_count(engine, loop_count) == ZEMBROL_OK);
    FUZZ_CHECK(zembrol_render_tracks(engine, mix.data(), tracks, frames, &count, &ended) == ZEMBROL_OK);
    for (int i = 0; i < 2 * count; ++i) {
        // Without a fade each track is its integer sum over 32768, exactly.
        int64_t sum = 0;
        for (int t = 0; t < ZEMBROL_TRACKS; ++t)
            if (mask & (1u << t))
                sum += static_cast<int64_t>(tracks[t][i] * 32768.0);
        const int64_t clipped = sum > 32767 ? 32767 : sum < -32767 ? -32767 : sum;
        FUZZ_CHECK(mix[i] == clipped);
    }
    FUZZ_CHECK(zembrol_set_track_mask(engine, ZEMBROL_ALL_TRACKS) == ZEMBROL_OK);
}

// Renders the loaded song at loop counts 0 to 3, at most frame_budget
// frames each: the frames are clipped symmetrically, pieces of other sizes
// give the same bytes, the tracks sum to the mix, and progress is reported.
// mask_seed picks the tracks left out of the mix in the track check.
inline void render_loaded_song(zembrol_engine* engine, int frame_budget, uint32_t mask_seed)
{
    zembrol_song_info info;
    info.size = sizeof info;
    FUZZ_CHECK(zembrol_song_info_get(engine, &info) == ZEMBROL_OK);
    for (int loop_count = 0; loop_count <= 3; ++loop_count) {
        FUZZ_CHECK(zembrol_restart(engine) == ZEMBROL_OK);
        const std::vector<int16_t> whole = render_pieces(engine, loop_count, frame_budget, {4096});
        FUZZ_CHECK(clipped_symmetrically(whole));
        uint64_t rendered = 0, length = 0;
        FUZZ_CHECK(zembrol_position(engine, &rendered) == ZEMBROL_OK);
        FUZZ_CHECK(rendered == whole.size() / 2);
        FUZZ_CHECK(zembrol_length(engine, &length) == ZEMBROL_OK);
        FUZZ_CHECK(length >= rendered);
        FUZZ_CHECK(rendered == static_cast<uint64_t>(frame_budget) || length == rendered);
        if (loop_count == 0 && rendered > 2) {
            // A seek back gives the same frames again.
            const uint64_t middle = rendered / 2;
            FUZZ_CHECK(zembrol_seek(engine, middle) == ZEMBROL_OK);
            std::vector<int16_t> again(2 * (rendered - middle));
            int count = 0;
            FUZZ_CHECK(zembrol_render(engine, again.data(), static_cast<int>(rendered - middle), &count, nullptr) ==
                       ZEMBROL_OK);
            FUZZ_CHECK(static_cast<uint64_t>(count) == rendered - middle);
            FUZZ_CHECK(std::memcmp(again.data(), whole.data() + 2 * middle, again.size() * 2) == 0);
        }
        if (loop_count == 1) {
            // State carried between calls must not depend on where they split.
            FUZZ_CHECK(zembrol_restart(engine) == ZEMBROL_OK);
            std::vector<int16_t> pieces = render_pieces(engine, loop_count, frame_budget, {1, 313, 7, 7071, 2});
            pieces.resize(std::min(pieces.size(), whole.size()));
            FUZZ_CHECK(std::memcmp(pieces.data(), whole.data(), pieces.size() * 2) == 0);
        }
        if (loop_count == 2) {
            FUZZ_CHECK(zembrol_restart(engine) == ZEMBROL_OK);
            check_track_sums(engine, loop_count, static_cast<uint16_t>(~(1u << (mask_seed % 16))), 1024);
        }
    }
}
