/*
 * Builds a thread's nested JSON and its indented text in a single depth-first walk.
 * render_thread_view sorts the payloads, groups them under their parents and hands the groups to
 * TreeBuilder, which is then started once per root. The groups hold pointers into the payloads
 * vector, so that vector must not be changed or resized until the walk ends. An error from the
 * status callback travels up through the recursion and replaces the whole view.
 */
#include "thread_control/thread_view.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "launch/node_payload.h"
#include "thread_control/thread_control_values.h"

namespace thread_control {

using common::Json;

namespace {

std::string created_at_key(const Json& payload) {
  return agent_launch::value_string(payload, "createdAt").value_or("");
}

// Serves one render: the walk uses up the groups, while the lines pile up across roots. The status
// callback is held by reference and must outlive the builder.
class TreeBuilder {
 public:
  TreeBuilder(std::unordered_map<std::string, std::vector<const Json*>> children, const AssistantStatus& status)
      : children_(std::move(children)), status_(status) {}

  Result<Json> node(const Json& payload, size_t depth) {
    const std::string id = agent_launch::node_id(payload).value_or("");
    const std::string role = node_role(payload);
    std::string status;
    if (role == "assistant") {
      status = TRY(status_(id, payload));
    } else {
      // This status reaches only the JSON; the text line shows a status for assistants alone.
      status = agent_launch::value_string(payload, "status").value_or("completed");
    }
    std::string text;
    if (role == "user") {
      text = preview(content_of(payload));
    } else if (auto label = agent_launch::value_string(payload, "aiLabel")) {
      // A label is used at full length; only content goes through preview and its 96-character
      // limit.
      text = *label;
    } else if (auto label_snake = agent_launch::value_string(payload, "ai_label")) {
      text = *label_snake;
    } else {
      text = preview(content_of(payload));
    }
    std::string line(depth * 2, ' ');
    line += role == "user" ? "User: " : "Agent: ";
    line += text;
    if (role == "assistant") line += " [" + status + "]";
    line += " (" + id + ")";
    // Added before the recursion, so a parent's line stands above those of its children.
    lines.push_back(std::move(line));

    Json children = Json::array();
    // Taken out of the grouping, so that a group is placed at most once.
    auto group = children_.extract(id);
    // Taking the group out also ends the recursion when ids repeat: if a root "A" has a child that
    // is also called "A", the child finds no group left and becomes a leaf.
    if (!group.empty())
      for (const Json* child : group.mapped()) children.push_back(TRY(node(*child, depth + 1)));
    return Json{{"children", std::move(children)}, {"id", id}, {"role", role}, {"status", status}, {"text", text}};
  }

  std::vector<std::string> lines;

 private:
  static std::string content_of(const Json& payload) {
    return agent_launch::value_string(payload, "content").value_or("");
  }

  std::unordered_map<std::string, std::vector<const Json*>> children_;
  const AssistantStatus& status_;
};

}  // namespace

Result<Json> render_thread_view(const db::ThreadSessionPayload& thread, std::vector<Json> payloads,
                                const AssistantStatus& assistant_status) {
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) order.emplace_back(created_at_key(payloads[i]), i);
  // Keys compare as text, so the order follows time only where the timestamps share one sortable
  // format. Equal keys keep the store's order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::set<std::string> ids;
  // Being a set, this counts a repeated id once and a payload without an id not at all, and
  // nodeCount follows it.
  for (const auto& payload : payloads)
    if (auto id = agent_launch::node_id(payload)) ids.insert(*id);

  std::vector<const Json*> roots;
  std::unordered_map<std::string, std::vector<const Json*>> children;
  for (const auto& [key, index] : order) {
    const Json& payload = payloads[index];
    auto parent = agent_launch::value_string(payload, "parentId");
    if (parent && ids.contains(*parent))
      children[*parent].push_back(&payload);
    else
      roots.push_back(&payload);
  }

  TreeBuilder builder(std::move(children), assistant_status);
  Json nodes = Json::array();
  for (const Json* root : roots) nodes.push_back(TRY(builder.node(*root, 0)));
  std::string tree;
  for (size_t i = 0; i < builder.lines.size(); ++i) {
    if (i) tree += '\n';
    tree += builder.lines[i];
  }
  return Json{{"nodeCount", ids.size()},
              {"nodes", std::move(nodes)},
              {"threadId", thread.id},
              {"title", thread.title ? Json(*thread.title) : Json(nullptr)},
              {"tree", std::move(tree)},
              {"workspaceId", thread.workspace_id}};
}

}  // namespace thread_control
