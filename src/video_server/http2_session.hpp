#pragma once
// HTTP/2 with prior knowledge (no TLS) on a connection whose first bytes were the
// preface: the framing is libnghttp2's, driven by Asio on the connection's strand.
#include "video_server/peer.hpp"

#include <wvshell/runtime.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string_view>

namespace trelvo_lib::video_server {

// Serves the connection until either side ends it or the peer runs out of time.
// `already_read`: the bytes read while telling the protocol, preface included.
boost::asio::awaitable<void> serve_http2(wvshell::Runtime& runtime, std::shared_ptr<Peer> peer,
                                         std::string_view already_read);

}  // namespace trelvo_lib::video_server
