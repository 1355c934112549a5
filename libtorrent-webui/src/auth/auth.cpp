/*
 * Keeps accounts in memory, decides whether a name and password match, and maps the account's
 * group number to a permissions object. Accounts come from load_accounts, which replaces the whole
 * table, or from the local-user calls, which add an account marked for the local API or give it a
 * new password hash; save_accounts writes the table out with salted hashes, not passwords. One
 * mutex guards the accounts and groups, and the methods ending in _locked expect it to be held
 * already.
 */
#include "libtorrent-webui/src/auth/auth.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"

namespace velmora {
namespace {

// Far beyond any real accounts file; a larger one is refused unread.
constexpr std::size_t max_accounts_file = 4 * 1024 * 1024;

// Clears the top bit, leaving 0 to 2^63 - 1.
std::uint64_t random_below_2_63() { return velmora::random_u64() & 0x7fffffffffffffffULL; }

}  // namespace

auth::auth(std::string cookie_name)
    : groups_{&full_permissions::instance(), &read_only_permissions::instance(),
              &localapi_permissions::instance()},
      cookie_name_(std::move(cookie_name)) {
  token = fmt::format("{:x}{:x}", random_below_2_63(), random_below_2_63());
}

permissions_interface const* auth::find_user(std::string_view user,
                                             std::string_view password) const {
  std::lock_guard lock(mutex_);
  auto const it = accounts_.find(user);
  // Hash even for an unknown name so that both refusals take the same work.
  static velmora::account_record const nobody{};
  auto const& record = it != accounts_.end() ? it->second : nobody;
  auto const digest = velmora::salted_sha1(record.salt, password);
  bool const match = velmora::secure_equal(digest, record.hash);
  if (it == accounts_.end() || !match) return nullptr;
  // A group number from the file may have no entry yet: the constructor supplies 0 to 2, so 3 is
  // refused until add_group has been called once.
  if (record.group < 0 || static_cast<std::size_t>(record.group) >= groups_.size()) return nullptr;
  return groups_[static_cast<std::size_t>(record.group)];
}

int auth::add_group(permissions_interface const& perms) {
  std::lock_guard lock(mutex_);
  // Only the address is kept, so perms must outlive this object.
  groups_.push_back(&perms);
  return static_cast<int>(groups_.size()) - 1;
}

void auth::load_accounts(std::string const& path, std::error_code& ec) {
  std::string text;
  ec = velmora::read_file(path, text, max_accounts_file);
  // A failed read returns before anything is cleared, so the accounts already in memory stay.
  if (ec) return;
  auto const lines = velmora::parse_accounts(text);
  std::lock_guard lock(mutex_);
  accounts_.clear();
  local_user_.clear();
  // The file holds just a hash, so the plain password is unknown after a load.
  local_password_.clear();
  for (auto const& [name, record] : lines) {
    accounts_[name] = record;
    if (record.local_mark == 1) {
      local_user_ = name;
      local_password_.clear();
    }
  }
}

void auth::save_accounts(std::string const& path, std::error_code& ec) const {
  std::string text;
  {
    // The text is built under the lock and written after it is released, so find_user does not
    // wait for the disk.
    std::lock_guard lock(mutex_);
    for (auto const& [name, record] : accounts_) text += velmora::format_account_line(name, record);
  }
  ec = velmora::write_file_atomically(path, text, 0600);
}

bool auth::get_local_user(std::string const& hint, std::string& user, std::string& password) {
  std::lock_guard lock(mutex_);
  if (local_user_.empty()) {
    create_local_user_locked(hint, user, password);
    return true;
  }
  user = local_user_;
  password = local_password_;
  return false;
}

void auth::create_local_user(std::string const& hint, std::string& user,
                             std::string const& password) {
  std::lock_guard lock(mutex_);
  create_local_user_locked(hint, user, password);
}

bool auth::set_local_user(std::string const& user, std::string const& password) {
  std::lock_guard lock(mutex_);
  return set_local_user_locked(user, password);
}

void auth::create_local_user_locked(std::string const& hint, std::string& user,
                                    std::string const& password) {
  // A hint that names an ordinary account is refused by set_local_user_locked, and a generated
  // name is used instead.
  if (!hint.empty() && set_local_user_locked(hint, password)) {
    user = hint;
    return;
  }
  // A generated name never collides with an ordinary account in practice;
  // the loop only makes sure of it.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint64_t const r = velmora::random_u64();
    user = fmt::format("localapi{:x}{:x}", static_cast<std::uint32_t>(r >> 32),
                       static_cast<std::uint32_t>(r));
    if (set_local_user_locked(user, password)) return;
  }
  throw std::runtime_error("cannot create the local-API account");
}

bool auth::set_local_user_locked(std::string const& user, std::string const& password) {
  auto const it = accounts_.find(user);
  if (it == accounts_.end()) {
    velmora::account_record record;
    velmora::random_fill(record.salt);
    record.hash = velmora::salted_sha1(record.salt, password);
    // Index 2 of groups_ is localapi_permissions, as the constructor lists them; reordering that
    // list would change this account's rights.
    record.group = 2;
    record.local_mark = 1;
    accounts_.emplace(user, record);
    local_user_ = user;
    return true;
  }
  // Turning an ordinary account into one with the local password would
  // hand its rights to anyone who knows its name.
  if (it->second.local_mark != 1) return false;
  // An account already marked keeps its salt and group; only the hash changes, so the old password
  // stops matching.
  it->second.hash = velmora::salted_sha1(it->second.salt, password);
  return true;
}

}  // namespace velmora
