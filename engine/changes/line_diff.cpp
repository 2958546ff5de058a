// Line diffs. See line_diff.h.
#include "engine/changes/line_diff.h"

#include <algorithm>

namespace tv {

namespace {

// The diff's memory grows with the square of the edit distance; past this many stored
// entries the rest is taken whole, as when the time runs out.
constexpr size_t kDiffTraceMost = 40'000'000;
constexpr std::chrono::milliseconds kTextDiffLimit{2000};

// Myers' greedy search on a[a0..a1) and b[b0..b1), appending its steps; false when the
// time or memory ran out before the end was reached.
bool myers_middle(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, size_t a0, size_t a1,
                  size_t b0, size_t b1, std::chrono::steady_clock::time_point deadline, std::vector<DiffLine>& out) {
  const long n = static_cast<long>(a1 - a0), m = static_cast<long>(b1 - b0);
  const long max = n + m;
  std::vector<long> v(2 * static_cast<size_t>(max) + 3, 0);
  const long off = max + 1;
  std::vector<std::vector<long>> trace;  // V before step d, for k in [-d-1, d+1]
  size_t stored = 0;
  long found_d = -1;
  for (long d = 0; d <= max && found_d < 0; ++d) {
    if ((d & 63) == 0 && std::chrono::steady_clock::now() > deadline) return false;
    stored += 2 * static_cast<size_t>(d) + 3;
    if (stored > kDiffTraceMost) return false;
    trace.emplace_back(v.begin() + (off - d - 1), v.begin() + (off + d + 2));
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1] : v[off + k - 1] + 1;
      long y = x - k;
      while (x < n && y < m && a[a0 + x] == b[b0 + y]) ++x, ++y;
      v[off + k] = x;
      if (x >= n && y >= m) {
        found_d = d;
        break;
      }
    }
  }
  std::vector<DiffLine> rev;
  long x = n, y = m;
  for (long d = found_d; d >= 0; --d) {
    const auto& t = trace[static_cast<size_t>(d)];
    auto at = [&](long k) { return t[static_cast<size_t>(k + d + 1)]; };
    const long k = x - y;
    long prev_k = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    long prev_x = d == 0 ? 0 : at(prev_k);
    long prev_y = d == 0 ? 0 : prev_x - prev_k;
    while (x > prev_x && y > prev_y) {
      --x, --y;
      rev.push_back({DiffLine::Kind::same, a0 + static_cast<size_t>(x)});
    }
    if (d == 0) break;
    if (prev_k == k + 1) {
      rev.push_back({DiffLine::Kind::add, b0 + static_cast<size_t>(y - 1)});
    } else {
      rev.push_back({DiffLine::Kind::del, a0 + static_cast<size_t>(x - 1)});
    }
    x = prev_x, y = prev_y;
  }
  out.insert(out.end(), rev.rbegin(), rev.rend());
  return true;
}

std::string hunk_range(size_t start, size_t count) {
  // The unified format names the line before an empty range and leaves out a count of 1.
  if (count == 1) return std::to_string(start + 1);
  return std::to_string(count == 0 ? start : start + 1) + "," + std::to_string(count);
}

}  // namespace

std::vector<DiffLine> line_diff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  size_t suf = 0;
  while (suf < a.size() - pre && suf < b.size() - pre && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
  std::vector<DiffLine> out;
  for (size_t i = 0; i < pre; ++i) out.push_back({DiffLine::Kind::same, i});
  const size_t a1 = a.size() - suf, b1 = b.size() - suf;
  const size_t mark = out.size();
  if (!myers_middle(a, b, pre, a1, pre, b1, deadline, out)) {
    out.resize(mark);
    for (size_t i = pre; i < a1; ++i) out.push_back({DiffLine::Kind::del, i});
    for (size_t i = pre; i < b1; ++i) out.push_back({DiffLine::Kind::add, i});
  }
  for (size_t i = a1; i < a.size(); ++i) out.push_back({DiffLine::Kind::same, i});
  return out;
}

std::vector<std::string_view> lines_with_ends(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

std::pair<int64_t, int64_t> text_diff_counts(std::string_view before, std::string_view after) {
  int64_t added = 0, removed = 0;
  for (const auto& s : line_diff(lines_with_ends(before), lines_with_ends(after), kTextDiffLimit)) {
    if (s.kind == DiffLine::Kind::add) ++added;
    if (s.kind == DiffLine::Kind::del) ++removed;
  }
  return {added, removed};
}

std::string text_unified_diff(std::string_view label, const std::optional<std::string>& before,
                              const std::optional<std::string>& after) {
  const auto a = lines_with_ends(before ? std::string_view(*before) : std::string_view());
  const auto b = lines_with_ends(after ? std::string_view(*after) : std::string_view());
  const auto steps = line_diff(a, b, kTextDiffLimit);
  constexpr size_t kContext = 3;
  std::string out;
  // Each step's line numbers in both texts, to cut the steps into hunks.
  std::vector<size_t> a_at(steps.size() + 1), b_at(steps.size() + 1);
  for (size_t i = 0; i < steps.size(); ++i) {
    a_at[i + 1] = a_at[i] + (steps[i].kind != DiffLine::Kind::add);
    b_at[i + 1] = b_at[i] + (steps[i].kind != DiffLine::Kind::del);
  }
  size_t i = 0;
  while (i < steps.size()) {
    while (i < steps.size() && steps[i].kind == DiffLine::Kind::same) ++i;
    if (i == steps.size()) break;
    size_t begin = i >= kContext ? i - kContext : 0;
    // Extend while the next change is within twice the context.
    size_t end = i;
    while (true) {
      while (end < steps.size() && steps[end].kind != DiffLine::Kind::same) ++end;
      size_t same = end;
      while (same < steps.size() && steps[same].kind == DiffLine::Kind::same) ++same;
      if (same < steps.size() && same - end <= 2 * kContext) {
        end = same;
        continue;
      }
      end = std::min(steps.size(), end + kContext);
      break;
    }
    if (out.empty()) {
      out += "--- " + (before ? "a/" + std::string(label) : std::string("/dev/null")) + "\n";
      out += "+++ " + (after ? "b/" + std::string(label) : std::string("/dev/null")) + "\n";
    }
    out += "@@ -" + hunk_range(a_at[begin], a_at[end] - a_at[begin]) + " +" + hunk_range(b_at[begin], b_at[end] - b_at[begin]) +
           " @@\n";
    for (size_t s = begin; s < end; ++s) {
      const auto& step = steps[s];
      std::string_view line = step.kind == DiffLine::Kind::add ? b[step.index] : a[step.index];
      out += step.kind == DiffLine::Kind::same ? ' ' : step.kind == DiffLine::Kind::del ? '-' : '+';
      out += line;
      if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
    }
    i = end;
  }
  return out;
}

}  // namespace tv
