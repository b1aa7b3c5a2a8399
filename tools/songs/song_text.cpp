/*
 * Reads a song's text in two stages. First read_line sends each line to the header, to a track's
 * settings, or into the current track or pattern as a BlockItem, with plays kept unexpanded. Once
 * all lines are read and the header has passed its checks, place_block runs for each track,
 * follows plays down into their patterns and appends the resulting PlacedNotes. Reader holds the
 * state of the first stage and the message of a failure, to which read_song_text adds the line
 * number. Notes come out in the order they are placed, not sorted by position.
 */
#include "song_text.h"

#include <cctype>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace {

// Must stay different from none_value, which is what a written "-" gives. A left-out column falls
// back to a default in place_block; "-" does not.
constexpr int left_out = -1;  // a volume or pan column the line did not give

// One line of a track or pattern: a note, or a `play` of an earlier pattern.
struct BlockItem {
    int line = 0;
    bool is_play = false;
    int64_t position = 0;       // note: step within the block
    int key = none_value;       // note: raw key number, before any transpose
    int length = 0;
    int volume = left_out;      // note, or play's default for left-out volumes
    int pan = left_out;
    // An index rather than a pointer, because the vector of patterns may move its elements as it
    // grows.
    int pattern = -1;           // play: index into the patterns
    int64_t at = 0;
    int64_t times = 1;
    int64_t every = 0;          // 0: the pattern's own length
    int transpose = 0;
};

// A pattern, or the list of one track.
struct Block {
    std::string name;
    int line = 0;
    int64_t length = 0;         // patterns: 0 when not given
    // Lets place_block skip the repeats of a pattern that would place nothing.
    bool places_notes = false;  // holds a note, itself or through its plays
    int depth = 1;              // levels of plays nested within, itself included
    std::vector<BlockItem> items;
};

// Deeper nesting is surely a mistake, and bounding it bounds the expansion.
constexpr int deepest_nesting = 64;

// Volume and pan wait here until all lines are read, so a 'volume' line also applies to notes
// written above it in the same track.
struct TrackSettings {
    int line = 0;               // where the track block starts, 0 if absent
    int one_shot_line = 0;
    int volume = left_out;      // default for notes that leave it out
    int pan = left_out;
    Block block;
};

struct Reader {
    SongText* song = nullptr;
    std::vector<Block> patterns;
    TrackSettings tracks[song_track_count];
    // At most one of these two is 0 or more: open_block sets one and puts the other back to -1.
    int current_track = -1;     // the block being read: a track,
    int current_pattern = -1;   // or a pattern, or neither (the header)
    // 0 stands for "not seen", which works because line numbers start at 1.
    int step_ms_line = 0;
    int loop_line = 0;
    std::string error;          // message of the first failure, without line
};

// A comment starts at a word that begins with '#', so that sharps (C#4)
// stay part of their note names.
std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream stream(line);
    std::string word;
    while (stream >> word && word[0] != '#')
        words.push_back(word);
    return words;
}

// Accepts text only if all of it is a number: for "12x" strtoll stops at the 'x' and the text is
// refused. A number too large for long long comes back as the largest one and then fails the range
// check, given the far narrower ranges used here. On failure `value` keeps what it had.
bool read_integer(Reader& reader, const std::string& text, int64_t low, int64_t high,
                  const std::string& what, int64_t& value)
{
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') {
        reader.error = what + " '" + text + "' is not a whole number";
        return false;
    }
    if (parsed < low || parsed > high) {
        reader.error = what + " " + text + " is out of range (" + std::to_string(low) + " to " +
                       std::to_string(high) + ")";
        return false;
    }
    value = parsed;
    return true;
}

bool read_int(Reader& reader, const std::string& text, int low, int high,
              const std::string& what, int& value)
{
    int64_t wide = 0;
    if (!read_integer(reader, text, low, high, what, wide))
        return false;
    // The range check ran with int bounds, so the narrowing loses nothing.
    value = static_cast<int>(wide);
    return true;
}

