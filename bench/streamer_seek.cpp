// First frame and seek of the player's "/stream" while the torrent
// downloads from a loopback seeder (unlimited and 5 MB/s), for MP4, MKV and
// MPEG-TS of the same clip, against a static Range server of the same file
// in the same run. No browser:
//   Velmora: from the add, "/metadata" then "/stream" until its first whole
//     fragment (ftyp, moov, moof, mdat); then the player's seek to 50 %: the
//     old connection closed, "/ts_offset" and the new "/stream" at once, until
//     the new stream's first whole fragment.
//   static file: FFmpeg's HTTP input over the Range server opens and probes
//     the file and reads to its first video key frame; then seeks to 50 %
//     and reads to the first key frame there.
// Prints the medians and the ratios to the static file's, and for the
// program's setup where each window's time went (bench/piece_timeline.hpp):
// until the first deadline for a piece not yet had, until the last piece
// the stream needed passed its check, the time some needed piece was asked
// for and still downloading, the rest (our own work: probing, seeking,
// muxing, HTTP), and the engine's floor: a plain session with the same
// settings asking the same seeder for the same pieces all at once.
//   bench_streamer_seek [size in MiB, default 128] [runs, default 3]
//                       [container: MP4, MKV or TS, default all]
// With VELMORA_BENCH_TRACE set, each seek's pieces are listed: when each
// was asked for, passed its check and was read.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <future>
#include <map>
#include <set>

#include <boost/asio/ip/address.hpp>

#include "bench/piece_timeline.hpp"
#include "bench/streamer_common.hpp"
#include "core/pieces/torrent_reader.hpp"
#include "core/engine/engine_adapter.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace velmora::bench;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// Serves one file over HTTP/1.1 with "Range: bytes=N-" and "bytes=N-M", one
// request per connection, each on a thread of its own.
class range_server {
 public:
  explicit range_server(std::filesystem::path file) : file_(std::move(file)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("range server cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~range_server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + file_.filename().string();
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int const c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536 && !stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t const n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    auto const size = static_cast<std::uint64_t>(std::filesystem::file_size(file_));
    std::uint64_t from = 0, to = size - 1;
    bool ranged = false;
    if (auto const r = req.find("Range: bytes="); r != std::string::npos) {
      ranged = true;
      from = std::strtoull(req.c_str() + r + 13, nullptr, 10);
      auto const dash = req.find('-', r + 13);
      if (dash != std::string::npos && std::isdigit(static_cast<unsigned char>(req[dash + 1])))
        to = std::min(
            to, static_cast<std::uint64_t>(std::strtoull(req.c_str() + dash + 1, nullptr, 10)));
    }
    std::string head;
    if (from >= size) {
      head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
             std::to_string(size) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      ::close(c);
      return;
    }
    head = std::string(ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
           "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nContent-Length: " +
           std::to_string(to - from + 1) + "\r\n" +
           (ranged ? "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) +
                         "/" + std::to_string(size) + "\r\n"
                   : "") +
           "Connection: close\r\n\r\n";
    bool ok =
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    std::ifstream f(file_, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(from));
    std::vector<char> chunk(256 * 1024);
    std::uint64_t left = to - from + 1;
    while (ok && left > 0 && !stop_) {
      f.read(chunk.data(),
             static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size())));
      auto const n = static_cast<std::size_t>(f.gcount());
      if (n == 0) break;
      for (std::size_t sent = 0; ok && sent < n;) {
        ssize_t const w = ::send(c, chunk.data() + sent, n - sent, MSG_NOSIGNAL);
        ok = w > 0;
        if (ok) sent += static_cast<std::size_t>(w);
      }
      left -= n;
    }
    ::close(c);
  }

  std::filesystem::path file_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;  // only the accept thread adds; joined at the end
};

struct times {
  double first = -1;  // to the first frame (static) or first whole fragment (Velmora)
  double seek = -1;   // from the seek to the same
};

