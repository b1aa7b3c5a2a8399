/*
 * Three encoders share one life cycle: a start function makes a fresh state object and does all
 * the setup, encode calls feed it stereo frames, and a flush or finish call drains what the
 * library still holds. The MP3 and Vorbis paths append their bytes to the caller's vector, while
 * libFLAC pushes its bytes through callbacks to a descriptor. The encode and finish calls use the
 * state without a null check, so a successful start must come first. Two further functions report
 * the peak level a lossy encoding decodes to, one from LAME's running state and one by decoding a
 * whole Vorbis stream from memory.
 */
#include "app/render/stream_encoders.h"

#include "app/render/descriptor_io.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <lame/lame.h>
#include <unistd.h>
#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>
#define OV_EXCLUDE_STATIC_CALLBACKS  // its ready-made callbacks read files; ours reads memory
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>

// Owns the LAME handle, and copies of an Mp3Encoder share it through their shared_ptr, so it
// closes with the last copy. A start that fails halfway can simply return false, since the
// destructor copes with a handle that was never made.
struct Mp3State {
    lame_global_flags* lame = nullptr;
    std::vector<unsigned char> buffer;  // LAME's output of one call
    size_t tag_bytes = 0;               // the ID3v2 tag in front of the first frame

    ~Mp3State()
    {
        if (lame != nullptr)
            lame_close(lame);
    }
};

// The three flags record how far vorbis_start got, so that the destructor clears just what was
// initialised. The dsp state keeps a pointer to info, and the block one to dsp, so this object has
// to stay where it was built. It does, because it is made once on the heap and reached through a
// shared_ptr.
struct VorbisState {
    vorbis_info info;
    vorbis_comment comments;
    vorbis_dsp_state dsp;
    vorbis_block block;
    ogg_stream_state stream;
    bool info_ready = false;  // info and comments initialised
    bool dsp_ready = false;   // dsp and block too
    bool stream_ready = false;

    ~VorbisState()
    {
        // Teardown runs opposite to setup: the block goes before the dsp state it belongs to, and
        // info goes last because the dsp state still refers to it.
        if (stream_ready)
            ogg_stream_clear(&stream);
        if (dsp_ready) {
            vorbis_block_clear(&block);
            vorbis_dsp_clear(&dsp);
        }
        if (info_ready) {
            vorbis_comment_clear(&comments);
            vorbis_info_clear(&info);
        }
    }
};

// The address of this object is handed to libFLAC as the callbacks' data, so it must outlive the
// encoder inside it. The failed flag is never reset, so after one bad write or seek the later
// encode and finish calls report failure too.
struct FlacState {
    FLAC__StreamEncoder* flac = nullptr;
    FLAC__StreamMetadata* comments = nullptr;  // libFLAC reads it until the finish
    int descriptor = -1;                       // -1 once dropped: nothing more is written
    bool failed = false;                       // a write or seek went wrong
    std::vector<FLAC__int32> samples;          // one call's frames, widened

    ~FlacState()
    {
        // An encoder deleted unfinished is an export abandoned: libFLAC's
        // closing writes go nowhere (the descriptor may be closed by now).
        descriptor = -1;
        if (flac != nullptr)
            FLAC__stream_encoder_delete(flac);
        // The comment block goes after the encoder, since deleting an unfinished encoder runs its
        // finish, which may still read the block.
        if (comments != nullptr)
            FLAC__metadata_object_delete(comments);
    }
};

