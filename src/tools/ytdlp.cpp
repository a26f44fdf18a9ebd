#include "tools/ytdlp.hpp"

#include "base/diagnostics.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <fstream>
#include <random>

#ifndef TRELVO_YTDLP_RELEASE_URL
#define TRELVO_YTDLP_RELEASE_URL "https://github.com/yt-dlp/yt-dlp/releases/latest/download"
#endif
#ifndef TRELVO_YTDLP_ASSET
#define TRELVO_YTDLP_ASSET "yt-dlp_linux"
#endif

namespace trelvo_lib {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---- InstallGate ----

asio::awaitable<InstallGate::Held> InstallGate::acquire() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            std::unique_lock lock(mutex_);
            if (!held_) {
                held_ = true;
                lock.unlock();
                asio::post(executor, std::move(handler));
                return;
            }
            waiters_.emplace_back([executor, h = std::move(handler)]() mutable { asio::post(executor, std::move(h)); });
        },
        asio::use_awaitable);
    co_return Held(this);
}

void InstallGate::release() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    next();  // the gate passes straight to the next waiter
}

namespace {

InstallGate& install_gate() {
    static InstallGate gate;
    return gate;
}

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

// A name beside the binary, so the final rename stays on one file system.
fs::path temporary_beside(const fs::path& target) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return target.parent_path() / ("." + target.filename().string() + ".download-" + suffix);
}

bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Writes the body under a temporary name, checks it, makes it executable and only
// then renames it to the binary path: an interrupted or rejected download never
// leaves anything there, and a binary already there keeps working until the rename
// replaces it in one step. `replacing` runs just before that rename when it does.
Result<void> place_verified(const fs::path& binary, const std::string& body, const std::string& expected,
                            const std::function<void()>& replacing) {
    fs::path temp = temporary_beside(binary);
    auto discard = [&] {
        std::error_code ignored;
        fs::remove(temp, ignored);
    };
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(std::generic_category().message(errno));
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        out.close();
        if (!out) {
            std::string message = std::generic_category().message(errno);
            discard();
            return fail(message);
        }
    }
    auto actual = sha256_file(temp);
    if (!actual) {
        discard();
        return std::unexpected(actual.error());
    }
    if (*actual != expected) {
        discard();
        return fail("Downloaded yt-dlp failed verification: its SHA-256 is " + *actual +
                    ", but SHA2-256SUMS lists " + expected);
    }
    std::error_code ec;
    fs::permissions(temp, fs::perms(0755), fs::perm_options::replace, ec);
    if (!ec) {
        if (present(binary)) replacing();
        fs::rename(temp, binary, ec);
    }
    if (ec) {
        discard();
        return fail(ec.message());
    }
    return {};
}

}  // namespace

// ---- checksums ----

static std::string to_hex(const unsigned char* digest, unsigned int length) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return to_hex(digest, length);
}

Result<std::string> sha256_file(const fs::path& path) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is unavailable");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::generic_category().message(errno));
    std::vector<char> chunk(1 << 16);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return fail(std::generic_category().message(errno));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return to_hex(digest, length);
}

Result<std::string> checksum_for(std::string_view list, std::string_view name, std::string_view list_name) {
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find('\n', start);
        if (end == std::string_view::npos) end = list.size();
        std::string_view line = list.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        std::size_t gap = line.find_first_of(" \t");
        if (gap == std::string_view::npos) continue;
        std::string_view digest = line.substr(0, gap);
        std::string_view file = line.substr(gap);
        while (!file.empty() && (file.front() == ' ' || file.front() == '\t')) file.remove_prefix(1);
        if (!file.empty() && file.front() == '*') file.remove_prefix(1);  // sha256sum's binary mode mark
        if (file == name && is_hex_digest(digest)) return lower(std::string(digest));
    }
    return fail(std::string(list_name) + " lists no SHA-256 checksum for " + std::string(name));
}

// ---- YtDlpManager ----

YtDlpSource YtDlpSource::defaults() { return {TRELVO_YTDLP_RELEASE_URL, TRELVO_YTDLP_ASSET}; }

YtDlpManager::YtDlpManager(wvshell::Runtime& runtime, fs::path binary_path, ProgressSink progress,
                           YtDlpSource source, HttpClientOptions http)
    : runtime_(runtime),
      binary_path_(std::move(binary_path)),
      progress_(std::move(progress)),
      source_(std::move(source)),
      http_(std::move(http)) {
    // Checksums fetched over plain http would vouch for nothing.
    http_.https_only = true;
}