// Reads packets until a video key frame; false at the end or an error.
bool read_to_key_frame(AVFormatContext* ctx) {
  AVPacket* p = av_packet_alloc();
  bool found = false;
  for (int i = 0; i < 100000 && !found; ++i) {
    if (av_read_frame(ctx, p) < 0) break;
    found = ctx->streams[p->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            (p->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(p);
  }
  av_packet_free(&p);
  return found;
}

times static_play(std::string const& url) {
  times t;
  AVFormatContext* ctx = nullptr;
  auto const t0 = clk::now();
  if (avformat_open_input(&ctx, url.c_str(), nullptr, nullptr) < 0) return t;
  if (avformat_find_stream_info(ctx, nullptr) >= 0 && read_to_key_frame(ctx)) {
    t.first = seconds_since(t0);
    auto const t1 = clk::now();
    if (avformat_seek_file(ctx, -1, 0, ctx->duration / 2, INT64_MAX, 0) >= 0 &&
        read_to_key_frame(ctx))
      t.seek = seconds_since(t1);
  }
  avformat_close_input(&ctx);
  return t;
}

std::string get_line(std::string const& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YTpi\r\n\r\n";
}

// Sends "GET target" and reads until the body holds a whole fragment (its
// fourth top-level box complete); seconds from t0, -1 when it did not.
double first_fragment(velmora::test::raw_connection& c, std::string const& target,
                      clk::time_point t0, std::chrono::seconds timeout) {
  c.send_all(get_line(target));
  std::vector<char> buf(1 << 20);
  std::string head;
  bool in_body = false;
  chunked_mp4_check check;
  auto const deadline = clk::now() + timeout;
  while (clk::now() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t const n = ::recv(c.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) return -1;
    if (in_body) {
      check.feed(buf.data(), static_cast<std::size_t>(n));
    } else {
      head.append(buf.data(), static_cast<std::size_t>(n));
      auto const end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (head.rfind("HTTP/1.1 200", 0) != 0) return -1;
      in_body = true;
      check.feed(head.data() + end + 4, head.size() - end - 4);
    }
    if (check.complete_boxes() >= 4) return seconds_since(t0);
  }
  return -1;
}

// The streamer's steps the split names, as its debug log writes them.
char const* const step_metadata = "Metadata for file";
char const* const step_offset = "ts_offset sending";
char const* const step_opened = "Handling stream";
char const* const step_header = "Writing HTTP 200 header";

// One run of the player's requests with the time of each window split.
struct play_result {
  times t;
  window_split first, seek;
  double metadata = -1;  // "/metadata" answered, from the add
  double offset = -1;    // "/ts_offset" answered, from the seek
  double opened = -1;    // the seek's stream opened its input, from the seek
  double header = -1;    // the seek's stream wrote its first bytes, from the seek
};

double step_at(std::map<std::string, tl_clock::time_point> const& seen, char const* step,
               clk::time_point from) {
  auto const it = seen.find(step);
  return it == seen.end() ? -1 : std::chrono::duration<double>(it->second - from).count();
}

// Each piece the window saw, ms from its start: deadlines, pass, reads.
void print_pieces(std::string const& name, std::map<std::int32_t, piece_times> const& pieces,
                  tl_clock::time_point start, tl_clock::time_point end) {
  auto ms = [&](tl_clock::time_point t) { return secs(t - start) * 1000; };
  std::printf("  pieces of %s's seek (%.0f ms):\n", name.c_str(), ms(end));
  for (auto const& [piece, t] : pieces) {
    bool seen = t.passed && *t.passed >= start && *t.passed < end;
    for (auto const* list : {&t.asked, &t.ahead, &t.delivered})
      for (auto const a : *list) seen = seen || (a >= start && a < end);
    if (!seen) continue;
    std::printf("    %5d", piece);
    for (auto const a : t.ahead)
      if (a >= start && a < end) std::printf(" ahead@%.0f", ms(a));
    for (auto const a : t.asked)
      if (a >= start && a < end) std::printf(" read@%.0f", ms(a));
    if (t.passed) std::printf(" passed@%.0f", ms(*t.passed));
    for (auto const a : t.delivered)
      if (a >= start && a < end) std::printf(" in@%.0f", ms(a));
    std::printf("\n");
  }
}

play_result velmora_play(std::shared_ptr<lt::torrent_info const> const& ti, int seeder_port,
                         double duration, std::string const& name, lt::settings_pack const& engine,
                         bool withdraw) {
  play_result out;
  times& t = out.t;
  piece_session down(engine);
  down.requests().set_withdraw_unwanted(withdraw);
  auto const timeline = std::make_shared<piece_timeline>();
  down.ses().add_extension(timeline);
  down.requests().set_engine_observer(
      [timeline](velmora::engine_call const& c) { timeline->observe(c); });
  auto const steps = std::make_shared<step_sink>(
      std::vector<std::string>{step_metadata, step_offset, step_opened, step_header});
  auto const logger = std::make_shared<spdlog::logger>("stream", steps);
  logger->set_level(spdlog::level::debug);
  auto const dir = work_folder() / ("seek_down_" + name);
  std::filesystem::remove_all(dir);
  std::string const query = "?ih=" + velmora::to_hex(ti->info_hashes().v1) + "&file=0";
  {
    stream_server server(down, {}, logger);
    auto const t0 = clk::now();
    auto const h = down.add(ti, dir.string(), {});
    h.connect_peer(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder_port)});
    auto const meta =
        velmora::test::raw_http_exchange(server.port(), get_line("/metadata" + query), 60s);
    if (meta.status() == 200) {
      auto first = std::make_unique<velmora::test::raw_connection>(server.port());
      t.first = first_fragment(*first, "/stream" + query + "&session=1", t0, 60s);
      auto const first_end = clk::now();
      out.metadata = step_at(steps->seen(), step_metadata, t0);
      if (t.first > 0) {
        out.first = split_window(timeline->snapshot(), t0, first_end);
        // The player's seek: the element drops the old stream and asks
        // for the offset while the new stream starts.
        int const ts = static_cast<int>(duration / 2);
        steps->mark();
        auto const t1 = clk::now();
        first.reset();
        auto offset = std::async(std::launch::async, [&] {
          return velmora::test::raw_http_exchange(
              server.port(), get_line("/ts_offset" + query + "&ts=" + std::to_string(ts)), 60s);
        });
        velmora::test::raw_connection second(server.port());
        double const s = first_fragment(
            second, "/stream" + query + "&session=1&ts=" + std::to_string(ts), t1, 60s);
        auto const seek_end = clk::now();
        bool const offset_ok = offset.get().status() == 200;
        if (offset_ok && s > 0) {
          t.seek = s;
          out.seek = split_window(timeline->snapshot(), t1, seek_end);
          if (std::getenv("VELMORA_BENCH_TRACE") != nullptr)
            print_pieces(name, timeline->snapshot(), t1, seek_end);
          auto const seen = steps->seen();
          out.offset = step_at(seen, step_offset, t1);
          out.opened = step_at(seen, step_opened, t1);
          out.header = step_at(seen, step_header, t1);
        }
      }
    }
    down.requests().set_engine_observer({});
  }
  std::filesystem::remove_all(dir);
  return out;
}