namespace {

// LAME's worst case for an encode call: 1.25 samples per sample and 7200
// bytes.
size_t mp3_room(int frames)
{
    // The cast comes before the multiplication so that a large frame count can't overflow an int.
    // For example, 1000 frames need 1250 + 7200 = 8450 bytes, and a flush, with 0 frames, needs
    // 7200.
    return static_cast<size_t>(frames) * 5 / 4 + 7200;
}

// Copies the page at once, because its header and body point into libogg's own stream buffers,
// which the next call on the stream may reuse.
void append_page(const ogg_page& page, std::vector<uint8_t>& out)
{
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
}

// Takes the blocks libvorbis has ready through the encoder into pages.
bool drain_vorbis(VorbisState& state, std::vector<uint8_t>& out)
{
    // Samples become blocks, blocks become packets and packets become pages, and each loop empties
    // its stage before the outer one goes on. One call may yield no page at all, as libvorbis
    // waits for enough samples to fill a block.
    while (vorbis_analysis_blockout(&state.dsp, &state.block) == 1) {
        // The null packet sends the block's output through the bitrate engine, so packets have to
        // be fetched with vorbis_bitrate_flushpacket below.
        if (vorbis_analysis(&state.block, nullptr) != 0 || vorbis_bitrate_addblock(&state.block) != 0)
            return false;
        ogg_packet packet;
        while (vorbis_bitrate_flushpacket(&state.dsp, &packet) == 1) {
            if (ogg_stream_packetin(&state.stream, &packet) != 0)
                return false;
            ogg_page page;
            // Pageout hands over a page only when libogg finds enough data for one, and the rest
            // stays in the stream. That keeps pages large, and is why vorbis_finish has to flush.
            while (ogg_stream_pageout(&state.stream, &page) != 0)
                append_page(page, out);
        }
    }
    return true;
}

}  // namespace

int mp3_bit_rate(double quality)
{
    // The bit rates MPEG-1 Layer III has, from 32 kbit/s up.
    static const int rates[] = {32, 48, 64, 80, 96, 112, 128, 160, 192, 256, 320};
    if (quality < 0.0)
        return 320;
    // Qualities between whole steps go to the nearest one, and halves go up: 5.5 becomes step 6,
    // which is 128 kbit/s. With negatives handled above and the cap at 10, the index stays within
    // the eleven entries.
    const int step = static_cast<int>(std::lround(std::min(quality, 10.0)));
    return rates[step];
}

namespace {

// UTF-8 as LAME's ID3 calls take text: UTF-16 with its byte order mark,
// ended by a zero. A byte that begins no valid sequence stands for itself.
std::vector<unsigned short> utf16_text(const std::string& text)
{
    std::vector<unsigned short> units = {0xFEFF};
    for (size_t i = 0; i < text.size();) {
        // Reads past the end as 0, which is no continuation byte, so a sequence cut off by the end
        // of the text fails the tests below and its first byte is taken alone.
        const auto byte = [&](size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0; };
        const unsigned char first = byte(i);
        uint32_t code = first;
        size_t length = 1;
        if (first >= 0xF0 && first < 0xF5 && (byte(i + 1) & 0xC0) == 0x80 && (byte(i + 2) & 0xC0) == 0x80 &&
            (byte(i + 3) & 0xC0) == 0x80) {
            code = (first & 0x07u) << 18 | (byte(i + 1) & 0x3Fu) << 12 | (byte(i + 2) & 0x3Fu) << 6 |
                   (byte(i + 3) & 0x3Fu);
            length = 4;
        } else if (first >= 0xE0 && first < 0xF0 && (byte(i + 1) & 0xC0) == 0x80 && (byte(i + 2) & 0xC0) == 0x80) {
            code = (first & 0x0Fu) << 12 | (byte(i + 1) & 0x3Fu) << 6 | (byte(i + 2) & 0x3Fu);
            // Starting at 0xC2 leaves out 0xC0 and 0xC1, which could only begin overlong forms of
            // ASCII. For example, C3 A9 gives 3 << 6 | 0x29 = 0xE9, and a lone E9 gives the same
            // code by standing for itself.
            length = 3;
        } else if (first >= 0xC2 && first < 0xE0 && (byte(i + 1) & 0xC0) == 0x80) {
            code = (first & 0x1Fu) << 6 | (byte(i + 1) & 0x3Fu);
            length = 2;
        }
        // Codes above 16 bits need a surrogate pair. For 0x1F600 the remainder is 0xF600: its
        // upper bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<unsigned short>(0xD800 | code >> 10));
            units.push_back(static_cast<unsigned short>(0xDC00 | (code & 0x3FF)));
        } else {
            units.push_back(static_cast<unsigned short>(code));
        }
        i += length;
    }
    units.push_back(0);
    return units;
}

