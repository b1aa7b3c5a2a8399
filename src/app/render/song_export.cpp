#include "app/render/song_export.h"

#include "app/render/export_length.h"
#include "app/render/loop_report.h"
#include "app/render/loudness.h"
#include "app/render/midi_file.h"
#include "app/render/output_file.h"
#include "app/render/render_loop.h"
#include "app/render/song_limits.h"
#include "app/render/song_info.h"
#include "app/render/track_names.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// --normalize holds the true peak a tenth of a dB under the ceiling, for
// the 16-bit rounding and for meters that oversample otherwise.
constexpr double normalize_peak_margin_db = 0.1;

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
    std::string mix_path;          // empty: the mix goes to no file (--play without -o)
    std::string description_path;  // --loop-points: OUT.loop.json; empty: none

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

// The song, read into the engine at the plan's rate; a damaged one is a
// warning, or with --strict the failure.
Result load_song(zembrol_engine* engine, const ExportPlan& plan, const SongPlan& song, SongExport& report)
{
    if (zembrol_load_song_file(engine, song.song_path.c_str()) != ZEMBROL_OK)
        return failure(zembrol_engine_error(engine));
    zembrol_song_info info = {};
    info.size = sizeof info;
    zembrol_song_info_get(engine, &info);
    if (info.damaged) {
        const std::string damage = damage_text(song.song_path, info.file_bytes, info.expected_bytes);
        if (plan.strict)
            return failure(damage + "; --strict refuses a damaged song");
        report.warnings.push_back(damage + "; the rest plays as silence");
    }
    // Every count below is in frames of the export's rate: the engine
    // counts at the rate it is set to.
    if (zembrol_set_output_rate(engine, plan.engine.rate) != ZEMBROL_OK)
        return failure(zembrol_engine_error(engine), FailureKind::memory);
    report.rate = plan.engine.rate;
    return {};
}

// --max-seconds, said before a frame is rendered.
Result within_longest(const SongPlan& song, int64_t frames, const EngineSettings& engine)
{
    if (frames <= engine.most_frames)
        return {};
    return failure(song.song_path + ": the export would last " + duration_text(frames, engine.rate) +
                   " (h:mm:ss), longer than --max-seconds allows (" + duration_text(engine.most_frames, engine.rate) +
                   "); raise --max-seconds to export it");
}