// The engine's floor: a plain session with the same settings asks the same
// seeder for the pieces the stream needed, all at once with the reader's
// deadline: from the add for those of the first fragment, then for those of
// the seek. Seconds until the last of each set passed its check.
times engine_floor(std::shared_ptr<lt::torrent_info const> const& ti, int seeder_port,
                   std::string const& name, lt::settings_pack const& engine,
                   std::set<std::int32_t> const& first, std::set<std::int32_t> const& seek) {
  times t;
  piece_session plain(engine);
  auto const timeline = std::make_shared<piece_timeline>();
  plain.ses().add_extension(timeline);
  auto const dir = work_folder() / ("seek_floor_" + name);
  std::filesystem::remove_all(dir);
  {
    auto const t0 = clk::now();
    auto const h = plain.add(ti, dir.string(), {});
    h.connect_peer(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder_port)});
    // Deadlines need the torrent's pieces checked first.
    bool ready = false;
    for (int i = 0; i < 6000 && !ready; ++i) {
      auto const st = h.status({}).state;
      ready = st == lt::torrent_status::downloading || st == lt::torrent_status::finished ||
              st == lt::torrent_status::seeding;
      if (!ready) std::this_thread::sleep_for(1ms);
    }
    for (auto const p : first)
      h.set_piece_deadline(lt::piece_index_t{p}, velmora::torrent_reader::piece_deadline_ms);
    if (ready && timeline->wait_passed(first, 60s)) {
      t.first = seconds_since(t0);
      auto const t1 = clk::now();
      for (auto const p : seek)
        h.set_piece_deadline(lt::piece_index_t{p}, velmora::torrent_reader::piece_deadline_ms);
      if (timeline->wait_passed(seek, 60s)) t.seek = seconds_since(t1);
    }
  }
  std::filesystem::remove_all(dir);
  return t;
}

