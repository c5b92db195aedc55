// The member order shared by the writers that read objects as maps: keys ascending, and of
// equal keys only the later one, on both sides of the switch from insertion to merge sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/json/member_order.h"

namespace {

namespace detail = platform::json::detail;

struct Member {
  std::string key;
  int position;  // in the document
};

// What Go's map keeps of the members, in the order it writes them.
std::vector<Member> as_a_map(const std::vector<Member>& members) {
  std::map<std::string, int> map;
  for (const Member& m : members) map[m.key] = m.position;
  std::vector<Member> out;
  for (const auto& [key, position] : map) out.push_back({key, position});
  return out;
}

TEST(JsonMemberOrder, SortsByKeyAndKeepsTheLaterOfEqualKeys) {
  const auto less = [](const Member& a, const Member& b) { return a.key < b.key; };
  std::mt19937 rng(7);
  for (std::size_t n : {0, 1, 2, 3, 15, 16, 17, 33, 100}) {
    // Keys from a set small enough for duplicates to be common.
    for (std::size_t keys : {n + 1, n / 2 + 1, std::size_t{2}}) {
      std::vector<Member> members;
      for (std::size_t i = 0; i < n; ++i) {
        std::string key = "k";
        key += std::to_string(rng() % keys);
        members.push_back({key, static_cast<int>(i)});
      }
      const std::vector<Member> expected = as_a_map(members);
      const bool ordered = detail::in_member_order(members.begin(), members.end(), less);
      EXPECT_EQ(ordered, expected.size() == members.size() &&
                             std::equal(members.begin(), members.end(), expected.begin(),
                                        [](const Member& a, const Member& b) {
                                          return a.position == b.position;
                                        }))
          << n;
      const auto same = [](const Member& a, const Member& b) { return a.key == b.key; };
      members.erase(detail::sort_members(members.begin(), members.end(), less, same),
                    members.end());
      ASSERT_EQ(members.size(), expected.size()) << n;
      for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(members[i].key, expected[i].key) << n;
        EXPECT_EQ(members[i].position, expected[i].position) << n << " " << members[i].key;
      }
    }
  }
}

}  // namespace
