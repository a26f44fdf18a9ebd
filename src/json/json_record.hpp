#pragma once
// Reading and writing the records' JSON form.
//
// Reading uses a small pull reader of our own rather than nlohmann: a stored file
// must fail on a key given twice and every failure has to say where the reader
// stopped ("... at line L column C"), neither of which nlohmann offers. The reader
// works on the text in place (strings without escapes are views into it), since the
// queue file is re-read for every output line of a running download.
//
// Writing goes straight to text through JsonOut, pretty for files and compact
// for command results. Each record declares its fields once, in a table of
// JsonFields made by required_field/optional_field: reading (read_record),
// writing (write_record) and the nlohmann::ordered_json form for code that hands
// DOM values on (record_tree) all walk that one table.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"

namespace trelvo_lib {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// Where the string that starts at `at` (its opening quote) ends, past its closing
// quote, when its bytes are exactly what JsonOut writes for the text they read as:
// only the escapes JsonOut makes, no raw control character. npos for anything
// else, which a reader may still accept (another escape, say) or not (a control
// character). Whether the bytes are UTF-8 is left to the caller, who can check a
// whole document at once far faster than string by string.
std::size_t written_string_end(std::string_view text, std::size_t at) noexcept;

// Pull reader over one JSON document. Every operation returns false once an error
// has been recorded; the first error wins and error() reports it with its position.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) noexcept : text_(text) {}
    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    enum class Next { Item, End, Error };

    // The first byte of the next token, skipping whitespace; -1 at the end.
    int peek() noexcept {
        const char* p = text_.data() + pos_;
        const char* const end = text_.data() + text_.size();
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
        pos_ = static_cast<std::size_t>(p - text_.data());
        return p < end ? static_cast<unsigned char>(*p) : -1;
    }
    // Consumes the byte that peek() returned.
    void consume() noexcept { ++pos_; }

    // Typed values; anything else fails with an "invalid type" error.
    bool read_string(std::string& out);
    bool read_optional_string(std::optional<std::string>& out);
    bool read_bool(bool& out);
    bool read_optional_u32(std::optional<std::uint32_t>& out);
    // A string (its view lives until the next read) and nothing else.
    bool read_string_view(std::string_view& out, std::string_view expected);
    // A string whose view stays valid while this reader lives: a view into the
    // text, or into a copy the reader keeps when the string held escapes.
    bool read_lasting_string(std::string_view& out);
    bool read_optional_lasting_string(std::optional<std::string_view>& out);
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

    // Records an error at the position after the last consumed byte.
    bool fail_here(std::string message);
    // Fails with "invalid type: <what is next>, expected <expected>", consuming a
    // scalar so the position points past it, as for any other value error.
    bool invalid_type(std::string_view expected);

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
    std::deque<std::string> kept_;  // unescaped lasting strings; a deque never moves them
    bool failed_ = false;
    std::string message_;
    std::size_t error_offset_ = 0;
};

class JsonOut;

// One field of a record: its key, whether a document must hold it, and how its
// value is read into the record, written out and put into a DOM value.
template <class T>
struct JsonField {
    std::string_view name;
    bool (*read)(JsonReader&, T&);
    bool required;
    void (*write)(JsonOut&, const T&);
    nlohmann::ordered_json (*tree)(const T&);
};