// A volume or pan column: a number in range, or "-" for no change.
bool read_column(Reader& reader, const std::string& text, int high, const std::string& what,
                 int& value)
{
    if (text == "-") {
        value = none_value;
        return true;
    }
    return read_int(reader, text, 0, high, what, value);
}

// A leading letter means a note name, anything else a raw number. The track and transpose are not
// known yet, so the limit for the track is checked in place_block.
bool read_key(Reader& reader, const std::string& text, int& key)
{
    if (text == "-") {
        key = none_value;
        return true;
    }
    // isalpha is undefined for negative values, which a plain char can have; hence the cast.
    if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
        key = key_from_name(text);
        if (key < 0) {
            reader.error = "'" + text + "' is not a note name (C1 to B8, such as C4, F#2 or Bb3)";
            return false;
        }
        return true;
    }
    return read_int(reader, text, 0, 254, "key", key);
}

// Volume and pan stay left_out when their columns are missing and are settled only when the note
// is placed.
bool read_note(Reader& reader, const std::vector<std::string>& words, Block& block, int line)
{
    if (words.size() < 3 || words.size() > 5) {
        reader.error = "a note is 'POSITION KEY LENGTH [VOLUME [PAN]]'";
        return false;
    }
    BlockItem note;
    note.line = line;
    if (!read_integer(reader, words[0], 0, INT32_MAX, "position", note.position) ||
        !read_key(reader, words[1], note.key) ||
        !read_int(reader, words[2], 0, 255, "length", note.length))
        return false;
    if (words.size() > 3 && !read_column(reader, words[3], 254, "volume", note.volume))
        return false;
    if (words.size() > 4 && !read_column(reader, words[4], 12, "pan", note.pan))
        return false;
    // A length of 0 means none was given. That is also the case for every track block, so
    // positions in a track are not limited here.
    if (block.length > 0 && note.position >= block.length) {
        reader.error = "position " + words[0] + " lies beyond the pattern's length " +
                       std::to_string(block.length);
        return false;
    }
    block.places_notes = true;
    block.items.push_back(note);
    return true;
}

bool read_play(Reader& reader, const std::vector<std::string>& words, Block& block, int line)
{
    BlockItem play;
    play.line = line;
    play.is_play = true;
    if (words.size() < 2) {
        reader.error = "'play' needs a pattern name";
        return false;
    }
    // Names are unique, since open_block refuses a second pattern of the same name, so at most one
    // index matches.
    for (size_t i = 0; i < reader.patterns.size(); ++i)
        if (reader.patterns[i].name == words[1])
            play.pattern = static_cast<int>(i);
    // The pattern being read is already in the list, so playing itself has to be refused by
    // address. As only earlier patterns can be found, plays never form a circle and the recursion
    // in place_block ends.
    if (play.pattern < 0 || &reader.patterns[play.pattern] == &block) {
        reader.error = "no pattern '" + words[1] + "' is defined before this line";
        return false;
    }
    bool has_at = false;
    // Options come as pairs of name and value, in any order, so the loop moves on by two words. If
    // one is given twice, the later value counts.
    for (size_t i = 2; i < words.size(); i += 2) {
        const std::string& option = words[i];
        if (i + 1 >= words.size()) {
            reader.error = "'" + option + "' needs a number";
            return false;
        }
        const std::string& value = words[i + 1];
        bool ok = true;
        if (option == "at") {
            ok = read_integer(reader, value, 0, INT32_MAX, "at", play.at);
            has_at = true;
        } else if (option == "times") {
            ok = read_integer(reader, value, 1, 65535, "times", play.times);
        } else if (option == "every") {
            ok = read_integer(reader, value, 1, INT32_MAX, "every", play.every);
        } else if (option == "transpose") {
            ok = read_int(reader, value, -254, 254, "transpose", play.transpose);
        } else if (option == "volume") {
            ok = read_column(reader, value, 254, "volume", play.volume);
        } else if (option == "pan") {
            ok = read_column(reader, value, 12, "pan", play.pan);
        } else {
            reader.error = "unknown play option '" + option +
                           "' (at, times, every, transpose, volume, pan)";
            return false;
        }
        if (!ok)
            return false;
    }
    if (!has_at) {
        reader.error = "'play' needs 'at POSITION'";
        return false;
    }
    const Block& pattern = reader.patterns[play.pattern];
    // Without 'every', repeats are spaced by the pattern's length, so one of the two is needed. A
    // single play needs neither, because its only repeat has index 0.
    if (play.times > 1 && play.every == 0 && pattern.length == 0) {
        reader.error = "pattern '" + words[1] + "' has no length: say 'every STEPS'";
        return false;
    }
    // A pattern of notes alone has depth 1, and a block that plays it has depth 2. So a pattern of
    // depth 63 can still be played, one of depth 64 cannot.
    if (pattern.depth + 1 > deepest_nesting) {
        reader.error = "patterns nest more than " + std::to_string(deepest_nesting) + " deep here";
        return false;
    }
    // The played pattern is finished by now and cannot be reopened, so its depth and places_notes
    // are final and can be taken over.
    block.depth = std::max(block.depth, pattern.depth + 1);
    block.places_notes = block.places_notes || pattern.places_notes;
    block.items.push_back(play);
    return true;
}

