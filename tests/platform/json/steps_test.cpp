// The JSON work done in steps against the same work done at once, byte for byte: Decoding
// against decode (errors and their offsets included), Transcoding against transcode,
// Encoding against encode, ReencodingAny against reencode_any, the filling of a transcoded
// reply's holes; for step sizes down to one byte, so that every token is cut somewhere. Then
// Releasing, which frees a value in bounded steps, and the coroutines of in_turns.h, which let
// the io_context's other work run between two steps.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/in_turns.h"
#include "platform/json/json.h"
#include "platform/json/release.h"
#include "platform/json/transcode.h"
#include "tests/platform/json/generator.h"
#include "tests/platform/json/transcode_records.h"

namespace json = platform::json;

namespace steps {

// A record with a hole keyed by its name, for the filling of holes.
struct Site {
  // The forty-record test reads these names back as hole keys: a record named "site-39" gives the
  // key "site-39".
  json::HoleKey Name;
  json::Hole<transcoding::Leaf> Slot;
  std::vector<std::string> Tags;
};

// Counts its destructions, for Releasing.
inline int destroyed = 0;
// The declared destructor keeps the compiler from adding move operations, so moving a Counted
// copies it and the source still counts when it dies. Temporaries count too, which is why the
// releasing test resets the counter after its setup and asks for at least as many destructions as
// parts.
struct Counted {
  std::int64_t N = 0;
  ~Counted() { ++destroyed; }
};
// A plain list beside a map inside an optional, so one value has two containers to take apart and
// one of them may be absent.
struct Bag {
  std::vector<Counted> Items;
  std::optional<std::map<std::string, Counted>> ByName;
};

}  // namespace steps

// The tables stand outside namespace steps because a specialization must be declared in a
// namespace that encloses its template, and before the first use that would instantiate it.
template <>
inline constexpr auto json::fields<steps::Site> = json::field_list(
    json::field("name", &steps::Site::Name), json::field("slot", &steps::Site::Slot),
    json::field("tags", &steps::Site::Tags));
template <>
inline constexpr auto json::fields<steps::Counted> =
    json::field_list(json::field("n", &steps::Counted::N));
template <>
inline constexpr auto json::fields<steps::Bag> = json::field_list(
    json::field("items", &steps::Bag::Items), json::field("by_name", &steps::Bag::ByName));

namespace {

namespace asio = boost::asio;
using transcoding::Doc;
using transcoding::Generator;
using transcoding::Item;
using transcoding::Leaf;
using transcoding::shown;

// Bytes per step. The small sizes cut inside tokens, while 1000 exceeds each hand-written
// document, so finishing in the first step is covered too.
constexpr std::size_t kStepSizes[] = {1, 2, 3, 5, 8, 13, 64, 1000};

// Runs work to its end; how many steps it took.
template <class Work>
int run_steps(Work& work) {
  // Starts at 1 because the step that returns true does not enter the loop: false, false, true
  // counts as 3.
  int n = 1;
  while (!work.step()) ++n;
  return n;
}

// The documents of the tests below: hand-written ones for what steps may cut (escapes, UTF-8,
// numbers, raw values, white space, errors at every place), then generated ones.
const std::vector<std::string>& written_documents() {
  // Static, so each call returns the same vector. The encoding test relies on this when it takes
  // begin() and end() from two separate calls.
  static const std::vector<std::string> docs = {
      R"({"id":"a","size":12345678901,"ratio":-1.5e-7,"names":["x","y"],"main":{"name":"m"}})",
      R"(  { "id" : "\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t" , "env" : { "b" : "1" , "a" : "2" } }  )",
      "{\"id\":\"\xff\xfe bad \xc3\x28 utf-8\",\"kind\":\"\xe2\x82\"}",
      R"({"id":"lone \ud800 and \udc00 surrogates","status":"\ud83d"})",
      R"({"config":{ "z" : [ 1 , 2.50 , "s\u0041" ] , "a" : null },"meta":[ true,false ]})",
      R"({"list":[{"key":"k","tags":["t"],"leaf":{"count":-0},"values":[1, {"x" : 2}]}]})",
      R"({"by_name":{"k":{"key":"v","attrs":{"b":1,"a":[]}}},"leaves":{"x":{"on":true}}})",
      R"({"id":"a","id":"b","ID":"c"})",
      R"({"size":"not a number"})",
      R"({"port":70000})",
      R"({"names":[1]})",
      R"({"id":"a"} x)",
      R"({"id":"a"}{})",
      R"({"id":"a",})",
      R"({"id":"unterminated)",
      R"({"id":)",
      R"([{"id":"a"},{"id":"b"}])",
      "null",
      "",
      "   ",
      "1e400",
      "{\"id\":\"a\"}\n\t ",
  };
  return docs;
}

