#pragma once
// Reading and writing the records' JSON form.
//
// Reading uses a small pull reader of our own rather than nlohmann: a stored file
// must fail on a key given twice and every failure has to say where the reader
// stopped ("... at line L column C"), neither of which nlohmann offers. The reader
// works on the text in place (strings without escapes are views into it), since the
// queue file is re-read for every output line of a running download.
//
// Writing builds an nlohmann::ordered_json (keys in the record's own order) and
// dumps it, pretty for files and compact for command results.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_error.hpp"

namespace trelvo_lib {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Pull reader over one JSON document. Every operation returns false once an error
// has been recorded; the first error wins and error() reports it with its position.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) noexcept : text_(text) {}
    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    enum class Next { Item, End, Error };

    // The first byte of the next token, skipping whitespace; -1 at the end.
    int peek() noexcept;
    // Consumes the byte that peek() returned.
    void consume() noexcept { ++pos_; }

    // Typed values; anything else fails with an "invalid type" error.
    bool read_string(std::string& out);
    bool read_optional_string(std::optional<std::string>& out);
    bool read_bool(bool& out);
    bool read_optional_u32(std::optional<std::uint32_t>& out);
    // A string (its view lives until the next read) and nothing else.
    bool read_string_view(std::string_view& out, std::string_view expected);
    // null and nothing else.
    bool read_null(std::string_view expected);
    // Skips one value of any shape and depth.
    bool skip_value();

    // Containers, after their opening bracket was consumed. `first` starts true.
    // End means the closing bracket was consumed.
    Next next_element(bool& first);
    // Reads the member's key (valid until the next read); colon() must follow.
    Next next_key(bool& first, std::string_view& key);
    bool colon();
    // After the last expected element of a fixed-length array.
    bool end_fixed_array();
    // Only whitespace may follow the document.
    bool end_document();

    // Error construction. `here` reports the position after the last consumed byte.
    bool fail_here(std::string message);
    // Fails with "invalid type: <what is next>, expected <expected>", consuming a
    // scalar so the position points past it, as for any other value error.
    bool invalid_type(std::string_view expected);

    bool failed() const noexcept { return failed_; }
    std::size_t position() const noexcept { return pos_; }
    // The recorded error, its message ending with " at line L column C".
    AppError error() const;

private:
    bool fail_at(std::string message, std::size_t offset);
    bool fail_peeked(std::string message);  // counts the byte just peeked
    bool parse_string_body(std::string_view& out);
    bool parse_escape();
    bool parse_hex4(std::uint16_t& out);
    bool expect_ident(std::string_view rest);

    struct Number {
        enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };
    bool parse_number(Number& out);
    bool skip_number();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string scratch_;  // unescaped text of the last string that needed it
    bool failed_ = false;
    std::string message_;
    std::size_t error_offset_ = 0;
};

// One field of a record: its key and how its value is read into the record.
template <class T>
struct JsonField {
    std::string_view name;
    bool (*read)(JsonReader&, T&);
    bool required;
};

// A record's JSON shape. `min_elements` is how many leading fields an array form
// must hold (the fields after it keep their defaults when left off).
template <class T>
struct JsonShape {
    std::string_view name;  // "Channel", as in "expected struct Channel"
    std::span<const JsonField<T>> fields;
    std::size_t min_elements;
};

// Reads a record from an object (keys in any order, unknown keys skipped, a known
// key twice is an error) or from an array of its field values. `out` must hold
// the record's defaults.
template <class T>
bool read_record(JsonReader& r, T& out, const JsonShape<T>& shape) {
    const int c = r.peek();
    if (c == '{') {
        r.consume();
        std::uint32_t seen = 0;
        bool first = true;
        std::string_view key;
        for (;;) {
            const auto next = r.next_key(first, key);
            if (next == JsonReader::Next::Error) return false;
            if (next == JsonReader::Next::End) break;
            std::size_t index = 0;
            while (index < shape.fields.size() && shape.fields[index].name != key) ++index;
            if (index == shape.fields.size()) {
                if (!r.colon() || !r.skip_value()) return false;
                continue;
            }
            if (seen & (1u << index))
                return r.fail_here("duplicate field `" + std::string(key) + "`");
            seen |= 1u << index;
            if (!r.colon() || !shape.fields[index].read(r, out)) return false;
        }
        for (std::size_t i = 0; i < shape.fields.size(); ++i)
            if (shape.fields[i].required && !(seen & (1u << i)))
                return r.fail_here("missing field `" + std::string(shape.fields[i].name) + "`");
        return true;
    }
    if (c == '[') {
        r.consume();
        bool first = true;
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            const auto next = r.next_element(first);
            if (next == JsonReader::Next::Error) return false;
            if (next == JsonReader::Next::End) {
                if (i >= shape.min_elements) return true;
                return r.fail_here("invalid length " + std::to_string(i) + ", expected struct " +
                                   std::string(shape.name) + " with " +
                                   std::to_string(shape.fields.size()) + " elements");
            }
            if (!shape.fields[i].read(r, out)) return false;
        }
        return r.end_fixed_array();
    }
    return r.invalid_type("struct " + std::string(shape.name));
}

// A JSON array whose elements are read by read_json(JsonReader&, T&), found by ADL.
template <class T>
bool read_json(JsonReader& r, std::vector<T>& out) {
    if (r.peek() != '[') return r.invalid_type("a sequence");
    r.consume();
    bool first = true;
    for (;;) {
        const auto next = r.next_element(first);
        if (next != JsonReader::Next::Item) return next == JsonReader::Next::End;
        T item{};
        if (!read_json(r, item)) return false;
        out.push_back(std::move(item));
    }
}

// A JSON object read into a map from text keys; of two members with one name the
// later wins.
template <class Map>
bool read_json_map(JsonReader& r, Map& out) {
    if (r.peek() != '{') return r.invalid_type("a map");
    r.consume();
    bool first = true;
    std::string_view key;
    for (;;) {
        const auto next = r.next_key(first, key);
        if (next != JsonReader::Next::Item) return next == JsonReader::Next::End;
        std::string name(key);
        typename Map::mapped_type value{};
        if (!r.colon() || !read_json(r, value)) return false;
        out.insert_or_assign(std::move(name), std::move(value));
    }
}

// Parses a whole document as T (anything with a read_json overload).
template <class T>
Result<T> parse_json(std::string_view text) {
    JsonReader r(text);
    T value{};
    if (!read_json(r, value) || !r.end_document()) return std::unexpected(r.error());
    return value;
}

// The file layout: two-space indentation, "[]"/"{}" when empty, no final newline.
// Invalid UTF-8 from outside is written as U+FFFD instead of failing.
inline std::string pretty_json(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

inline std::string compact_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Records, lists of records and maps of records (via their to_json overloads).
template <class T>
std::string to_pretty_json(const T& value) {
    return pretty_json(nlohmann::ordered_json(value));
}

template <class T>
std::string to_compact_json(const T& value) {
    return compact_json(nlohmann::ordered_json(value));
}

// Null for none.
inline nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace trelvo_lib