// The big clip remuxed into `format` (MP4 with its index at the end, as
// ffmpeg writes it by default).
std::filesystem::path remuxed(std::filesystem::path const& mkv, char const* extension,
                              char const* format) {
  auto const out = mkv.parent_path().parent_path() / (std::string("seek_") + extension) /
                   (mkv.stem().string() + "." + extension);
  if (std::filesystem::exists(out)) return out;
  std::filesystem::create_directories(out.parent_path());
  auto const tmp = out.string() + ".tmp";
  if (velmora::test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", mkv.string(),
                                  "-c", "copy", "-f", format, tmp},
                                 600s) != 0)
    throw std::runtime_error("ffmpeg could not remux the clip");
  std::filesystem::rename(tmp, out);
  return out;
}

// Medians of the runs' splits, milliseconds (the engine's floor: -1 when
// not measured).
void print_split(char const* engine, std::vector<play_result> const& r,
                 std::vector<times> const& floors) {
  if (r.empty()) return;
  auto med = [&](auto get) {
    std::vector<double> v;
    for (std::size_t i = 0; i < r.size(); ++i) v.push_back(get(r[i], floors[i]));
    return median(v) * 1000;
  };
  std::printf(
      "    split (%s, ms)  total | before 1st new-piece ask | last needed piece in | "
      "pieces downloading | ours | engine floor | pieces\n",
      engine);
  // The columns both windows have; the caller ends the line.
  auto columns = [&](char const* label, double times::*total, window_split play_result::*split) {
    std::printf("      %-20s %5.0f | %6.0f | %6.0f | %6.0f | %6.0f | %6.0f | %3.0f   ", label,
                med([&](auto const& x, auto const&) { return x.t.*total; }),
                med([&](auto const& x, auto const&) { return (x.*split).first_new_ask; }),
                med([&](auto const& x, auto const&) { return (x.*split).last_needed; }),
                med([&](auto const& x, auto const&) { return (x.*split).waiting; }),
                med([&](auto const& x, auto const&) { return (x.*split).ours; }),
                med([&](auto const&, auto const& f) { return f.*total; }),
                med([&](auto const& x, auto const&) {
                  return static_cast<double>((x.*split).needed.size());
                }) / 1000);
  };
  columns("add -> 1st fragment", &times::first, &play_result::first);
  std::printf("(/metadata answered at %.0f)\n",
              med([](auto const& x, auto const&) { return x.metadata; }));
  columns("seek -> 1st fragment", &times::seek, &play_result::seek);
  std::printf(
      "(/ts_offset answered at %.0f, stream opened its input at %.0f, first bytes out at %.0f)\n",
      med([](auto const& x, auto const&) { return x.offset; }),
      med([](auto const& x, auto const&) { return x.opened; }),
      med([](auto const& x, auto const&) { return x.header; }));
}

}  // namespace

