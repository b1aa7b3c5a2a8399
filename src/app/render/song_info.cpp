/*
 * Reads songs through an engine and reports on them as plain text or JSON: tempo, loop, length,
 * loudness and what each track plays. print_song_report loads one data folder and one engine and
 * passes every planned song through read_song_info, which fills a SongInfo that song_info_text or
 * song_info_json then words. The engine is shared state: loop count, fade and track mask stay set
 * on it from one step to the next, so the order of the calls matters. In a SongInfo an empty error
 * string means that the figures beside it are real, and both writers choose their lines by that.
 * The UTF-8 helpers at the end let paths of arbitrary bytes go into JSON.
 */
#include "app/render/song_info.h"

#include "app/render/loop_report.h"
#include "app/render/render_loop.h"
#include "app/render/song_limits.h"
#include "app/render/song_export.h"
#include "app/render/track_names.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Rounded to two decimals for reading; the JSON takes the unrounded value from seconds_of.
std::string seconds_text(int64_t frames)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(frames) / ZEMBROL_SAMPLE_RATE);
    return text;
}

double seconds_of(int64_t frames)
{
    return static_cast<double>(frames) / ZEMBROL_SAMPLE_RATE;
}

// Decides which notes count towards a track's key range. A melody key must lie below melody_keys,
// while a drum takes any key but the no-value mark.
bool key_plays(const TrackInfo& track, uint8_t key)
{
    return track.melody ? key < melody_keys : key != ZEMBROL_NO_VALUE;
}

// A drum's key stays a plain number, since only melody keys are named as notes.
std::string key_text(const TrackInfo& track, int key)
{
    return track.melody ? key_name(key) : std::to_string(key);
}

// Renders the export as zembrol-render writes it (loop count, fade, mask)
// into a loudness meter.
Loudness measure_export(zembrol_engine* engine, int32_t loop_count, int64_t fade_frames, std::string& error)
{
    LoudnessMeter meter;
    if (!open_loudness_meter(meter)) {
        error = "Couldn't allocate memory for the loudness meter";
        return {};
    }
    // The loop count and fade are set before the length is asked for, because describe_song left
    // the fade at 0 and the render has to run through the fade as well.
    zembrol_set_loop_count(engine, loop_count);
    zembrol_set_fade(engine, static_cast<uint64_t>(fade_frames));
    zembrol_restart(engine);
    uint64_t length = 0;
    zembrol_length(engine, &length);
    FrameSource song;
    song.engine = engine;
    // The sink drops every piece and reports success: the frames are rendered only for the meter
    // to hear.
    const Result rendered =
        render_frames(song, static_cast<int64_t>(length), &meter, [](const FramePiece&) { return success(); });
    // The figures are read before the meter is closed. A failed render gives a default Loudness,
    // and error is written only then, so the caller has to pass it in empty.
    const Loudness loudness = rendered.ok ? read_loudness(meter) : Loudness{};
    if (!rendered.ok)
        error = rendered.message;
    close_loudness_meter(meter);
    return loudness;
}

// A figure in dB or LU, "-inf" for silence.
std::string level_text(double value, const char* unit)
{
    // Any value that isn't finite is shown as "-inf", so a NaN would read the same as silence.
    if (!std::isfinite(value))
        return std::string("-inf ") + unit;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    return text;
}

