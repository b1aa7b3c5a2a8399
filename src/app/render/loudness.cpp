/*
 * Feeds stereo frames to a libebur128 state and turns its measurements into gains, tags and report
 * lines. A meter is opened, fed, read and closed, and reading leaves it open for more frames. A
 * null state means no measurement: feeding it does nothing and reading it leaves measured false.
 * Minus infinity stands for a level that could not be measured, so the code that computes gains
 * and tags tests for finite values first.
 */
#include "app/render/loudness.h"

#include "base/audio_format.h"
#include "base/byte_order.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

bool open_loudness_meter(LoudnessMeter& meter, bool with_range, int rate)
{
    // Frees the state of an earlier use, so a meter can be opened again without a leak. For the
    // same reason a new meter's state must start as null.
    close_loudness_meter(meter);
    meter.state = ebur128_init(2, static_cast<unsigned long>(rate),
                               EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK | (with_range ? EBUR128_MODE_LRA : 0));
    return meter.state != nullptr;
}

void add_loudness_frames(LoudnessMeter& meter, const uint8_t* s16le, int frames)
{
    if (meter.state == nullptr)
        return;
    // The bytes are little-endian whatever the machine: read them so.
    short samples[2 * 4096];
    // The buffer holds 4096 stereo frames, so 10000 frames go in as runs of 4096, 4096 and 1808.
    for (int done = 0; done < frames;) {
        const int run = std::min(frames - done, 4096);
        // 2 * done + i counts samples, and each takes two bytes: with done at 4096 and i at 1, the
        // sample is read from byte 16386.
        for (int i = 0; i < 2 * run; ++i)
            samples[i] = static_cast<short>(get_le16(s16le + 2 * (2 * done + i)));
        ebur128_add_frames_short(meter.state, samples, static_cast<size_t>(run));
        done += run;
    }
}

void add_loudness_float_frames(LoudnessMeter& meter, const float* samples, int frames)
{
    // A negative count would become a huge one in the cast to size_t.
    if (meter.state != nullptr && frames > 0)
        ebur128_add_frames_float(meter.state, samples, static_cast<size_t>(frames));
}

double normalize_gain_db(const Loudness& loudness, double target, double ceiling)
{
    return normalize_gain(loudness, target, ceiling).db;
}

// Works in decibels, where a gain moves loudness and peak by the same amount. A song too short to
// measure is only ever turned down: with a ceiling of -1, a peak of +1 gives -2 dB and a peak of
// -6 gives 0.
NormalizeGain normalize_gain(const Loudness& loudness, double target, double ceiling)
{
    // Silence must be tested first: its integrated loudness isn't finite either, so the next test
    // would call it too short.
    if (!std::isfinite(loudness.true_peak))
        return {0.0, NormalizeLimit::silence};
    // Shorter than one 400 ms block: no loudness to reach, but the ceiling
    // still holds.
    if (!std::isfinite(loudness.integrated))
        return {std::min(0.0, ceiling - loudness.true_peak), NormalizeLimit::too_short};
    // With -20 LUFS, a peak of -3, a target of -14 and a ceiling of -1, the target asks for 6 dB
    // but the ceiling leaves 2, so the gain is 2 dB and the song reaches -18 LUFS. When both are
    // equal, the target is named as the limit.
    const double gain = target - loudness.integrated;
    const double under_ceiling = ceiling - loudness.true_peak;
    if (under_ceiling < gain)
        return {under_ceiling, NormalizeLimit::true_peak};
    return {gain, NormalizeLimit::target};
}

