#include "process/cancellation.h"

#include <utility>

namespace cancellation {

namespace {

// The calling thread's innermost scope.
thread_local const Scope* innermost = nullptr;

// The innermost scope's token, which that scope keeps alive.
Token* bound() { return current().get(); }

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

Scope::Scope(std::shared_ptr<Token> token) : token_(std::move(token)), outer_(innermost) { innermost = this; }
Scope::~Scope() { innermost = outer_; }

std::shared_ptr<Token> current() { return innermost ? innermost->token_ : nullptr; }

Status check_current() {
  if (current_cancelled()) return cancelled_error();
  return {};
}

Result<Token::Watch> watch_current(std::function<void()> stop) {
  Token* token = bound();
  if (!token) return Token::Watch();
  return token->watch(std::move(stop));
}

bool current_cancelled() {
  Token* token = bound();
  return token && token->cancelled();
}

Wake::Wake(std::mutex& mutex, std::condition_variable& changed) : watch_(watch_or_cancelled(mutex, changed)) {}

Token::Watch Wake::watch_or_cancelled(std::mutex& mutex, std::condition_variable& changed) {
  auto watch = watch_current([this, &mutex, &changed] {
    std::lock_guard lock(mutex);
    cancelled_ = true;
    changed.notify_all();
  });
  if (watch) return std::move(*watch);
  cancelled_ = true;  // cancelled already; nothing else sees this Wake yet
  return Token::Watch();
}

}  // namespace cancellation
