#pragma once
// Reading the multipart form of a relayed API request, the way the remote
// web UI writes it. Deliberately simple, and pinned as such:
// - the boundary is the text after the first "boundary=" of the
//   Content-Type, up to the next ";" or the end, quotes and all;
// - parts are separated by "\r\n--" boundary "\r\n"; the first part starts
//   after the first "--" boundary "\r\n"; the closing delimiter is not
//   recognised, so it stays at the end of the last part's value;
// - a "Content-Disposition:" header line (exact case) names the part: the
//   text after its first `name="` up to the next quote or the line's end;
//   a later such line replaces the name;
// - a part whose headers have no ending empty line ends the form; a part
//   without a name is skipped.
// Linear in the body's size. Pure; any thread; never throws for any input.
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::remote {

struct form_part {
  std::string_view name;   // never empty
  std::string_view value;  // views into the body
};

// The boundary of a Content-Type value; nothing without "boundary=".
std::optional<std::string_view> form_boundary(std::string_view content_type);

// The named parts of `body`, in order.
std::vector<form_part> read_form(std::string_view body, std::string_view boundary);

}  // namespace velmora::remote
