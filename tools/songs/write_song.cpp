// write_song: turns the readable text form of a song into a song file.
//   write_song INPUT.txt OUTPUT.org
#include "app/core/file_transaction.h"
#include "song_bytes.h"
#include "song_text.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

static const char usage_text[] =
    "Usage: write_song INPUT.txt OUTPUT.org\n"
    "\n"
    "Turns the text form of a song (see docs/songs.md) into a song file,\n"
    "\"Org-01\" or \"Org-02\" as its 'version' line says.\n";

[[noreturn]] static void fail(const std::string& message)
{
    std::fprintf(stderr, "write_song: %s\n", message.c_str());
    std::exit(1);
}

int main(int argc, char** argv)
{
    make_standard_descriptors_safe();
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (argc != 3) {
        std::fputs(usage_text, stderr);
        return 1;
    }
    const std::string input_path = argv[1];
    protect_file(input_path, "the input " + input_path);
    std::ifstream input(input_path, std::ios::binary);
    if (!input)
        fail("can't open " + input_path);
    std::stringstream text;
    text << input.rdbuf();

    SongText song;
    std::string error;
    if (!read_song_text(text.str(), song, error) || !order_notes(song, error))
        fail(input_path + ":" + error);
    const std::string bytes = song_file_bytes(song);

    // Through the file transaction: the input is never written over, and a
    // full disk leaves the earlier file, never part of a new one.
    if (const Result written = write_whole_file(argv[2], bytes.data(), bytes.size()); !written.ok)
        fail(written.message);
    return 0;
}
