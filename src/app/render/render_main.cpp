// zembrol-render: the export without a window, for terminals and scripts.
// Same start-up data, same song loading and the same engine as the window
// program, so the raw bytes are the same for the same loop count.
#include "app/core/data_folder.h"
#include "app/core/fatal.h"
#include "app/render/loop_report.h"
#include "app/render/output_file.h"
#include "app/render/playback.h"
#include "app/render/playlist.h"
#include "app/render/progress_bar.h"
#include "app/render/export_plan.h"
#include "app/render/song_export.h"
#include "app/render/song_info.h"
#include "app/render/split_render.h"
#include "zembrol.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

// Whether the export went to this process's standard output (-, or another
// name for the same pipe or file): the closing report must not land inside
// the audio.
bool is_standard_output(const std::string& path)
{
    if (path == "-")
        return true;
    struct stat output, standard;
    return stat(path.c_str(), &output) == 0 && fstat(STDOUT_FILENO, &standard) == 0 &&
           output.st_dev == standard.st_dev && output.st_ino == standard.st_ino;
}

// The folder that --output-dir or --stems names is made if it is missing
// (its parent must exist).
// made gets the folder when this call made it.
bool make_folder(const std::string& folder, std::vector<std::string>& made)
{
    if (folder.empty())
        return true;
    if (mkdir(folder.c_str(), 0777) == 0) {
        made.push_back(folder);
        return true;
    }
    if (errno == EEXIST)
        return true;
    std::fprintf(stderr, "Couldn't open %s\n", folder.c_str());
    return false;
}

// An output that is one of the songs of the run (the same file, by any
// name or link), the playlist among them, is refused before anything is
// rendered.
Result overwritten_song(const ExportPlan& plan)
{
    std::vector<std::string> written;
    for (const SongPlan& song : plan.songs)
        for (const std::string& path : planned_paths(song))
            written.push_back(path);
    for (const std::string& path : written)
        if (const std::string refused = protected_file_at(path); !refused.empty())
            return failure(refused);
    if (!plan.playlist_path.empty()) {
        if (const std::string refused = protected_file_at(plan.playlist_path); !refused.empty())
            return failure(refused);
        // The playlist would replace an export it lists, or be replaced by it.
        for (const std::string& path : written)
            if (same_destination(plan.playlist_path, path))
                return failure("Refusing to write the playlist " + plan.playlist_path + " over the export " + path);
    }
    return {};
}

struct BatchState {
    std::atomic<size_t> next{0};  // the next song to take
    std::mutex report_lock;       // one report line at a time
    int written = 0;
    int failed = 0;
    bool several = false;         // more than one song: failures name their song
    std::atomic<bool> abandoned{false};  // --album: a song failed, so the batch will not be written
    std::vector<SongExport> album;       // --album: per song given, its export held until all are measured
    std::vector<PlaylistEntry> listed;  // --playlist: per song given, its file (path empty: failed)
    ProgressBar progress;         // on a terminal: how far the run is
};

