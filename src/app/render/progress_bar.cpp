/*
 * Turns the reports of several jobs into one terminal line that is redrawn in place.
 * start_progress resets the shared ProgressBar; report_progress and finish_song_progress then
 * update it under its lock and pass it to draw, which takes the text from progress_text.
 * clear_progress erases the line, and a later draw puts it back.
 */
#include "app/render/progress_bar.h"

#include "zembrol.h"

#include <algorithm>

namespace {

// Takes no lock itself: the caller must already hold bar.lock, which can't be locked twice by one
// thread. now skips the time limit, not the check for a terminal.
void draw(ProgressBar& bar, bool now)
{
    const auto at = std::chrono::steady_clock::now();
    // Redrawn at most ten times a second, and at each song's end.
    if (bar.terminal == nullptr || (!now && at - bar.drawn < std::chrono::milliseconds(100)))
        return;
    bar.drawn = at;
    // Finished songs count whole and those under way by their part: 3 done of 10, with two jobs at
    // 0.5 and 0.7, give 4.2 and so 0.42.
    double fraction = static_cast<double>(bar.songs_done);
    for (const double part : bar.under_way)
        fraction += part;
    fraction = bar.songs == 0 ? 1.0 : std::min(1.0, fraction / static_cast<double>(bar.songs));
    const double seconds = std::chrono::duration<double>(at - bar.started).count();
    const double speed = seconds > 0.0 ? static_cast<double>(bar.frames_done) / ZEMBROL_SAMPLE_RATE / seconds : 0.0;
    const std::string text = progress_text(fraction, bar.songs_done, bar.songs, seconds, speed);
    std::fprintf(bar.terminal, "\r%s\033[K", text.c_str());
    std::fflush(bar.terminal);
    bar.shown = true;
}

}  // namespace

std::string progress_text(double fraction, size_t songs_done, size_t songs, double seconds, double speed)
{
    const int width = 30;
    // fraction must lie within 0 to 1: above it, width - filled would turn negative and become a
    // huge size_t.
    const int filled = static_cast<int>(fraction * width);
    std::string text = "[" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(width - filled), '-') + "]";
    const long whole = static_cast<long>(seconds);
    char figures[128];
    std::snprintf(figures, sizeof figures, " %3d%%  %zu/%zu song%s  %ld:%02ld  %.0fx", static_cast<int>(fraction * 100.0),
                  songs_done, songs, songs == 1 ? "" : "s", whole / 60, whole % 60, speed);
    return text + figures;
}

void start_progress(ProgressBar& bar, FILE* terminal, size_t songs, size_t jobs)
{
    std::lock_guard<std::mutex> hold(bar.lock);
    bar.terminal = terminal;
    bar.songs = songs;
    bar.songs_done = 0;
    bar.under_way.assign(jobs, 0.0);
    bar.frames_done = 0;
    bar.started = std::chrono::steady_clock::now();
    bar.drawn = {};
    bar.shown = false;
}

void report_progress(ProgressBar& bar, size_t job, int64_t done, int64_t total, int64_t frames)
{
    std::lock_guard<std::mutex> hold(bar.lock);
    if (job < bar.under_way.size())
        bar.under_way[job] = total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0.0;
    bar.frames_done += frames;
    draw(bar, false);
}

void finish_song_progress(ProgressBar& bar, size_t job)
{
    std::lock_guard<std::mutex> hold(bar.lock);
    // Emptied under the same lock that raises songs_done, or a drawing in between would count the
    // song twice.
    if (job < bar.under_way.size())
        bar.under_way[job] = 0.0;
    ++bar.songs_done;
    draw(bar, true);
}

void clear_progress(ProgressBar& bar)
{
    std::lock_guard<std::mutex> hold(bar.lock);
    if (bar.terminal != nullptr && bar.shown) {
        std::fputs("\r\033[K", bar.terminal);
        std::fflush(bar.terminal);
    }
    bar.shown = false;
}
