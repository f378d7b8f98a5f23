#pragma once
// Inside the net layer only: what the HTTP server, the WebSocket connection and the clients all
// do with a socket and its errors.
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace common::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void SetCloexec(int fd);
// "host:port", an IPv6 address in brackets, an IPv4 peer of a dual-stack socket as IPv4.
std::string EndpointText(const tcp::endpoint& ep);

}  // namespace common::net::detail
