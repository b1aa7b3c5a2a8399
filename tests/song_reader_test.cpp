// The song file reader: header, track table, note columns, linking, and the
// two ways a file is refused.
#include "engine/engine.h"
#include "support/song_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const invalid_song_message =
    "File given is invalid version, or isn't a proper Organya file";

void read_bytes(Song& song, const std::vector<uint8_t>& bytes)
{
    const Result result = read_song_file(song, bytes.data(), bytes.size());
    EXPECT_TRUE(result.ok) << result.message;
}

// Walks a track's list forward, checking each back link on the way.
std::vector<const Note*> walk(const Track& track)
{
    std::vector<const Note*> seen;
    const Note* previous = nullptr;
    for (const Note* note = track.first_note; note != nullptr; note = note->next) {
        EXPECT_EQ(note->prev, previous);
        seen.push_back(note);
        previous = note;
        if (seen.size() > note_capacity)
            break;  // a cycle; the size check below reports it
    }
    return seen;
}

}  // namespace

TEST(SongReader, ReadsHeaderAndTrackTableOfBothVersions)
{
    struct Case {
        const char* magic;
        uint8_t one_shot_read;  // what a one_shot byte of 7 becomes
    };
    // Version 1 has no one-shot tracks: the byte is read and replaced by 0.
    const Case cases[] = {{"Org-01", 0}, {"Org-02", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.magic);
        TestSong data;
        data.magic = c.magic;
        data.step_ms = 0xBEEF;
        data.loop_start = -3;
        data.loop_end = 0x12345678;
        for (int t = 0; t < track_count; ++t) {
            data.tracks[t].fine_tune = static_cast<uint16_t>(900 + t * 1000);
            data.tracks[t].wave_index = static_cast<uint8_t>(t * 17);
            data.tracks[t].one_shot = 7;
        }
        Song song;
        read_bytes(song, song_bytes(data));
        EXPECT_EQ(song.step_ms, 0xBEEF);
        EXPECT_EQ(song.loop_start, -3);
        EXPECT_EQ(song.loop_end, 0x12345678);
        for (int t = 0; t < track_count; ++t) {
            EXPECT_EQ(song.tracks[t].fine_tune, 900 + t * 1000) << "track " << t;
            EXPECT_EQ(song.tracks[t].wave_index, t * 17) << "track " << t;
            EXPECT_EQ(song.tracks[t].one_shot, c.one_shot_read) << "track " << t;
            EXPECT_EQ(song.tracks[t].note_count, 0);
            EXPECT_EQ(song.tracks[t].first_note, nullptr);
        }
    }
}

TEST(SongReader, RefusesAnythingButTheTwoMagics)
{
    const std::vector<std::string> heads = {
        "Org-03",  // another version digit
        "org-02",  // lower case
        "ORG-02",
        "Org-0",   // shorter than six bytes
        "",        // empty file
    };
    for (const std::string& head : heads) {
        SCOPED_TRACE("head '" + head + "'");
        std::vector<uint8_t> bytes(head.begin(), head.end());
        // A full-size song behind a wrong magic is refused just the same.
        if (head.size() == 6) {
            std::vector<uint8_t> rest = song_bytes(TestSong{});
            bytes.insert(bytes.end(), rest.begin() + 6, rest.end());
        }
        Song song;
        const Result result = read_song_file(song, bytes.data(), bytes.size());
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, invalid_song_message);
    }
}

TEST(SongReader, MissingPathFailsWithThePathInTheMessage)
{
    // Longer than any fixed buffer and full of format directives: the path
    // is data and must come out whole and untouched.
    const std::string name = std::string(600, 'x') + "%s%n%d.org";
    const std::string path = "/nonexistent-zembrol-dir/" + name;
    Engine engine;
    InstrumentData data;
    const Result result = load_song(engine, data, path.c_str());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, path + " couldn't be accessed");
    EXPECT_FALSE(engine.song_loaded);
}

TEST(SongReader, LinksNotesInFileOrderAcrossEmptyTracks)
{
    TestSong data;
    // Tracks 0-2 have no notes: track 3's block must follow the table directly.
    data.tracks[3].notes = {{9, 40, 3, 100, 6}, {2, 41, 4, 101, 7}, {5, 42, 5, 102, 8}, {2, 0, 0, 0, 0}};
    data.tracks[8].notes = {{-7, 254, 1, 254, 12}};  // a single note
    data.tracks[15].notes = {{0x7FFFFFFF, 1, 2, 3, 4}, {static_cast<int32_t>(0x80000000), 5, 6, 7, 8}};
    std::vector<uint8_t> bytes = song_bytes(data);
    const std::vector<uint8_t> trailing = {'O', 'r', 'g', '-', '0', '2', 1, 2, 3, 4, 5, 6, 7, 8, 9};
    bytes.insert(bytes.end(), trailing.begin(), trailing.end());  // never read

    Song song;
    read_bytes(song, bytes);
    for (int t = 0; t < track_count; ++t) {
        SCOPED_TRACE("track " + std::to_string(t));
        const Track& track = song.tracks[t];
        const std::vector<TestNote>& expected = data.tracks[t].notes;
        ASSERT_EQ(track.note_count, expected.size());
        const std::vector<const Note*> list = walk(track);
        ASSERT_EQ(list.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("note " + std::to_string(i));
            EXPECT_EQ(list[i], &track.notes[i]);  // in place, in file order, unsorted
            EXPECT_EQ(list[i]->position, expected[i].position);
            EXPECT_EQ(list[i]->key, expected[i].key);
            EXPECT_EQ(list[i]->length, expected[i].length);
            EXPECT_EQ(list[i]->volume, expected[i].volume);
            EXPECT_EQ(list[i]->pan, expected[i].pan);
        }
        EXPECT_EQ(track.notes == nullptr, expected.empty()) << "an array only for notes";
    }
}

