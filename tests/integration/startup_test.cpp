// Start-up of the built executable: the start line, each fatal start-up failure with its
// text and exit status, and the TLS material it accepts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/certs.h"
#include "tests/support/gateway.h"
#include "tests/support/polling.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using Env = std::map<std::string, std::optional<std::string>>;

// Upper bound for the start line to appear. It also covers the ping to the store, which has to
// succeed before that line is written.
constexpr auto kStartTimeout = 20s;
// The UTF-8 bytes of the single character U+2026. They count as three in size() and substr(),
// which matters where the start line is cut out of the output by length.
const std::string kEllipsis = "\xe2\x80\xa6";

// Gives each test its own Redis server and one listen address, and runs the real executable
// against them in a child process. Tests describe only what differs from base_env(): start()
// returns a process that is still running, for the cases that should come up, and run_to_exit()
// waits for the end, for the cases that should fail. Every start in a test shares listen_ unless
// the test overrides it, so a second gateway started while the first still runs competes for the
// same port.
class Startup : public ::testing::Test {
 protected:
  // An environment with nothing inherited that could change the outcome.
  Env base_env() const {
    // Each setting of the gateway that a test may change belongs in this list. A nullopt entry
    // stands for a variable that is absent, which is kept apart from one set to the empty string
    // because tests check both. A setting missing here would let the developer's or build
    // machine's own environment decide the result.
    Env env = {{"REDIS_HOST", redis_.address()},
               {"REDIS_SSL", std::nullopt},
               {"REDIS_DATABASE", std::nullopt},
               {"REDIS_USER", std::nullopt},
               {"REDIS_PASSWORD", std::nullopt},
               {"VANTORIX_URL", "http://127.0.0.1:1/"},
               {"VANTORIX_URL_CA", std::nullopt},
               {"VANTORIX_URL_KEY", std::nullopt},
               {"VANTORIX_URL_CERT", std::nullopt},
               {"ZENFA_LISTEN", listen_},
               {"ZENFA_HEADER_TIMEOUT", std::nullopt},
               {"ZENFA_IDLE_TIMEOUT", std::nullopt},
               {"ZENFA_DRAIN_TIMEOUT", std::nullopt},
               {"ZENFA_UPSTREAM_KEEPALIVE", std::nullopt},
               {"ZENFA_UPSTREAM_MAX_IDLE", std::nullopt},
               {"ZENFA_UPSTREAM_IDLE_TIMEOUT", std::nullopt},
               {"ZENFA_ADMIN_LISTEN", std::nullopt},
               {"ZENFA_LOG_FORMAT", std::nullopt},
               {"REDIS_SENTINELS", std::nullopt},
               {"REDIS_MASTER_NAME", std::nullopt},
               {"REDIS_SENTINEL_USER", std::nullopt},
               {"REDIS_SENTINEL_PASSWORD", std::nullopt},
               {"ZENFA_MAX_JSON_BODY", std::nullopt},
               {"ZENFA_MAX_FILTERED_REPLY", std::nullopt},
               {"ZENFA_THREADS", std::nullopt}};
    env["ZENFA_AUTH_CACHE"] = std::nullopt;
    return env;
  }
  // Lays the changes over base_env(), the change winning for a name in both. A change may itself
  // be nullopt, which is how a test takes away a value the base sets, as with ZENFA_LISTEN. It
  // returns without waiting for any output, so the caller must wait for the start line or for the
  // exit.
  std::unique_ptr<Process> start(const Env& changes) const {
    Env env = base_env();
    for (const auto& [k, v] : changes) env[k] = v;
    return std::make_unique<Process>(testing_support::gateway_binary(), std::vector<std::string>{},
                                     env);
  }
  // The expected text without the time prefix or the newline. Callers add "\n" when they need the
  // complete line to have arrived.
  std::string start_line() const {
    return "Vantorix Zenfa Server is running at " + listen_ + kEllipsis;
  }
  // Runs the gateway until it exits; returns its status and output.
  std::pair<int, std::string> run_to_exit(const Env& changes, std::chrono::seconds limit = 60s) {
    auto p = start(changes);
    auto status = p->wait(limit);
    // A non-fatal check, because the fatal ASSERT macros can only be used in functions that return
    // void. After a time-out the function carries on and returns -1, a status no test expects, so
    // the caller's own check fails as well.
    EXPECT_TRUE(status.has_value()) << "still running: " << p->output();
    return {status.value_or(-1), p->output()};
  }

