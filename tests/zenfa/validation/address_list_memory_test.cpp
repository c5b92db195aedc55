// What cleaning an address list costs in memory when its fields repeat: a list of millions of
// fields that clean to a few distinct ones must cost what those few cost, not a string per
// field (which made an empty field cost some eighty times its comma).
#include <gtest/gtest.h>

#include <string>

#include "internal/zenfa/utils.h"
#include "tests/support/heap_peak.h"

namespace {

constexpr std::size_t kList = 4 << 20;

std::string repeated(std::string_view unit) {
  std::string list;
  while (list.size() + unit.size() <= kList) list += unit;
  return list;
}

TEST(AddressListMemory, RepeatedFieldsCostWhatTheDistinctOnesCost) {
  struct Case {
    const char* name;
    std::string list;
    std::size_t distinct;
  };
  const Case cases[] = {
      {"commas", repeated(","), 1},
      {"one address", repeated("10.0.0.1,"), 2},
      {"two addresses in turn", repeated("10.0.0.1,10.0.0.2,"), 3},
      {"quoted", repeated("\"10.0.0.1\","), 2},
      {"blanks and bytes that clean away",
       repeated(" 10.0.0.1\t,10.0.0.\x01"
                "1,"),
       2},
      {"fields that come apart and back", repeated("1,2,3,4,5,6,7,8,9,") + repeated("9,8,7,"), 10},
  };
  for (const Case& c : cases) {
    std::size_t distinct = 0;
    const std::size_t peak = heap_peak::during([&] {
      auto list = zenfa::SeparateString(c.list);
      ASSERT_TRUE(list) << c.name;
      distinct = list->size();
    });
    EXPECT_EQ(distinct, c.distinct) << c.name;
    // A few rounds' worth of kept fields; nothing by the length of the list.
    EXPECT_LE(peak, std::size_t{512} << 10) << c.name << ": " << peak << " bytes at once";
  }
}

}  // namespace