bool read_header_line(Reader& reader, const std::vector<std::string>& words, int line)
{
    SongText& song = *reader.song;
    const std::string& keyword = words[0];
    // 'meter' and 'loop' take two numbers, the other header keywords one; the count includes the
    // keyword itself.
    const size_t wanted = keyword == "meter" || keyword == "loop" ? 3 : 2;
    if (words.size() != wanted) {
        reader.error = "'" + keyword + "' takes " + std::to_string(wanted - 1) + " number(s)";
        return false;
    }
    if (keyword == "version")
        return read_int(reader, words[1], 1, 2, "version", song.version);
    if (keyword == "step_ms") {
        reader.step_ms_line = line;
        // Above 48695 ms the sample count of a step no longer fits the player's arithmetic.
        return read_int(reader, words[1], 1, 48695, "step_ms", song.step_ms);
    }
    if (keyword == "meter")
        return read_int(reader, words[1], 0, 255, "beats per bar", song.beats_per_bar) &&
               read_int(reader, words[2], 0, 255, "steps per beat", song.steps_per_beat);
    // Start and end are only checked against each other in read_song_text, which uses this line
    // for its message.
    reader.loop_line = line;
    return read_integer(reader, words[1], 0, INT32_MAX, "loop start", song.loop_start) &&
           read_integer(reader, words[2], 0, INT32_MAX, "loop end", song.loop_end);
}

// Wave, fine tune and one_shot go straight into the song. Volume and pan go into the settings, as
// defaults for notes that leave them out.
bool read_track_setting(Reader& reader, const std::vector<std::string>& words, int line)
{
    TrackSettings& settings = reader.tracks[reader.current_track];
    TrackText& track = reader.song->tracks[reader.current_track];
    const std::string& keyword = words[0];
    if (words.size() != 2) {
        reader.error = "'" + keyword + "' takes one number";
        return false;
    }
    // Tracks from song_melody_tracks upwards are drums and accept only volume and pan, so the
    // keywords that drums lack are handled below for melody tracks alone.
    const bool drum = reader.current_track >= song_melody_tracks;
    if (drum && keyword != "volume" && keyword != "pan") {
        reader.error = "track " + std::to_string(reader.current_track) +
                       " is a drum track: it has no '" + keyword + "'";
        return false;
    }
    if (keyword == "wave")
        return read_int(reader, words[1], 0, 99, "wave", track.wave_index);
    if (keyword == "fine_tune")
        return read_int(reader, words[1], 0, 65535, "fine_tune", track.fine_tune);
    if (keyword == "one_shot") {
        // Kept for read_song_text, which names this line if a version 1 song turns one_shot on.
        settings.one_shot_line = line;
        return read_int(reader, words[1], 0, 1, "one_shot", track.one_shot);
    }
    if (keyword == "volume")
        return read_int(reader, words[1], 0, 254, "volume", settings.volume);
    return read_int(reader, words[1], 0, 12, "pan", settings.pan);
}

