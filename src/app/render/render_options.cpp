/*
 * Turns a command line into a filled RenderOptions, or into the help text or a one-line usage
 * error with its exit status. Checks on a single value run while CLI11 parses;
 * parse_render_options then notes which options were given, builds the track mask, settles the
 * format and puts tag keys in capitals, and after that runs the rules between options. That order
 * matters, because the rules read the notes and the settled format. The functions that build
 * output names are pure text work on '/'-separated paths, and the check for clashing names in a
 * batch uses them too.
 */
#include "app/render/render_options.h"

#include "app/render/output_file.h"
#include "app/render/song_info.h"
#include "app/render/track_names.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
#include <system_error>

namespace {

// Used both as the name in the help and as the prefix and hint of the error lines.
const char program_name[] = "zembrol-render";

const char description[] =
    "Renders songs to audio without a window: signed 16-bit stereo at 44100 frames per\n"
    "second, exact to the bit. The waveforms and drum files come from the first data\n"
    "folder that exists of: --data DIR, $ZEMBROL_DATA, data/ in the working directory,\n"
    "data/ beside the program, ../share/zembrol/data from the program's folder.";

// Plain text that CLI11 prints after the options. The exit status 2 it promises is the one
// usage_error sets, so the two have to change together.
const char footer[] =
    "Formats: raw (signed 16-bit little-endian frames, no header; the default), wav, aiff,\n"
    "flac, ogg (Vorbis) and mp3, chosen by --format or the output's extension (.wav,\n"
    ".aiff/.aif, .flac, .ogg/.oga, .mp3); mid (.mid/.midi) is no audio but the song's\n"
    "notes, a Standard MIDI File of the same length (docs/midi.md). Opus is not offered:\n"
    "it runs at 48000 frames per second and below, never at 44100, so it would need\n"
    "resampling and would no longer be this export. AAC/M4A, ALAC and WMA cannot be\n"
    "written by the audio library used here.\n"
    "\n"
    "Tracks are m1-m8 (melody) and d1-d8 (drums); a list is names or ranges with commas,\n"
    "e.g. --mute d1,d3 or --solo m1-m4.\n"
    "\n"
    "Exit status: 0 done, 1 a song or an output failed, 2 a usage error, 130/143\n"
    "interrupted (nothing is left under the output's name).";

// A whole number from low to high, with the option's own words on failure.
CLI::Validator whole_number(int low, int high)
{
    // The bounds are copied into the lambda because the validator outlives this call: CLI11 keeps
    // it with the option and runs it during the parse.
    return CLI::Validator(
        [low, high](std::string& value) -> std::string {
            char* end = nullptr;
            // strtol stops at the first character it can't use, so "12x" leaves end at the x and
            // is refused. A number too big for long comes back as the largest long, which the
            // range test then refuses.
            const long number = std::strtol(value.c_str(), &end, 10);
            // The test for an empty value is needed on its own: strtol reads "" as 0 with end at
            // the terminator, which would pass as a valid 0 where low is 0.
            if (value.empty() || *end != '\0' || number < low || number > high)
                return "takes a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                       ", not '" + value + "'";
            // To CLI11 an empty string from a validator means the value is accepted; other text is
            // the complaint shown to the user.
            return "";
        },
        "", "whole number");
}

// A number of seconds (or any decimal) from low to high.
CLI::Validator decimal(double low, double high, const char* unit)
{
    // The unit is kept as a bare pointer, so it must outlive the validator; the callers pass
    // string literals.
    return CLI::Validator(
        [low, high, unit](std::string& value) -> std::string {
            char* end = nullptr;
            const double number = std::strtod(value.c_str(), &end);
            // strtod also reads "nan" and "inf". A NaN is neither below low nor above high, so
            // without the isfinite test it would pass the range check.
            if (value.empty() || *end != '\0' || !std::isfinite(number) || number < low || number > high) {
                char range[80];
                // %g keeps the bounds short: 0 and 1e6 come out as "0 to 1e+06". Two such numbers
                // fit well within the 80 characters, and snprintf would cut rather than overrun.
                std::snprintf(range, sizeof range, "%g to %g", low, high);
                return "takes " + std::string(unit) + " from " + range + ", not '" + value + "'";
            }
            return "";
        },
        "", "decimal");
}

// A folder that is there: a mistyped --data must not quietly render with
// another sound set found further down the lookup.
CLI::Validator existing_folder()
{
    return CLI::Validator(
        [](std::string& value) -> std::string {
            std::error_code error;
            if (value.empty())
                return "needs a folder";
            // The overload with an error_code gives false instead of throwing, so a path that
            // can't be examined is reported like one that isn't there.
            if (!std::filesystem::is_directory(value, error))
                return "there is no folder '" + value + "'";
            return "";
        },
        "", "folder");
}

// One finished line with its newline, e.g. "zembrol-render: SONG is required (see zembrol-render
// --help)".
std::string usage_line(const std::string& message)
{
    return std::string(program_name) + ": " + message + " (see " + program_name + " --help)\n";
}

OptionsOutcome usage_error(const std::string& message)
{
    // The third field stays empty here and the fourth holds the error line; for --help it is the
    // other way round, with status 0.
    return {false, 2, "", usage_line(message)};
}

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace

// Fills in {name}, {loops}, {ext} and {n}. The number counts from 1, and count is the size of the
// whole batch, which sets the padding of {n}.
std::string expand_output_name(const std::string& pattern, const std::string& song_path, int loop_count,
                               AudioFormat format, int number, int count)
{
    // Zero-padded to the batch's width (two digits at least), so that the
    // names sort in the order the songs were given.
    std::string numbered = std::to_string(number);
    // Song 3 of 5 gives "03", and song 3 of 120 gives "003", as "120" has three digits.
    const size_t width = std::max<size_t>(2, std::to_string(count).size());
    if (numbered.size() < width)
        numbered.insert(0, width - numbered.size(), '0');
    const size_t slash = song_path.rfind('/');
    std::string name = slash == std::string::npos ? song_path : song_path.substr(slash + 1);
    // Just the last extension goes: "songs/a.b.xyz" becomes "a.b". A dot in first place starts a
    // hidden file's name, so ".song" is kept whole instead of becoming empty.
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    // The order of the fields doesn't matter, because the closing brace keeps one from being the
    // start of another: at "{name}" the test for "{n}" compares "{na" and fails.
    const std::pair<const char*, std::string> fields[] = {
        {"{name}", name}, {"{loops}", std::to_string(loop_count)}, {"{ext}", format_name(format)}, {"{n}", numbered}};
    std::string result;
    // One pass from left to right over the pattern. Text put in is not searched again, so a song
    // whose name holds "{n}" keeps it as it is.
    for (size_t at = 0; at < pattern.size();) {
        bool replaced = false;
        for (const auto& [field, value] : fields)
            if (pattern.compare(at, std::char_traits<char>::length(field), field) == 0) {
                // Compare stops at the end of the pattern, so a cut-off field such as "{na" at the
                // end simply doesn't match.
                result += value;
                at += std::char_traits<char>::length(field);
                replaced = true;
                break;
            }
        // Anything that isn't a known field, an unknown "{word}" included, is copied one character
        // at a time.
        if (!replaced)
            result += pattern[at++];
    }
    return result;
}

// Puts "-part" before the extension: "out/song.wav" with "intro" gives "out/song-intro.wav".
std::string split_loop_path(const std::string& output_path, const char* part)
{
    const size_t dot = output_path.rfind('.');
    const size_t slash = output_path.rfind('/');
    // The dot must lie in the file name and not be its first character. In "out.d/song" the dot is
    // at 3 and the slash at 5, so there is no extension and the part goes at the end:
    // "out.d/song-intro".
    const bool has_extension =
        dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1);
    const size_t at = has_extension ? dot : output_path.size();
    return output_path.substr(0, at) + "-" + part + output_path.substr(at);
}

