/*
 * Turns session records into JSON through the field tables, which fix the keys and their order.
 * Events get their tag first and then the fields of the variant they hold. Output messages also
 * have a direct text builder that skips the JSON object.
 */
#include "terminal/terminal_records.h"

#include "common/base64.h"

namespace terminal {

using common::OrderedJson;

OrderedJson to_json(const TerminalSessionInfo& info) { return json_record::write(info, kTerminalSessionInfoFields); }

namespace {

// {"type": tag} followed by the variant's fields.
template <class Event, size_t N>
OrderedJson tagged(std::string_view tag, const Event& event, const std::array<json_record::Field<Event>, N>& fields) {
  OrderedJson j = OrderedJson::object();
  j["type"] = std::string(tag);
  for (const auto& f : fields) j[std::string(f.key)] = f.write(event);
  return j;
}

}  // namespace

OrderedJson to_json(const TerminalEvent& event) {
  if (const auto* output = std::get_if<TerminalOutputEvent>(&event))
    return tagged("output", *output, kTerminalOutputEventFields);
  // The variant has two alternatives, so whatever is not output must be an exit; a third would
  // make std::get throw here.
  return tagged("exit", std::get<TerminalExitEvent>(event), kTerminalExitEventFields);
}

std::string output_event_text(uint64_t sequence, std::string_view bytes) {
  static constexpr std::string_view kHead = R"({"type":"output","sequence":)";
  static constexpr std::string_view kData = R"(,"data_base64":")";
  static constexpr std::string_view kLength = R"(","byte_length":)";
  const std::string sequence_text = std::to_string(sequence);
  const std::string length_text = std::to_string(bytes.size());
  std::string out;
  // Padded base64 takes 4 characters for every started group of 3 bytes: 4 bytes give (4 + 2) / 3
  // * 4 = 8. The final 1 is the closing brace.
  out.reserve(kHead.size() + sequence_text.size() + kData.size() + (bytes.size() + 2) / 3 * 4 + kLength.size() +
              length_text.size() + 1);
  out += kHead;
  out += sequence_text;
  out += kData;
  common::base64::append_encoded(out, bytes);  // the alphabet needs no escaping
  out += kLength;
  out += length_text;
  out += '}';
  return out;
}

}  // namespace terminal