// The comments as ID3v2 frames: the common names in ID3's own, the rest
// as user text ("NAME=value" is how LAME takes TXXX).
bool set_id3_tags(lame_global_flags* lame, const std::vector<std::string>& comments)
{
    static const char* const frames[][2] = {{"TITLE", "TIT2"},       {"ARTIST", "TPE1"}, {"ALBUM", "TALB"},
                                            {"TRACKNUMBER", "TRCK"}, {"GENRE", "TCON"}};
    id3tag_init(lame);
    id3tag_v2_only(lame);
    for (const std::string& comment : comments) {
        const size_t equals = comment.find('=');
        // Without an equals sign, find gives npos, and npos + 1 wraps to 0, so name and value both
        // hold the whole text. Names are matched exactly, in capitals.
        const std::string name = comment.substr(0, equals);
        const std::string value = comment.substr(equals + 1);
        if (name == "COMMENT") {
            // A comment frame needs a language and a description beside its text, so it has a call
            // of its own. The description is left empty.
            if (id3tag_set_comment_utf16(lame, "eng", utf16_text("").data(), utf16_text(value).data()) != 0)
                return false;
            continue;
        }
        if (name == "DATE") {
            // ID3v2.3's year frame holds four digits and nothing else: the
            // day and month go to its own frame (DDMM), the time to another
            // (HHMM), which readers join back into the date.
            const auto digits = [&](size_t from, size_t count) {
                if (from + count > value.size())
                    return false;
                for (size_t i = from; i < from + count; ++i)
                    if (value[i] < '0' || value[i] > '9')
                        return false;
                return true;
            };
            // Stays empty unless the whole value has one of the accepted shapes: YYYY, YYYY-MM-DD,
            // or that date with T or a space and HH:MM. For example, 2024-03-05T14:07 gives TYER
            // 2024, TDAT 0503 and TIME 1407. A value such as 2024-03, or one with seconds, leaves
            // it empty and falls through to the user text frame.
            std::vector<std::pair<const char*, std::string>> parts;
            if (digits(0, 4) && value.size() == 4) {
                parts = {{"TYER", value}};
            } else if (digits(0, 4) && value.size() >= 10 && value[4] == '-' && digits(5, 2) && value[7] == '-' &&
                       digits(8, 2)) {
                parts = {{"TYER", value.substr(0, 4)}, {"TDAT", value.substr(8, 2) + value.substr(5, 2)}};
                if (value.size() == 16 && (value[10] == 'T' || value[10] == ' ') && digits(11, 2) &&
                    value[13] == ':' && digits(14, 2))
                    parts.push_back({"TIME", value.substr(11, 2) + value.substr(14, 2)});
                else if (value.size() != 10)
                    parts.clear();
            }
            if (!parts.empty()) {
                for (const auto& [part, text] : parts)
                    if (id3tag_set_textinfo_utf16(lame, part, utf16_text(text).data()) != 0)
                        return false;
                continue;
            }
            // Any other text: as the user's own, whole, rather than cut.
        }
        // User text is the default, and the table replaces it for the names it knows. The frame
        // then decides the text: a known one takes the value alone, while TXXX takes the whole
        // comment, because LAME splits it at the equals sign. A DATE that reaches this point is
        // not in the table, so it goes out as TXXX.
        const char* frame = "TXXX";
        for (const auto& known : frames)
            if (name == known[0])
                frame = known[1];
        const std::string text = std::string(frame) == "TXXX" ? comment : value;
        if (id3tag_set_textinfo_utf16(lame, frame, utf16_text(text).data()) != 0)
            return false;
    }
    return true;
}

}  // namespace

size_t mp3_tag_bytes(const Mp3Encoder& encoder) { return encoder.state ? encoder.state->tag_bytes : 0; }

