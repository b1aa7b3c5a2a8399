#include "app/render/split_render.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A segment's buffers come to about this many bytes: long enough that the
// seeks cost little beside the rendering, short enough that a stream's
// first bytes come soon.
constexpr int64_t segment_bytes = int64_t{1} << 20;
// A segment is never shorter than this, whatever its frames weigh (stems).
constexpr int64_t shortest_segment = 4096;

int64_t bytes_per_frame(SplitKind kind, int track_count)
{
    switch (kind) {
    case SplitKind::mix: return 4;
    case SplitKind::mix_tracks: return 4 + 8 * int64_t{track_count};
    case SplitKind::float_mix: return 8;
    }
    return 8;
}

int64_t longest_segment(SplitKind kind, int track_count)
{
    return std::max(int64_t{ZEMBROL_MAX_CHUNK_FRAMES}, segment_bytes / bytes_per_frame(kind, track_count));
}

// An engine of the pool standing at the first frame of segment.
struct Prepared {
    int64_t segment = 0;
    zembrol_engine* engine = nullptr;
};

// Left unset until an engine renders into them: the pages are then first
// touched by the engines' threads, side by side, not all by the reader's
// before the first segment.
struct Segment {
    std::unique_ptr<int16_t[]> mix;           // 2 per frame
    std::unique_ptr<float[]> samples;         // float_mix: 2 per frame; mix_tracks: 2 per frame per track
    int64_t frames = 0;                       // rendered into it
    bool ready = false;                       // rendered, not yet read
};

}  // namespace

struct SplitRender {
    // Read-only once the engines start.
    const zembrol_data* data = nullptr;
    std::string song_path;
    int rate = ZEMBROL_SAMPLE_RATE;
    uint16_t mask = 0;
    int loops = 0;
    uint64_t fade = 0;
    double gain = 1.0;
    SplitKind kind = SplitKind::mix;
    bool wanted[ZEMBROL_TRACKS] = {};
    int track_count = 0;
    int64_t total = 0;
    int64_t segment_length = 0;
    int64_t segment_count = 0;
    // Past the loop's third wrap one engine renders on alone from just
    // before the first, so that it proves the loop and copies the passes
    // after it as one engine from the start would (segments from
    // tail_segment on; segment_count: none).
    int64_t tail_segment = 0;
    int64_t tail_from = 0;

    // Under lock: the window of segments being rendered or waiting to be
    // read. Segment k lives in slots[k % slots.size()].
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Segment> slots;
    int64_t next_segment = 0;  // the next one an engine takes
    int64_t read_segment = 0;  // the one the reader is in
    std::atomic<bool> stopping{false};
    Result failed;

    // At 44100 the engines don't seek themselves. A scout engine is sought
    // from segment to segment, and puts each position into an engine with
    // nothing to do (zembrol_copy_position), which an engine's thread then
    // renders: every part of the song is run through once without mixing,
    // where with a seek each engine would run through the segments the
    // others render. The scout runs on the reader's thread, between the
    // pieces it reads and while it waits for one: the reader has little to
    // do beside it, and a thread of its own would be one more than the
    // jobs. The scout is the export's own engine, which holds the song at
    // the export's settings already; it is put back where it stood at the
    // end. At other rates a position taken over leaves the resampler to
    // fill its window from the engine's own native position, so there each
    // engine seeks.
    bool hand_over = false;
    zembrol_engine* scout = nullptr;        // the export's engine, the reader's alone
    uint64_t scout_from = 0;                // where it stood
    int64_t next_scouted = 1;               // the next segment whose position the scout puts (reader only)
    std::vector<zembrol_engine*> pool;      // every engine handed a position: freed at the end
    std::vector<zembrol_engine*> idle;      // of the pool, those with no segment
    std::vector<Prepared> prepared;         // standing at their segment's first frame, in order
    bool scouted = false;                   // every segment before the tail is prepared
    int64_t spare_engines = 1;              // engines the pool may still take beside those that render
    int64_t rendering = 0;                  // the threads that render what the scout hands over

