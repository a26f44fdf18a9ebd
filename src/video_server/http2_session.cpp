#include "video_server/http2_session.hpp"

#include "video_server/body_buffers.hpp"
#include "video_server/video_server.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <span>

namespace trelvo_lib::video_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Stream {
    std::int32_t id = 0;
    Request request;
    bool has_origin = false;
    bool has_request_method = false;
    bool closed = false;
    bool answering = false;  // the request has ended and its answer is on its way
    Answer answer;
    std::size_t text_sent = 0;
    std::unique_ptr<BodyBuffers::Buffer> buffer;  // the file body's last read, while it is sent
    std::size_t chunk_size = 0;
    std::size_t chunk_sent = 0;
    bool reading = false;
    bool waiting = false;  // for a buffer, to read from the disk into
    std::vector<std::string> header_text;  // names and values the submitted head points into
};

// What the next write sends: the session's frames as it serialised them, and file
// bodies' bytes where they were read, each DATA frame's head before them. The buffers
// those bytes are in stay until the write is done, also when their stream ends
// meanwhile.
class Outgoing {
public:
    void copy(const void* bytes, std::size_t size) {
        if (pieces_.empty() || pieces_.back().data) pieces_.push_back({nullptr, copied_.size(), 0});
        copied_.append(static_cast<const char*>(bytes), size);
        pieces_.back().size += size;
        size_ += size;
    }
    void refer(const char* bytes, std::size_t size) {
        pieces_.push_back({bytes, 0, size});
        size_ += size;
    }
    // Holds `buffer` until the write is done, or lets it go now when there is none.
    void keep(std::unique_ptr<BodyBuffers::Buffer> buffer) {
        if (buffer && size_ > 0) kept_.push_back(std::move(buffer));
    }
    std::size_t size() const { return size_; }

    // For the write; valid until clear(), whatever is kept meanwhile.
    std::span<const asio::const_buffer> buffers() {
        gathered_.clear();
        for (const auto& p : pieces_)
            gathered_.push_back(asio::buffer(p.data ? p.data : copied_.data() + p.at, p.size));
        return gathered_;
    }
    void clear() {
        copied_.clear();
        pieces_.clear();
        kept_.clear();
        size_ = 0;
    }

private:
    struct Piece {
        const char* data;  // none: from `at` in copied_
        std::size_t at;
        std::size_t size;
    };
    std::string copied_;
    std::vector<Piece> pieces_;
    std::vector<asio::const_buffer> gathered_;
    std::vector<std::unique_ptr<BodyBuffers::Buffer>> kept_;
    std::size_t size_ = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(wvshell::Runtime& runtime, std::shared_ptr<Peer> peer)
        : runtime_(runtime), peer_(std::move(peer)), socket_(peer_->socket), wake_(socket_.get_executor()) {}
    ~Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    asio::awaitable<void> run(std::string_view already_read) {
        if (!open_session()) co_return;
        peer_->wait_for_request();
        auto self = shared_from_this();
        asio::co_spawn(socket_.get_executor(), write_loop(self), asio::detached);
        if (!receive(already_read)) co_return close();
        std::array<char, 16384> buffer;
        while (!closed_) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (ec || !receive({buffer.data(), n})) break;
        }
        close();
    }

