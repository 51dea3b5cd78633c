// Holds on a run's activity: code that keeps a run legitimately busy without events (an
// orchestrator waiting on the agents it delegated to) takes a hold on the run's node. While one
// exists the watchdog counts the node as active; when the last one is dropped the node's idle count
// starts again from the watchdog's next tick.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace agents {

class AgentState;

// The node ids held, with their number of holds, and the nodes released since the watchdog last
// looked. One mutex, held for one update.
class RunActivityHolds {
 public:
  void acquire(std::string_view node_id);
  void release(std::string_view node_id);
  // True while the node is held, and once after its last hold was dropped (which clears that
  // mark): the watchdog then restarts the node's idle count.
  bool take_activity(std::string_view node_id);
  size_t held_count(std::string_view node_id) const;

 private:
  struct Entry {
    size_t holds = 0;
    bool released = false;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// One hold; movable, released when destroyed.
class RunActivityHold {
 public:
  RunActivityHold(std::shared_ptr<RunActivityHolds> holds, std::string node_id);
  RunActivityHold(RunActivityHold&& other) noexcept = default;
  RunActivityHold& operator=(RunActivityHold&& other) noexcept;
  RunActivityHold(const RunActivityHold&) = delete;
  RunActivityHold& operator=(const RunActivityHold&) = delete;
  ~RunActivityHold();

 private:
  void reset();
  std::shared_ptr<RunActivityHolds> holds_;
  std::string node_id_;
};

// Takes a hold on the node's activity in the registry.
RunActivityHold hold_run_activity(AgentState& state, std::string_view assistant_node_id);

}  // namespace agents
