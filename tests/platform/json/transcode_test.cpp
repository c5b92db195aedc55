// The one-pass transcoder against the record path (decode, then encode): for every document
// it takes, the same text; it declines what decode refuses and members given twice, and
// takes everything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "platform/json/transcode.h"
#include "tests/platform/json/generator.h"
#include "tests/platform/json/transcode_records.h"

namespace json = platform::json;

namespace {

using transcoding::Doc;
using transcoding::Generator;
using transcoding::Item;
using transcoding::Leaf;
using transcoding::Twins;

using transcoding::shown;

// What one document did on both paths, kept apart so that callers can judge a decline: the
// hand-written cases expect it or forbid it, the generated ones weigh it against decoded.
struct Outcome {
  bool decoded;
  bool taken;
  bool agreed;  // no check failed
};

// Runs both paths over doc and checks that a transcoded text is the record path's text, with
// no hole marks and no other control bytes.
template <class T>
Outcome compare(std::string_view doc) {
  const auto decoded = json::decode<T>(doc);
  const auto taken = json::transcode<T>(doc);
  // agreed starts true and is cleared by a failed check. The casts are needed because braces do
  // not accept an explicit conversion to bool.
  Outcome o{static_cast<bool>(decoded), taken.has_value(), true};
  // A decline is no disagreement, so this returns with agreed still true; whether the document
  // should have been taken is left to the caller.
  if (!taken) return o;
  // A text made from a document that decode refuses is wrong whatever it says, and there is no
  // record to encode for comparison.
  if (!decoded) {
    ADD_FAILURE() << "transcoded what decode refuses (" << decoded.error().message()
                  << ")\n  document: " << shown(doc);
    o.agreed = false;
    return o;
  }
  const std::string expected = json::encode(*decoded);
  if (taken->text != expected) {
    ADD_FAILURE() << "texts differ\n  document: " << shown(doc)
                  << "\ntranscoded: " << shown(taken->text) << "\n   encoded: " << shown(expected);
    o.agreed = false;
  }
  const bool control = std::any_of(taken->text.begin(), taken->text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  // The records compared here have no Hole members, so the text must be finished as it stands: no
  // key kept, no place to fill, and no raw byte below 0x20, since JSON strings hold those escaped.
  if (control || !taken->keys.empty() || !taken->hole_keys().empty()) {
    ADD_FAILURE() << "control bytes or holes in " << shown(taken->text)
                  << "\n  document: " << shown(doc);
    o.agreed = false;
  }
  return o;
}

// One row of the tables below. The name goes into the trace, which tells rows apart when one
// fails.
struct Case {
  std::string name;
  std::string json;
  bool take;  // whether the transcoder must take it (else it must decline)
};

template <class T>
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // compare reports differing texts by itself, so a row marked true checks two things: that the
    // document is taken, and that its text is the record path's.
    const Outcome o = compare<T>(c.json);
    EXPECT_EQ(o.taken, c.take) << (c.take ? "declined: " : "took: ") << shown(c.json);
  }
}

// Every member of Doc, in table order.
const std::string kFullDoc =
    R"({"id":"s1","active":true,"size":-42,"port":8080,"ratio":0.5,"scale":2,"limit":10,)"
    R"("strict":false,"note":"n","weight":1.5,"hosts":["a","b"],)"
    R"("items":[{"key":"k1","label":"L","tags":["t"],"flags":{"y":true,"x":false},)"
    R"("leaf":{"name":"l","count":1,"on":true,"skew":0.25},"extra":{"count":2},"rank":-3,)"
    R"("serial":18446744073709551615,"values":[1, "v", null],"attrs":{"b":null,"a":[ ]},)"
    R"("hint":{ "h" : 1 }}],)"
    R"("labels":{"b":"2","a":"1"},"names":["n1"],"list":[{"key":"k2"}],"switches":{"on":true},)"
    R"("env":{"HOME":"/root"},"by_name":{"z":{"key":"z"},"a":{"key":"a"}},)"
    R"("leaves":{"x":{"count":3}},"main":{"name":"m","count":5,"on":true},"backup":{"name":"b"},)"
    R"("spare":{"key":"s"},"config":{"a": [1, 2]},"meta":"m","kind":"web","status":"up",)"
    R"("owner":{"name":"o"}})";

