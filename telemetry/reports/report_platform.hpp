#pragma once
// How reports describe the running program and machine. Any thread.
#include <string>
#include <string_view>

namespace velmora {

// The processor architecture ("x86_64", "arm64" for aarch64; uname's machine
// name otherwise); computed once.
std::string const& os_architecture();
// "macOS" followed by the kernel's "<major>.<minor>.<patch>" (the wire keeps
// the name the report service knows); computed once.
std::string const& macos_product_version();
// Maps uname's machine name onto the report's names.
std::string architecture_name(std::string_view machine);

// "Mozilla/5.0 (Mac OS X 6_1_0; vlweb 1.5.0.6261; en) firefox-esr/1.0.0":
// kernel version with "_" for ".", application name, version, interface
// language and the default browser's name, asked anew on every call.
std::string make_user_agent();

}  // namespace velmora
