#pragma once
// A front end for tests: serves the asset table over HTTP on 127.0.0.1 and carries
// the page's bridge over a WebSocket, so a real browser can drive the application.
// Every request must carry the random token handed out at start (first as a query
// parameter, then as a cookie). Never opened by a shipped executable.
#include "wvshell/app.hpp"

#include <memory>
#include <string>

namespace wvshell {

class LoopbackFrontEnd {
public:
    // Binds a free port on 127.0.0.1 and starts serving on the app's runtime.
    explicit LoopbackFrontEnd(AppHandle app, std::string window_label = "main");
    ~LoopbackFrontEnd();
    LoopbackFrontEnd(const LoopbackFrontEnd&) = delete;
    LoopbackFrontEnd& operator=(const LoopbackFrontEnd&) = delete;

    // The address a browser opens: http://127.0.0.1:<port>/?token=<token>
    std::string url() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace wvshell
