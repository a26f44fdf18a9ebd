#include "wvshell/context.hpp"

#include <brotli/decode.h>

#include <charconv>

namespace wvshell {

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        // Leading zeros are not allowed in a semantic version.
        if (p != end && *p == '0' && p + 1 != end && p[1] != '.') return std::nullopt;
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc{} || next == p) return std::nullopt;
        p = next;
    }
    if (p != end) return std::nullopt;
    return v;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
    for (const auto& asset : assets_) {
        if (asset.key != path) continue;
        std::string out;
        BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (!state) return std::nullopt;
        size_t available_in = asset.brotli.size();
        const uint8_t* next_in = asset.brotli.data();
        BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        char buffer[1 << 16];
        while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            size_t available_out = sizeof buffer;
            uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
            result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
            out.append(buffer, sizeof buffer - available_out);
        }
        BrotliDecoderDestroyInstance(state);
        if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::string_view AssetTable::mime_type(std::string_view path) {
    struct Type {
        std::string_view ext, mime;
    };
    static constexpr Type types[] = {
        {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
        {".css", "text/css"},          {".svg", "image/svg+xml"},   {".ico", "image/x-icon"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},      {".json", "application/json"},
        {".woff2", "font/woff2"},      {".woff", "font/woff"},      {".txt", "text/plain"},
        {".webp", "image/webp"},       {".wasm", "application/wasm"},
    };
    for (const auto& t : types)
        if (path.ends_with(t.ext)) return t.mime;
    return "application/octet-stream";
}

}  // namespace wvshell
