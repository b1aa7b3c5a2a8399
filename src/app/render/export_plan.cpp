/*
 * Turns parsed options into one ExportPlan. The run kind is picked first, because it decides the
 * engine's rate and fade, whether songs get outputs, and how much of the plan is filled in.
 * song_plans then gives each song its tags, output path and list of outputs, while plan_warnings
 * gathers what the chosen format leaves out. plan_from_command_line puts option parsing in front
 * of all this, and the two helpers at the end read a finished SongPlan, passing over the sound
 * card.
 */
#include "app/render/export_plan.h"

#include "app/render/export_length.h"
#include "app/render/loop_report.h"
#include "app/render/output_file.h"
#include "app/render/song_info.h"
#include "app/render/track_names.h"

#include <algorithm>

namespace {

// The order of the tests settles which option wins: show_version over info, and info over play.
// With none of them set the run is an export.
RunKind run_kind(const RenderOptions& options)
{
    if (options.show_version)
        return RunKind::version;
    if (options.info)
        return options.song_paths.empty() ? RunKind::data_report : RunKind::song_report;
    return options.play ? RunKind::play : RunKind::export_songs;
}

// A report speaks of the song as the engine plays it, at its own rate;
// an export counts in frames of its files.
EngineSettings engine_settings(const RenderOptions& options, RunKind kind)
{
    EngineSettings engine;
    engine.rate = kind == RunKind::song_report ? ZEMBROL_SAMPLE_RATE : options.sample_rate;
    engine.track_mask = options.track_mask;
    engine.loop_count = options.loop_count;
    // A split export ends with the loop's one pass, and notes have no fade.
    const bool faded = !options.split_loop && options.format != AudioFormat::mid;
    // Both limits are counted at engine.rate, so the rate has to be set before them: a 10 second
    // fade is 441000 frames at 44100 but 480000 at 48000. A song report keeps its fade even when
    // split_loop or the mid format would drop it from an export.
    engine.fade_frames = faded || kind == RunKind::song_report ? seconds_to_frames(options.fade_seconds, engine.rate) : 0;
    engine.most_frames = seconds_to_frames(options.max_seconds, engine.rate);
    return engine;
}

// The tags of a song's files: --tag's, then TITLE (the song's name) and
// TRACKNUMBER (track_number, when not 0) where --tag gives none.
std::vector<std::string> song_tags(const std::vector<std::string>& given_tags, const std::string& song_path,
                                   int track_number)
{
    std::vector<std::string> tags = given_tags;
    // The comparison takes in the equals sign, so TITLE=x counts as a given TITLE but TITLESORT=x
    // does not.
    const auto given = [&](const std::string& name) {
        return std::any_of(tags.begin(), tags.end(),
                           [&](const std::string& tag) { return tag.compare(0, name.size() + 1, name + "=") == 0; });
    };
    if (!given("TITLE"))
        // A file name is bytes; a title is UTF-8 text.
        tags.push_back("TITLE=" + as_utf8(expand_output_name("{name}", song_path, 0, AudioFormat::raw)));
    // A song on its own has track number 0 and gets no TRACKNUMBER by default.
    if (track_number > 0 && !given("TRACKNUMBER"))
        tags.push_back("TRACKNUMBER=" + std::to_string(track_number));
    return tags;
}

// The files of one song's export, as the options place them.
std::vector<PlannedOutput> song_outputs(const RenderOptions& options, const std::string& song_path,
                                        const std::string& output_path)
{
    std::vector<PlannedOutput> outputs;
    // The first matching case wins: mid format, then stems, then a split loop, then a single mix.
    // Stems are named from their folder and the song, so output_path plays no part in their names.
    if (options.format == AudioFormat::mid) {
        outputs.push_back({OutputRole::midi, output_path});
    } else if (!options.stems_dir.empty()) {
        outputs.push_back({OutputRole::mix, stem_path(options.stems_dir, song_path, -1, options.format)});
        // The mix entry above keeps the default track of -1; each stem carries its own track
        // index, which tells the entries with the stem role apart.
        for (int t = 0; t < ZEMBROL_TRACKS; ++t)
            outputs.push_back({OutputRole::stem, stem_path(options.stems_dir, song_path, t, options.format), t});
    } else if (options.split_loop) {
        outputs.push_back({OutputRole::intro, split_loop_path(output_path, "intro")});
        outputs.push_back({OutputRole::loop, split_loop_path(output_path, "loop")});
    } else {
        outputs.push_back({OutputRole::mix, output_path});
    }
    // The loop is described beside a file, never beside standard output
    // or another descriptor.
    int descriptor;
    // Only the answer matters here; the descriptor number that comes back is not used. An empty
    // output_path, as a stems export may have, also means there is no file to put the description
    // beside.
    if (options.loop_points && !output_path.empty() && !names_open_descriptor(output_path, descriptor))
        outputs.push_back({OutputRole::loop_description, loop_json_path(output_path)});
    return outputs;
}

std::vector<SongPlan> song_plans(const RenderOptions& options, RunKind kind)
{
    // paths runs parallel to song_paths: entry i is the output of song i. It must therefore hold
    // an entry for every song whenever the condition below lets paths[i] be read.
    const std::vector<std::string> paths = output_paths(options);
    const size_t count = options.song_paths.size();
    std::vector<SongPlan> songs;
    for (size_t i = 0; i < count; ++i) {
        SongPlan song;
        song.song_path = options.song_paths[i];
        // Three songs are numbered 1, 2 and 3, while a single song gets 0.
        song.track_number = count > 1 ? static_cast<int>(i) + 1 : 0;
        song.tags = song_tags(options.tags, song.song_path, song.track_number);
        // Reports, and playing without an output option, leave output_path empty and plan no
        // files.
        if (kind == RunKind::export_songs || (kind == RunKind::play && options.given.output)) {
            song.output_path = paths[i];
            song.outputs = song_outputs(options, song.song_path, song.output_path);
        }
        // The sound card goes in front of any files, so a played song's outputs begin with the
        // device.
        if (kind == RunKind::play)
            song.outputs.insert(song.outputs.begin(), PlannedOutput{OutputRole::device, ""});
        songs.push_back(song);
    }
    return songs;
}

// What the files can't hold is said once, not dropped in silence: tags a
// format has no place for, and a fade on notes. Every other setting is
// either honoured by each format or refused as a usage error.
std::vector<std::string> plan_warnings(const RenderOptions& options)
{
    std::vector<std::string> warnings;
    // Only the tags the user gave are checked. The TITLE and TRACKNUMBER that song_tags adds by
    // default never cause a warning.
    const std::vector<std::string> left_out = tags_without_place(options.format, options.tags);
    std::string names;
    for (const std::string& name : left_out)
        names += (names.empty() ? "" : ", ") + name;
    if (!names.empty())
        warnings.push_back(std::string("zembrol-render: ") + format_name(options.format) +
                           " files have no place for " + names + ": " +
                           (left_out.size() == 1 ? "it is" : "they are") + " left out");
    if (options.format == AudioFormat::mid && options.fade_seconds > 0.0)
        warnings.push_back("zembrol-render: mid files hold notes, not a fade: --fade is left out");
    return warnings;
}

}  // namespace