bool mp3_start(Mp3Encoder& encoder, double quality, bool with_header, const std::vector<std::string>& comments,
               std::vector<uint8_t>& out, int rate, bool decode_too)
{
    encoder.state = std::make_shared<Mp3State>();
    Mp3State& state = *encoder.state;
    state.lame = lame_init();
    if (state.lame == nullptr)
        return false;
    lame_set_in_samplerate(state.lame, rate);
    // Set to the input rate so that LAME doesn't resample: left to itself it may choose a lower
    // output rate for a low bit rate.
    lame_set_out_samplerate(state.lame, rate);
    lame_set_num_channels(state.lame, 2);
    lame_set_mode(state.lame, JOINT_STEREO);
    // Constant bit rate, except where a frame is too small for the Info
    // header (32 and 48 kbit/s at 44100 Hz), which LAME would then leave out,
    // and the file would lose its delay and padding. At an average bit rate
    // LAME writes the header in a frame of its own size, and the rest
    // averages the rate. (A frame: its 4-byte header, the side information,
    // and LAME's 156 bytes.)
    const int bits = mp3_bit_rate(quality);
    // Rates from 32000 Hz up are MPEG-1, with 1152 samples a frame and 32 bytes of stereo side
    // information, and lower ones have 576 and 17. At 44100 Hz, 48 kbit/s gives 156 bytes, below
    // the 192 needed, so it goes to the average rate, while 64 kbit/s gives 208 and stays
    // constant.
    const bool mpeg1 = rate >= 32000;
    const int frame_bytes = (mpeg1 ? 144000 : 72000) * bits / rate;
    if (frame_bytes < 4 + (mpeg1 ? 32 : 17) + 156) {
        lame_set_VBR(state.lame, vbr_abr);
        lame_set_VBR_mean_bitrate_kbps(state.lame, bits);
    } else {
        lame_set_VBR(state.lame, vbr_off);
        lame_set_brate(state.lame, bits);
    }
    lame_set_quality(state.lame, 2);  // LAME's "high quality" search
    // The Info header of the first frame carries the encoder delay and the
    // padding, so that players trim both and the file plays the song's own
    // frames.
    lame_set_bWriteVbrTag(state.lame, with_header ? 1 : 0);
    // Keeps LAME from putting the tag into the encoded output itself. It is fetched below instead,
    // so that its size is known apart from the audio frames.
    lame_set_write_id3tag_automatic(state.lame, 0);
    if (!comments.empty() && !set_id3_tags(state.lame, comments))
        return false;
    if (decode_too)
        lame_set_decode_on_the_fly(state.lame, 1);
    // Every setting and tag has to be in place before this call, which fixes the configuration,
    // and encoding can't begin without it.
    if (lame_init_params(state.lame) < 0)
        return false;
    // The first call, with no buffer, only asks for the size, and the second fills the tag. Its
    // size is kept because the first audio frame, the one the finished header replaces, starts
    // right after it. If comments were given but LAME makes no tag, the start fails rather than
    // dropping them silently.
    if (!comments.empty()) {
        std::vector<uint8_t> tag(lame_get_id3v2_tag(state.lame, nullptr, 0));
        if (tag.empty() || lame_get_id3v2_tag(state.lame, tag.data(), tag.size()) != tag.size())
            return false;
        state.tag_bytes = tag.size();
        out.insert(out.end(), tag.begin(), tag.end());
    }
    return true;
}

bool mp3_encode(Mp3Encoder& encoder, const int16_t* samples, int frames, std::vector<uint8_t>& out)
{
    Mp3State& state = *encoder.state;
    state.buffer.resize(mp3_room(frames));
    // LAME takes a non-const buffer but does not change it.
    const int bytes = lame_encode_buffer_interleaved(state.lame, const_cast<short*>(samples), frames,
                                                     state.buffer.data(), static_cast<int>(state.buffer.size()));
    if (bytes < 0)
        return false;
    // A count of 0 is normal: LAME holds samples back until it can complete a frame, so a short
    // call may append nothing.
    out.insert(out.end(), state.buffer.begin(), state.buffer.begin() + bytes);
    return true;
}

bool mp3_encode(Mp3Encoder& encoder, const float* samples, int frames, std::vector<uint8_t>& out)
{
    Mp3State& state = *encoder.state;
    state.buffer.resize(mp3_room(frames));
    // This LAME call takes floats with 1.0 as full scale, unlike its plain float calls, which
    // expect the 16-bit range.
    const int bytes = lame_encode_buffer_interleaved_ieee_float(state.lame, samples, frames, state.buffer.data(),
                                                                static_cast<int>(state.buffer.size()));
    if (bytes < 0)
        return false;
    out.insert(out.end(), state.buffer.begin(), state.buffer.begin() + bytes);
    return true;
}

