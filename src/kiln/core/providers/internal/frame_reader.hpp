// A forward reader over the JSON text of one stream frame, for the frame
// shapes that arrive by the thousand (text deltas). It builds no tree and
// reads only what it is sure of: any repeated key, unexpected type, unknown
// nested value or unusual text makes it give up, and the caller then reads
// the frame the full way, which gives the exact errors. So it never accepts
// a frame the full read would refuse, nor reads one differently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::kiln_core::providers::internal {

class FrameReader {
public:
    explicit FrameReader(std::string_view text) : t_(text) {}

    enum class Kind : std::uint8_t { String, Number, Null, True, False, Object, Array, Bad };
    // The kind of the next value (after white space), without reading it.
    Kind peek();

    // Objects: begin_object(), then next_key() until it returns false at
    // the closing brace (or on a fault: check failed()). Keys holding
    // escapes, and a key twice in one object, are faults.
    bool begin_object();
    bool next_key(std::string_view& key);
    // Arrays alike: begin_array(), then more() before each element.
    bool begin_array();
    bool more();

    bool string(std::string& out);  // a string value, decoded
    // A string value without escapes, as a view of the text; any escape is a fault.
    bool plain_string(std::string_view& out);
    bool null();
    bool u64(std::uint64_t& out);
    // A string, null, boolean or unsigned integer, skipped.
    bool scalar();
    // Only white space left.
    bool end();
    bool failed() const noexcept { return failed_; }
    // Where the cursor is; after peek(), where the next value starts.
    std::size_t pos() const noexcept { return p_; }

private:
    struct Key {  // a key of an open object, as written in the text
        const char* at;
        std::size_t size;
    };
    struct Level {
        std::size_t first_key;  // its keys: keys_[first_key, key_count_)
        bool first;             // no member or element read yet
        bool object;
    };
    static constexpr std::size_t kMaxDepth = 8;
    static constexpr std::size_t kMaxKeys = 48;

    void ws();
    bool fail() {
        failed_ = true;
        return false;
    }
    bool open(char c, bool object);
    bool string_into(std::string* out);

    std::string_view t_;
    std::size_t p_ = 0;
    bool failed_ = false;
    std::size_t depth_ = 0;
    std::size_t key_count_ = 0;
    Level levels_[kMaxDepth];  // filled as objects open; not cleared
    Key keys_[kMaxKeys];
};

// A stream's frames of one kind differ mostly in their text alone. The text
// of `data` when it equals `shape` but for the text lying at `span` there
// (inside its quotes): a plain string (no escape, no control byte,
// well-formed UTF-8) between the same bytes before and after. Such a frame
// reads as `shape` does but for that text.
bool same_shape_text(std::string_view data, std::string_view shape, const std::size_t (&span)[2], std::string& text);
// The same with the text as a view of `data`.
bool same_shape_view(std::string_view data, std::string_view shape, const std::size_t (&span)[2], std::string_view& text);

}  // namespace velmora::kiln_core::providers::internal
