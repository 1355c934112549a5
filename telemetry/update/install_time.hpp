#pragma once
// When the client was installed: "installation_time" in the core's general
// store, written once at the first start and left alone afterwards. Any
// thread (the store is thread-safe).
#include <chrono>
#include <string>

#include "core/store/general_store_interface.hpp"

namespace velmora::reminders {

// The UTC time in the basic ISO 8601 form, 15 characters: "20210102T030405".
std::string iso_basic_utc(std::chrono::sys_seconds t);

// Writes iso_basic_utc(now) under "installation_time" when the stored value
// is missing or empty.
void ensure_install_time(std::chrono::sys_seconds now, general_store_interface& store);

}  // namespace velmora::reminders
