#include "app/render/song_info.h"

#include "app/render/track_names.h"
#include "base/file_bytes.h"
#include "engine/engine.h"
#include "engine/mixer.h"
#include "instruments/drum_bank.h"
#include "instruments/voices.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

std::string seconds_text(int64_t frames)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(frames) / output_rate);
    return text;
}

double seconds_of(int64_t frames)
{
    return static_cast<double>(frames) / output_rate;
}

bool key_plays(const TrackInfo& track, uint8_t key)
{
    return track.melody ? key < octave_count * 12 : key != no_value;
}

std::string key_text(const TrackInfo& track, int key)
{
    return track.melody ? key_name(key) : std::to_string(key);
}

// Renders the export as zembrol-render writes it (loop count, fade, mask)
// into a loudness meter.
Loudness measure_export(Engine& engine, int32_t loop_count, int64_t fade_frames, std::string& error)
{
    LoudnessMeter meter;
    if (!open_loudness_meter(meter)) {
        error = "Couldn't allocate memory for the loudness meter";
        return {};
    }
    engine.loop_count = loop_count;
    engine.fade_frames = static_cast<uint64_t>(fade_frames);
    restart_song(engine);
    std::vector<uint8_t> chunk(static_cast<size_t>(chunk_frames) * bytes_per_frame);
    for (;;) {
        const ChunkResult rendered = render_chunk(engine, chunk.data(), chunk_frames);
        add_loudness_frames(meter, chunk.data(), rendered.frames);
        if (rendered.ended || rendered.frames == 0)
            break;
    }
    const Loudness loudness = read_loudness(meter);
    close_loudness_meter(meter);
    return loudness;
}

// A figure in dB or LU, "-inf" for silence.
std::string level_text(double value, const char* unit)
{
    if (!std::isfinite(value))
        return std::string("-inf ") + unit;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    return text;
}

