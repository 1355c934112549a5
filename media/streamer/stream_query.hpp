#pragma once
// The query values the media endpoints take, read from the raw query
// (not percent-decoded), numbers the way atoi reads them.
#include <optional>
#include <string_view>

namespace velmora {

struct stream_query {
  std::string_view info_hash;  // "ih", or "sid" when "ih" is absent or empty; as received
  int file = -1;               // "file"
  int ts = 0;                  // "ts": start position in whole seconds
  int subs = -1;               // "subs": subtitle stream of the file
  int audio = -1;              // "audio": the audio stream to keep
  int session = 0;             // "session": stream-session number
  std::string_view accept;     // "accept": MIME types and codec strings, as plain text
};

// No query at all reads like one without any value.
stream_query parse_stream_query(std::optional<std::string_view> query);

// atoi's reading: leading blanks, an optional sign, decimal digits up to the
// first other character; 0 without digits. Values beyond int are clamped.
int parse_int_like_atoi(std::string_view text);

}  // namespace velmora
