#pragma once
// Precompiled for the net layer only: Asio and Beast cost seconds per translation unit.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
