// The sinks through the output layer's calls, where the command can't reach
// them or the golden hashes can't tell: a stem or a file of unknown length
// sent to a descriptor, a stream given fewer frames than its header says,
// the facts each format's sink gives the options, and the sound card's calls.
#include "app/render/output_file.h"
#include "app/render/sinks/sink.h"
#include "support/audio_oracle.h"
#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int test_frames = 5000;

// A mix that is no pattern a header could be mistaken for, and a stem that
// passes full scale.
std::vector<uint8_t> test_mix()
{
    std::vector<uint8_t> bytes(static_cast<size_t>(test_frames) * 4);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    return bytes;
}

std::vector<float> test_stem()
{
    std::vector<float> samples(static_cast<size_t>(test_frames) * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(1.5 * std::sin(static_cast<double>(i) * 0.01));
    return samples;
}

// Writes the test frames to path in one format and kind, in uneven
// chunks; the result of the seal.
Result write_test_file(const std::string& path, AudioFormat format, SampleKind kind, uint64_t frames_announced,
                       int frames_written = test_frames)
{
    static const std::vector<uint8_t> mix = test_mix();
    static const std::vector<float> stem = test_stem();
    OutputSettings settings;
    settings.format = format;
    settings.kind = kind;
    settings.frames = frames_announced;
    settings.comments = {"TITLE=Test", "ARTIST=Someone"};
    settings.stream_name = "test";
    OutputFile file;
    if (Result opened = open_output_file(file, path, settings); !opened.ok)
        return opened;
    for (int done = 0, chunk = 1; done < frames_written; done += chunk, chunk = chunk * 3 + 1) {
        chunk = std::min(chunk, frames_written - done);
        const Result written = kind == SampleKind::stem
                                   ? write_stem_frames(file, stem.data() + 2 * static_cast<size_t>(done), chunk)
                                   : write_mix_frames(file, mix.data() + 4 * static_cast<size_t>(done), chunk);
        if (!written.ok) {
            discard_output_file(file);
            return written;
        }
    }
    return finish_output_file(file);
}

// The same through a descriptor of this process, written where it stands.
Result write_test_stream(const std::string& path, AudioFormat format, SampleKind kind, uint64_t frames_announced,
                         int frames_written = test_frames)
{
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(descriptor, 0);
    const Result result =
        write_test_file("/dev/fd/" + std::to_string(descriptor), format, kind, frames_announced, frames_written);
    close(descriptor);
    return result;
}

}  // namespace

// A file sent to a descriptor is byte for byte the file written to a name:
// with its length known the header goes first (stems too), without it a
// WAV or AIFF is made aside and copied out, and raw, with no header, streams
// either way.
TEST(OutputSinks, AStreamHoldsTheBytesOfTheFile)
{
    ScratchDir scratch;
    for (AudioFormat format : {AudioFormat::raw, AudioFormat::wav, AudioFormat::aiff, AudioFormat::flac,
                               AudioFormat::ogg, AudioFormat::mp3})
        for (SampleKind kind : {SampleKind::mix16, SampleKind::stem})
            for (uint64_t announced : {uint64_t{test_frames}, uint64_t{0}}) {
                SCOPED_TRACE(std::string(format_name(format)) + (kind == SampleKind::stem ? " stem" : " mix") +
                             (announced > 0 ? ", length known" : ", length unknown"));
                const std::string file = scratch.file("file"), stream = scratch.file("stream");
                ASSERT_TRUE(write_test_file(file, format, kind, announced).ok);
                const Result streamed = write_test_stream(stream, format, kind, announced);
                ASSERT_TRUE(streamed.ok) << streamed.message;
                const std::vector<uint8_t> written = read_file(file), sent = read_file(stream);
                ASSERT_GT(written.size(), 4096u);
                // FLAC and MP3 files go back over their start at the end,
                // which a stream can't: the frames that end them are the same.
                const bool goes_back = format == AudioFormat::flac || format == AudioFormat::mp3;
                if (!goes_back)
                    EXPECT_TRUE(written == sent);
                else
                    EXPECT_TRUE(sent.size() > 4096 && std::equal(written.end() - 4096, written.end(), sent.end() - 4096));
            }
}