int main(int argc, char** argv) {
  int const mib = argc > 1 ? std::atoi(argv[1]) : 128;
  int const runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  auto const mkv = big_media(mib);
  struct container {
    char const* name;
    std::filesystem::path file;
  };
  std::vector<container> const files = {
      {"MP4", remuxed(mkv, "mp4", "mp4")}, {"MKV", mkv}, {"TS", remuxed(mkv, "ts", "mpegts")}};

  // The downloader as the program sets it up, and without withdrawing the
  // deadlines of the pieces a closed input still awaited (the old stream's
  // pieces then stay time-critical after a seek).
  struct engine {
    char const* name;
    lt::settings_pack pack;
    bool withdraw = true;
  };
  // And with each peer's outstanding requests capped at 1 MiB: a
  // deadline piece's blocks queue behind those already sent to the peer.
  std::vector<engine> engines(3);
  engines[0].name = "as set up";
  engines[1].name = "deadlines kept";
  engines[1].withdraw = false;
  engines[2].name = "1 MiB peer queue";
  for (auto& e : engines) e.pack = velmora::engine::program_defaults();
  engines[2].pack.set_int(lt::settings_pack::max_out_request_queue, 64);

  std::string const only = argc > 3 ? argv[3] : "";
  for (auto const& c : files) {
    if (!only.empty() && only != c.name) continue;
    // A folder of its own per file: the torrent holds that file alone.
    auto const ti = torrent_of(c.file, 256 * 1024);
    double duration = 0;
    {
      AVFormatContext* ctx = nullptr;
      if (avformat_open_input(&ctx, c.file.c_str(), nullptr, nullptr) >= 0 &&
          avformat_find_stream_info(ctx, nullptr) >= 0)
        duration = static_cast<double>(ctx->duration) / AV_TIME_BASE;
      avformat_close_input(&ctx);
    }
    range_server statics(c.file);
    for (int rate_mb : {0, 5}) {
      lt::settings_pack limit;
      if (rate_mb > 0) limit.set_int(lt::settings_pack::upload_rate_limit, rate_mb * 1000 * 1000);
      piece_session seeder(limit);
      if (rate_mb > 0) seeder.limit_loopback_peers();
      auto const s = seeder.add(ti, c.file.parent_path().string(), {});
      piece_session::wait_seeding(s, 120s);
      int const port = velmora::test::listen_port(seeder.ses());

      std::vector<double> sf, ss;
      std::vector<std::vector<double>> vf(engines.size()), vs(engines.size());
      std::vector<std::vector<play_result>> splits(engines.size());
      std::vector<std::vector<times>> floors(engines.size());  // the program's setup only
      for (int run = 0; run < runs; ++run) {
        auto const st = static_play(statics.url());
        sf.push_back(st.first);
        ss.push_back(st.seek);
        for (std::size_t e = 0; e < engines.size(); ++e) {
          std::string const run_name =
              std::string(c.name) + std::to_string(rate_mb) + "_" + std::to_string(run);
          auto const vt =
              velmora_play(ti, port, duration, run_name, engines[e].pack, engines[e].withdraw);
          vf[e].push_back(vt.t.first);
          vs[e].push_back(vt.t.seek);
          if (vt.t.seek < 0) continue;
          splits[e].push_back(vt);
          floors[e].push_back(e == 0 ? engine_floor(ti, port, run_name, engines[e].pack,
                                                    vt.first.needed, vt.seek.needed)
                                     : times{});
        }
      }
      char rate[32];
      std::snprintf(rate, sizeof rate, rate_mb > 0 ? "%d MB/s" : "unlimited", rate_mb);
      double const fs = median(sf), ks = median(ss);
      std::printf("%-3s seeder %-9s static file: first frame %5.0f ms, seek to 50%% %5.0f ms\n",
                  c.name, rate, fs * 1000, ks * 1000);
      for (std::size_t e = 0; e < engines.size(); ++e) {
        double const f = median(vf[e]), k = median(vs[e]);
        std::printf(
            "    %-22s first fragment %6.0f ms (ratio %5.2f)   seek to 50%% %6.0f ms (ratio "
            "%5.2f)\n",
            engines[e].name, f * 1000, f / fs, k * 1000, k / ks);
      }
      for (std::size_t e = 0; e < engines.size(); ++e)
        if (e != 1) print_split(engines[e].name, splits[e], floors[e]);
      std::fflush(stdout);
    }
  }
  return 0;
}
