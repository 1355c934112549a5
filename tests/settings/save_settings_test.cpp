#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/session.hpp>
#include <sys/stat.h>

#include "core/settings/save_settings.hpp"
#include "tests/settings/recording_logger.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using velmora::save_settings;
using namespace std::chrono_literals;

std::string bencoded(lt::entry const& e) {
  std::string out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

// The file decoded, or nothing when it is missing or not bencoded.
std::optional<lt::entry> decode_file(std::string const& path) {
  if (!fs::exists(path)) return std::nullopt;
  std::string text = read_text(path);
  lt::error_code ec;
  lt::bdecode_node n = lt::bdecode(text, ec, nullptr, 1000, 1000000);
  if (ec) return std::nullopt;
  return lt::entry(n);
}

lt::entry const* find_key(lt::entry const& e, std::string const& key) {
  if (e.type() != lt::entry::dictionary_t) return nullptr;
  return e.find_key(key);
}

// A dictionary {"big": <padding>, "k": value} of exactly size bytes.
std::string dict_of_size(std::size_t size, std::int64_t value) {
  std::string const tail = "1:ki" + std::to_string(value) + "ee";
  for (std::size_t len = size; len > 0; --len) {
    std::string head = "d3:big" + std::to_string(len) + ":";
    if (head.size() + len + tail.size() == size) return head + std::string(len, 'x') + tail;
  }
  return {};
}

std::string nested_lists(int depth) { return std::string(depth, 'l') + std::string(depth, 'e'); }

mode_t mode_of(std::string const& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class save_settings_test : public sandbox_test {
 protected:
  save_settings_test() {
    cfg().settings_save_delay = 300ms;
    cfg().periodic_interval = 20ms;
    fs::create_directories(cfg().data_folder);
    path = cfg().data_folder + "/settings.dat";
  }

  // The periodic save of these stores runs only when the test steps it, on
  // the test's clock; `real_time` leaves it on its own thread and the clock.
  std::unique_ptr<save_settings> make_store(std::string const& p, bool real_time = false) {
    auto s = std::make_unique<save_settings>(*ses, p);
    s->set_logger(log);
    if (!real_time) {
      s->periodic_job().set_manual_steps(true);
      s->periodic_job().set_clock([this] { return now_.load(); });
    }
    return s;
  }
  std::unique_ptr<save_settings> make_store() { return make_store(path); }

  // Moves the test's clock on by `by`, then runs one check of the periodic save.
  void tick(save_settings& store, std::chrono::milliseconds by) {
    now_ = now_.load() + by;
    ASSERT_TRUE(store.periodic_job().step());
  }
  // Long enough after a request for its save to be due.
  std::chrono::milliseconds past_the_delay() {
    return cfg().settings_save_delay + cfg().periodic_interval;
  }

  std::unique_ptr<lt::session> ses = make_loopback_session();
  std::shared_ptr<recording_logger> log = std::make_shared<recording_logger>();
  std::string path;
  std::atomic<std::chrono::system_clock::time_point> now_{
      std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50))};
};

// --- reading "settings.dat" and its backup ---------------------------------

struct load_case {
  char const* name;
  std::optional<std::string> main;
  std::optional<std::string> backup;
  std::int64_t expected_k;  // -1: the default set before load
  std::error_code expected_ec;
};