// The same members the other way round, nested records too.
const std::string kReversedDoc =
    R"({"owner":{"name":"o"},"status":"up","kind":"web","meta":"m","config":{"a": [1, 2]},)"
    R"("spare":{"key":"s"},"backup":{"name":"b"},"main":{"on":true,"count":5,"name":"m"},)"
    R"("leaves":{"x":{"count":3}},"by_name":{"z":{"key":"z"},"a":{"key":"a"}},)"
    R"("env":{"HOME":"/root"},"switches":{"on":true},"list":[{"key":"k2"}],"names":["n1"],)"
    R"("labels":{"b":"2","a":"1"},)"
    R"("items":[{"hint":{ "h" : 1 },"attrs":{"b":null,"a":[ ]},"values":[1, "v", null],)"
    R"("serial":18446744073709551615,"rank":-3,"extra":{"count":2},)"
    R"("leaf":{"skew":0.25,"on":true,"count":1,"name":"l"},"flags":{"y":true,"x":false},)"
    R"("tags":["t"],"label":"L","key":"k1"}],)"
    R"("hosts":["a","b"],"weight":1.5,"note":"n","strict":false,"limit":10,"scale":2,)"
    R"("ratio":0.5,"port":8080,"size":-42,"active":true,"id":"s1"})";

// Encode writes in table order, so the transcoder has to reorder what arrives otherwise and add
// what is missing. {"size":1,"active":true,"port":3} must come out as id, active, size, port and
// so on, with an empty id that the document never gave.
TEST(JsonTranscode, PutsMembersInTableOrder) {
  // Values under unknown keys are dropped but must still be well-formed JSON. 1e400 is fine under
  // "x" though it is refused for ratio. A key counts as known only in its own record: "key"
  // belongs to Item, so inside main it is skipped like any other unknown one.
  expect_cases<Doc>({
      {"empty object", "{}", true},
      {"every member in table order", kFullDoc, true},
      {"every member reversed", kReversedDoc, true},
      {"first member missing", R"({"active":true,"size":1,"main":{"count":2}})", true},
      {"middle members missing", R"({"id":"a","size":3,"status":"s","owner":{}})", true},
      {"last members missing", R"({"id":"a","active":true,"size":1,"port":2,"ratio":0.5})", true},
      {"only the last member", R"({"owner":{"name":"o"}})", true},
      {"shuffled",
       R"({"status":"up","id":"a","main":{"on":true,"name":"m"},"size":7,"config":[1],)"
       R"("active":true})",
       true},
      {"an earlier member left out after a later one", R"({"size":1,"active":false,"id":"x"})",
       true},
      {"an earlier member written after a later one", R"({"size":1,"active":true,"port":3})", true},
      {"reordered records in a list and a map",
       R"({"items":[{"leaf":{"on":true,"name":"x"},"key":"k"},{"rank":1,"key":"j"}],)"
       R"("by_name":{"b":{"serial":2,"key":"b"},"a":{"tags":["x"],"key":"a"}}})",
       true},
      {"unknown keys with nested values",
       R"({"x_a":{"id":"no","list":[1,{"b":null}]},"id":"a","x_b":[[],{}],"size":2,)"
       R"("x_c":"<s>","x_d":null})",
       true},
      {"unknown key at the end", R"({"id":"a","x":{"y":[1,2,{"z":"w"}]}})", true},
      {"unknown key with a value of any type", R"({"x":1e400,"y":-0,"z":{"a":"1","a":2}})", true},
      {"members of other records are unknown here",
       R"({"main":{"id":"x","key":"k","count":1},"items":[{"id":"i","name":"n"}]})", true},
      {"white space everywhere",
       " \n{ \"id\" :\t\"a\" ,\r\n \"names\" : [ \"x\" , null ] , \"main\" : { } ,"
       " \"by_name\" : { \"b\" : { } , \"a\" : { \"key\" : \"k\" } } } \n",
       true},
  });
}

