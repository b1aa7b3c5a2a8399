// Renders a song headlessly, as fast as it goes, and reports how much faster
// than real time the engine is. Run it from the project folder (it reads
// data/ like the program):
//   build/bin/bench_render [SONG.org [LOOPS]]   (default examples/dense.org, 1)
#include "engine/engine.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

static double cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

int main(int argc, char** argv)
{
    const char* song_path = argc > 1 ? argv[1] : "examples/dense.org";
    const int loop_count = argc > 2 ? std::atoi(argv[2]) : 1;
    auto instruments = std::make_unique<InstrumentData>();
    auto engine = std::make_unique<Engine>();
    const Result data = load_instrument_data(*instruments, "data/");
    if (!data.ok) {
        std::fprintf(stderr, "%s\n", data.message.c_str());
        return 1;
    }
    const double load_start = cpu_seconds();
    const Result loaded = load_song(*engine, *instruments, song_path);
    const double load_seconds = cpu_seconds() - load_start;
    if (!loaded.ok) {
        std::fprintf(stderr, "%s\n", loaded.message.c_str());
        return 1;
    }

    // The frames go nowhere: only the engine is measured, not the disk.
    std::vector<uint8_t> chunk(static_cast<size_t>(chunk_frames) * bytes_per_frame);
    const double render_start = cpu_seconds();
    double slowest_chunk = 0.0;
    int chunks = 0;
    for (bool done = false; !done; ++chunks) {
        const double chunk_start = cpu_seconds();
        done = render_chunk(*engine, loop_count, chunk.data(), chunk_frames).ended;
        const double chunk_seconds = cpu_seconds() - chunk_start;
        if (chunk_seconds > slowest_chunk)
            slowest_chunk = chunk_seconds;
    }
    const double render_seconds = cpu_seconds() - render_start;
    const MixerCounters& mixer = engine->mixer;

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double audio_seconds = mixer.frames_rendered / 44100.0;
    std::printf("song               %s (loop count %d)\n", song_path, loop_count);
    std::printf("audio              %.2f s (%u frames, %d chunks)\n", audio_seconds,
                mixer.frames_rendered, chunks);
    std::printf("render CPU time    %.3f s\n", render_seconds);
    std::printf("speed              %.0f x real time\n", audio_seconds / render_seconds);
    std::printf("load_song          %.2f ms\n", load_seconds * 1e3);
    std::printf("slowest chunk      %.2f ms (a chunk is %.0f ms of audio)\n", slowest_chunk * 1e3,
                chunk_frames * 1e3 / 44100.0);
    std::printf("peak memory        %.1f MiB\n", usage.ru_maxrss / 1024.0);
    return 0;
}
