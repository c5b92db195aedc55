#include "platform/tls/session_cache.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform::tls {
namespace {

constexpr std::size_t max_keys = 256;   // hosts and ports per context
constexpr std::size_t max_tickets = 4;  // TLS 1.3 tickets per key, each used once

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// OpenSSL marks a session unusable when a connection that used it ends without
// close_notify, which idle upstream connections usually do; the store hands out and keeps
// copies, so that a connection's end never spoils what is kept.
Session copy(SSL_SESSION* s) { return Session(SSL_SESSION_dup(s)); }

class Store {
 public:
  void keep(const std::string& key, SSL_SESSION* session) {
    Session kept = copy(session);
    if (!kept) return;
    std::lock_guard lock(mutex_);
    Entry& entry = touch(key);
    if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
      if (entry.sessions.size() >= max_tickets) entry.sessions.pop_front();
      entry.sessions.push_back(std::move(kept));
    } else {
      entry.sessions.clear();
      entry.sessions.push_back(std::move(kept));
    }
  }

  // A copy of the newest session for `key`, taken away if it may be used once only.
  Session offer(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    auto& sessions = found->second.sessions;
    while (!sessions.empty()) {
      SSL_SESSION* newest = sessions.back().get();
      if (!SSL_SESSION_is_resumable(newest)) {
        sessions.pop_back();
        continue;
      }
      found->second.used = ++clock_;
      Session offered = copy(newest);
      if (SSL_SESSION_get_protocol_version(newest) >= TLS1_3_VERSION) sessions.pop_back();
      return offered;
    }
    return nullptr;
  }

  void forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }

 private:
  struct Entry {
    std::deque<Session> sessions;  // oldest first
    std::uint64_t used = 0;
  };

  Entry& touch(const std::string& key) {
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      if (entries_.size() >= max_keys) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
          return a.second.used < b.second.used;
        });
        entries_.erase(oldest);
      }
      found = entries_.emplace(key, Entry{}).first;
    }
    found->second.used = ++clock_;
    return found->second;
  }

  std::mutex mutex_;  // a context serves every thread; taken on new connections only
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t clock_ = 0;
};

void free_store(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Store*>(ptr);
}
void free_key(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int store_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_store);
  return index;
}
int key_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_key);
  return index;
}

Store* store_of(SSL* ssl) {
  return static_cast<Store*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), store_index()));
}
const std::string* key_of(SSL* ssl) {
  return static_cast<const std::string*>(SSL_get_ex_data(ssl, key_index()));
}

// Called for each session the peer hands out: after a TLS 1.2 handshake, and for each
// TLS 1.3 ticket, which arrives after the handshake.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  Store* store = store_of(ssl);
  const std::string* key = key_of(ssl);
  if (store && key && SSL_SESSION_is_resumable(session)) store->keep(*key, session);
  return 0;  // the reference stays OpenSSL's
}

}  // namespace

void enable_session_resumption(SSL_CTX* ctx) {
  if (SSL_CTX_get_ex_data(ctx, store_index())) return;
  SSL_CTX_set_ex_data(ctx, store_index(), new Store);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
}

bool resume_session(SSL* ssl, const std::string& host, std::uint16_t port) {
  Store* store = store_of(ssl);
  if (!store) return false;
  auto key = std::make_unique<std::string>(host + ":" + std::to_string(port));
  Session offered = store->offer(*key);
  if (SSL_set_ex_data(ssl, key_index(), key.get()) == 1) key.release();
  return offered && SSL_set_session(ssl, offered.get()) == 1;
}

void forget_sessions(SSL* ssl) {
  Store* store = store_of(ssl);
  const std::string* key = key_of(ssl);
  if (store && key) store->forget(*key);
}

}  // namespace platform::tls
