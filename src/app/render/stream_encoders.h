// The encoded formats, each by its own library as the frames come: MP3
// through LAME, Ogg Vorbis through libvorbis and libogg, FLAC through
// libFLAC. The lossy encoders hand back bytes to append to the file; the
// FLAC encoder writes to the file itself, since it goes back to its header
// at the end where the file allows. Either way an export streams to a pipe
// as it renders, and nothing in them depends on the clock or chance: the
// same frames and settings give the same bytes on every run.
#pragma once

#include "zembrol.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// LAME's state, behind a pointer of its own type.
struct Mp3State;

struct Mp3Encoder {
    std::shared_ptr<Mp3State> state;
};

// The bit rate --quality chooses: 0 (smallest) to 10 (best, also the
// default when quality is below 0): 320 kbit/s constant.
int mp3_bit_rate(double quality);

// Starts an encoder for stereo at rate (the engine's own unless told) at that bit rate. With a header,
// the first frame holds the place of the LAME header (encoder delay and
// padding, for players to trim), written over it at the end: a file can go
// back to it, a stream can't and goes without. comments ("NAME=value")
// become an ID3v2 tag in front, appended to out: TITLE, ARTIST, ALBUM,
// TRACKNUMBER, DATE, GENRE and COMMENT in ID3's own frames, other names as
// user text frames. False when LAME refuses.
bool mp3_start(Mp3Encoder& encoder, double quality, bool with_header, const std::vector<std::string>& comments,
               std::vector<uint8_t>& out, int rate = ZEMBROL_SAMPLE_RATE, bool decode_too = false);

// With decode_too, once flushed: the largest sample LAME's own decoder gave
// for the frames it made (1.0 full scale, unclipped).
double mp3_decoded_peak(const Mp3Encoder& encoder);

// The largest sample (1.0 full scale, unclipped) a whole Ogg Vorbis stream
// decodes to; -1 when it can't be decoded.
double vorbis_decoded_peak(const std::vector<uint8_t>& stream);

// Bytes of the ID3v2 tag before the first frame (0: none).
size_t mp3_tag_bytes(const Mp3Encoder& encoder);

// Encodes interleaved 16-bit frames; the bytes are appended to out.
bool mp3_encode(Mp3Encoder& encoder, const int16_t* samples, int frames, std::vector<uint8_t>& out);
bool mp3_encode(Mp3Encoder& encoder, const float* samples, int frames, std::vector<uint8_t>& out);

// Encodes what LAME still holds (the padding to the last frame).
bool mp3_flush(Mp3Encoder& encoder, std::vector<uint8_t>& out);

// The finished LAME header, to be written over the file's first frame
// once the stream is complete (same size as that frame).
std::vector<uint8_t> mp3_header_frame(Mp3Encoder& encoder);

struct VorbisState;

struct VorbisEncoder {
    std::shared_ptr<VorbisState> state;
};

// The Ogg stream serial number of an output: a hash of its name, so that
// the same export gives the same bytes and two files made together (stems)
// still have streams of their own.
uint32_t ogg_serial_of(const std::string& name);

// Starts a Vorbis stream with this serial number, at libvorbis quality
// (quality / 10; below 0: 0.4), its comment header holding comments
// ("NAME=value"). The three header packets are appended to out.
bool vorbis_start(VorbisEncoder& encoder, double quality, uint32_t serial, const std::vector<std::string>& comments,
                  std::vector<uint8_t>& out, int rate = ZEMBROL_SAMPLE_RATE);

// Encodes interleaved frames: 16-bit (1 = 1/32768) or floats (1.0 full
// scale).
bool vorbis_encode(VorbisEncoder& encoder, const int16_t* samples, int frames, std::vector<uint8_t>& out);
bool vorbis_encode(VorbisEncoder& encoder, const float* samples, int frames, std::vector<uint8_t>& out);

// Ends the stream: its last pages are appended to out.
bool vorbis_finish(VorbisEncoder& encoder, std::vector<uint8_t>& out);

struct FlacState;

struct FlacEncoder {
    std::shared_ptr<FlacState> state;
};

// Starts a FLAC stream of 16-bit stereo at rate on descriptor, its
// header (STREAMINFO, then the comment block holding comments, "NAME=value")
// written at once. frames is the stream's length when known (0: not), for
// STREAMINFO. Seekable (a file of our own, written from its start), libFLAC
// goes back at the finish to complete STREAMINFO with the MD5 of the audio
// and the frame sizes; a stream that can't go back keeps the header it
// began with, those left unset, as FLAC allows. The settings are libFLAC's
// compression level 5 (blocks of 4096 frames), which is what the FLAC files
// made through libsndfile had. False when libFLAC refuses or the header
// can't be written.
bool flac_start(FlacEncoder& encoder, int descriptor, bool seekable, uint64_t frames,
                const std::vector<std::string>& comments, int rate = ZEMBROL_SAMPLE_RATE);

// Whether a write to the descriptor failed (a full disk, a closed pipe), as
// against libFLAC refusing.
bool flac_write_failed(const FlacEncoder& encoder);

// Encodes interleaved 16-bit frames; whole blocks go to the descriptor.
bool flac_encode(FlacEncoder& encoder, const int16_t* samples, int frames);

// Encodes the last, short block and completes the header where it can.
bool flac_finish(FlacEncoder& encoder);
