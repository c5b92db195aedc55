// The order in which an object's members are written when it is read as a map, as Go writes
// a decoded map: keys in ascending byte order and, of equal keys, only the later one (a map
// keeps the value set last). The three writers that reorder members share it: the any-value
// (any.cpp), reencode_any's one pass (reencode.cpp) and the one-pass filter (transcode.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

namespace platform::json::detail {

// Whether the members [first, last) are in strictly ascending order already: nothing to
// move, nothing to drop. Most objects come so (Go writes its maps so).
template <class It, class Less>
bool in_member_order(It first, It last, Less less) {
  return std::adjacent_find(first, last,
                            [&](const auto& a, const auto& b) { return !less(a, b); }) == last;
}

// A stable sort that needs no allocation.
template <class It, class Less>
void insertion_sort(It first, It last, Less less) {
  if (first == last) return;
  for (It i = first + 1; i != last; ++i) {
    auto moving = std::move(*i);
    It j = i;
    for (; j != first && less(moving, *(j - 1)); --j) *j = std::move(*(j - 1));
    *j = std::move(moving);
  }
}

// Up to this many members, insertion_sort; above, std::stable_sort (which allocates a buffer).
// Measured with BM_MemberSort in bench/json (members in shuffled order, CPU time): insertion
// is faster up to 12 members (57 to 95 ns against 137 to 146 ns at 8), the two are even from
// 16 to 24, and std::stable_sort is faster from 28 on (508 to 835 ns against 716 to 1042 ns
// at 32, four times faster at 48).
inline constexpr std::ptrdiff_t kInsertionSortMax = 16;

// Puts the members [first, last), given in document order, in key order and keeps only the
// last of each run of equal keys: less compares two members' keys, same tells whether they
// are equal (as !less(a, b) would after the sort, but mostly cheaper: keys of other lengths
// differ without a look at their bytes). Returns the end of the members kept; those after it
// are left in an unspecified state.
template <class It, class Less, class Same>
It sort_members(It first, It last, Less less, Same same) {
  if (last - first <= kInsertionSortMax) {
    insertion_sort(first, last, less);
  } else {
    std::stable_sort(first, last, less);
  }
  It kept = first;
  for (It i = first; i != last; ++i) {
    if (i + 1 != last && same(*i, *(i + 1))) continue;  // a later one has the same key
    if (kept != i) *kept = std::move(*i);
    ++kept;
  }
  return kept;
}

}  // namespace platform::json::detail
