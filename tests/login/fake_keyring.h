// An in-memory keyring for tests, with the failures the Secret Service can show: a locked keyring,
// no service on the bus, or a store or delete that fails.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "login/secure_store.h"

namespace login_test {

// Keeps passwords in a map keyed by the service and account pair, and answers the three Keyring
// calls from it. A test picks one fault with inject, which holds until the next inject replaces
// it. The Keyring calls check the fault before they touch the map, while item, put and size go
// straight to the map, so a test can plant or inspect items even while the keyring counts as
// locked.
class FakeKeyring final : public secure_store::Keyring {
 public:
  enum class Fault { none, locked, no_service, set_fails, delete_fails };

  void inject(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
  }

  std::optional<std::string> item(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& service, const std::string& account, const std::string& password) {
    std::lock_guard lock(mutex_);
    items_[{service, account}] = password;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  int reads() const { return reads_; }

  secure_store::StoreResult<std::string> get_password(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    // Counted before the fault check, so a read that is refused or finds no entry counts too.
    ++reads_;
    if (auto refused = refusal()) return std::unexpected(*refused);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::unexpected(secure_store::no_entry());
    return it->second;
  }
  secure_store::StoreResult<void> set_password(std::string_view service, std::string_view account,
                                               std::string_view password) override {
    std::lock_guard lock(mutex_);
    if (auto refused = refusal()) return std::unexpected(*refused);
    // Checked only here, so reads and deletes still work under this fault, and the old password
    // stays in place.
    if (fault_ == Fault::set_fails) return std::unexpected(secure_store::failure_error("the item could not be written"));
    items_[{std::string(service), std::string(account)}] = std::string(password);
    return {};
  }
  secure_store::StoreResult<void> delete_password(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (auto refused = refusal()) return std::unexpected(*refused);
    // Tested before the erase, so the item is still stored after a failed delete.
    if (fault_ == Fault::delete_fails)
      return std::unexpected(secure_store::failure_error("the item could not be deleted"));
    // erase returns how many items it removed; deleting the same item twice gives no_entry the
    // second time.
    if (items_.erase({std::string(service), std::string(account)}) == 0) return std::unexpected(secure_store::no_entry());
    return {};
  }

 private:
  // The caller must already hold mutex_, which cannot be locked twice by one thread. set_fails and
  // delete_fails yield nullopt here, since they concern one call each.
  std::optional<secure_store::Error> refusal() const {
    if (fault_ == Fault::locked) return secure_store::access_error("the keyring holding the item is locked");
    if (fault_ == Fault::no_service)
      return secure_store::access_error("The name org.freedesktop.secrets was not provided by any .service files");
    return std::nullopt;
  }

  // Mutable so that the const methods item and size can lock it.
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  Fault fault_ = Fault::none;
  int reads_ = 0;
};

}  // namespace login_test
