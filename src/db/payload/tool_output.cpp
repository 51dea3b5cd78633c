/*
 * Keeps tool-output text within a fixed size. Truncation treats the stored text and the new delta
 * as one joined text, picks a head and a tail at character boundaries and puts the marker between
 * them. Streaming goes through the append function, which first decides whether a delta replaces,
 * repeats or extends what is stored. The JSON functions walk a value and apply the same bound to
 * tool-output strings; the serialised form is parsed only after a textual screen finds a likely
 * key.
 */
#include "db/payload/tool_output.h"

namespace tool_output {
namespace {

// UTF-8 continuation bytes have the bits 10xxxxxx: in the pair C3 A9, A9 masks to 80 and matches,
// while the lead byte C3 masks to C0.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Two texts read as one, so that cut points can be found without joining them.
struct Joined {
  std::string_view first;
  std::string_view second;

  size_t size() const { return first.size() + second.size(); }
  char at(size_t pos) const { return pos < first.size() ? first[pos] : second[pos - first.size()]; }
  bool is_boundary(size_t pos) const { return pos == 0 || pos >= size() || !is_continuation_byte(at(pos)); }

  void append_range(std::string& out, size_t begin, size_t end) const {
    // With 5 bytes in first, the range 3 to 8 takes 2 bytes from first and 3 from the start of
    // second; the range 7 to 9 takes 2 bytes of second from offset 2.
    if (begin < first.size()) out.append(first.substr(begin, std::min(end, first.size()) - begin));
    if (end > first.size()) {
      size_t from = begin > first.size() ? begin - first.size() : 0;
      out.append(second.substr(from, end - first.size() - from));
    }
  }
};

std::string bound_joined(const Joined& text) {
  size_t total = text.size();
  if (total <= kBound) {
    std::string whole;
    whole.reserve(total);
    text.append_range(whole, 0, total);
    return whole;
  }
  // The head cut moves back and the tail cut forward, so the result can only shrink below kBound.
  // In valid UTF-8 each gives up at most 3 bytes, leaving at least 262,138, which still reaches
  // kTruncatedThreshold and is recognised as truncated later.
  size_t head_end = kHeadBudget;
  while (head_end > 0 && !text.is_boundary(head_end)) --head_end;
  size_t tail_begin = total - kTailBudget;
  while (tail_begin < total && !text.is_boundary(tail_begin)) ++tail_begin;

  std::string out;
  out.reserve(kBound);
  text.append_range(out, 0, head_end);
  out.append(kMarker);
  text.append_range(out, tail_begin, total);
  return out;
}

bool is_prefix_or_suffix(std::string_view piece, std::string_view whole) {
  return whole.starts_with(piece) || whole.ends_with(piece);
}

bool is_tool_output_key(std::string_view key, bool delta_event, bool tool_result) {
  if (key == "toolOutput" || key == "tool_output" || key == "aggregatedOutput" || key == "aggregated_output")
    return true;
  if (delta_event && key == "delta") return true;
  return tool_result && (key == "content" || key == "output");
}

bool type_is(const common::Json& object, std::string_view type) {
  auto it = object.find("type");
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Matches the compact serialisation only; white space after a colon defeats it by design.
bool may_hold_tool_output(std::string_view text) {
  if (contains(text, "\"toolOutput\"") || contains(text, "\"tool_output\"") ||
      contains(text, "\"aggregatedOutput\"") || contains(text, "\"aggregated_output\""))
    return true;
  if (contains(text, "\"type\":\"tool_output_delta\"") && contains(text, "\"delta\"")) return true;
  return contains(text, "\"type\":\"tool_result\"") && (contains(text, "\"output\"") || contains(text, "\"content\""));
}

}  // namespace

std::string bound_tool_output(std::string_view text) { return bound_joined(Joined{text, {}}); }

std::string truncate_concatenated_head_tail(std::string_view existing, std::string_view delta) {
  return bound_joined(Joined{existing, delta});
}

std::string append_bounded_tool_output(std::string_view existing, std::string_view delta) {
  std::string stored(existing);
  append_bounded_tool_output_into(stored, delta);
  return stored;
}

void append_bounded_tool_output_into(std::string& stored, std::string_view delta) {
  // The first matching case wins. With "abc" stored, "abcde" replaces it, "bc" is dropped as a
  // repeated ending, and "de" is appended. The truncated case comes before appending, since
  // another cut would put a second marker into the text or lose the first.
  if (delta.empty()) {
    if (stored.size() > kBound) stored = bound_tool_output(stored);
  } else if (stored.empty()) {
    stored = bound_tool_output(delta);
  } else if (stored.size() >= kTruncatedThreshold && contains(stored, kMarker)) {
    // Already truncated: later deltas are not added.
  } else if (delta.starts_with(stored)) {
    stored = bound_tool_output(delta);
  } else if (delta.size() > stored.size() || !is_prefix_or_suffix(delta, stored)) {
    // A sum of exactly kBound is still appended: 262,100 stored bytes take a delta of 44, while
    // one of 45 leads to truncation.
    if (stored.size() + delta.size() > kBound) stored = truncate_concatenated_head_tail(stored, delta);
    else stored.append(delta);
  } else if (stored.size() > kBound) {
    stored = bound_tool_output(stored);
  }
}

bool sanitize_tool_output_fields(common::Json& value) {
  bool changed = false;
  if (value.is_object()) {
    // The type is read from each object on its own, so "content" nested inside a tool result is
    // judged by the type of the object that directly holds it.
    bool delta_event = type_is(value, "tool_output_delta");
    bool tool_result = type_is(value, "tool_result");
    for (auto it = value.begin(); it != value.end(); ++it) {
      common::Json& member = it.value();
      if (member.is_string() && is_tool_output_key(it.key(), delta_event, tool_result)) {
        const auto& text = member.get_ref<const std::string&>();
        if (text.size() > kBound) {
          member = bound_tool_output(text);
          changed = true;
        }
      } else {
        // Also reached by a tool-output key whose value is not text. The compound assignment
        // always makes the call, so later members are bounded even after a change was found.
        changed |= sanitize_tool_output_fields(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) changed |= sanitize_tool_output_fields(element);
  }
  return changed;
}

std::string sanitize_serialized_tool_outputs(std::string_view text) {
  std::string copy(text);
  sanitize_serialized_tool_outputs_in_place(copy);
  return copy;
}

void sanitize_serialized_tool_outputs_in_place(std::string& text) {
  // A false hit, such as a value that merely equals a key name, costs only a parse.
  if (!may_hold_tool_output(text)) return;
  auto parsed = common::parse_json(text);
  if (!parsed || !sanitize_tool_output_fields(*parsed)) return;
  text = common::to_compact(*parsed);
}

}  // namespace tool_output