// Joins with exactly one slash after the folder: "out//" and "a.wav" give "out/a.wav". The root
// "/" shrinks to nothing and still gives "/a.wav". An empty folder would give the same, so callers
// must rule it out first.
std::string path_in_folder(const std::string& folder, const std::string& name)
{
    size_t end = folder.size();
    while (end > 0 && folder[end - 1] == '/')
        --end;
    return folder.substr(0, end) + "/" + name;
}

// One path for each song, in the order given. The format and loop count go into the names, so both
// must be settled before this is called. Names may repeat here; a_file_per_song is what refuses
// that.
std::vector<std::string> output_paths(const RenderOptions& options)
{
    std::vector<std::string> paths;
    const int count = static_cast<int>(options.song_paths.size());
    for (int i = 0; i < count; ++i) {
        const std::string& song = options.song_paths[static_cast<size_t>(i)];
        // With no folder the whole path comes from the --output pattern; with one, the --name
        // pattern gives the file name inside it.
        if (options.output_dir.empty())
            paths.push_back(
                expand_output_name(options.output_pattern, song, options.loop_count, options.format, i + 1, count));
        else
            paths.push_back(path_in_folder(options.output_dir, expand_output_name(options.name_pattern, song,
                                                                                  options.loop_count, options.format,
                                                                                  i + 1, count)));
    }
    return paths;
}