std::vector<std::string> generated_documents(std::uint32_t seed, int n) {
  Generator generator(seed);
  std::vector<std::string> docs;
  for (int i = 0; i < n; ++i) docs.push_back(generator.document<Doc>());
  return docs;
}

// The decode done at once is the reference for each step size. The records have no comparison of
// their own, so equal values are shown by equal encoded text.
template <class T>
void expect_same_decode(std::string_view doc) {
  T whole{};
  std::size_t whole_offset = 0;
  const platform::Error whole_error = json::decode_into(doc, whole, &whole_offset);
  for (std::size_t step : kStepSizes) {
    T value{};
    // The decoder writes into value through the slot, so value is declared first and outlives it.
    json::detail::SteppedDecode decode(doc, json::detail::slot_for(value), step);
    const int n = run_steps(decode);
    if (whole_error) {
      EXPECT_EQ(decode.error().message(), whole_error.message())
          << "step " << step << "\n  document: " << shown(doc);
      EXPECT_EQ(decode.error_offset(), whole_offset) << "step " << step;
    } else {
      // ASSERT leaves this helper but not the test that called it, which goes on with its next
      // document.
      ASSERT_FALSE(decode.error())
          << decode.error().message() << "\n  step " << step << "\n  document: " << shown(doc);
      // Checked for valid texts alone, since an error may end the work before the text is read
      // through. "null" has 4 bytes, so step 3 must take at least two steps, while step 5 is not
      // checked.
      if (doc.size() > step) {
        EXPECT_GT(n, 1) << "a long text in one step";
      }
      EXPECT_EQ(json::encode(value), json::encode(whole))
          << "step " << step << "\n  document: " << shown(doc);
    }
  }
}

// The same texts are read as three types, so a text that is valid for one serves as an error case
// for another: a list of records suits the vector and is refused for a single Doc.
TEST(JsonSteps, DecodingGivesWhatDecodeGives) {
  for (const std::string& doc : written_documents()) {
    expect_same_decode<Doc>(doc);
    expect_same_decode<std::vector<Doc>>(doc);
    expect_same_decode<json::Any>(doc);
  }
  for (const std::string& doc : generated_documents(5, 300)) expect_same_decode<Doc>(doc);
  // Decoding itself, as its users see it.
  auto decoded = json::Decoding<std::vector<Leaf>>(R"([{"name":"a"},{"count":2}])", 4);
  run_steps(decoded);
  auto leaves = std::move(decoded).result();
  ASSERT_TRUE(leaves);
  // Count and On are written even when not given, while an empty Name or Skew is left out, so
  // {"count":2} comes back with "on":false and no name.
  EXPECT_EQ(json::encode(*leaves), R"([{"name":"a","count":0,"on":false},{"count":2,"on":false}])");
}

template <class T>
void expect_same_transcode(std::string_view doc) {
  const auto whole = json::transcode<T>(doc);
  for (std::size_t step : kStepSizes) {
    json::Transcoding<T> pass(doc, step);
    run_steps(pass);
    const auto stepped = std::move(pass).result();
    // Once this holds, an empty whole means an empty stepped, so the skip below also keeps stepped
    // from being dereferenced without a value.
    ASSERT_EQ(stepped.has_value(), whole.has_value())
        << "step " << step << "\n  document: " << shown(doc);
    if (!whole) continue;
    EXPECT_EQ(stepped->text, whole->text) << "step " << step << "\n  document: " << shown(doc);
    EXPECT_EQ(stepped->hole_keys(), whole->hole_keys()) << "step " << step;
  }
}

