// /proc/self/mounts: the input as the mounts file's text.
// Checked: every mount point begins with "/" and comes once; each mount,
// written back as a line of the file with its fields escaped, reads back as
// itself.
#include <set>
#include <sstream>
#include <string>

#include "core/paths/volumes.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using velmora::fuzz::check;

// The kernel's escaping of a field: blank, tab, line feed and backslash in
// octal.
std::string escape(std::string_view field) {
  std::string out;
  for (char const c : field) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      auto const v = static_cast<unsigned char>(c);
      out += '\\';
      out += static_cast<char>('0' + (v >> 6));
      out += static_cast<char>('0' + ((v >> 3) & 7));
      out += static_cast<char>('0' + (v & 7));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::istringstream in{std::string(velmora::fuzz::text(data, size))};
  std::set<std::string> points;
  for (auto const& m : velmora::read_mounts(in)) {
    check(!m.point.empty() && m.point.front() == '/', "a mount point begins with /");
    check(points.insert(m.point).second, "a mount point comes once");
    if (m.type.empty()) continue;  // an empty field cannot be written back
    std::istringstream line("dev " + escape(m.point) + " " + escape(m.type) +
                            (m.read_only ? " ro,noatime 0 0\n" : " rw,noatime 0 0\n"));
    auto const again = velmora::read_mounts(line);
    check(again.size() == 1 && again[0].point == m.point && again[0].type == m.type &&
              again[0].read_only == m.read_only,
          "a mount written back reads back as itself");
  }
  return 0;
}
