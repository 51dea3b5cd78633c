// The connection slots of a local server: how many connections it holds at once, and who may hold
// them, so that no one client on the machine can take every slot (and with it the process's file
// descriptors) from the others.
//
// A connection is a stranger's from its accept until the server knows its caller (for example
// from a credential in its first request head), and again when a later head names none. The rules:
//   - at most max_connections are held at once;
//   - strangers hold at most stranger_share of them (at least one slot is always open to them,
//     since every connection starts as a stranger's);
//   - one known caller holds at most per_caller_share of them.
// A connection that arrives when the strangers' share or every slot is taken takes the place of
// the stranger that has held its slot longest; that one is handed back to be closed. Only when no
// stranger holds a slot is the newcomer refused. A connection whose caller already holds its share
// stays a stranger's, and its server refuses what it asked.
//
// Not synchronised: the server that owns the slots guards them with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace net_limits {

struct SlotRules {
  size_t max_connections = 64;
  size_t stranger_share = 64;
  size_t per_caller_share = std::numeric_limits<size_t>::max();
};

class ConnectionSlots {
 public:
  // Connections are told apart by their address; each is kept by a weak reference, handed back
  // when it must make room or when the server closes everything.
  using Id = const void*;

  explicit ConnectionSlots(SlotRules rules);

  struct Admission {
    bool admitted = false;
    std::shared_ptr<void> let_go;  // a stranger's connection that gave its place up, to be closed
  };
  // A newly accepted connection, as a stranger's.
  Admission admit(Id id, std::weak_ptr<void> connection);

  // The connection's caller is now known (nullopt: it is a stranger's again). False when that
  // caller already holds its share without this connection: it then stays a stranger's.
  bool identify(Id id, const std::optional<std::string>& caller);

  // The connection has closed (a let-go one included).
  void release(Id id);

  // Connections holding a slot now (one let go to make room no longer counts).
  size_t held() const;
  // True when every connection ever admitted has been released.
  bool empty() const { return slots_.empty(); }
  // Every connection not yet released that still exists, for a server that closes them all.
  std::vector<std::shared_ptr<void>> open() const;

 private:
  struct Slot {
    std::weak_ptr<void> connection;
    uint64_t order = 0;                 // admission order: the oldest stranger makes room first
    std::optional<std::string> caller;  // none: a stranger's
    bool let_go = false;                // closing to make room; no longer counted
  };

  SlotRules rules_;
  std::unordered_map<Id, Slot> slots_;
  std::unordered_map<std::string, size_t> per_caller_;
  size_t held_ = 0;
  size_t strangers_ = 0;
  uint64_t admitted_ = 0;
};

}  // namespace net_limits