TEST(JsonSteps, TranscodingGivesWhatTranscodeGives) {
  for (const std::string& doc : written_documents()) {
    expect_same_transcode<Doc>(doc);
    expect_same_transcode<std::vector<Doc>>(doc);
  }
  for (const std::string& doc : generated_documents(6, 300)) expect_same_transcode<Doc>(doc);
  // The second record has neither name nor slot, and the third gives its slot before the name that
  // keys it.
  expect_same_transcode<std::vector<steps::Site>>(
      R"([{"name":"a","slot":{"count":1},"tags":["x"]},{"tags":[]},{"slot":null,"name":"b"}])");
}

TEST(JsonSteps, EncodingGivesWhatEncodeGives) {
  int encoded = 0;
  auto docs = generated_documents(7, 300);
  docs.insert(docs.end(), written_documents().begin(), written_documents().end());
  for (const std::string& doc : docs) {
    // Doubling the document makes a longer text. What is no Doc falls out here: the empty document
    // becomes [,] and is skipped, while null becomes a list of two nulls.
    const auto value = json::decode<std::vector<Doc>>("[" + doc + "," + doc + "]");
    if (!value) continue;
    ++encoded;
    const std::string whole = json::encode(*value);
    for (std::size_t step : kStepSizes) {
      json::Encoding encoding(*value, step);
      const int n = run_steps(encoding);
      // The slack leaves room for a step that writes more than its size: with step 1000 a second
      // step is demanded above 2064 bytes, with step 1 above 66.
      if (whole.size() > 2 * step + 64) {
        EXPECT_GT(n, 1) << "a long text in one step";
      }
      EXPECT_EQ(std::move(encoding).result(), whole) << "step " << step;
    }
  }
  // Most generated documents are valid: a generator gone astray would check nothing.
  EXPECT_GT(encoded, 200);
}

TEST(JsonSteps, ReencodingAnyGivesWhatReencodeAnyGives) {
  std::vector<std::string> docs = written_documents();
  docs.push_back(R"({"b":{"d":1,"c":[{"f":1,"e":2}]},"a":"\u003c&\u003e","b":0})");
  docs.push_back(std::string(10001, '[') + std::string(10001, ']'));  // beyond the limit
  // Numbers beyond the range or precision of a double. Whatever the call at once does with them,
  // the steps must do too.
  docs.push_back(R"([1e400, 123456789012345678901234567890, -0.0, 1E+2])");
  for (const std::string& doc : docs) {
    const auto whole = json::reencode_any(doc);
    for (std::size_t step : kStepSizes) {
      json::ReencodingAny reencoding(doc, step);
      run_steps(reencoding);
      const auto stepped = std::move(reencoding).result();
      ASSERT_EQ(stepped.has_value(), whole.has_value()) << "step " << step << ": " << shown(doc);
      if (whole) {
        EXPECT_EQ(*stepped, *whole) << "step " << step << ": " << shown(doc);
      } else {
        EXPECT_EQ(stepped.error().message(), whole.error().message()) << "step " << step;
      }
    }
  }
}

TEST(JsonSteps, FillingHolesInStepsGivesWhatFillGives) {
  std::string doc = "[";
  for (int i = 0; i < 40; ++i) {
    if (i) doc += ',';
    doc += R"({"name":"site-)";
    doc += std::to_string(i);
    doc += R"(","tags":["t"]})";
  }
  doc += "]";
  const auto reply = json::transcode<std::vector<steps::Site>>(doc);
  ASSERT_TRUE(reply);
  // Writes the hole's index, "<0>" to "<39>", so a hole skipped, filled twice or filled out of
  // order changes the text.
  auto write = [](std::size_t i, std::string& out) {
    out += '<';
    out += std::to_string(i);
    out += '>';
  };
  const std::string whole = reply->fill(write);
  const std::vector<std::string_view> keys = reply->hole_keys();
  // No record in doc gives a slot, yet forty holes are expected: a missing member still leaves its
  // hole.
  ASSERT_EQ(keys.size(), 40u);
  EXPECT_EQ(keys.back(), "site-39");
  for (std::size_t step : kStepSizes) {
    // Carries the progress and the output from one fill_step call to the next, so each step size
    // needs a fresh one.
    json::Transcoded::Filling filling;
    int n = 1;
    while (!reply->fill_step(filling, write, step)) ++n;
    EXPECT_EQ(filling.out, whole) << "step " << step;
    if (whole.size() > step) {
      EXPECT_GT(n, 1);
    }
    std::vector<std::string_view> stepped_keys;
    std::size_t from = 0;
    while (!reply->hole_keys_step(
        from, [&](std::string_view k) { stepped_keys.push_back(k); }, step)) {
    }
    EXPECT_EQ(stepped_keys, keys) << "step " << step;
  }
}

