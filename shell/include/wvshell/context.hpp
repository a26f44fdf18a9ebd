#pragma once
// The application context: everything the shell needs to open the application,
// fixed at build time and read-only for the life of the process.
#include "wvshell/grants.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wvshell {

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    static std::optional<SemVer> parse(std::string_view text);
};

struct WindowConfig {
    std::string label = "main";
    std::string title;
    std::string page = "index.html";  // path in the asset table
    int width = 800;
    int height = 600;
    // The smallest size the user may give the window; 0 leaves it to the page's content.
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool visible = true;
    bool focused = true;
    // What the window and its web view show where the page has drawn nothing yet, as a
    // CSS colour ("#000000"); empty leaves the toolkit's own.
    std::string background_color;
};

struct EmbeddedAsset {
    std::string_view key;  // "/index.html", "/assets/…"
    std::span<const unsigned char> brotli;
};

// The built front end: Brotli-compressed files, decompressed on request.
class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(std::vector<EmbeddedAsset> assets) : assets_(std::move(assets)) {}
    // The decompressed content of the file at `path`, or none when the table lacks it.
    std::optional<std::string> get(std::string_view path) const;
    const std::vector<EmbeddedAsset>& entries() const { return assets_; }
    static std::string_view mime_type(std::string_view path);

private:
    std::vector<EmbeddedAsset> assets_;
};

struct Icon {
    int width = 0, height = 0;
    std::span<const unsigned char> rgba;
};

struct Context {
    std::string identifier;
    std::string product_name;
    SemVer version;
    std::string version_text;
    std::string dev_url;  // development server; release builds serve the asset table
    std::vector<WindowConfig> windows;
    AssetTable assets;
    Icon default_icon;
    Grants grants;
};

}  // namespace wvshell
