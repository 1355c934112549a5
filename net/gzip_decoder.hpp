#pragma once
// Incremental gzip decoding of a response body (Content-Encoding: gzip).
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::net {

class gzip_decoder {
 public:
  gzip_decoder();
  ~gzip_decoder();
  gzip_decoder(gzip_decoder const&) = delete;
  gzip_decoder& operator=(gzip_decoder const&) = delete;

  // Decodes `in`, appending to `out`. errc::decode_failed on corrupt data or
  // data after the end of the stream.
  std::error_code feed(std::string_view in, std::string& out);
  // True once the whole gzip member has been decoded.
  bool finished() const { return finished_; }

 private:
  struct state;
  std::unique_ptr<state> state_;
  bool finished_ = false;
};

}  // namespace velmora::net
