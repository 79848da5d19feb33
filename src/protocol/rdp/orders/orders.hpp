// Drawing orders of an Orders update: the decoded records, the compact field
// readers, and the state that primary orders are compressed against.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/rdp/core/cursor.hpp"
#include "protocol/rdp/gdi/glyph.hpp"

namespace velmora::rdp {

struct OrderRect {
    std::int32_t left = 0, top = 0, width = 0, height = 0;
    bool operator==(const OrderRect&) const = default;
};

// A delta from the previous point.
struct OrderPoint {
    std::int32_t x = 0, y = 0;
    bool operator==(const OrderPoint&) const = default;
};

struct OrderBrush {
    std::array<std::uint8_t, 8> pattern{};
    std::uint16_t bpp = 0;
    std::uint8_t org_x = 0, org_y = 0, style = 0, hatch = 0;
    bool operator==(const OrderBrush&) const = default;
};

struct OrderBounds {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const OrderBounds&) const = default;
};

// Colours stay as received: 0x00BBGGRR.
struct DstBlt {
    std::int32_t left = 0, top = 0, width = 0, height = 0;
    std::uint8_t rop = 0;
};
struct PatBlt {
    std::int32_t left = 0, top = 0, width = 0, height = 0;
    std::uint32_t back_color = 0, fore_color = 0;
    OrderBrush brush;
    std::uint8_t rop = 0;
};
struct ScrBlt {
    std::int32_t left = 0, top = 0, width = 0, height = 0, src_x = 0, src_y = 0;
    std::uint8_t rop = 0;
};
struct OpaqueRect {
    std::int32_t left = 0, top = 0, width = 0, height = 0;
    std::uint32_t color = 0;
};
struct MultiOpaqueRect {
    std::vector<OrderRect> rects;
    std::uint32_t color = 0;
};
struct LineTo {
    std::int32_t x_start = 0, y_start = 0, x_end = 0, y_end = 0;
    std::uint32_t back_color = 0, pen_color = 0;
    std::uint8_t rop2 = 0, pen_style = 0, pen_width = 0;
};
struct Polyline {
    std::int32_t x_start = 0, y_start = 0;
    std::vector<OrderPoint> points;
    std::uint32_t pen_color = 0;
    std::uint8_t rop2 = 0;
};
struct MemBlt {
    std::int32_t left = 0, top = 0, width = 0, height = 0, src_x = 0, src_y = 0;
    std::uint16_t cache_id = 0, cache_index = 0;
    std::uint8_t rop = 0;
};
struct Mem3Blt {
    std::int32_t left = 0, top = 0, width = 0, height = 0, src_x = 0, src_y = 0;
    std::uint32_t back_color = 0, fore_color = 0;
    OrderBrush brush;
    std::uint16_t cache_id = 0, cache_index = 0;
    std::uint8_t rop = 0;
};
// GlyphIndex, FastIndex and FastGlyph.
struct GlyphOrder {
    Bytes data;                        // glyph index stream; [index, 0] for FastGlyph
    std::optional<CachedGlyph> glyph;  // the glyph a FastGlyph carries, to cache before drawing
    std::uint32_t back_color = 0, fore_color = 0;
    std::int32_t bk_left = 0, bk_top = 0, bk_right = 0, bk_bottom = 0;
    std::int32_t op_left = 0, op_top = 0, op_right = 0, op_bottom = 0;
    std::int32_t x = 0, y = 0;
    bool op_redundant = false;
    std::uint8_t cache_id = 0, fl_accel = 0, ul_char_inc = 0;
};

using DrawOrder =
    std::variant<DstBlt, PatBlt, ScrBlt, OpaqueRect, MultiOpaqueRect, LineTo, Polyline, MemBlt, Mem3Blt, GlyphOrder>;