// A record's JSON shape (at most 32 fields). `min_elements` is how many leading
// fields an array form must hold (the fields after it keep their defaults when
// left off).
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
        std::size_t likely = 0;  // files written by us hold the keys in field order
        for (;;) {
            const auto next = r.next_key(first, key);
            if (next == JsonReader::Next::Error) return false;
            if (next == JsonReader::Next::End) break;
            std::size_t index = likely;
            if (index >= shape.fields.size() || shape.fields[index].name != key) {
                index = 0;
                while (index < shape.fields.size() && shape.fields[index].name != key) ++index;
            }
            likely = index + 1;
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

// Streaming writer with the layout of nlohmann's dump: pretty (two-space indent,
// "[]"/"{}" when empty, no final newline) or compact. It exists because building
// a DOM and dumping it is several times slower than writing the text directly,
// and the queue file is rewritten for every output line of a download. Strings
// get the standard escapes; bytes that are not UTF-8 become U+FFFD, as with
// nlohmann's replace handler, so text from outside never stops a write.
class JsonOut {
public:
    using Sink = std::function<void(std::string_view)>;

    // Collects the whole text for take().
    explicit JsonOut(bool pretty) : pretty_(pretty) {}
    // Hands the text to `sink` in pieces of 64 KiB, so a large document needs no
    // large buffer (fresh memory for one costs more than the writing).
    JsonOut(bool pretty, Sink sink) : buf_(kPiece, '\0'), pretty_(pretty), sink_(std::move(sink)) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view name);
    // Distinct names rather than overloads: a literal must never turn into a bool.
    void text(std::string_view text);
    void optional_text(const std::optional<std::string>& text);  // null for none
    void optional_text(const std::optional<std::string_view>& text);
    void boolean(bool flag);
    void number(std::uint64_t number);
    void null();

    // Room for n bytes of text in all, so a large document grows its buffer once.
    void reserve(std::size_t n) {
        if (!sink_ && buf_.size() < n) grow(n);
    }

    std::string take() && {
        buf_.resize(len_);
        return std::move(buf_);
    }
    // Hands everything buffered to the sink.
    void flush();

private:
    void open(char bracket);
    void close(char bracket);
    void before_value();
    void new_line();
    void write_string(std::string_view text);

    // Space for n more bytes; the pointer is valid until the next call.
    char* room(std::size_t n) {
        if (buf_.size() - len_ < n) make_room(n);
        return buf_.data() + len_;
    }
    void make_room(std::size_t n);
    void grow(std::size_t size);  // without filling the new room
    void put(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        len_ += s.size();
    }
    void put(char c) {
        *room(1) = c;
        ++len_;
    }

    static constexpr std::size_t kPiece = 64 * 1024;

    std::string buf_;  // its size is the room in use; len_ bytes of it are text
    std::size_t len_ = 0;
    bool pretty_;
    Sink sink_;
    bool after_key_ = false;
    std::vector<char> has_items_;  // per open container
};

// A record as an object of its fields in table order.
template <class T>
void write_record(JsonOut& out, const T& value, const JsonShape<T>& shape) {
    out.begin_object();
    for (const auto& field : shape.fields) {
        out.key(field.name);
        field.write(out, value);
    }
    out.end_object();
}

// The same object as a DOM value.
template <class T>
nlohmann::ordered_json record_tree(const T& value, const JsonShape<T>& shape) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& field : shape.fields) object[std::string(field.name)] = field.tree(value);
    return object;
}

// How each kind of member is read, written and made a DOM value. A member may
// own its text or view it (a view reads as a lasting string of the reader); an
// optional member is none for null and written as null. A record's own kind of
// member (an enum) adds these three for its type beside its table.
inline bool read_value(JsonReader& r, std::string& v) { return r.read_string(v); }
inline bool read_value(JsonReader& r, std::string_view& v) { return r.read_lasting_string(v); }
inline bool read_value(JsonReader& r, std::optional<std::string>& v) { return r.read_optional_string(v); }
inline bool read_value(JsonReader& r, std::optional<std::string_view>& v) { return r.read_optional_lasting_string(v); }
inline bool read_value(JsonReader& r, std::optional<std::uint32_t>& v) { return r.read_optional_u32(v); }
inline bool read_value(JsonReader& r, bool& v) { return r.read_bool(v); }

inline void write_value(JsonOut& out, std::string_view v) { out.text(v); }
inline void write_value(JsonOut& out, const std::string& v) { out.text(v); }
inline void write_value(JsonOut& out, const std::optional<std::string>& v) { out.optional_text(v); }
inline void write_value(JsonOut& out, const std::optional<std::string_view>& v) { out.optional_text(v); }
inline void write_value(JsonOut& out, const std::optional<std::uint32_t>& v) {
    if (v) out.number(*v);
    else out.null();
}
inline void write_value(JsonOut& out, bool v) { out.boolean(v); }

inline nlohmann::ordered_json tree_value(std::string_view v) { return std::string(v); }
template <class Text>
nlohmann::ordered_json tree_value(const std::optional<Text>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
inline nlohmann::ordered_json tree_value(bool v) { return v; }

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
    using Record = C;
};

