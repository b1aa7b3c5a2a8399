#include "app/render/song_export.h"

#include "app/render/export_length.h"
#include "app/render/loop_report.h"
#include "app/render/midi_file.h"
#include "app/render/output_file.h"
#include "app/render/track_names.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

std::string duration_text(int64_t frames)
{
    const int64_t seconds = frames / output_rate;
    char text[64];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

// The files of one export: the mix (with --split-loop, its intro and its
// loop), and with --stems one per track.
struct ExportFiles {
    OutputFile mix;
    OutputFile loop_part;
    OutputFile stems[track_count];
    bool stem_wanted[track_count] = {};

    void discard()
    {
        discard_output_file(mix);
        discard_output_file(loop_part);
        for (OutputFile& stem : stems)
            discard_output_file(stem);
    }
};

}  // namespace

bool track_plays_a_note(const Track& track, int track_index)
{
    const bool melody = track_index < melody_track_count;
    if (melody && track.wave_index >= 100)
        return false;
    for (const Note* note = track.first_note; note != nullptr; note = note->next)
        if (melody ? note->key < octave_count * 12 : note->key != no_value)
            return true;
    return false;
}

std::string stem_path(const std::string& folder, const std::string& song_path, int track, AudioFormat format)
{
    const std::string part = track < 0 ? "mix" : track_name(track);
    return folder + "/" + expand_output_name("{name}-" + part + ".{ext}", song_path, 0, format);
}

