// Renders a song headlessly, as fast as it goes, and reports how much faster
// than real time the engine is, how much faster than the literal
// frame-by-frame mixer, how long songs take to load, the slowest piece and
// the peak memory. Run it from the project folder (it reads data/ like the
// program), on one core for steady figures:
//   taskset -c 0 build/bin/bench_render [SONG.org [LOOPS]] [--path plain|sse4|avx2|avx3|...]
//   build/bin/bench_render --paths      (the paths this processor has)
// (default examples/dense.org, loop count 1, the fastest path the processor has)
#include "engine/engine.h"
#include "literal_mixer.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

static double cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

// FNV-1a over the bytes of a render, to tell two renders apart.
struct Digest {
    uint64_t value = 14695981039346656037ull;
    uint64_t bytes = 0;
};

static void add_bytes(Digest& digest, const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        digest.value = (digest.value ^ data[i]) * 1099511628211ull;
    digest.bytes += size;
}

static bool same(const Digest& a, const Digest& b) { return a.value == b.value && a.bytes == b.bytes; }

// The largest song the format holds: 65535 notes on each of the sixteen
// tracks, a note on every step.
static std::vector<uint8_t> largest_song()
{
    std::vector<uint8_t> bytes = {'O', 'r', 'g', '-', '0', '2', 100, 0, 0, 0};
    const auto put = [&bytes](uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    const uint32_t notes = 65535;
    put(0, 4);
    put(notes, 4);
    for (int t = 0; t < track_count; ++t) {
        put(1000, 2);
        bytes.push_back(static_cast<uint8_t>(t * 11));
        bytes.push_back(0);
        put(notes, 2);
    }
    for (int t = 0; t < track_count; ++t) {
        for (uint32_t i = 0; i < notes; ++i)
            put(i, 4);
        for (uint32_t i = 0; i < notes; ++i)
            bytes.push_back(static_cast<uint8_t>(24 + (i * 7 + t) % 48));
        for (uint32_t i = 0; i < notes; ++i)
            bytes.push_back(static_cast<uint8_t>(1 + i % 4));
        for (uint32_t i = 0; i < notes; ++i)
            bytes.push_back(static_cast<uint8_t>(100 + i % 100));
        for (uint32_t i = 0; i < notes; ++i)
            bytes.push_back(static_cast<uint8_t>(i % 13));
    }
    return bytes;
}

static void check(const Result& result)
{
    if (!result.ok) {
        std::fprintf(stderr, "%s\n", result.message.c_str());
        std::exit(1);
    }
}

int main(int argc, char** argv)
{
    const char* song_path = "examples/dense.org";
    int loop_count = 1;
    MixerPath path = best_mixer_path();
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--paths") == 0) {
            // The names --path takes here, the fastest last, for scripts.
            for (MixerPath p : mixer_paths())
                std::printf("%s%s", p == MixerPath::plain ? "" : " ", mixer_path_name(p));
            std::printf("\n");
            return 0;
        }
        if (std::strcmp(argv[i], "--path") == 0 && i + 1 < argc) {
            const std::string name = argv[++i];
            const std::vector<MixerPath> paths = mixer_paths();
            const auto named = std::find_if(paths.begin(), paths.end(),
                                            [&](MixerPath p) { return name == mixer_path_name(p); });
            if (named == paths.end()) {
                std::fprintf(stderr, "This processor has no mixer path '%s'\n", name.c_str());
                return 1;
            }
            path = *named;
        } else if (positional++ == 0) {
            song_path = argv[i];
        } else {
            loop_count = std::atoi(argv[i]);
        }
    }

    auto instruments = std::make_unique<InstrumentData>();
    auto engine = std::make_unique<Engine>();
    check(load_instrument_data(*instruments, "data/"));

    // Song loading: the largest song, from memory, then the song itself.
    const std::vector<uint8_t> largest = largest_song();
    double start = cpu_seconds();
    check(load_song_from_memory(*engine, *instruments, largest.data(), largest.size()));
    const double largest_load = cpu_seconds() - start;
    start = cpu_seconds();
    check(load_song(*engine, *instruments, song_path));
    const double song_load = cpu_seconds() - start;
    engine->mixer_path = path;
    engine->loop_count = loop_count;

    // The timed render: the frames go nowhere, only the engine is measured.
    std::vector<uint8_t> piece(static_cast<size_t>(chunk_frames) * bytes_per_frame);
    const double render_start = cpu_seconds();
    double slowest_piece = 0.0;
    for (bool done = false; !done;) {
        const double piece_start = cpu_seconds();
        done = render_chunk(*engine, piece.data(), chunk_frames).ended;
        const double piece_seconds = cpu_seconds() - piece_start;
        if (piece_seconds > slowest_piece)
            slowest_piece = piece_seconds;
    }
    const double render_seconds = cpu_seconds() - render_start;
    const uint64_t frames = engine->mixer.position;

    // Again into a digest, then the literal mixer, timed, into another.
    Digest fast;
    restart_song(*engine);
    for (bool done = false; !done;) {
        const ChunkResult given = render_chunk(*engine, piece.data(), chunk_frames);
        add_bytes(fast, piece.data(), static_cast<size_t>(given.frames) * bytes_per_frame);
        done = given.ended;
    }
    Digest slow;
    restart_song(*engine);
    literal::State state;
    const double literal_start = cpu_seconds();
    for (int n = chunk_frames; n == chunk_frames;) {
        n = literal::render(*engine, state, loop_count, piece.data(), chunk_frames);
        add_bytes(slow, piece.data(), static_cast<size_t>(n) * bytes_per_frame);
    }
    const double literal_seconds = cpu_seconds() - literal_start;

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double audio_seconds = frames / static_cast<double>(output_rate);
    std::printf("song             %s (loop count %d)\n", song_path, loop_count);
    std::printf("mixer path       %s\n", mixer_path_name(path));
    std::printf("audio            %.2f s (%llu frames)\n", audio_seconds, static_cast<unsigned long long>(frames));
    std::printf("CPU              %.3f s to render\n", render_seconds);
    std::printf("speed            %.0f x real time\n", audio_seconds / render_seconds);
    std::printf("literal mixer    %.3f s, %.0f x real time: the engine is %.1f x faster; output %s\n",
                literal_seconds, audio_seconds / literal_seconds, literal_seconds / render_seconds,
                same(fast, slow) ? "identical" : "DIFFERENT");
    std::printf("load_song        %.2f ms; %.2f ms for 65535 notes on all 16 tracks\n",
                song_load * 1e3, largest_load * 1e3);
    std::printf("slowest piece    %.2f ms (%d frames, %.0f ms of audio)\n", slowest_piece * 1e3,
                chunk_frames, chunk_frames * 1e3 / output_rate);
    std::printf("peak memory      %.1f MiB (this benchmark's process)\n", usage.ru_maxrss / 1024.0);
    return same(fast, slow) ? 0 : 1;
}