// null is accepted for each type of member here, numbers and records included, where another value
// of the wrong type is refused, such as "1" for size or [] for main.
TEST(JsonTranscode, NullLeavesMembersEmpty) {
  // null cannot simply be copied through or dropped: "size":null must give a zero size, because
  // that member is written in any case, while "active":null must leave no trace. The rows repeat
  // this for list elements, map values and nested records, where a null stands in a different
  // place.
  expect_cases<Doc>({
      {"null for every member",
       R"({"id":null,"active":null,"size":null,"port":null,"ratio":null,"scale":null,)"
       R"("limit":null,"strict":null,"note":null,"weight":null,"hosts":null,"items":null,)"
       R"("labels":null,"names":null,"list":null,"switches":null,"env":null,"by_name":null,)"
       R"("leaves":null,"main":null,"backup":null,"spare":null,"config":null,"meta":null,)"
       R"("kind":null,"status":null,"owner":null})",
       true},
      {"null for the records that are always written", R"({"owner":null,"main":null})", true},
      {"null elements in lists",
       R"({"names":[null,"a",null],"items":[null,{"key":"k"},null],"list":[null],)"
       R"("hosts":[null]})",
       true},
      {"null map values",
       R"({"switches":{"a":null,"b":true},"env":{"x":null},"by_name":{"n":null},)"
       R"("labels":{"k":null},"leaves":{"l":null}})",
       true},
      {"null for every member of nested records",
       R"({"items":[{"key":null,"label":null,"tags":null,"flags":null,"leaf":null,)"
       R"("extra":null,"rank":null,"serial":null,"values":null,"attrs":null,"hint":null}],)"
       R"("main":{"name":null,"count":null,"on":null,"skew":null}})",
       true},
      {"null raw values inside lists and maps",
       R"({"spare":{"values":[null,1,null],"attrs":{"b":null,"a":null}}})", true},
  });
}

// Being empty depends on the member's type. false empties a plain bool such as active, yet strict
// is an optional and holds that false, so it is written. The same goes for an empty string in kind
// against one in note.
TEST(JsonTranscode, LeavesOutEmptyMembers) {
  // Emptiness follows from the value read, not from its spelling. 1e-400 is below the smallest
  // double and 1e-50 below the smallest float, so both read as zero and their members go.
  // {"a":"","a":""} still leaves one entry in the map, so env stays.
  expect_cases<Doc>({
      {"empty members",
       R"({"active":false,"port":0,"scale":0,"strict":null,"note":null,"hosts":null,)"
       R"("list":[],"env":{},"leaves":null,"spare":null,"meta":null,"kind":""})",
       true},
      {"non-empty members",
       R"({"active":true,"port":1,"scale":-1.5,"strict":false,"note":"","hosts":["h"],)"
       R"("list":[{}],"env":{"a":""},"leaves":{"a":{}},"spare":{},"meta":"","kind":"k"})",
       true},
      {"empty list in an optional", R"({"hosts":[]})", true},
      {"list of nulls in an optional", R"({"hosts":[null]})", true},
      {"empty map in an optional", R"({"leaves":{}})", true},
      {"map left empty by equal keys is not empty", R"({"env":{"a":"","a":""}})", true},
      {"negative zero", R"({"scale":-0,"port":0,"main":{"skew":-0.0}})", true},
      {"numbers that read as zero", R"({"scale":1e-400,"main":{"skew":1e-50}})", true},
      {"records are never left out", R"({"owner":{},"spare":{"leaf":null}})", true},
      {"empty members of nested records",
       R"({"items":[{"label":null,"flags":{},"extra":null,"rank":0,"values":[],"hint":null}]})",
       true},
      {"non-empty members of nested records",
       R"({"items":[{"label":"","flags":{"a":false},"extra":{},"rank":-1,"values":[null],)"
       R"("hint":"x"}]})",
       true},
      {"empty members after later ones",
       R"({"kind":"k","meta":null,"port":0,"active":false,"items":[{"rank":0,"key":"k"}]})", true},
  });
}

// Twenty keys out of order, some given twice.
std::string many_keys() {
  // Twenty entries for 17 different keys, as t, e and a come twice. "A" is a key of its own and
  // sorts before the small letters.
  std::string doc = R"({"switches":{)";
  const char* keys[] = {"t", "e", "a", "q", "b", "r", "m", "c", "a", "s",
                        "d", "o", "e", "n", "f", "g", "h", "t", "i", "A"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    if (i) doc += ',';
    // false falls on indices divisible by 3. The two t's (0 and 17) get false and true, the two
    // e's (1 and 12) true and false, so keeping the earlier of equal keys would show. The leading
    // std::string makes the + join texts instead of adding to a pointer, and the conditional needs
    // its parentheses because + binds tighter.
    doc += std::string("\"") + keys[i] + "\":" + (i % 3 ? "true" : "false");
  }
  return doc + "}}";
}

