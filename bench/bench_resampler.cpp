// The engine's resampler beside sox's `rate -v` (libsoxr) on the same
// input: single tones and a linear sweep at 44100 frames per second, each
// converted by both, then measured the same way. Prints, for each output
// rate, the passband ripple, the alias (or image) rejection, the noise
// floor and the speed. Needs sox on the PATH (Debian's sox). Run from
// anywhere:
//   build/bin/bench_resampler [RATE...]        (default 48000 22050 96000 8000)
// Figures are in dB; the resampler is measured on its doubles, before the
// engine rounds them to whole 16-bit steps.
#include "engine/resampler.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr double native_rate = 44100.0;
constexpr double amplitude = 0.5;
constexpr double two_pi = 6.283185307179586;

double seconds_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::vector<double> tone(double frequency, size_t frames)
{
    std::vector<double> signal(frames);
    for (size_t i = 0; i < frames; ++i)
        signal[i] = amplitude * std::sin(two_pi * frequency * static_cast<double>(i) / native_rate);
    return signal;
}

// A linear sweep from 0 to the native Nyquist frequency.
std::vector<double> sweep(size_t frames)
{
    std::vector<double> signal(frames);
    const double duration = static_cast<double>(frames) / native_rate;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / native_rate;
        signal[i] = amplitude * std::sin(two_pi * (native_rate / 2.0) * t * t / (2.0 * duration));
    }
    return signal;
}

// Mono through the engine's filter (both channels carry the signal).
std::vector<double> ours(const ResampleFilter& filter, const std::vector<double>& in, double* seconds)
{
    const uint64_t out_frames = native_frame_at({filter.ratio.down, filter.ratio.up}, in.size());
    const size_t pad = static_cast<size_t>(2 * filter.half);
    std::vector<double> stereo(2 * (in.size() + 2 * pad), 0.0);
    for (size_t i = 0; i < in.size(); ++i)
        stereo[2 * (i + pad)] = stereo[2 * (i + pad) + 1] = in[i];
    std::vector<double> out(out_frames);
    const double began = seconds_now();
    for (uint64_t j = 0; j < out_frames; ++j) {
        const int64_t first = window_start(filter, j) + static_cast<int64_t>(pad);
        double value[2];
        resample_frame(filter, j, stereo.data() + 2 * first, value);
        out[j] = value[0];
    }
    if (seconds != nullptr)
        *seconds = seconds_now() - began;
    return out;
}

std::vector<double> sox(int rate, const std::vector<double>& in, double* seconds)
{
    char in_name[] = "/tmp/bench_resampler_in_XXXXXX";
    char out_name[] = "/tmp/bench_resampler_out_XXXXXX";
    const int in_fd = mkstemp(in_name);
    const int out_fd = mkstemp(out_name);
    if (in_fd < 0 || out_fd < 0 ||
        write(in_fd, in.data(), in.size() * sizeof(double)) != static_cast<ssize_t>(in.size() * sizeof(double))) {
        std::perror("bench_resampler: temporary file");
        std::exit(1);
    }
    close(in_fd);
    close(out_fd);
    const std::string command = std::string("sox -D -t f64 -r 44100 -c 1 ") + in_name + " -t f64 -r " +
                                std::to_string(rate) + " " + out_name + " rate -v";
    const double began = seconds_now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "bench_resampler: '%s' failed (is Debian's sox installed?)\n", command.c_str());
        std::exit(1);
    }
    if (seconds != nullptr)
        *seconds = seconds_now() - began;
    std::vector<double> out;
    if (FILE* file = std::fopen(out_name, "rb")) {
        double value;
        while (std::fread(&value, sizeof value, 1, file) == 1)
            out.push_back(value);
        std::fclose(file);
    }
    unlink(in_name);
    unlink(out_name);
    return out;
}

// Fits a sine of the given frequency (and a constant) to the middle half
// of signal by least squares: returns its amplitude and, in residual, the
// RMS of what is left.
double fit_tone(const std::vector<double>& signal, double frequency, double rate, double* residual)
{
    const size_t begin = signal.size() / 4, end = signal.size() * 3 / 4;
    double m[3][3] = {}, v[3] = {};
    for (size_t i = begin; i < end; ++i) {
        const double phase = two_pi * frequency * static_cast<double>(i) / rate;
        const double basis[3] = {std::cos(phase), std::sin(phase), 1.0};
        for (int r = 0; r < 3; ++r) {
            v[r] += basis[r] * signal[i];
            for (int c = 0; c < 3; ++c)
                m[r][c] += basis[r] * basis[c];
        }
    }
    // Gaussian elimination on the 3x3 normal equations.
    for (int p = 0; p < 3; ++p)
        for (int r = p + 1; r < 3; ++r) {
            const double f = m[r][p] / m[p][p];
            for (int c = p; c < 3; ++c)
                m[r][c] -= f * m[p][c];
            v[r] -= f * v[p];
        }
    double x[3];
    for (int r = 2; r >= 0; --r) {
        double s = v[r];
        for (int c = r + 1; c < 3; ++c)
            s -= m[r][c] * x[c];
        x[r] = s / m[r][r];
    }
    double left = 0.0;
    for (size_t i = begin; i < end; ++i) {
        const double phase = two_pi * frequency * static_cast<double>(i) / rate;
        const double e = signal[i] - (x[0] * std::cos(phase) + x[1] * std::sin(phase) + x[2]);
        left += e * e;
    }
    *residual = std::sqrt(left / static_cast<double>(end - begin));
    return std::hypot(x[0], x[1]);
}