SongExport export_song(Engine& engine, const InstrumentData& data, const RenderOptions& options,
                       const std::string& song_path, const std::string& output_path,
                       const ExportProgress& progress)
{
    SongExport report;
    if (Result loaded = load_song(engine, data, song_path.c_str()); !loaded.ok) {
        report.result = loaded;
        return report;
    }
    engine.track_mask = options.track_mask;

    const Song& song = engine.song;
    if (options.format == AudioFormat::mid) {
        // The notes alone: nothing is rendered. Tracks left out of the mix
        // are left out of the file.
        MidiSource source = midi_source(song, expand_output_name("{name}", song_path, 0, options.format));
        for (int t = 0; t < track_count; ++t)
            if ((options.track_mask >> t & 1) == 0)
                source.tracks[t].notes.clear();
        const std::string path = output_path == "-" ? "-" : output_path;
        if (Result written = write_whole_file(path, midi_file_bytes(source, options.loop_count)); !written.ok) {
            report.result = written;
            return report;
        }
        report.frames = plain_export_frames(song.step_ms, song.loop_start, song.loop_end, options.loop_count);
        report.files.push_back({output_path == "-" ? "standard output" : output_path, report.frames});
        report.midi = true;
        return report;
    }
    const int64_t most = seconds_to_frames(options.max_seconds);
    // The loop a looping player repeats: the song's exact loop, searched
    // in an engine of its own before this one renders a frame.
    SeamlessLoop loop;
    if (options.loop_points || options.split_loop) {
        FoundLoop found;
        if (const Result searched = find_loop(engine, most, found); !searched.ok) {
            report.result = failure(song_path + ": " + searched.message +
                                    (searched.kind == FailureKind::memory ? "" : "; raise --max-seconds to search further"));
            return report;
        }
        loop = {found.start, found.length};
        report.exact_loop = found;
        if (!found.exact)
            report.loop_warning = loop_not_exact_message(song_path, found);
    }
    // Split, the export is the intro and one pass of the loop, played on
    // past the song's own end where the loop needs it. Marked, the export
    // holds the whole loop: the loop count is raised to the least that
    // reaches the loop's end.
    int32_t repeats = options.loop_count;
    if (options.loop_points && !options.split_loop)
        while (repeats < 0x7FFFFFFE &&
               plain_export_frames(song.step_ms, song.loop_start, song.loop_end, repeats) < loop.start + loop.length)
            ++repeats;
    const bool split = options.split_loop;
    const int64_t plain =
        split ? loop.start + loop.length : plain_export_frames(song.step_ms, song.loop_start, song.loop_end, repeats);
    const int64_t fade = split ? 0 : seconds_to_frames(options.fade_seconds);
    const int64_t total = plain + fade;
    if (total > most) {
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
    if (options.loop_points && !options.split_loop)
        settings.loop = loop;
    const std::string mix_path = with_stems          ? stem_path(options.stems_dir, song_path, -1, options.format)
                                 : options.split_loop ? split_loop_path(output_path, "intro")
                                 : output_path == "-" ? "/dev/stdout"
                                                      : output_path;
    if (OutputResult opened = open_output_file(files->mix, mix_path, settings); !opened.ok) {
        report.result = failure(opened.message);
        return report;
    }
    if (options.split_loop) {
        OutputSettings loop_settings = settings;
        if (options.loop_points)
            loop_settings.loop = {0, loop.length};  // the whole file
        const std::string loop_path = split_loop_path(output_path, "loop");
        if (OutputResult opened = open_output_file(files->loop_part, loop_path, loop_settings); !opened.ok) {
            files->discard();
            report.result = failure(opened.message);
            return report;
        }
    }
    if (with_stems) {
        OutputSettings stem_settings = settings;
        stem_settings.kind = SampleKind::stem;
        for (int t = 0; t < track_count; ++t) {
            files->stem_wanted[t] = (options.track_mask >> t & 1) != 0 && track_plays_a_note(song.tracks[t], t);
            if (!files->stem_wanted[t])
                continue;
            const std::string path = stem_path(options.stems_dir, song_path, t, options.format);
            if (OutputResult opened = open_output_file(files->stems[t], path, stem_settings); !opened.ok) {
                files->discard();
                report.result = failure(opened.message);
                return report;
            }
        }
    }

    // Split, the song plays on for ever and the export stops at the loop's
    // end. Otherwise the engine ends the song at the loop count, playing on
    // past it for the fade, fading; --max-seconds was checked above.
    engine.loop_count = split ? loop_forever : repeats;
    engine.fade_frames = static_cast<uint64_t>(fade);
    const int64_t stop_at = total;
    std::vector<uint8_t> chunk(static_cast<size_t>(chunk_frames) * bytes_per_frame);
    std::vector<float> stem_samples;
    float* track_samples[track_count] = {};
    if (with_stems) {
        stem_samples.resize(static_cast<size_t>(track_count) * 2 * chunk_frames);
        for (int t = 0; t < track_count; ++t)
            if (files->stem_wanted[t])
                track_samples[t] = stem_samples.data() + static_cast<size_t>(t) * 2 * chunk_frames;
    }

    int64_t done = 0;
    bool ended = false;
    OutputResult written;
    while (!ended && done < stop_at && written.ok) {
        const int asked = static_cast<int>(std::min<int64_t>(chunk_frames, stop_at - done));
        const ChunkResult rendered = with_stems ? render_tracks(engine, chunk.data(), track_samples, asked)
                                                : render_chunk(engine, chunk.data(), asked);
        if (rendered.out_of_memory) {
            files->discard();
            report.result = failure("Couldn't allocate memory for the stems", FailureKind::memory);
            return report;
        }
        ended = rendered.ended;
        const int frames = rendered.frames;
        // Split, the frames from the first wrap on go to the loop's file.
        const int intro_frames =
            options.split_loop ? static_cast<int>(std::clamp<int64_t>(loop.start - done, 0, frames)) : frames;
        written = write_mix_frames(files->mix, chunk.data(), intro_frames);
        if (written.ok && intro_frames < frames)
            written = write_mix_frames(files->loop_part, chunk.data() + bytes_per_frame * intro_frames,
                                       frames - intro_frames);
        for (int t = 0; t < track_count && written.ok; ++t)
            if (track_samples[t] != nullptr)
                written = write_stem_frames(files->stems[t], track_samples[t], frames);
        done += frames;
        if (progress)
            progress(done, total);
    }
    if (!written.ok) {
        files->discard();
        report.result = failure(written.message);
        return report;
    }
    if (!ended && !split && fade == 0) {
        files->discard();
        report.result = failure(song_path + ": stopped at --max-seconds (" + duration_text(stop_at) +
                                "); nothing was written. Raise --max-seconds to export it");
        return report;
    }

    for (int t = 0; t < track_count; ++t) {
        if (!files->stem_wanted[t])
            continue;
        if (files->stems[t].clipped > 0)
            report.clipped_stems += (report.clipped_stems.empty() ? "" : " ") + track_name(t);
        if (OutputResult finished = finish_output_file(files->stems[t]); !finished.ok) {
            files->discard();
            report.result = failure(finished.message);
            return report;
        }
        report.files.push_back({files->stems[t].shown_path, static_cast<int64_t>(files->stems[t].frames)});
    }
    if (OutputResult finished = finish_output_file(files->mix); !finished.ok) {
        files->discard();
        report.result = failure(finished.message);
        return report;
    }
    report.files.push_back({output_path == "-" && !with_stems ? "standard output" : files->mix.shown_path,
                            static_cast<int64_t>(files->mix.frames)});
    if (options.split_loop) {
        if (OutputResult finished = finish_output_file(files->loop_part); !finished.ok) {
            report.result = failure(finished.message);
            return report;
        }
        report.files.push_back({files->loop_part.shown_path, static_cast<int64_t>(files->loop_part.frames)});
    }
    report.frames = done;
    report.loop = options.loop_points && !options.split_loop ? loop : SeamlessLoop{};
    report.loops_played = repeats;
    if (repeats > options.loop_count)
        report.loop_note = song_path + ": played with --loops " + std::to_string(repeats) +
                           " so that the file holds the whole loop";
    if (options.loop_points && output_path != "-") {
        report.loop_json_path = loop_json_path(output_path);
        if (Result written_json = write_loop_json(report.loop_json_path, report.exact_loop); !written_json.ok)
            report.result = written_json;
    }
    return report;
}
