#include "app/render/song_export.h"

#include "app/render/song_info.h"

#include "app/render/export_length.h"
#include "app/render/loop_report.h"
#include "app/render/loudness.h"
#include "app/render/midi_file.h"
#include "app/render/output_file.h"
#include "app/render/song_info.h"
#include "app/render/split_render.h"
#include "app/render/track_names.h"

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace {

std::string duration_text(int64_t frames, int rate)
{
    const int64_t seconds = frames / rate;
    char text[64];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

// The files of one export: the mix (with --split-loop, its intro and its
// loop), with --stems one per track, and with --loop-points the loop's
// description.
struct ExportFiles {
    OutputFile mix;
    OutputFile loop_part;
    OutputFile stems[ZEMBROL_TRACKS];
    bool stem_wanted[ZEMBROL_TRACKS] = {};
    OutputFile loop_description;

    void discard()
    {
        discard_output_file(mix);
        discard_output_file(loop_part);
        discard_output_file(loop_description);
        for (OutputFile& stem : stems)
            discard_output_file(stem);
    }
};

}  // namespace

struct HeldFiles {
    std::unique_ptr<ExportFiles> files;
    std::vector<OutputFile*> group;  // in files: the ones written, in the order of the report
};

namespace {

// What an output's Ogg serial number is made from: its file name, or for
// standard output and other descriptors the song's.
std::string stream_name(const std::string& output_path, const std::string& song_path)
{
    int descriptor;
    const std::string& named = names_open_descriptor(output_path, descriptor) ? song_path : output_path;
    const size_t slash = named.rfind('/');
    return slash == std::string::npos ? named : named.substr(slash + 1);
}

}  // namespace

bool track_plays_a_note(zembrol_engine* engine, int track)
{
    zembrol_song_info info = {};
    info.size = sizeof info;
    if (zembrol_song_info_get(engine, &info) != ZEMBROL_OK)
        return false;
    const bool melody = track < ZEMBROL_MELODY_TRACKS;
    if (melody && info.wave_index[track] >= 100)
        return false;
    for (int i = 0; i < info.note_count[track]; ++i) {
        zembrol_note note = {};
        note.size = sizeof note;
        if (zembrol_note_get(engine, track, i, &note) != ZEMBROL_OK)
            return false;
        // A melody key beyond the eight octaves plays nothing.
        if (melody ? note.key < 96 : note.key != ZEMBROL_NO_VALUE)
            return true;
    }
    return false;
}

std::string damage_text(const std::string& song_path, uint64_t file_bytes, uint64_t expected_bytes)
{
    return song_path + " ends early: " + std::to_string(file_bytes) + " of " + std::to_string(expected_bytes) +
           " bytes";
}

std::string stem_path(const std::string& folder, const std::string& song_path, int track, AudioFormat format)
{
    const std::string part = track < 0 ? "mix" : track_name(track);
    return path_in_folder(folder, expand_output_name("{name}-" + part + ".{ext}", song_path, 0, format));
}

// Where --loop-points describes the loop: beside a file, and nowhere for
// standard output or another descriptor ("" then).
std::string loop_description_path(const RenderOptions& options, const std::string& output_path)
{
    int descriptor;
    if (!options.loop_points || output_path.empty() || names_open_descriptor(output_path, descriptor))
        return "";
    return loop_json_path(output_path);
}

std::vector<std::string> export_file_paths(const RenderOptions& options, const std::string& song_path,
                                           const std::string& output_path)
{
    std::vector<std::string> paths;
    if (!options.stems_dir.empty()) {
        for (int t = -1; t < ZEMBROL_TRACKS; ++t)
            paths.push_back(stem_path(options.stems_dir, song_path, t, options.format));
    } else if (options.split_loop) {
        paths = {split_loop_path(output_path, "intro"), split_loop_path(output_path, "loop")};
    } else {
        paths = {output_path};
    }
    if (const std::string described = loop_description_path(options, output_path); !described.empty())
        paths.push_back(described);
    return paths;
}

std::vector<std::string> export_tags(const RenderOptions& options, const std::string& song_path, int track_number)
{
    std::vector<std::string> tags = options.tags;
    const auto given = [&](const std::string& name) {
        return std::any_of(tags.begin(), tags.end(),
                           [&](const std::string& tag) { return tag.compare(0, name.size() + 1, name + "=") == 0; });
    };
    if (!given("TITLE"))
        // A file name is bytes; a title is UTF-8 text.
        tags.push_back("TITLE=" + as_utf8(expand_output_name("{name}", song_path, 0, AudioFormat::raw)));
    if (track_number > 0 && !given("TRACKNUMBER"))
        tags.push_back("TRACKNUMBER=" + std::to_string(track_number));
    return tags;
}

SongExport export_song(zembrol_engine* engine, const RenderOptions& options, const std::string& song_path,
                       const std::string& output_path, const ExportProgress& progress, OutputFile* player,
                       int track_number, const zembrol_data* data, int jobs)
{
    // Played without -o, nothing is written.
    const bool to_file = player == nullptr || options.output_given;
    SongExport report;
    if (zembrol_load_song_file(engine, song_path.c_str()) != ZEMBROL_OK) {
        report.result = failure(zembrol_engine_error(engine));
        return report;
    }
    zembrol_song_info info = {};
    info.size = sizeof info;
    zembrol_song_info_get(engine, &info);
    if (info.damaged) {
        const std::string damage = damage_text(song_path, info.file_bytes, info.expected_bytes);
        if (options.strict) {
            report.result = failure(damage + "; --strict refuses a damaged song");
            return report;
        }
        report.warning = damage + "; the rest plays as silence";
    }

    // Every count below is in frames of the export's rate: the engine
    // counts at the rate it is set to.
    if (zembrol_set_output_rate(engine, options.sample_rate) != ZEMBROL_OK) {
        report.result = failure(zembrol_engine_error(engine), FailureKind::memory);
        return report;
    }
    report.rate = options.sample_rate;
    const int64_t most = seconds_to_frames(options.max_seconds, options.sample_rate);
    if (options.format == AudioFormat::mid) {
        // The notes alone, as the engine plays them at the loop count, no
        // fade: nothing is mixed, but the song is played through, so it is
        // held to --max-seconds as an audio export is, before it starts.
        // Tracks left out of the mix are left out of the file.
        zembrol_set_loop_count(engine, options.loop_count);
        zembrol_set_fade(engine, 0);
        uint64_t length = 0;
        if (zembrol_length(engine, &length) != ZEMBROL_OK) {
            report.result = failure(zembrol_engine_error(engine));
            return report;
        }
        if (static_cast<int64_t>(length) > most) {
            report.result = failure(song_path + ": the export would last " + duration_text(static_cast<int64_t>(length), options.sample_rate) +
                                    " (h:mm:ss), longer than --max-seconds allows (" + duration_text(most, options.sample_rate) +
                                    "); raise --max-seconds to export it");
            return report;
        }
        OutputFile file;
        Result written = open_byte_output(file, output_path);
        int64_t frames = 0;
        if (written.ok) {
            const Result made = write_midi_file(
                engine, expand_output_name("{name}", song_path, 0, options.format), options.track_mask,
                [&](const uint8_t* bytes, size_t count) {
                    written = write_output_bytes(file, bytes, count);
                    return written.ok;
                },
                frames);
            if (!made.ok && written.ok)
                written = made;
        }
        if (written.ok)
            written = finish_output_file(file);
        if (!written.ok) {
            discard_output_file(file);
            report.result = written;
            return report;
        }
        report.frames = frames;
        report.files.push_back({output_path == "-" ? "standard output" : output_path, report.frames});
        report.midi = true;
        return report;
    }
    zembrol_set_track_mask(engine, options.track_mask);
    // The loop a looping player repeats: the song's exact loop, searched
    // by the engine in a state of its own before a frame is rendered here.
    SeamlessLoop loop;
    if (options.loop_points || options.split_loop) {
        // The search renders: a file that can't be made is said first.
        for (const std::string& path : export_file_paths(options, song_path, output_path))
            if (const Result usable = check_output_path(path); !usable.ok) {
                report.result = usable;
                return report;
            }
        zembrol_loop found = {};
        found.size = sizeof found;
        if (const zembrol_result searched = zembrol_find_loop(engine, static_cast<uint64_t>(most), &found);
            searched != ZEMBROL_OK) {
            report.result = failure(song_path + ": " + zembrol_engine_error(engine) +
                                        (searched == ZEMBROL_ERROR_MEMORY ? "" : "; raise --max-seconds to search further"),
                                    searched == ZEMBROL_ERROR_MEMORY ? FailureKind::memory : FailureKind::input);
            return report;
        }
        loop = {static_cast<int64_t>(found.loop_start), static_cast<int64_t>(found.loop_length)};
        report.exact_loop = found;
        if (!found.exact)
            report.loop_warning = loop_not_exact_message(song_path, found);
    }
    // Split, the export is the intro and one pass of the loop: the song
    // plays on for ever and the export stops at the loop's end. Marked, the
    // export holds the whole loop: the loop count is raised to the least
    // that reaches the loop's end.
    const bool split = options.split_loop;
    int32_t repeats = options.loop_count;
    if (options.loop_points && !split) {
        uint64_t end = 0;
        while (repeats < ZEMBROL_MAX_LOOP_COUNT && zembrol_wrap_frame(engine, repeats + 1, &end) == ZEMBROL_OK &&
               static_cast<int64_t>(end) < loop.start + loop.length)
            ++repeats;
    }
    const int64_t fade = split ? 0 : seconds_to_frames(options.fade_seconds, options.sample_rate);
    zembrol_set_loop_count(engine, split ? ZEMBROL_LOOP_FOREVER : repeats);
    zembrol_set_fade(engine, static_cast<uint64_t>(fade));
    int64_t total = loop.start + loop.length;
    if (!split) {
        uint64_t length = 0;
        if (zembrol_length(engine, &length) != ZEMBROL_OK) {
            report.result = failure(zembrol_engine_error(engine));
            return report;
        }
        total = static_cast<int64_t>(length);
    }
    if (total > most && player == nullptr) {
        report.result = failure(song_path + ": the export would last " + duration_text(total, options.sample_rate) +
                                " (h:mm:ss), longer than --max-seconds allows (" + duration_text(most, options.sample_rate) +
                                "); raise --max-seconds to export it");
        return report;
    }

    // Every file is opened before a frame is rendered: an output that can't
    // be made fails at once.
    auto files = std::make_unique<ExportFiles>();
    const bool with_stems = !options.stems_dir.empty();
    OutputSettings settings;
    settings.format = options.format;
    settings.rate = options.sample_rate;
    settings.quality = options.quality;
    settings.comments = export_tags(options, song_path, track_number);
    settings.replay_gain = options.replay_gain;
    if (options.loop_points && !options.split_loop)
        settings.loop = loop;
    const std::string mix_path = with_stems          ? stem_path(options.stems_dir, song_path, -1, options.format)
                                 : options.split_loop ? split_loop_path(output_path, "intro")
                                                      : output_path;
    settings.stream_name = stream_name(mix_path, song_path);
    settings.frames = static_cast<uint64_t>(options.split_loop ? loop.start : total);
    if (Result opened = to_file ? open_output_file(files->mix, mix_path, settings) : Result{};
        !opened.ok) {
        report.result = opened;
        return report;
    }
    if (options.split_loop) {
        OutputSettings loop_settings = settings;
        if (options.loop_points)
            loop_settings.loop = {0, loop.length};  // the whole file
        const std::string loop_path = split_loop_path(output_path, "loop");
        loop_settings.stream_name = stream_name(loop_path, song_path);
        loop_settings.frames = static_cast<uint64_t>(loop.length);
        if (Result opened = open_output_file(files->loop_part, loop_path, loop_settings); !opened.ok) {
            files->discard();
            report.result = opened;
            return report;
        }
    }
    if (with_stems) {
        OutputSettings stem_settings = settings;
        stem_settings.kind = SampleKind::stem;
        for (int t = 0; t < ZEMBROL_TRACKS; ++t) {
            files->stem_wanted[t] = (options.track_mask >> t & 1) != 0 && track_plays_a_note(engine, t);
            if (!files->stem_wanted[t])
                continue;
            const std::string path = stem_path(options.stems_dir, song_path, t, options.format);
            stem_settings.stream_name = stream_name(path, song_path);
            if (Result opened = open_output_file(files->stems[t], path, stem_settings); !opened.ok) {
                files->discard();
                report.result = opened;
                return report;
            }
        }
    }

    const std::string described = to_file ? loop_description_path(options, output_path) : "";
    if (!described.empty()) {
        if (Result opened = open_byte_output(files->loop_description, described); !opened.ok) {
            files->discard();
            report.result = opened;
            return report;
        }
    }

    // The engine plays on past the plain end for the fade, and fades, the
    // stems as the mix; it ends exactly at the length (split: the export
    // stops at the loop's end).
    std::vector<uint8_t> chunk(static_cast<size_t>(ZEMBROL_MAX_CHUNK_FRAMES) * 4);
    std::vector<float> stem_samples;
    float* track_samples[ZEMBROL_TRACKS] = {};
    if (with_stems) {
        stem_samples.resize(static_cast<size_t>(ZEMBROL_TRACKS) * 2 * ZEMBROL_MAX_CHUNK_FRAMES);
        for (int t = 0; t < ZEMBROL_TRACKS; ++t)
            if (files->stem_wanted[t])
                track_samples[t] = stem_samples.data() + static_cast<size_t>(t) * 2 * ZEMBROL_MAX_CHUNK_FRAMES;
    }
    // --normalize: a first pass meters the mix before its 16-bit conversion
    // (the engine's float frames); the export is then the engine's own
    // render at the master gain that brings it to the target, so its one
    // conversion to 16 bits is the engine's.
    const bool normalizing = options.normalize;
    // --jobs: a song on its own is rendered by several engines, each
    // seeking to segments of it; the frames come back in order, so every
    // writer, encoder and meter sees what one engine would give. Played,
    // it stays on one: the sound card sets the pace.
    const bool split_engines = jobs > 1 && data != nullptr && player == nullptr;
    const auto nullptr_split = [] { return std::unique_ptr<SplitRender, void (*)(SplitRender*)>(nullptr, nullptr); };
    LoudnessMeter reached;  // the normalized export as written
    if (normalizing) {
        LoudnessMeter meter;
        if (!open_loudness_meter(meter, false, options.sample_rate) ||
            !open_loudness_meter(reached, false, options.sample_rate)) {
            close_loudness_meter(meter);
            files->discard();
            report.result = failure("Couldn't allocate memory for the loudness meter", FailureKind::memory);
            return report;
        }
        std::vector<float> mix(static_cast<size_t>(2) * ZEMBROL_MAX_CHUNK_FRAMES);
        int measured_end = 0;
        Result started;
        const auto measuring = split_engines ? start_split_render(data, engine, song_path, jobs, SplitKind::float_mix,
                                                                  nullptr, total, started)
                                             : nullptr_split();
        for (int64_t measured = 0; !measured_end && measured < total;) {
            int frames = 0;
            const int asked = static_cast<int>(std::min<int64_t>(ZEMBROL_MAX_CHUNK_FRAMES, total - measured));
            Result rendered = started;
            if (rendered.ok && measuring)
                rendered = read_split_render(*measuring, mix.data(), nullptr, asked, &frames, &measured_end);
            else if (rendered.ok &&
                     zembrol_render_float(engine, mix.data(), asked, &frames, &measured_end) != ZEMBROL_OK)
                rendered = failure(zembrol_engine_error(engine));
            if (!rendered.ok) {
                close_loudness_meter(meter);
                close_loudness_meter(reached);
                files->discard();
                report.result = rendered;
                return report;
            }
            add_loudness_float_frames(meter, mix.data(), frames);
            measured += frames;
        }
        // A tenth of a dB under the ceiling, for the 16-bit rounding and
        // for meters that oversample otherwise.
        const NormalizeGain gain =
            normalize_gain(read_loudness(meter), options.normalize_lufs, options.true_peak - 0.1);
        close_loudness_meter(meter);
        report.normalize_limit = gain.limit;
        zembrol_set_master_gain(engine, std::min(ZEMBROL_MAX_MASTER_GAIN, std::pow(10.0, gain.db / 20.0)));
        zembrol_restart(engine);
    }

    int64_t done = 0;
    int ended = 0;
    Result written;
    Result started;
    const auto rendering =
        split_engines ? start_split_render(data, engine, song_path, jobs,
                                           with_stems ? SplitKind::mix_tracks : SplitKind::mix, files->stem_wanted,
                                           total, started)
                      : nullptr_split();
    while (!ended && done < total && written.ok) {
        int frames = 0;
        const int asked = static_cast<int>(std::min<int64_t>(ZEMBROL_MAX_CHUNK_FRAMES, total - done));
        Result rendered = started;
        if (rendered.ok && rendering) {
            rendered = read_split_render(*rendering, chunk.data(), track_samples, asked, &frames, &ended);
        } else if (rendered.ok) {
            const zembrol_result result =
                with_stems ? zembrol_render_tracks(engine, chunk.data(), track_samples, asked, &frames, &ended)
                           : zembrol_render(engine, chunk.data(), asked, &frames, &ended);
            if (result != ZEMBROL_OK)
                rendered = failure(zembrol_engine_error(engine),
                                   result == ZEMBROL_ERROR_MEMORY ? FailureKind::memory : FailureKind::input);
        }
        if (!rendered.ok) {
            close_loudness_meter(reached);
            if (player != nullptr)
                discard_output_file(*player);
            files->discard();
            report.result = rendered;
            return report;
        }
        if (normalizing)
            add_loudness_frames(reached, chunk.data(), frames);
        // Split, the frames from the first wrap on go to the loop's file.
        const int intro_frames =
            options.split_loop ? static_cast<int>(std::clamp<int64_t>(loop.start - done, 0, frames)) : frames;
        if (player != nullptr)
            written = write_mix_frames(*player, chunk.data(), frames);
        if (written.ok && to_file)
            written = write_mix_frames(files->mix, chunk.data(), intro_frames);
        if (written.ok && intro_frames < frames)
            written = write_mix_frames(files->loop_part, chunk.data() + 4 * static_cast<size_t>(intro_frames),
                                       frames - intro_frames);
        for (int t = 0; t < ZEMBROL_TRACKS && written.ok; ++t)
            if (files->stem_wanted[t])
                written = write_stem_frames(files->stems[t], track_samples[t], frames);
        done += frames;
        if (progress)
            progress(done, total);
    }
    if (normalizing) {
        report.normalize_note = normalize_report(song_path, read_loudness(reached), options.normalize_lufs,
                                                 options.true_peak, report.normalize_limit);
        close_loudness_meter(reached);
    }
    if (written.ok && player != nullptr)
        written = seal_output_file(*player);  // what is queued plays out
    if (!written.ok) {
        if (player != nullptr)
            discard_output_file(*player);
        files->discard();
        report.result = written;
        return report;
    }

    // The files appear together or not at all: each is completed in its
    // temporary place first, then all are moved in one go.
    std::vector<OutputFile*> group;
    for (int t = 0; t < ZEMBROL_TRACKS; ++t) {
        if (!files->stem_wanted[t])
            continue;
        if (files->stems[t].clipped > 0)
            report.clipped_stems += (report.clipped_stems.empty() ? "" : " ") + track_name(t);
        group.push_back(&files->stems[t]);
    }
    if (to_file)
        group.push_back(&files->mix);
    if (options.split_loop)
        group.push_back(&files->loop_part);
    if (!described.empty()) {
        const auto name = [](const std::string& path) { return std::filesystem::path(path).filename().string(); };
        LoopFiles described_files{name(output_path), ""};
        if (options.split_loop)
            described_files = {name(split_loop_path(output_path, "loop")), name(split_loop_path(output_path, "intro"))};
        const std::string text = loop_json(report.exact_loop, described_files).dump(2) + "\n";
        if (Result json = write_output_bytes(files->loop_description,
                                                   reinterpret_cast<const uint8_t*>(text.data()), text.size());
            !json.ok) {
            files->discard();
            report.result = json;
            return report;
        }
        group.push_back(&files->loop_description);
    }
    for (const OutputFile* file : group) {
        if (file == &files->loop_description)
            continue;  // said apart: "Wrote the loop to PATH"
        report.files.push_back({file == &files->mix && output_path == "-" && !with_stems ? "standard output"
                                                                                      : file->shown_path,
                                static_cast<int64_t>(file->frames)});
    }
    report.frames = done;
    report.loop = options.loop_points && !options.split_loop ? loop : SeamlessLoop{};
    report.loops_played = repeats;
    if (repeats > options.loop_count)
        report.loop_note = song_path + ": played with --loops " + std::to_string(repeats) +
                           " so that the file holds the whole loop";
    report.loop_json_path = described;
    if (options.album) {
        // The album's tags are known only once every song is measured:
        // sealed then, with the rest of the batch.
        report.held = std::shared_ptr<HeldFiles>(new HeldFiles{std::move(files), group}, [](HeldFiles* held) {
            held->files->discard();
            delete held;
        });
        return report;
    }
    for (OutputFile* file : group) {
        if (Result sealed = seal_output_file(*file); !sealed.ok) {
            files->discard();
            report.result = sealed;
            return report;
        }
    }
    if (Result committed = commit_output_files(group); !committed.ok) {
        report.result = committed;
        return report;
    }
    return report;
}

Result finish_album(std::vector<SongExport>& songs, size_t jobs, Loudness& album)
{
    std::vector<OutputFile*> batch;
    std::vector<const LoudnessMeter*> meters;
    for (const SongExport& song : songs)
        for (OutputFile* file : song.held->group) {
            batch.push_back(file);
            if (file->settings.replay_gain) {
                if (!measure_decoded_peak(*file))
                    return failure("Couldn't measure the peak of " + file->shown_path + " as encoded");
                meters.push_back(&file->meter);
            }
        }
    album = read_album_loudness(meters);
    const std::vector<std::string> tags = replay_gain_tags(album, "ALBUM");
    for (OutputFile* file : batch)
        if (file->settings.replay_gain)
            file->settings.comments.insert(file->settings.comments.end(), tags.begin(), tags.end());

    // Ogg and MP3 are encoded at the seal: on as many threads as rendered.
    std::atomic<size_t> next{0};
    std::mutex lock;
    Result failed;
    const auto seal_files = [&] {
        for (size_t i; (i = next++) < batch.size();)
            if (Result sealed = seal_output_file(*batch[i]); !sealed.ok) {
                std::lock_guard<std::mutex> hold(lock);
                if (failed.ok)
                    failed = sealed;
            }
    };
    std::vector<std::thread> workers;
    for (size_t j = 1; j < std::min(jobs, batch.size()); ++j)
        workers.emplace_back(seal_files);
    seal_files();
    for (std::thread& worker : workers)
        worker.join();
    if (!failed.ok) {
        for (OutputFile* file : batch)
            discard_output_file(*file);
        return failed;
    }
    if (Result committed = commit_output_files(batch); !committed.ok)
        return committed;
    return {};
}
