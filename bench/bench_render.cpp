// Renders a song headlessly, as fast as it goes, and reports how much faster
// than real time the engine is, how much faster than the literal
// frame-by-frame mixer, how long songs take to load, the slowest piece and
// the peak memory. Run it from the project folder (it reads data/ like the
// program), on one core for steady figures:
//   taskset -c 0 build/bin/bench_render [SONG.org [LOOPS]] [--path plain|avx2|avx512]
// (default examples/dense.org, loop count 1, the fastest path the processor has)
#include "app/core/fatal.h"
#include "engine/mixer.h"
#include "engine/sequencer.h"
#include "engine/voice_lanes.h"
#include "instruments/melody_bank.h"
#include "instruments/oscillators.h"
#include "literal_mixer.h"
#include "song/song.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

static ssize_t write_to_digest(void* cookie, const char* data, size_t size)
{
    add_bytes(*static_cast<Digest*>(cookie), reinterpret_cast<const uint8_t*>(data), size);
    return static_cast<ssize_t>(size);
}

static FILE* open_digest(Digest& digest)
{
    cookie_io_functions_t functions{};
    functions.write = write_to_digest;
    return fopencookie(&digest, "wb", functions);
}

static bool same(const Digest& a, const Digest& b) { return a.value == b.value && a.bytes == b.bytes; }

// The largest song the format holds: 65535 notes on each of the sixteen
// tracks, a note on every step, written to a temporary file.
static std::string write_largest_song()
{
    std::vector<uint8_t> bytes = {'O', 'r', 'g', '-', '0', '2', 100, 0, 0, 0};
    const auto put = [&bytes](uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    const uint32_t notes = note_capacity;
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
    char path[] = "/tmp/zembrol-bench-XXXXXX";
    const int descriptor = mkstemp(path);
    if (descriptor < 0 || write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fatal_error("Couldn't write the benchmark's largest song");
    close(descriptor);
    return path;
}

static double timed_load(const char* path)
{
    const double start = cpu_seconds();
    load_song(path);
    return cpu_seconds() - start;
}

static void start_song(const char* path, MixerPath path_choice)
{
    load_song(path);
    mixer = {};
    mixer.path = path_choice;
}

int main(int argc, char** argv)
{
    const char* song_path = "examples/dense.org";
    int loop_count = 1;
    MixerPath path = best_mixer_path();
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--path") == 0 && i + 1 < argc) {
            const std::string name = argv[++i];
            if (name == "plain")
                path = MixerPath::plain;
            else if (name == "avx2")
                path = MixerPath::avx2;
            else if (name == "avx512")
                path = MixerPath::avx512;
            else
                fatal_error("--path takes plain, avx2 or avx512");
            if (!mixer_path_supported(path))
                fatal_error("This processor cannot run that mixer path");
        } else if (positional++ == 0) {
            song_path = argv[i];
        } else {
            loop_count = std::atoi(argv[i]);
        }
    }
    fatal_shows_message_box = false;

    load_waveforms();
    build_oscillator_tables();
    const std::string largest = write_largest_song();
    const double largest_load = timed_load(largest.c_str());
    std::remove(largest.c_str());
    const double song_load = timed_load(song_path);

    // The timed render: the frames go nowhere, only the engine is measured.
    FILE* sink = std::fopen("/dev/null", "wb");
    if (sink == nullptr)
        fatal_error("Couldn't open /dev/null");
    start_song(song_path, path);
    const double render_start = cpu_seconds();
    double slowest_piece = 0.0;
    for (bool done = false; !done;) {
        const double piece_start = cpu_seconds();
        done = render_chunk(sink, loop_count);
        const double piece_seconds = cpu_seconds() - piece_start;
        if (piece_seconds > slowest_piece)
            slowest_piece = piece_seconds;
    }
    const double render_seconds = cpu_seconds() - render_start;
    const uint32_t frames = mixer.frames_rendered;
    std::fclose(sink);

    // Again into a digest, then the literal mixer, timed, into another.
    Digest fast;
    FILE* fast_sink = open_digest(fast);
    start_song(song_path, path);
    while (!render_chunk(fast_sink, loop_count)) {
    }
    std::fclose(fast_sink);

    Digest slow;
    start_song(song_path, path);
    std::vector<uint8_t> piece(4 * chunk_frames);
    literal::State state;
    const double literal_start = cpu_seconds();
    for (int n = chunk_frames; n == chunk_frames;) {
        n = literal::render(state, loop_count, piece.data(), chunk_frames);
        add_bytes(slow, piece.data(), 4 * static_cast<size_t>(n));
    }
    const double literal_seconds = cpu_seconds() - literal_start;

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double audio_seconds = frames / 44100.0;
    std::printf("song             %s (loop count %d)\n", song_path, loop_count);
    std::printf("mixer path       %s\n", mixer_path_name(path));
    std::printf("audio            %.2f s (%u frames)\n", audio_seconds, frames);
    std::printf("CPU              %.3f s to render\n", render_seconds);
    std::printf("speed            %.0f x real time\n", audio_seconds / render_seconds);
    std::printf("literal mixer    %.3f s, %.0f x real time: the engine is %.1f x faster; output %s\n",
                literal_seconds, audio_seconds / literal_seconds, literal_seconds / render_seconds,
                same(fast, slow) ? "identical" : "DIFFERENT");
    std::printf("load_song        %.2f ms; %.2f ms for 65535 notes on all 16 tracks\n",
                song_load * 1e3, largest_load * 1e3);
    std::printf("slowest piece    %.2f ms (%d frames, %.0f ms of audio)\n", slowest_piece * 1e3,
                chunk_frames, chunk_frames * 1e3 / 44100.0);
    std::printf("peak memory      %.1f MiB (this benchmark's process)\n", usage.ru_maxrss / 1024.0);
    return same(fast, slow) ? 0 : 1;
}
