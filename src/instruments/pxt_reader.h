// PXT sound definitions: a text file of 92 lines whose last four lines hold
// the 21 numbers of the four synthesizer channels.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr int pxt_line_count = 92;
constexpr int pxt_first_channel_line = 89;  // counting lines from 1
constexpr int pxt_channel_count = 4;
constexpr int pxt_channel_field_count = 21;

// The numbers of one channel line, in file order. Positions, phases and
// envelope points are in table entries: 256 entries are one cycle, and the
// envelope's 256 entries span the channel's length.
struct PxtChannel {
    double reserved = 0.0;             // read and counted, never used
    double sample_count = 0.0;         // channel length in samples
    double carrier_shape = 0.0;        // WaveShape, truncated
    double carrier_frequency = 0.0;    // cycles over sample_count; 0 holds the phase
    double carrier_amplitude = 0.0;    // 64 = the table's own scale
    double carrier_phase = 0.0;        // starting phase, entries
    double pitch_mod_shape = 0.0;      // WaveShape of the pitch modulator
    double pitch_mod_frequency = 0.0;  // cycles over sample_count
    double pitch_mod_depth = 0.0;      // 64: +64 triples the carrier step, -64 halves it
    double pitch_mod_phase = 0.0;      // starting phase, entries
    double volume_mod_shape = 0.0;     // WaveShape of the volume modulator
    double volume_mod_frequency = 0.0; // cycles over sample_count
    double volume_mod_depth = 0.0;     // 0 = constant gain
    double volume_mod_phase = 0.0;     // starting phase, entries
    double envelope_start = 0.0;       // value at envelope entry 0
    double envelope_x1 = 0.0;          // first point: entry (0-256)
    double envelope_y1 = 0.0;          //              value
    double envelope_x2 = 0.0;          // second point
    double envelope_y2 = 0.0;
    double envelope_x3 = 0.0;          // third point; falls to 0 at entry 256
    double envelope_y3 = 0.0;
};

// The fields in file order: number f of a channel line goes to field f.
inline constexpr double PxtChannel::*pxt_channel_fields[pxt_channel_field_count] = {
    &PxtChannel::reserved,           &PxtChannel::sample_count,
    &PxtChannel::carrier_shape,      &PxtChannel::carrier_frequency,
    &PxtChannel::carrier_amplitude,  &PxtChannel::carrier_phase,
    &PxtChannel::pitch_mod_shape,    &PxtChannel::pitch_mod_frequency,
    &PxtChannel::pitch_mod_depth,    &PxtChannel::pitch_mod_phase,
    &PxtChannel::volume_mod_shape,   &PxtChannel::volume_mod_frequency,
    &PxtChannel::volume_mod_depth,   &PxtChannel::volume_mod_phase,
    &PxtChannel::envelope_start,     &PxtChannel::envelope_x1,
    &PxtChannel::envelope_y1,        &PxtChannel::envelope_x2,
    &PxtChannel::envelope_y2,        &PxtChannel::envelope_x3,
    &PxtChannel::envelope_y3,
};

// The file's lines without their line feeds (and without a carriage return
// before one).
std::vector<std::string> read_lines(const std::vector<uint8_t>& bytes);

// The numbers of a line in order. Digits and points form numbers, every
// other byte separates them; the line ends at its end or at a zero byte.
std::vector<double> scan_numbers(const std::string& line);

// Fills the four channels from the bytes of the file at path (path only
// names it in the messages). Fails with no_sound when the file has not
// exactly 92 lines (an unreadable file has none), and with data and the
// text the programs show when a channel line has not exactly 21 numbers.
Result read_pxt_channels(const std::vector<uint8_t>& bytes, const std::string& path,
                         PxtChannel channels[pxt_channel_count]);