bool mp3_flush(Mp3Encoder& encoder, std::vector<uint8_t>& out)
{
    Mp3State& state = *encoder.state;
    state.buffer.resize(mp3_room(0));
    const int bytes = lame_encode_flush(state.lame, state.buffer.data(), static_cast<int>(state.buffer.size()));
    if (bytes < 0)
        return false;
    out.insert(out.end(), state.buffer.begin(), state.buffer.begin() + bytes);
    return true;
}

std::vector<uint8_t> mp3_header_frame(Mp3Encoder& encoder)
{
    // Call this after mp3_flush, since the padding and the totals in the header are known only
    // then.
    Mp3State& state = *encoder.state;
    std::vector<uint8_t> frame(2880);  // the largest Layer III frame
    const size_t size = lame_get_lametag_frame(state.lame, frame.data(), frame.size());
    // When the buffer is too small, LAME returns the size it would need and writes no frame, so a
    // larger size is turned into an empty result. The result is empty too when the encoder was
    // started without a header.
    frame.resize(size <= frame.size() ? size : 0);
    return frame;
}

uint32_t ogg_serial_of(const std::string& name)
{
    // FNV-1a: a fixed function of the name, nothing of the run.
    uint32_t hash = 2166136261u;
    for (const char c : name) {
        // The cast makes bytes above 127 hash alike whether char is signed or not, so a name gets
        // the same serial on every platform. The multiplication wraps at 32 bits, as the hash
        // intends.
        hash ^= static_cast<uint8_t>(c);
        hash *= 16777619u;
    }
    return hash;
}

bool vorbis_start(VorbisEncoder& encoder, double quality, uint32_t serial, const std::vector<std::string>& comments,
                  std::vector<uint8_t>& out, int rate)
{
    encoder.state = std::make_shared<VorbisState>();
    VorbisState& state = *encoder.state;
    vorbis_info_init(&state.info);
    vorbis_comment_init(&state.comments);
    state.info_ready = true;
    // Maps 0 to 10 onto libvorbis's 0.0 to 1.0, so 6 becomes 0.6 and anything above 10 counts as
    // 10.
    const float level = quality < 0.0 ? 0.4f : static_cast<float>(std::clamp(quality / 10.0, 0.0, 1.0));
    if (vorbis_encode_init_vbr(&state.info, 2, rate, level) != 0)
        return false;
    for (const std::string& comment : comments)
        vorbis_comment_add(&state.comments, comment.c_str());
    if (vorbis_analysis_init(&state.dsp, &state.info) != 0)
        return false;
    vorbis_block_init(&state.dsp, &state.block);
    state.dsp_ready = true;
    // The serial number is a signed int to libogg; any 32 bits will do.
    ogg_stream_init(&state.stream, static_cast<int>(serial));
    state.stream_ready = true;

    ogg_packet identification, comment_header, codebooks;
    if (vorbis_analysis_headerout(&state.dsp, &state.comments, &identification, &comment_header, &codebooks) != 0)
        return false;
    // The decoder needs these three packets in this order before any audio. Flushing takes more
    // than one page, because libogg gives the first packet of a stream a page to itself, hence the
    // loop.
    ogg_stream_packetin(&state.stream, &identification);
    ogg_stream_packetin(&state.stream, &comment_header);
    ogg_stream_packetin(&state.stream, &codebooks);
    // The audio begins on a page of its own, as Vorbis asks.
    ogg_page page;
    while (ogg_stream_flush(&state.stream, &page) != 0)
        append_page(page, out);
    return true;
}