// A header that announced a length holds only with that many frames: a
// stream given fewer fails rather than pass for the file it claims to be.
TEST(OutputSinks, AStreamShortOfItsAnnouncedLengthFails)
{
    ScratchDir scratch;
    for (AudioFormat format : {AudioFormat::wav, AudioFormat::aiff, AudioFormat::flac})
        for (SampleKind kind : {SampleKind::mix16, SampleKind::stem}) {
            SCOPED_TRACE(std::string(format_name(format)) + (kind == SampleKind::stem ? " stem" : " mix"));
            const std::string stream = scratch.file("stream");
            const Result streamed = write_test_stream(stream, format, kind, test_frames, test_frames - 1);
            EXPECT_FALSE(streamed.ok);
            EXPECT_EQ(streamed.message.rfind("Couldn't write to /dev/fd/", 0), 0u) << streamed.message;
            EXPECT_EQ(streamed.kind, FailureKind::output);
            // Raw announces nothing: any length is the file.
            EXPECT_TRUE(write_test_stream(stream, AudioFormat::raw, kind, test_frames, test_frames - 1).ok);
        }
}

// FLAC has no float samples: a stem is rounded to the nearest 16-bit value
// (halves to even), clamped at both ends of full scale, and each clamped
// sample counted, so that the user hears of it.
TEST(OutputSinks, AFlacStemIsRoundedClampedAndItsClipsCounted)
{
    ASSERT_TRUE(tool_found("sox"));
    ScratchDir scratch;
    const struct {
        double sum;  // a track's sum at the mix's scale, in 16-bit steps
        int16_t stored;
        bool clipped;
    } cases[] = {
        {0.75, 1, false},          {-0.75, -1, false},        {1.5, 2, false},
        {-2.5, -2, false},         {100.0, 100, false},       {32767.4, 32767, false},
        {32767.6, 32767, true},    {40000.0, 32767, true},    {-32768.4, -32768, false},
        {-32768.6, -32768, true},  {-50000.0, -32768, true},  {0.0, 0, false},
    };
    std::vector<float> stem;
    uint64_t clips = 0;
    for (const auto& c : cases) {
        stem.push_back(static_cast<float>(c.sum / 32768.0));
        clips += c.clipped ? 1 : 0;
    }
    OutputSettings settings;
    settings.format = AudioFormat::flac;
    settings.kind = SampleKind::stem;
    OutputFile file;
    const std::string path = scratch.file("stem.flac");
    ASSERT_TRUE(open_output_file(file, path, settings).ok);
    ASSERT_TRUE(write_stem_frames(file, stem.data(), static_cast<int>(stem.size() / 2)).ok);
    ASSERT_TRUE(finish_output_file(file).ok);
    EXPECT_EQ(file.clipped, clips);
    const Decoded decoded = decode_with_sox(path);
    ASSERT_TRUE(decoded.ok) << decoded.messages;
    ASSERT_EQ(decoded.frames.size(), stem.size() * 2);
    for (size_t i = 0; i < stem.size(); ++i)
        EXPECT_EQ(sample_at(decoded.frames, i / 2, static_cast<int>(i % 2)), cases[i].stored) << cases[i].sum;
}

