#pragma once
// The account store: accounts with salted password hashes from the accounts
// file "users.conf", the rights of each account's group, the local-API
// account through which the program's own web-UI launch logs in, and the
// session token. Any thread: the server's workers look accounts up while the
// main thread reloads the file; the token is fixed at construction.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "libtorrent-webui/src/auth/accounts_file.hpp"
#include "libtorrent-webui/src/auth/auth_interface.hpp"

namespace velmora {

class auth final : public auth_interface {
 public:
  // Makes the session token: two random values below 2^63 in lowercase
  // hexadecimal, the second appended to the first.
  explicit auth(std::string cookie_name);

  permissions_interface const* find_user(std::string_view user,
                                         std::string_view password) const override;
  std::string const& cookie_name() const override { return cookie_name_; }

  // Adds a rights class after the three fixed ones (full 0, read-only 1,
  // local API 2) and returns its group number, which accounts of the file
  // may then name. For embedders and tests with rights sets of their own;
  // perms must outlive the store.
  int add_group(permissions_interface const& perms);

  // Replaces all accounts with the file's. When the file cannot be read, ec
  // is set and the accounts stay as they were.
  void load_accounts(std::string const& path, std::error_code& ec);
  // Writes every account, in name order, as the whole new content of the
  // file (mode 0600, replaced atomically). ec reports any failure; the old
  // file is then untouched.
  void save_accounts(std::string const& path, std::error_code& ec) const;

  // The local-API account. When none exists yet, creates it (named after
  // hint when given, with password as its password) and returns true; the
  // caller then saves the file. Otherwise returns its name and password
  // (empty) and false.
  bool get_local_user(std::string const& hint, std::string& user, std::string& password);
  // user = hint, else "localapi" and two random 32-bit values in
  // hexadecimal; then set_local_user(user, password).
  void create_local_user(std::string const& hint, std::string& user, std::string const& password);
  // Creates the local-API account user (group 2), or renews the password of
  // the existing local-API account of that name. An ordinary account of that
  // name is left alone and false is returned.
  bool set_local_user(std::string const& user, std::string const& password);

 private:
  void create_local_user_locked(std::string const& hint, std::string& user,
                                std::string const& password);
  bool set_local_user_locked(std::string const& user, std::string const& password);

  mutable std::mutex mutex_;  // guards accounts_, groups_, local_user_, local_password_
  std::map<std::string, velmora::account_record, std::less<>> accounts_;
  std::vector<permissions_interface const*> groups_;
  std::string local_user_;
  std::string local_password_;  // never assigned: the unguessable name is the secret
  std::string const cookie_name_;
};

}  // namespace velmora