namespace {

// A track list of --mute or --solo, checked as it is read; the mask is
// made of all of them once the line is read.
CLI::Validator track_list()
{
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // A throwaway mask: only the message counts here, and an empty one lets the value
            // pass.
            uint16_t mask = 0;
            return add_tracks(value, mask).message;
        },
        "", "tracks");
}

// The lists --mute and --solo were given, before they become the mask.
struct TrackLists {
    // One entry for each time the option is given, with its commas still in it: "--mute d1,d3
    // --mute m2" gives "d1,d3" and "m2".
    std::vector<std::string> mute;
    std::vector<std::string> solo;
};

// CLI11 keeps references to the fields and writes to them during the parse, so both options and
// lists must still be alive when app.parse runs. The same holds for the other functions that add
// options.
void add_rendering_options(CLI::App& app, RenderOptions& options, TrackLists& lists)
{
    const char* rendering = "Rendering";
    app.add_option("-l,--loops", options.loop_count, "Repeats of the loop section after the first\npass, 0-99 (default 1)")
        ->check(whole_number(0, ZEMBROL_MAX_LOOP_COUNT))
        ->type_name("N")
        ->group(rendering);
    app.add_option("--fade", options.fade_seconds,
                   "Play on past the end for SECONDS more, looping\nas the song does, fading to silence")
        ->check(decimal(0.0, 1e6, "seconds"))
        ->type_name("SECONDS")
        ->group(rendering);
    // An option bound to a vector would otherwise go on taking the words after it, and "--mute d1
    // song" would swallow the song as a second list. The option can still be repeated.
    app.add_option("--mute", lists.mute, "Silence these tracks (e.g. d1,d3 or m2-m4)")
        ->allow_extra_args(false)
        ->check(track_list())
        ->type_name("TRACKS")
        ->group(rendering);
    app.add_option("--solo", lists.solo, "Hear only these tracks (less any muted)")
        ->allow_extra_args(false)
        ->check(track_list())
        ->type_name("TRACKS")
        ->group(rendering);
    app.add_option("--max-seconds", options.max_seconds,
                   "Refuse a song whose export would be longer\n(default 3600, one hour)")
        ->check(decimal(1.0, 1e9, "seconds"))
        ->type_name("SECONDS")
        ->group(rendering);
}