struct Order {
    struct Draw {
        DrawOrder order;
        std::optional<OrderBounds> bounds;
    };
    struct CacheBitmap {
        Bytes data;  // as sent, without the compression header
        std::optional<std::pair<std::uint32_t, std::uint32_t>> key;
        std::optional<std::uint8_t> codec_id;  // revision 3 only
        std::uint16_t cache_id = 0;
        std::uint16_t cache_index = 0;  // 0x7FFF: do not cache (waiting list)
        std::uint16_t width = 0, height = 0, bpp = 0;
        bool compressed = false;
    };
    struct CacheBrush {
        Bytes data;  // rows already in painting order
        std::uint16_t bpp = 0;
        std::uint8_t cache_index = 0;
    };
    struct CacheGlyph {
        std::uint8_t cache_id = 0;
        std::vector<CachedGlyph> glyphs;
    };
    struct FrameMarker {};

    std::variant<Draw, CacheBitmap, CacheBrush, CacheGlyph, FrameMarker> value;
};

inline constexpr std::uint16_t CACHE_BITMAP_WAITING_LIST_INDEX = 0x7FFF;

// An order of an OrderList held in the list's store: the records with lists,
// bytes or a brush, the secondary orders and the frame marker.
struct StoredOrder {
    const Order* order = nullptr;
    std::uint32_t index = 0;  // into the store
};

// The small draw orders are held in the item itself, which then fits in a
// cache line.
using CompactOrder = std::variant<DstBlt, ScrBlt, OpaqueRect, LineTo, MemBlt, StoredOrder>;

struct OrderItem {
    CompactOrder order;
    std::optional<OrderBounds> bounds;  // a stored draw order keeps its own
};
static_assert(std::is_trivially_copyable_v<OrderItem> && std::is_trivially_destructible_v<OrderItem>,
              "items are overwritten in place and dropped without a walk");
static_assert(sizeof(OrderItem) <= 64);

// The item as the public record (a copy).
Order to_order(const OrderItem& item);

