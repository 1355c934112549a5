#pragma once
// The program's own settings (named integers and strings), kept together with
// the engine's saved state in one bencoded file, "settings.dat", with the
// previous good version beside it as "settings.dat.bak". A change never
// writes at once: it requests a save, which the periodic save writes a little
// after the save delay (5 s) following the first change of a burst.
// Threads: the getters and setters may be called from any thread (the main
// thread, server workers, the engine's network thread) under the shared
// recursive mutex; the periodic save runs on the engine's io_context, and
// save() from the stopping thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <libtorrent/fwd.hpp>

#include "core/settings/periodic_operation.hpp"
#include "core/settings/protected_secret.hpp"
#include "core/settings/save_settings_interface.hpp"

namespace velmora {

class save_settings : public save_settings_interface {
 public:
  using int_callback = std::function<void(std::string const& name, std::int64_t value)>;
  using str_callback = std::function<void(std::string const& name, std::string const& value)>;

  // Writes the owner's file when a save request is older than the save delay
  // (current_config().settings_save_delay), checked once per interval.
  class periodic_save : public periodic_operation {
   public:
    periodic_save(save_settings& owner, std::shared_ptr<std::recursive_mutex> mutex);
    ~periodic_save() override;

    // Registers a save request; a pending request keeps its first time.
    void request();
    // Drops any request (logs even when none was pending).
    void cancel();

    using clock = std::chrono::system_clock;
    // Test seam: the wall clock the delay is measured on. Call before load().
    void set_clock(std::function<clock::time_point()> now);

   protected:
    void run_once() override;

   private:
    using reading = std::chrono::time_point<clock, std::chrono::microseconds>;
    // The wall clock cut to the check interval (whole seconds by default), so
    // a burst is written at the first check that lies past the delay.
    reading now() const;

    save_settings& owner_;
    // Guarded by the shared mutex; set and cleared together.
    bool pending_ = false;
    std::optional<reading> request_time_;
    std::chrono::milliseconds delay_;
    std::function<clock::time_point()> clock_;  // empty: clock::now
  };

  // Neither reads the file nor starts the periodic save.
  save_settings(lt::session& ses, std::string path);
  // Stops the periodic save; writes nothing.
  ~save_settings();

  save_settings(save_settings const&) = delete;
  save_settings& operator=(save_settings const&) = delete;

  void set_logger(std::shared_ptr<periodic_operation::logger> l);
  void set_int_callback(int_callback cb);
  void set_str_callback(str_callback cb);

  // Drops any pending save request (defaults set before this never reach the
  // file on their own), reads the file (the backup when the file can't be
  // used; ec then tells the backup's outcome) and starts the periodic save.
  // Settings absent from the file keep their values. Calls the engine: never
  // call it on the engine's network thread.
  void load(std::error_code& ec);

  // Writes the file now. Calls the engine: never call it on the engine's
  // network thread. Saves never overlap.
  void save(std::error_code& ec) override;
  // A set always requests a save and calls the change callback (outside the
  // lock, on the caller's thread), even when the value is unchanged.
  void set_int(char const* name, std::int64_t value) override;
  void set_str(char const* name, std::string const& value) override;
  std::int64_t get_int(char const* name, std::int64_t def) override;
  std::string get_str(char const* name, char const* def) override;
  // All values under one lock and one save request; the change callbacks
  // follow in order, outside the lock.
  void set_many(std::span<setting_value const> values) override;

  std::string const& path() const { return path_; }
  // Test seam: the periodic save, to drive its clock and passes.
  periodic_save& periodic_job() { return periodic_; }
  // The file of the one setting kept out of the settings file
  // (velmora::protected_setting_name).
  std::string const& secret_path() const { return secret_.path(); }

 private:
  struct parsed_file;
  // 0 read, 1 not readable (or too large), 2 not decodable, 3 not a dictionary.
  static int read_file(std::string const& path, parsed_file& out, std::error_code& ec);
  void apply(parsed_file const& f);
  void refresh_backup();

  lt::session& session_;
  std::string const path_;
  velmora::protected_secret secret_;

  std::shared_ptr<std::recursive_mutex> mutex_;
  // Guarded by *mutex_:
  std::map<std::string, std::int64_t> ints_;
  std::map<std::string, std::string> strs_;
  int_callback int_callback_;
  str_callback str_callback_;
  int failed_writes_ = 0;      // consecutive failed writes
  std::uint64_t changes_ = 0;  // sets so far; tells a save whether it wrote the latest

  // Serialises saves and loads (file access and the engine's state). Taken
  // before *mutex_, never by the engine's network thread.
  std::mutex file_mutex_;

  periodic_save periodic_;  // last: its thread uses everything above
};

}  // namespace velmora
