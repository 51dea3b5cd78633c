#include "git/text_merge.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace git_workspace {
namespace {

// Past this many inserted and deleted lines the difference is not worked out line by line: the
// search keeps one row per step, so its memory grows with the square of the distance.
constexpr int32_t kMaxEditDistance = 1000;

using LineList = std::vector<std::string_view>;
using LinePair = std::pair<size_t, size_t>;

// The common lines of a and b along a shortest edit script (Myers' greedy search), in order; none
// when the script is longer than kMaxEditDistance.
std::optional<std::vector<LinePair>> common_lines(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  const int32_t n = static_cast<int32_t>(a.size()), m = static_cast<int32_t>(b.size());
  const int32_t max_d = std::min<int32_t>(n + m, kMaxEditDistance);
  // rows[d][k + d]: the furthest x reached on diagonal k (y = x - k) with d edits.
  std::vector<std::vector<int32_t>> rows;
  auto furthest = [&](int32_t d, int32_t k) { return rows[static_cast<size_t>(d)][static_cast<size_t>(k + d)]; };
  auto comes_down = [&](int32_t d, int32_t k) {
    return k == -d || (k != d && furthest(d - 1, k - 1) < furthest(d - 1, k + 1));
  };
  for (int32_t d = 0; d <= max_d; ++d) {
    std::vector<int32_t> row(static_cast<size_t>(2 * d + 1));
    for (int32_t k = -d; k <= d; k += 2) {
      int32_t x = d == 0 ? 0 : comes_down(d, k) ? furthest(d - 1, k + 1) : furthest(d - 1, k - 1) + 1;
      int32_t y = x - k;
      while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)]) ++x, ++y;
      row[static_cast<size_t>(k + d)] = x;
      if (x < n || y < m) continue;
      rows.push_back(std::move(row));
      // The first diagonal to reach the end does so at (n, m): walk its moves back to (0, 0).
      std::vector<LinePair> matches;
      int32_t at_x = n, at_y = m;
      for (int32_t step = d; step >= 0; --step) {
        const int32_t diagonal = at_x - at_y;
        if (step > 0) {
          // The step's one insertion or deletion, then its run of common lines up to (at_x, at_y).
          const bool down = comes_down(step, diagonal);
          const int32_t prev = down ? diagonal + 1 : diagonal - 1;
          const int32_t prev_x = furthest(step - 1, prev);
          const int32_t from_x = down ? prev_x : prev_x + 1;
          for (int32_t i = at_x - 1; i >= from_x; --i) matches.emplace_back(i, i - diagonal);
          at_x = prev_x;
          at_y = prev_x - prev;
        } else {
          for (int32_t i = at_x - 1; i >= 0; --i) matches.emplace_back(i, i);
        }
      }
      std::ranges::reverse(matches);
      return matches;
    }
    rows.push_back(std::move(row));
  }
  return std::nullopt;
}

struct SideEdit {
  size_t a0, a1;  // the target's lines [a0, a1) ...
  LineList lines;    // ... become these
  bool conflict;  // meets a change of the target's
  size_t side;
  bool same_change(const SideEdit& other) const { return a0 == other.a0 && a1 == other.a1 && lines == other.lines; }
};

LineList line_slice(const LineList& lines, size_t from, size_t to) {
  return LineList(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(to));
}

