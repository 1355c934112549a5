// The gzip decoder of response bodies (Content-Encoding: gzip). The first
// byte picks the mode and the size of the pieces the body arrives in:
// bit 7 clear, the rest of the input is the body as received; bit 7 set, the
// rest is compressed here first and the result decoded.
// Checked: how the body is cut into pieces changes neither the outcome nor
// the bytes; compressed bytes decode back to themselves, finished.
#include <zlib.h>

#include <string>
#include <system_error>

#include "fuzz/fuzz_check.hpp"
#include "net/gzip_decoder.hpp"

namespace {

using velmora::fuzz::check;

struct decoded {
  std::error_code ec;
  std::string out;
  bool finished = false;
};

decoded decode(std::string_view body, std::size_t piece) {
  decoded d;
  velmora::net::gzip_decoder dec;
  while (!body.empty() && !d.ec) {
    auto const n = std::min(piece, body.size());
    d.ec = dec.feed(body.substr(0, n), d.out);
    body.remove_prefix(n);
  }
  d.finished = dec.finished();
  return d;
}

std::string compress(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  std::size_t const piece = (data[0] & 0x7f) + 1;
  std::string_view const in = velmora::fuzz::text(data + 1, size - 1);
  if ((data[0] & 0x80) != 0) {
    auto const d = decode(compress(in), piece);
    check(!d.ec && d.finished && d.out == in, "compressed bytes decode back, finished");
    return 0;
  }
  auto const whole = decode(in, in.size() + 1);
  auto const pieces = decode(in, piece);
  check(whole.ec == pieces.ec && whole.finished == pieces.finished,
        "the pieces do not change the outcome");
  if (!whole.ec) check(whole.out == pieces.out, "the pieces do not change the bytes");
  return 0;
}
