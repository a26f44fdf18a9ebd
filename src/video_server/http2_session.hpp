#pragma once
// HTTP/2 with prior knowledge (no TLS) on a connection whose first bytes were the
// preface: the framing is libnghttp2's, driven by Asio on the connection's strand.
#include <wvshell/runtime.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string_view>

namespace trelvo_lib::video_server {

// Serves the connection until either side ends it. `already_read`: the bytes read
// while telling the protocol, preface included.
boost::asio::awaitable<void> serve_http2(wvshell::Runtime& runtime, boost::asio::ip::tcp::socket socket,
                                         std::string_view already_read);

}  // namespace trelvo_lib::video_server