double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-300)); }

double rms(const std::vector<double>& signal, size_t begin, size_t end)
{
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i)
        sum += signal[i] * signal[i];
    return std::sqrt(sum / static_cast<double>(std::max<size_t>(1, end - begin)));
}

struct Figures {
    double ripple_db = 0.0;         // max - min gain over the passband's tones
    double sweep_ripple_db = 0.0;   // the same from the sweep's envelope
    double alias_db = 0.0;          // the worst stopband tone's output, or the worst image
    double sweep_alias_db = 0.0;    // the sweep's output above the new Nyquist frequency
    double noise_db = 0.0;          // what a 1 kHz tone leaves besides itself
    double seconds_per_minute = 0.0;
};

template <typename Convert>
Figures measure(int rate, Convert&& convert)
{
    Figures figures;
    const double lower_nyquist = std::min<double>(rate, native_rate) / 2.0;
    const size_t frames = 22050;
    double low = 1e9, high = -1e9;
    for (double f = 50.0; f <= 0.95 * lower_nyquist; f += 0.95 * lower_nyquist / 40.0) {
        double residual;
        const double gain = db(fit_tone(convert(tone(f, frames), nullptr), f, rate, &residual) / amplitude);
        low = std::min(low, gain);
        high = std::max(high, gain);
    }
    figures.ripple_db = high - low;
    double worst = -1e9;
    if (rate < native_rate) {
        // Tones the new rate can't hold must vanish.
        for (double f = lower_nyquist; f < native_rate / 2.0; f += (native_rate / 2.0 - lower_nyquist) / 20.0) {
            const std::vector<double> out = convert(tone(f, frames), nullptr);
            worst = std::max(worst, db(rms(out, out.size() / 4, out.size() * 3 / 4) * std::sqrt(2.0) / amplitude));
        }
    } else {
        // Tones near the top of the old band: their images lie just above it.
        for (double f = 0.9 * lower_nyquist; f <= 0.95 * lower_nyquist; f += 0.01 * lower_nyquist) {
            double residual;
            fit_tone(convert(tone(f, frames), nullptr), f, rate, &residual);
            worst = std::max(worst, db(residual * std::sqrt(2.0) / amplitude));
        }
    }
    figures.alias_db = worst;
    double residual;
    fit_tone(convert(tone(1000.0, frames), nullptr), 1000.0, rate, &residual);
    figures.noise_db = db(residual * std::sqrt(2.0) / amplitude);

    // The sweep: its envelope in blocks of 50 ms while it is in the
    // passband, and what comes out while it is above the new Nyquist.
    const size_t sweep_frames = 10 * 44100;
    const std::vector<double> out = convert(sweep(sweep_frames), nullptr);
    const double out_seconds = static_cast<double>(sweep_frames) / native_rate;
    const size_t block = static_cast<size_t>(rate / 20);
    low = 1e9;
    high = -1e9;
    for (size_t b = block; b + block < out.size(); b += block) {
        const double frequency = native_rate / 2.0 * (static_cast<double>(b) / rate) / out_seconds;
        if (frequency < 1000.0 || frequency > 0.9 * lower_nyquist)
            continue;
        const double level = db(rms(out, b, b + block) * std::sqrt(2.0) / amplitude);
        low = std::min(low, level);
        high = std::max(high, level);
    }
    figures.sweep_ripple_db = high - low;
    if (rate < native_rate) {
        const size_t from = static_cast<size_t>(lower_nyquist / (native_rate / 2.0) * out_seconds * rate) + block;
        figures.sweep_alias_db = db(rms(out, from, out.size() - block) * std::sqrt(2.0) / amplitude);
    } else {
        figures.sweep_alias_db = NAN;
    }

    double seconds = 0.0;
    convert(tone(1000.0, 60 * 44100), &seconds);
    figures.seconds_per_minute = seconds;
    return figures;
}

void print(const char* who, const Figures& f)
{
    std::printf("  %-8s ripple %8.5f dB (sweep %8.5f)  alias %8.1f dB (sweep %8.1f)  noise %8.1f dB  "
                "%.3f s per minute (mono)\n",
                who, f.ripple_db, f.sweep_ripple_db, f.alias_db, f.sweep_alias_db, f.noise_db, f.seconds_per_minute);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> rates;
    for (int i = 1; i < argc; ++i)
        rates.push_back(std::atoi(argv[i]));
    if (rates.empty())
        rates = {48000, 22050, 96000, 8000};
    for (int rate : rates) {
        const ResampleFilter filter = design_filter(rate);
        std::printf("44100 -> %d (%d taps, %d phase rows%s)\n", rate, 2 * filter.half, filter.rows,
                    filter.between_rows ? ", interpolated" : "");
        print("zembrol", measure(rate, [&](const std::vector<double>& in, double* s) { return ours(filter, in, s); }));
        print("sox -v", measure(rate, [&](const std::vector<double>& in, double* s) { return sox(rate, in, s); }));
    }
    return 0;
}