// -f mid: the notes alone, as the engine plays them at the loop count, no
// fade. Nothing is mixed, but the song is played through, so it is held to
// --max-seconds as an audio export is, before it starts. Tracks left out of
// the mix are left out of the file.
Result export_midi(zembrol_engine* engine, const ExportPlan& plan, const SongPlan& song, SongExport& report)
{
    zembrol_set_loop_count(engine, plan.engine.loop_count);
    zembrol_set_fade(engine, 0);
    uint64_t length = 0;
    if (zembrol_length(engine, &length) != ZEMBROL_OK)
        return failure(zembrol_engine_error(engine));
    if (const Result fits = within_longest(song, static_cast<int64_t>(length), plan.engine); !fits.ok)
        return fits;
    const std::string& path = song.outputs.front().path;
    OutputFile file;
    Result written = open_byte_output(file, path);
    int64_t frames = 0;
    if (written.ok) {
        const Result made = write_midi_file(
            engine, expand_output_name("{name}", song.song_path, 0, plan.format), plan.engine.track_mask,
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
        return written;
    }
    report.frames = frames;
    report.files.push_back({path == "-" ? "standard output" : path, frames});
    report.midi = true;
    return {};
}

// The loop a looping player repeats: the song's exact loop, searched by
// the engine in a state of its own before a frame is rendered here.
Result search_loop(zembrol_engine* engine, const ExportPlan& plan, const SongPlan& song, SongExport& report,
                   SeamlessLoop& loop)
{
    // The search renders: a file that can't be made is said first.
    for (const std::string& path : planned_paths(song))
        if (const Result usable = check_output_path(path); !usable.ok)
            return usable;
    zembrol_loop found = {};
    found.size = sizeof found;
    const zembrol_result searched = zembrol_find_loop(engine, static_cast<uint64_t>(plan.engine.most_frames), &found);
    if (searched == ZEMBROL_ERROR_MEMORY)
        return failure(song.song_path + ": " + zembrol_engine_error(engine), FailureKind::memory);
    if (searched != ZEMBROL_OK)
        return failure(song.song_path + ": " + zembrol_engine_error(engine) + "; raise --max-seconds to search further");
    loop = {static_cast<int64_t>(found.loop_start), static_cast<int64_t>(found.loop_length)};
    report.exact_loop = found;
    if (!found.exact)
        report.warnings.push_back(loop_not_exact_message(song.song_path, found));
    return {};
}

// Split, the export is the intro and one pass of the loop: the song plays
// on for ever and the export stops at the loop's end. Marked, the export
// holds the whole loop: the loop count is raised to the least that reaches
// the loop's end. The engine plays on past the plain end for the fade.
Result set_song_length(zembrol_engine* engine, const ExportPlan& plan, const SongPlan& song, const SeamlessLoop& loop,
                       SongExport& report, int64_t& total)
{
    int32_t repeats = plan.engine.loop_count;
    if (plan.loop_points && !plan.split_loop) {
        uint64_t end = 0;
        while (repeats < ZEMBROL_MAX_LOOP_COUNT && zembrol_wrap_frame(engine, repeats + 1, &end) == ZEMBROL_OK &&
               static_cast<int64_t>(end) < loop.start + loop.length)
            ++repeats;
    }
    zembrol_set_loop_count(engine, plan.split_loop ? ZEMBROL_LOOP_FOREVER : repeats);
    zembrol_set_fade(engine, static_cast<uint64_t>(plan.engine.fade_frames));
    total = loop.start + loop.length;
    if (!plan.split_loop) {
        uint64_t length = 0;
        if (zembrol_length(engine, &length) != ZEMBROL_OK)
            return failure(zembrol_engine_error(engine));
        total = static_cast<int64_t>(length);
    }
    if (repeats > plan.engine.loop_count)
        report.warnings.push_back(song.song_path + ": played with --loops " + std::to_string(repeats) +
                                  " so that the file holds the whole loop");
    // Played, the sound card sets the pace and Ctrl-C the end.
    return plan.kind == RunKind::play ? success() : within_longest(song, total, plan.engine);
}

// What every audio file of the song is made with.
OutputSettings audio_settings(const ExportPlan& plan, const SongPlan& song)
{
    OutputSettings settings;
    settings.format = plan.format;
    settings.rate = plan.engine.rate;
    settings.quality = plan.quality;
    settings.comments = song.tags;
    settings.replay_gain = plan.replay_gain;
    return settings;
}

// The settings of one planned output: its kind of samples, the loop it
// marks and the frames it will hold.
OutputSettings output_settings(const ExportPlan& plan, const SongPlan& song, const PlannedOutput& output,
                               const SeamlessLoop& loop, int64_t total)
{
    OutputSettings settings = audio_settings(plan, song);
    settings.stream_name = stream_name(output.path, song.song_path);
    switch (output.role) {
    case OutputRole::mix:
        if (plan.loop_points)
            settings.loop = loop;
        settings.frames = static_cast<uint64_t>(total);
        break;
    case OutputRole::intro: settings.frames = static_cast<uint64_t>(loop.start); break;
    case OutputRole::loop:
        if (plan.loop_points)
            settings.loop = {0, loop.length};  // the whole file
        settings.frames = static_cast<uint64_t>(loop.length);
        break;
    case OutputRole::stem:
        settings.kind = SampleKind::stem;
        if (plan.loop_points)
            settings.loop = loop;
        settings.frames = static_cast<uint64_t>(total);
        break;
    default: break;
    }
    return settings;
}

// Every file is opened before a frame is rendered: an output that can't be
// made fails at once. A stem is made only for a heard track that plays.
Result open_export_files(zembrol_engine* engine, const ExportPlan& plan, const SongPlan& song,
                         const SeamlessLoop& loop, int64_t total, ExportFiles& files)
{
    for (const PlannedOutput& output : song.outputs) {
        Result opened;
        switch (output.role) {
        case OutputRole::mix:
        case OutputRole::intro:
            opened = open_output_file(files.mix, output.path, output_settings(plan, song, output, loop, total));
            files.mix_path = output.path;
            break;
        case OutputRole::loop:
            opened = open_output_file(files.loop_part, output.path, output_settings(plan, song, output, loop, total));
            break;
        case OutputRole::stem:
            files.stem_wanted[output.track] =
                (plan.engine.track_mask >> output.track & 1) != 0 && track_plays_a_note(engine, output.track);
            if (files.stem_wanted[output.track])
                opened = open_output_file(files.stems[output.track], output.path,
                                          output_settings(plan, song, output, loop, total));
            break;
        case OutputRole::loop_description:
            opened = open_byte_output(files.loop_description, output.path);
            files.description_path = output.path;
            break;
        case OutputRole::midi:
        case OutputRole::device: break;
        }
        if (!opened.ok) {
            files.discard();
            return opened;
        }
    }
    return {};
}

// --normalize: a first pass meters the mix before its 16-bit conversion
// (the engine's float frames); the export is then the engine's own render
// at the master gain that brings it to the target, so its one conversion to
// 16 bits is the engine's.
Result set_normalize_gain(const FrameSource& song_frames, const ExportPlan& plan, int64_t total,
                          NormalizeOutcome& normalize)
{
    LoudnessMeter meter;
    if (!open_loudness_meter(meter, false, plan.engine.rate))
        return failure("Couldn't allocate memory for the loudness meter", FailureKind::memory);
    FrameSource measured = song_frames;
    measured.kind = FrameKind::float_mix;
    const Result rendered = render_frames(measured, total, &meter, [](const FramePiece&) { return success(); });
    const Loudness loudness = read_loudness(meter);
    close_loudness_meter(meter);
    if (!rendered.ok)
        return rendered;
    const NormalizeGain gain = normalize_gain(loudness, plan.normalize.target_lufs,
                                              plan.normalize.ceiling_dbtp - normalize_peak_margin_db);
    normalize.limit = gain.limit;
    zembrol_set_master_gain(song_frames.engine, std::min(ZEMBROL_MAX_MASTER_GAIN, std::pow(10.0, gain.db / 20.0)));
    zembrol_restart(song_frames.engine);
    return {};
}

// The export's pass: each piece to the player, the mix (split: the frames
// from the loop's start on to the loop's file) and the stems.
Result write_song_frames(const FrameSource& song_frames, const ExportPlan& plan, const SeamlessLoop& loop,
                         int64_t total, ExportFiles& files, OutputFile* player, const ExportProgress& progress,
                         LoudnessMeter* reached, int64_t& done)
{
    const PushFrames push = [&](const FramePiece& piece) -> Result {
        const int frames = piece.frames;
        const int intro_frames =
            plan.split_loop ? static_cast<int>(std::clamp<int64_t>(loop.start - piece.at, 0, frames)) : frames;
        Result written;
        if (player != nullptr)
            written = write_mix_frames(*player, piece.mix, frames);
        if (written.ok && !files.mix_path.empty())
            written = write_mix_frames(files.mix, piece.mix, intro_frames);
        if (written.ok && intro_frames < frames)
            written = write_mix_frames(files.loop_part, piece.mix + 4 * static_cast<size_t>(intro_frames),
                                       frames - intro_frames);
        for (int t = 0; t < ZEMBROL_TRACKS && written.ok; ++t)
            if (files.stem_wanted[t])
                written = write_stem_frames(files.stems[t], piece.tracks[t], frames);
        done = piece.at + frames;
        if (progress)
            progress(done, total);
        return written;
    };
    Result rendered = render_frames(song_frames, total, reached, push);
    if (rendered.ok && player != nullptr)
        rendered = seal_output_file(*player);  // what is queued plays out
    if (!rendered.ok) {
        if (player != nullptr)
            discard_output_file(*player);
        files.discard();
    }
    return rendered;
}

// The files in the order they are reported, and moved into place together:
// the stems that were made, then the mix (or intro and loop), then the
// loop's description. The FLAC stems that clipped are said.
std::vector<OutputFile*> export_group(ExportFiles& files, const SongPlan& song, SongExport& report)
{
    std::vector<OutputFile*> group;
    std::string clipped;
    for (int t = 0; t < ZEMBROL_TRACKS; ++t) {
        if (!files.stem_wanted[t])
            continue;
        if (files.stems[t].clipped > 0)
            clipped += (clipped.empty() ? "" : " ") + track_name(t);
        group.push_back(&files.stems[t]);
    }
    if (!clipped.empty())
        report.warnings.push_back(song.song_path + ": stems " + clipped +
                                  " alone passed 16-bit full scale and were clipped; they no longer add up to the "
                                  "mix exactly (WAV, AIFF and raw stems keep every value)");
    if (!files.mix_path.empty())
        group.push_back(&files.mix);
    for (const PlannedOutput& output : song.outputs)
        if (output.role == OutputRole::loop)
            group.push_back(&files.loop_part);
    if (!files.description_path.empty())
        group.push_back(&files.loop_description);
    return group;
}

// OUT.loop.json, naming the files beside it that hold the loop.
Result describe_loop(ExportFiles& files, const ExportPlan& plan, const SongPlan& song, const zembrol_loop& exact)
{
    const auto name = [](const std::string& path) { return std::filesystem::path(path).filename().string(); };
    LoopFiles described{name(song.output_path), ""};
    if (plan.split_loop)
        described = {name(split_loop_path(song.output_path, "loop")), name(split_loop_path(song.output_path, "intro"))};
    const std::string text = loop_json(exact, described).dump(2) + "\n";
    const Result written =
        write_output_bytes(files.loop_description, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (!written.ok)
        files.discard();
    return written;
}

// The files appear together or not at all: each is completed in its
// temporary place first, then all are moved in one go. With --album they
// wait, unsealed, for the batch.
Result deliver_files(std::unique_ptr<ExportFiles> files, const ExportPlan& plan, const SongPlan& song,
                     SongExport& report)
{
    const std::vector<OutputFile*> group = export_group(*files, song, report);
    if (!files->description_path.empty()) {
        if (const Result described = describe_loop(*files, plan, song, report.exact_loop); !described.ok)
            return described;
        report.loop_json_path = files->description_path;
    }
    for (const OutputFile* file : group) {
        if (file == &files->loop_description)
            continue;  // said apart: "Wrote the loop to PATH"
        const bool standard_output = file == &files->mix && files->mix_path == "-";
        report.files.push_back({standard_output ? "standard output" : file->shown_path,
                                static_cast<int64_t>(file->frames)});
    }
    if (plan.album) {
        // The album's tags are known only once every song is measured:
        // sealed then, with the rest of the batch.
        report.held = std::shared_ptr<HeldFiles>(new HeldFiles{std::move(files), group}, [](HeldFiles* held) {
            held->files->discard();
            delete held;
        });
        return {};
    }
    for (OutputFile* file : group) {
        if (const Result sealed = seal_output_file(*file); !sealed.ok) {
            files->discard();
            return sealed;
        }
    }
    return commit_output_files(group);
}

// The audio export, from the settled length to the files in place.
Result export_audio(zembrol_engine* engine, const ExportPlan& plan, const SongPlan& song,
                    const ExportProgress& progress, OutputFile* player, const FrameSource& song_frames,
                    SongExport& report)
{
    zembrol_set_track_mask(engine, plan.engine.track_mask);
    SeamlessLoop loop;
    if (plan.loop_points || plan.split_loop)
        if (const Result searched = search_loop(engine, plan, song, report, loop); !searched.ok)
            return searched;
    int64_t total = 0;
    if (const Result length = set_song_length(engine, plan, song, loop, report, total); !length.ok)
        return length;
    auto files = std::make_unique<ExportFiles>();
    if (const Result opened = open_export_files(engine, plan, song, loop, total, *files); !opened.ok)
        return opened;
    FrameSource frames = song_frames;
    const bool with_stems = std::any_of(song.outputs.begin(), song.outputs.end(),
                                        [](const PlannedOutput& output) { return output.role == OutputRole::stem; });
    frames.kind = with_stems ? FrameKind::mix_tracks : FrameKind::mix;
    frames.tracks_wanted = files->stem_wanted;
    LoudnessMeter reached;  // the normalized export as written
    if (plan.normalize.on) {
        Result measured = open_loudness_meter(reached, false, plan.engine.rate)
                              ? set_normalize_gain(frames, plan, total, report.normalize)
                              : failure("Couldn't allocate memory for the loudness meter", FailureKind::memory);
        if (!measured.ok) {
            close_loudness_meter(reached);
            files->discard();
            return measured;
        }
    }
    int64_t done = 0;
    const Result written = write_song_frames(frames, plan, loop, total, *files, player, progress,
                                             plan.normalize.on ? &reached : nullptr, done);
    if (plan.normalize.on) {
        report.normalize.done = true;
        report.normalize.reached = read_loudness(reached);
        close_loudness_meter(reached);
    }
    if (!written.ok)
        return written;
    report.frames = done;
    report.loop = plan.loop_points && !plan.split_loop ? loop : SeamlessLoop{};
    return deliver_files(std::move(files), plan, song, report);
}

}  // namespace

bool track_plays_a_note(zembrol_engine* engine, int track)
{
    zembrol_song_info info = {};
    info.size = sizeof info;
    if (zembrol_song_info_get(engine, &info) != ZEMBROL_OK)
        return false;
    const bool melody = track < ZEMBROL_MELODY_TRACKS;
    if (melody && info.wave_index[track] >= melody_waveforms)
        return false;
    for (int i = 0; i < info.note_count[track]; ++i) {
        zembrol_note note = {};
        note.size = sizeof note;
        if (zembrol_note_get(engine, track, i, &note) != ZEMBROL_OK)
            return false;
        if (melody ? note.key < melody_keys : note.key != ZEMBROL_NO_VALUE)
            return true;
    }
    return false;
}

std::string damage_text(const std::string& song_path, uint64_t file_bytes, uint64_t expected_bytes)
{
    return song_path + " ends early: " + std::to_string(file_bytes) + " of " + std::to_string(expected_bytes) +
           " bytes";
}

SongExport export_song(zembrol_engine* engine, const ExportPlan& plan, const SongPlan& song,
                       const ExportProgress& progress, OutputFile* player, const zembrol_data* data, int jobs)
{
    SongExport report;
    report.result = load_song(engine, plan, song, report);
    if (!report.result.ok)
        return report;
    if (plan.format == AudioFormat::mid && !song.outputs.empty() && song.outputs.front().role == OutputRole::midi) {
        report.result = export_midi(engine, plan, song, report);
        return report;
    }
    // Played, the song stays on one engine: the sound card sets the pace.
    FrameSource frames;
    frames.engine = engine;
    frames.data = data;
    frames.song_path = &song.song_path;
    frames.jobs = player == nullptr ? jobs : 1;
    report.result = export_audio(engine, plan, song, progress, player, frames, report);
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