Result<std::shared_ptr<YtDlpManager>> YtDlpManager::create(const wvshell::AppHandle& app) {
    auto dir = app.path().app_data_dir();
    if (!dir) return fail(dir.error());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail(ec.message());
    // The application owns the manager: a strong handle here would keep it alive for ever.
    ProgressSink progress = [weak = app.weak()](const std::string& message) {
        if (auto app = weak.lock()) app.emit("ytdlp-download-progress", wvshell::Json{{"message", message}});
    };
    return std::make_shared<YtDlpManager>(app.runtime(), *dir / "yt-dlp", std::move(progress));
}

void YtDlpManager::emit(const std::string& message) const {
    if (progress_) progress_(message);
}

asio::awaitable<Result<void>> YtDlpManager::ensure_available() {
    // A look at the file system, so on the blocking pool like any other: commands
    // start on the window's main thread and come here first.
    auto installed = [this] { return present(binary_path_); };
    if (co_await runtime_.run_blocking(installed)) co_return Result<void>{};
    auto held = co_await install_gate().acquire();
    // Whoever held the gate before may have installed it meanwhile.
    if (co_await runtime_.run_blocking(installed)) co_return Result<void>{};
    co_return co_await install();
}

asio::awaitable<Result<void>> YtDlpManager::download_binary() {
    auto held = co_await install_gate().acquire();
    co_return co_await install();
}

asio::awaitable<Result<void>> YtDlpManager::update() {
    // The old binary stays in place, and working, until the new one is verified.
    co_return co_await download_binary();
}

asio::awaitable<Result<void>> YtDlpManager::install() {
    emit("Downloading yt-dlp...");
    const std::string url = source_.asset_url();
    emit("Downloading yt-dlp from " + url + "...");

    auto client = HttpClient::create(http_);
    if (!client) co_return std::unexpected(client.error());
    auto response = co_await async_get(runtime_, *client, url);
    if (!response) co_return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        co_return fail("Failed to download yt-dlp: " + status_text(response->status));

    auto sums = co_await async_get(runtime_, *client, source_.checksums_url());
    if (!sums) co_return std::unexpected(sums.error());
    if (sums->status < 200 || sums->status > 299)
        co_return fail("Failed to download yt-dlp checksums: " + status_text(sums->status));
    auto expected = checksum_for(sums->body, source_.asset_name, "SHA2-256SUMS");
    if (!expected) co_return std::unexpected(expected.error());

    emit("Installing yt-dlp...");
    // Jobs for the blocking pool capture references only (see async_get).
    auto placed = co_await runtime_.run_blocking([this, &response, &expected]() {
        return place_verified(binary_path_, response->body, *expected,
                              [this] { emit("Removing old yt-dlp version..."); });
    });
    if (!placed) co_return placed;
    emit("yt-dlp ready!");
    co_return Result<void>{};
}

asio::awaitable<Result<ProcessOutput>> YtDlpManager::run(std::vector<std::string> args) {
    // On the workers, not the blocking pool: a run still going when the runtime stops
    // is killed with its task instead of holding up the exit until it ends.
    co_return co_await collect_output(runtime_.executor(), binary_path_, std::move(args));
}

asio::awaitable<Result<std::string>> YtDlpManager::run_for_text(std::vector<std::string> args,
                                                                std::string failure_prefix) {
    auto output = co_await run(std::move(args));
    if (!output) co_return std::unexpected(output.error());
    if (!output->success()) co_return fail(failure_prefix + decode_lossy(output->standard_error));
    co_return decode_strict(std::move(output->standard_output));
}

// Argument lists are built outside the coroutines: g++ 12 rejects braced lists of
// string literals inside a coroutine body.
std::vector<std::string> ytdlp_args(std::initializer_list<const char*> options, std::string operand) {
    std::vector<std::string> args(options.begin(), options.end());
    args.push_back("--");  // whatever follows is an operand, even text starting with "-"
    args.push_back(std::move(operand));
    return args;
}

std::vector<std::string> video_info_args(std::string url) {
    return ytdlp_args({"-J", "--no-playlist", "--no-warnings", "--socket-timeout", "30"}, std::move(url));
}

asio::awaitable<Result<std::string>> YtDlpManager::get_formats(std::string url) {
    return run_for_text(ytdlp_args({"-J"}, std::move(url)), "Failed to fetch formats: ");
}

asio::awaitable<Result<std::string>> YtDlpManager::get_playlist_info(std::string url) {
    return run_for_text(ytdlp_args({"--flat-playlist", "-J", "--playlist-end", "200"}, std::move(url)),
                        "Failed to fetch playlist: ");
}

asio::awaitable<void> init_ytdlp_task(wvshell::AppHandle app) {
    auto manager = app.state<YtDlpManager>();
    if (!manager) co_return;
    auto ready = co_await manager->ensure_available();
    if (!ready) log_error_line("Failed to initialize yt-dlp: " + ready.error().message);
}

}  // namespace trelvo_lib
