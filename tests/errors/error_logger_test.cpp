#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/errors/error_filters.hpp"
#include "core/errors/error_logger.hpp"
#include "tests/support/alert_pump.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"

namespace velmora::test {

namespace {

namespace ve = velmora::errors;
using namespace std::chrono_literals;
namespace errc = boost::system::errc;

lt::error_code sys(int value) { return {value, boost::system::system_category()}; }
lt::error_code gen(int value) { return {value, boost::system::generic_category()}; }
lt::error_code engine(lt::errors::error_code_enum e) { return {e, lt::libtorrent_category()}; }
lt::error_code tls(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
          boost::asio::error::get_ssl_category()};
}

struct error_case {
  char const* what;
  lt::error_code ec;
  bool ignored_disconnect;
  bool ignored_peer_error;
  bool ignored_save_failure;
};

}  // namespace

TEST(error_filters, decide_what_is_left_out_of_the_log) {
  error_case const cases[] = {
      {"connection reset (system)", sys(ECONNRESET), true, false, false},
      {"connection reset (generic)", gen(ECONNRESET), true, false, false},
      {"connection aborted", sys(ECONNABORTED), true, false, false},
      {"connection refused", sys(ECONNREFUSED), true, false, false},
      {"timed out (system)", sys(ETIMEDOUT), true, false, false},
      {"asio end of file", boost::asio::error::make_error_code(boost::asio::error::eof), true,
       false, false},
      {"host unreachable", sys(EHOSTUNREACH), true, false, false},
      {"network unreachable", gen(ENETUNREACH), true, false, false},
      {"broken pipe", sys(EPIPE), true, false, false},
      {"tls unknown protocol", tls(SSL_R_UNKNOWN_PROTOCOL), true, true, false},
      {"self connection", engine(lt::errors::self_connection), true, false, false},
      {"torrent removed", engine(lt::errors::torrent_removed), true, false, false},
      {"torrent aborted", engine(lt::errors::torrent_aborted), true, false, false},
      {"stopping torrent", engine(lt::errors::stopping_torrent), true, false, false},
      {"session closing", engine(lt::errors::session_closing), true, false, false},
      {"duplicate peer id", engine(lt::errors::duplicate_peer_id), true, false, false},
      {"engine timed out", engine(lt::errors::timed_out), true, false, false},
      {"no handshake", engine(lt::errors::timed_out_no_handshake), true, false, false},
      {"upload to upload", engine(lt::errors::upload_upload_connection), true, false, false},
      {"not modified", engine(lt::errors::resume_data_not_modified), false, false, true},
      // Logged:
      {"protocol error", engine(lt::errors::invalid_info_hash), false, false, false},
      {"inactivity", engine(lt::errors::timed_out_inactivity), false, false, false},
      {"tls wrong version", tls(SSL_R_WRONG_VERSION_NUMBER), false, false, false},
      {"no such file", sys(ENOENT), false, false, false},
      {"mismatching file size", engine(lt::errors::mismatching_file_size), false, false, false},
      // The other platform's numbers for reset (54) and refused (61) mean
      // something else here.
      {"value 54 of this system", sys(54), ECONNRESET == 54, false, false},
      {"value 61 of this system", sys(61), ECONNREFUSED == 61, false, false},
      {"no error", lt::error_code(), false, false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ve::ignored_disconnect(c.ec), c.ignored_disconnect);
    EXPECT_EQ(ve::ignored_peer_error(c.ec), c.ignored_peer_error);
    EXPECT_EQ(ve::ignored_save_resume_failure(c.ec), c.ignored_save_failure);
  }
}

TEST(error_filters, endpoints_print_as_the_engine_prints_them) {
  namespace ip = boost::asio::ip;
  EXPECT_EQ(ve::endpoint_text(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 6881)),
            "127.0.0.1:6881");
  EXPECT_EQ(ve::endpoint_text(ip::udp::endpoint(ip::make_address("::1"), 80)), "[::1]:80");
  EXPECT_EQ(ve::endpoint_text(ip::make_address("fe80::1"), 0), "[fe80::1]:0");
}

class error_logger_test : public sandbox_test {};

TEST_F(error_logger_test, logs_real_failures_and_leaves_out_routine_ones) {
  namespace ip = boost::asio::ip;
  // A port that is taken, and a port where nobody listens.
  boost::asio::io_context io;
  ip::tcp::acceptor taken(io);
  taken.open(ip::tcp::v4());
  taken.bind(ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  taken.listen();
  int const taken_port = taken.local_endpoint().port();
  int closed_port = 0;
  {
    ip::tcp::acceptor probe(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }

  lt::settings_pack p;
  p.set_int(lt::settings_pack::alert_mask, lt::alert_category::all);
  p.set_int(lt::settings_pack::alert_queue_size, 100000);
  p.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:" + std::to_string(taken_port));
  // No moving to the next port or to one the system picks.
  p.set_int(lt::settings_pack::max_retry_port_bind, 0);
  p.set_bool(lt::settings_pack::listen_system_port_fallback, false);
  auto ses = make_loopback_session(p);
  alert_dispatcher d(*ses);
  log_capture log("lt-error");
  velmora::error_logger logger(d, log.logger());
  alert_recorder seen(d,
                      {lt::listen_failed_alert::alert_type, lt::peer_disconnected_alert::alert_type,
                       lt::save_resume_data_failed_alert::alert_type});

  ASSERT_TRUE(
      pump_alerts(*ses, d, [&] { return seen.count(lt::listen_failed_alert::alert_type) > 0; }));
  EXPECT_GE(log.count_containing("error listen-error (system:" + std::to_string(EADDRINUSE) + ")"),
            1);

  // Listen somewhere free again, then meet a refused connection and an
  // unmodified resume-data request: neither is logged.
  lt::settings_pack again;
  again.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  ses->apply_settings(again);
  auto const t = make_torrent(sandbox().sub("files"), {});
  auto params = t.params();
  params.flags &= ~lt::torrent_flags::auto_managed;
  params.flags &= ~lt::torrent_flags::paused;
  auto h = ses->add_torrent(params);
  ASSERT_TRUE(wait_for_status(h, [](lt::torrent_status const& s) { return s.is_seeding; }));
  h.save_resume_data();
  h.save_resume_data(lt::torrent_handle::only_if_modified);
  ASSERT_TRUE(pump_alerts(
      *ses, d, [&] { return seen.count(lt::save_resume_data_failed_alert::alert_type) > 0; }));

  // A torrent that still downloads tries the port where nobody listens.
  torrent_spec other_spec;
  other_spec.seed = 2;
  auto const other = make_torrent(sandbox().sub("other"), other_spec);
  auto dl = other.params_in(sandbox().sub("dl", true));
  dl.flags &= ~lt::torrent_flags::auto_managed;
  dl.flags &= ~lt::torrent_flags::paused;
  auto hd = ses->add_torrent(dl);
  ASSERT_TRUE(wait_for_status(
      hd, [](lt::torrent_status const& s) { return s.state == lt::torrent_status::downloading; }));
  hd.connect_peer(
      ip::tcp::endpoint(ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(closed_port)));
  ASSERT_TRUE(pump_alerts(*ses, d,
                          [&] { return seen.count(lt::peer_disconnected_alert::alert_type) > 0; }));
  pump_alerts(
      *ses, d, [] { return false; }, 200ms);

  EXPECT_EQ(log.count_containing("disconnect ["), 0);
  EXPECT_EQ(log.count_containing("save-resume-failed"), 0);
}

}  // namespace velmora::test
