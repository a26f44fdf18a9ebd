/*
 * Brotli-compresses the given HTML once, at quality 5 in text mode, and keeps the bytes so that
 * the asset table can refer to them as /index.html.
 */
#include "page_assets.hpp"

#include <brotli/encode.h>

#include <cstdint>

namespace trelvo_test {

PageAssets::PageAssets(std::string_view html) {
    compressed_.resize(BrotliEncoderMaxCompressedSize(html.size()) + 16);
    size_t size = compressed_.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, html.size(),
                          reinterpret_cast<const uint8_t*>(html.data()), &size,
                          reinterpret_cast<uint8_t*>(compressed_.data()));
    // Shrinks the buffer to the size the encoder reports having written.
    compressed_.resize(size);
}

wvshell::AssetTable PageAssets::table() const {
    return wvshell::AssetTable(
        {{"/index.html", {reinterpret_cast<const unsigned char*>(compressed_.data()), compressed_.size()}}});
}

}  // namespace trelvo_test