// Blocks have no closing line: beginning a track or pattern ends the one before it. A track can be
// begun only once, so all its lines stand together.
bool open_block(Reader& reader, const std::vector<std::string>& words, int line)
{
    if (words[0] == "track") {
        int track = 0;
        if (words.size() < 2) {
            reader.error = "'track' needs a number 0 to 15";
            return false;
        }
        if (!read_int(reader, words[1], 0, song_track_count - 1, "track", track))
            return false;
        if (reader.tracks[track].line != 0) {
            reader.error = "track " + words[1] + " was already begun at line " +
                           std::to_string(reader.tracks[track].line);
            return false;
        }
        reader.tracks[track].line = line;
        reader.current_track = track;
        reader.current_pattern = -1;
        return true;
    }
    // Built aside and added only after its name and length have passed, so the list never holds a
    // half-checked pattern.
    Block pattern;
    pattern.line = line;
    if (words.size() != 2 && !(words.size() == 4 && words[2] == "length")) {
        reader.error = "a pattern begins 'pattern NAME [length STEPS]'";
        return false;
    }
    pattern.name = words[1];
    for (const Block& other : reader.patterns)
        if (other.name == pattern.name) {
            reader.error = "pattern '" + pattern.name + "' is already defined at line " +
                           std::to_string(other.line);
            return false;
        }
    if (words.size() == 4 &&
        !read_integer(reader, words[3], 1, INT32_MAX, "pattern length", pattern.length))
        return false;
    // Adding can move the patterns in memory, so references into the list must not be kept from
    // one line to the next; read_line looks its block up afresh each time.
    reader.patterns.push_back(pattern);
    reader.current_pattern = static_cast<int>(reader.patterns.size()) - 1;
    reader.current_track = -1;
    return true;
}

bool read_line(Reader& reader, const std::vector<std::string>& words, int line)
{
    const std::string& keyword = words[0];
    if (keyword == "track" || keyword == "pattern")
        return open_block(reader, words, line);
    // False only until the first track or pattern begins. Nothing closes a block without opening
    // another, so header lines cannot come back later.
    const bool in_block = reader.current_track >= 0 || reader.current_pattern >= 0;
    if (keyword == "version" || keyword == "step_ms" || keyword == "meter" || keyword == "loop") {
        if (in_block) {
            reader.error = "'" + keyword + "' belongs to the song's header, before the first track or pattern";
            return false;
        }
        return read_header_line(reader, words, line);
    }
    if (!in_block) {
        reader.error = "'" + keyword + "' can only stand inside a track or a pattern";
        return false;
    }
    Block& block = reader.current_track >= 0 ? reader.tracks[reader.current_track].block
                                             : reader.patterns[reader.current_pattern];
    if (keyword == "play")
        return read_play(reader, words, block, line);
    // A note is known by the digit its position starts with, so a line starting "-1" is reported
    // as unknown rather than as a bad position.
    if (keyword[0] >= '0' && keyword[0] <= '9')
        return read_note(reader, words, block, line);
    if (keyword == "wave" || keyword == "fine_tune" || keyword == "one_shot" ||
        keyword == "volume" || keyword == "pan") {
        if (reader.current_track < 0) {
            reader.error = "'" + keyword + "' is a track setting; patterns take notes and plays";
            return false;
        }
        return read_track_setting(reader, words, line);
    }
    reader.error = "unknown line starting '" + keyword + "'";
    return false;
}