std::string normalize_report(const std::string& song, const Loudness& reached, double target, double ceiling,
                             NormalizeLimit limit)
{
    // snprintf cuts a line that doesn't fit, so a very long song name loses the end of the
    // message.
    char text[400];
    switch (limit) {
    case NormalizeLimit::silence:
        std::snprintf(text, sizeof text, "%s: silent, nothing to normalize", song.c_str());
        break;
    case NormalizeLimit::too_short:
        std::snprintf(text, sizeof text,
                      "%s: too short for a loudness measure (under 0.4 s): --normalize only held the true peak "
                      "under the ceiling of %.1f dBTP (now %.1f dBTP)",
                      song.c_str(), ceiling, reached.true_peak);
        break;
    case NormalizeLimit::true_peak:
        std::snprintf(text, sizeof text,
                      "%s: normalized to %.1f LUFS, not %.1f: the true-peak ceiling of %.1f dBTP limits it (true "
                      "peak %.1f dBTP)",
                      song.c_str(), reached.integrated, target, ceiling, reached.true_peak);
        break;
    case NormalizeLimit::target:
        std::snprintf(text, sizeof text, "%s: normalized to %.1f LUFS (true peak %.1f dBTP)", song.c_str(),
                      reached.integrated, reached.true_peak);
        break;
    }
    return text;
}

Loudness read_loudness(const LoudnessMeter& meter)
{
    Loudness loudness;
    if (meter.state == nullptr)
        return loudness;
    double peak = 0.0;
    // The library gives each channel's peak as a ratio of full scale, not in decibels. A channel
    // whose peak can't be read is passed over.
    for (unsigned channel = 0; channel < 2; ++channel) {
        double channel_peak = 0.0;
        if (ebur128_true_peak(meter.state, channel, &channel_peak) == EBUR128_SUCCESS)
            peak = std::max(peak, channel_peak);
    }
    const double minus_infinity = -std::numeric_limits<double>::infinity();
    if (ebur128_loudness_global(meter.state, &loudness.integrated) != EBUR128_SUCCESS)
        loudness.integrated = minus_infinity;
    // A meter opened without the range mode makes this call fail, which is how its range becomes
    // 0.
    if (ebur128_loudness_range(meter.state, &loudness.range) != EBUR128_SUCCESS)
        loudness.range = 0.0;
    // A lossy file's peak is what its decoder gives where that is higher:
    // the encoder's ringing can pass the source's own peak.
    peak = std::max(peak, meter.decoded_peak);
    // A ratio of 1.0 is 0 dBTP and 0.5 is about -6.02.
    loudness.true_peak = peak > 0.0 ? 20.0 * std::log10(peak) : minus_infinity;
    loudness.measured = true;
    return loudness;
}

Loudness read_album_loudness(const std::vector<const LoudnessMeter*>& meters)
{
    Loudness album;
    std::vector<ebur128_state*> states;
    // The field's default of 0.0 would be full scale here and win over every quieter peak.
    album.true_peak = -std::numeric_limits<double>::infinity();
    for (const LoudnessMeter* meter : meters) {
        // One meter without a state leaves the whole album unmeasured, rather than giving a figure
        // for only some of its songs.
        if (meter->state == nullptr)
            return album;  // not measured
        states.push_back(meter->state);
        // Going through read_loudness lets each meter's decoded_peak count as well.
        album.true_peak = std::max(album.true_peak, read_loudness(*meter).true_peak);
    }
    if (states.empty() ||
        ebur128_loudness_global_multiple(states.data(), states.size(), &album.integrated) != EBUR128_SUCCESS)
        album.integrated = -std::numeric_limits<double>::infinity();
    album.measured = !states.empty();
    return album;
}

std::vector<std::string> replay_gain_tags(const Loudness& loudness, const std::string& scope)
{
    if (!loudness.measured || !std::isfinite(loudness.integrated) || !std::isfinite(loudness.true_peak))
        return {};
    char gain[32], peak[32];
    // The plus flag writes the sign of a positive gain too: -21.21 LUFS gives "+3.21 dB".
    std::snprintf(gain, sizeof gain, "%+.2f dB", replay_gain(loudness));
    // Undoes the decibels of read_loudness: 0 dBTP becomes "1.000000".
    std::snprintf(peak, sizeof peak, "%.6f", std::pow(10.0, loudness.true_peak / 20.0));
    return {"REPLAYGAIN_" + scope + "_GAIN=" + gain, "REPLAYGAIN_" + scope + "_PEAK=" + peak};
}

void close_loudness_meter(LoudnessMeter& meter)
{
    // With the test and the null left behind, closing a meter twice does nothing the second time.
    if (meter.state != nullptr)
        ebur128_destroy(&meter.state);
    meter.state = nullptr;
}