TEST_F(save_settings_test, load_falls_back_to_backup_as_the_file_requires) {
  auto const too_large = lt::errors::make_error_code(lt::errors::metadata_too_large);
  std::string const good_backup = "d1:ki2ee";
  std::vector<load_case> const cases{
      {"empty main", "", good_backup, 2, {}},
      {"main not bencoded", "d1:ki1e", good_backup, 2, {}},
      {"main a list", "li1ee", good_backup, 2, {}},
      {"main missing", std::nullopt, good_backup, 2, {}},
      {"both missing", std::nullopt, std::nullopt, -1,
       std::make_error_code(std::errc::no_such_file_or_directory)},
      {"main exactly at the size limit", dict_of_size(8000000, 1), good_backup, 1, {}},
      {"main one byte over", dict_of_size(8000001, 1), good_backup, 2, {}},
      {"both over", dict_of_size(8000001, 1), dict_of_size(8000001, 3), -1, too_large},
      {"main nested too deep", "d1:ki1e1:x" + nested_lists(1001) + "e", good_backup, 2, {}},
      {"main nested within the limit", "d1:ki1e1:x" + nested_lists(998) + "e", good_backup, 1, {}},
      {"later key wins", "d1:ki1e1:ki5ee", good_backup, 5, {}},
      {"lists and dicts ignored", "d1:kli1ee1:sd1:ai1eee", good_backup, -1, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    fs::remove(path + ".bak");
    if (c.main) write_text(path, *c.main);
    if (c.backup) write_text(path + ".bak", *c.backup);

    auto store = make_store();
    store->set_int("k", -1);  // the owner's default
    std::error_code ec;
    store->load(ec);
    EXPECT_EQ(store->get_int("k", -7), c.expected_k);
    EXPECT_EQ(store->get_str("s", "dflt"), "dflt");
    EXPECT_EQ(ec, c.expected_ec) << ec.message();
  }
}

TEST_F(save_settings_test, too_large_is_the_engine_error_100) {
  write_text(path, dict_of_size(8000001, 1));
  auto store = make_store();
  std::error_code ec;
  write_text(path + ".bak", dict_of_size(8000001, 1));
  store->load(ec);
  EXPECT_EQ(ec.value(), 100);
  EXPECT_STREQ(ec.category().name(), "libtorrent");
  EXPECT_EQ(ec.message(), lt::errors::make_error_code(lt::errors::metadata_too_large).message());
}

TEST_F(save_settings_test, state_the_engine_cannot_use_does_not_end_the_program) {
  lt::entry e;
  e["settings"]["active_downloads"] = "not a number";
  e["settings"]["listen_interfaces"] = 5;
  e["dht state"] = "junk";
  e["k"] = 3;
  std::string text = bencoded(e);
  // Deeper than the engine's own decoder allows, within ours.
  text.insert(text.size() - 1, "4:deep" + nested_lists(500));
  write_text(path, text);
  auto store = make_store();
  std::error_code ec;
  store->load(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(store->get_int("k", 0), 3);
  // The engine still answers.
  EXPECT_GT(ses->get_settings().get_int(lt::settings_pack::active_downloads), -2);
}

// --- writing ----------------------------------------------------------------

TEST_F(save_settings_test, file_layout_of_settings_and_engine_keys) {
  auto store = make_store();
  std::error_code ec;
  store->load(ec);
  store->set_int("both", 5);
  store->set_str("both", "five");
  store->set_int("settings", 7);  // the engine's own key
  store->set_int("n", -12);
  store->set_str("text", std::string("a\0b", 3));
  store->save(ec);
  ASSERT_FALSE(ec) << ec.message();

  auto file = decode_file(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(find_key(*file, "both"));
  EXPECT_EQ(find_key(*file, "both")->string(), "five");
  ASSERT_TRUE(find_key(*file, "settings"));
  EXPECT_EQ(find_key(*file, "settings")->integer(), 7);
  EXPECT_EQ(find_key(*file, "n")->integer(), -12);
  EXPECT_EQ(find_key(*file, "text")->string(), std::string("a\0b", 3));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // The integer stays readable in this run; after a restart only the string is there.
  EXPECT_EQ(store->get_int("both", 0), 5);
  auto again = make_store();
  again->load(ec);
  EXPECT_EQ(again->get_int("both", 42), 42);
  EXPECT_EQ(again->get_str("both", ""), "five");
  EXPECT_EQ(again->get_str("text", ""), std::string("a\0b", 3));
}

TEST_F(save_settings_test, settings_and_engine_state_survive_a_restart) {
  {
    lt::settings_pack p;
    p.set_int(lt::settings_pack::active_downloads, 17);
    ses->apply_settings(p);
    auto store = make_store();
    std::error_code ec;
    store->load(ec);
    store->set_int("autostart", 1);
    store->set_str("language", "de");
    store->save(ec);
    ASSERT_FALSE(ec) << ec.message();
    auto file = decode_file(path);
    ASSERT_TRUE(file && find_key(*file, "settings"));
    EXPECT_EQ(find_key(*file, "settings")->type(), lt::entry::dictionary_t);
  }
  auto other = make_loopback_session();
  auto store = std::make_unique<save_settings>(*other, path);
  std::error_code ec;
  store->load(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(store->get_int("autostart", 0), 1);
  EXPECT_EQ(store->get_str("language", "en"), "de");
  EXPECT_EQ(store->get_int("missing", 9), 9);
  EXPECT_EQ(other->get_settings().get_int(lt::settings_pack::active_downloads), 17);
  store.reset();
}

TEST_F(save_settings_test, backup_holds_the_previous_good_file) {
  auto store = make_store();
  std::error_code ec;
  store->load(ec);

  store->set_int("v", 1);
  store->save(ec);
  ASSERT_FALSE(ec);
  EXPECT_FALSE(fs::exists(path + ".bak"));  // first save: nothing earlier
  std::string const first = read_text(path);

  store->set_int("v", 2);
  store->save(ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(read_text(path + ".bak"), first);
  EXPECT_EQ(mode_of(path + ".bak"), 0600u);
  std::string const second = read_text(path);

  // A damaged main file never becomes the backup.
  write_text(path, "garbage");
  store->set_int("v", 3);
  store->save(ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(read_text(path + ".bak"), first);
  EXPECT_EQ(find_key(*decode_file(path), "v")->integer(), 3);
  (void)second;
}

TEST_F(save_settings_test, failed_write_keeps_file_and_backup_usable) {
  auto store = make_store();
  std::error_code ec;
  store->load(ec);
  store->set_int("v", 1);
  store->save(ec);
  store->set_int("v", 2);
  store->save(ec);
  ASSERT_FALSE(ec);

  // The temporary file's name is taken by a folder: every write fails.
  fs::create_directory(path + ".tmp");
  for (int attempt = 0; attempt < 5; ++attempt) {
    store->set_int("v", 10 + attempt);
    store->save(ec);
    EXPECT_TRUE(ec) << attempt;
  }
  for (auto const& p : {path, path + ".bak"}) {
    auto file = decode_file(p);
    ASSERT_TRUE(file) << p;
    ASSERT_TRUE(find_key(*file, "v")) << p;
  }
  EXPECT_EQ(find_key(*decode_file(path), "v")->integer(), 2);

  // A restart still finds the last good values.
  {
    auto again = make_store();
    again->load(ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(again->get_int("v", 0), 2);
  }
  // Once writes work again, the newest value gets through.
  fs::remove(path + ".tmp");
  store->save(ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(find_key(*decode_file(path), "v")->integer(), 14);
}

// --- save requests and the periodic save -------------------------------------

TEST_F(save_settings_test, burst_of_changes_is_written_once) {
  auto store = make_store();
  std::error_code ec;
  store->load(ec);
  for (int i = 0; i < 10; ++i) store->set_int("counter", i);
  std::vector<std::string> expected{"Pending save canceled", "Save requested"};
  expected.insert(expected.end(), 9, "Save already requested");
  // Checks up to the delay write nothing; the first one past it writes.
  tick(*store, 0ms);
  tick(*store, cfg().settings_save_delay);
  EXPECT_EQ(log->store_lines(), expected);
  EXPECT_FALSE(fs::exists(path));
  tick(*store, cfg().periodic_interval);
  // Several more checks: nothing more is due.
  for (int i = 0; i < 5; ++i) tick(*store, past_the_delay());

  expected.insert(expected.end(),
                  {"Fulfilling pending save", "Pending save canceled", "Pending save fulfilled"});
  EXPECT_EQ(log->store_lines(), expected);
  EXPECT_EQ(find_key(*decode_file(path), "counter")->integer(), 9);

  // The next change starts a new request.
  store->set_int("counter", 9);
  EXPECT_EQ(log->store_lines().back(), "Save requested");
}

TEST_F(save_settings_test, defaults_before_load_are_not_saved_by_themselves) {
  auto store = make_store();
  store->set_str("save_path", "/downloads");
  std::error_code ec;
  store->load(ec);
  for (int i = 0; i < 10; ++i) tick(*store, past_the_delay());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(log->store_lines(),
            (std::vector<std::string>{"Save requested", "Pending save canceled"}));
  EXPECT_EQ(store->get_str("save_path", ""), "/downloads");
}

TEST_F(save_settings_test, every_set_requests_and_calls_back_outside_the_lock) {
  auto store = make_store();
  std::error_code ec;
  store->load(ec);
  std::vector<std::pair<std::string, std::int64_t>> ints;
  std::vector<std::pair<std::string, std::string>> strs;
  bool other_thread_could_read = true;
  bool same_thread = true;
  auto const caller = std::this_thread::get_id();
  store->set_int_callback([&](std::string const& n, std::int64_t v) {
    ints.emplace_back(n, v);
    same_thread = same_thread && std::this_thread::get_id() == caller;
    // Another thread can take the store's lock: it is not held here.
    auto f = std::async(std::launch::async, [&] { return store->get_int(n.c_str(), -1); });
    if (f.wait_for(10s) == std::future_status::ready) {
      EXPECT_EQ(f.get(), v);
    } else {
      other_thread_could_read = false;
    }
  });
  store->set_str_callback(
      [&](std::string const& n, std::string const& v) { strs.emplace_back(n, v); });

  store->set_int("a", 1);
  store->set_int("a", 1);  // unchanged: still requested and reported
  store->set_str("lang", "fr");
  store->set_str("lang", "fr");
  EXPECT_EQ(ints, (std::vector<std::pair<std::string, std::int64_t>>{{"a", 1}, {"a", 1}}));
  EXPECT_EQ(strs,
            (std::vector<std::pair<std::string, std::string>>{{"lang", "fr"}, {"lang", "fr"}}));
  EXPECT_TRUE(same_thread);
  EXPECT_TRUE(other_thread_could_read);
  EXPECT_EQ(log->count("Save requested"), 1);
  EXPECT_EQ(log->count("Save already requested"), 3);
}

TEST_F(save_settings_test, fourth_failed_write_drops_the_request) {
  // A parent that is a regular file: no write can succeed.
  auto blocker = sandbox().sub("blocker");
  write_text(blocker, "x");
  auto store = make_store(blocker + "/settings.dat");
  std::error_code ec;
  store->load(ec);
  store->set_int("v", 1);
  // Four checks past the delay each try once; the checks after them find
  // nothing to do.
  for (int i = 0; i < 10; ++i) tick(*store, past_the_delay());

  std::vector<std::string> expected{"Pending save canceled", "Save requested"};
  for (int i = 0; i < 3; ++i)
    expected.insert(expected.end(), {"Fulfilling pending save", "Pending save failed"});
  expected.insert(expected.end(),
                  {"Fulfilling pending save", "Pending save canceled", "Pending save failed"});
  EXPECT_EQ(log->store_lines(), expected);
  EXPECT_EQ(read_text(blocker), "x");

  // A new change starts over with a fresh count.
  log->clear();
  store->set_int("v", 2);
  for (int i = 0; i < 10; ++i) tick(*store, past_the_delay());
  EXPECT_EQ(log->count("Pending save canceled"), 1);
  EXPECT_EQ(log->count("Pending save failed"), 4);
  EXPECT_EQ(log->count("Fulfilling pending save"), 4);
}

TEST_F(save_settings_test, change_during_a_save_is_not_lost) {
  // Sets keep landing while saves run; the last one mostly falls inside a
  // save that took its snapshot before it. That save must not drop the
  // request, so the periodic save still writes the last value.
  auto store = make_store();
  std::error_code ec;
  store->load(ec);
  std::atomic<bool> setter_done{false};
  std::thread setter([&] {
    for (int i = 0; i < 100; ++i) {
      store->set_int("v", i);
      std::this_thread::sleep_for(1ms);
    }
    setter_done = true;
  });
  while (!setter_done) {
    std::error_code e;
    store->save(e);
  }
  setter.join();
  tick(*store, past_the_delay());
  auto const f = decode_file(path);
  ASSERT_TRUE(f && find_key(*f, "v"));
  EXPECT_EQ(find_key(*f, "v")->integer(), 99);
}

TEST_F(save_settings_test, sets_on_the_engine_thread_during_saves_do_not_deadlock) {
  // The relay client sets and reads settings on the engine's network thread
  // while saves (which wait for that thread) run elsewhere.
  auto store = make_store();
  std::error_code ec;
  store->load(ec);

  constexpr int total = 400;
  std::atomic<int> done{0};
  std::atomic<int> saves{0};
  std::atomic<bool> stop{false};
  std::thread saver([&] {
    while (!stop) {
      std::error_code e;
      store->save(e);
      ++saves;
    }
  });
  auto& ioc = ses->get_context();
  std::function<void()> step = [&] {
    int const i = done.load();
    store->set_str("remote.user", std::to_string(i));
    (void)store->get_str("remote.user", "");
    (void)store->get_int("k", 0);
    if (++done < total) boost::asio::post(ioc, step);
  };
  boost::asio::post(ioc, step);

  bool const finished = wait_until([&] { return done == total && saves >= 10; }, 60s);
  stop = true;
  if (!finished) {
    ADD_FAILURE() << "engine thread and saves deadlocked: done " << done << " saves " << saves;
    std::fflush(nullptr);
    std::_Exit(1);  // the stuck threads cannot be joined
  }
  saver.join();
  store->save(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(find_key(*decode_file(path), "remote.user")->string(), std::to_string(total - 1));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Keeps the real timing honest: the save comes a little after 5 s, once.
TEST_F(save_settings_test, slow_real_five_second_save) {
  cfg().settings_save_delay = 5s;
  cfg().periodic_interval = 1s;
  auto store = make_store(path, true);
  std::error_code ec;
  store->load(ec);
  auto const t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    store->set_int("v", i);
    std::this_thread::sleep_for(180ms);  // ten sets within 2 s
  }
  std::this_thread::sleep_until(t0 + 4500ms);
  EXPECT_FALSE(fs::exists(path)) << "written before the delay";
  ASSERT_TRUE(wait_until([&] { return log->count("Pending save fulfilled") == 1; }, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(log->count("Save requested"), 1);
  EXPECT_EQ(log->count("Save already requested"), 9);
  EXPECT_EQ(log->count("Fulfilling pending save"), 1);
  EXPECT_EQ(find_key(*decode_file(path), "v")->integer(), 9);
}

}  // namespace
}  // namespace velmora::test
