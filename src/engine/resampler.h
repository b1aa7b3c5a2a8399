// Output at other rates than the engine's 44100: a polyphase windowed-sinc
// filter computed and run in plain doubles, every sum in a fixed order and
// every coefficient from functions written here (no libm call whose last
// bit could differ by machine), so that a rate gives the same bytes on every
// processor and in WebAssembly.
#pragma once

#include "engine/sequencer.h"

#include <cstdint>
#include <vector>

constexpr int lowest_output_rate = 8000;
constexpr int highest_output_rate = 192000;

// Output frames per native frame, as the reduced fraction up / down.
struct RateRatio {
    uint32_t up = 1;
    uint32_t down = 1;
};

RateRatio rate_ratio(int rate);

// The one mapping between the two clocks. An output frame j stands at
// native time j * down / up; native_frame_at gives the native frame that
// time falls in (floor), output_frame_at the first output frame at or after
// native frame n (ceil). Lengths, wraps, steps and events at the output rate
// all go through these two.
uint64_t native_frame_at(RateRatio ratio, uint64_t output_frame);
uint64_t output_frame_at(RateRatio ratio, uint64_t native_frame);

// frames * times / over, rounded down or up, for factors below 2^18 and
// any frame count whose result fits.
uint64_t scale_frames(uint64_t frames, uint32_t times, uint32_t over, bool round_up);

// The filter of one rate: a table of coefficients, one row of taps per
// phase. Output frame j is the dot product of the native frames
// floor(t) - half + 1 ... floor(t) + half with the row of frac(t), t being
// j's native time. When the rate has more phases than a table may hold the
// table has table_phases + 1 rows and a frame lies between two rows:
// both are run and the results joined linearly.
struct ResampleFilter {
    RateRatio ratio;
    int half = 0;               // taps on each side of the output's time
    int rows = 0;               // phases in the table
    bool between_rows = false;  // rows are not every phase of the rate
    std::vector<double> taps;   // rows * 2 * half coefficients
};

constexpr uint32_t exact_phases_most = 1024;  // beyond, rows are interpolated
constexpr int interpolated_rows = 512;

// The filter for rate: passband to 95% of the lower Nyquist frequency,
// stopband from 100%, a Kaiser window for stopband_db of rejection.
ResampleFilter design_filter(int rate);

// One output frame (left, right) from the native frames of its window,
// interleaved stereo doubles starting at native frame floor(t) - half + 1.
void resample_frame(const ResampleFilter& filter, uint64_t output_frame, const double* window, double out[2]);

// Where the window of output frame j starts, in native frames (it may lie
// before the song's start, where the native frames are silence).
int64_t window_start(const ResampleFilter& filter, uint64_t output_frame);

// The resampler's running state in an engine: the filter, the native frames
// its next windows need, and the output position.
struct RateStage {
    int rate = 44100;
    ResampleFilter filter;
    std::vector<double> history;  // native frames, interleaved stereo, from history_start
    int64_t history_start = 0;
    uint64_t position = 0;  // the next output frame
    bool primed = false;    // history and the native engine stand where position needs them
    std::vector<SongEvent> pending;        // events of the history's frames, in output frames, not yet given
    std::vector<SongEvent> native_events;  // room for the native engine's events of one piece
};

// sin(pi * x) for any x, from a fixed series: the same bits everywhere.
double sin_pi(double x);
