// "wait_for_agents": answers once the caller's agents reach a condition, or when a person steers
// the waiting caller. The order subscribe, read the baseline steer epoch, evaluate makes every
// change after the subscription wake the wait; between wake-ups the wait is parked with the
// activity waiters and holds no thread. There is no time limit and no polling.
#include <memory>
#include <mutex>

#include "thread_control/thread_control_service.h"

namespace thread_control {

using common::Json;

class WaitForAgents : public std::enable_shared_from_this<WaitForAgents> {
 public:
  WaitForAgents(ThreadControlService service, std::string caller, std::vector<std::string> node_ids,
                std::string condition, std::shared_ptr<PendingCall> pending)
      : service_(std::move(service)), caller_(std::move(caller)), node_ids_(std::move(node_ids)),
        condition_(std::move(condition)), pending_(std::move(pending)) {}

  void start() {
    // The caller's run counts as active for the watchdog for the whole wait: a caller blocked here
    // writes no events of its own.
    if (service_.seams_.hold_run_activity) hold_ = service_.seams_.hold_run_activity(caller_);
    auto subscription = service_.registry_->subscribe_activity();
    auto epoch = service_.registry_->user_steer_epoch(caller_);
    if (!epoch) {
      hold_.reset();
      return pending_->finish(fail(epoch.error()));
    }
    baseline_epoch_ = *epoch;
    std::weak_ptr<WaitForAgents> weak = shared_from_this();
    pending_->on_cancel([weak] {
      if (auto self = weak.lock()) self->drop();
    });
    evaluate(std::move(subscription));
  }

 private:
  // Looks at the runs; answers, or parks until the next change.
  void evaluate(ActivityWaiters::Subscription subscription) {
    for (;;) {
      if (pending_->cancelled()) return;
      auto answer = evaluate_once();
      if (!answer || *answer) {
        hold_.reset();  // the caller's own activity counts again before it hears the answer
        return pending_->finish(answer ? std::move(**answer) : Result<Json>(fail(answer.error())));
      }
      std::lock_guard lock(mutex_);
      if (pending_->cancelled()) return;
      auto parked = service_.waiters_->park(std::move(subscription), [self = shared_from_this()](auto moved) {
        self->evaluate(std::move(moved));
      });
      if (parked.ticket) {
        ticket_ = parked.ticket;
        return;
      }
      subscription = std::move(*parked.already_moved);
    }
  }

  Result<std::optional<Json>> evaluate_once() {
    std::vector<RunStatus> statuses;
    statuses.reserve(node_ids_.size());
    for (const auto& id : node_ids_) statuses.push_back(TRY(service_.run_status(id)));
    auto agents = [&] {
      Json list = Json::array();
      for (const auto& status : statuses) list.push_back(to_json(status));
      return list;
    };
    if (TRY(service_.registry_->user_steer_epoch(caller_)) != baseline_epoch_) {
      return Json{{"agents", agents()},
                  {"completed", false},
                  {"condition", condition_},
                  {"interrupted", true},
                  {"reason", "caller_steered"}};
    }
    if (wait_condition_satisfied(condition_, statuses))
      return Json{{"agents", agents()}, {"completed", true}, {"condition", condition_}};
    return std::optional<Json>();
  }

  // The request went away: unpark (releasing the subscription and, with this object, the hold).
  void drop() {
    std::lock_guard lock(mutex_);
    if (ticket_) service_.waiters_->unpark(*ticket_);
    ticket_.reset();
  }

  ThreadControlService service_;
  std::string caller_;
  std::vector<std::string> node_ids_;
  std::string condition_;
  std::shared_ptr<PendingCall> pending_;
  std::shared_ptr<void> hold_;
  uint64_t baseline_epoch_ = 0;
  std::mutex mutex_;
  std::optional<uint64_t> ticket_;  // guarded by mutex_
};

void ThreadControlService::wait_for_agents(const std::string& caller_node_id, const Json& arguments,
                                           const std::shared_ptr<PendingCall>& pending) const {
  std::vector<std::string> node_ids;
  if (auto list = arguments.find("assistant_node_ids"); list != arguments.end() && list->is_array()) {
    for (const auto& element : *list) {
      if (!element.is_string()) continue;
      if (auto trimmed = read_string(Json{{"id", element}}, "id")) node_ids.push_back(*trimmed);
    }
  }
  if (node_ids.empty()) return pending->finish(fail("assistant_node_ids must contain at least one node."));
  for (const auto& id : node_ids)
    if (auto controlled = ensure_directly_controlled(caller_node_id, id); !controlled)
      return pending->finish(fail(controlled.error()));
  const std::string condition = read_string(arguments, "condition").value_or("all_done");
  if (condition != "all_done" && condition != "any_done" && condition != "any_failed")
    return pending->finish(fail("condition must be all_done, any_done, or any_failed."));
  std::make_shared<WaitForAgents>(*this, caller_node_id, std::move(node_ids), condition, pending)->start();
}

}  // namespace thread_control
