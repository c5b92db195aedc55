// The request log: one line per request after its reply, with the route's name, the
// client's address, the method, the target as received and the duration; a JSON line
// also carries the status and the body bytes sent.
#include <charconv>
#include <chrono>
#include <string>

#include "internal/zenfa/router.h"
#include "platform/log/log.h"

namespace zenfa {

http::Handler Router::Logger(http::Handler inner, std::string name) const {
  return [inner = std::move(inner), name = std::move(name)](
             http::IncomingRequest& req, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    co_await inner(req, w);
    // A reply that was cut off gets no line; the proxy has logged why.
    if (w.aborted()) co_return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    const std::string_view method = req.method();
    // A handler that set no status has its reply finished as 200.
    const unsigned status = w.wrote_header() ? w.status() : 200;
    const platform::log::Field fields[] = {
        {"route", name},     {"remote", req.remote_address()},
        {"method", method},  {"target", req.target()},
        {"status", status},  {"bytes", w.body_bytes()},
        {"duration_ms", ms},
    };
    // "[route] remote method target N ms", in storage the thread keeps from line to line.
    thread_local std::string message;
    message.clear();
    message += '[';
    message += name;
    message += "] ";
    message += req.remote_address();
    message += ' ';
    message += method;
    message += ' ';
    message += req.target();
    message += ' ';
    char digits[24];
    message.append(digits, std::to_chars(digits, digits + sizeof digits, ms).ptr);
    message += " ms";
    platform::log::write_fields(message, fields);
    // A line with a long target leaves no large buffer behind.
    if (message.capacity() > 64 * 1024) std::string().swap(message);
  };
}

}  // namespace zenfa