// A field of the member that the document must hold.
template <auto Member, class T = typename MemberOf<decltype(Member)>::Record>
constexpr JsonField<T> required_field(std::string_view name) {
    return {name, [](JsonReader& r, T& out) { return read_value(r, out.*Member); }, true,
            [](JsonOut& out, const T& value) { write_value(out, value.*Member); },
            [](const T& value) { return tree_value(value.*Member); }};
}

// A field that may be absent: the member then keeps the record's default.
template <auto Member, class T = typename MemberOf<decltype(Member)>::Record>
constexpr JsonField<T> optional_field(std::string_view name) {
    auto field = required_field<Member, T>(name);
    field.required = false;
    return field;
}

// Whether `literal` stands at `at`; if so, `at` moves past it. The literals are a
// layout's few bytes, taken millions of times over a long file: compared a word at a
// time, the last word overlapping the one before, rather than by a call of memcmp.
inline bool take_literal(std::string_view text, std::size_t& at, std::string_view literal) noexcept {
    const std::size_t size = literal.size();
    if (text.size() - at < size) return false;
    const char* a = text.data() + at;
    const char* b = literal.data();
    const auto same_word = [](const char* x, const char* y) {
        std::uint64_t u, v;
        std::memcpy(&u, x, 8);
        std::memcpy(&v, y, 8);
        return u == v;
    };
    if (size < 8) {
        for (std::size_t k = 0; k < size; ++k)
            if (a[k] != b[k]) return false;
    } else {
        for (std::size_t k = 0; k + 8 < size; k += 8)
            if (!same_word(a + k, b + k)) return false;
        if (!same_word(a + size - 8, b + size - 8)) return false;
    }
    at += size;
    return true;
}

// A record of text fields laid out as the pretty writer writes it as an element of
// a top-level array, made from its field table. A file that JsonOut wrote holds its
// strings exactly as JsonOut writes them again, so a record in this form has its
// compact form made from its values as they stand, without unescaping a text to
// escape it once more.
class WrittenRecordLayout {
public:
    template <class T>
    explicit WrittenRecordLayout(const JsonShape<T>& shape) {
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            const std::string name(shape.fields[i].name);
            fields_.push_back({std::string(i == 0 ? "{\n    \"" : ",\n    \"") + name + "\": ",
                               std::string(i == 0 ? "{\"" : ",\"") + name + "\":", !shape.fields[i].required});
        }
    }

    // Takes one record at `at`: every field of the table in order, each a string
    // exactly as JsonOut writes one or, for a field a document may leave out, null.
    // Its compact form goes to `to` (never longer than the text taken, so `to` may be
    // the text's own bytes at or before `at`), and `at` and `to` move past them;
    // anything else says false. Whether the bytes are UTF-8 is the caller's to check,
    // over the whole text at once.
    bool take_compact(std::string_view text, std::size_t& at, char*& to) const noexcept;

private:
    struct Field {
        std::string opening;          // as the pretty writer writes it
        std::string compact_opening;  // {"id": or ,"title":
        bool nullable;
    };
    std::vector<Field> fields_;
};

// Writing lists and maps of anything with a write_json(JsonOut&, const T&) overload.
template <class T>
void write_json(JsonOut& out, const std::vector<T>& items) {
    out.begin_array();
    for (const auto& item : items) write_json(out, item);
    out.end_array();
}

template <class T>
void write_json(JsonOut& out, const std::map<std::string, T>& members) {
    out.begin_object();
    for (const auto& [name, value] : members) {
        out.key(name);
        write_json(out, value);
    }
    out.end_object();
}

// The file form.
template <class T>
std::string to_pretty_json(const T& value) {
    JsonOut out(true);
    write_json(out, value);
    return std::move(out).take();
}

// The command-result form.
template <class T>
std::string to_compact_json(const T& value) {
    JsonOut out(false);
    write_json(out, value);
    return std::move(out).take();
}

// nlohmann's own dumps with the same layout, for values built as a DOM.
inline std::string pretty_json(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

inline std::string compact_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace trelvo_lib