// The record path holds maps in a std::map, which sorts its keys and keeps one entry for equal
// ones. {"b":"1","a":"2","b":"3","a":"4"} must therefore come out as {"a":"4","b":"3"}, although
// the entries arrive in another order and the later value wins.
TEST(JsonTranscode, SortsMapsByKey) {
  expect_cases<Doc>({
      {"unsorted keys",
       R"({"switches":{"c":true,"a":false,"b":true},"env":{"z":"1","Z":"2","a":"3"}})", true},
      {"sorted keys", R"({"switches":{"a":true,"b":false},"env":{"A":"1","a":"2"}})", true},
      {"equal keys, the later wins",
       R"({"switches":{"a":true,"a":false},"env":{"b":"1","a":"2","b":"3","a":"4"}})", true},
      {"equal keys at the end of a sorted map", R"({"env":{"a":"1","b":"2","b":"3"}})", true},
      {"keys equal once unescaped", R"({"env":{"a":"1","\u0061":"2"}})", true},
      {"keys equal once invalid bytes are U+FFFD", "{\"env\":{\"\xff\":\"1\",\"\xfe\":\"2\"}}",
       true},
      {"bytes compared unsigned", R"({"env":{"\u00e9":"1","z":"2","\u007f":"3","":"4"}})", true},
      {"keys that are escaped when written", R"({"env":{"<a>":"&","\n":"x","\u2028":"y"}})", true},
      {"nested maps sorted inside a sorted map",
       R"({"by_name":{"b":{"flags":{"y":true,"x":true}},"a":{"flags":{"d":false,"c":true,)"
       R"("d":true}}}})",
       true},
      {"empty maps", R"({"switches":{},"env":{},"by_name":{},"labels":{},"leaves":{}})", true},
      {"many keys", many_keys(), true},
      {"a later null value replaces an earlier one",
       R"({"by_name":{"a":{"key":"x"},"a":null},"env":{"a":"x","a":null}})", true},
      {"a later record value replaces an earlier one",
       R"({"by_name":{"a":{"key":"x","tags":["t"]},"a":{"rank":2}},"leaves":{"b":{"on":true},)"
       R"("a":{},"b":{"count":1}}})",
       true},
      {"raw values in a map", R"({"items":[{"attrs":{"z":[ 1 ],"y":{"b":1,"a":2},"z":null}}]})",
       true},
  });
}

// A raw value is passed on as text, without its white space. Its numbers are not converted, so
// 1E+2 keeps its spelling and even 1e400 is allowed, which a double member would refuse.
TEST(JsonTranscode, KeepsRawValuesCompact) {
  expect_cases<Doc>({
      {"white space", R"({"config": { "b" : [ 1 , 2.50 , true ] , "a" : null } })", true},
      {"escapes", R"({"config":["\u003c","<>&","\/","\u00e9","\ud83d\ude00","\u2028","\t"]})",
       true},
      {"number literals kept",
       R"({"config":[-0,1.0,1E+2,1e400,123456789012345678901234567890,-0.0e-0]})", true},
      {"nested objects with equal keys", R"({"config":{"b":{"a":1,"a":2},"a":[{}]}})", true},
      {"null at the top", R"({"config":null,"meta":null})", true},
      {"nulls inside", R"({"config":[null],"meta":{"a":null}})", true},
      {"scalars", R"({"config":"s","meta":false})", true},
      {"zero and empty string are not empty", R"({"config":0,"meta":""})", true},
      {"empty containers", R"({"config":[],"meta":{}})", true},
      {"invalid UTF-8 and separators", "{\"config\":[\"\xff\",\"\xe2\x80\xa8\",{\"\xc3\":1}]}",
       true},
      {"escapes in keys", R"({"config":{"k\u00e9":["\/x<","\u0041"]},"meta":{"\/":{"\"":1}}})",
       true},
      {"after escaped keys and texts",
       R"({"\u0069d":"\u0041","n\u0061mes":["\n","\/"],"c\u006fnfig":["\u0041"],)"
       R"("m\u0065ta":{"\/":"\u00e9"}})",
       true},
      {"in lists and maps after escaped texts",
       R"({"items":[{"key":"\u006b","values":["\u0041",{"\/":1}, "\t"],)"
       R"("attrs":{"\u0062":"\/","a":[ "\u00e9" ]},"hint":"\u2028"}],"config":"\ud83d\ude00"})",
       true},
  });
}

