// The file transaction every writer of ours goes through: the command's
// exports and their sidecars, the window's export.raw, the authoring tools.
//
// A path is judged by what it resolves to, not by how it is spelled. It is
// walked one component at a time without letting the kernel follow a link:
// each link on the way is followed here, and only as the kernel's
// protected_symlinks rule would (the link is the user's own, or its folder
// is not both sticky and world-writable, or the folder's owner owns it).
// Where the path ends:
// - a file that is open in this process (standard output or error, however
//   named: /dev/stdout, //dev/stdout, /proc/thread-self/fd/1, a link of the
//   user's to one of those) is written through that descriptor, where it
//   stands: an append stays an append;
// - anything not a regular file (a pipe, a device, a socket) is opened and
//   written where it stands, never renamed over;
// - a regular file, or nothing, gets a new file made beside it, moved into
//   place by the commit once complete. The new file is nameless while it is
//   written (O_TMPFILE), so that no way of ending the process, SIGKILL
//   included, leaves it behind; it gets a temporary name (".NAME.XXXXXX")
//   only when sealed, for the moment until the commit. Where the file
//   system has no nameless files it is made under that name from the start,
//   and the signals that can be caught remove it.
// A file replaced keeps its permissions and, where the process may set
// them (root), its owner and group. A protected file (a song being read)
// is never written, however the path reaches it.
#pragma once

#include "base/result.h"

#include <sys/types.h>

#include <string>
#include <vector>

struct TransactionFile {
    std::string shown_path;      // the path as the user gave it, for messages
    bool in_place = false;       // written where it stands: a descriptor's file, or no regular file
    int folder = -1;             // the folder the file goes in, opened without following a link
    std::string name;            // its name in folder
    std::string temporary_name;  // the new file's name in folder, while it has one
    bool nameless = false;       // the new file has no name yet (O_TMPFILE)
    void* cleanup = nullptr;     // the entry that lets a signal remove temporary_name
};

// Opens path for a new file's bytes. descriptor is what to write: the new
// file, or the descriptor or device written in place. It belongs to the
// caller, who closes it after seal_transaction_file or on a failure.
// Messages: "Couldn't open PATH" (a folder, a missing or unwritable
// folder, a read-only file), "Refusing to follow the link PATH",
// "Refusing to overwrite the song PATH". With follow_link false, a link
// where the file goes is refused rather than followed (the window's
// export.raw, whose place is fixed).
Result open_transaction_file(TransactionFile& file, const std::string& path, int& descriptor,
                             bool follow_link = true);

// Whether path could be opened by open_transaction_file, with its message
// when not; nothing is made. For a check before long work.
Result check_output_path(const std::string& path);

// The new file is complete in descriptor: onto the disk and under its
// temporary name beside the final one. Nothing to do for a file in place.
Result seal_transaction_file(TransactionFile& file, int descriptor);

// Moves sealed files into place together: when one can't be moved, those
// already moved get their earlier contents back (or go, where there were
// none), and every temporary file is removed. "Couldn't write to PATH".
Result commit_transaction_files(const std::vector<TransactionFile*>& files);

// Drops a file that will not be finished: its temporary name goes. The
// caller closes the descriptor.
void discard_transaction_file(TransactionFile& file);

// The whole of a small file (an authoring tool's output) through the
// transaction: open, write, seal and commit; on any failure nothing under
// path changes and nothing is left beside it.
Result write_whole_file(const std::string& path, const void* bytes, size_t size);

// Whether path resolves to a file this process holds open for writing
// ("-" is standard output); the descriptor goes to descriptor.
bool names_open_descriptor(const std::string& path, int& descriptor);

// Whether two paths lead to the same file to be made or replaced (the same
// name in the same folder, however spelled or linked). Outputs written in
// place never count: a pipe or a device takes any number of writers.
bool same_destination(const std::string& first, const std::string& second);

// Keeps the file at path from being written by any transaction of this
// process: "Refusing to overwrite the song PATH", or "Refusing to
// overwrite WHAT" when what is given. A path that doesn't exist is ignored
// (reading it will fail on its own).
void protect_file(const std::string& path, const std::string& what = "");

// Whether path, or the descriptor "-" means, is a protected file: its
// refusal message, or "".
std::string protected_file_at(const std::string& path);

// Descriptors 0, 1 and 2 opened on /dev/null where they are closed, so that
// no file made later takes their numbers (and a report line its bytes).
void make_standard_descriptors_safe();

// From here on every signal that can end the process first removes the
// temporary files: the asynchronous ones (HUP, INT, QUIT, TERM, USR1, USR2,
// ALRM, VTALRM, PROF, XFSZ from outside) are taken by a thread of their own,
// which calls before_end (when given) and ends the process with status
// 128 + the signal; the ones a fault raises (ABRT, SEGV, BUS, FPE, ILL,
// TRAP, SYS) remove the files and end as they would have. SIGPIPE is
// ignored: a write to a closed pipe fails as that output's error. A
// SIGXFSZ that a file-size limit raises fails the write, as a full disk
// does. Call before any other thread starts.
void remove_temporaries_on_signals(void (*before_end)() = nullptr);

// Removes every temporary name not yet moved into place; safe in a signal
// handler and from any thread. The process is expected to end after it.
void remove_unfinished_files();