void add_output_options(CLI::App& app, RenderOptions& options)
{
    const char* output = "Output";
    app.add_option("-o,--output", options.output_pattern,
                   "Write here (default export.raw; - is standard\noutput); {name}, {loops}, {ext}, {n} stand for\nthe song's name, the loop count, the format,\nits number in the batch (01, 02, ...)")
        ->type_name("FILE")
        ->group(output);
    // Kept as the word typed, without a check here: choose_format turns it into a format, and
    // known_format quotes it when it names none.
    app.add_option("-f,--format", options.format_word, "raw, wav, aiff, flac, ogg, mp3 or mid (default:\nthe output's extension, else raw)")
        ->type_name("FORMAT")
        ->group(output);
    app.add_option("-q,--quality", options.quality,
                   "ogg and mp3: 0 (smallest) to 10 (best); ogg\ndefault 4, mp3 32 to 320 kbit/s (default)")
        ->check(decimal(0.0, 10.0, "a quality"))
        ->type_name("Q")
        ->group(output);
    app.add_option("--output-dir", options.output_dir, "Write each song's file into this folder")
        ->type_name("DIR")
        ->group(output);
    app.add_option("--name", options.name_pattern,
                   "File names in --output-dir (default {name}.{ext});\n{n} numbers the songs in the order given")
        ->type_name("PATTERN")
        ->group(output);
    app.add_option("--playlist", options.playlist_path,
                   "Write an M3U8 playlist of the files written, in\nthe order the songs were given")
        ->type_name("FILE")
        ->group(output);
    // No check at this point, since keys are first put in capitals and then judged by
    // well_formed_tags, which sees the tags as they will be used.
    app.add_option("--tag", options.tags,
                   "A tag for the file, repeatable: TITLE, ARTIST,\nALBUM, TRACKNUMBER, DATE, COMMENT, GENRE or a\nname of your own; TITLE defaults to the song's\nname, TRACKNUMBER in a batch to its place")
        ->type_name("KEY=VALUE")
        ->group(output);
    app.add_option("--sample-rate", options.sample_rate,
                   "Frames per second of the export, 8000 to 192000\n(default 44100, the engine's own; others go\nthrough its resampler)")
        ->check(CLI::Range(ZEMBROL_MIN_OUTPUT_RATE, ZEMBROL_MAX_OUTPUT_RATE))
        ->type_name("HZ")
        ->group(output);
    app.add_option("--normalize", options.normalize_lufs,
                   "Scale the mix to this integrated loudness, e.g.\n-16 (LUFS), with the true peak held under\n--true-peak; the file is then no longer the exact\nrender")
        ->check(decimal(-70.0, 0.0, "a loudness in LUFS"))
        ->type_name("LUFS")
        ->group(output);
    app.add_option("--true-peak", options.true_peak, "The ceiling of --normalize, in dBTP (default -1)")
        ->check(decimal(-20.0, 0.0, "a level in dBTP"))
        ->type_name("DBTP")
        ->group(output);
    app.add_flag("--replaygain", options.replay_gain,
                 "Tag flac, ogg and mp3 files with ReplayGain 2.0\ntrack gain (to -18 LUFS) and true peak, measured\nas the file is written")
        ->group(output);
    app.add_flag("--album", options.album,
                 "With --replaygain: album gain and peak too, of\nall the songs given as one album; the files\nappear together once the last is measured, or\nnone does")
        ->group(output);
    app.add_option("--stems", options.stems_dir,
                   "Write a file per track that plays a note, and\nthe mix: DIR/SONG-m1.EXT ... DIR/SONG-mix.EXT")
        ->type_name("DIR")
        ->group(output);
    app.add_option("-j,--jobs", options.jobs, "Songs, or parts of one song, rendered at\nonce (default: one song per core)")
        ->check(whole_number(1, 256))
        ->type_name("N")
        ->group(output);
}

void add_other_options(CLI::App& app, RenderOptions& options)
{
    const char* looping = "Seamless loops";
    app.add_flag("--loop-points", options.loop_points,
                 "Mark the exact loop in the file: wav (sampler\nchunk), flac and ogg (LOOPSTART, LOOPLENGTH\ncomments, in frames), and in OUT.loop.json. The\nloop starts as early as the song repeats itself\nsample for sample; --loops is raised if the file\nwould end before the loop does")
        ->group(looping);
    app.add_flag("--split-loop", options.split_loop,
                 "Write the intro and the exact loop as two files,\nOUT-intro.EXT and OUT-loop.EXT; with\n--loop-points the loop file says it loops whole")
        ->group(looping);
    // The same group name as in add_rendering_options, so that the help lists this flag together
    // with those options.
    app.add_flag("--strict", options.strict,
                 "Refuse a damaged song (a file that ends before\nits notes do) instead of playing the rest as\nsilence")
        ->group("Rendering");
    app.add_flag("--play", options.play, "Listen through the sound card (and write only\nwith -o); Ctrl-C stops")
        ->group("Listening");
    const char* report = "Song report";
    app.add_flag("--info", options.info,
                 "Tempo, loop, length at --loops (and --fade),\nand each track's sound, notes and keys; writes\nno audio. With no song: the data folder in use\nand every place looked at")
        ->group(report);
    app.add_flag("--json", options.json, "--info as JSON")->group(report);
    const char* data_group = "Data";
    app.add_option("--data", options.data_folder,
                   "Read the waveforms and drum files from DIR\n(default: looked up, see above)")
        ->check(existing_folder())
        ->type_name("DIR")
        ->group(data_group);
    app.add_flag("--version", options.show_version, "Show the version and the data folder in use")
        ->group(data_group);
}

