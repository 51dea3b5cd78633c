// The platform's secure storage for secrets: generic password items addressed by a service and an
// account. On Linux this is the Secret Service (gnome-keyring, KeePassXC, ...) reached through
// libsecret. Login profiles keep their secrets here, and so can the cloud session.
//
// Items are stored with the attributes "service" and "account", so `secret-tool lookup service S
// account A` finds them, and items another tool stored with those two attributes are found too.
//
// Error texts (the kind tells callers what to branch on):
//   no_entry  "No matching entry found in secure storage"        (read or delete of a missing item)
//   access    "Couldn't access platform secure storage: {}"       (no Secret Service on the bus, a
//                                                                   locked keyring or item)
//   failure   "Platform secure storage failure: {}"               (any other Secret Service error)
//             "Data is not UTF-8 encoded"                          (a stored password that is not text)
//             "Attribute {} is invalid: cannot be empty"           (open_entry with an empty name)
//             "Entry is matched by {} credentials: {}"             (several items share the address)
//
// Every call blocks on D-Bus (the daemon may show an unlock prompt elsewhere, never here: a locked
// keyring is reported, not unlocked). Calls are safe from any thread; nothing is cached but
// libsecret's own connection.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/result.h"

namespace secure_store {

enum class ErrorKind { no_entry, access, failure };

struct Error {
  ErrorKind kind = ErrorKind::failure;
  std::string message;
};

template <class T>
using StoreResult = std::expected<T, Error>;

inline constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";

Error no_entry();
Error access_error(std::string_view detail);   // "Couldn't access platform secure storage: {detail}"
Error failure_error(std::string_view detail);  // "Platform secure storage failure: {detail}"

// A keyring: where items live. The application uses system_keyring(); tests substitute their own.
class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual StoreResult<std::string> get_password(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its password.
  virtual StoreResult<void> set_password(std::string_view service, std::string_view account,
                                         std::string_view password) = 0;
  virtual StoreResult<void> delete_password(std::string_view service, std::string_view account) = 0;
};

// The Secret Service of the session bus, through libsecret. Lives for the process.
Keyring& system_keyring();

// A handle for one item (service, account) of a keyring. Making it touches nothing; the keyring
// must outlive it.
class Entry {
 public:
  StoreResult<std::string> get_password() const { return keyring_->get_password(service_, account_); }
  StoreResult<void> delete_credential() const { return keyring_->delete_password(service_, account_); }
  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  friend StoreResult<Entry> open_entry(std::string_view, std::string_view, Keyring&);
  friend StoreResult<void> set_password(const Entry&, std::string_view);
  Entry(Keyring& keyring, std::string service, std::string account)
      : keyring_(&keyring), service_(std::move(service)), account_(std::move(account)) {}

  Keyring* keyring_;
  std::string service_;
  std::string account_;
};

// Fails with "Attribute service is invalid: cannot be empty" (or account) for an empty name.
StoreResult<Entry> open_entry(std::string_view service, std::string_view account,
                              Keyring& keyring = system_keyring());

// Creates the entry's item or replaces its password; the password is stored exactly as given.
StoreResult<void> set_password(const Entry& entry, std::string_view password);

}  // namespace secure_store
