/*
 * Translates run statuses and phases to and from their stored texts through one table per enum,
 * searched in both directions, so that writing and reading cannot drift apart. The tests of a
 * status share one terminal set: the text form looks up the enum first, and the unfinished test
 * excludes that set.
 */
#include "db/ledger/run_state.h"

#include <array>
#include <utility>

namespace db {
namespace {

// The size is written by hand. A row beyond it fails to compile, but a size left too large adds
// rows of accepted with an empty text, and an empty text would then read back as accepted.
constexpr std::array<std::pair<RunStatus, std::string_view>, 14> kStatusTexts = {{
    {RunStatus::accepted, "accepted"},
    {RunStatus::preparing_worktree, "preparing_worktree"},
    {RunStatus::spawning, "spawning"},
    {RunStatus::running, "running"},
    {RunStatus::finalizing, "finalizing"},
    {RunStatus::needs_user_action, "needs_user_action"},
    {RunStatus::completed, "completed"},
    {RunStatus::failed, "failed"},
    {RunStatus::cancelled, "cancelled"},
    {RunStatus::error, "error"},
    {RunStatus::failed_setup, "failed_setup"},
    {RunStatus::failed_spawn, "failed_spawn"},
    {RunStatus::failed_runtime, "failed_runtime"},
    {RunStatus::failed_finalization, "failed_finalization"},
}};

// Some texts stand in both tables, such as "failed_setup", while "failed_runtime" is only a status
// and "terminal" only a phase, so each lookup needs its own table.
constexpr std::array<std::pair<RunPhase, std::string_view>, 17> kPhaseTexts = {{
    {RunPhase::accepted, "accepted"},
    {RunPhase::preparing_worktree, "preparing_worktree"},
    {RunPhase::spawning, "spawning"},
    {RunPhase::running, "running"},
    {RunPhase::resuming_provider_thread, "resuming_provider_thread"},
    {RunPhase::timed_out, "timed_out"},
    {RunPhase::finalizing_stream, "finalizing_stream"},
    {RunPhase::finalizing_git, "finalizing_git"},
    {RunPhase::finalizing_recovered_terminal_journal, "finalizing_recovered_terminal_journal"},
    {RunPhase::persisting_final, "persisting_final"},
    {RunPhase::terminal, "terminal"},
    {RunPhase::cleaning, "cleaning"},
    {RunPhase::cleaned, "cleaned"},
    {RunPhase::failed_setup, "failed_setup"},
    {RunPhase::failed_spawn, "failed_spawn"},
    {RunPhase::failed_finalization, "failed_finalization"},
    {RunPhase::needs_user_action, "needs_user_action"},
}};

template <class E, size_t N>
std::string_view text_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [e, text] : table)
    if (e == value) return text;
  // Reached only by a value without a row in its table; the caller gets an empty text, not an
  // error.
  return {};
}

template <class E, size_t N>
std::optional<E> value_of(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
  for (const auto& [e, t] : table)
    if (t == text) return e;
  return std::nullopt;
}

}  // namespace

std::string_view to_text(RunStatus status) { return text_of(kStatusTexts, status); }
std::string_view to_text(RunPhase phase) { return text_of(kPhaseTexts, phase); }
std::optional<RunStatus> run_status_from_text(std::string_view text) { return value_of(kStatusTexts, text); }
std::optional<RunPhase> run_phase_from_text(std::string_view text) { return value_of(kPhaseTexts, text); }

// Works by exclusion: a newly added status counts as unfinished until is_terminal lists it.
bool is_unfinished(RunStatus status) { return !is_terminal(status) && status != RunStatus::needs_user_action; }

bool is_terminal(std::string_view status) {
  // A text without an enumerator, such as "paused", gives no value here and so is not terminal.
  auto known = run_status_from_text(status);
  return known && is_terminal(*known);
}

bool is_terminal(RunStatus status) {
  switch (status) {
    case RunStatus::completed:
    case RunStatus::failed:
    case RunStatus::cancelled:
    case RunStatus::error:
    case RunStatus::failed_setup:
    case RunStatus::failed_spawn:
    case RunStatus::failed_runtime:
    case RunStatus::failed_finalization:
      return true;
    default:
      return false;
  }
}

}  // namespace db
