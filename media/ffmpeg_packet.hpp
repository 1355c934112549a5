#pragma once
// An FFmpeg packet owned for a scope: allocated at construction (throws
// std::bad_alloc when it cannot be), freed at destruction.
#include <new>

extern "C" {
#include <libavcodec/packet.h>
}

namespace velmora {

struct packet_ptr {
  AVPacket* p = av_packet_alloc();
  packet_ptr() {
    if (p == nullptr) throw std::bad_alloc();
  }
  ~packet_ptr() { av_packet_free(&p); }
  packet_ptr(packet_ptr const&) = delete;
  packet_ptr& operator=(packet_ptr const&) = delete;
};

}  // namespace velmora
