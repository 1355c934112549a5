#include "media/formats/codec_string.hpp"

#include <cstdint>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/codec_desc.h>
}

namespace velmora {

namespace {

bool profile_level_known(AVCodecParameters const& par) {
  return par.profile != FF_PROFILE_UNKNOWN && par.level != FF_LEVEL_UNKNOWN && par.profile >= 0 &&
         par.level >= 0;
}

// MPEG-2 and MPEG-4 part 2: "<prefix>" then ((profile << 4) & 0xFF) | (level & 0x0F).
std::string mpeg_video(char const* prefix, AVCodecParameters const& par) {
  if (!profile_level_known(par)) return {};
  unsigned const value = ((static_cast<unsigned>(par.profile) << 4) & 0xFFu) |
                         (static_cast<unsigned>(par.level) & 0x0Fu);
  return fmt::format("{}{}", prefix, value);
}

std::uint8_t reverse_bits(std::uint8_t b) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1u << i)) r = static_cast<std::uint8_t>(r | (0x80u >> i));
  return r;
}

// "avc1." profile_idc, constraint flags, level_idc as hex bytes. FFmpeg keeps
// the constraint flags in the profile's second byte, bit 1 for
// constraint_set1 and bit 3 for constraint_set3; reversed, they land where
// the H.264 byte keeps them (0x40, 0x10).
std::string h264(AVCodecParameters const& par) {
  if (!profile_level_known(par) || par.profile > 0xFFFF || par.level > 0xFF) return {};
  auto const profile = static_cast<unsigned>(par.profile);
  auto const constraints = reverse_bits(static_cast<std::uint8_t>((profile >> 8) & 0xFFu));
  return fmt::format("avc1.{:02x}{:02x}{:02x}", profile & 0xFFu, constraints,
                     static_cast<unsigned>(par.level));
}

// "mp4a.40" plus the audio object type (ISO/IEC 14496-3) from the
// AudioSpecificConfig when there are at least two bytes of it. ADTS AAC
// (MPEG-TS, .aac) has none: its profile comes from the ADTS header, which
// FFmpeg keeps as the object type minus one.
std::string aac(AVCodecParameters const& par) {
  if (par.extradata == nullptr || par.extradata_size < 2) {
    if (par.profile == FF_PROFILE_UNKNOWN || par.profile < 0 || par.profile > 0xFF)
      return "mp4a.40";
    return fmt::format("mp4a.40.{}", par.profile + 1);
  }
  unsigned const b0 = par.extradata[0];
  unsigned const b1 = par.extradata[1];
  unsigned type = b0 >> 3;
  if (type == 31) type = 32 + (((b0 & 0x07u) << 3) | (b1 >> 5));
  return fmt::format("mp4a.40.{}", type);
}

std::string from_descriptor(AVCodecID id) {
  AVCodecDescriptor const* d = avcodec_descriptor_get(id);
  if (d == nullptr || d->mime_types == nullptr || d->mime_types[0] == nullptr) return {};
  return d->mime_types[0];
}

}  // namespace

std::string rfc6381_codec_string(AVCodecParameters const& par) {
  switch (par.codec_id) {
    case AV_CODEC_ID_MPEG2VIDEO: return mpeg_video("m2v1.20.", par);
    case AV_CODEC_ID_MPEG4: return mpeg_video("mp4v.20.", par);
    case AV_CODEC_ID_H264: return h264(par);
    case AV_CODEC_ID_H263:
    case AV_CODEC_ID_H263P:
    case AV_CODEC_ID_H263I: return "s263";
    case AV_CODEC_ID_VP3:
    case AV_CODEC_ID_THEORA: return "theora";
    case AV_CODEC_ID_VP8: return "vp8";
    case AV_CODEC_ID_VP9: return "vp9";
    case AV_CODEC_ID_HEVC: return "hev1";
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3: return "mp3";
    case AV_CODEC_ID_AAC: return aac(par);
    case AV_CODEC_ID_AC3: return "ac-3";
    case AV_CODEC_ID_DTS: return "dtsc";
    case AV_CODEC_ID_VORBIS: return "vorbis";
    case AV_CODEC_ID_FLAC: return "flac";
    case AV_CODEC_ID_ALAC: return "alac";
    case AV_CODEC_ID_OPUS: return "opus";
    default: return from_descriptor(par.codec_id);
  }
}

}  // namespace velmora