// A side's changes measured from base, in the target's lines: those the target did not change
// (its lines stay there) and, as conflicts, those that meet one of the target's changes and end
// differently. A conflict is narrowed to the lines where the two versions differ.
std::vector<SideEdit> three_way_edits(const LineList& target, const LineList& base, const LineList& theirs, size_t side) {
  // Hunks of base -> target and base -> theirs: a0/a1 count base lines in both.
  const auto ours = diff_lines(base, target);
  const auto mine = diff_lines(base, theirs);
  std::vector<SideEdit> edits;
  size_t i = 0, j = 0;
  std::ptrdiff_t shift_ours = 0, shift_mine = 0;  // target / theirs line = base line + shift
  while (i < ours.size() || j < mine.size()) {
    const bool first_ours = j == mine.size() || (i < ours.size() && ours[i].a0 <= mine[j].a0);
    const LineHunk& first = first_ours ? ours[i++] : mine[j++];
    size_t begin = first.a0, end = first.a1;
    std::ptrdiff_t grow_ours = 0, grow_mine = 0;
    auto grow = [](const LineHunk& h) {
      return static_cast<std::ptrdiff_t>(h.b1 - h.b0) - static_cast<std::ptrdiff_t>(h.a1 - h.a0);
    };
    (first_ours ? grow_ours : grow_mine) += grow(first);
    bool ours_changed = first_ours, mine_changed = !first_ours;
    // Hunks that overlap or touch the region join it.
    for (;;) {
      if (i < ours.size() && ours[i].a0 <= end) {
        end = std::max(end, ours[i].a1), grow_ours += grow(ours[i++]), ours_changed = true;
      } else if (j < mine.size() && mine[j].a0 <= end) {
        end = std::max(end, mine[j].a1), grow_mine += grow(mine[j++]), mine_changed = true;
      } else {
        break;
      }
    }
    size_t a0 = static_cast<size_t>(static_cast<std::ptrdiff_t>(begin) + shift_ours);
    size_t a1 = static_cast<size_t>(static_cast<std::ptrdiff_t>(end) + shift_ours + grow_ours);
    size_t s0 = static_cast<size_t>(static_cast<std::ptrdiff_t>(begin) + shift_mine);
    size_t s1 = static_cast<size_t>(static_cast<std::ptrdiff_t>(end) + shift_mine + grow_mine);
    shift_ours += grow_ours;
    shift_mine += grow_mine;
    if (!mine_changed) continue;
    if (!ours_changed) {
      edits.push_back({a0, a1, line_slice(theirs, s0, s1), false, side});
      continue;
    }
    while (a0 < a1 && s0 < s1 && target[a0] == theirs[s0]) ++a0, ++s0;
    while (a0 < a1 && s0 < s1 && target[a1 - 1] == theirs[s1 - 1]) --a1, --s1;
    if (a0 == a1 && s0 == s1) continue;  // both made the same change
    edits.push_back({a0, a1, line_slice(theirs, s0, s1), true, side});
  }
  return edits;
}

// A side already merged onto the target: each of its differences is a change of its own.
std::vector<SideEdit> merged_edits(const LineList& target, const LineList& merged, size_t side) {
  std::vector<SideEdit> edits;
  for (const LineHunk& h : diff_lines(target, merged)) edits.push_back({h.a0, h.a1, line_slice(merged, h.b0, h.b1), false, side});
  return edits;
}

void append_block_lines(std::string& out, const LineList& lines) {
  for (std::string_view line : lines) out += line;
  if (!out.empty() && out.back() != '\n') out += '\n';
}

// One conflict block over the target's lines [from, to) and each side's version of them.
void append_block(std::string& out, const LineList& target, size_t from, size_t to,
                  const std::vector<std::pair<std::string_view, LineList>>& versions) {
  out += "<<<<<<< HEAD\n";
  append_block_lines(out, line_slice(target, from, to));
  if (versions.size() == 1) {
    out += "=======\n";
    append_block_lines(out, versions.front().second);
  } else {
    for (const auto& [label, lines] : versions) {
      out += "======= ";
      out += label;
      out += '\n';
      append_block_lines(out, lines);
    }
  }
  out += ">>>>>>> ";
  out += versions.back().first;
  out += '\n';
}

}  // namespace

