// The loop of a seamless-loop export, said the way game engines and players
// read it from FLAC files: LOOPSTART and LOOPLENGTH comments, in frames.
// libsndfile writes only its own fixed set of comments, so libFLAC adds
// these to the file libsndfile has finished by editing its metadata blocks.
// (Ogg Vorbis files are made by our own encoder, which writes the comments
// in their header as the stream begins: stream_encoders.h.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The comments' names and values for a loop of length frames from start.
struct LoopTags {
    int64_t start = 0;
    int64_t length = 0;
};

// Writes all count bytes to descriptor, again after an interruption. False
// when a write fails or writes nothing.
bool write_all(int descriptor, const uint8_t* bytes, size_t count);

// Copies everything in from, from its start, to the end of to. False when
// either fails.
bool copy_file_contents(int from, int to);

// Copies the FLAC file open on from (a regular file open for reading and
// writing) to to (empty, at its start) with the loop's comments added to
// its comment block (made if there is none), in place of any earlier ones,
// and each of comments ("NAME=value") likewise in place of any of its name.
// A loop of length 0 adds no loop comments.
// When the blocks keep their size, libFLAC edits them in from before the
// copy. False when the file can't be read as FLAC or either can't be
// written.
bool copy_flac_with_loop_tags(int from, int to, const LoopTags& loop,
                              const std::vector<std::string>& comments = {});