nlohmann::ordered_json level_json(double value)
{
    return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string key_name(int key)
{
    static const char* const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return names[key % 12] + std::to_string(key / 12 + 1);
}

SongInfo describe_song(const std::string& path, const Song& song, int32_t loop_count, int64_t fade_frames)
{
    SongInfo info;
    info.path = path;
    info.step_ms = song.step_ms;
    info.step_frames = 1 + static_cast<int64_t>(samples_per_step(song.step_ms));
    info.loop_start = song.loop_start;
    info.loop_end = song.loop_end;
    const SeamlessLoop second_pass = seamless_loop(song.step_ms, song.loop_start, song.loop_end);
    info.loop.start = second_pass.start;
    info.loop.length = second_pass.length;
    info.loop_error = "no instrument data to play it with";
    info.loudness_error = info.loop_error;
    info.loop_count = loop_count;
    info.frames = plain_export_frames(song.step_ms, song.loop_start, song.loop_end, loop_count);
    info.fade_frames = fade_frames;
    for (int t = 0; t < track_count; ++t) {
        const Track& track = song.tracks[t];
        TrackInfo& shown = info.tracks[t];
        shown.name = track_name(t);
        shown.melody = t < melody_track_count;
        shown.waveform = track.wave_index;
        if (!shown.melody)
            shown.drum_file = drum_sound_files[t - melody_track_count];
        shown.one_shot = track.one_shot != 0;
        shown.notes = track.note_count;
        for (const Note* note = track.first_note; note != nullptr; note = note->next) {
            if (!key_plays(shown, note->key))
                continue;
            if (shown.lowest_key < 0 || note->key < shown.lowest_key)
                shown.lowest_key = note->key;
            if (note->key > shown.highest_key)
                shown.highest_key = note->key;
        }
    }
    return info;
}

SongInfo read_song_info(const std::string& path, int32_t loop_count, int64_t fade_frames,
                        const InstrumentData* data, uint16_t track_mask, int64_t most_frames)
{
    std::vector<uint8_t> bytes;
    if (!read_file_bytes(path, bytes)) {
        SongInfo info;
        info.path = path;
        info.error = path + " couldn't be accessed";
        return info;
    }
    Song song;
    if (const Result read = read_song_file(song, bytes.data(), bytes.size()); !read.ok) {
        SongInfo info;
        info.path = path;
        info.error = read.message;
        return info;
    }
    SongInfo info = describe_song(path, song, loop_count, fade_frames);
    if (data == nullptr)
        return info;
    auto engine = std::make_unique<Engine>();
    Result searched = load_song_from_memory(*engine, *data, bytes.data(), bytes.size());
    engine->track_mask = track_mask;
    FoundLoop found;
    if (searched.ok)
        searched = find_loop(*engine, most_frames, found);
    if (searched.ok) {
        info.loop = found;
        info.loop_error.clear();
    } else {
        info.loop_error = searched.message;
    }
    if (info.frames + fade_frames > most_frames) {
        info.loudness_error = "longer than --max-seconds";
    } else if (engine->song_loaded) {
        info.loudness_error.clear();
        info.loudness = measure_export(*engine, loop_count, fade_frames, info.loudness_error);
    } else {
        info.loudness_error = info.loop_error;
    }
    return info;
}

std::string song_info_text(const SongInfo& info, const std::string& data_folder)
{
    char line[256];
    std::string text = info.path + "\n";
    std::snprintf(line, sizeof line, "  tempo        %u ms a step (%lld frames)\n", info.step_ms,
                  static_cast<long long>(info.step_frames));
    text += line;
    if (!info.loop_error.empty()) {
        std::snprintf(line, sizeof line, "  loop         steps %d to %d; not searched: ", info.loop_start, info.loop_end);
        text += line + info.loop_error + "\n";
    } else {
        std::snprintf(line, sizeof line, "  loop         steps %d to %d; frames %lld to %lld (%s to %s), ",
                      info.loop_start, info.loop_end, static_cast<long long>(info.loop.start),
                      static_cast<long long>(info.loop.start + info.loop.length), seconds_text(info.loop.start).c_str(),
                      seconds_text(info.loop.start + info.loop.length).c_str());
        text += line;
        if (info.loop.exact) {
            text += "exact\n";
        } else {
            std::snprintf(line, sizeof line, "not exact: %lld samples differ after the jump (largest step %d)\n",
                          static_cast<long long>(info.loop.differing), info.loop.largest_step);
            text += line;
        }
    }
    std::snprintf(line, sizeof line, "  length       %lld frames, %s, at --loops %d\n",
                  static_cast<long long>(info.frames), seconds_text(info.frames).c_str(), info.loop_count);
    text += line;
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
    for (const TrackInfo& track : info.tracks) {
        std::string sound;
        if (!track.melody)
            sound = data_folder + track.drum_file;
        else if (track.waveform >= 100)
            sound = "waveform " + std::to_string(track.waveform) + " (silent)";
        else
            sound = "waveform " + std::to_string(track.waveform) + (track.one_shot ? ", one-shot" : "");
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

nlohmann::ordered_json song_info_json(const SongInfo& info, const std::string& data_folder)
{
    nlohmann::ordered_json song = {{"path", info.path}};
    if (!info.error.empty()) {
        song["error"] = info.error;
        return song;
    }
    song["step_ms"] = info.step_ms;
    song["step_frames"] = info.step_frames;
    song["loop_start_step"] = info.loop_start;
    song["loop_end_step"] = info.loop_end;
    if (info.loop_error.empty()) {
        song["loop_start_frame"] = info.loop.start;
        song["loop_length_frames"] = info.loop.length;
        song["loop_exact"] = info.loop.exact;
        if (!info.loop.exact) {
            song["loop_differing_samples"] = info.loop.differing;
            song["loop_largest_step"] = info.loop.largest_step;
        }
    } else {
        song["loop_start_frame"] = nullptr;
        song["loop_length_frames"] = info.loop.length;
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
            shown["drum_sound"] = data_folder + track.drum_file;
        shown["one_shot"] = track.one_shot;
        shown["notes"] = track.notes;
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

int print_song_report(const RenderOptions& options, const std::string& data_folder)
{
    const int64_t fade = seconds_to_frames(options.fade_seconds);
    nlohmann::ordered_json songs = nlohmann::ordered_json::array();
    int status = 0;
    // The loop search plays the songs: with the data when it loads, else
    // the rest of the report stands and each loop says why it is missing.
    auto data = std::make_unique<InstrumentData>();
    const bool data_loaded = load_instrument_data(*data, data_folder).ok;
    const int64_t most = seconds_to_frames(options.max_seconds);
    if (!options.json)
        std::printf("data folder  %s\n", data_folder.c_str());
    for (const std::string& path : options.song_paths) {
        const SongInfo info =
            read_song_info(path, options.loop_count, fade, data_loaded ? data.get() : nullptr, options.track_mask, most);
        if (!info.error.empty()) {
            // The message names the song, or gets its name in front.
            const bool named = info.error.find(path) != std::string::npos;
            std::fprintf(stderr, "%s%s\n", named ? "" : (path + ": ").c_str(), info.error.c_str());
            status = 1;
        }
        if (options.json)
            songs.push_back(song_info_json(info, data_folder));
        else if (info.error.empty())
            std::printf("\n%s", song_info_text(info, data_folder).c_str());
    }
    if (options.json) {
        const nlohmann::ordered_json report = {{"data_folder", data_folder}, {"songs", songs}};
        std::printf("%s\n", report.dump(2).c_str());
    }
    return status;
}