// What each format holds, as the options ask it: --quality, --loop-points
// and the tags said to be left out.
TEST(OutputSinks, EachFormatSaysWhatItHolds)
{
    const struct {
        AudioFormat format;
        bool lossy;
        bool keeps_loop;
        std::vector<std::string> left_out;  // of the tags below
    } cases[] = {
        {AudioFormat::raw, false, false, {"TITLE", "ALBUM", "GENRE", "MOOD"}},
        {AudioFormat::wav, false, true, {"MOOD"}},
        {AudioFormat::aiff, false, false, {"ALBUM", "GENRE", "MOOD"}},
        {AudioFormat::flac, false, true, {}},
        {AudioFormat::ogg, true, true, {}},
        {AudioFormat::mp3, true, false, {}},
        {AudioFormat::mid, false, false, {"TITLE", "ALBUM", "GENRE", "MOOD"}},
    };
    const std::vector<std::string> tags = {"TITLE=a", "ALBUM=b", "GENRE=c", "MOOD=d", "TITLE=again"};
    for (const auto& expected : cases) {
        SCOPED_TRACE(format_name(expected.format));
        AudioFormat named = AudioFormat::raw;
        ASSERT_TRUE(format_from_name(format_name(expected.format), named));
        EXPECT_EQ(named, expected.format);
        EXPECT_EQ(format_is_lossy(expected.format), expected.lossy);
        EXPECT_EQ(format_keeps_loop(expected.format), expected.keeps_loop);
        EXPECT_EQ(tags_without_place(expected.format, tags), expected.left_out);
    }
    AudioFormat spelled = AudioFormat::raw;
    EXPECT_TRUE(format_from_name("AIF", spelled) && spelled == AudioFormat::aiff);
    EXPECT_TRUE(format_from_name("Oga", spelled) && spelled == AudioFormat::ogg);
    EXPECT_TRUE(format_from_name("midi", spelled) && spelled == AudioFormat::mid);
    EXPECT_FALSE(format_from_name("mp4", spelled));
    EXPECT_EQ(format_from_path("dir.wav/song"), AudioFormat::raw);
    EXPECT_EQ(format_from_path("song.FLAC"), AudioFormat::flac);
}

namespace {

struct FakeCard {
    std::vector<uint8_t> queued;
    bool refuse = false;
    int finished = 0;
    int stopped = 0;
};

OutputDevice fake_device(FakeCard& card)
{
    OutputDevice device;
    device.context = &card;
    device.play = [](void* context, const uint8_t* s16le, int frames) {
        FakeCard& fake = *static_cast<FakeCard*>(context);
        fake.queued.insert(fake.queued.end(), s16le, s16le + static_cast<size_t>(frames) * 4);
        return !fake.refuse;
    };
    device.finish = [](void* context) { return ++static_cast<FakeCard*>(context)->finished > 0; };
    device.stop = [](void* context) { ++static_cast<FakeCard*>(context)->stopped; };
    return device;
}

}  // namespace

// The sound card is a sink like the files: it gets the mix as it comes,
// plays out at the seal, drops its queue when the export is abandoned, and
// its failures name it.
TEST(OutputSinks, TheSoundCardPlaysSealsAndStops)
{
    const std::vector<uint8_t> mix = test_mix();
    FakeCard card;
    OutputFile player;
    ASSERT_TRUE(open_output_device(player, "the sound card", fake_device(card)).ok);
    ASSERT_TRUE(write_mix_frames(player, mix.data(), 100).ok);
    ASSERT_TRUE(write_mix_frames(player, mix.data() + 400, 50).ok);
    EXPECT_EQ(card.queued, std::vector<uint8_t>(mix.begin(), mix.begin() + 600));
    EXPECT_EQ(player.frames, 150u);
    ASSERT_TRUE(seal_output_file(player).ok);
    EXPECT_EQ(card.finished, 1);
    EXPECT_EQ(card.stopped, 0);

    FakeCard broken;
    broken.refuse = true;
    ASSERT_TRUE(open_output_device(player, "the sound card", fake_device(broken)).ok);
    const Result played = write_mix_frames(player, mix.data(), 10);
    EXPECT_FALSE(played.ok);
    EXPECT_EQ(played.message, "Couldn't play on the sound card");
    discard_output_file(player);
    EXPECT_EQ(broken.stopped, 1);
    EXPECT_EQ(broken.finished, 0);
}