TEST(JsonTranscode, MatchesKeysAsTheRecordPathDoes) {
  expect_cases<Doc>({
      {"upper-case keys", R"({"ID":"a","Size":1,"MAIN":{"NAME":"n","Count":2}})", true},
      {"Kelvin sign for k", R"({"\u212aind":"x","items":[{"\u212aey":"k"}]})", true},
      {"Kelvin sign as UTF-8", "{\"\xe2\x84\xaaind\":\"x\",\"bac\xe2\x84\xaaup\":{}}", true},
      {"long s for s", R"({"\u017ftatus":"s","\u017fize":3,"\u017fWITCHE\u017f":{"a":true}})",
       true},
      {"long s as UTF-8", "{\"\xc5\xbftatus\":\"s\"}", true},
      {"escaped letters are the exact key", R"({"\u0069d":"a","n\u0061mes":["x"]})", true},
      {"keys that only look alike",
       R"({"id ":"a","i d":"b","idd":"c","\u0130d":"d","i\u0307d":"e","\u212aid":"f"})", true},
      {"case variants in nested records",
       R"({"Items":[{"KEY":"k","Leaf":{"ON":true}}],"BY_NAME":{"A":{"Key":"a"}}})", true},
  });
}

// Values are written from what was read and not copied from the document: an int64 has no negative
// zero, so "size":-0 must become 0, and 2.50 must come out as the double 2.5 does.
TEST(JsonTranscode, WritesStringsAndNumbersAsTheRecordPathDoes) {
  // The numbers sit at the edges of their types: 4294967295 is the largest uint32, 5e-324 the
  // smallest positive double, and 3.4028234663852886e38 the largest float. 16777217 is 2^24 + 1,
  // which a float cannot hold, so it reads as 16777216; a transcoder that went through double
  // alone would write a different number.
  expect_cases<Doc>({
      {"escapes", R"({"id":"\"\\\/\b\f\n\r\t","status":"\u0000\u001f\u007f","kind":"<>&\u003c"})",
       true},
      {"line and paragraph separators",
       "{\"id\":\"\xe2\x80\xa8\xe2\x80\xa9\",\"status\":\"\\u2028\\u2029\"}", true},
      {"invalid UTF-8",
       "{\"id\":\"\xff\",\"status\":\"a\xc3\",\"kind\":\"\xed\xa0\x80\","
       "\"names\":[\"\xf4\x90\x80\x80\",\"\xc0\xaf\"]}",
       true},
      {"surrogate pairs and U+FFFD", "{\"id\":\"\\ud83d\\ude00\",\"status\":\"\xef\xbf\xbd\"}",
       true},
      {"negative zero",
       R"({"size":-0,"ratio":-0,"scale":-0,"weight":-0,"limit":-0,"main":{"count":-0,"skew":-0}})",
       true},
      {"fractions and exponents for floats", R"({"ratio":1.0,"weight":2.50,"scale":1E2})", true},
      {"large and small exponents",
       R"({"ratio":1e21,"scale":1e20,"weight":1e-7,"main":{"skew":1e21},"backup":{"skew":1e-7}})",
       true},
      {"integers at their limits",
       R"({"size":9223372036854775807,"port":4294967295,"limit":-9223372036854775808,)"
       R"("items":[{"rank":-2147483648,"serial":18446744073709551615},{"rank":2147483647}]})",
       true},
      {"long mantissas",
       R"({"ratio":123456789012345678901234567890,"weight":0.1000000000000000055511151231257827,)"
       R"("main":{"skew":16777217}})",
       true},
      {"extreme doubles", R"({"ratio":5e-324,"weight":1.7976931348623157e308,"scale":1e-400})",
       true},
      {"largest float", R"({"main":{"skew":3.4028234663852886e38}})", true},
  });
}