// Records which options were on the line, which their values can't tell: "--loops 1" leaves the
// same loop_count as no --loops at all. Must run after the parse.
GivenOptions given_options(const CLI::App& app)
{
    // get_option throws for a name that was not added, so a renamed option has to be renamed here
    // as well.
    const auto given = [&](const char* name) { return app.get_option(name)->count() > 0; };
    GivenOptions said;
    said.loops = given("--loops");
    said.fade = given("--fade");
    said.output = given("--output");
    said.format = given("--format");
    said.quality = given("--quality");
    said.output_dir = given("--output-dir");
    said.name = given("--name");
    said.stems = given("--stems");
    said.playlist = given("--playlist");
    said.sample_rate = given("--sample-rate");
    said.normalize = given("--normalize");
    said.true_peak = given("--true-peak");
    said.json = given("--json");
    return said;
}

// --format wins; else the output's extension, when the output names one
// file (a folder or {ext} leaves the format to the default). A word that
// names no format is left to its rule.
void choose_format(RenderOptions& options)
{
    // Relies on options.given being filled already. With "-f wav -o a.flac" the format is wav;
    // with "-o a.flac" alone it is taken from the path.
    if (options.given.format)
        format_from_name(options.format_word, options.format);
    else if (options.stems_dir.empty() && options.output_dir.empty() && !contains(options.output_pattern, "{ext}"))
        options.format = format_from_path(options.output_pattern);
}

// The range runs from space to '}', which leaves out '~'. It lets '=' through, so callers test
// only the characters before the first '='. Bytes of 0x80 and above fail whether char is signed or
// not.
bool printable_key_character(char c)
{
    return c >= 0x20 && c <= 0x7D;
}

// --tag's keys in capitals, as players look them up, as far as they are
// printable: the rule on keys names a wrong one as it was read so far.
void capitalise_tag_keys(std::vector<std::string>& tags)
{
    for (std::string& tag : tags) {
        const size_t equals = tag.find('=');
        if (equals == std::string::npos)
            continue;  // no key: said whole
        // "artist=Someone" becomes "ARTIST=Someone"; the value after the '=' is left alone. The
        // loop ends at the first unprintable byte, and well_formed_tags refuses such a key later.
        for (size_t i = 0; i < equals && printable_key_character(tag[i]); ++i)
            tag[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(tag[i])));
    }
}

// The rules between options, each one idea, in the order they are checked:
// the first one broken is the usage error.

Result needs_a_song(const RenderOptions& options)
{
    return options.song_paths.empty() ? failure("SONG is required") : success();
}

// Where the files go: -o, --output-dir with --name, or --stems.
Result output_places(const RenderOptions& options)
{
    // Tests what was given as well as what is empty, so that "--stems ''" is refused instead of
    // passing for no --stems. Rules further down can then take an empty stems_dir to mean that the
    // option is absent.
    const GivenOptions& given = options.given;
    if (given.stems && (given.output || given.output_dir))
        return failure("--stems: writes its own files; leave out --output and --output-dir");
    if (given.name && !given.output_dir)
        return failure("--name: names files inside --output-dir; give that too");
    if (given.output && options.output_pattern.empty())
        return failure("--output: needs a file name");
    // An empty folder would leave every song of a batch to export.raw.
    if (given.stems && options.stems_dir.empty())
        return failure("--stems: needs a folder");
    if (given.output_dir && options.output_dir.empty())
        return failure("--output-dir: needs a folder");
    return {};
}

