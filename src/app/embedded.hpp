#pragma once
// What the build compiles into the executable (see cmake/embed_assets.cpp).
#include <cstddef>
#include <string_view>

namespace trelvo_lib::embedded {

struct EmbeddedFile {
    const char* key;  // path from the root of the build output, beginning with "/"
    const unsigned char* brotli;
    std::size_t size;
};

extern const EmbeddedFile kAssets[];
extern const std::size_t kAssetCount;
extern const std::string_view kCapabilities;
extern const unsigned char kWindowIcon[];  // 32 x 32 RGBA

}  // namespace trelvo_lib::embedded
