// The one-line progress bar zembrol-render draws on a terminal while it
// works: songs done of all, percent, time gone and speed (times real
// time). Several jobs report into it at once; it is drawn at most ten times
// a second and cleared at the end, leaving the terminal as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

struct ProgressBar {
    std::mutex lock;
    FILE* terminal = nullptr;               // where it is drawn; null: not drawn at all
    size_t songs = 0;                       // songs of the run
    size_t songs_done = 0;                  // songs finished, written or failed
    std::vector<double> under_way;          // each job's song: the fraction rendered
    int64_t frames_done = 0;                // frames rendered in all, for the speed
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point drawn;  // the last drawing
    bool shown = false;                     // a line is on the terminal
};

// Starts the bar for songs songs rendered by jobs jobs, drawn on terminal
// (null: nothing is ever drawn).
void start_progress(ProgressBar& bar, FILE* terminal, size_t songs, size_t jobs);

// Job job has rendered done of total frames of its song (frames more since
// its last report).
void report_progress(ProgressBar& bar, size_t job, int64_t done, int64_t total, int64_t frames);

// Job job has finished its song.
void finish_song_progress(ProgressBar& bar, size_t job);

// Removes the bar's line, before a message or at the end.
void clear_progress(ProgressBar& bar);

// The bar's text for these figures (exposed for tests): "[####----]  42%
// 3/10 songs  0:12  85x".
std::string progress_text(double fraction, size_t songs_done, size_t songs, double seconds, double speed);