Result known_format(const RenderOptions& options)
{
    // Only whether the word is known matters here; the value is dropped, because choose_format has
    // already set options.format.
    AudioFormat named;
    if (options.given.format && !format_from_name(options.format_word, named))
        return failure("--format: takes raw, wav, aiff, flac, ogg, mp3 or mid, not '" + options.format_word + "'");
    return {};
}

Result quality_of_format(const RenderOptions& options)
{
    // Judges the settled format, so "-q 5 -o a.wav" is refused although no --format was given.
    if (options.given.quality && !format_is_lossy(options.format))
        return failure(std::string("--quality: only ogg and mp3 have a quality; this export is ") +
                       format_name(options.format));
    return {};
}

// --loop-points and --split-loop: what holds an exact loop.
Result exact_loop_outputs(const RenderOptions& options)
{
    if (!options.loop_points && !options.split_loop)
        return {};
    // The name used in messages that fit both options; when both are given, --split-loop is the
    // one named.
    const std::string option = options.split_loop ? "--split-loop" : "--loop-points";
    if (options.play)
        return failure(option + ": can't be joined with --play");
    if (options.split_loop && !options.stems_dir.empty())
        return failure("--split-loop: can't be joined with --stems");
    // --loops 1 is the default, stated: one pass of the loop is what the
    // split writes.
    if (options.split_loop && ((options.given.loops && options.loop_count != 1) || options.given.fade))
        return failure("--split-loop: writes one pass of the loop after the intro; leave out --fade, "
                       "and --loops or give it as 1");
    // The call needs somewhere to put the descriptor, but only the yes or no is used. An output
    // that is already open is a single stream and can't become an intro and a loop file.
    int descriptor;
    if (options.split_loop && options.given.output && names_open_descriptor(options.output_pattern, descriptor))
        return failure("--split-loop: writes two files; give --output a file name");
    if (options.format == AudioFormat::mp3)
        return failure(option + ": mp3 adds silence before the audio, so its loop can't be seamless; "
                                "choose wav, flac or ogg");
    // Applies with --split-loop too, since --loop-points then marks the loop file.
    if (options.loop_points && !format_keeps_loop(options.format))
        return failure(std::string("--loop-points: only wav, flac and ogg files can say where their loop is; "
                                   "this export is ") +
                       format_name(options.format));
    // With --loops 0 the file would end where the first pass does. --split-loop is left out of
    // this test because a stated count other than 1 was refused above.
    if (options.loop_points && !options.split_loop && options.loop_count < 1)
        return failure("--loop-points: the file holds the intro and the loop; --loops must be 1 or more");
    return {};
}

Result midi_is_one_file(const RenderOptions& options)
{
    // --split-loop together with --stems was refused by exact_loop_outputs earlier in the list, so
    // the message has just one option to name.
    if (options.format == AudioFormat::mid && (!options.stems_dir.empty() || options.split_loop))
        return failure(std::string("-f mid: writes the song's notes as one file; can't be joined with ") +
                       (options.split_loop ? "--split-loop" : "--stems"));
    return {};
}

Result well_formed_tags(const RenderOptions& options)
{
    for (const std::string& tag : options.tags) {
        // A comment's name: printable ASCII but '=', as Vorbis comments
        // allow.
        const size_t equals = tag.find('=');
        // Refuses "=value", which has an empty key, and a word with no '=' at all. After this,
        // equals is a valid position for the loop and the substr calls below.
        if (equals == 0 || equals == std::string::npos)
            return failure("--tag: give KEY=VALUE, e.g. --tag ARTIST=Someone; not " + tag);
        for (size_t i = 0; i < equals; ++i)
            if (!printable_key_character(tag[i]))
                return failure("--tag: a key is printable ASCII without '=': " + tag.substr(0, equals));
        if (tag.find('\n') != std::string::npos)
            return failure("--tag: a value is one line: " + tag.substr(0, equals));
        // Every format keeps its tags as UTF-8 (or converts from it): bytes
        // in another encoding would be guessed at, so they are refused.
        if (!is_utf8(tag))
            return failure("--tag: a value is UTF-8 text; " + tag.substr(0, equals) + "'s is not");
    }
    return {};
}