// What the surrounding plays hand down to a note. Offset and transpose add up from level to level,
// while volume and pan are replaced by the innermost play that gives them.
struct Placement {
    int64_t offset = 0;
    int transpose = 0;
    int volume = left_out;
    int pan = left_out;
    // Line of the outermost play, or 0 for a note written in the track itself.
    int via_line = 0;
};

// A note placed by a play is reported at the play, where the composer put
// the transpose or offset that went wrong, naming the note's own line.
int report_line(const BlockItem& note, const Placement& placement)
{
    return placement.via_line != 0 ? placement.via_line : note.line;
}

std::string placed_from(const BlockItem& note, const Placement& placement)
{
    return placement.via_line == 0 ? "" : " (from the note at line " + std::to_string(note.line) + ")";
}

// Places the block's notes into `track`; returns the line of a failure, or 0.
int place_block(Reader& reader, const Block& block, const Placement& placement, int track,
                std::vector<PlacedNote>& out)
{
    for (const BlockItem& item : block.items) {
        if (item.is_play) {
            const Block& pattern = reader.patterns[item.pattern];
            // Repeats of a pattern without notes would only burn time.
            if (!pattern.places_notes)
                continue;
            // Can still be 0 when the pattern has no length, but read_play allows that only for a
            // single play.
            const int64_t every = item.every > 0 ? item.every : pattern.length;
            for (int64_t i = 0; i < item.times; ++i) {
                // A fresh copy for each repeat, so nothing set for one repeat carries over to the
                // next or to the items after the play.
                Placement inner = placement;
                // For an offset of 64, 'at 16' and 'every 8', the third repeat (i = 2) starts at
                // 64 + 16 + 16 = 96. The bounds on at, times, every and the nesting depth keep
                // these sums within 64 bits.
                inner.offset = placement.offset + item.at + i * every;
                inner.transpose = placement.transpose + item.transpose;
                // Also taken over when the play says "-": that is none_value, not left_out, so it
                // ends an outer default instead of passing it on.
                if (item.volume != left_out)
                    inner.volume = item.volume;
                if (item.pan != left_out)
                    inner.pan = item.pan;
                // Only set once on the way down, so a note several plays deep is still reported at
                // the play in the track's own block.
                if (inner.via_line == 0)
                    inner.via_line = item.line;
                if (const int failed = place_block(reader, pattern, inner, track, out))
                    return failed;
            }
            continue;
        }
        PlacedNote note;
        note.line = item.line;
        note.via_line = placement.via_line;
        note.position = placement.offset + item.position;
        note.length = item.length;
        // The note's own volume comes first, then the nearest play that gives one, then the
        // track's default, and none_value if none of them does. With 'volume 200' on the track and
        // 'volume 120' on the play, a note without a volume gets 120 and a note with "-" gets
        // none_value. Pan is settled in the same way.
        note.volume = item.volume != left_out ? item.volume
                      : placement.volume != left_out ? placement.volume : none_value;
        note.pan = item.pan != left_out ? item.pan
                   : placement.pan != left_out ? placement.pan : none_value;
        note.key = item.key;
        // Only a real key is transposed: key 36 under plays of 12 and -5 becomes 43. A note
        // without a key has to keep none_value exactly, or it would turn into a note with a key.
        if (item.key != none_value)
            note.key = item.key + placement.transpose;
        // Checked after transposing and for each track, because one pattern may be played by
        // melody and drum tracks, whose highest keys differ.
        const int highest = track < song_melody_tracks ? highest_melody_key : 254;
        if (note.key != none_value && (note.key < 0 || note.key > highest)) {
            reader.error = "track " + std::to_string(track) + " gets key " + std::to_string(note.key) +
                           (track < song_melody_tracks ? ", outside C1 to B8 (0 to 95)"
                                                       : ", outside 0 to 254") +
                           placed_from(item, placement);
            return report_line(item, placement);
        }
        // Offsets are 64 bits wide and may run past the last step on the way down; the limit is
        // applied here to the final position.
        if (note.position > INT32_MAX) {
            reader.error = "position " + std::to_string(note.position) + " is past the last step" +
                           placed_from(item, placement);
            return report_line(item, placement);
        }
        // A few nested repeats can ask for billions of notes: stop at the first
        // one too many rather than after filling the memory.
        if (out.size() == most_notes_per_track) {
            reader.error = "track " + std::to_string(track) + " gets more than " +
                           std::to_string(most_notes_per_track) + " notes" + placed_from(item, placement);
            return report_line(item, placement);
        }
        out.push_back(note);
    }
    // 0 can mean success because line numbers start at 1.
    return 0;
}

}  // namespace