// The orders of one update. A connection keeps one list and each update
// refills it, so its storage stays: a desktop of cached bitmaps sends
// hundreds of small orders per update, and building, walking and dropping
// a list of full records cost more than decoding them.
class OrderList {
public:
    OrderList() = default;
    OrderList(const OrderList&) = delete;  // stored items point into the store
    OrderList& operator=(const OrderList&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const OrderItem* begin() const { return items_.data(); }
    const OrderItem* end() const { return items_.data() + size_; }
    const OrderItem& operator[](std::size_t i) const { return items_[i]; }

    std::vector<Order> orders() const;
    void clear();
    // The places of the items held in the store, in list order: the only
    // ones a cache order can be.
    const std::vector<std::uint32_t>& stored() const { return stored_at_; }

private:
    friend class OrderState;
    // Room for `n` more items without reallocation.
    void reserve_more(std::size_t n);
    void push(const OrderItem& item) { items_[size_++] = item; }
    // A new stored item; returns its order to fill.
    Order& add_stored();
    // Points the stored items at their orders, once the store has stopped growing.
    void link_stored();

    std::vector<OrderItem> items_;  // constructed up to its size; the first `size_` are the list
    std::size_t size_ = 0;
    std::vector<Order> store_;
    std::vector<std::uint32_t> stored_at_;  // items that refer to the store
};

// The compact field encodings. The conditional readers do nothing unless bit
// k - 1 of the flags is set.
namespace orders {

// Inline: a stream is mostly small orders of a few one-byte fields each.
inline bool has_field(std::uint32_t flags, int k) { return (flags >> (k - 1)) & 1u; }

inline void read_coord_field(ReadCursor& c, std::uint32_t flags, int k, bool delta, std::int32_t& slot) {
    if (!has_field(flags, k)) return;
    if (delta)
        slot += std::int8_t(c.read_u8());
    else
        slot = std::int16_t(c.read_u16_le());
}

inline void read_color_field(ReadCursor& c, std::uint32_t flags, int k, std::uint32_t& slot) {
    if (!has_field(flags, k)) return;
    auto v = c.read_slice(3);
    slot = std::uint32_t(v[0]) | (std::uint32_t(v[1]) << 8) | (std::uint32_t(v[2]) << 16);
}

// Fields 5, 6 and 7: red, green and blue bytes of one colour.
inline void read_split_color(ReadCursor& c, std::uint32_t flags, std::uint32_t& slot) {
    for (int k = 5; k <= 7; ++k) {
        if (!has_field(flags, k)) continue;
        int shift = (k - 5) * 8;
        slot = (slot & ~(0xFFu << shift) & 0x00FFFFFFu) | (std::uint32_t(c.read_u8()) << shift);
    }
}
// `flags`: bit 0 BrushOrgX ... bit 4 BrushExtra.
void read_brush(ReadCursor& c, std::uint32_t flags, OrderBrush& brush);
std::int32_t read_2byte_signed(ReadCursor& c);
std::uint16_t read_2byte_unsigned(ReadCursor& c);
std::int32_t read_delta_value(ReadCursor& c);
Bytes read_glyph_data(ReadCursor& c);
std::vector<OrderRect> read_delta_rects(ReadCursor& c, std::size_t count);
std::vector<OrderPoint> read_delta_points(ReadCursor& c, std::size_t count);
std::uint16_t brush_format_bpp(std::uint8_t format);

// Secondary order bodies.
Order::CacheBitmap read_cache_bitmap(ReadCursor& body, bool compressed, std::uint16_t extra_flags);
Order::CacheBitmap read_cache_bitmap_v2(ReadCursor& body, bool compressed, std::uint16_t extra_flags);
Order::CacheBitmap read_cache_bitmap_v3(ReadCursor& body, std::uint16_t extra_flags);
Order::CacheGlyph read_cache_glyph(ReadCursor& body, std::uint16_t extra_flags);
Order::CacheBrush read_cache_brush(ReadCursor& body);
Bytes decompress_brush(ReadCursor& body, std::size_t bytes_per_pixel);
Bytes flip_rows(ByteView data, std::size_t row_length);

}  // namespace orders

// Kept for the whole connection: primary orders omit fields that repeat.
class OrderState {
public:
    std::uint8_t last_order_type = 0x01;  // PatBlt
    std::uint32_t field_flags = 0;
    bool delta_coordinates = false;
    OrderBounds bounds;

    DstBlt dst_blt;
    PatBlt pat_blt;
    ScrBlt scr_blt;
    OpaqueRect opaque_rect;
    MultiOpaqueRect multi_opaque_rect;
    OrderRect multi_opaque_bounds;  // read, never returned
    LineTo line_to;
    Polyline polyline;
    MemBlt mem_blt;
    Mem3Blt mem3_blt;
    GlyphOrder glyph_index, fast_index, fast_glyph;

    // Exactly `count` orders into `out` (emptied first, its storage kept); any
    // failure fails the whole list and leaves `out` empty.
    void parse_orders(ReadCursor& cursor, std::uint16_t count, OrderList& out);
    // The same as public records.
    std::vector<Order> parse_orders(ReadCursor& cursor, std::uint16_t count);
    // One order of any kind with the checked reader, the one the list's
    // MemBlt decoding must agree with.
    Order parse_one(ReadCursor& cursor);
    // The fields of `last_order_type`, after the header.
    DrawOrder parse_primary(ReadCursor& cursor);

private:
    void parse_list(ReadCursor& cursor, std::uint16_t count, OrderList& out);
    void parse_order(ReadCursor& cursor, OrderList& out);
    template <typename Fields>
    static void append_draw(OrderList& out, const Fields& fields, const OrderBounds* order_bounds);
    // Decodes the fields into the state and hands the updated record to `sink`.
    template <typename Sink>
    void parse_primary_with(ReadCursor& cursor, Sink&& sink);
    void read_glyph_common(ReadCursor& c, GlyphOrder& g, bool fast_glyph);
};

}  // namespace velmora::rdp
