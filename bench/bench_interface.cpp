// What a game or a player costs through include/zembrol.h alone: rendering
// in small pieces against whole chunks, and seeking. Run it from the project
// folder (it reads data/), on one core for steady figures:
//   taskset -c 0 build/bin/bench_interface [SONG.org [LOOPS]]
// (default examples/dense.org, loop count 1). Every figure is the best of
// several rounds, so that a busy machine disturbs it least. Last comes the
// table of fresh-load seeks: targets spread over the song at loop counts 0
// to 3, and looped for ever out to a day, with the worst of each.
#include <zembrol.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

// Processor time, not wall time: on a shared machine the wall clock mostly
// measures the neighbours.
static double cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

static void check(zembrol_result result, const char* message)
{
    if (result != ZEMBROL_OK) {
        std::fprintf(stderr, "%s\n", message);
        std::exit(1);
    }
}

// Seconds to render the whole song from its start in pieces of `piece`.
static double render_all(zembrol_engine* engine, int piece)
{
    std::vector<int16_t> buffer(2 * static_cast<size_t>(piece));
    check(zembrol_restart(engine), zembrol_engine_error(engine));
    const double start = cpu_seconds();
    for (int ended = 0; !ended;)
        check(zembrol_render(engine, buffer.data(), piece, nullptr, &ended), zembrol_engine_error(engine));
    return cpu_seconds() - start;
}

int main(int argc, char** argv)
{
    const char* song = argc > 1 ? argv[1] : "examples/dense.org";
    const int loops = argc > 2 ? std::atoi(argv[2]) : 1;
    zembrol_data* data = nullptr;
    check(zembrol_data_load("data", &data), zembrol_data_error(data));
    zembrol_engine* engine = nullptr;
    check(zembrol_engine_new(data, &engine), zembrol_engine_error(engine));
    check(zembrol_load_song_file(engine, song), zembrol_engine_error(engine));
    check(zembrol_set_loop_count(engine, loops), zembrol_engine_error(engine));
    uint64_t length = 0;
    check(zembrol_length(engine, &length), zembrol_engine_error(engine));
    const double audio = static_cast<double>(length) / ZEMBROL_SAMPLE_RATE;
    std::printf("song             %s (loop count %d, %.1f s)\n", song, loops, audio);

    // Small pieces against whole chunks, alternating rounds.
    const int rounds = 5;
    double best_chunk = 1e9, best_small = 1e9;
    for (int round = 0; round < rounds; ++round) {
        best_chunk = std::min(best_chunk, render_all(engine, ZEMBROL_MAX_CHUNK_FRAMES));
        best_small = std::min(best_small, render_all(engine, 256));
    }
    std::printf("32768-frame pieces %.0f x real time\n", audio / best_chunk);
    std::printf("256-frame pieces   %.0f x real time: %.0f %% of the speed of whole chunks\n", audio / best_small,
                100.0 * best_chunk / best_small);

    // Seeks to frames spread over the song: on a fresh load (nothing
    // rendered yet, so the engine fast-forwards from the start) and after a
    // whole render (snapshots all along).
    std::vector<uint64_t> targets;
    for (int i = 1; i <= 16; ++i)
        targets.push_back(length * static_cast<uint64_t>(i) / 16 - (i == 16 ? 1 : 0));
    for (const bool rendered_first : {false, true}) {
        double worst = 0.0, total = 0.0;
        for (const uint64_t target : targets) {
            double best = 1e9;
            for (int round = 0; round < rounds; ++round) {
                check(zembrol_load_song_file(engine, song), zembrol_engine_error(engine));
                if (rendered_first)
                    render_all(engine, ZEMBROL_MAX_CHUNK_FRAMES);
                const double start = cpu_seconds();
                check(zembrol_seek(engine, target), zembrol_engine_error(engine));
                best = std::min(best, cpu_seconds() - start);
            }
            worst = std::max(worst, best);
            total += best;
        }
        std::printf("seek %-13s worst %.1f ms, mean %.1f ms over %zu frames across the song\n",
                    rendered_first ? "after a play" : "on a fresh load", worst * 1e3,
                    total * 1e3 / static_cast<double>(targets.size()), targets.size());
    }

    // Fresh-load seeks at every loop count: the worst is what a game pays
    // for its first jump.
    std::printf("fresh-load seek, worst of each row (ms of processor time):\n");
    double worst_of_all = 0.0;
    for (const int count : {0, 1, 2, 3, ZEMBROL_LOOP_FOREVER}) {
        check(zembrol_load_song_file(engine, song), zembrol_engine_error(engine));
        check(zembrol_set_loop_count(engine, count), zembrol_engine_error(engine));
        std::vector<uint64_t> row;
        if (count == ZEMBROL_LOOP_FOREVER) {
            uint64_t wrap4 = 0;
            check(zembrol_wrap_frame(engine, 4, &wrap4), zembrol_engine_error(engine));
            for (int i = 1; i <= 8; ++i)
                row.push_back(wrap4 * static_cast<uint64_t>(i) / 8);
            for (const double minutes : {10.0, 60.0, 1440.0})
                row.push_back(static_cast<uint64_t>(minutes * 60 * ZEMBROL_SAMPLE_RATE));
        } else {
            uint64_t row_length = 0;
            check(zembrol_length(engine, &row_length), zembrol_engine_error(engine));
            for (int i = 1; i <= 8; ++i)
                row.push_back(row_length * static_cast<uint64_t>(i) / 8 - (i == 8 ? 1 : 0));
        }
        double worst = 0.0;
        uint64_t worst_at = 0;
        for (const uint64_t target : row) {
            double best = 1e9;
            for (int round = 0; round < 3; ++round) {
                check(zembrol_load_song_file(engine, song), zembrol_engine_error(engine));
                check(zembrol_set_loop_count(engine, count), zembrol_engine_error(engine));
                const double start = cpu_seconds();
                check(zembrol_seek(engine, target), zembrol_engine_error(engine));
                best = std::min(best, cpu_seconds() - start);
            }
            if (best > worst) {
                worst = best;
                worst_at = target;
            }
        }
        worst_of_all = std::max(worst_of_all, worst);
        char label[32];
        if (count == ZEMBROL_LOOP_FOREVER)
            std::snprintf(label, sizeof label, "for ever");
        else
            std::snprintf(label, sizeof label, "loops %d", count);
        std::printf("  %-9s worst %6.1f ms (at %.1f s) over %zu targets\n", label, worst * 1e3,
                    static_cast<double>(worst_at) / ZEMBROL_SAMPLE_RATE, row.size());
    }
    std::printf("fresh-load seek worst over the table %.1f ms\n", worst_of_all * 1e3);
    zembrol_engine_free(engine);
    zembrol_data_free(data);
    return 0;
}
