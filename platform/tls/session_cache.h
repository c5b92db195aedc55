// TLS session resumption for clients: the sessions a peer hands out (TLS 1.3 tickets,
// TLS 1.2 sessions) are kept per client context and per host and port, and offered again
// on the next connection there, so that it costs no full handshake. A session is never
// offered to another host or port than the one it came from; the peer's certificate
// chain and name were checked when the session was made.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

namespace platform::tls {

// Keeps the sessions of every connection made with `ctx` that called resume_session.
void enable_session_resumption(SSL_CTX* ctx);

// Offers a session kept for host:port on `ssl` (before its handshake), and files the
// sessions it receives under the same key. Returns true when a session was offered.
// A TLS 1.3 ticket is offered once; a TLS 1.2 session until the peer stops taking it.
bool resume_session(SSL* ssl, const std::string& host, std::uint16_t port);

// Drops what is kept for the key of `ssl`: for a peer that refused the session offered.
void forget_sessions(SSL* ssl);

}  // namespace platform::tls