TEST(SongReader, FillsA65535NoteTrackExactly)
{
    TestSong data;
    data.tracks[5].notes.resize(note_capacity);
    for (int i = 0; i < note_capacity; ++i)
        data.tracks[5].notes[i] = {i - 100, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8),
                                   static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i * 5)};
    data.tracks[6].notes = {{77, 1, 2, 3, 4}};  // read after the big block

    Song song;
    read_bytes(song, song_bytes(data));
    const Track& track = song.tracks[5];
    EXPECT_EQ(track.note_count, 65535);
    EXPECT_EQ(walk(track).size(), 65535u);
    EXPECT_EQ(track.notes[note_capacity - 1].next, nullptr);
    for (int i : {0, 1, 255, 256, 40000, note_capacity - 1}) {
        SCOPED_TRACE("note " + std::to_string(i));
        EXPECT_EQ(track.notes[i].position, i - 100);
        EXPECT_EQ(track.notes[i].key, static_cast<uint8_t>(i));
        EXPECT_EQ(track.notes[i].length, static_cast<uint8_t>(i >> 8));
        EXPECT_EQ(track.notes[i].volume, static_cast<uint8_t>(i * 3));
        EXPECT_EQ(track.notes[i].pan, static_cast<uint8_t>(i * 5));
    }
    ASSERT_NE(song.tracks[6].first_note, nullptr);
    EXPECT_EQ(song.tracks[6].first_note->position, 77);
    EXPECT_EQ(song.tracks[6].first_note->pan, 4);
}

TEST(SongReader, ReadsZeroForEverythingPastTheEndOfACutFile)
{
    TestSong data;
    data.step_ms = 321;
    data.loop_end = 99;
    data.tracks[0].notes = {{10, 40, 1, 50, 3}, {20, 41, 2, 51, 4}, {30, 42, 3, 52, 5}};
    data.tracks[9].notes = {{40, 43, 4, 53, 6}, {50, 44, 5, 54, 7}};
    const std::vector<uint8_t> whole = song_bytes(data);

    // Cut after track 0's positions and its first two keys.
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + 114 + 12 + 2);
    Song song;
    read_bytes(song, cut);
    EXPECT_EQ(song.step_ms, 321);
    EXPECT_EQ(song.loop_end, 99);
    const Track& melody = song.tracks[0];
    ASSERT_EQ(melody.note_count, 3);
    EXPECT_EQ(melody.notes[1].key, 41);
    EXPECT_EQ(melody.notes[2].position, 30);
    // The third key and every later column lie wholly past the cut: 0, not
    // the 255 of an untouched note.
    EXPECT_EQ(melody.notes[2].key, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(melody.notes[i].length, 0);
        EXPECT_EQ(melody.notes[i].volume, 0);
        EXPECT_EQ(melody.notes[i].pan, 0);
    }
    const Track& drum = song.tracks[9];
    ASSERT_EQ(drum.note_count, 2);  // the track table was whole
    ASSERT_EQ(walk(drum).size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(drum.notes[i].position, 0);
        EXPECT_EQ(drum.notes[i].key, 0);
        EXPECT_EQ(drum.notes[i].volume, 0);
        EXPECT_EQ(drum.notes[i].pan, 0);
    }

    // Cut inside the header: the magic alone still loads, all zero.
    read_bytes(song, std::vector<uint8_t>(whole.begin(), whole.begin() + 6));
    EXPECT_EQ(song.step_ms, 0);
    EXPECT_EQ(song.loop_end, 0);
    for (const Track& track : song.tracks)
        EXPECT_EQ(track.first_note, nullptr);
}

