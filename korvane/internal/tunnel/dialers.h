#pragma once
// The plain transports of the hub link: TCP with keep-alive, and OpenSSL TLS over it that
// verifies the hub against the system's roots (SSL_CERT_FILE honoured) and its host name.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "korvane/internal/tls13/byte_stream.h"

namespace korvane::tunnel {

using namespace std::chrono_literals;

// Every transport of the hub link is one of the TLS module's byte streams.
using tls13::ByteStream;

// Opens a stream to host:port; a stop request ends a dial in progress with an error.
using Dialer = std::function<common::Result<std::unique_ptr<ByteStream>>(
    const std::string& host, uint16_t port, std::stop_token stop)>;

inline constexpr auto kTCPConnectTimeout = 30s;
// A hub that vanishes without a reset is noticed after idle + interval * count.
inline constexpr auto kKeepAliveIdle = 15s;
inline constexpr auto kKeepAliveInterval = 15s;
inline constexpr int kKeepAliveCount = 3;
inline constexpr auto kTLSHandshakeTimeout = 10s;

// host:port as Go writes it: an IPv6 literal in brackets.
std::string JoinHostPort(const std::string& host, uint16_t port);

// A TCP connection (the name looked up, each address tried in turn).
common::Result<std::unique_ptr<ByteStream>> DialTCP(const std::string& host, uint16_t port, std::stop_token stop);
// The same as a blocking socket (no-delay and keep-alive set), the connects given `timeout` in
// all: "dial tcp <host:port>: i/o timeout" past it.
common::Result<common::fs::UniqueFd> ConnectTCP(const std::string& host, uint16_t port,
                                                std::chrono::milliseconds timeout, std::stop_token stop);

// A TLS client over `inner` that offers `alpn` (in order) and checks the peer's certificate for
// `host`; the handshake may take `handshakeTimeout`.
common::Result<std::unique_ptr<ByteStream>> ClientTLS(std::unique_ptr<ByteStream> inner, const std::string& host,
                                                      const std::vector<std::string>& alpn, std::stop_token stop,
                                                      std::chrono::milliseconds handshakeTimeout = kTLSHandshakeTimeout);

// TCP then TLS offering h2 and http/1.1: the hub link's plain https dialer.
Dialer PlainTLSDialer();
// TCP alone, for http:// hubs.
Dialer PlainTCPDialer();

}  // namespace korvane::tunnel