// The frame count must be above zero, because libvorbis reads a count of 0 as the end of the
// stream, the signal vorbis_finish sends.
bool vorbis_encode(VorbisEncoder& encoder, const int16_t* samples, int frames, std::vector<uint8_t>& out)
{
    VorbisState& state = *encoder.state;
    // Ask for this buffer anew in each call: libvorbis may move it as it grows, and the pointers
    // serve only until the samples are reported as written. It holds one array per channel, so the
    // interleaved pairs are split into left and right.
    float** buffer = vorbis_analysis_buffer(&state.dsp, frames);
    for (int i = 0; i < frames; ++i) {
        buffer[0][i] = static_cast<float>(samples[2 * i]) / 32768.0f;
        buffer[1][i] = static_cast<float>(samples[2 * i + 1]) / 32768.0f;
    }
    return vorbis_analysis_wrote(&state.dsp, frames) == 0 && drain_vorbis(state, out);
}

bool vorbis_encode(VorbisEncoder& encoder, const float* samples, int frames, std::vector<uint8_t>& out)
{
    VorbisState& state = *encoder.state;
    float** buffer = vorbis_analysis_buffer(&state.dsp, frames);
    for (int i = 0; i < frames; ++i) {
        buffer[0][i] = samples[2 * i];
        buffer[1][i] = samples[2 * i + 1];
    }
    return vorbis_analysis_wrote(&state.dsp, frames) == 0 && drain_vorbis(state, out);
}

bool vorbis_finish(VorbisEncoder& encoder, std::vector<uint8_t>& out)
{
    VorbisState& state = *encoder.state;
    // Writing 0 frames marks the end, which makes libvorbis release its last blocks and flag the
    // final packet. The drain must come before the flush, or those packets would miss the last
    // pages. Nothing can be encoded after this.
    if (vorbis_analysis_wrote(&state.dsp, 0) != 0 || !drain_vorbis(state, out))
        return false;
    ogg_page page;
    while (ogg_stream_flush(&state.stream, &page) != 0)
        append_page(page, out);
    return true;
}

namespace {

FLAC__StreamEncoderWriteStatus flac_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                          uint32_t, uint32_t, void* data)
{
    // libFLAC calls this from within the start, encode and finish calls. Recording the failure
    // here lets flac_write_failed tell an output error from a refusal by the library, which the
    // return values alone don't show.
    FlacState& state = *static_cast<FlacState*>(data);
    if (state.descriptor < 0 || !write_all(state.descriptor, buffer, bytes)) {
        state.failed = true;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus flac_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data)
{
    FlacState& state = *static_cast<FlacState*>(data);
    if (state.descriptor < 0 || lseek(state.descriptor, static_cast<off_t>(offset), SEEK_SET) < 0) {
        state.failed = true;
        return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    }
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus flac_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* data)
{
    const FlacState& state = *static_cast<const FlacState*>(data);
    // A dropped descriptor takes the same path as a failed lseek, since both give -1. The offset
    // is the descriptor's own position, so a seekable stream has to begin at the file's start for
    // libFLAC's offsets to match.
    const off_t at = state.descriptor < 0 ? -1 : lseek(state.descriptor, 0, SEEK_CUR);
    if (at < 0)
        return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
    *offset = static_cast<FLAC__uint64>(at);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

}  // namespace

bool flac_start(FlacEncoder& encoder, int descriptor, bool seekable, uint64_t frames,
                const std::vector<std::string>& comments, int rate)
{
    encoder.state = std::make_shared<FlacState>();
    FlacState& state = *encoder.state;
    state.descriptor = descriptor;
    state.flac = FLAC__stream_encoder_new();
    state.comments = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (state.flac == nullptr || state.comments == nullptr)
        return false;
    for (const std::string& comment : comments) {
        // Unlike the ID3 path, a comment without an equals sign is refused here and the start
        // fails.
        const size_t equals = comment.find('=');
        if (equals == std::string::npos)
            return false;
        FLAC__StreamMetadata_VorbisComment_Entry entry;
        // The first call allocates the entry, and the append takes it over, since false means it
        // is not copied. The entry then belongs to the comment block and is freed with it.
        if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(
                &entry, comment.substr(0, equals).c_str(), comment.c_str() + equals + 1) ||
            !FLAC__metadata_object_vorbiscomment_append_comment(state.comments, entry, false))
            return false;
    }
    FLAC__StreamMetadata* blocks[] = {state.comments};
    // The setters work only before the stream is initialised, and the first one refused skips the
    // rest and the initialisation. Initialising writes the header through flac_write, so the
    // descriptor must be ready by now and a full disk can already show here.
    const bool set = FLAC__stream_encoder_set_channels(state.flac, 2) &&
                     FLAC__stream_encoder_set_bits_per_sample(state.flac, 16) &&
                     FLAC__stream_encoder_set_sample_rate(state.flac, static_cast<unsigned>(rate)) &&
                     FLAC__stream_encoder_set_compression_level(state.flac, 5) &&
                     FLAC__stream_encoder_set_total_samples_estimate(state.flac, frames) &&
                     FLAC__stream_encoder_set_metadata(state.flac, blocks, 1);
    // Without seek and tell, libFLAC writes straight on and never goes back.
    return set && FLAC__stream_encoder_init_stream(state.flac, flac_write, seekable ? flac_seek : nullptr,
                                                   seekable ? flac_tell : nullptr, nullptr,
                                                   &state) == FLAC__STREAM_ENCODER_INIT_STATUS_OK &&
           !state.failed;
}

