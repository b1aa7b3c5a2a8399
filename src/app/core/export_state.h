// The export as the window drives it: the loop-count choice from the keys,
// export.raw opened at the choice, one chunk per frame, closed at the end.
// Free of SDL calls, so the tests drive it frame by frame.
//
// export.raw goes through the file transaction: it is written nameless and
// takes its name only once complete, so a window closed mid-export leaves
// the earlier export.raw (or none), never part of one. A link named
// export.raw is never followed, and the song itself is never written over,
// whatever its name.
#pragma once

#include "app/core/file_transaction.h"
#include "app/core/layout.h"

#include <cstdint>
#include <cstdio>
#include <vector>

struct zembrol_engine;

constexpr int key_snapshot_size = 512;  // one byte per scancode; 1 = down

struct ExportState {
    int32_t loop_count = -1;      // 0-9 once chosen; -1 while none is
    FILE* output = nullptr;       // the new export.raw, open while exporting
    TransactionFile target;       // where it goes once complete
    bool exporting = false;       // chunks are being rendered into output
    bool finished = false;        // complete, and output closed
    std::vector<uint8_t> chunk;   // one chunk's bytes, allocated when the export starts
    double jump_offset = 0.0;     // finished screen: pixels, negative is up
    double jump_velocity = -7.0;  // finished screen: change of jump_offset per frame
};

// The loop count after looking at a keyboard snapshot: the highest digit of
// the main row held down, or loop_count unchanged when none is. The keypad
// does not count.
int32_t choose_loop_count(int32_t loop_count, const uint8_t* key_snapshot);

// One frame's export step: in Choosing, a digit starts the export (creating
// export.raw) and the first chunk of the engine's song is rendered and
// written at once; in Exporting one chunk is, and the last one closes the
// file and prints its full path on standard output. Fatal on failure.
void run_export_step(ExportState& state, zembrol_engine* engine, const uint8_t* key_snapshot);

// Drops an export that will not be finished (the window closed mid-way):
// the earlier export.raw stays as it was.
void abandon_export(ExportState& state);

Screen current_screen(const ExportState& state);