private:
    bool open_session() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
        nghttp2_session_callbacks_set_send_data_callback(callbacks, send_data);
        const int rc = nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        if (rc != 0) return false;
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128}};
        return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
    }

    bool receive(std::string_view bytes) {
        const auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                   bytes.size());
        wake();
        return used >= 0;
    }

    void wake() { wake_.cancel(); }

    // A write got through: answers on their way have the write timeout again. Frames
    // that are not answers (SETTINGS, PING acknowledgements) count too, but only while
    // an answer is on its way: a peer that keeps a request open and pings stays idle.
    void progressed() {
        if (answering_ > 0) peer_->allow(kWriteTimeout);
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        wake();
    }

    // Sends whatever the session has to send, then sleeps until something changes.
    // Writes of about kWriteSize: with bodies read from the page cache the frames come
    // faster than a client may take them, and writes of 64 KiB left libcurl's HTTP/2
    // receiver behind a zero TCP window for the 200 ms of a window probe in about
    // one transfer of ten; writes of 16 KiB did not. File bodies' bytes are not copied
    // on their way: the write takes them from the buffers they were read into.
    static constexpr std::size_t kWriteSize = 16384;
    static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
        Outgoing& out = self->out_;
        while (!self->closed_) {
            // The session pauses once a DATA frame fills the write (send_data).
            while (out.size() < kWriteSize) {
                const std::uint8_t* data = nullptr;
                const auto n = nghttp2_session_mem_send(self->session_, &data);
                if (n < 0) co_return self->close();
                if (n == 0) break;
                out.copy(data, static_cast<std::size_t>(n));
            }
            if (out.size() > 0) {
                const bool sent = co_await write_all(self->socket_, out.buffers(), [&self] { self->progressed(); });
                out.clear();
                if (!sent) co_return self->close();
                continue;
            }
            if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_))
                co_return self->close();
            self->wake_.expires_at(asio::steady_timer::time_point::max());
            co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    static Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

    // A client's new stream must have a larger identifier than every stream it opened
    // before. libnghttp2 ignores a HEADERS frame below that when it no longer knows the
    // stream, since the stream might be one it reset while the client was still
    // sending; such streams are remembered here, and any other smaller identifier
    // ends the connection.
    static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data) {
        Connection& c = of(user_data);
        const std::int32_t id = hd->stream_id;
        const bool ends = (hd->flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (hd->type == NGHTTP2_HEADERS && id % 2 == 1) {
            if (id > c.last_stream_id_) {
                c.last_stream_id_ = id;
                if (!ends) c.remember_unfinished(id);
            } else if (!is_live(nghttp2_session_find_stream(session, id)) && !c.unfinished_.contains(id)) {
                nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
                return 0;
            }
        }
        if ((ends && (hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_DATA)) || hd->type == NGHTTP2_RST_STREAM)
            c.unfinished_.erase(id);
        return 0;
    }

    // Streams libnghttp2 keeps after their close, or before their first frame, are
    // none the client may send HEADERS on.
    static bool is_live(nghttp2_stream* stream) {
        if (!stream) return false;
        const auto state = nghttp2_stream_get_state(stream);
        return state != NGHTTP2_STREAM_STATE_IDLE && state != NGHTTP2_STREAM_STATE_CLOSED;
    }

    // The streams whose requests may still send frames, within a bound: a client that
    // leaves more than that unfinished and then continues one has its connection ended.
    static constexpr std::size_t kUnfinishedKept = 1024;
    void remember_unfinished(std::int32_t id) {
        unfinished_.insert(id);
        if (unfinished_.size() > kUnfinishedKept) unfinished_.erase(unfinished_.begin());
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto stream = std::make_shared<Stream>();
        stream->id = frame->hd.stream_id;
        of(user_data).streams_[stream->id] = std::move(stream);
        return 0;
    }

    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                         void* user_data) {
        auto found = of(user_data).streams_.find(frame->hd.stream_id);
        if (found == of(user_data).streams_.end()) return 0;
        Stream& s = *found->second;
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        // A request that names two hosts is malformed (pseudo-fields come first, so
        // :authority is known by the time a host field comes): which of them to serve
        // would be a guess, and a proxy in front may have checked the other.
        if (n == "host" && s.request.authority && !boost::beast::iequals(*s.request.authority, v)) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_PROTOCOL_ERROR);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        if (n == ":method") s.request.method = std::move(v);
        else if (n == ":path") s.request.target = std::move(v);
        else if (n == ":authority" || (n == "host" && !s.request.authority)) s.request.authority = std::move(v);
        else if (n == "range" && !s.request.range) s.request.range = std::move(v);
        else if (n == "origin") s.has_origin = true;
        else if (n == "access-control-request-method") s.has_request_method = true;
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            return 0;
        Connection& c = of(user_data);
        auto found = c.streams_.find(frame->hd.stream_id);
        if (found == c.streams_.end() || found->second->answering) return 0;
        found->second->answering = true;
        // From now on the peer owes the connection progress, not a request. A request
        // that has not ended owes nothing yet: its connection stays idle.
        if (c.answering_++ == 0) {
            c.peer_->busy();
            c.peer_->allow(kWriteTimeout);
        }
        asio::co_spawn(c.socket_.get_executor(), respond(c.shared_from_this(), found->second), asio::detached);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        Connection& c = of(user_data);
        auto& streams = c.streams_;
        if (auto found = streams.find(stream_id); found != streams.end()) {
            found->second->closed = true;
            // A read in flight gives its buffer back as it ends; a buffer whose bytes
            // the next write sends goes back after it.
            if (!found->second->reading) c.out_.keep(std::move(found->second->buffer));
            const bool answered = found->second->answering;
            streams.erase(found);
            if (answered && --c.answering_ == 0) c.peer_->wait_for_request();
        }
        return 0;
    }

    static asio::awaitable<void> respond(std::shared_ptr<Connection> self, std::shared_ptr<Stream> stream) {
        Request& request = stream->request;
        request.preflight = request.method == "OPTIONS" && stream->has_origin && stream->has_request_method;
        const bool head = request.method == "HEAD";
        stream->answer = co_await handle_request(self->runtime_, request);
        if (stream->closed || self->closed_) co_return;
        Answer& answer = stream->answer;

        auto& text = stream->header_text;
        text.push_back(std::to_string(answer.status));
        for (const auto& [name, value] : answer.headers) {
            std::string lower = name;
            std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
            text.push_back(std::move(lower));
            text.push_back(value);
        }
        if (!answer.file) {
            text.push_back("content-length");
            text.push_back(std::to_string(answer.text.size()));
        }
        std::vector<nghttp2_nv> nva;
        auto add = [&nva](const std::string& n, const std::string& v) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                           NGHTTP2_NV_FLAG_NONE});
        };
        static const std::string status_name = ":status";
        add(status_name, text[0]);
        for (std::size_t i = 1; i + 1 < text.size(); i += 2) add(text[i], text[i + 1]);

        nghttp2_data_provider body{};
        body.source.ptr = stream.get();
        body.read_callback = read_body;
        const bool has_body = !head && (answer.file || !answer.text.empty());
        if (nghttp2_submit_response(self->session_, stream->id, nva.data(), nva.size(), has_body ? &body : nullptr) != 0)
            self->close();
        self->wake();
    }

    // The session asks for the next piece of a body: from the text, from the file
    // body's last read, from the page cache right here, or (deferred) after a read on
    // the blocking pool. Pieces stay within one chunk, so DATA frames do too. A read
    // takes no more than the stream may send now, into a buffer of the shared pool
    // when it is worth one and there is one, else straight into the frame; a buffer
    // goes back as soon as it has been sent.
    static ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
        Stream& s = *static_cast<Stream*>(source->ptr);
        if (!s.answer.file) {
            const std::size_t n = std::min(length, s.answer.text.size() - s.text_sent);
            std::memcpy(buf, s.answer.text.data() + s.text_sent, n);
            s.text_sent += n;
            if (s.text_sent == s.answer.text.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        }
        FileBody& file = *s.answer.file;
        Connection& c = of(user_data);
        if (s.reading || s.waiting) return NGHTTP2_ERR_DEFERRED;
        if (!s.buffer) {
            if (file.remaining() == 0) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                return 0;
            }
            const auto window = static_cast<std::size_t>(std::max(
                0, std::min(nghttp2_session_get_stream_remote_window_size(session, id),
                            nghttp2_session_get_remote_window_size(session))));
            const std::size_t wanted = std::min<std::size_t>({window, BodyBuffers::kBufferSize, file.remaining()});
            // A read of a frame or two costs less than a buffer.
            if (wanted > 2 * kChunkSize) s.buffer = body_buffers().take(c.buffers_);
            if (s.buffer) {
                const long n = file.read_cached(s.buffer->data(), wanted);
                if (n < 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset
                if (n == 0) return start_reading(c, s, wanted);
                s.chunk_size = static_cast<std::size_t>(n);
                s.chunk_sent = 0;
            } else {
                const long n = file.read_cached(reinterpret_cast<char*>(buf), std::min(length, kChunkSize));
                if (n < 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
                if (n > 0) {
                    if (file.remaining() == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
                    return n;
                }
                // The disk must be waited for, into a buffer that stays until the read ends.
                s.buffer = body_buffers().take(c.buffers_);
                if (s.buffer) return start_reading(c, s, std::min(std::max(wanted, length), BodyBuffers::kBufferSize));
                s.waiting = true;
                c.wait_for_buffer();
                return NGHTTP2_ERR_DEFERRED;
            }
        }
        // The frame takes its bytes from the buffer as it is sent (send_data).
        const std::size_t n = std::min({length, kChunkSize, s.chunk_size - s.chunk_sent});
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (s.chunk_sent + n == s.chunk_size && file.remaining() == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    // A DATA frame of a buffer's bytes, right after read_body has sized it: its head
    // and those bytes go into the next write, and a buffer sent to its end goes with
    // them. The session is paused once the write is full.
    static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* head, std::size_t length,
                         nghttp2_data_source* source, void* user_data) {
        Stream& s = *static_cast<Stream*>(source->ptr);
        if (frame->data.padlen > 0) return NGHTTP2_ERR_CALLBACK_FAILURE;  // never asked for
        Outgoing& out = of(user_data).out_;
        out.copy(head, 9);
        out.refer(s.buffer->data() + s.chunk_sent, length);
        s.chunk_sent += length;
        if (s.chunk_sent == s.chunk_size) out.keep(std::move(s.buffer));
        return out.size() >= kWriteSize ? NGHTTP2_ERR_PAUSE : 0;
    }

    static ssize_t start_reading(Connection& c, Stream& s, std::size_t size) {
        s.reading = true;
        asio::co_spawn(c.socket_.get_executor(), read_chunk(c.shared_from_this(), c.streams_.at(s.id), size),
                       asio::detached);
        return NGHTTP2_ERR_DEFERRED;
    }

    // Runs after read_body has deferred the stream: it resumes what it deferred.
    static asio::awaitable<void> read_chunk(std::shared_ptr<Connection> self, std::shared_ptr<Stream> stream,
                                            std::size_t size) {
        const long n = co_await stream->answer.file->read_waiting(self->runtime_, stream->buffer->data(), size);
        stream->reading = false;
        if (stream->closed || self->closed_) co_return;
        if (n < 0) {
            // The file failed or shrank: the stream ends early.
            stream->buffer.reset();
            nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
        } else {
            stream->chunk_size = static_cast<std::size_t>(n);
            stream->chunk_sent = 0;
            nghttp2_session_resume_data(self->session_, stream->id);
        }
        self->wake();
    }

    // Streams deferred for want of a buffer try again once the pool has one.
    void wait_for_buffer() {
        if (waiting_for_buffer_) return;
        waiting_for_buffer_ = true;
        std::weak_ptr<Connection> weak = weak_from_this();
        body_buffers().wait(buffers_, [weak, executor = socket_.get_executor()] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) self->buffer_available();
            });
        });
    }
    void buffer_available() {
        waiting_for_buffer_ = false;
        if (closed_) return;
        for (auto& [id, stream] : streams_)
            if (stream->waiting) {
                stream->waiting = false;
                nghttp2_session_resume_data(session_, id);
            }
        wake();
    }

    wvshell::Runtime& runtime_;
    std::shared_ptr<Peer> peer_;
    tcp::socket& socket_;
    asio::steady_timer wake_;
    nghttp2_session* session_ = nullptr;
    Outgoing out_;  // the write being built or sent
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    std::shared_ptr<BodyBuffers::Share> buffers_ = std::make_shared<BodyBuffers::Share>();
    bool waiting_for_buffer_ = false;
    std::size_t answering_ = 0;  // streams whose request has ended and are not closed
    std::int32_t last_stream_id_ = 0;
    std::set<std::int32_t> unfinished_;  // see on_begin_frame
    bool closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(wvshell::Runtime& runtime, std::shared_ptr<Peer> peer, std::string_view already_read) {
    auto connection = std::make_shared<Connection>(runtime, std::move(peer));
    co_await connection->run(std::string(already_read));
}

}  // namespace trelvo_lib::video_server