TEST(JsonSteps, ReleasingFreesAtMostAStepOfPartsAtATime) {
  // Not a multiple of the step, so ten parts are left over after three full steps.
  const std::size_t n = 3 * json::kPartsPerStep + 10;
  struct Case {
    const char* what;
    std::size_t items, entries;
  };
  const Case cases[] = {
      {"a long list", n, 0},
      {"a long map", 0, n},
      {"both", n, n},
      {"small", 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    steps::Bag bag;
    bag.Items.resize(c.items);
    if (c.entries) bag.ByName.emplace();
    for (std::size_t i = 0; i < c.entries; ++i)
      bag.ByName->emplace(std::to_string(i), steps::Counted{});
    // Reset after the setup, because each emplace above also destroyed the temporary it was given.
    steps::destroyed = 0;
    const int made = static_cast<int>(c.items + c.entries);
    {
      json::Releasing releasing(std::move(bag));
      // Read after the construction, so that whatever moving the bag destroyed is not charged to
      // the first step.
      int before = steps::destroyed;
      int n_steps = 1;
      while (!releasing.step()) {
        EXPECT_LE(steps::destroyed - before, static_cast<int>(json::kPartsPerStep));
        before = steps::destroyed;
        ++n_steps;
      }
      // With more than 20 parts a step, the long list gives (3k + 10) / k = 3 and both containers
      // together give 6. The two extra steps allowed cover the remainder and the passage from one
      // container to the next.
      const int least = made / static_cast<int>(json::kPartsPerStep);
      EXPECT_GE(n_steps, least);
      EXPECT_LE(n_steps, least + 2);
      // Checked while releasing is still alive, so parts freed by its own destructor would not
      // help.
      EXPECT_GE(steps::destroyed, made);
    }
  }
}

TEST(JsonSteps, ALongDecodeLetsATimerRunBeforeItEnds) {
  std::string doc = "[";
  for (int i = 0; doc.size() < 4 * json::kStepBytes; ++i) {
    if (i) doc += ',';
    doc += R"({"name":"leaf-)";
    doc += std::to_string(i);
    doc += R"(","count":7})";
  }
  doc += "]";
  const std::string small = R"([{"name":"one"}])";
  struct Case {
    const std::string& doc;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {doc, {"timer", "decoded"}},
      {small, {"decoded", "timer"}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    std::vector<std::string> order;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // This expiry has long passed, but the handler still runs from the io_context and not
          // inside async_wait. It therefore gets its turn when the coroutine gives way: during a
          // long decode, or after a short one.
          asio::steady_timer timer(io, asio::steady_timer::time_point::min());
          timer.async_wait([&](boost::system::error_code) { order.push_back("timer"); });
          auto leaves = co_await json::decode_in_turns<std::vector<Leaf>>(c.doc);
          EXPECT_TRUE(leaves);
          order.push_back("decoded");
          // Keeps timer alive until it has fired. Destroying it earlier could cancel the first
          // wait, whose handler ignores the error code and would note "timer" all the same.
          co_await timer.async_wait(asio::use_awaitable);
        },
        asio::detached);
    // Returns when no work is left, so the locals captured by reference outlive the coroutine.
    // Both entries of order are added on this thread, without a lock.
    io.run();
    EXPECT_EQ(order, c.order) << c.doc.size() << " bytes";
  }
}

}  // namespace