// Decode accepts these documents, but the transcoder leaves them to the record path. compare
// counts that as agreement, so the false in each row is what makes the decline an expectation.
TEST(JsonTranscode, DeclinesMembersGivenTwice) {
  expect_cases<Doc>({
      {"member twice", R"({"id":"a","id":"b"})", false},
      {"case variant, then the exact key", R"({"ID":"a","id":"b"})", false},
      {"exact key, then a case variant", R"({"size":1,"SIZE":2})", false},
      {"two case variants", R"({"Id":"a","iD":"b"})", false},
      {"exact key, then the Kelvin sign", R"({"kind":"a","\u212aind":"b"})", false},
      {"long s, then the exact key", R"({"\u017ftatus":"a","status":"b"})", false},
      {"exact key, then the same key escaped", R"({"id":"a","\u0069d":"b"})", false},
      {"record twice", R"({"main":{"name":"a"},"main":{"count":1}})", false},
      {"map twice", R"({"env":{"a":"1"},"env":{"b":"2"}})", false},
      {"list twice", R"({"names":["a"],"names":["b"]})", false},
      {"twice in a list element", R"({"items":[{"key":"a"},{"key":"b","KEY":"c"}]})", false},
      {"twice in a map value", R"({"by_name":{"a":{"rank":1,"rank":2}}})", false},
      {"twice with a member between", R"({"id":"a","size":1,"id":"b"})", false},
      {"null, then a value", R"({"note":null,"note":"x"})", false},
      {"empty member twice", R"({"active":false,"active":true})", false},
      {"unknown key twice", R"({"x":1,"x":2,"id":"a"})", true},
      {"equal keys in a raw value", R"({"config":{"a":1,"a":2}})", true},
  });
}

// Taking any of these would put a text in place of the error that decode reports, so each row has
// to be declined.
TEST(JsonTranscode, DeclinesWhatDecodeRefuses) {
  // An integer member goes by the spelling as well as the value: 1.0, -0.0 and 1e2 are refused for
  // size, although -0 is accepted in another test. 4294967296 and 2147483648 are one past the
  // largest uint32 and int32. The last row shows that a member which might be left out still has
  // its type checked.
  expect_cases<Doc>({
      {"number for a string", R"({"id":1})", false},
      {"boolean for a string", R"({"id":true})", false},
      {"string for a boolean", R"({"active":"true"})", false},
      {"fraction for an integer", R"({"size":1.5})", false},
      {"zero fraction for an integer", R"({"size":1.0})", false},
      {"negative zero fraction for an integer", R"({"size":-0.0})", false},
      {"exponent for an integer", R"({"size":1e2})", false},
      {"string for an integer", R"({"size":"1"})", false},
      {"integer beyond int64", R"({"size":9223372036854775808})", false},
      {"negative for an unsigned", R"({"port":-1})", false},
      {"integer beyond uint32", R"({"port":4294967296})", false},
      {"integer beyond int32", R"({"items":[{"rank":2147483648}]})", false},
      {"string for a double", R"({"ratio":"1"})", false},
      {"double out of range", R"({"ratio":1e400})", false},
      {"float out of range", R"({"main":{"skew":3.5e38}})", false},
      {"string for a list", R"({"names":"a"})", false},
      {"object for a list", R"({"names":{}})", false},
      {"number in a list of strings", R"({"names":["a",1]})", false},
      {"array for a map", R"({"switches":[]})", false},
      {"string in a map of booleans", R"({"switches":{"a":"yes"}})", false},
      {"number in a map of strings", R"({"env":{"a":1}})", false},
      {"array for a record", R"({"main":[]})", false},
      {"string for a record", R"({"main":"m"})", false},
      {"number for an optional record", R"({"backup":1})", false},
      {"object for an optional list", R"({"items":{}})", false},
      {"number in a list of records", R"({"items":[1]})", false},
      {"array for a record in a map", R"({"by_name":{"a":[]}})", false},
      {"string for an optional integer", R"({"limit":"1"})", false},
      {"deep in a nested record", R"({"items":[{"leaf":{"count":"1"}}]})", false},
      {"type error, then a valid member", R"({"id":1,"size":2})", false},
      {"type error, then a syntax error", R"({"id":1,})", false},
      {"type error in an omitted member", R"({"active":0})", false},
  });
  // In "trailing garbage" or "second value" the error comes after a complete object, when the
  // whole reply may already be written, so a text counts only once the document has been read to
  // its end. Values under unknown keys are checked too: [1 2] is refused even though it would be
  // dropped.
  expect_cases<Doc>({
      {"empty text", "", false},
      {"white space only", " \n", false},
      {"open object", "{", false},
      {"missing value", R"({"id":})", false},
      {"trailing comma", R"({"id":"a",})", false},
      {"missing colon", R"({"id" "a"})", false},
      {"trailing garbage", R"({"id":"a"} x)", false},
      {"second value", R"({"id":"a"}{})", false},
      {"extra bracket", R"({"id":"a"}])", false},
      {"unterminated string", R"({"id":"a)", false},
      {"leading zero", R"({"config":01})", false},
      {"trailing comma in a raw value", R"({"config":[1,]})", false},
      {"fraction without digits", R"({"config":1.})", false},
      {"leading plus", R"({"config":+1})", false},
      {"bad escape", R"({"id":"\x"})", false},
      {"control byte in a string", "{\"id\":\"a\x01\"}", false},
      {"single quotes", R"({'id':"a"})", false},
      {"NaN", R"({"ratio":NaN})", false},
      {"comment", R"({"id":"a"} // c)", false},
      {"truncated literal", "nul", false},
      {"syntax error in an unknown value", R"({"x":[1 2],"id":"a"})", false},
      {"syntax error after a sorted map", R"({"env":{"b":"1","a":"2"},})", false},
  });
}