std::vector<std::string_view> text_lines(std::string_view text) {
  LineList lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

std::vector<LineHunk> diff_lines(const LineList& a, const LineList& b) {
  const size_t n = a.size(), m = b.size();
  size_t head = 0, tail = 0;
  while (head < n && head < m && a[head] == b[head]) ++head;
  while (tail < n - head && tail < m - head && a[n - 1 - tail] == b[m - 1 - tail]) ++tail;
  const size_t a_end = n - tail, b_end = m - tail;
  if (head == a_end && head == b_end) return {};
  const LineHunk everything{head, a_end, head, b_end};
  if (head == a_end || head == b_end) return {everything};

  std::unordered_map<std::string_view, uint32_t> ids;
  auto numbered = [&](const LineList& lines, size_t end) {
    std::vector<uint32_t> out;
    for (size_t i = head; i < end; ++i) out.push_back(ids.try_emplace(lines[i], static_cast<uint32_t>(ids.size())).first->second);
    return out;
  };
  const auto a_ids = numbered(a, a_end);
  const auto b_ids = numbered(b, b_end);
  const auto matches = common_lines(a_ids, b_ids);
  if (!matches) return {everything};
  std::vector<LineHunk> hunks;
  size_t next_a = 0, next_b = 0;
  for (const auto& [i, j] : *matches) {
    if (i > next_a || j > next_b) hunks.push_back({head + next_a, head + i, head + next_b, head + j});
    next_a = i + 1;
    next_b = j + 1;
  }
  if (next_a < a_ids.size() || next_b < b_ids.size()) hunks.push_back({head + next_a, a_end, head + next_b, b_end});
  return hunks;
}

MergedText merge_text_sides(std::string_view target_text, const std::vector<TextMergeSide>& sides) {
  const LineList target = text_lines(target_text);
  // The edits' lines point into the sides' texts.
  std::vector<SideEdit> edits;
  for (size_t side = 0; side < sides.size(); ++side) {
    const LineList theirs = text_lines(sides[side].text);
    std::vector<SideEdit> found;
    if (sides[side].base) {
      found = three_way_edits(target, text_lines(*sides[side].base), theirs, side);
    } else {
      found = merged_edits(target, theirs, side);
    }
    edits.insert(edits.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  std::ranges::stable_sort(edits, [](const SideEdit& x, const SideEdit& y) { return std::tie(x.a0, x.a1) < std::tie(y.a0, y.a1); });

  MergedText merged;
  size_t copied = 0;  // target lines before this are written
  for (size_t first = 0; first < edits.size();) {
    // The edits that overlap or touch one another form one group.
    size_t last = first + 1;
    size_t from = edits[first].a0, to = edits[first].a1;
    while (last < edits.size() && edits[last].a0 <= to) to = std::max(to, edits[last++].a1);
    for (size_t i = copied; i < from; ++i) merged.text += target[i];
    const bool one_change = std::all_of(edits.begin() + static_cast<std::ptrdiff_t>(first),
                                        edits.begin() + static_cast<std::ptrdiff_t>(last),
                                        [&](const SideEdit& e) { return !e.conflict && e.same_change(edits[first]); });
    if (one_change) {
      for (std::string_view line : edits[first].lines) merged.text += line;
    } else {
      // Each side that changed something here shows the target's lines with its own changes.
      std::vector<std::pair<std::string_view, LineList>> versions;
      for (size_t side = 0; side < sides.size(); ++side) {
        LineList version;
        size_t at = from;
        bool changed = false;
        for (size_t i = first; i < last; ++i) {
          if (edits[i].side != side) continue;
          version.insert(version.end(), target.begin() + static_cast<std::ptrdiff_t>(at),
                         target.begin() + static_cast<std::ptrdiff_t>(edits[i].a0));
          version.insert(version.end(), edits[i].lines.begin(), edits[i].lines.end());
          at = edits[i].a1;
          changed = true;
        }
        if (!changed) continue;
        version.insert(version.end(), target.begin() + static_cast<std::ptrdiff_t>(at),
                       target.begin() + static_cast<std::ptrdiff_t>(to));
        versions.emplace_back(sides[side].label, std::move(version));
      }
      append_block(merged.text, target, from, to, versions);
      merged.has_conflicts = true;
    }
    copied = to;
    first = last;
  }
  for (size_t i = copied; i < target.size(); ++i) merged.text += target[i];
  return merged;
}

}  // namespace git_workspace
