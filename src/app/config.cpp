#include "app/config.hpp"

#include "app/embedded.hpp"

namespace trelvo_lib {

Result<wvshell::Context> build_context() {
    wvshell::Context ctx;
    ctx.identifier = kIdentifier;
    ctx.product_name = kProductName;
    ctx.version_text = kVersion;
    auto version = wvshell::SemVer::parse(kVersion);
    if (!version) return fail(std::string("invalid version: ") + kVersion);
    ctx.version = *version;

    wvshell::WindowConfig main;
    main.label = "main";
    main.title = kProductName;
    main.page = "index.html";
    main.width = 1200;
    main.height = 800;
    // Every screen and dialog of the page is laid out to fit down to this size.
    main.min_width = 640;
    main.min_height = 480;
    // The page's own ground, so that nothing lighter shows before its first frame.
    main.background_color = "#000000";
    ctx.windows.push_back(main);

    std::vector<wvshell::EmbeddedAsset> assets;
    for (std::size_t i = 0; i < embedded::kAssetCount; ++i)
        assets.push_back({embedded::kAssets[i].key, {embedded::kAssets[i].brotli, embedded::kAssets[i].size}});
    ctx.assets = wvshell::AssetTable(std::move(assets));
    ctx.default_icon = {32, 32, {embedded::kWindowIcon, 32 * 32 * 4}};

    auto grants = wvshell::Grants::from_capability(embedded::kCapabilities);
    if (!grants) return fail(grants.error());
    ctx.grants = std::move(*grants);
    return ctx;
}

}  // namespace trelvo_lib
