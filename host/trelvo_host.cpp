// trelvo-host: the application without a window, for tests. It reads one call per
// line on standard input, {"id": n, "cmd": "...", "args": {...}}, runs each as its
// own task, and writes one line per answer and per event on standard output.
// The application's own diagnostics go to standard error.
#include "app/config.hpp"
#include "app/lib.hpp"
#include "video_server/video_server.hpp"

#include <wvshell/loopback.hpp>
#include <wvshell/message.hpp>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

class Output {
public:
    explicit Output(int fd) : file_(fdopen(fd, "w")) {}
    void line(const wvshell::Json& j) {
        const std::string text = j.dump(-1, ' ', false, wvshell::Json::error_handler_t::replace) + "\n";
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), file_);
        std::fflush(file_);
    }

private:
    std::mutex mutex_;
    FILE* file_;
};

}  // namespace

int main(int argc, char** argv) {
    // --serve: also serve the page and its bridge to a browser on loopback.
    const bool serve = argc > 1 && std::string(argv[1]) == "--serve";
    // Keep the protocol to ourselves: anything the application prints goes to stderr.
    const int protocol_fd = dup(STDOUT_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    Output out(protocol_fd);

    // The video server's port: TRELVO_VIDEO_SERVER_PORT first, or any free one, so tests
    // run side by side and beside a running application; with
    // TRELVO_VIDEO_SERVER_PORT_ONLY no other, as when no port at all can be had.
    const char* video_port = std::getenv("TRELVO_VIDEO_SERVER_PORT");
    const auto port = static_cast<std::uint16_t>(video_port ? std::strtoul(video_port, nullptr, 10) : 0);
    trelvo_lib::video_server::use_port_for_tests(port, std::getenv("TRELVO_VIDEO_SERVER_PORT_ONLY")
                                                           ? trelvo_lib::video_server::PortChoice::only
                                                           : trelvo_lib::video_server::PortChoice::or_any_free);

    auto context = trelvo_lib::build_context();
    if (!context) {
        std::cerr << "error while building the application context: " << context.error().message << std::endl;
        return 101;
    }
    wvshell::Builder builder;
    trelvo_lib::configure(builder);
    wvshell::App app = builder.build(std::move(*context));
    app.add_event_sink({"", [&out](const std::string& event, const std::string& payload) {
                            out.line({{"event", event}, {"payload", wvshell::Json::parse(payload)}});
                        }});

    // A free port is known only once the server has bound it, and "get_video_url"
    // names the port in its address: no command is taken before then. The limit
    // only matters when the bind fails, which the application reports itself.
    if (port == 0) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (trelvo_lib::video_server::serving_port() == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::unique_ptr<wvshell::LoopbackFrontEnd> loopback;
    if (serve) {
        loopback = std::make_unique<wvshell::LoopbackFrontEnd>(app);
        out.line({{"serving", loopback->url()}});
    }

    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto request = wvshell::parse_call_message(line);
        if (!request) {
            out.line({{"id", request.error().id}, {"ok", false}, {"error", request.error().message}});
            continue;
        }
        const wvshell::Json id = request->id;
        {
            std::lock_guard lock(mutex);
            ++running;
        }
        auto answer = [&, id](bool ok, std::string body) {
            wvshell::Json reply = {{"id", id}, {"ok", ok}};
            if (ok) reply["result"] = wvshell::Json::parse(body);
            else reply["error"] = body;
            out.line(reply);
            std::lock_guard lock(mutex);
            if (--running == 0) idle.notify_all();
        };
        wvshell::Invocation call{.name = std::move(request->cmd),
                                 .args = std::move(request->args),
                                 .caller = {true, "main"},
                                 .reply = wvshell::Reply(answer)};
        app.invoke(std::move(call));
    }
    {
        std::unique_lock lock(mutex);
        idle.wait(lock, [&] { return running == 0; });
    }
    // Every task ends before the process does: none may race the library clean-up at exit.
    loopback.reset();
    app.shutdown();
    return 0;
}
