#pragma once
// What the web-UI actions reach of the core: the engine, the torrent
// history, the settings store, the task handler, the accounts and the
// automatic loader. A few references, built once on the main thread before
// the handler that holds them; the objects belong to the caller and must
// outlive it. The core wires its own services in; a test builds one from a
// loopback engine and stores in a temporary folder (tests/support/
// webui_actions.hpp). The handler reads it from the server's worker threads
// and the relay's thread; each object guards itself.
#include <libtorrent/fwd.hpp>

namespace velmora {

class auth_interface;
class auto_load;
class external_task_handler;
class save_settings_interface;
class torrent_history;

struct webui_context {
  lt::session& ses;
  // Selections, the list and failed adds; null answers nothing selected
  // and an empty list.
  torrent_history* history = nullptr;
  // The stored settings; null reads every default and keeps nothing.
  save_settings_interface* settings = nullptr;
  // The shell's services (notifications, pickers, default handler); null
  // until they exist, which refuses them.
  external_task_handler* tasks = nullptr;
  // The accounts; null lets everybody in with full rights.
  auth_interface* auth = nullptr;
  // The watched folder's settings; null leaves them out.
  auto_load* auto_loader = nullptr;
};

}  // namespace velmora