std::string stem_path(const std::string& folder, const std::string& song_path, int track, AudioFormat format)
{
    // Any negative track stands for the mix, so track_name is asked only about real tracks.
    const std::string part = track < 0 ? "mix" : track_name(track);
    return path_in_folder(folder, expand_output_name("{name}-" + part + ".{ext}", song_path, 0, format));
}

// Fills the plan in stages and returns as soon as the run kind needs nothing further; fields not
// reached keep the defaults of ExportPlan. A new field must be set above the return of every kind
// that reads it.
ExportPlan make_export_plan(const RenderOptions& options)
{
    ExportPlan plan;
    plan.kind = run_kind(options);
    // Needs plan.kind, so the kind has to be settled on the line before.
    plan.engine = engine_settings(options, plan.kind);
    plan.data_folder = options.data_folder;
    plan.json = options.json;
    plan.strict = options.strict;
    if (plan.kind == RunKind::version || plan.kind == RunKind::data_report)
        return plan;
    plan.songs = song_plans(options, plan.kind);
    if (plan.kind == RunKind::song_report)
        return plan;
    // The values follow the member order of NormalizePlan: on, target_lufs, ceiling_dbtp. The two
    // levels are copied even when on is false.
    plan.normalize = {options.given.normalize, options.normalize_lufs, options.true_peak};
    plan.format = options.format;
    plan.quality = options.quality;
    plan.replay_gain = options.replay_gain;
    plan.album = options.album;
    plan.loop_points = options.loop_points;
    plan.split_loop = options.split_loop;
    plan.jobs = options.jobs;
    // Playing without a file stops before the warnings, which speak only of what files can't hold.
    if (plan.kind == RunKind::play && !options.given.output)
        return plan;
    plan.warnings = plan_warnings(options);
    // Playing into a file gets the warnings, but no playlist and no folders to create.
    if (plan.kind == RunKind::play)
        return plan;
    plan.playlist_path = options.playlist_path;
    // Empty names are skipped, so the list holds from none to two folders, output_dir first.
    for (const std::string& folder : {options.output_dir, options.stems_dir})
        if (!folder.empty())
            plan.new_folders.push_back(folder);
    return plan;
}

// When the outcome says not to proceed, plan is left exactly as the caller passed it.
OptionsOutcome plan_from_command_line(int argc, const char* const* argv, ExportPlan& plan)
{
    RenderOptions options;
    const OptionsOutcome outcome = parse_render_options(argc, argv, options);
    if (outcome.proceed)
        plan = make_export_plan(options);
    return outcome;
}

// False for a song that only plays on the device, and for a report's song, whose outputs are
// empty.
bool writes_files(const SongPlan& song)
{
    return std::any_of(song.outputs.begin(), song.outputs.end(),
                       [](const PlannedOutput& output) { return output.role != OutputRole::device; });
}

// Keeps the order of song.outputs. A stem is listed whether or not its track turns out to play a
// note, since the plan is made before rendering.
std::vector<std::string> planned_paths(const SongPlan& song)
{
    std::vector<std::string> paths;
    for (const PlannedOutput& output : song.outputs)
        if (output.role != OutputRole::device)
            paths.push_back(output.path);
    return paths;
}
