#pragma once
// What a caller of the web-UI layer may do: one yes/no question per group of
// actions. The implementations are stateless and shared.
namespace velmora {

class permissions_interface {
 public:
  virtual bool allow_start() const = 0;
  virtual bool allow_stop() const = 0;
  virtual bool allow_recheck() const = 0;
  virtual bool allow_setprio() const = 0;
  virtual bool allow_list() const = 0;
  virtual bool allow_add() const = 0;
  virtual bool allow_remove() const = 0;
  virtual bool allow_removedata() const = 0;
  virtual bool allow_queue() const = 0;
  virtual bool allow_getsettings(int setting) const = 0;
  virtual bool allow_setsetting(int setting) const = 0;
  // File contents and stored data: downloads, the proxy, media, the store.
  virtual bool allow_file_data() const = 0;
  // A read right every class has; nothing asks it yet.
  virtual bool allow_status() const = 0;
  virtual bool allow_open_folder() const = 0;
  // A right only the program's own local caller has; nothing asks it yet.
  virtual bool allow_local_control() const = 0;

 protected:
  ~permissions_interface() = default;
};

}  // namespace velmora
