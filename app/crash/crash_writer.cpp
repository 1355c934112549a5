/*
 * Writes a text report when a fatal signal hits the process, then lets the signal's default action
 * end it. install_crash_writer does the work unfit for a signal handler in advance: it copies the
 * texts, finds the executable, takes the UTC offset, lists the loaded modules and loads the
 * unwinder. on_fatal_signal later calls write_report, which works from that prepared data with
 * local buffers and direct system calls. The labels and spacing it writes must stay readable for
 * read_crash_info and parse_frame_line.
 */
#include "app/crash/crash_writer.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

namespace velmora::crash {
namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The addresses from start up to, but not including, end span the module's loadable segments. base
// is the load offset from which frame offsets are counted.
struct module_range {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uintptr_t base = 0;
  char name[128] = {};
  bool own = false;
};

// Filled at install, read by the handler only.
struct prepared {
  char folder[4096] = {};
  char app_name[128] = {};
  char identifier[256] = {};
  char version[128] = {};
  char exe_path[4096] = {};
  char exe_name[128] = {};
  long utc_offset = 0;  // seconds east of UTC
  module_range modules[512];
  int module_count = 0;
};

prepared the_prepared;
// Set by the first report and cleared by an install. A further fatal signal that finds it set
// writes nothing and goes straight to the default action.
volatile std::sig_atomic_t in_handler = 0;
// A stack overflow leaves no room on the normal stack, so the handler gets this one. It is static
// because it must outlive install_crash_writer.
alignas(16) char alt_stack[128 * 1024];

void copy_text(char* dst, std::size_t cap, std::string const& src) {
  std::size_t const n = src.size() < cap - 1 ? src.size() : cap - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

char const* base_name(char const* path) {
  char const* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// dl_iterate_phdr calls this once per loaded object. A non-zero return ends the walk, which
// happens when the table is full at 512.
int collect_module(dl_phdr_info* info, std::size_t, void* data) {
  auto& p = *static_cast<prepared*>(data);
  if (p.module_count >= static_cast<int>(std::size(p.modules))) return 1;
  module_range m;
  bool any = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    auto const& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    std::uintptr_t const s = info->dlpi_addr + ph.p_vaddr;
    std::uintptr_t const e = s + ph.p_memsz;
    // any lets the first segment set both bounds; without it start would stay at its initial 0.
    if (!any || s < m.start) m.start = s;
    if (!any || e > m.end) m.end = e;
    any = true;
  }
  if (!any) return 0;
  m.base = info->dlpi_addr;
  // The first object is the executable, whose name the loader leaves empty.
  m.own = p.module_count == 0;
  char const* name = m.own || info->dlpi_name == nullptr || info->dlpi_name[0] == '\0'
                         ? p.exe_name
                         : base_name(info->dlpi_name);
  copy_text(m.name, sizeof m.name, name);
  p.modules[p.module_count++] = m;
  return 0;
}

// A small buffered writer of text and numbers for the handler.
struct report_out {
  explicit report_out(int f) : fd(f) {}
  int fd;
  char buf[2048];
  std::size_t used = 0;

  // A short write is continued and an interrupted one repeated. Another failure drops the text,
  // and the buffer is emptied either way so that put() has room again.
  void flush() {
    std::size_t off = 0;
    while (off < used) {
      ssize_t const n = ::write(fd, buf + off, used - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    used = 0;
  }
  void put(char const* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (used == sizeof buf) flush();
      buf[used++] = s[i];
    }
  }
  void str(char const* s) { put(s, std::strlen(s)); }
  void ch(char c) { put(&c, 1); }
  // Digits come out lowest first and are written backwards, after zeros up to width: num(7, 2)
  // gives "07", and num(0) gives "0".
  void num(std::uint64_t v, int width = 0) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) ch('0');
    while (n > 0) ch(tmp[--n]);
  }
  void hex(std::uint64_t v, int width) {
    static constexpr char digits[] = "0123456789abcdef";
    char tmp[16];
    for (int i = 15; i >= 0; --i) {
      tmp[i] = digits[v & 0xF];
      v >>= 4;
    }
    put(tmp + (16 - width), static_cast<std::size_t>(width));
  }
  void pad_to(std::size_t column, std::size_t written) {
    for (std::size_t i = written; i < column; ++i) ch(' ');
  }
};

struct civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to a calendar date (proleptic Gregorian).
civil to_civil(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division rounds toward zero, so a time before 1970 borrows a day: second -1 becomes day -1
  // with 86399 seconds, 23:59:59.
  if (rem < 0) rem += 86400, --days;
  // Counts days from 1 March of year 0, which puts the leap day at the end of its year. Second 0
  // gives 719468: era 4, day 135080 of the era, year 369 in it, day 306 of that year. This is
  // month 10 after March, so January, and 1969 is raised to 1970.
  days += 719468;
  std::int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
  auto const doe = static_cast<unsigned>(days - era * 146097);
  unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned const mp = (5 * doy + 2) / 153;
  unsigned const d = doy - (153 * mp + 2) / 5 + 1;
  unsigned const m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return {y,
          m,
          d,
          static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem % 3600 / 60),
          static_cast<unsigned>(rem % 60)};
}