void report_song(BatchState& batch, const ExportPlan& plan, size_t index, const SongExport& result)
{
    const SongPlan& song = plan.songs[index];
    std::lock_guard<std::mutex> hold(batch.report_lock);
    clear_progress(batch.progress);
    if (!result.result.ok) {
        // Among several songs, each failure names its song.
        const std::string& message = result.result.message;
        const bool named = message.find(song.song_path) != std::string::npos;
        std::fprintf(stderr, "%s%s\n", batch.several && !named ? (song.song_path + ": ").c_str() : "",
                     message.c_str());
        ++batch.failed;
        return;
    }
    ++batch.written;
    if (!batch.listed.empty() && !result.files.empty()) {
        PlaylistEntry& entry = batch.listed[index];
        entry.path = result.files.back().path;
        entry.title = expand_output_name("{name}", song.song_path, 0, AudioFormat::raw);
        entry.frames = result.files.back().frames;
    }
    FILE* said = is_standard_output(song.output_path) ? stderr : stdout;
    const double rate = result.rate;
    for (const WrittenFile& file : result.files)
        if (result.midi)
            std::fprintf(said, "Wrote the notes of %.2f s (a MIDI file) to %s\n", file.frames / rate,
                         file.path.c_str());
        else
            std::fprintf(said, "Wrote %lld frames (%.2f s of stereo audio at %d Hz) to %s\n",
                         static_cast<long long>(file.frames), file.frames / rate, result.rate, file.path.c_str());
    if (result.loop.length > 0)
        std::fprintf(said, "Loop: %lld frames from frame %lld (%.2f s to %.2f s), %s\n",
                     static_cast<long long>(result.loop.length), static_cast<long long>(result.loop.start),
                     result.loop.start / rate, (result.loop.start + result.loop.length) / rate,
                     loop_exactness(result.exact_loop).c_str());
    if (!result.loop_json_path.empty())
        std::fprintf(said, "Wrote the loop to %s\n", result.loop_json_path.c_str());
    for (const std::string& warning : result.warnings)
        std::fprintf(stderr, "%s\n", warning.c_str());
    if (result.normalize.done)
        // Reaching the target is news; falling short of it a warning.
        std::fprintf(result.normalize.limit == NormalizeLimit::target ? said : stderr, "%s\n",
                     normalize_report(song.song_path, result.normalize.reached, plan.normalize.target_lufs,
                                      plan.normalize.ceiling_dbtp, result.normalize.limit)
                         .c_str());
}

bool is_folder(const std::string& path)
{
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// When no place exists, the folder named is the one the messages will name.
// A folder that is a link says where it leads: a build's share folder links
// to the project's own data/, which is then what it uses, not installed data.
void print_version(const DataCandidate& data)
{
    std::string place = data_place_name(data.place);
    std::error_code error;
    std::string folder = data.folder;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (std::filesystem::is_symlink(folder, error)) {
        const std::filesystem::path real = std::filesystem::canonical(folder, error);
        if (!error) {
            if (data.place == DataPlace::installed)
                place = "../share/zembrol/data from the program's folder";
            place += ", a link to " + real.string() + "/";
        }
    }
    std::printf("zembrol-render %s\ndata folder: %s (%s%s)\n", zembrol_version(), data.folder.c_str(),
                place.c_str(), is_folder(data.folder) ? "" : ", not there");
}

// Every place in the order they are tried, and which one is used.
void print_info(const DataPlaces& places, const DataCandidate& data)
{
    print_version(data);
    std::printf("output: signed 16-bit stereo at %d Hz, as raw, wav, aiff, flac, ogg or mp3\n", ZEMBROL_SAMPLE_RATE);
    std::printf("data folders, the first that exists is used:\n");
    if (places.option.empty())
        std::printf("  %-22s (not given)\n", data_place_name(DataPlace::option));
    if (places.environment.empty())
        std::printf("  %-22s (not set)\n", data_place_name(DataPlace::environment));
    for (const DataCandidate& candidate : data_candidates(places)) {
        const bool in_use = candidate.place == data.place;
        const bool there = is_folder(candidate.folder);
        std::printf("  %-22s %s  %s\n", data_place_name(candidate.place), candidate.folder.c_str(),
                    there ? (in_use ? "in use" : "there") : "not there");
    }
}

// The same as JSON, for --info --json without a song.
void print_data_json(const DataPlaces& places, const DataCandidate& data)
{
    nlohmann::ordered_json looked = nlohmann::ordered_json::array();
    for (const DataCandidate& candidate : data_candidates(places)) {
        nlohmann::ordered_json place = {{"place", data_place_name(candidate.place)}};
        put_name(place, "folder", candidate.folder);
        place["exists"] = is_folder(candidate.folder);
        looked.push_back(place);
    }
    nlohmann::ordered_json report = {{"version", zembrol_version()}};
    put_name(report, "data_folder", data.folder);
    report["data_place"] = data_place_name(data.place);
    report["places"] = looked;
    std::printf("%s\n", json_text(report).c_str());
}

// --album holds every song's files open until the last is measured, two
// descriptors or so each: a long batch needs more than the usual soft limit.
void allow_many_open_files()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// --album: once every song is measured, the album's tags go into every file
// and the batch moves into place as one group; then each song is reported,
// in the order given. False when the batch was not written.
bool finish_album_batch(BatchState& batch, const ExportPlan& plan, size_t jobs)
{
    const size_t songs = plan.songs.size();
    if (batch.failed == 0) {
        Loudness album;
        if (const Result finished = finish_album(batch.album, jobs, album); !finished.ok) {
            std::fprintf(stderr, "%s\n", finished.message.c_str());
        } else {
            for (size_t i = 0; i < songs; ++i)
                report_song(batch, plan, i, batch.album[i]);
            const bool to_standard_output = std::any_of(plan.songs.begin(), plan.songs.end(), [](const SongPlan& song) {
                return is_standard_output(song.output_path);
            });
            FILE* said = to_standard_output ? stderr : stdout;
            if (std::isfinite(album.integrated) && std::isfinite(album.true_peak))
                std::fprintf(said, "Album: %.1f LUFS, gain %+.2f dB, true peak %.1f dBTP\n", album.integrated,
                             replay_gain(album), album.true_peak);
            else
                std::fprintf(said, "Album: silent, so no album gain\n");
            batch.album.clear();
            return true;
        }
    }
    batch.album.clear();  // every file dropped
    std::fprintf(stderr, "--album: none of the %zu songs written; the album is written whole or not at all\n",
                 songs);
    return false;
}

// Made before anything is written, if missing (the parent must exist);
// made gets those this run made.
bool make_folders(const ExportPlan& plan, std::vector<std::string>& made)
{
    return std::all_of(plan.new_folders.begin(), plan.new_folders.end(),
                       [&](const std::string& folder) { return make_folder(folder, made); });
}

// A folder this run made and wrote nothing into (every song refused) goes
// again, so that a failed run leaves nothing behind. rmdir removes only an
// empty folder, so anything put there meanwhile keeps it.
void remove_empty_folders(const std::vector<std::string>& made)
{
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder)
        rmdir(folder->c_str());
}

