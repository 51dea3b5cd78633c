#include "process/cancellation.h"

#include <utility>

namespace cancellation {

namespace {

thread_local Token* bound = nullptr;

std::unexpected<std::string> cancelled_error() { return fail(std::string(kCancelled)); }

}  // namespace

void Token::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  // Under the lock: a watch that is being dropped waits until its stop has run, so a stop never
  // outlives what it stops.
  for (auto& [id, stop] : stops_) stop();
  stops_.clear();
}

bool Token::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

Result<Token::Watch> Token::watch(std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return cancelled_error();
  const uint64_t id = next_id_++;
  stops_.emplace(id, std::move(stop));
  return Watch(this, id);
}

void Token::forget(uint64_t id) {
  std::lock_guard lock(mutex_);
  stops_.erase(id);
}

Token::Watch::Watch(Watch&& other) noexcept
    : token_(std::exchange(other.token_, nullptr)), id_(std::exchange(other.id_, 0)) {}

Token::Watch::~Watch() {
  if (token_) token_->forget(id_);
}

Scope::Scope(std::shared_ptr<Token> token) : token_(std::move(token)), outer_(bound) { bound = token_.get(); }
Scope::~Scope() { bound = outer_; }

Status check_current() {
  if (bound && bound->cancelled()) return cancelled_error();
  return {};
}

Result<Token::Watch> watch_current(std::function<void()> stop) {
  if (!bound) return Token::Watch();
  return bound->watch(std::move(stop));
}

bool current_cancelled() { return bound && bound->cancelled(); }

}  // namespace cancellation