// Octaves start at C, so C1 is 0, F#2 is 5 + 1 + 12 = 18 and Bb3 is 11 - 1 + 24 = 34. Anything
// that is not a name in the range returns -1, including Cb1, which would fall one below C1.
int key_from_name(const std::string& name)
{
    // Steps above C, indexed by letter from 'A', which is why the two highest come first.
    static const int semitones[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
    if (name.size() < 2 || name[0] < 'A' || name[0] > 'G')
        return -1;
    int key = semitones[name[0] - 'A'];
    size_t at = 1;
    if (name[at] == '#' || name[at] == 'b') {
        key += name[at] == '#' ? 1 : -1;
        ++at;
    }
    // The octave digit must be the last character. For "C#" `at` has reached the end, and the size
    // test fails before name[at] is looked at.
    if (at + 1 != name.size() || name[at] < '1' || name[at] > '8')
        return -1;
    key += (name[at] - '1') * 12;
    return key < 0 || key > highest_melody_key ? -1 : key;
}

// The song is filled in while reading, so after a failure it may hold part of the text and should
// not be used.
bool read_song_text(const std::string& text, SongText& song, std::string& error)
{
    Reader reader;
    reader.song = &song;
    std::istringstream stream(text);
    std::string line_text;
    int line = 0;
    while (std::getline(stream, line_text)) {
        ++line;
        const std::vector<std::string> words = words_of(line_text);
        if (words.empty())
            continue;
        if (!read_line(reader, words, line)) {
            error = std::to_string(line) + ": " + reader.error;
            return false;
        }
    }
    // Can only be decided once all lines are read, so the number given is that of the last line.
    // If both are missing, step_ms is named first.
    if (reader.step_ms_line == 0 || reader.loop_line == 0) {
        error = std::to_string(line) + ": the song needs a '" +
                (reader.step_ms_line == 0 ? "step_ms MILLISECONDS" : "loop START END") +
                "' line before its first track";
        return false;
    }
    if (song.loop_end <= song.loop_start) {
        error = std::to_string(reader.loop_line) + ": the loop must end after it starts";
        return false;
    }
    // A track that was never begun has an empty block and gets no notes. Patterns are reached only
    // through plays, so the keys of one that no track plays are not checked.
    for (int track = 0; track < song_track_count; ++track) {
        TrackSettings& settings = reader.tracks[track];
        if (song.version == 1 && song.tracks[track].one_shot != 0) {
            error = std::to_string(settings.one_shot_line) +
                    ": one_shot needs version 2; every track of a version-1 song loops";
            return false;
        }
        // The track's defaults start the chain of placements. Offset 0 and via_line 0 mark the
        // notes in its own block as written there, not placed by a play.
        Placement placement;
        placement.volume = settings.volume;
        placement.pan = settings.pan;
        if (const int failed = place_block(reader, settings.block, placement, track,
                                           song.tracks[track].notes)) {
            error = std::to_string(failed) + ": " + reader.error;
            return false;
        }
    }
    return true;
}
