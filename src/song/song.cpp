#include "song/song.h"

#include "app/core/fatal.h"
#include "engine/sequencer.h"
#include "instruments/drum_bank.h"
#include "instruments/melody_bank.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

Song song;

static Note* allocate_notes()
{
    Note* notes = new (std::nothrow) Note[note_capacity];
    if (notes == nullptr)
        fatal_error("Couldn't allocate memory for the song's notes");
    return notes;
}

void read_song_file(const char* path)
{
    for (Track& track : song.tracks) {
        delete[] track.notes;
        track.notes = nullptr;
    }
    for (Track& track : song.tracks) {
        track.first_note = nullptr;
        track.notes = allocate_notes();
    }

    SDL_RWops* stream = SDL_RWFromFile(path, "rb");
    if (stream == nullptr) {
        // The path is data, never a format: any length, any characters.
        std::string message = std::string(path) + " couldn't be accessed";
        fatal_error(message.c_str());
    }

    // A short read leaves the rest zero, and zero matches neither magic.
    char magic[6] = {};
    SDL_RWread(stream, magic, 1, 6);
    int version = 0;
    if (std::memcmp(magic, "Org-01", 6) == 0)
        version = 1;
    else if (std::memcmp(magic, "Org-02", 6) == 0)
        version = 2;
    if (version == 0) {
        SDL_RWclose(stream);
        fatal_error("File given is invalid version, or isn't a proper Organya file");
    }

    song.step_ms = SDL_ReadLE16(stream);
    SDL_ReadU8(stream);  // two header bytes the song does not use
    SDL_ReadU8(stream);
    song.loop_start = static_cast<int32_t>(SDL_ReadLE32(stream));
    song.loop_end = static_cast<int32_t>(SDL_ReadLE32(stream));

    for (Track& track : song.tracks) {
        track.fine_tune = SDL_ReadLE16(stream);
        track.wave_index = SDL_ReadU8(stream);
        track.one_shot = SDL_ReadU8(stream);
        if (version == 1)
            track.one_shot = 0;  // version 1 has no one-shot tracks
        track.note_count = SDL_ReadLE16(stream);
    }

    // SDL's readers yield 0 past the end of the file; a cut file loads with
    // zeros in place of what is missing.
    for (Track& track : song.tracks) {
        const int count = track.note_count;
        if (count == 0) {
            track.first_note = nullptr;
            continue;
        }
        Note* notes = track.notes;
        for (int i = 0; i < count; ++i) {
            notes[i].prev = i > 0 ? &notes[i - 1] : nullptr;
            notes[i].next = i + 1 < count ? &notes[i + 1] : nullptr;
        }
        track.first_note = &notes[0];
        for (int i = 0; i < count; ++i)
            notes[i].position = static_cast<int32_t>(SDL_ReadLE32(stream));
        for (int i = 0; i < count; ++i)
            notes[i].key = SDL_ReadU8(stream);
        for (int i = 0; i < count; ++i)
            notes[i].length = SDL_ReadU8(stream);
        for (int i = 0; i < count; ++i)
            notes[i].volume = SDL_ReadU8(stream);
        for (int i = 0; i < count; ++i)
            notes[i].pan = SDL_ReadU8(stream);
    }

    SDL_RWclose(stream);
}

void load_song(const char* path)
{
    read_song_file(path);
    build_melody_voices();
    build_drum_bank();
    reset_sequencer();
}