  testing_support::RedisServer redis_;
  // Chosen once per fixture, so the address stays the same across all starts in one test and can
  // be compared with the text the gateway prints.
  std::string listen_ = "127.0.0.1:" + std::to_string(testing_support::free_port());
};

// Every line the gateway writes starts with the local date and time.
void expect_log_lines(const std::string& output) {
  // regex_match has to cover the whole output, so one stray line without the prefix fails the
  // check, as do empty output and a last line without its newline. Only the shape of the date is
  // checked, not its ranges.
  EXPECT_TRUE(
      std::regex_match(output, std::regex(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)+)")))
      << output;
}

TEST_F(Startup, WritesTheStartLineAndServes) {
  auto p = start({});
  // Waiting for the newline too means the line is complete when the output is read again below; a
  // half-written line would fail expect_log_lines().
  ASSERT_TRUE(p->wait_for_output(start_line() + "\n", kStartTimeout)) << p->output();
  EXPECT_TRUE(p->running());
  expect_log_lines(p->output());
}

// "text" and the empty value are the default format: today's plain lines.
TEST_F(Startup, TextLogFormatKeepsThePlainLines) {
  for (const char* format : {"text", ""}) {
    // The process belongs to the loop body, so it is destroyed before the next format starts a
    // gateway on the same listen_.
    auto p = start({{"ZENFA_LOG_FORMAT", format}});
    ASSERT_TRUE(p->wait_for_output(start_line() + "\n", kStartTimeout)) << p->output();
    EXPECT_TRUE(p->running());
    expect_log_lines(p->output());
  }
}

TEST_F(Startup, DefaultListenAddressIsEveryAddressOnPort8080) {
  auto p = start({{"ZENFA_LISTEN", std::nullopt}});
  EXPECT_TRUE(p->wait_for_output("Vantorix Zenfa Server is running at :8080" + kEllipsis + "\n",
                                 kStartTimeout))
      << p->output();
  // The first gateway is still alive here and uses the same port. That does not disturb the check,
  // because the start line is written before the listener is bound; for the same reason nothing is
  // asserted about this process still running.
  auto empty = start({{"ZENFA_LISTEN", ""}});
  EXPECT_TRUE(empty->wait_for_output("Vantorix Zenfa Server is running at :8080" + kEllipsis + "\n",
                                     kStartTimeout))
      << empty->output();
}

TEST_F(Startup, FatalFailuresEndWithTheirTextAndStatus) {
  testing_support::TempDir dir;
  auto ca = testing_support::make_ca("Test CA");
  auto leaf = testing_support::make_leaf(ca, "client", {"client.test"}, {});
  // Signed by the same CA as the client certificate but with a key of its own, so its key file is
  // well formed and fails only when it is compared with the certificate.
  auto other = testing_support::make_leaf(ca, "other", {"other.test"}, {});
  std::string cert = dir.write("client.pem", leaf.cert);
  std::string wrong_key = dir.write("other-key.pem", other.key);
  std::string key = dir.write("client-key.pem", leaf.key);
  // Never written, while its directory exists, so opening it fails with "no such file or
  // directory" for the file itself.
  std::string missing = dir.path() + "/missing.pem";

  // One failing start. The env member holds only the changes to base_env(), and line is compared
  // as a prefix, so a text ending in ": " accepts whatever reason follows it.
  struct Case {
    std::string name;
    Env env;
    int status;
    std::string line;  // the last line, without the time prefix
    bool start_line_first;
  };
  // Numeric settings are tried just outside their limits: 0 and 1025 for a range of 1 to 1024, and
  // 18446744073709551616, which is 2^64 and so one more than an unsigned 64-bit integer holds. Bad
  // settings end with status 1, except for the database number and the missing master name, which
  // end with 2 like a failed store connection.
  const std::vector<Case> cases = {
      {"malformed URL escape",
       {{"VANTORIX_URL", "%zz"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "VANTORIX_URL contains invalid URL value: %zz, parse \"%zz\": invalid URL escape \"%zz\"",
       false},
      {"CA bundle missing",
       {{"VANTORIX_URL_CA", missing}},
       1,
       "failed to read file " + missing + ": open " + missing + ": no such file or directory",
       false},
      {"key file missing",
       {{"VANTORIX_URL_KEY", missing}, {"VANTORIX_URL_CERT", cert}},
       1,
       "failed to read file " + missing + ": open " + missing + ": no such file or directory",
       false},
      {"certificate file missing",
       {{"VANTORIX_URL_KEY", key}, {"VANTORIX_URL_CERT", missing}},
       1,
       "failed to read file " + missing + ": open " + missing + ": no such file or directory",
       false},
      {"key of another certificate",
       {{"VANTORIX_URL_KEY", wrong_key}, {"VANTORIX_URL_CERT", cert}},
       1,
       "Invalid keypair, tls: private key does not match public key",
       false},
      {"certificate file holds a key",
       {{"VANTORIX_URL_KEY", key}, {"VANTORIX_URL_CERT", key}},
       1,
       "Invalid keypair, tls: failed to find \"CERTIFICATE\" PEM block in certificate input",
       false},
      {"database number not a number",
       {{"REDIS_DATABASE", "abc"}, {"REDIS_HOST", "127.0.0.1:1"}},
       2,
       "invalid REDIS_DATABASE value \"abc\": ",
       false},
      {"sentinels without a master name",
       {{"REDIS_SENTINELS", "127.0.0.1:1"}},
       2,
       "REDIS_MASTER_NAME is required with REDIS_SENTINELS",
       false},
      // The resolver would wrap a port past 65535 around to another port.
      {"port out of range",
       {{"ZENFA_LISTEN", "127.0.0.1:99999"}},
       1,
       "listen tcp: address 99999: invalid port",
       true},
      {"port out of range, every address",
       {{"ZENFA_LISTEN", ":99999"}},
       1,
       "listen tcp: address 99999: invalid port",
       true},
      {"header time-out not a number",
       {{"ZENFA_HEADER_TIMEOUT", "1m"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_HEADER_TIMEOUT value \"1m\": want a whole number of seconds",
       false},
      {"idle time-out negative",
       {{"ZENFA_IDLE_TIMEOUT", "-5"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_IDLE_TIMEOUT value \"-5\": want a whole number of seconds",
       false},
      {"drain time-out with a unit",
       {{"ZENFA_DRAIN_TIMEOUT", "30s"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_DRAIN_TIMEOUT value \"30s\": want a whole number of seconds",
       false},
      {"drain time-out negative",
       {{"ZENFA_DRAIN_TIMEOUT", "-1"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_DRAIN_TIMEOUT value \"-1\": want a whole number of seconds",
       false},
      {"upstream keep-alive neither on nor off",
       {{"ZENFA_UPSTREAM_KEEPALIVE", "yes"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_UPSTREAM_KEEPALIVE value \"yes\": want \"on\" or \"off\"",
       false},
      {"idle upstream connections not a number",
       {{"ZENFA_UPSTREAM_MAX_IDLE", "64k"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_UPSTREAM_MAX_IDLE value \"64k\": want a whole number",
       false},
      {"upstream idle time-out negative",
       {{"ZENFA_UPSTREAM_IDLE_TIMEOUT", "-1"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_UPSTREAM_IDLE_TIMEOUT value \"-1\": want a whole number of seconds",
       false},
      {"JSON body limit zero",
       {{"ZENFA_MAX_JSON_BODY", "0"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_MAX_JSON_BODY value \"0\": want a whole number of bytes from 1",
       false},
      {"JSON body limit with a unit",
       {{"ZENFA_MAX_JSON_BODY", "10M"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_MAX_JSON_BODY value \"10M\": want a whole number of bytes from 1",
       false},
      {"filtered reply limit negative",
       {{"ZENFA_MAX_FILTERED_REPLY", "-1"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_MAX_FILTERED_REPLY value \"-1\": want a whole number of bytes from 1",
       false},
      {"filtered reply limit beyond 64 bits",
       {{"ZENFA_MAX_FILTERED_REPLY", "18446744073709551616"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_MAX_FILTERED_REPLY value \"18446744073709551616\": want a whole number of "
       "bytes from 1",
       false},
      {"threads zero",
       {{"ZENFA_THREADS", "0"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_THREADS value \"0\": want a whole number from 1 to 1024",
       false},
      {"threads beyond 1024",
       {{"ZENFA_THREADS", "1025"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_THREADS value \"1025\": want a whole number from 1 to 1024",
       false},
      {"threads not a number",
       {{"ZENFA_THREADS", "2x"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_THREADS value \"2x\": want a whole number from 1 to 1024",
       false},
      {"auth cache neither on nor off",
       {{"ZENFA_AUTH_CACHE", "yes"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_AUTH_CACHE value \"yes\": want \"on\" or \"off\"",
       false},
      {"auth cache in capitals",
       {{"ZENFA_AUTH_CACHE", "ON"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_AUTH_CACHE value \"ON\": want \"on\" or \"off\"",
       false},
      {"auth cache with a space",
       {{"ZENFA_AUTH_CACHE", "on "}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_AUTH_CACHE value \"on \": want \"on\" or \"off\"",
       false},
      {"admin listener port out of range",
       {{"ZENFA_ADMIN_LISTEN", "127.0.0.1:99999"}},
       1,
       "listen tcp: address 99999: invalid port",
       true},
      {"admin listener without a port",
       {{"ZENFA_ADMIN_LISTEN", "9090"}},
       1,
       "listen tcp: address 9090: missing port in address",
       true},
      // Read before anything else, and reported in the text format.
      {"log format in capitals",
       {{"ZENFA_LOG_FORMAT", "JSON"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_LOG_FORMAT value \"JSON\": want \"text\" or \"json\"",
       false},
      {"log format unknown",
       {{"ZENFA_LOG_FORMAT", "yaml"}, {"ZENFA_HEADER_TIMEOUT", "1m"}},
       1,
       "invalid ZENFA_LOG_FORMAT value \"yaml\": want \"text\" or \"json\"",
       false},
      {"log format with a space",
       {{"ZENFA_LOG_FORMAT", " json"}, {"REDIS_HOST", "127.0.0.1:1"}},
       1,
       "invalid ZENFA_LOG_FORMAT value \" json\": want \"text\" or \"json\"",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, output] = run_to_exit(c.env);
    EXPECT_EQ(status, c.status) << output;
    // Fatal, because the code below takes substr(20) and size() - 1, which would throw or wrap
    // around on output that is too short. The number 20 is the length of the time prefix: 10 for
    // the date, a space, 8 for the time and another space.
    ASSERT_GT(output.size(), 20u);
    if (c.start_line_first) {  // as the first line
      // The start line repeats the listen setting as it was given, so ":99999" is expected as
      // "running at :99999". The admin listener cases leave ZENFA_LISTEN alone and fall back to
      // listen_.
      auto listen = c.env.find("ZENFA_LISTEN");
      std::string line = "Vantorix Zenfa Server is running at " +
                         (listen == c.env.end() ? listen_ : listen->second.value()) + kEllipsis;
      // The extra character takes in the newline, so nothing may follow the ellipsis on that line.
      EXPECT_EQ(output.substr(20, line.size() + 1), line + "\n") << output;
    } else {
      EXPECT_EQ(output.find("Vantorix Zenfa Server is running"), std::string::npos) << output;
    }
    // Dropping the final newline lets rfind() find the one before the last line: "A\nB\n" becomes
    // "A\nB" and yields "B". With a single line there is no newline left and the whole text is
    // taken.
    std::string trimmed = output.substr(0, output.size() - 1);
    size_t newline = trimmed.rfind('\n');
    std::string last = newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
    EXPECT_EQ(last.substr(20, c.line.size()), c.line) << output;
    expect_log_lines(output);
  }
}

// The serving threads are those of the CPUs the process may use, or ZENFA_THREADS; all but
// the main thread are named, so that they are told apart (and counted here).
TEST_F(Startup, ServingThreadsFollowTheUsableCpusOrTheSetting) {
  // Counts threads from /proc, which has one directory per thread with its name in comm. Linux
  // keeps at most 15 characters of a thread name, and the prefix takes 12 of them. A thread that
  // ends during the walk leaves an empty name and is not counted.
  auto named_threads = [](pid_t pid) {
    int n = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("zenfa-serve-", 0) == 0) ++n;
    }
    return n;
  };
  // One run under a CPU mask. The serving member includes the main thread, which also serves but
  // has no such name.
  struct Case {
    std::string cpus;  // the affinity mask, for taskset
    std::optional<std::string> threads;
    int serving;
  };
  // With one CPU and no setting, one serving thread is expected; with the same CPU and "3", three
  // are, so the setting overrides the CPU count instead of being capped by it.
  std::vector<Case> cases = {{"0", std::nullopt, 1}, {"0", "3", 3}};
  // On a machine with a single CPU the mask "0,1" could not give two usable CPUs.
  // hardware_concurrency() may also return 0 when the count is unknown, and then the case is left
  // out.
  if (std::thread::hardware_concurrency() >= 2) cases.push_back({"0,1", std::nullopt, 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpus + " " + c.threads.value_or("unset"));
    Env env = base_env();
    env["ZENFA_THREADS"] = c.threads;
    // start() is not used because the program to run is taskset. It sets its own affinity and then
    // replaces itself with the gateway, so p.pid() is the gateway's process and the /proc lookup
    // below sees the right threads.
    Process p("/usr/bin/taskset", {"-c", c.cpus, testing_support::gateway_binary()}, env);
    ASSERT_TRUE(p.wait_for_output(start_line(), kStartTimeout)) << p.output();
    // An answer comes from the accept loop, which starts once every serving thread runs.
    const int port = std::stoi(listen_.substr(listen_.rfind(':') + 1));
    // Needed because the start line comes before the listener and the threads; counting right
    // after it could find too few. The request is tried only once the port accepts connections.
    ASSERT_TRUE(testing_support::eventually([&] {
      return testing_support::accepts_connections(port) &&
             testing_support::http_request(port, "GET", "/x").status == 404;
    })) << p.output();
    // For the "3" case, two named threads plus the main one.
    EXPECT_EQ(named_threads(p.pid()), c.serving - 1);
  }
}

TEST_F(Startup, StoreThatRefusesThePingEndsWithStatus2) {
  // A second server, used in place of redis_. It accepts connections but rejects commands from a
  // client that has not authenticated.
  testing_support::RedisServer locked({"--requirepass", "s3cret"});
  auto [status, output] = run_to_exit({{"REDIS_HOST", locked.address()}});
  EXPECT_EQ(status, 2) << output;
  EXPECT_NE(output.find("failed to connect to Redis: "), std::string::npos) << output;
  // The store is checked before the start line, so a refused ping must leave no claim that the
  // server is running.
  EXPECT_EQ(output.find("running at"), std::string::npos) << output;
  EXPECT_EQ(output.find("s3cret"), std::string::npos) << output;

  // The same server with the right password lets the gateway start, which shows that the failure
  // above came from the missing password and not from the server being down.
  auto p = start({{"REDIS_HOST", locked.address()}, {"REDIS_PASSWORD", "s3cret"}});
  EXPECT_TRUE(p->wait_for_output(start_line(), kStartTimeout)) << p->output();
}

TEST_F(Startup, UnreachableStoreEndsWithStatus2AfterRetries) {
  int dead_port = testing_support::free_port();
  // The limit is double the default because the gateway retries the connection before it gives up.
  auto [status, output] =
      run_to_exit({{"REDIS_HOST", "127.0.0.1:" + std::to_string(dead_port)}}, 120s);
  EXPECT_EQ(status, 2) << output;
  EXPECT_NE(output.find("failed to connect to Redis: "), std::string::npos) << output;
}

// Sentinels that nobody answers at: the same fatal error, after the same retries, naming
// the master and the sentinels asked.
TEST_F(Startup, UnreachableSentinelsEndWithStatus2AfterRetries) {
  const std::string a = "127.0.0.1:" + std::to_string(testing_support::free_port());
  const std::string b = "127.0.0.1:" + std::to_string(testing_support::free_port());
  // REDIS_HOST still names the working redis_ from base_env(), so this failure also shows that the
  // gateway does not fall back to it when sentinels are set.
  auto [status, output] =
      run_to_exit({{"REDIS_SENTINELS", a + ", " + b}, {"REDIS_MASTER_NAME", "store"}}, 120s);
  EXPECT_EQ(status, 2) << output;
  EXPECT_NE(output.find("failed to connect to Redis: no primary for master name \"store\" "
                        "from sentinels " +
                        a + ", " + b + ": "),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("running at"), std::string::npos) << output;
}

TEST_F(Startup, ListenerFailureComesAfterTheStartLine) {
  // Kept alive to the end of the test so that it holds listen_ while the second gateway tries to
  // bind it.
  auto first = start({});
  ASSERT_TRUE(first->wait_for_output(start_line(), kStartTimeout)) << first->output();
  auto [status, output] = run_to_exit({});
  EXPECT_EQ(status, 1) << output;
  size_t started = output.find(start_line() + "\n");
  size_t failed = output.find("listen tcp " + listen_ + ": bind: address already in use\n");
  EXPECT_NE(started, std::string::npos) << output;
  EXPECT_NE(failed, std::string::npos) << output;
  // Means something only together with the two checks above: npos is the largest size_t, so a
  // missing failure text would pass this comparison.
  EXPECT_LT(started, failed);

  // A bare port without a colon is not a valid address. "8080" fails, while the default is written
  // as ":8080".
  auto [bad_status, bad_output] = run_to_exit({{"ZENFA_LISTEN", "8080"}});
  EXPECT_EQ(bad_status, 1) << bad_output;
  EXPECT_NE(bad_output.find("address 8080: missing port in address"), std::string::npos)
      << bad_output;
}

// The counterpart of the fatal cases: odd but tolerated settings must still reach the start line.
// Each entry is one run with only those changes.
TEST_F(Startup, AcceptsTlsMaterialAndIgnoresALoneKey) {
  testing_support::TempDir dir;
  auto ca = testing_support::make_ca("Test CA");
  auto leaf = testing_support::make_leaf(ca, "client", {"client.test"}, {});
  // One valid certificate between plain text and a block that cannot be decoded. The gateway must
  // start with this bundle, so unusable parts of it are not fatal.
  std::string bundle = dir.write(
      "bundle.pem", "junk before\n" + ca.cert +
                        "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  // The key and certificate files are written while this list is built, before the first gateway
  // starts. The REDIS_SSL entries use the same redis_ that other tests reach with the variable
  // unset, so starting up shows that neither "YES" nor "yes " switches the connection to TLS. "+3"
  // shows that a signed number is accepted for the database, unlike "abc".
  const std::vector<Env> cases = {
      {{"VANTORIX_URL", ""}},  // the default base URL
      {{"VANTORIX_URL_CA", bundle},
       {"VANTORIX_URL_KEY", dir.write("k.pem", leaf.key)},
       {"VANTORIX_URL_CERT", dir.write("c.pem", leaf.cert + ca.cert)}},
      {{"VANTORIX_URL_CA", dir.write("empty.pem", "")}},
      // Only one half of a key pair: nothing is read, so a missing file does not matter.
      {{"VANTORIX_URL_KEY", dir.path() + "/missing.pem"}},
      {{"VANTORIX_URL_CERT", dir.path() + "/missing.pem"}},
      {{"REDIS_SSL", "YES"}},
      {{"REDIS_SSL", "yes "}},
      {{"REDIS_DATABASE", ""}},
      {{"REDIS_DATABASE", "+3"}},
  };
  for (const auto& env : cases) {
    auto p = start(env);
    // Not fatal, so one rejected entry does not keep the later ones from being tried.
    EXPECT_TRUE(p->wait_for_output(start_line(), kStartTimeout)) << p->output();
    EXPECT_TRUE(p->running()) << p->output();
  }
}

}  // namespace