// libsndfile writes a WAV's tags whole only up to some 50 KB together; past
// that its LIST chunk comes out broken and every tag is lost.
Result tags_fit_the_file(const RenderOptions& options)
{
    size_t tag_bytes = 0;
    for (const std::string& tag : options.tags)
        tag_bytes += tag.size();
    // The sum counts whole KEY=VALUE strings in bytes, not characters: "TITLE=A" is 7, and a
    // letter that takes two bytes in UTF-8 counts twice.
    if ((options.format == AudioFormat::wav || options.format == AudioFormat::aiff) && tag_bytes > most_sound_tag_bytes)
        return failure("--tag: a WAV or AIFF file holds at most " + std::to_string(most_sound_tag_bytes) +
                       " bytes of tags; these take " + std::to_string(tag_bytes));
    return {};
}

Result resampled_outputs(const RenderOptions& options)
{
    // Asking for the engine's own rate changes nothing, so it is allowed alongside every other
    // option.
    if (!options.given.sample_rate || options.sample_rate == ZEMBROL_SAMPLE_RATE)
        return {};
    // Stems, the exact loop and the sound card are the engine's own rate;
    // an MP3 holds only MPEG's own rates.
    const char* joined = !options.stems_dir.empty()           ? "--stems"
                         : options.loop_points                ? "--loop-points"
                         : options.split_loop                 ? "--split-loop"
                         : options.play                       ? "--play"
                         : options.format == AudioFormat::mid ? "-f mid"
                                                              : nullptr;
    if (joined != nullptr)
        return failure(std::string("--sample-rate: can't be joined with ") + joined + ", which stays at " +
                       std::to_string(ZEMBROL_SAMPLE_RATE) + " Hz");
    static const int mpeg_rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, ZEMBROL_SAMPLE_RATE, 48000};
    // For example, 96000 is within the option's range and fine for other audio formats, but is
    // refused for mp3, while 48000 passes. The message spells the list out, so it must follow the
    // array.
    if (options.format == AudioFormat::mp3 &&
        std::find(std::begin(mpeg_rates), std::end(mpeg_rates), options.sample_rate) == std::end(mpeg_rates))
        return failure("--sample-rate: an MP3 file holds 8000, 11025, 12000, 16000, 22050, 24000, 32000, "
                       "44100 or 48000 Hz");
    return {};
}

Result loudness_options(const RenderOptions& options)
{
    const bool normalize = options.given.normalize;
    // A ceiling by itself would do nothing, as it is the limit for --normalize, so it is refused
    // rather than ignored.
    if (options.given.true_peak && !normalize)
        return failure("--true-peak: the ceiling of --normalize; give --normalize too");
    if (normalize && (!options.stems_dir.empty() || options.format == AudioFormat::mid))
        return failure(std::string("--normalize: scales the mix; can't be joined with ") +
                       (options.stems_dir.empty() ? "-f mid" : "--stems"));
    const bool tagged_format = options.format == AudioFormat::flac || options.format == AudioFormat::ogg ||
                               options.format == AudioFormat::mp3;
    // When both reasons hold, the message names the stems and not the format.
    if (options.replay_gain && (!options.stems_dir.empty() || !tagged_format))
        return failure(std::string("--replaygain: tags the mix of flac, ogg and mp3 files; this export is ") +
                       (options.stems_dir.empty() ? format_name(options.format) : "stems"));
    // Since --album needs --replaygain, the test above already keeps it from stems and from
    // formats without these tags.
    if (options.album && !options.replay_gain)
        return failure("--album: the album's ReplayGain beside each track's; give --replaygain too");
    if (options.album && options.play)
        return failure("--album: measures a batch of files; can't be joined with --play");
    return {};
}

Result midi_has_no_tags(const RenderOptions& options)
{
    if (!options.tags.empty() && options.format == AudioFormat::mid)
        return failure("--tag: audio files hold tags; a MIDI file has only its track names");
    return {};
}

Result playlist_of_files(const RenderOptions& options)
{
    // Standard output is matched by the text "-", and only when --output was given.
    if (options.given.playlist &&
        (options.playlist_path.empty() || options.play || !options.stems_dir.empty() || options.split_loop ||
         options.format == AudioFormat::mid || (options.given.output && options.output_pattern == "-")))
        return failure("--playlist: lists the audio files of a batch; give it a file name, and no --play, "
                       "--stems, --split-loop, mid or standard output");
    return {};
}

