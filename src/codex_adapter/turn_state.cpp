/*
 * Keeps two texts of a turn, each held either as its own string or as an item id that is looked up
 * in messages_by_item on reading. The setters switch between the two forms, and an id that finds
 * its message wins over the string.
 */
#include "codex_adapter/turn_state.h"

namespace codex_adapter {

std::string TurnState::final_content() const {
  if (final_content_item_)
    if (auto it = messages_by_item.find(*final_content_item_); it != messages_by_item.end()) return it->second.streamed();
  // Reached with no id set, and also when the id has no entry in messages_by_item; the text then
  // comes from the last set_final_content, or is empty if there was none.
  return final_content_;
}

void TurnState::set_final_content(std::string text) {
  final_content_ = std::move(text);
  // Without this reset an earlier id would still win on reading and hide the new text.
  final_content_item_.reset();
}

void TurnState::set_final_content_from_stream(const std::string& item_id) { final_content_item_ = item_id; }

std::string TurnState::last_message_text() const {
  if (last_message_item_)
    if (auto it = messages_by_item.find(*last_message_item_); it != messages_by_item.end()) return it->second.text();
  return last_message_text_;
}

void TurnState::set_last_message_text(std::string text) {
  last_message_text_ = std::move(text);
  last_message_item_.reset();
}

void TurnState::set_last_message_from_stream(const std::string& item_id) { last_message_item_ = item_id; }

}  // namespace codex_adapter
