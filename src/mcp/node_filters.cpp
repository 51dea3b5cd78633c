/*
 * Decides whether a graph node's payload or a commit record satisfies a filter object. Both entry
 * points walk the filter's pairs, resolve each key to a value in the payload or record, and hand
 * it with the expected value to filter_value_matches; the first pair that fails ends the walk.
 * That function opens arrays on the actual side and leaves the comparison of everything else to
 * json_values_equal. No state is kept between calls, and the lookups return pointers into the
 * caller's JSON rather than copies.
 */
#include "mcp/node_filters.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_members.h"

namespace mcp {

using common::Json;

namespace {

using common::member;

enum class NumberKind { NonNegative, Negative, Floating };

// Expects a number, which shallow_equal has checked. A signed integer that is not below zero
// counts as NonNegative, so 5 stored signed equals 5 stored unsigned.
NumberKind number_kind(const Json& n) {
  if (n.is_number_float()) return NumberKind::Floating;
  if (n.is_number_unsigned()) return NumberKind::NonNegative;
  return n.get<int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
}

// Settling the kind first means each value is read in a type that can hold it:
// 18446744073709551615 is compared as uint64_t instead of wrapping to -1.
bool numbers_equal(const Json& a, const Json& b) {
  const NumberKind kind = number_kind(a);
  if (kind != number_kind(b)) return false;
  switch (kind) {
    case NumberKind::Floating: return a.get<double>() == b.get<double>();
    case NumberKind::Negative: return a.get<int64_t>() == b.get<int64_t>();
    case NumberKind::NonNegative: return a.get<uint64_t>() == b.get<uint64_t>();
  }
  return false;
}

// Equal scalars, or containers of the same type and size (their members are compared separately).
bool shallow_equal(const Json& a, const Json& b) {
  // Must come before the type test, since signed and unsigned integers report different types even
  // when they hold the same number.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object() || a.is_array()) return a.size() == b.size();
  return a == b;
}

// Presence decides, not content: a null or blank under the first key is returned and the second
// key is not tried.
const Json* first_member(const Json& object, std::string_view first, std::string_view second) {
  if (const Json* value = member(object, first)) return value;
  return member(object, second);
}

// Where a node filter's key is looked up in the payload.
const Json* node_filter_actual(const Json& payload, std::string_view key) {
  if (key == "nodeId" || key == "node_id") return first_member(payload, "id", "node_id");
  if (key == "parentId" || key == "parent_id") return first_member(payload, "parentId", "parent_id");
  if (key == "threadId" || key == "thread_id") return first_member(payload, "threadId", "thread_id");
  if (key == "workspaceId" || key == "workspace_id") return first_member(payload, "workspaceId", "workspace_id");
  if (key == "controlledByNodeId" || key == "controlled_by_node_id")
    return first_member(payload, "controlled_by_node_id", "controlledByNodeId");
  // A hit at the top level ends the search even if its value then fails to match; the deeper
  // places are only for keys absent here.
  if (const Json* top = member(payload, key)) return top;
  const Json* execution = member(payload, "execution_data");
  if (!execution || !execution->is_object()) return nullptr;
  if (const Json* inside = member(*execution, key)) return inside;
  if (const Json* meta = member(*execution, "meta")) return member(*meta, key);
  return nullptr;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCommitKeyAliases = {{
    {"source_kind", "sourceKind"},
    {"first_parent_sha", "firstParentSha"},
    {"total_additions", "totalAdditions"},
    {"total_deletions", "totalDeletions"},
    {"produced_by_node_id", "producedByNodeId"},
    {"files_changed_count", "filesChangedCount"},
}};

std::string_view commit_record_key(std::string_view key) {
  for (const auto& [alias, name] : kCommitKeyAliases)
    if (key == alias) return name;
  return key;
}

}  // namespace

bool json_values_equal(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (!shallow_equal(*x, *y)) return false;
    if (x->is_array()) {
      for (size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_object()) {
      // The sizes are already known to be equal, so finding each key of x in y proves that the key
      // sets are the same; no lookup the other way is needed.
      for (auto item = x->begin(); item != x->end(); ++item) {
        auto other = y->find(item.key());
        if (other == y->end()) return false;
        pending.emplace_back(&item.value(), &*other);
      }
    }
  }
  return true;
}

bool filter_value_matches(const Json& actual, const Json& expected) {
  if (expected.is_null()) return true;
  std::vector<const Json*> pending{&actual};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    // For actual [[1,2],3] and expected 2, the outer array pushes 3 and then [1,2]; [1,2] is
    // popped and pushes 2 and then 1; 1 fails and 2 matches. An empty array pushes nothing and so
    // matches only a null expectation.
    if (value->is_array()) {
      // Elements are searched in order: pushed last to first.
      for (auto element = value->rbegin(); element != value->rend(); ++element) pending.push_back(&*element);
    } else if (json_values_equal(*value, expected)) {
      return true;
    }
  }
  return false;
}

bool node_matches_filters(const LocalGraphNode& node, const Json* filters) {
  if (!filters || !filters->is_object()) return true;
  for (auto pair = filters->begin(); pair != filters->end(); ++pair) {
    const Json* actual = node_filter_actual(node.payload, pair.key());
    // A null expectation still needs the key to exist, so {"role": null} selects the nodes that
    // have a role of whatever value.
    if (!actual || !filter_value_matches(*actual, pair.value())) return false;
  }
  return true;
}

bool commit_matches_filters(const Json& commit, const Json* filters) {
  if (!filters || !filters->is_object()) return true;
  for (auto pair = filters->begin(); pair != filters->end(); ++pair) {
    const Json* actual = member(commit, commit_record_key(pair.key()));
    if (!actual || !filter_value_matches(*actual, pair.value())) return false;
  }
  return true;
}

}  // namespace mcp
