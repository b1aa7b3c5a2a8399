#include "app/render/song_export.h"

#include "app/render/export_length.h"
#include "app/render/loop_report.h"
#include "app/render/loudness.h"
#include "app/render/midi_file.h"
#include "app/render/output_file.h"
#include "app/render/track_names.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace {

std::string duration_text(int64_t frames)
{
    const int64_t seconds = frames / ZEMBROL_SAMPLE_RATE;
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

// The tracks given summed, times scale, into mix (interleaved stereo).
void sum_tracks(float* const tracks[ZEMBROL_TRACKS], int frames, double scale, float* mix)
{
    for (size_t i = 0; i < 2 * static_cast<size_t>(frames); ++i) {
        double sum = 0.0;
        for (int t = 0; t < ZEMBROL_TRACKS; ++t)
            if (tracks[t] != nullptr)
                sum += tracks[t][i];
        mix[i] = static_cast<float>(sum * scale);
    }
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
    return folder + "/" + expand_output_name("{name}-" + part + ".{ext}", song_path, 0, format);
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
        tags.push_back("TITLE=" + expand_output_name("{name}", song_path, 0, AudioFormat::raw));
    if (track_number > 0 && !given("TRACKNUMBER"))
        tags.push_back("TRACKNUMBER=" + std::to_string(track_number));
    return tags;
}

SongExport export_song(zembrol_engine* engine, const RenderOptions& options, const std::string& song_path,
                       const std::string& output_path, const ExportProgress& progress, OutputFile* player,
                       int track_number)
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

    const int64_t most = seconds_to_frames(options.max_seconds);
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
            report.result = failure(song_path + ": the export would last " + duration_text(static_cast<int64_t>(length)) +
                                    " (h:mm:ss), longer than --max-seconds allows (" + duration_text(most) +
                                    "); raise --max-seconds to export it");
            return report;
        }
        OutputFile file;
        OutputResult written = open_byte_output(file, output_path);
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
                written = {false, made.message};
        }
        if (written.ok)
            written = finish_output_file(file);
        if (!written.ok) {
            discard_output_file(file);
            report.result = failure(written.message);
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
    const int64_t fade = split ? 0 : seconds_to_frames(options.fade_seconds);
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
        report.result = failure(song_path + ": the export would last " + duration_text(total) +
                                " (h:mm:ss), longer than --max-seconds allows (" + duration_text(most) +
                                "); raise --max-seconds to export it");
        return report;
    }

    // Every file is opened before a frame is rendered: an output that can't
    // be made fails at once.
    auto files = std::make_unique<ExportFiles>();
    const bool with_stems = !options.stems_dir.empty();
    OutputSettings settings;
    settings.format = options.format;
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
    if (OutputResult opened = to_file ? open_output_file(files->mix, mix_path, settings) : OutputResult{};
        !opened.ok) {
        report.result = failure(opened.message);
        return report;
    }
    if (options.split_loop) {
        OutputSettings loop_settings = settings;
        if (options.loop_points)
            loop_settings.loop = {0, loop.length};  // the whole file
        const std::string loop_path = split_loop_path(output_path, "loop");
        loop_settings.stream_name = stream_name(loop_path, song_path);
        loop_settings.frames = static_cast<uint64_t>(loop.length);
        if (OutputResult opened = open_output_file(files->loop_part, loop_path, loop_settings); !opened.ok) {
            files->discard();
            report.result = failure(opened.message);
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
            if (OutputResult opened = open_output_file(files->stems[t], path, stem_settings); !opened.ok) {
                files->discard();
                report.result = failure(opened.message);
                return report;
            }
        }
    }

    const std::string described = to_file ? loop_description_path(options, output_path) : "";
    if (!described.empty()) {
        if (OutputResult opened = open_byte_output(files->loop_description, described); !opened.ok) {
            files->discard();
            report.result = failure(opened.message);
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
    // --normalize: the heard tracks summed are the mix before its 16-bit
    // conversion. A first pass measures it; the export then scales it.
    const bool normalizing = options.normalize;
    double gain = 1.0;
    std::vector<float> mix;
    if (normalizing) {
        stem_samples.resize(static_cast<size_t>(ZEMBROL_TRACKS) * 2 * ZEMBROL_MAX_CHUNK_FRAMES);
        mix.resize(static_cast<size_t>(2) * ZEMBROL_MAX_CHUNK_FRAMES);
        for (int t = 0; t < ZEMBROL_TRACKS; ++t)
            if ((options.track_mask >> t & 1) != 0)
                track_samples[t] = stem_samples.data() + static_cast<size_t>(t) * 2 * ZEMBROL_MAX_CHUNK_FRAMES;
        LoudnessMeter meter;
        if (!open_loudness_meter(meter)) {
            files->discard();
            report.result = failure("Couldn't allocate memory for the loudness meter", FailureKind::memory);
            return report;
        }
        int measured_end = 0;
        for (int64_t measured = 0; !measured_end && measured < total;) {
            int frames = 0;
            const int asked = static_cast<int>(std::min<int64_t>(ZEMBROL_MAX_CHUNK_FRAMES, total - measured));
            if (zembrol_render_tracks(engine, nullptr, track_samples, asked, &frames, &measured_end) != ZEMBROL_OK) {
                close_loudness_meter(meter);
                files->discard();
                report.result = failure(zembrol_engine_error(engine));
                return report;
            }
            sum_tracks(track_samples, frames, 1.0, mix.data());
            add_loudness_float_frames(meter, mix.data(), frames);
            measured += frames;
        }
        // A tenth of a dB under the ceiling, for the 16-bit rounding and
        // for meters that oversample otherwise.
        gain = std::pow(10.0,
                        normalize_gain_db(read_loudness(meter), options.normalize_lufs, options.true_peak - 0.1) / 20.0);
        close_loudness_meter(meter);
        zembrol_restart(engine);
    }

    int64_t done = 0;
    int ended = 0;
    OutputResult written;
    while (!ended && done < total && written.ok) {
        int frames = 0;
        const int asked = static_cast<int>(std::min<int64_t>(ZEMBROL_MAX_CHUNK_FRAMES, total - done));
        const zembrol_result rendered =
            with_stems || normalizing ? zembrol_render_tracks(engine, chunk.data(), track_samples, asked, &frames, &ended)
                       : zembrol_render(engine, chunk.data(), asked, &frames, &ended);
        if (rendered != ZEMBROL_OK) {
            if (player != nullptr)
                discard_output_file(*player);
            files->discard();
            report.result = failure(zembrol_engine_error(engine),
                                    rendered == ZEMBROL_ERROR_MEMORY ? FailureKind::memory : FailureKind::input);
            return report;
        }
        if (normalizing) {
            // Scaled, then rounded to 16 bits as the engine's own mix is.
            sum_tracks(track_samples, frames, gain * 32768.0, mix.data());
            for (size_t i = 0; i < 2 * static_cast<size_t>(frames); ++i) {
                const long value = std::clamp<long>(std::lround(mix[i]), -32768, 32767);
                chunk[2 * i] = static_cast<uint8_t>(value & 0xFF);
                chunk[2 * i + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
            }
        }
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
    if (written.ok && player != nullptr)
        written = seal_output_file(*player);  // what is queued plays out
    if (!written.ok) {
        if (player != nullptr)
            discard_output_file(*player);
        files->discard();
        report.result = failure(written.message);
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
        const std::string text = loop_json(report.exact_loop).dump(2) + "\n";
        if (OutputResult json = write_output_bytes(files->loop_description,
                                                   reinterpret_cast<const uint8_t*>(text.data()), text.size());
            !json.ok) {
            files->discard();
            report.result = failure(json.message);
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
        if (OutputResult sealed = seal_output_file(*file); !sealed.ok) {
            files->discard();
            report.result = failure(sealed.message);
            return report;
        }
    }
    if (OutputResult committed = commit_output_files(group); !committed.ok) {
        report.result = failure(committed.message);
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
            if (file->settings.replay_gain)
                meters.push_back(&file->meter);
        }
    album = read_album_loudness(meters);
    const std::vector<std::string> tags = replay_gain_tags(album, "ALBUM");
    for (OutputFile* file : batch)
        if (file->settings.replay_gain)
            file->settings.comments.insert(file->settings.comments.end(), tags.begin(), tags.end());

    // Ogg and MP3 are encoded at the seal: on as many threads as rendered.
    std::atomic<size_t> next{0};
    std::mutex lock;
    OutputResult failed;
    const auto seal_files = [&] {
        for (size_t i; (i = next++) < batch.size();)
            if (OutputResult sealed = seal_output_file(*batch[i]); !sealed.ok) {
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
        return failure(failed.message);
    }
    if (OutputResult committed = commit_output_files(batch); !committed.ok)
        return failure(committed.message);
    return {};
}