// A report or the version: no song is rendered. The exit status.
int report_run(const ExportPlan& plan, const DataPlaces& places, const DataCandidate& folder)
{
    switch (plan.kind) {
    case RunKind::version: print_version(folder); return 0;
    case RunKind::data_report:
        // A report reads the songs, and the data folder only to name its files.
        if (plan.json)
            print_data_json(places, folder);
        else
            print_info(places, folder);
        return 0;
    default: return print_song_report(plan, folder.folder);
    }
}

zembrol_engine* new_engine(const zembrol_data* data)
{
    zembrol_engine* engine = nullptr;
    if (zembrol_engine_new(data, &engine) != ZEMBROL_OK)
        fatal_error(engine != nullptr ? zembrol_engine_error(engine) : "Couldn't allocate memory");
    return engine;
}

// --play: one song on the sound card, rendered by the export's own loop;
// its file too when -o is given.
int play_song(const ExportPlan& plan, const zembrol_data* data)
{
    zembrol_engine* engine = new_engine(data);
    OutputFile player;
    if (const Result opened = open_player(player, engine, plan); !opened.ok) {
        std::fprintf(stderr, "%s\n", opened.message.c_str());
        return 1;
    }
    const SongExport result = export_song(engine, plan, plan.songs[0], nullptr, &player);
    close_player();
    BatchState batch;
    report_song(batch, plan, 0, result);
    zembrol_engine_free(engine);
    return result.result.ok ? 0 : 1;
}