void put_date(report_out& out, civil const& t) {
  out.num(static_cast<std::uint64_t>(t.year), 4);
  out.ch('-');
  out.num(t.month, 2);
  out.ch('-');
  out.num(t.day, 2);
}

char const* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

// Reads the saved registers. On other processors it gives 0, and write_report then has only the
// unwound frames.
std::uintptr_t interrupted_pc(void* context) {
  auto const* uc = static_cast<ucontext_t const*>(context);
  if (uc == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__i386__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#else
  return 0;
#endif
}

void write_frame(report_out& out, int index, std::uintptr_t address) {
  auto const& p = the_prepared;
  module_range const* found = nullptr;
  for (int i = 0; i < p.module_count; ++i) {
    if (address >= p.modules[i].start && address < p.modules[i].end) {
      found = &p.modules[i];
      break;
    }
  }
  std::size_t written = 0;
  char idx[8];
  int n = 0;
  int v = index;
  do {
    idx[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 7);
  while (n > 0) {
    out.ch(idx[--n]);
    ++written;
  }
  out.pad_to(4, written);
  // The executable appears under the identifier instead of its file name, because read_crash_info
  // finds the program's own frames by comparing the module with the identifier.
  char const* module = found == nullptr ? "???" : (found->own ? p.identifier : found->name);
  out.str(module);
  // At least three blanks follow the module however long its name is; parse_frame_line needs two
  // to find its end.
  out.pad_to(20, std::strlen(module));
  out.str("   0x");
  out.hex(address, 16);
  out.ch(' ');
  if (found == nullptr) {
    out.str("???");
  } else {
    out.str(found->name);
    out.str(" + ");
    // Counted from the load offset, so the same spot gives the same symbol, and with it the same
    // key, wherever the executable was loaded: 0x5555555551a6 with base 0x555555554000 gives 4518.
    out.num(address - found->base);
  }
  out.ch('\n');
}

void write_report(int sig, void* context) {
  auto const& p = the_prepared;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  civil const t = to_civil(static_cast<std::int64_t>(now.tv_sec) + p.utc_offset);
  pid_t const pid = getpid();

  char path[sizeof p.folder + 256];
  report_out name(-1);
  // The file name, built in the writer's buffer and copied out.
  name.str(p.folder);
  name.ch('/');
  name.str(p.app_name);
  name.ch('_');
  put_date(name, t);
  name.ch('-');
  name.num(t.hour, 2);
  name.num(t.minute, 2);
  name.num(t.second, 2);
  name.ch('_');
  name.num(static_cast<std::uint64_t>(pid));
  name.str(".crash");
  if (name.used >= sizeof path) return;
  std::memcpy(path, name.buf, name.used);
  path[name.used] = '\0';

  // O_EXCL makes open fail when the name is taken, so an earlier report is not overwritten.
  int const fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  report_out out(fd);
  out.str("Process:         ");
  out.str(p.exe_name);
  out.str(" [");
  out.num(static_cast<std::uint64_t>(pid));
  out.str("]\nPath:            ");
  out.str(p.exe_path);
  out.str("\nIdentifier:      ");
  out.str(p.identifier);
  out.str("\nVersion:         ");
  out.str(p.version);
  out.str("\nDate/Time:       ");
  put_date(out, t);
  out.ch(' ');
  out.num(t.hour, 2);
  out.ch(':');
  out.num(t.minute, 2);
  out.ch(':');
  out.num(t.second, 2);
  out.ch('.');
  // Three digits, as parse_time_stamp expects: 7500000 ns is written "007".
  out.num(static_cast<std::uint64_t>(now.tv_nsec / 1000000), 3);
  out.ch(' ');
  // num() takes unsigned values, so the sign is written apart: -19800 seconds gives "-", 5 and 30,
  // that is "-05:30".
  long const off = p.utc_offset < 0 ? -p.utc_offset : p.utc_offset;
  out.ch(p.utc_offset < 0 ? '-' : '+');
  out.num(static_cast<std::uint64_t>(off / 3600), 2);
  out.ch(':');
  out.num(static_cast<std::uint64_t>(off % 3600 / 60), 2);
  out.str("\n\nApplication Specific Information:\nsignal ");
  out.num(static_cast<std::uint64_t>(sig));
  out.str(" (");
  out.str(signal_name(sig));
  out.str(")\nThread 0 Crashed:\n");

  // The unwinder walks from this handler through the signal frame; the
  // crash's own frames start at the interrupted instruction.
  void* frames[128];
  int const count = backtrace(frames, static_cast<int>(std::size(frames)));
  std::uintptr_t const pc = interrupted_pc(context);
  int start = -1;
  for (int i = 0; i < count; ++i) {
    if (reinterpret_cast<std::uintptr_t>(frames[i]) == pc) {
      start = i;
      break;
    }
  }
  int index = 0;
  if (start < 0) {
    // Not found among the unwound frames: the interrupted instruction first,
    // then whatever lies past this handler's own frame.
    if (pc != 0) write_frame(out, index++, pc);
    // With a single unwound frame start is 1, so the loop below writes nothing.
    start = count > 2 ? 2 : count;
  }
  for (int i = start; i < count; ++i)
    write_frame(out, index++, reinterpret_cast<std::uintptr_t>(frames[i]));
  out.flush();
  ::close(fd);
}

void on_fatal_signal(int sig, siginfo_t*, void* context) {
  int const saved_errno = errno;
  if (in_handler == 0) {
    in_handler = 1;
    write_report(sig, context);
  }
  // The default action ends the process as the signal would have: the
  // faulting instruction runs again, abort() raises again, and a signal sent
  // from outside is raised here once this handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Must come before raise(), or the signal would lead back to this handler.
  sigaction(sig, &dfl, nullptr);
  errno = saved_errno;
  raise(sig);
}

}  // namespace

// False means the folder could not be made or its mode set, and the handlers are then untouched.
// True does not promise that each signal was taken over, as the loop below may pass some by.
bool install_crash_writer(writer_settings const& settings) {
  std::error_code ec;
  std::filesystem::create_directories(settings.folder, ec);
  if (ec || ::chmod(settings.folder.c_str(), 0700) != 0) return false;

  // Block the handler while the texts change (a later install, in tests).
  sigset_t fatal, old;
  sigemptyset(&fatal);
  for (int s : fatal_signals) sigaddset(&fatal, s);
  pthread_sigmask(SIG_BLOCK, &fatal, &old);

  auto& p = the_prepared;
  copy_text(p.folder, sizeof p.folder, settings.folder.string());
  copy_text(p.app_name, sizeof p.app_name, settings.app_name);
  copy_text(p.identifier, sizeof p.identifier, settings.identifier);
  copy_text(p.version, sizeof p.version, settings.version);
  std::error_code exe_ec;
  auto const exe = std::filesystem::read_symlink("/proc/self/exe", exe_ec);
  copy_text(p.exe_path, sizeof p.exe_path, exe_ec ? std::string("?") : exe.string());
  // exe_name must be filled before the modules are listed, since collect_module names the
  // executable by it.
  copy_text(p.exe_name, sizeof p.exe_name, exe_ec ? std::string("?") : exe.filename().string());
  std::time_t const now = std::time(nullptr);
  std::tm local{};
  // Taken now because localtime_r is not async-signal-safe. The handler adds the offset itself, as
  // it was at install.
  p.utc_offset = localtime_r(&now, &local) ? local.tm_gmtoff : 0;
  p.module_count = 0;
  dl_iterate_phdr(collect_module, &p);
  // The first backtrace loads the unwinder; in the handler it must not.
  void* warm[4];
  backtrace(warm, 4);

  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ss.ss_flags = 0;
  // An alternate stack belongs to the thread that sets it, here the caller of
  // install_crash_writer.
  sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  // Without SA_NODEFER the signal stays blocked while its handler runs, so the raise() at the
  // handler's end is delivered when it returns.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int s : fatal_signals) {
    // A signal another handler already watches (a sanitizer's, say) keeps it.
    struct sigaction current {};
    if (sigaction(s, nullptr, &current) != 0) continue;
    bool const info = (current.sa_flags & SA_SIGINFO) != 0;
    // SA_SIGINFO tells which of the two handler fields is valid. An ignored signal is neither ours
    // nor default, and stays ignored.
    bool const ours = info && current.sa_sigaction == on_fatal_signal;
    bool const default_action = !info && current.sa_handler == SIG_DFL;
    if (!ours && !default_action) continue;
    sigaction(s, &sa, nullptr);
  }
  in_handler = 0;
  // Puts back the caller's own mask, so a signal the caller had blocked before stays blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return true;
}

}  // namespace velmora::crash
