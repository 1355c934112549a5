#include <string>

#include "net/gzip_decoder.hpp"
#include "tests/net/client_test_support.hpp"

namespace velmora::net::testing {
namespace {

// What zlib decodes from the start of a stream given room for everything.
std::string inflate_all(std::string_view start, std::size_t room) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  std::string out(room, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(start.data()));
  zs.avail_in = static_cast<uInt>(start.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_NO_FLUSH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Long runs compress to a few bytes each, so a short piece may decode to far
// more than the decoder's buffer. Whatever a piece decodes to must come out
// with that piece, wherever the body is cut: a streamed body would
// otherwise stall until the next piece arrives.
TEST(gzip_decoder, hands_out_all_a_piece_decodes_to_with_that_piece) {
  std::string plain(100000, 'a');
  for (std::size_t i = 0; i < plain.size(); i += 30000) plain[i] = 'b';
  std::string const body = gzip(plain);
  ASSERT_LT(body.size(), 2000u);

  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string_view const first = std::string_view(body).substr(0, cut);
    gzip_decoder dec;
    std::string out;
    ASSERT_FALSE(dec.feed(first, out));
    ASSERT_EQ(out.size(), inflate_all(first, plain.size()).size());
    ASSERT_FALSE(dec.feed(std::string_view(body).substr(cut), out));
    EXPECT_TRUE(dec.finished());
    EXPECT_EQ(out, plain);
  }
}

}  // namespace
}  // namespace velmora::net::testing
