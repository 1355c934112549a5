#include "net/gzip_decoder.hpp"

#include <zlib.h>

#include <array>
#include <stdexcept>

#include "net/http_error.hpp"

namespace velmora::net {

struct gzip_decoder::state {
  z_stream zs{};
  state() {
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  }
  ~state() { inflateEnd(&zs); }
  state(state const&) = delete;
  state& operator=(state const&) = delete;
};

gzip_decoder::gzip_decoder() : state_(std::make_unique<state>()) {}
gzip_decoder::~gzip_decoder() = default;

std::error_code gzip_decoder::feed(std::string_view in, std::string& out) {
  if (in.empty()) return {};
  if (finished_) return errc::decode_failed;
  auto& zs = state_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::array<char, 16384> buf;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    int const rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
    if (rc == Z_STREAM_END) {
      finished_ = true;
      return zs.avail_in == 0 ? std::error_code{} : std::error_code(errc::decode_failed);
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return errc::decode_failed;
    // A full buffer may leave decoded bytes inside zlib even when all input
    // is taken (a long match): they belong to this piece, not the next one.
    if (zs.avail_out != 0 && (zs.avail_in == 0 || rc == Z_BUF_ERROR)) break;
  }
  return {};
}

}  // namespace velmora::net
