#pragma once
// The one place for engine calls that are deprecated in libtorrent 2.0 or
// shaped after 1.2. The rest of the code uses 2.0 types only.
#include <string>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/peer_id.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

namespace velmora::engine {

// The engine settings the program starts with in place of libtorrent's
// defaults: every alert category, a long alert queue, the legacy cache values
// and the piece picker's start.
lt::settings_pack program_defaults();

// Keeps the engine on 127.0.0.1 (an ephemeral port) with DHT, LSD, UPnP and
// NAT-PMP off and no bootstrap routers.
void apply_loopback(lt::settings_pack& pack);

// The engine's saved state with every part selected, as a bencodable
// dictionary; the settings of program_defaults() are in it also when they
// equal libtorrent's defaults. Runs on the engine's network thread while the
// caller waits: never call it holding a lock that code on that thread may
// take.
lt::entry save_state(lt::session& ses);

// Restores whatever parts of the engine's state node holds (settings, DHT).
// Like the engine itself, it leaves peer_fingerprint and user_agent as they
// are; an integer setting (the DHT's too) outside its safe range
// (setting_ranges.hpp) keeps its current value. Errors (a node that the engine cannot read) are
// swallowed: a bad stored state must not stop the program.
void load_state(lt::session& ses, lt::bdecode_node const& node) noexcept;

// The DHT part of the engine's state only (".ses_state").
lt::entry save_dht_state(lt::session& ses);
void load_dht_state(lt::session& ses, lt::bdecode_node const& node) noexcept;

// Adds a DHT bootstrap router to the engine's list.
void add_dht_router(lt::session& ses, std::string const& host, int port);

// The disk cache size and uTP rate limiting: libtorrent 2.0 ignores both
// (the cache is the OS page cache; uTP is always rate limited); they are set
// so that saved settings keep the values the program always wrote.
void set_legacy_cache_settings(lt::settings_pack& pack, int cache_size, bool rate_limit_utp);

// A peer id as the engine makes one: its fingerprint followed by random
// characters (libtorrent 2.0 makes a fresh one for every connection).
lt::peer_id peer_id(lt::session& ses);

}  // namespace velmora::engine