// The type asked for decides what may stand at the top: [] is fine for a vector and refused for a
// record, {} the other way round.
TEST(JsonTranscode, TakesAnyTopLevelValueDecodeTakes) {
  // One record with a repeated member is enough to decline the whole list, even when the records
  // before it were fine.
  expect_cases<std::vector<Doc>>({
      {"empty list", " [ ] ", true},
      {"null", "null", true},
      {"records, nulls and reordered records",
       R"([{},null,{"id":"a","size":1},{"size":2,"id":"b","main":{"on":true,"count":1}}])", true},
      {"object", "{}", false},
      {"number in the list", "[1]", false},
      {"member twice in the second record", R"([{"id":"a"},{"id":"b","id":"c"}])", false},
      {"unclosed list", R"([{"id":"a"})", false},
  });
  // The last row is a JSON string that contains braces, quotes included, and not an empty object.
  expect_cases<Doc>({
      {"null", " null ", true},
      {"list", "[]", false},
      {"number", "1", false},
      {"string", R"("{}")", false},
  });
  expect_cases<Leaf>({
      {"null", "null", true},
      {"members", R"({"skew":0.5,"ON":true})", true},
  });
  // Sorting and the rule for equal keys hold at the top level too: the result has a, b and c in
  // this order, with b from its second appearance.
  expect_cases<std::map<std::string, Item>>({
      {"map of records", R"({"b":{},"a":null,"c":{"rank":1,"key":"c"},"b":{"key":"b"}})", true},
      {"null", "null", true},
      {"list", "[]", false},
  });
  expect_cases<std::vector<std::string>>({
      {"strings", R"(["a",null,"<"])", true},
      {"number", R"(["a",1])", false},
  });
  expect_cases<std::optional<Leaf>>({
      {"null", "null", true},
      {"record", R"({"count":1})", true},
  });
  // Raw accepts a value of any kind but exactly one, so "1 2" is refused at the second number.
  expect_cases<json::Raw>({
      {"null", "null", true},
      {"value", R"( { "b" : [ 1.0 , "<" ] , "a" : {} } )", true},
      {"second value", "1 2", false},
  });
  // The same text can be right for one type and wrong for another: 1.0 is declined here and taken
  // as a double on the next line.
  expect_cases<std::int64_t>({{"integer", "-0", true}, {"fraction", "1.0", false}});
  expect_cases<double>({{"fraction", "1.0", true}, {"null", "null", true}});
  expect_cases<std::string>({{"string", R"("\u2028<")", true}, {"null", "null", true}});
}

