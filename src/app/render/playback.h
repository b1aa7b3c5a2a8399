// --play: the sound card as an output of the export (SDL's audio), with a
// status line on the terminal. The export's own render loop plays the song,
// with the same loop count, fade, mute and solo, and writes it to -o as
// well when given.
#pragma once

#include "app/render/output_file.h"
#include "app/render/export_plan.h"
#include "zembrol.h"

// Opens the sound card as output (one per process); engine is the one the
// song will be played on, read for the status line.
Result open_player(OutputFile& output, const zembrol_engine* engine, const ExportPlan& plan);

// Closes the sound card and ends the status line.
void close_player();

// Ends the status line, for an interruption: the terminal gets its cursor
// back on a line of its own.
void stop_playback_display();