Result one_song_played(const RenderOptions& options)
{
    if (options.play && options.song_paths.size() > 1)
        return failure("--play: plays one song at a time");
    if (options.play && !options.stems_dir.empty())
        return failure("--play: can't be joined with --stems");
    return {};
}

// Every song of a batch needs a file of its own.
Result a_file_per_song(const RenderOptions& options)
{
    // Stems are outside this rule, a single song can't clash, and --play without --output writes
    // no file.
    if (options.given.stems || options.song_paths.size() < 2 || (options.play && !options.given.output))
        return {};
    const std::vector<std::string> paths = output_paths(options);
    // A set drops repeats, so a smaller size means that two songs share a path. Two songs with "-o
    // out.wav" give one path twice and are refused; so are a/x and b/x under --output-dir with the
    // name {name}.{ext}.
    if (std::set<std::string>(paths.begin(), paths.end()).size() == paths.size())
        return {};
    return failure(options.output_dir.empty() ? "--output: several songs need {name} in the file name, or --output-dir"
                                              : "--name: several songs get the same file name; put {name} in it");
}

}  // namespace

// Returns the first broken rule. --json is tested before the early return for reports, because
// with --version alone that return would let it through.
Result option_conflict(const RenderOptions& options)
{
    if (options.given.json && !options.info)
        return failure("--json: goes with --info");
    if (options.info || options.show_version)
        return {};  // a report: nothing is written, so no output option matters
    using Rule = Result (*)(const RenderOptions&);
    // The order decides which error the user sees, and some rules lean on earlier ones:
    // midi_is_one_file on exact_loop_outputs, and a_file_per_song on output_places having refused
    // empty folders. A new rule takes effect once it is in this table.
    static const Rule rules[] = {needs_a_song,      output_places,     known_format,      quality_of_format,
                                 exact_loop_outputs, midi_is_one_file,  well_formed_tags,  tags_fit_the_file,
                                 resampled_outputs, loudness_options,  midi_has_no_tags,  playlist_of_files,
                                 one_song_played,   a_file_per_song};
    for (const Rule rule : rules)
        if (Result broken = rule(options); !broken.ok)
            return broken;
    return {};
}

// Fills options and says whether to go on. On a refusal options may already be partly changed, so
// the caller must look at the outcome before using it.
OptionsOutcome parse_render_options(int argc, const char* const* argv, RenderOptions& options)
{
    CLI::App app(description, program_name);
    app.footer(footer);
    app.get_formatter()->column_width(30);
    // Required unless --version or --info is given: a rule below.
    app.add_option("SONG", options.song_paths, "Song files; several are rendered side by side")->type_name("");
    // Declared outside the try block because the parse writes into it and the mask is built from
    // it afterwards.
    TrackLists lists;
    add_rendering_options(app, options, lists);
    add_output_options(app, options);
    add_other_options(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp is itself a kind of ParseError in CLI11, so it must be caught first;
        // otherwise --help would end as a usage error with status 2.
        return {false, 0, app.help(), ""};
    } catch (const CLI::ParseError& error) {
        return usage_error(error.what());
    }
    // Comes before choose_format and option_conflict, which both read options.given.
    options.given = given_options(app);
    // The report's loop and loudness are those of the mix as heard.
    uint16_t muted = 0, soloed = 0;
    // The results are not looked at, because track_list already refused bad lists during the
    // parse. Each call adds to the same mask, so repeated options add up.
    for (const std::string& list : lists.mute)
        add_tracks(list, muted);
    for (const std::string& list : lists.solo)
        add_tracks(list, soloed);
    // Without --solo the start is all tracks, and muting is taken off last, so it wins: --solo
    // m1-m4 --mute m2 leaves m1, m3 and m4. The arithmetic is done in int, hence the cast back to
    // 16 bits.
    options.track_mask = static_cast<uint16_t>((soloed != 0 ? soloed : ZEMBROL_ALL_TRACKS) & ~muted);

    choose_format(options);
    capitalise_tag_keys(options.tags);
    if (const Result broken = option_conflict(options); !broken.ok)
        return usage_error(broken.message);
    return {};
}