// Raw values nested as deep as the reader allows, and deeper.
TEST(JsonTranscode, TakesDeepValuesWithinTheNestingLimit) {
  // The surrounding object adds one level to the brackets, so 9000 means 9001 levels in all. The
  // brackets are balanced, which leaves the depth as the one reason to refuse.
  auto nested = [](std::size_t levels) {
    return R"({"config":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The two depths stay well away from the limit on either side, so the test does not depend on
  // whether the outer object is counted.
  expect_cases<Doc>({
      {"deep", nested(9000), true},
      {"too deep", nested(10500), false},
  });
}

// An exact key goes to its own member; any other spelling goes to the first entry that matches
// without regard to case, which is Lower for all forms of "id". Whether a member is given twice is
// judged after that choice.
TEST(JsonTranscode, TellsMembersApartByExactKeyFirst) {
  // {"iD":"a","ID":"b"} fills Lower and then Upper, so it is taken. {"Id":"a","id":"b"} fills
  // Lower twice and is declined. "K" has no exact entry and falls to "k", so {"K":1,"k":2} is a
  // repetition as well.
  expect_cases<Twins>({
      {"both exact", R"({"id":"a","ID":"b"})", true},
      {"both exact, reversed", R"({"ID":"b","id":"a"})", true},
      {"another spelling takes the first", R"({"Id":"a"})", true},
      {"another spelling, then the second exact", R"({"iD":"a","ID":"b"})", true},
      {"another spelling, then the first exact", R"({"Id":"a","id":"b"})", false},
      {"the second exact, then another spelling", R"({"ID":"a","Id":"b"})", true},
      {"Kelvin sign", R"({"\u212a":1,"id":"a"})", true},
      {"Kelvin sign and the exact key", R"({"k":1,"\u212a":2})", false},
      {"upper case and the exact key", R"({"K":1,"k":2})", false},
  });
}

// Lone surrogate escapes read as U+FFFD on the record path; whether the one pass takes them
// or leaves them to that path, it must not write anything else.
TEST(JsonTranscode, AgreesOnLoneSurrogates) {
  // The escapes cover a high half alone, a low half alone, and both places where such text can
  // land besides a plain member: a raw value and the key of a map.
  for (const char* doc : {R"({"id":"\ud800"})", R"({"id":"a\udc00b","status":"\ud83d"})",
                          R"({"config":["\udfff"]})", R"({"env":{"\ud800":"x"}})"}) {
    // The outcome is dropped on purpose: a decline passes, and compare itself reports a text that
    // differs.
    compare<Doc>(doc);
  }
}

// Runs both paths over documents made from one seed, which the failure messages name so that a
// failing run can be repeated.
template <class T>
void expect_agreement_on_generated(std::uint32_t seed, int documents) {
  Generator generator(seed);
  int compared = 0;
  for (int i = 0; i < documents; ++i) {
    const std::string doc = generator.document<T>();
    const Outcome o = compare<T>(doc);
    // compare has already printed the document.
    if (!o.agreed) return;  // one document is enough to look at
    // A decline is a failure only if decode accepted the document and the generator does not say
    // that this one may be declined, as with a repeated member. may_decline() is asked before the
    // next document is made, while it still concerns this one.
    if (o.decoded && !o.taken && !generator.may_decline()) {
      ADD_FAILURE() << "declined what decode takes (seed " << seed
                    << ")\n  document: " << shown(doc);
      return;
    }
    // Adds 1 when both paths produced a text, so refused and declined documents do not count. With
    // 800 documents more than 400 must get here.
    compared += o.decoded && o.taken;
  }
  // Most documents are meant to be valid: a generator gone astray would check nothing.
  EXPECT_GT(compared, documents / 2) << "seed " << seed;
}

// 2500 documents in five runs. Item and the map of Leaf get runs of their own, so their members
// also meet the transcoder at the top level and not just inside a Doc.
TEST(JsonTranscode, AgreesWithTheRecordPathOnGeneratedDocuments) {
  expect_agreement_on_generated<Doc>(1, 800);
  expect_agreement_on_generated<Doc>(2024, 400);
  // Each document here is a whole list of Docs, so fewer are made; more than 50 of the 100 must
  // still be compared.
  expect_agreement_on_generated<std::vector<Doc>>(7, 100);
  expect_agreement_on_generated<Item>(3, 800);
  expect_agreement_on_generated<std::map<std::string, Leaf>>(11, 400);
}

}  // namespace
