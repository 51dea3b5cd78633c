#include "codex_adapter/turn_start_line.h"

#include "common/ids.h"

namespace codex_adapter {

using common::Json;

TurnStartLine turn_start_line(const std::string& id, Json params, PreparedTurnInput& input) {
  // The message is written around a stand-in for its input: a fresh UUID, which no other text of
  // the message can hold, marks where the input's text goes.
  const std::string mark = common::new_uuid_v4();
  params["input"] = mark;
  const std::string around = common::to_compact(Json{{"id", id}, {"method", "turn/start"}, {"params", std::move(params)}});
  const std::string quoted_mark = "\"" + mark + "\"";
  const size_t at = around.find(quoted_mark);

  TurnStartLine built;
  built.line.reserve(around.size() - quoted_mark.size() + turn_input_text_size(input) + 1);
  built.line.append(around, 0, at);
  built.image_count = append_turn_input(built.line, input);
  built.line.append(around, at + quoted_mark.size());
  built.line.push_back('\n');
  return built;
}

}  // namespace codex_adapter