// JSON has no infinity, so a silent song's level becomes null.
nlohmann::ordered_json level_json(double value)
{
    return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Names a key by its note and octave, counting octaves from 1: key 0 is "C1", and key 45 is "A4"
// (45 % 12 = 9, 45 / 12 + 1 = 4). The key must not be negative, as it indexes the table; callers
// here check for a range first.
std::string key_name(int key)
{
    static const char* const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return names[key % 12] + std::to_string(key / 12 + 1);
}

// Fills in what can be told without rendering the song, which must already be loaded in engine. It
// leaves the engine at loop_count with no fade, and marks the loop and loudness as not searched
// until read_song_info replaces them.
SongInfo describe_song(const std::string& path, zembrol_engine* engine, int32_t loop_count, int64_t fade_frames)
{
    static const char* const drum_files[ZEMBROL_DRUM_FILES] = ZEMBROL_DRUM_FILE_NAMES;
    SongInfo info;
    info.path = path;
    zembrol_song_info song = {};
    song.size = sizeof song;
    zembrol_song_info_get(engine, &song);
    // The distance between the first two wraps is one pass of the loop in frames. With loop steps
    // 16 to 80 and wraps 64,000 frames apart, a step is 64,000 / 64 = 1,000 frames.
    uint64_t first_wrap = 0, second_wrap = 0, frames = 0;
    zembrol_wrap_frame(engine, 1, &first_wrap);
    zembrol_wrap_frame(engine, 2, &second_wrap);
    zembrol_set_loop_count(engine, loop_count);
    // The fade is off while the length is read, so info.frames leaves it out. The writers and the
    // --max-seconds check add fade_frames themselves and would otherwise count it twice.
    zembrol_set_fade(engine, 0);
    zembrol_length(engine, &frames);
    info.step_ms = song.step_ms;
    // Each pass after the first wrap takes the loop's steps, at least one.
    info.step_frames = static_cast<int64_t>(second_wrap - first_wrap) /
                       std::max<int64_t>(1, static_cast<int64_t>(song.loop_end) - song.loop_start);
    info.loop_start = song.loop_start;
    info.loop_end = song.loop_end;
    // A provisional loop taken from the wraps, overwritten when the search succeeds. Without a
    // search its length still goes into the JSON, but its start is given as null.
    info.loop.size = sizeof info.loop;
    info.loop.loop_start = first_wrap;
    info.loop.loop_length = second_wrap - first_wrap;
    info.loop_error = "not searched";
    info.loudness_error = info.loop_error;
    info.loop_count = loop_count;
    info.frames = static_cast<int64_t>(frames);
    info.fade_frames = fade_frames;
    info.file_bytes = song.file_bytes;
    info.expected_bytes = song.expected_bytes;
    info.damaged = song.damaged != 0;
    for (int t = 0; t < ZEMBROL_TRACKS; ++t) {
        TrackInfo& shown = info.tracks[t];
        shown.name = track_name(t);
        shown.melody = t < ZEMBROL_MELODY_TRACKS;
        if (shown.melody) {
            shown.waveform = song.wave_index[t];
            shown.one_shot = song.one_shot[t] != 0;
        } else {
            // Six drum files for eight drum tracks: the last two play the
            // first file's sound.
            const int drum = t - ZEMBROL_MELODY_TRACKS;
            shown.drum_file = std::string("Sound/") + drum_files[drum < ZEMBROL_DRUM_FILES ? drum : 0] + ".pxt";
        }
        // Every note is counted here, even those key_plays rejects below, so a track can show
        // notes and yet have no key range.
        shown.notes = song.note_count[t];
        for (int i = 0; i < song.note_count[t]; ++i) {
            zembrol_note note = {};
            note.size = sizeof note;
            if (zembrol_note_get(engine, t, i, &note) != ZEMBROL_OK || !key_plays(shown, note.key))
                continue;
            // A negative lowest_key means that no playable note has been seen yet. Keys 40, 33 and
            // 52 in turn take the lowest from 40 to 33 and end with 52 as the highest.
            if (shown.lowest_key < 0 || note.key < shown.lowest_key)
                shown.lowest_key = note.key;
            if (note.key > shown.highest_key)
                shown.highest_key = note.key;
        }
    }
    return info;
}

// Loads the song and describes it, then searches its loop and measures its loudness within
// most_frames. A song that fails to load comes back with only its path and error set. A
// most_frames of 0 or less skips both the search and the measurement, leaving them marked as not
// searched.
SongInfo read_song_info(zembrol_engine* engine, const std::string& path, int32_t loop_count, int64_t fade_frames,
                        uint16_t track_mask, int64_t most_frames)
{
    if (zembrol_load_song_file(engine, path.c_str()) != ZEMBROL_OK) {
        SongInfo info;
        info.path = path;
        info.error = zembrol_engine_error(engine);
        return info;
    }
    SongInfo info = describe_song(path, engine, loop_count, fade_frames);
    if (most_frames <= 0)
        return info;
    // The mask is set before the search and the measurement, so both work on the tracks the export
    // would play.
    zembrol_set_track_mask(engine, track_mask);
    zembrol_loop found = {};
    found.size = sizeof found;
    // Success means that the search ran, not that the loop is exact; found.exact tells that. On
    // failure the provisional loop stays, with the engine's message as the reason.
    if (zembrol_find_loop(engine, static_cast<uint64_t>(most_frames), &found) == ZEMBROL_OK) {
        info.loop = found;
        info.loop_error.clear();
    } else {
        info.loop_error = zembrol_engine_error(engine);
    }
    // With a limit of 1,000 frames, a song of 950 and a fade of 100 is refused, while a total of
    // exactly 1,000 is still measured.
    if (info.frames + fade_frames > most_frames) {
        info.loudness_error = "longer than --max-seconds";
    } else {
        // Cleared first because measure_export writes the error only on failure, and an empty one
        // is what marks the loudness as measured.
        info.loudness_error.clear();
        info.loudness = measure_export(engine, loop_count, fade_frames, info.loudness_error);
    }
    return info;
}

// Lays out one loaded song as indented lines under its path. It doesn't look at info.error, so a
// song that failed to load must be kept out by the caller, as print_song_report does.
std::string song_info_text(const SongInfo& info, const std::string& data_folder)
{
    char line[256];
    std::string text = info.path + "\n";
    std::snprintf(line, sizeof line, "  tempo        %u ms a step (%lld frames)\n", info.step_ms,
                  static_cast<long long>(info.step_frames));
    text += line;
    if (!info.loop_error.empty()) {
        std::snprintf(line, sizeof line, "  loop         steps %d to %d; not searched: ", info.loop_start, info.loop_end);
        // The reason is appended outside the fixed buffer, so its length doesn't matter.
        text += line + info.loop_error + "\n";
    } else {
        // This piece ends in a comma without a line break; one of the two branches below finishes
        // the line. A loop starting at frame 100 with length 400 reads "frames 100 to 500".
        std::snprintf(line, sizeof line, "  loop         steps %d to %d; frames %lld to %lld (%s to %s), ",
                      info.loop_start, info.loop_end, static_cast<long long>(info.loop.loop_start),
                      static_cast<long long>(info.loop.loop_start + info.loop.loop_length), seconds_text(info.loop.loop_start).c_str(),
                      seconds_text(info.loop.loop_start + info.loop.loop_length).c_str());
        text += line;
        if (info.loop.exact) {
            text += loop_exactness(info.loop) + "\n";
        } else {
            std::snprintf(line, sizeof line, "not exact: %lld samples differ after the jump (largest step %d)\n",
                          static_cast<long long>(info.loop.differing_samples), info.loop.largest_step);
            text += line;
        }
    }
    std::snprintf(line, sizeof line, "  length       %lld frames, %s, at --loops %d\n",
                  static_cast<long long>(info.frames), seconds_text(info.frames).c_str(), info.loop_count);
    text += line;
    if (info.damaged) {
        // damage_text starts with the path, which already heads this report, so the path and the
        // space after it are cut off. For a path "demo", substr(5) leaves "ends early: N of M
        // bytes".
        text += "  damaged      " + damage_text(info.path, info.file_bytes, info.expected_bytes).substr(info.path.size() + 1) +
                "; the rest plays as silence\n";
    }
    if (info.fade_frames > 0) {
        const int64_t total = info.frames + info.fade_frames;
        std::snprintf(line, sizeof line, "  with fade    %lld frames, %s\n", static_cast<long long>(total),
                      seconds_text(total).c_str());
        text += line;
    }
    if (!info.loudness_error.empty()) {
        text += "  loudness     not measured: " + info.loudness_error + "\n";
    } else {
        text += "  loudness     " + level_text(info.loudness.integrated, "LUFS") + " integrated, range " +
                level_text(info.loudness.range, "LU") + ", true peak " + level_text(info.loudness.true_peak, "dBTP") +
                ", ReplayGain " + level_text(replay_gain(info.loudness), "dB") + "\n";
    }
    // The data folder and drum_file are joined with no separator between them, so the folder has
    // to bring its own at the end.
    for (const TrackInfo& track : info.tracks) {
        std::string sound;
        if (!track.melody)
            sound = data_folder + track.drum_file;
        else if (track.waveform >= melody_waveforms)
            sound = "waveform " + std::to_string(track.waveform) + " (silent)";
        else
            sound = "waveform " + std::to_string(track.waveform) + (track.one_shot ? ", one-shot" : "");
        // "-" stands for a track without a playable key. One key is shown alone, and two ends are
        // joined: keys 0 to 16 of a melody track read "C1-E2".
        std::string keys = "-";
        if (track.lowest_key >= 0)
            keys = key_text(track, track.lowest_key) + (track.highest_key != track.lowest_key
                                                            ? "-" + key_text(track, track.highest_key)
                                                            : "");
        std::snprintf(line, sizeof line, "  %-4s %-28s %5d notes  keys %s\n", track.name.c_str(), sound.c_str(),
                      track.notes, keys.c_str());
        text += line;
    }
    return text;
}

namespace {

// The length of the UTF-8 character at text[i], or 0 where none begins.
size_t character_length(const std::string& text, size_t i)
{
    // Reading past the end gives 0, which is no continuation byte, so a character cut off by the
    // end of the text is rejected without a separate length check.
    const auto byte = [&](size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u; };
    const unsigned first = byte(i);
    // Bytes 0x80 to 0xBF only continue a character, 0xC0 and 0xC1 could only begin overlong forms,
    // and 0xF5 upwards would pass U+10FFFF, so none of them may come first.
    const size_t length = first < 0x80                    ? 1
                          : first >= 0xC2 && first < 0xE0 ? 2
                          : first >= 0xE0 && first < 0xF0 ? 3
                          : first >= 0xF0 && first < 0xF5 ? 4
                                                          : 0;
    for (size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    const unsigned second = byte(i + 1);
    // Only these four first bytes need a narrower second byte. ED A0 80, for example, has
    // well-formed continuation bytes but would encode the surrogate U+D800.
    if ((first == 0xE0 && second < 0xA0) || (first == 0xED && second >= 0xA0) || (first == 0xF0 && second < 0x90) ||
        (first == 0xF4 && second >= 0x90))
        return 0;
    return length;
}

}  // namespace

// Empty text counts as valid. The length is assigned inside the condition, so a 0 returns before
// it could become the loop's step.
bool is_utf8(const std::string& text)
{
    for (size_t i = 0, length; i < text.size(); i += length)
        if ((length = character_length(text, i)) == 0)
            return false;
    return true;
}

// Replaces each byte that begins no valid character with U+FFFD and moves on by that one byte, so
// the text after it is kept. A character cut off after two of its three bytes gives two
// replacement marks.
std::string as_utf8(const std::string& text)
{
    std::string shown;
    for (size_t i = 0; i < text.size();) {
        const size_t length = character_length(text, i);
        shown += length == 0 ? std::string("\xEF\xBF\xBD") : text.substr(i, length);
        i += length == 0 ? 1 : length;
    }
    return shown;
}

// Stores a name that may not be UTF-8. Its text is stored as it is, to be mended when json_text
// writes it out, and a second entry keeps the exact bytes: 61 FF becomes [97, 255] under the key
// with "_bytes" added.
void put_name(nlohmann::ordered_json& object, const std::string& key, const std::string& name)
{
    object[key] = name;
    if (!is_utf8(name)) {
        nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
        // The cast keeps bytes from 0x80 up positive where char is signed; FF would otherwise be
        // listed as -1.
        for (const char c : name)
            bytes.push_back(static_cast<unsigned char>(c));
        object[key + "_bytes"] = bytes;
    }
}

// The replace handler writes U+FFFD for invalid bytes, where the library's default would throw.
// put_name relies on this, since it stores names unchecked.
std::string json_text(const nlohmann::ordered_json& report)
{
    return report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Puts one song into an object whose keys keep the order they are added in. A song that failed to
// load gives only its path and error, so a reader should look for "error" before the other keys.
nlohmann::ordered_json song_info_json(const SongInfo& info, const std::string& data_folder)
{
    nlohmann::ordered_json song;
    put_name(song, "path", info.path);
    if (!info.error.empty()) {
        song["error"] = info.error;
        return song;
    }
    song["damaged"] = info.damaged;
    song["file_bytes"] = info.file_bytes;
    song["expected_bytes"] = info.expected_bytes;
    song["step_ms"] = info.step_ms;
    song["step_frames"] = info.step_frames;
    song["loop_start_step"] = info.loop_start;
    song["loop_end_step"] = info.loop_end;
    if (info.loop_error.empty()) {
        song["loop_start_frame"] = info.loop.loop_start;
        song["loop_length_frames"] = info.loop.loop_length;
        song["loop_exact"] = info.loop.exact != 0;
        song["loop_passes"] = info.loop.passes;
        // Proven is reported only together with exact, whatever the search left in the field.
        song["loop_proven"] = info.loop.exact != 0 && info.loop.proven != 0;
        song["loop_searched_frames"] = info.loop.searched_frames;
        if (!info.loop.exact) {
            song["loop_differing_samples"] = info.loop.differing_samples;
            song["loop_largest_step"] = info.loop.largest_step;
        }
    } else {
        // The first wrap isn't a searched loop start, so it is held back as null, while the length
        // of one pass is still given.
        song["loop_start_frame"] = nullptr;
        song["loop_length_frames"] = info.loop.loop_length;
        song["loop_error"] = info.loop_error;
    }
    song["loops"] = info.loop_count;
    song["frames"] = info.frames;
    song["seconds"] = seconds_of(info.frames);
    song["fade_frames"] = info.fade_frames;
    song["frames_with_fade"] = info.frames + info.fade_frames;
    song["seconds_with_fade"] = seconds_of(info.frames + info.fade_frames);
    if (info.loudness_error.empty()) {
        song["integrated_lufs"] = level_json(info.loudness.integrated);
        song["loudness_range_lu"] = info.loudness.range;
        song["true_peak_dbtp"] = level_json(info.loudness.true_peak);
        song["replaygain_track_gain_db"] = level_json(replay_gain(info.loudness));
    } else {
        song["loudness_error"] = info.loudness_error;
    }
    nlohmann::ordered_json tracks = nlohmann::ordered_json::array();
    for (const TrackInfo& track : info.tracks) {
        nlohmann::ordered_json shown = {{"name", track.name}, {"kind", track.melody ? "melody" : "drum"}};
        if (track.melody)
            shown["waveform"] = track.waveform;
        else
            put_name(shown, "drum_sound", data_folder + track.drum_file);
        shown["one_shot"] = track.one_shot;
        shown["notes"] = track.notes;
        // Tracks with no playable key still carry both key fields, as null, so the two are present
        // for every track.
        if (track.lowest_key >= 0) {
            shown["lowest_key"] = track.lowest_key;
            shown["highest_key"] = track.highest_key;
            if (track.melody) {
                shown["lowest_note"] = key_name(track.lowest_key);
                shown["highest_note"] = key_name(track.highest_key);
            }
        } else {
            shown["lowest_key"] = nullptr;
            shown["highest_key"] = nullptr;
        }
        tracks.push_back(shown);
    }
    song["tracks"] = tracks;
    return song;
}

// Prints the report on standard output and problems on standard error, so the JSON isn't mixed
// with messages. Returns 1 when the data or engine can't be set up, when any song fails to load,
// or when one is damaged under plan.strict; otherwise 0.
int print_song_report(const ExportPlan& plan, const std::string& data_folder)
{
    // The songs are read by an engine, as an export reads them (only regular
    // files, and only as much as a song can hold), over the data folder in
    // use.
    zembrol_data* data = nullptr;
    // A failed load may still hand back an object that carries the message, so the message is
    // printed before the object is freed. The engine below is handled the same way.
    if (zembrol_data_load(data_folder.c_str(), &data) != ZEMBROL_OK) {
        std::fprintf(stderr, "%s\n", data != nullptr ? zembrol_data_error(data) : "Couldn't allocate memory");
        zembrol_data_free(data);
        return 1;
    }
    zembrol_engine* engine = nullptr;
    if (zembrol_engine_new(data, &engine) != ZEMBROL_OK) {
        std::fprintf(stderr, "%s\n", engine != nullptr ? zembrol_engine_error(engine) : "Couldn't allocate memory");
        zembrol_engine_free(engine);
        zembrol_data_free(data);
        return 1;
    }
    const EngineSettings& settings = plan.engine;
    nlohmann::ordered_json songs = nlohmann::ordered_json::array();
    int status = 0;
    if (!plan.json)
        std::printf("data folder  %s\n", data_folder.c_str());
    // One engine serves all the songs in turn. A failed song sets the status but doesn't stop the
    // loop, so the rest are still reported.
    for (const SongPlan& song : plan.songs) {
        const std::string& path = song.song_path;
        const SongInfo info = read_song_info(engine, path, settings.loop_count, settings.fade_frames,
                                             settings.track_mask, settings.most_frames);
        if (!info.error.empty()) {
            // The message names the song, or gets its name in front.
            const bool named = info.error.find(path) != std::string::npos;
            // The joined string is a temporary that lives until the fprintf call has finished, so
            // its pointer stays valid for the call.
            std::fprintf(stderr, "%s%s\n", named ? "" : (path + ": ").c_str(), info.error.c_str());
            status = 1;
        } else if (info.damaged) {
            // A damaged song is still reported in full; only plan.strict turns the warning into a
            // failing status.
            std::fprintf(stderr, "%s; the rest plays as silence\n",
                         damage_text(path, info.file_bytes, info.expected_bytes).c_str());
            if (plan.strict)
                status = 1;
        }
        // In JSON a failed song keeps its place in the list as an error entry, while the text
        // report leaves it to standard error.
        if (plan.json)
            songs.push_back(song_info_json(info, data_folder));
        else if (info.error.empty())
            std::printf("\n%s", song_info_text(info, data_folder).c_str());
    }
    // The JSON is printed once, after the last song, so the output is a single document.
    if (plan.json) {
        nlohmann::ordered_json report;
        put_name(report, "data_folder", data_folder);
        report["songs"] = songs;
        std::printf("%s\n", json_text(report).c_str());
    }
    // The engine was made over data, so it is freed first.
    zembrol_engine_free(engine);
    zembrol_data_free(data);
    return status;
}