    // The reader's alone.
    int64_t read_offset = 0;   // frames of read_segment already read
    bool read_done = false;    // read_segment read to its end, still held for the caller
    bool read_ended = false;   // and the song ended in it
    std::vector<std::thread> engines;
};

namespace {

void fail(SplitRender& split, Result failure)
{
    std::lock_guard<std::mutex> hold(split.lock);
    if (split.failed.ok)
        split.failed = std::move(failure);
    split.stopping = true;
    split.changed.notify_all();
}

Result engine_failure(zembrol_engine* engine, zembrol_result result)
{
    return failure(zembrol_engine_error(engine),
                   result == ZEMBROL_ERROR_MEMORY ? FailureKind::memory : FailureKind::input);
}

// An engine of the song at the export's settings; null when it fails
// (the split then fails with the reason).
zembrol_engine* new_engine(SplitRender& split)
{
    zembrol_engine* engine = nullptr;
    if (zembrol_engine_new(split.data, &engine) != ZEMBROL_OK) {
        fail(split, failure(engine != nullptr ? zembrol_engine_error(engine) : "Couldn't allocate memory",
                            FailureKind::memory));
        zembrol_engine_free(engine);
        return nullptr;
    }
    zembrol_result set = zembrol_load_song_file(engine, split.song_path.c_str());
    if (set == ZEMBROL_OK)
        set = zembrol_set_output_rate(engine, split.rate);
    if (set == ZEMBROL_OK)
        set = zembrol_set_track_mask(engine, split.mask);
    if (set == ZEMBROL_OK)
        set = zembrol_set_loop_count(engine, split.loops);
    if (set == ZEMBROL_OK)
        set = zembrol_set_fade(engine, split.fade);
    if (set == ZEMBROL_OK)
        set = zembrol_set_master_gain(engine, split.gain);
    if (set != ZEMBROL_OK) {
        fail(split, engine_failure(engine, set));
        zembrol_engine_free(engine);
        return nullptr;
    }
    return engine;
}

// Renders segment k from where engine stands (its first frame) into its
// slot and hands it to the reader.
zembrol_result render_segment(SplitRender& split, zembrol_engine* engine, int64_t k)
{
    const int64_t window = static_cast<int64_t>(split.slots.size());
    Segment& segment = split.slots[static_cast<size_t>(k % window)];
    const int64_t length = std::min(split.segment_length, split.total - k * split.segment_length);
    zembrol_result rendered = ZEMBROL_OK;
    int64_t at = 0;
    for (int ended = 0; rendered == ZEMBROL_OK && !ended && at < length;) {
        const int asked = static_cast<int>(std::min<int64_t>(ZEMBROL_MAX_CHUNK_FRAMES, length - at));
        int count = 0;
        if (split.kind == SplitKind::float_mix) {
            rendered = zembrol_render_float(engine, segment.samples.get() + 2 * at, asked, &count, &ended);
        } else if (split.kind == SplitKind::mix_tracks) {
            float* tracks[ZEMBROL_TRACKS] = {};
            for (int t = 0, place = 0; t < ZEMBROL_TRACKS; ++t)
                if (split.wanted[t])
                    tracks[t] = segment.samples.get() + 2 * (place++ * split.segment_length + at);
            rendered = zembrol_render_tracks(engine, segment.mix.get() + 2 * at, tracks, asked, &count, &ended);
        } else {
            rendered = zembrol_render(engine, segment.mix.get() + 2 * at, asked, &count, &ended);
        }
        at += count;
    }
    if (rendered != ZEMBROL_OK) {
        fail(split, engine_failure(engine, rendered));
        return rendered;
    }
    std::lock_guard<std::mutex> hold(split.lock);
    segment.frames = at;
    segment.ready = true;
    split.changed.notify_all();
    return ZEMBROL_OK;
}

// Waits until segment k may be rendered into its slot: the reader has left
// the segment that held it before. False when the split stops.
bool wait_for_slot(SplitRender& split, std::unique_lock<std::mutex>& hold, int64_t k)
{
    const int64_t window = static_cast<int64_t>(split.slots.size());
    split.changed.wait(hold, [&] { return split.stopping || k < split.read_segment + window; });
    return !split.stopping;
}

// Past the third wrap, one engine renders every segment in turn from just
// before the first wrap, so that it proves the loop and copies the passes
// after it; the frames up to the tail are the others' to give and are
// rendered here only to reach it with the loop proven.
void render_tail(SplitRender& split)
{
    zembrol_engine* engine = new_engine(split);
    if (engine == nullptr)
        return;
    std::vector<int16_t> scratch(static_cast<size_t>(2) * ZEMBROL_MAX_CHUNK_FRAMES);
    zembrol_result rendered = zembrol_seek(engine, static_cast<uint64_t>(split.tail_from));
    for (int64_t at = split.tail_from, end = split.tail_segment * split.segment_length;
         rendered == ZEMBROL_OK && at < end && !split.stopping;) {
        int count = 0;
        int ended = 0;
        rendered = zembrol_render(engine, scratch.data(),
                                  static_cast<int>(std::min<int64_t>(ZEMBROL_MAX_CHUNK_FRAMES, end - at)), &count,
                                  &ended);
        at += count;
        if (ended)
            break;
    }
    if (rendered != ZEMBROL_OK)
        fail(split, engine_failure(engine, rendered));
    for (int64_t k = split.tail_segment; rendered == ZEMBROL_OK && k < split.segment_count; ++k) {
        {
            std::unique_lock<std::mutex> hold(split.lock);
            if (!wait_for_slot(split, hold, k))
                break;
        }
        rendered = render_segment(split, engine, k);
    }
    zembrol_engine_free(engine);
}

// Where each engine seeks (at rates other than 44100): the segments before
// the tail, taken in turn.
void seek_and_render(SplitRender& split)
{
    zembrol_engine* engine = new_engine(split);
    if (engine == nullptr)
        return;
    for (zembrol_result rendered = ZEMBROL_OK; rendered == ZEMBROL_OK;) {
        int64_t k = 0;
        {
            std::unique_lock<std::mutex> hold(split.lock);
            if (split.next_segment >= split.tail_segment || !wait_for_slot(split, hold, split.next_segment))
                break;
            k = split.next_segment++;
        }
        rendered = zembrol_seek(engine, static_cast<uint64_t>(k * split.segment_length));
        if (rendered != ZEMBROL_OK)
            fail(split, engine_failure(engine, rendered));
        else
            rendered = render_segment(split, engine, k);
    }
    zembrol_engine_free(engine);
}

// Adds an engine to the pool, idle. False when it can't be made.
bool add_to_pool(SplitRender& split)
{
    zembrol_engine* engine = new_engine(split);
    if (engine == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(split.lock);
    split.pool.push_back(engine);  // within the capacity reserved at the start, as idle's
    split.idle.push_back(engine);
    split.changed.notify_all();
    return true;
}

// Whether the scout may make an engine when none is idle: while the
// engines' threads still make theirs, one of those comes sooner.
bool may_add_engine(const SplitRender& split)
{
    return split.spare_engines > 0 && static_cast<int64_t>(split.pool.size()) >= split.rendering;
}

// One step of the scout, on the reader's thread: the next segment's
// position put into an idle engine of the pool, if one is idle (or may
// still be made) and the segment's slot is free. False when there is
// nothing to do now (or the split failed).
bool scout_step(SplitRender& split)
{
    const int64_t window = static_cast<int64_t>(split.slots.size());
    zembrol_engine* into = nullptr;
    const int64_t k = split.next_scouted;
    {
        std::lock_guard<std::mutex> hold(split.lock);
        if (split.stopping || split.scouted || k >= split.read_segment + window)
            return false;
        if (!split.idle.empty()) {
            into = split.idle.back();
            split.idle.pop_back();
        } else if (!may_add_engine(split)) {
            return false;
        }
    }
    if (into == nullptr) {
        // Every engine is busy: one more, so that the scout runs ahead
        // while the reader has the processor.
        --split.spare_engines;
        if (!add_to_pool(split))
            return false;
        return true;
    }
    zembrol_result moved = zembrol_seek(split.scout, static_cast<uint64_t>(k * split.segment_length));
    if (moved != ZEMBROL_OK) {
        fail(split, engine_failure(split.scout, moved));
        return false;
    }
    if ((moved = zembrol_copy_position(into, split.scout)) != ZEMBROL_OK) {
        fail(split, engine_failure(into, moved));
        return false;
    }
    std::lock_guard<std::mutex> hold(split.lock);
    split.prepared.push_back({k, into});  // within the capacity reserved at the start
    split.next_scouted = k + 1;
    split.scouted = split.next_scouted >= split.tail_segment;
    split.changed.notify_all();
    return true;
}

// An engine's thread where the scout hands positions over: it makes its
// engine and adds it to the pool (the first made renders the first
// segment first), then renders whichever engine stands at the next
// segment, and gives it back.
void render_handed_over(SplitRender& split)
{
    zembrol_engine* own = new_engine(split);
    if (own == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(split.lock);
        split.pool.push_back(own);  // within the capacity reserved at the start
        split.idle.push_back(own);
        split.changed.notify_all();
    }
    for (;;) {
        Prepared job;
        {
            std::unique_lock<std::mutex> hold(split.lock);
            split.changed.wait(hold,
                               [&] { return split.stopping || !split.prepared.empty() || split.scouted; });
            if (split.stopping || split.prepared.empty())
                break;
            job = split.prepared.front();
            split.prepared.erase(split.prepared.begin());
        }
        if (render_segment(split, job.engine, job.segment) != ZEMBROL_OK)
            break;
        std::lock_guard<std::mutex> hold(split.lock);
        split.idle.push_back(job.engine);
        split.changed.notify_all();
    }
}

void stop_split_render(SplitRender* split)
{
    {
        std::lock_guard<std::mutex> hold(split->lock);
        split->stopping = true;
        split->changed.notify_all();
    }
    for (std::thread& engine : split->engines)
        engine.join();
    for (zembrol_engine* engine : split->pool)
        zembrol_engine_free(engine);
    if (split->scout != nullptr)
        zembrol_seek(split->scout, split->scout_from);
    delete split;
}

}  // namespace

int64_t split_render_memory(int jobs, SplitKind kind, int track_count)
{
    return 2 * int64_t{jobs} * longest_segment(kind, track_count) * bytes_per_frame(kind, track_count);
}

std::unique_ptr<SplitRender, void (*)(SplitRender*)> start_split_render(
    const zembrol_data* data, zembrol_engine* engine, const std::string& song_path, int jobs, SplitKind kind,
    const bool wanted[ZEMBROL_TRACKS], int64_t total, Result& error)
{
    std::unique_ptr<SplitRender, void (*)(SplitRender*)> split(new SplitRender, stop_split_render);
    SplitRender& s = *split;
    s.data = data;
    s.song_path = song_path;
    zembrol_get_output_rate(engine, &s.rate);
    zembrol_get_track_mask(engine, &s.mask);
    zembrol_get_loop_count(engine, &s.loops);
    zembrol_get_fade(engine, &s.fade);
    zembrol_get_master_gain(engine, &s.gain);
    s.kind = kind;
    for (int t = 0; t < ZEMBROL_TRACKS; ++t) {
        s.wanted[t] = kind == SplitKind::mix_tracks && wanted != nullptr && wanted[t];
        s.track_count += s.wanted[t] ? 1 : 0;
    }
    s.total = total;
    // A song shorter than jobs long segments is cut into one per engine.
    const int64_t even = (total + jobs - 1) / jobs;
    s.segment_length = std::clamp(even, shortest_segment, longest_segment(kind, s.track_count));
    s.segment_count = (total + s.segment_length - 1) / s.segment_length;
    // One engine copies the passes after a loop it has proven rather than
    // rendering them (at 44100, the 16-bit mix alone: not the floats, not
    // the tracks): from the wrap it plays
    // through first it records a pass and compares the state at the next
    // wrap, and copies from there once they are the same (most songs: at the
    // second wrap). So the tail from the third wrap on is left to one engine
    // that starts just before the first and proves the loop on the way
    // while the others render the frames before the tail: it renders one
    // pass and copies the next before its first segment, or renders both
    // where the state repeats only from the second wrap on. Only where a
    // fourth wrap comes: before it there is little to copy.
    s.tail_segment = s.segment_count;
    uint64_t first_wrap = 0;
    uint64_t second_wrap = 0;
    uint64_t third_wrap = 0;
    uint64_t fourth_wrap = 0;
    if (jobs > 1 && kind == SplitKind::mix && s.rate == ZEMBROL_SAMPLE_RATE &&
        zembrol_wrap_frame(engine, 1, &first_wrap) == ZEMBROL_OK &&
        zembrol_wrap_frame(engine, 2, &second_wrap) == ZEMBROL_OK &&
        zembrol_wrap_frame(engine, 3, &third_wrap) == ZEMBROL_OK &&
        zembrol_wrap_frame(engine, 4, &fourth_wrap) == ZEMBROL_OK && static_cast<int64_t>(fourth_wrap) < total) {
        s.tail_segment = std::min(s.segment_count,
                                  (static_cast<int64_t>(third_wrap) + s.segment_length - 1) / s.segment_length);
        s.tail_from = std::max<int64_t>(0, static_cast<int64_t>(first_wrap) - 1);
        // The tail's engine renders the two passes up to the third wrap
        // before it copies, where the export's own engine renders the intro
        // and the same two passes: the split gains no more than the intro,
        // and costs the engines' start and the processor time of the
        // frames before the tail rendered twice over. So only a song whose
        // intro is at least as long as those two passes is split, and only
        // where two engines are left for the frames before the tail.
        const uint64_t pass = second_wrap - first_wrap;
        const uint64_t intro = first_wrap - pass;
        if (jobs < 3 || intro < 2 * pass)
            return {nullptr, stop_split_render};
    }
    const bool with_tail = s.tail_segment < s.segment_count;
    s.hand_over = s.rate == ZEMBROL_SAMPLE_RATE;
    // The engines of the segments before the tail, and the tail's. The scout
    // is one of the jobs too, where it leaves two engines to render: a
    // thread more than the cores costs more in waits than it renders.
    const int scouting = s.hand_over && jobs - (with_tail ? 1 : 0) > 2 ? 1 : 0;
    const int64_t before_tail = std::min<int64_t>(jobs - scouting - (with_tail ? 1 : 0), s.tail_segment);
    const int64_t engines = before_tail + (with_tail ? 1 : 0);
    // Two segments an engine: one being read or waiting while it renders
    // the next.
    s.slots.resize(static_cast<size_t>(std::max<int64_t>(1, 2 * engines)));
    try {
        for (Segment& segment : s.slots) {
            if (kind != SplitKind::float_mix)
                segment.mix.reset(new int16_t[static_cast<size_t>(2 * s.segment_length)]);
            if (kind != SplitKind::mix)
                segment.samples.reset(new float[static_cast<size_t>(2 * s.segment_length * std::max(1, s.track_count))]);
        }
        // Room for the whole pool, so that no handing over allocates.
        s.spare_engines = std::max<int64_t>(1, before_tail);
        s.rendering = before_tail;
        const size_t pool = static_cast<size_t>(before_tail + s.spare_engines);
        s.pool.reserve(pool);
        s.idle.reserve(pool);
        s.prepared.reserve(pool);
        s.scouted = !s.hand_over || before_tail == 0 || s.next_scouted >= s.tail_segment;
        if (with_tail)
            s.engines.emplace_back(render_tail, std::ref(s));
        for (int64_t e = 0; e < before_tail; ++e)
            s.engines.emplace_back(s.hand_over ? render_handed_over : seek_and_render, std::ref(s));
    } catch (const std::exception&) {
        error = failure("Couldn't allocate memory for the split render", FailureKind::memory);
        split.reset();
        return {nullptr, stop_split_render};
    }
    // The export's engine renders the first segment while the others
    // make theirs, and is then the scout, standing at the second.
    if (s.hand_over && before_tail > 0) {
        s.scout = engine;
        zembrol_position(engine, &s.scout_from);
        // The segments are the song's from its first frame, wherever the
        // caller left the engine.
        const zembrol_result at_start = s.scout_from == 0 ? ZEMBROL_OK : zembrol_seek(engine, 0);
        if (at_start != ZEMBROL_OK)
            fail(s, engine_failure(engine, at_start));
        else
            render_segment(s, engine, 0);
    }
    return split;
}

Result read_split_render(SplitRender& split, int max_frames, SplitPiece& piece)
{
    piece = {};
    const int64_t window = static_cast<int64_t>(split.slots.size());
    if (split.read_done) {
        // The caller is through with the last piece: its segment goes back.
        std::lock_guard<std::mutex> hold(split.lock);
        split.slots[static_cast<size_t>(split.read_segment % window)].ready = false;
        split.read_offset = 0;
        split.read_segment = split.read_ended ? split.segment_count : split.read_segment + 1;
        split.read_done = false;
        split.changed.notify_all();
    }
    if (split.read_segment >= split.segment_count) {
        piece.ended = true;
        return {};
    }
    Segment& segment = split.slots[static_cast<size_t>(split.read_segment % window)];
    for (;;) {
        // The engines first: a position handed over keeps one rendering,
        // and the frames read wait in their segment.
        while (split.scout != nullptr && scout_step(split)) {
        }
        std::unique_lock<std::mutex> hold(split.lock);
        split.changed.wait(hold, [&] {
            return segment.ready || !split.failed.ok ||
                   (split.scout != nullptr && !split.scouted && split.next_scouted < split.read_segment + window &&
                    (!split.idle.empty() || may_add_engine(split)));
        });
        if (!split.failed.ok)
            return split.failed;
        if (segment.ready)
            break;
    }
    const int64_t offset = split.read_offset;
    const int frames = static_cast<int>(std::min<int64_t>(max_frames, segment.frames - offset));
    if (split.kind == SplitKind::float_mix) {
        piece.floats = segment.samples.get() + 2 * offset;
    } else {
        piece.mix = segment.mix.get() + 2 * offset;
        if (split.kind == SplitKind::mix_tracks)
            for (int t = 0, place = 0; t < ZEMBROL_TRACKS; ++t)
                if (split.wanted[t])
                    piece.tracks[t] = segment.samples.get() + 2 * (place++ * split.segment_length + offset);
    }
    piece.frames = frames;
    split.read_offset += frames;
    if (split.read_offset >= segment.frames) {
        // The song ended before the segment did: nothing follows.
        const int64_t expected =
            std::min(split.segment_length, split.total - split.read_segment * split.segment_length);
        piece.ended = segment.frames < expected;
        split.read_ended = piece.ended;
        split.read_done = true;
    }
    return {};
}

std::vector<int> share_engines(const std::vector<uint64_t>& lengths, int engines)
{
    std::vector<int> counts(lengths.size(), 1);
    for (int left = engines - static_cast<int>(lengths.size()); left > 0 && !counts.empty(); --left) {
        size_t longest = 0;
        const auto share = [&](size_t i) { return static_cast<double>(lengths[i]) / counts[i]; };
        for (size_t i = 1; i < counts.size(); ++i)
            if (share(i) > share(longest))
                longest = i;
        ++counts[longest];
    }
    return counts;
}
