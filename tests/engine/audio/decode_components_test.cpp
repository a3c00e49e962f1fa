/*
 * Asks the linked FFmpeg libraries, by name or codec id, for a fixed list of demuxers, decoders
 * and parsers and for the file input protocol, opening no media. The checks are non-fatal, so one
 * run reports every absent part.
 */
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// The FFmpeg build must carry every demuxer, decoder and parser the player relies on.
TEST(FFmpegComponents, EveryNeededPartIsThere) {
    // A demuxer can answer to several names: "mov" and "m4a" are both in the comma-separated name
    // list of FFmpeg's MOV/MP4 demuxer, so both lookups find the same one.
    for (const char* d : {"aac", "ac3", "aiff", "ape", "dsf", "dts", "dtshd", "flac", "iff", "mov",
                          "mp3", "mpc", "ogg", "wav", "wv", "m4a"}) {
        EXPECT_NE(av_find_input_format(d), nullptr) << "demuxer " << d;
    }
    for (AVCodecID id : {AV_CODEC_ID_AAC,
                         AV_CODEC_ID_AC3,
                         AV_CODEC_ID_ALAC,
                         AV_CODEC_ID_APE,
                         AV_CODEC_ID_DTS,
                         AV_CODEC_ID_DSD_LSBF,
                         AV_CODEC_ID_DSD_MSBF,
                         AV_CODEC_ID_DSD_LSBF_PLANAR,
                         AV_CODEC_ID_DSD_MSBF_PLANAR,
                         AV_CODEC_ID_EAC3,
                         AV_CODEC_ID_FLAC,
                         AV_CODEC_ID_MP3,
                         AV_CODEC_ID_MUSEPACK7,
                         AV_CODEC_ID_MUSEPACK8,
                         AV_CODEC_ID_OPUS,
                         AV_CODEC_ID_VORBIS,
                         AV_CODEC_ID_WAVPACK,
                         AV_CODEC_ID_PCM_S16LE,
                         AV_CODEC_ID_PCM_S16BE,
                         AV_CODEC_ID_PCM_S24LE,
                         AV_CODEC_ID_PCM_S24BE,
                         AV_CODEC_ID_PCM_S32LE,
                         AV_CODEC_ID_PCM_F32LE,
                         AV_CODEC_ID_PCM_F64LE}) {
        // The name comes from FFmpeg's codec descriptors, so the message stays readable when the
        // decoder is absent.
        EXPECT_NE(avcodec_find_decoder(id), nullptr) << "decoder " << avcodec_get_name(id);
    }
    for (AVCodecID id : {AV_CODEC_ID_AAC, AV_CODEC_ID_AC3, AV_CODEC_ID_DTS, AV_CODEC_ID_FLAC,
                         AV_CODEC_ID_MP3, AV_CODEC_ID_OPUS, AV_CODEC_ID_VORBIS}) {
        // This allocates a parser context, so each one found must be closed; a null result gets
        // past the non-fatal check below.
        AVCodecParserContext* parser = av_parser_init(id);
        EXPECT_NE(parser, nullptr) << "parser for " << avcodec_get_name(id);
        if (parser) av_parser_close(parser);
    }
    bool file = false;
    // The opaque cursor must start null, and the 0 passed with it selects input protocols, not
    // output ones.
    void* it = nullptr;
    while (const char* name = avio_enum_protocols(&it, 0))
        file = file || std::string(name) == "file";
    EXPECT_TRUE(file);
}

}  // namespace