bool flac_write_failed(const FlacEncoder& encoder)
{
    return encoder.state != nullptr && encoder.state->failed;
}

bool flac_encode(FlacEncoder& encoder, const int16_t* samples, int frames)
{
    FlacState& state = *encoder.state;
    // libFLAC takes each sample as a 32-bit integer, so the 16-bit ones are widened, two per
    // frame. The vector keeps its storage between calls. Since output leaves a block at a time, a
    // write error may appear several calls after the frames it concerns.
    state.samples.assign(samples, samples + 2 * static_cast<size_t>(frames));
    return FLAC__stream_encoder_process_interleaved(state.flac, state.samples.data(), static_cast<uint32_t>(frames)) &&
           !state.failed;
}

bool flac_finish(FlacEncoder& encoder)
{
    FlacState& state = *encoder.state;
    return FLAC__stream_encoder_finish(state.flac) && !state.failed;
}

double mp3_decoded_peak(const Mp3Encoder& encoder)
{
    // LAME reports the peak on the 16-bit scale, so 16384 becomes 0.5, and a decoded wave that
    // overshoots full scale gives more than 1.0. An encoder never started gives 0.
    return encoder.state ? lame_get_PeakSample(encoder.state->lame) / 32768.0 : 0.0;
}

double vorbis_decoded_peak(const std::vector<uint8_t>& stream)
{
    struct Reader {
        const std::vector<uint8_t>* bytes;
        size_t at;
    } reader{&stream, 0};
    ov_callbacks callbacks = {};
    // Follows fread's contract: it returns whole items, and 0 at the end of the bytes tells
    // vorbisfile that the stream is over. With no seek callback, vorbisfile treats the source as
    // unseekable and decodes it once from front to back.
    callbacks.read_func = [](void* into, size_t size, size_t count, void* source) -> size_t {
        Reader& r = *static_cast<Reader*>(source);
        const size_t wanted = size * count;
        const size_t given = std::min(wanted, r.bytes->size() - r.at);
        std::memcpy(into, r.bytes->data() + r.at, given);
        r.at += given;
        return size == 0 ? 0 : given / size;
    };
    OggVorbis_File file;
    if (ov_open_callbacks(&reader, &file, nullptr, 0, callbacks) != 0)
        return -1.0;
    double peak = 0.0;
    for (;;) {
        float** channels = nullptr;
        int section = 0;
        const long frames = ov_read_float(&file, &channels, 4096, &section);
        // A hole is a gap in the data that decoding can continue past, so it is skipped. Other
        // negative results end the loop with -1, and 0 is the normal end.
        if (frames == OV_HOLE)
            continue;
        if (frames < 0) {
            peak = -1.0;
            break;
        }
        if (frames == 0)
            break;
        // Asked again for each batch because chained streams may change their channel count
        // between sections. The samples are read in place from vorbisfile's buffers, which hold
        // only until the next read.
        const int count = ov_info(&file, -1)->channels;
        for (int c = 0; c < count; ++c)
            for (long f = 0; f < frames; ++f)
                peak = std::max(peak, static_cast<double>(std::fabs(channels[c][f])));
    }
    ov_clear(&file);
    return peak;
}