// The songs written, in the order given (a failed one left out), to the
// playlist opened before the batch. False when it can't be written.
bool write_playlist(OutputFile& playlist, const ExportPlan& plan, const BatchState& batch)
{
    std::vector<PlaylistEntry> entries;
    for (const PlaylistEntry& entry : batch.listed)
        if (!entry.path.empty())
            entries.push_back(entry);
    const std::string text = playlist_text(plan.playlist_path, entries);
    Result written = write_output_bytes(playlist, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (written.ok)
        written = finish_output_file(playlist);
    if (!written.ok) {
        discard_output_file(playlist);
        std::fprintf(stderr, "%s\n", written.message.c_str());
        return false;
    }
    std::fprintf(is_standard_output(plan.playlist_path) ? stderr : stdout, "Wrote the playlist of %zu songs to %s\n",
                 entries.size(), plan.playlist_path.c_str());
    return true;
}

// How many songs render at once, and how many engines each song gets:
// fewer songs than --jobs, the engines left split the songs' renders, the
// longest songs taking them (share_engines), so that a batch of a long
// song and short ones has the long one split and the short ones on one
// engine each. Only when asked: each engine holds its own memory (up to
// 32 MiB for a loop pass it copies).
struct JobShares {
    size_t jobs = 1;
    size_t cores_used = 1;
    std::vector<int> engines;  // each song's; none: one each

    int engines_for(size_t song) const { return song < engines.size() ? engines[song] : 1; }
};

JobShares job_shares(const ExportPlan& plan, const zembrol_data* data)
{
    JobShares shares;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t songs = plan.songs.size();
    shares.cores_used = plan.jobs > 0 ? static_cast<size_t>(plan.jobs) : cores;
    shares.jobs = std::min<size_t>(songs, shares.cores_used);
    if (plan.jobs <= 0 || songs >= shares.cores_used)
        return shares;
    // The songs' lengths, from one engine: a song that is no regular file
    // (a pipe reads once) or doesn't load counts as none. One song alone
    // takes them all.
    std::vector<uint64_t> lengths(songs, 0);
    zembrol_engine* measuring = songs > 1 ? new_engine(data) : nullptr;
    struct stat file {};
    for (size_t i = 0; measuring != nullptr && i < songs; ++i) {
        const char* path = plan.songs[i].song_path.c_str();
        if (stat(path, &file) == 0 && S_ISREG(file.st_mode) && zembrol_load_song_file(measuring, path) == ZEMBROL_OK &&
            zembrol_set_output_rate(measuring, plan.engine.rate) == ZEMBROL_OK &&
            zembrol_set_loop_count(measuring, plan.engine.loop_count) == ZEMBROL_OK &&
            zembrol_set_fade(measuring, static_cast<uint64_t>(plan.engine.fade_frames)) == ZEMBROL_OK)
            zembrol_length(measuring, &lengths[i]);
    }
    zembrol_engine_free(measuring);
    shares.engines = share_engines(lengths, static_cast<int>(shares.cores_used));
    return shares;
}

// Each job exports whole songs, one after another, on an engine of its own
// (its render split over the engines it is given); the instrument data is
// shared read-only. Each song is reported as it ends, or with --album held
// for the batch.
void export_songs(const ExportPlan& plan, const zembrol_data* data, const JobShares& shares, BatchState& batch)
{
    const size_t songs = plan.songs.size();
    const auto run_jobs = [&](size_t job) {
        zembrol_engine* engine = new_engine(data);
        for (size_t i; (i = batch.next++) < songs && !batch.abandoned;) {
            int64_t reported = 0;
            const ExportProgress progress = [&](int64_t done, int64_t total) {
                report_progress(batch.progress, job, done, total, done - reported);
                reported = done;
            };
            const SongExport result =
                export_song(engine, plan, plan.songs[i], progress, nullptr, data, shares.engines_for(i));
            finish_song_progress(batch.progress, job);
            if (plan.album && result.result.ok) {
                batch.album[i] = result;  // reported once the whole batch is in place
                continue;
            }
            if (plan.album)
                batch.abandoned = true;  // the rest would be dropped: render no more
            report_song(batch, plan, i, result);
        }
        zembrol_engine_free(engine);
    };
    std::vector<std::thread> workers;
    for (size_t j = 1; j < shares.jobs; ++j)
        workers.emplace_back(run_jobs, j);
    run_jobs(0);
    for (std::thread& worker : workers)
        worker.join();
    clear_progress(batch.progress);
}

int export_into_folders(const ExportPlan& plan, const zembrol_data* data);

// The batch, from its folders and playlist to the summary. The exit status.
int export_batch(const ExportPlan& plan, const zembrol_data* data)
{
    std::vector<std::string> made;
    const int status = make_folders(plan, made) ? export_into_folders(plan, data) : 1;
    remove_empty_folders(made);
    return status;
}

// The batch once its folders are there.
int export_into_folders(const ExportPlan& plan, const zembrol_data* data)
{
    // The playlist is opened with the exports, before anything is rendered:
    // one that can't be made fails at once.
    OutputFile playlist;
    if (!plan.playlist_path.empty()) {
        if (const Result opened = open_byte_output(playlist, plan.playlist_path); !opened.ok) {
            std::fprintf(stderr, "%s\n", opened.message.c_str());
            return 1;
        }
    }
    const size_t songs = plan.songs.size();
    const JobShares shares = job_shares(plan, data);
    BatchState batch;
    batch.several = songs > 1;
    if (plan.album) {
        batch.album.resize(songs);
        allow_many_open_files();
    }
    if (!plan.playlist_path.empty())
        batch.listed.resize(songs);
    start_progress(batch.progress, isatty(STDERR_FILENO) != 0 ? stderr : nullptr, songs, shares.jobs);
    export_songs(plan, data, shares, batch);
    if (plan.album && !finish_album_batch(batch, plan, shares.jobs)) {
        discard_output_file(playlist);
        return 1;
    }
    if (songs > 1)
        std::fprintf(batch.failed > 0 ? stderr : stdout, "%d written, %d failed\n", batch.written, batch.failed);
    if (!plan.playlist_path.empty() && !write_playlist(playlist, plan, batch))
        return 1;
    return batch.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    make_standard_descriptors_safe();
    make_allocation_failures_fatal();
    ExportPlan plan;
    const OptionsOutcome outcome = plan_from_command_line(argc, argv, plan);
    if (!outcome.proceed) {
        std::fputs(outcome.out_text.c_str(), stdout);
        std::fputs(outcome.err_text.c_str(), stderr);
        return outcome.exit_status;
    }
    const DataPlaces places = find_data_places(plan.data_folder);
    if (const Result problem = data_places_problem(places); !problem.ok) {
        std::fprintf(stderr, "%s\n", problem.message.c_str());
        return 1;
    }
    const DataCandidate folder = choose_data_folder(places);
    if (plan.kind != RunKind::play && plan.kind != RunKind::export_songs)
        return report_run(plan, places, folder);
    for (const SongPlan& song : plan.songs)
        protect_file(song.song_path);
    if (const Result refused = overwritten_song(plan); !refused.ok) {
        std::fprintf(stderr, "%s\n", refused.message.c_str());
        return 1;
    }
    remove_temporaries_on_signals(stop_playback_display);
    for (const std::string& warning : plan.warnings)
        std::fprintf(stderr, "%s\n", warning.c_str());

    // The instrument data, shared read-only by every job's engine; freed by
    // the process's end, and held where the leak checker sees it till then.
    static zembrol_data* data = nullptr;
    if (zembrol_data_load(folder.folder.c_str(), &data) != ZEMBROL_OK)
        fatal_error(data != nullptr ? zembrol_data_error(data) : "Couldn't allocate memory");
    return plan.kind == RunKind::play ? play_song(plan, data) : export_batch(plan, data);
}