TEST(SongReader, AnEmptySongAfterAFullOneLeavesNoNotes)
{
    TestSong full;
    for (TestTrack& track : full.tracks)
        track.notes = {{1, 2, 3, 4, 5}};
    TestSong empty;
    empty.magic = "Org-01";
    const std::vector<uint8_t> empty_bytes = song_bytes(empty);
    ASSERT_EQ(empty_bytes.size(), 114u);

    Song song;
    read_bytes(song, song_bytes(full));
    read_bytes(song, empty_bytes);
    for (const Track& track : song.tracks) {
        EXPECT_EQ(track.note_count, 0);
        EXPECT_EQ(track.first_note, nullptr);
        EXPECT_EQ(track.notes, nullptr);  // the last song's notes are gone
    }
}

namespace {

// Where a note pointer points within its own track's array (-1: none).
long note_index(const Note* note, const Track& track)
{
    return note == nullptr ? -1 : static_cast<long>(note - track.notes.get());
}

// Every field, bound whole: a field added to Song, Track or Note stops this
// from compiling until it is compared here, and so until the copy keeps it.
void expect_same_song(const Song& copy, const Song& original)
{
    const auto& [version, step_ms, header_bytes, loop_start, loop_end, tracks, file_bytes, expected_bytes] = original;
    EXPECT_EQ(copy.version, version);
    EXPECT_EQ(copy.step_ms, step_ms);
    EXPECT_EQ(copy.header_bytes[0], header_bytes[0]);
    EXPECT_EQ(copy.header_bytes[1], header_bytes[1]);
    EXPECT_EQ(copy.loop_start, loop_start);
    EXPECT_EQ(copy.loop_end, loop_end);
    EXPECT_EQ(copy.file_bytes, file_bytes);
    EXPECT_EQ(copy.expected_bytes, expected_bytes);
    for (int t = 0; t < track_count; ++t) {
        SCOPED_TRACE(testing::Message() << "track " << t);
        const auto& [fine_tune, wave_index, one_shot, note_count, notes, first_note] = tracks[t];
        const Track& copied = copy.tracks[t];
        EXPECT_EQ(copied.fine_tune, fine_tune);
        EXPECT_EQ(copied.wave_index, wave_index);
        EXPECT_EQ(copied.one_shot, one_shot);
        ASSERT_EQ(copied.note_count, note_count);
        EXPECT_EQ(copied.notes == nullptr, notes == nullptr);
        if (note_count > 0) {
            EXPECT_NE(copied.notes.get(), notes.get());  // an array of its own
        }
        EXPECT_EQ(note_index(copied.first_note, copied), note_index(first_note, tracks[t]));
        for (int n = 0; n < note_count; ++n) {
            const auto& [prev, next, position, length, key, volume, pan] = notes[n];
            const Note& note = copied.notes[n];
            EXPECT_EQ(note_index(note.prev, copied), note_index(prev, tracks[t])) << "note " << n;
            EXPECT_EQ(note_index(note.next, copied), note_index(next, tracks[t])) << "note " << n;
            EXPECT_EQ(note.position, position);
            EXPECT_EQ(note.length, length);
            EXPECT_EQ(note.key, key);
            EXPECT_EQ(note.volume, volume);
            EXPECT_EQ(note.pan, pan);
        }
    }
}

}  // namespace

// The copy is the whole song: every field of a song with none at its
// default, notes linked out of their array's order, and an empty track.
TEST(SongCopy, KeepsEveryFieldAndLinksTheNotesInItsOwnArrays)
{
    Song song;
    song.version = 2;
    song.step_ms = 123;
    song.header_bytes[0] = 4;
    song.header_bytes[1] = 8;
    song.loop_start = 3;
    song.loop_end = 17;
    song.file_bytes = 1234;
    song.expected_bytes = 5678;
    for (int t = 0; t < track_count; ++t) {
        Track& track = song.tracks[t];
        track.fine_tune = static_cast<uint16_t>(990 + t);
        track.wave_index = static_cast<uint8_t>(10 + t);
        track.one_shot = static_cast<uint8_t>(t % 2);
        track.note_count = t == 5 ? 0 : static_cast<uint16_t>(1 + t % 3);
        if (track.note_count == 0)
            continue;
        track.notes.reset(new Note[track.note_count]);
        // Linked from the last entry back to the first.
        const int count = track.note_count;
        for (int n = 0; n < count; ++n) {
            Note& note = track.notes[n];
            note.prev = n + 1 < count ? &track.notes[n + 1] : nullptr;
            note.next = n > 0 ? &track.notes[n - 1] : nullptr;
            note.position = 100 * t - n;
            note.length = static_cast<uint8_t>(n + 1);
            note.key = static_cast<uint8_t>(40 + n);
            note.volume = static_cast<uint8_t>(200 - t);
            note.pan = static_cast<uint8_t>(n % 13);
        }
        track.first_note = &track.notes[count - 1];
    }
    Song copy;
    copy.tracks[5].note_count = 1;  // what the copy held before goes
    copy.tracks[5].notes.reset(new Note[1]);
    const Result copied = copy_song(copy, song);
    ASSERT_TRUE(copied.ok) << copied.message;
    expect_same_song(copy, song);
}
