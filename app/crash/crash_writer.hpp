#pragma once
// Leaves a crash report when the program dies of SIGSEGV, SIGBUS, SIGILL,
// SIGFPE or SIGABRT, for the next start to send (crash_log_manager).
//
// The report is "<app name>_<yyyy-MM-dd-HHmmss>_<pid>.crash" (local time,
// created exclusively, 0600) in the reports folder (made 0700 at install):
//
//   Process:         velmora [4242]
//   Path:            /opt/velmora/velmora
//   Identifier:      com.velmora.vlweb
//   Version:         1.5.0 (6261)
//   Date/Time:       2026-12-17 22:40:01.123 +01:00
//
//   Application Specific Information:
//   signal 11 (SIGSEGV)
//   Thread 0 Crashed:
//   0   com.velmora.vlweb   0x000055d0c1234567 velmora + 123456
//   1   libc.so.6           0x00007f3a5c029d90 libc.so.6 + 171408
//
// The frames start at the interrupted instruction. Frames in the program's
// own executable carry the identifier as module and "<executable> + <offset
// from its load address>" as symbol, the same in every run whatever the
// address layout. Everything the handler needs (texts, the loaded modules,
// the UTC offset, the unwinder) is prepared at install; the handler itself
// makes only async-signal-safe calls, then restores the default action and
// lets the signal end the process as it would have.
//
// A signal that already has a handler when the writer is installed (a
// sanitizer's, say) keeps it. Handlers run on an alternate stack of the installing thread; a stack
// overflow on another thread ends the process without a report.
#include <filesystem>
#include <string>

namespace velmora::crash {

struct writer_settings {
  std::filesystem::path folder;  // the reports folder
  std::string app_name;          // report names begin with it
  std::string identifier;        // the program's identifier
  std::string version;           // e.g. "1.5.0 (6261)"
};

// Main thread, first thing in main. A later call replaces the settings.
// False (nothing installed) when the folder cannot be made.
bool install_crash_writer(writer_settings const& settings);

}  // namespace velmora::crash
