#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "protocol/rdp/codec/cpu_features.hpp"
#include "protocol/rdp/orders/orders.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace velmora::rdp {

using namespace orders;

namespace {

constexpr std::uint8_t TS_STANDARD = 0x01;
constexpr std::uint8_t TS_SECONDARY = 0x02;
constexpr std::uint8_t TS_BOUNDS = 0x04;
constexpr std::uint8_t TS_TYPE_CHANGE = 0x08;
constexpr std::uint8_t TS_DELTA_COORDINATES = 0x10;
constexpr std::uint8_t TS_ZERO_BOUNDS_DELTAS = 0x20;
constexpr std::uint8_t TS_ZERO_FIELD_BYTE_BIT0 = 0x40;
constexpr std::uint8_t TS_ZERO_FIELD_BYTE_BIT1 = 0x80;
constexpr std::uint8_t TS_ALTSEC_SWITCH_SURFACE = 0x00;
constexpr std::uint8_t TS_ALTSEC_CREATE_OFFSCREEN_BITMAP = 0x01;
constexpr std::uint8_t TS_ALTSEC_WINDOW = 0x0B;
constexpr std::uint8_t TS_ALTSEC_FRAME_MARKER = 0x0D;
constexpr std::uint16_t SCREEN_SURFACE = 0xFFFF;

// Field-flag bytes of the decoded primary types; 0 for the rest.
int field_flag_bytes(std::uint8_t type) {
    switch (type) {
    case 0x00: case 0x02: case 0x0A: case 0x16: return 1;
    case 0x01: case 0x09: case 0x0D: case 0x12: case 0x13: case 0x18: return 2;
    case 0x0E: case 0x1B: return 3;
    default: return 0;
    }
}

[[noreturn]] void unimplemented_primary(std::uint8_t type) {
    fail(RdpError::Unsupported, "unimplemented primary drawing order: 0x{:02x}", type);
}

void read_bound(ReadCursor& c, std::uint8_t desc, std::uint8_t abs_bit, std::int32_t& v) {
    if (desc & abs_bit)
        v = std::int16_t(c.read_u16_le());
    else if (desc & (abs_bit << 4))
        v += std::int8_t(c.read_u8());
}

Order read_secondary(ReadCursor& cursor) {
    std::uint16_t length = cursor.read_u16_le();
    if (length & 0x8000)
        fail(RdpError::Protocol, "invalid secondary drawing order length: {}", std::int16_t(length));
    std::uint16_t extra = cursor.read_u16_le();
    std::uint8_t type = cursor.read_u8();
    // The next order starts after the body whatever its decoder reads.
    ReadCursor body = cursor.sub_cursor(std::size_t(length) + 7);
    switch (type) {
    case 0x00: return {read_cache_bitmap(body, false, extra)};
    case 0x02: return {read_cache_bitmap(body, true, extra)};
    case 0x03: return {read_cache_glyph(body, extra)};
    case 0x04: return {read_cache_bitmap_v2(body, false, extra)};
    case 0x05: return {read_cache_bitmap_v2(body, true, extra)};
    case 0x07: return {read_cache_brush(body)};
    case 0x08: return {read_cache_bitmap_v3(body, extra)};
    default: fail(RdpError::Unsupported, "unimplemented secondary drawing order: 0x{:02x}", type);
    }
}

// An alternate secondary order after its control byte: true for a frame
// marker, false for an order read past that leaves the screen as it is. The
// client offers no off-screen cache nor remote windows; what a server sends
// of them regardless is skipped by its length, and an order that would draw
// somewhere the client does not keep fails.
bool read_altsec(ReadCursor& cursor, std::uint8_t type) {
    switch (type) {
    case TS_ALTSEC_FRAME_MARKER: cursor.skip(4); return true;
    case TS_ALTSEC_SWITCH_SURFACE: {
        const std::uint16_t surface = cursor.read_u16_le();
        if (surface != SCREEN_SURFACE) fail(RdpError::Unsupported, "off-screen drawing surface 0x{:04x}", surface);
        return false;
    }
    case TS_ALTSEC_CREATE_OFFSCREEN_BITMAP: {
        const std::uint16_t flags = cursor.read_u16_le();
        cursor.skip(4);  // width and height
        if (flags & 0x8000) cursor.skip(std::size_t(cursor.read_u16_le()) * 2);  // the delete list
        return false;
    }
    case TS_ALTSEC_WINDOW: {
        // The length counts the whole order, its control byte and itself included.
        const std::uint16_t length = cursor.read_u16_le();
        if (length < 3) fail(RdpError::Protocol, "invalid window order length: {}", length);
        cursor.skip(std::size_t(length) - 3);
        return false;
    }
    default: fail(RdpError::Unsupported, "unimplemented altsec drawing order: 0x{:02x}", type);
    }
}

}  // namespace

Order to_order(const OrderItem& item) {
    return std::visit(
        [&](const auto& o) -> Order {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, StoredOrder>) {
                return *o.order;
            } else {
                Order out;
                auto& draw = std::get<Order::Draw>(out.value);
                draw.order.template emplace<T>(o);
                draw.bounds = item.bounds;
                return out;
            }
        },
        item.order);
}

std::vector<Order> OrderList::orders() const {
    std::vector<Order> out;
    out.reserve(size_);
    for (const OrderItem& item : *this) out.push_back(to_order(item));
    return out;
}

void OrderList::clear() {
    size_ = 0;
    store_.clear();
    stored_at_.clear();
    // A hostile count can ask for tens of thousands; that much is not kept.
    if (items_.size() > 16384) items_ = {};
}

void OrderList::reserve_more(std::size_t n) {
    if (items_.size() - size_ < n) items_.resize(size_ + n);
}

Order& OrderList::add_stored() {
    store_.emplace_back();
    stored_at_.push_back(std::uint32_t(size_));
    push({StoredOrder{nullptr, std::uint32_t(store_.size() - 1)}, std::nullopt});
    return store_.back();
}

void OrderList::link_stored() {
    for (std::uint32_t at : stored_at_) {
        auto& s = std::get<StoredOrder>(items_[at].order);
        s.order = &store_[s.index];
    }
}

// One order of any kind, into room the list already has. Flattened: the
// per-type field readers, the record's construction in its slot and the
// append become one body; called apart they cost several times the few bytes
// a typical order has.
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::optimize("no-tree-slp-vectorize")]]
#endif
[[gnu::flatten, gnu::noinline]] void OrderState::parse_order(ReadCursor& cursor, OrderList& out) {
    std::uint8_t control = cursor.read_u8();
    if (!(control & TS_STANDARD)) {
        if (read_altsec(cursor, control >> 2)) out.add_stored().value = Order::FrameMarker{};
        return;
    }
    if (control & TS_SECONDARY) {
        out.add_stored() = read_secondary(cursor);
        return;
    }
    if (control & TS_TYPE_CHANGE) last_order_type = cursor.read_u8();
    int n = field_flag_bytes(last_order_type);
    if (n == 0) unimplemented_primary(last_order_type);
    if ((control & TS_ZERO_FIELD_BYTE_BIT0) && n) --n;
    if (control & TS_ZERO_FIELD_BYTE_BIT1) n = n <= 2 ? 0 : n - 2;
    field_flags = 0;
    for (int b = 0; b < n; ++b) field_flags |= std::uint32_t(cursor.read_u8()) << (8 * b);
    const OrderBounds* order_bounds = nullptr;
    if (control & TS_BOUNDS) {
        if (!(control & TS_ZERO_BOUNDS_DELTAS)) {
            std::uint8_t desc = cursor.read_u8();
            read_bound(cursor, desc, 0x01, bounds.left);
            read_bound(cursor, desc, 0x02, bounds.top);
            read_bound(cursor, desc, 0x04, bounds.right);
            read_bound(cursor, desc, 0x08, bounds.bottom);
        }
        order_bounds = &bounds;
    }
    delta_coordinates = (control & TS_DELTA_COORDINATES) != 0;
    parse_primary_with(cursor, [&](const auto& fields) { append_draw(out, fields, order_bounds); });
}

namespace {

template <typename T, typename V>
struct is_alternative;
template <typename T, typename... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// Field by field: the fields were just written one by one, and a record
// copied whole would be read back in wider loads that must wait for those
// small stores to land.
DstBlt by_field(const DstBlt& o) { return {o.left, o.top, o.width, o.height, o.rop}; }
ScrBlt by_field(const ScrBlt& o) { return {o.left, o.top, o.width, o.height, o.src_x, o.src_y, o.rop}; }
OpaqueRect by_field(const OpaqueRect& o) { return {o.left, o.top, o.width, o.height, o.color}; }
LineTo by_field(const LineTo& o) {
    return {o.x_start, o.y_start, o.x_end, o.y_end, o.back_color, o.pen_color, o.rop2, o.pen_style, o.pen_width};
}
MemBlt by_field(const MemBlt& o) {
    return {o.left, o.top, o.width, o.height, o.src_x, o.src_y, o.cache_id, o.cache_index, o.rop};
}
std::optional<OrderBounds> by_field(const OrderBounds* b) {
    if (!b) return std::nullopt;
    return OrderBounds{b->left, b->top, b->right, b->bottom};
}

}  // namespace

template <typename Fields>
void OrderState::append_draw(OrderList& out, const Fields& fields, const OrderBounds* order_bounds) {
    if constexpr (is_alternative<Fields, CompactOrder>::value) {
        ::new (static_cast<void*>(out.items_.data() + out.size_))
            OrderItem{CompactOrder(std::in_place_type<Fields>, by_field(fields)), by_field(order_bounds)};
        ++out.size_;
    } else {
        auto& draw = std::get<Order::Draw>(out.add_stored().value);
        draw.order.template emplace<Fields>(fields);
        draw.bounds = by_field(order_bounds);
    }
}

namespace {

std::uint16_t load_u16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Bits set in a byte; the baseline instruction set has no population count.
int bit_count(unsigned byte) {
    static constexpr std::uint8_t nibble[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    return nibble[byte & 0x0F] + nibble[(byte >> 4) & 0x0F];
}

// The longest MemBlt: control, type, two flag bytes, bounds (description and
// four 2-byte values) and every field at full width.
constexpr std::ptrdiff_t MEMBLT_MAX = 1 + 1 + 2 + 9 + 2 + 8 + 1 + 4 + 2;

// Where the fields of the usual MemBlt (one flag byte, one-byte deltas) lie
// after its flag byte, for each flag byte: a table read in place of a branch
// per field, which the varying flags of a desktop mispredict. A missing delta
// reads a zero kept past the copied bytes.
struct MemBltLayout {
    std::uint8_t at[6];  // left, top, width, height, src_x, src_y
    std::uint8_t rop;
    std::uint8_t length;
};
constexpr std::size_t MEMBLT_WINDOW = 16;  // copied bytes; the zero follows
constexpr std::array<MemBltLayout, 256> memblt_layouts() {
    std::array<MemBltLayout, 256> table{};
    for (unsigned f = 0; f < 256; ++f) {
        MemBltLayout& l = table[f];
        std::uint8_t at = (f & 0x01) ? 2 : 0;
        const unsigned bits[6] = {0x02, 0x04, 0x08, 0x10, 0x40, 0x80};
        for (int k = 0; k < 6; ++k) {
            if (k == 4) {
                l.rop = (f & 0x20) ? at : std::uint8_t(MEMBLT_WINDOW);
                if (f & 0x20) ++at;
            }
            l.at[k] = (f & bits[k]) ? at++ : std::uint8_t(MEMBLT_WINDOW);
        }
        l.length = at;
    }
    return table;
}
constexpr std::array<MemBltLayout, 256> MEMBLT_LAYOUTS = memblt_layouts();

#if defined(__x86_64__) && defined(__GNUC__)
#define VELMORA_MEMBLT_SHUFFLE 1
// The same MemBlt form with byte shuffles, where the processor has them: the
// fields are gathered from the order's bytes in a register, so no field
// waits on a byte stored to memory just before, and the running values stay
// in two vector registers, left to height and src_x to rop, laid out as the
// record is.
static_assert(sizeof(MemBlt) == 32 && offsetof(MemBlt, src_x) == 16 && offsetof(MemBlt, cache_id) == 24 &&
              offsetof(MemBlt, cache_index) == 26 && offsetof(MemBlt, rop) == 28);

// Per flag byte, where each result byte comes from: left, top, width,
// height, src_x, src_y, the cache id's low byte, rop; 0x80 gives a zero.
struct MemBltShuffle {
    alignas(16) std::uint8_t at[16];
};
constexpr std::array<MemBltShuffle, 256> memblt_shuffles() {
    std::array<MemBltShuffle, 256> table{};
    for (unsigned f = 0; f < 256; ++f) {
        const MemBltLayout& l = MEMBLT_LAYOUTS[f];
        auto& s = table[f].at;
        for (auto& b : s) b = 0x80;
        for (int k = 0; k < 6; ++k) s[k] = l.at[k] == MEMBLT_WINDOW ? 0x80 : l.at[k];
        if (f & 0x01) s[6] = 0;
        if (f & 0x20) s[7] = l.rop;
    }
    return table;
}
constexpr std::array<MemBltShuffle, 256> MEMBLT_SHUFFLES = memblt_shuffles();

// The same with two-byte absolute fields (control 0x41, the first MemBlt of
// a row of tiles): where each 16-bit result comes from, in the same order,
// and which lanes of the running values a present field replaces.
struct MemBltAbsolute {
    alignas(16) std::uint8_t at[16];
    alignas(16) std::int32_t keep_a[4];  // left, top, width, height
    alignas(16) std::int32_t keep_b[4];  // src_x, src_y, cache id, rop
};
constexpr std::array<MemBltAbsolute, 256> memblt_absolutes() {
    std::array<MemBltAbsolute, 256> table{};
    for (unsigned f = 0; f < 256; ++f) {
        MemBltAbsolute& t = table[f];
        for (auto& b : t.at) b = 0x80;
        for (auto& k : t.keep_a) k = -1;
        for (auto& k : t.keep_b) k = -1;
        std::uint8_t at = 0;
        if (f & 0x01) {
            t.at[12] = 0;  // the high byte is the colour table
            t.keep_b[2] = std::int32_t(0xFFFF0000u);
            at = 2;
        }
        auto word = [&](int lane) {
            t.at[2 * lane] = at++;
            t.at[2 * lane + 1] = at++;
            if (lane < 4)
                t.keep_a[lane] = 0;
            else
                t.keep_b[lane - 4] = 0;
        };
        for (int k = 0; k < 4; ++k)
            if (f & (0x02u << k)) word(k);
        if (f & 0x20) {
            t.at[14] = at++;
            t.keep_b[3] = 0;
        }
        if (f & 0x40) word(4);
        if (f & 0x80) word(5);
    }
    return table;
}
constexpr std::array<MemBltAbsolute, 256> MEMBLT_ABSOLUTES = memblt_absolutes();

const bool has_memblt_shuffle = cpu_has_sse41_popcnt();

struct MemBltRun {
    const std::uint8_t* p;
    OrderItem* w;
    std::size_t decoded;
    std::uint32_t flags;  // of the last order
    bool delta;           // the last order's coordinates were deltas
};

constexpr std::uint8_t MEMBLT_DELTA = TS_STANDARD | TS_DELTA_COORDINATES | TS_ZERO_FIELD_BYTE_BIT0;  // 0x51
constexpr std::uint8_t MEMBLT_ABSOLUTE = TS_STANDARD | TS_ZERO_FIELD_BYTE_BIT0;                      // 0x41
constexpr bool memblt_run_control(std::uint8_t c) { return c == MEMBLT_DELTA || c == MEMBLT_ABSOLUTE; }

// Consecutive MemBlts of control 0x51 or 0x41 at `p`, at most `most`, while
// `p` stays at or before `last` (the longest MemBlt fits after it). `m` holds
// the running fields in and out.
[[gnu::target("sse4.1,popcnt")]] MemBltRun memblt_run(const std::uint8_t* p, const std::uint8_t* last,
                                                       std::size_t most, OrderItem* w, MemBlt& m) {
    __m128i a, b;
    std::memcpy(&a, &m, 16);
    std::memcpy(&b, reinterpret_cast<const std::uint8_t*>(&m) + 16, 16);
    // Deltas: src_x and src_y add a signed byte; the cache id and rop replace theirs.
    const __m128i widen = _mm_set_epi32(0xFF, 0xFF, -1, -1);
    alignas(16) static constexpr std::int32_t keep[4][4] = {
        {-1, -1, -1, -1}, {-1, -1, std::int32_t(0xFFFF0000u), -1}, {-1, -1, -1, 0}, {-1, -1, std::int32_t(0xFFFF0000u), 0}};
    std::size_t n = 0;
    unsigned control = 0;
    unsigned f = 0;
    // The next order's place depends on this one's flag byte, a chain of
    // loads from order to order. A row of tiles repeats one control and flag
    // byte, so the length is taken as the last one's behind a branch the
    // processor predicts, and only recomputed when the two bytes change.
    unsigned last_form = 0x10000, length = 0;
    do {
        control = p[0];
        f = p[1];
        if (const unsigned form = (control << 8) | f; form != last_form) [[unlikely]] {
            last_form = form;
            // Delta: every field is one byte but the cache id, which is two;
            // absolute: every field is two bytes but rop, which is one.
            length = control == MEMBLT_DELTA ? 2 + __builtin_popcount(f) + (f & 1)
                                             : 2 + 2 * __builtin_popcount(f) - ((f >> 5) & 1);
            asm volatile("");  // a branch, not a conditional move
        }
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
        if (control == MEMBLT_DELTA) {
            const __m128i s =
                _mm_shuffle_epi8(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(MEMBLT_SHUFFLES[f].at)));
            a = _mm_add_epi32(a, _mm_cvtepi8_epi32(s));
            const __m128i rest = _mm_and_si128(_mm_cvtepi8_epi32(_mm_srli_si128(s, 4)), widen);
            const __m128i kept =
                _mm_and_si128(b, _mm_load_si128(reinterpret_cast<const __m128i*>(keep[(f & 1) | ((f >> 4) & 2)])));
            b = _mm_add_epi32(kept, rest);
        } else {
            const MemBltAbsolute& t = MEMBLT_ABSOLUTES[f];
            const __m128i s = _mm_shuffle_epi8(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(t.at)));
            a = _mm_add_epi32(_mm_and_si128(a, _mm_load_si128(reinterpret_cast<const __m128i*>(t.keep_a))),
                              _mm_cvtepi16_epi32(s));
            b = _mm_add_epi32(_mm_and_si128(b, _mm_load_si128(reinterpret_cast<const __m128i*>(t.keep_b))),
                              _mm_cvtepi16_epi32(_mm_srli_si128(s, 8)));
        }
        p += length;
        // Stored from the registers into the record in its slot: a record
        // assembled on the stack would put the running values through memory.
        OrderItem* item = ::new (static_cast<void*>(w)) OrderItem{CompactOrder(std::in_place_type<MemBlt>), std::nullopt};
        auto* fields = reinterpret_cast<std::uint8_t*>(std::get_if<MemBlt>(&item->order));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(fields), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(fields + 16), b);
        ++w;
        ++n;
    } while (n < most && p <= last && memblt_run_control(p[0]));
    std::memcpy(static_cast<void*>(&m), &a, 16);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&m) + 16, &b, 16);
    return {p, w, n, f, control == MEMBLT_DELTA};
}
#endif

}  // namespace

void OrderState::parse_orders(ReadCursor& cursor, std::uint16_t count, OrderList& out) {
    out.clear();
    try {
        parse_list(cursor, count, out);
    } catch (...) {
        out.clear();
        throw;
    }
    out.link_stored();
}

std::vector<Order> OrderState::parse_orders(ReadCursor& cursor, std::uint16_t count) {
    OrderList list;
    parse_orders(cursor, count, list);
    return list.orders();
}

// GCC's block vectoriser would keep the MemBlt fields in vector lanes to
// store four at once, putting lane moves between each delta and its store.
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::optimize("no-tree-slp-vectorize")]]
#endif
void OrderState::parse_list(ReadCursor& cursor, std::uint16_t count, OrderList& out) {
    // Every order takes at least one byte, so a hostile count reserves no more than the data.
    out.reserve_more(std::min<std::size_t>(count, cursor.remaining()));
    // MemBlt is nearly every order of a bitmap-cached desktop. It is decoded
    // here from a pointer kept in a register, without a check per field:
    // while the longest MemBlt fits in what is left, from the data itself;
    // then from a zero-padded copy of the last bytes, checking each order's
    // length first. Anything else, or a MemBlt that runs past the end, goes
    // through the checked reader. The state the MemBlts change lives in
    // locals meanwhile: the item's byte stores could alias the members, which
    // would then be reloaded after each of them.
    const ByteView all = cursor.rest();
    const std::uint8_t* const start = all.data();
    const std::uint8_t* end = start + all.size();
    const std::uint8_t* p = start;
    std::uint8_t tail[2 * MEMBLT_MAX];
    std::size_t before_tail = 0;  // bytes read before `p` moved into `tail`
    bool in_tail = false;
    OrderItem* const items = out.items_.data();
    OrderItem* w = items + out.size_;
    std::uint8_t type_now = last_order_type;
    std::uint32_t flags_now = field_flags;
    bool delta_now = delta_coordinates;
    OrderBounds b = bounds;
    std::int32_t left = mem_blt.left, top = mem_blt.top, width = mem_blt.width, height = mem_blt.height;
    std::int32_t src_x = mem_blt.src_x, src_y = mem_blt.src_y;
    std::uint16_t cache_id = mem_blt.cache_id, cache_index = mem_blt.cache_index;
    std::uint8_t rop = mem_blt.rop;
    auto save = [&] {
        last_order_type = type_now;
        field_flags = flags_now;
        delta_coordinates = delta_now;
        bounds = b;
        mem_blt = MemBlt{left, top, width, height, src_x, src_y, cache_id, cache_index, rop};
        out.size_ = std::size_t(w - items);
    };
    auto load = [&] {
        w = items + out.size_;
        type_now = last_order_type;
        flags_now = field_flags;
        delta_now = delta_coordinates;
        b = bounds;
        left = mem_blt.left, top = mem_blt.top, width = mem_blt.width, height = mem_blt.height;
        src_x = mem_blt.src_x, src_y = mem_blt.src_y;
        cache_id = mem_blt.cache_id, cache_index = mem_blt.cache_index;
        rop = mem_blt.rop;
    };
    // The bytes after a MemBlt's flag byte, and the zero a missing delta reads.
    std::uint8_t window[MEMBLT_WINDOW + 1];
    window[MEMBLT_WINDOW] = 0;
    // One MemBlt at `p`, or false (nothing changed) for anything else.
    auto memblt = [&](auto in_tail) -> bool {
        const std::uint8_t control = p[0];
        // The usual form on a cached desktop: one flag byte, one-byte
        // deltas, no bounds, no type change, so that every field but the
        // cache id is one byte.
        if (control == (TS_STANDARD | TS_DELTA_COORDINATES | TS_ZERO_FIELD_BYTE_BIT0) && type_now == 0x0D) {
            const std::uint32_t f = p[1];
            const MemBltLayout& l = MEMBLT_LAYOUTS[f];
            if constexpr (decltype(in_tail)::value)
                if (2 + l.length > end - p) return false;
            const std::uint8_t* q = p + 2;
            std::memcpy(window, q, MEMBLT_WINDOW);
            if (f & 0x01) cache_id = q[0];  // the high byte is the colour table
            left += std::int8_t(window[l.at[0]]);
            top += std::int8_t(window[l.at[1]]);
            width += std::int8_t(window[l.at[2]]);
            height += std::int8_t(window[l.at[3]]);
            rop = (f & 0x20) ? window[l.rop] : rop;
            src_x += std::int8_t(window[l.at[4]]);
            src_y += std::int8_t(window[l.at[5]]);
            q += l.length;
            flags_now = f;
            delta_now = true;
            ::new (static_cast<void*>(w)) OrderItem{
                CompactOrder(std::in_place_type<MemBlt>,
                             MemBlt{left, top, width, height, src_x, src_y, cache_id, cache_index, rop}),
                std::nullopt};
            ++w;
            p = q;
            return true;
        }
        const std::uint8_t type = (control & TS_TYPE_CHANGE) ? p[1] : type_now;
        if ((control & (TS_STANDARD | TS_SECONDARY)) != TS_STANDARD || type != 0x0D) return false;
        const std::uint8_t* q = p + 1 + ((control & TS_TYPE_CHANGE) ? 1 : 0);
        // Two flag bytes, fewer when the control byte says the last ones are zero.
        const int n = (control & TS_ZERO_FIELD_BYTE_BIT1) ? 0 : (control & TS_ZERO_FIELD_BYTE_BIT0) ? 1 : 2;
        const std::uint32_t f = load_u16(q) & ((1u << (8 * n)) - 1u);
        q += n;
        const bool with_bounds = (control & TS_BOUNDS) != 0;
        const bool read_bounds = with_bounds && !(control & TS_ZERO_BOUNDS_DELTAS);
        const bool d = (control & TS_DELTA_COORDINATES) != 0;
        if constexpr (decltype(in_tail)::value) {
            // Past the data lie zeros: a MemBlt running into them is left to the checked reader.
            std::ptrdiff_t length = (q - p) + ((f & 0x001) ? 2 : 0) + bit_count(f & 0xDEu) * (d ? 1 : 2) +
                                    ((f & 0x020) ? 1 : 0) + ((f & 0x100) ? 2 : 0);
            if (read_bounds) {
                const unsigned desc = *q;
                length += 1 + 2 * bit_count(desc & 0x0Fu) + bit_count((desc >> 4) & ~desc & 0x0Fu);
            }
            if (length > end - p) return false;
        }
        type_now = type;
        flags_now = f;
        delta_now = d;
        if (read_bounds) [[unlikely]] {
            const std::uint8_t desc = *q++;
            std::int32_t* sides[] = {&b.left, &b.top, &b.right, &b.bottom};
            for (int k = 0; k < 4; ++k) {
                if (desc & (1u << k)) {
                    *sides[k] = std::int16_t(load_u16(q));
                    q += 2;
                } else if (desc & (0x10u << k)) {
                    *sides[k] += std::int8_t(*q++);
                }
            }
        }
        auto coord = [&](std::uint32_t bit, std::int32_t& slot) {
            if (!(f & bit)) return;
            if (d) {
                slot += std::int8_t(*q++);
            } else {
                slot = std::int16_t(load_u16(q));
                q += 2;
            }
        };
        if (f & 0x001) {
            cache_id = *q;  // the high byte is the colour table
            q += 2;
        }
        coord(0x002, left);
        coord(0x004, top);
        coord(0x008, width);
        coord(0x010, height);
        if (f & 0x020) rop = *q++;
        coord(0x040, src_x);
        coord(0x080, src_y);
        if (f & 0x100) {
            cache_index = load_u16(q);
            q += 2;
        }
        // Field by field from registers: a record assembled in memory and
        // copied out would be read back before its small stores have landed.
        ::new (static_cast<void*>(w)) OrderItem{
            CompactOrder(std::in_place_type<MemBlt>,
                         MemBlt{left, top, width, height, src_x, src_y, cache_id, cache_index, rop}),
            with_bounds ? std::optional<OrderBounds>(b) : std::nullopt};
        ++w;
        p = q;
        return true;
    };
    auto checked = [&] {
        save();
        ReadCursor c(p, std::size_t(end - p));
        parse_order(c, out);
        p += c.position();
        load();
    };
    std::uint16_t i = 0;
    for (; i < count && end - p >= MEMBLT_MAX; ++i) {
#ifdef VELMORA_MEMBLT_SHUFFLE
        if (has_memblt_shuffle && type_now == 0x0D && memblt_run_control(p[0])) {
            MemBlt m{left, top, width, height, src_x, src_y, cache_id, cache_index, rop};
            const MemBltRun run = memblt_run(p, end - MEMBLT_MAX, std::size_t(count - i), w, m);
            left = m.left, top = m.top, width = m.width, height = m.height;
            src_x = m.src_x, src_y = m.src_y;
            cache_id = m.cache_id, cache_index = m.cache_index;
            rop = m.rop;
            p = run.p;
            w = run.w;
            flags_now = run.flags;
            delta_now = run.delta;
            i = std::uint16_t(i + run.decoded - 1);
            continue;
        }
#endif
        if (!memblt(std::false_type{})) checked();
    }
    if (i < count) {
        const std::size_t rest = std::size_t(end - p);
        if (rest) std::memcpy(tail, p, rest);
        std::memset(tail + rest, 0, sizeof tail - rest);
        before_tail = std::size_t(p - start);
        p = tail;
        end = tail + rest;
        in_tail = true;
        for (; i < count; ++i)
            if (!memblt(std::true_type{})) checked();
    }
    save();
    cursor.skip(in_tail ? before_tail + std::size_t(p - tail) : std::size_t(p - start));
}

Order OrderState::parse_one(ReadCursor& cursor) {
    OrderList one;
    one.reserve_more(1);
    parse_order(cursor, one);
    one.link_stored();
    return to_order(one[0]);
}

void OrderState::read_glyph_common(ReadCursor& c, GlyphOrder& g, bool fast_glyph) {
    const std::uint32_t f = field_flags;
    const bool d = delta_coordinates;
    if (has_field(f, 1)) g.cache_id = c.read_u8();
    if (fast_glyph && g.cache_id > 9) fail(RdpError::Protocol, "FastGlyph cacheId out of range: {}", g.cache_id);
    if (has_field(f, 2)) {
        g.ul_char_inc = c.read_u8();
        g.fl_accel = c.read_u8();
    }
    read_color_field(c, f, 3, g.back_color);
    read_color_field(c, f, 4, g.fore_color);
    read_coord_field(c, f, 5, d, g.bk_left);
    read_coord_field(c, f, 6, d, g.bk_top);
    read_coord_field(c, f, 7, d, g.bk_right);
    read_coord_field(c, f, 8, d, g.bk_bottom);
    read_coord_field(c, f, 9, d, g.op_left);
    read_coord_field(c, f, 10, d, g.op_top);
    read_coord_field(c, f, 11, d, g.op_right);
    read_coord_field(c, f, 12, d, g.op_bottom);
    read_coord_field(c, f, 13, d, g.x);
    read_coord_field(c, f, 14, d, g.y);
    g.op_redundant = false;
    g.glyph.reset();
}

DrawOrder OrderState::parse_primary(ReadCursor& c) {
    DrawOrder out;
    parse_primary_with(c, [&](const auto& fields) { out = fields; });
    return out;
}

template <typename Sink>
void OrderState::parse_primary_with(ReadCursor& c, Sink&& sink) {
    const std::uint32_t f = field_flags;
    const bool d = delta_coordinates;
    auto rect4 = [&](int first, std::int32_t& l, std::int32_t& t, std::int32_t& w, std::int32_t& h) {
        read_coord_field(c, f, first, d, l);
        read_coord_field(c, f, first + 1, d, t);
        read_coord_field(c, f, first + 2, d, w);
        read_coord_field(c, f, first + 3, d, h);
    };
    auto byte = [&](int k, std::uint8_t& slot) {
        if (has_field(f, k)) slot = c.read_u8();
    };
    switch (last_order_type) {
    case 0x00: {
        auto& o = dst_blt;
        rect4(1, o.left, o.top, o.width, o.height);
        byte(5, o.rop);
        return sink(o);
    }
    case 0x01: {
        auto& o = pat_blt;
        rect4(1, o.left, o.top, o.width, o.height);
        byte(5, o.rop);
        read_color_field(c, f, 6, o.back_color);
        read_color_field(c, f, 7, o.fore_color);
        read_brush(c, (f >> 7) & 0x1F, o.brush);
        return sink(o);
    }
    case 0x02: {
        auto& o = scr_blt;
        rect4(1, o.left, o.top, o.width, o.height);
        byte(5, o.rop);
        read_coord_field(c, f, 6, d, o.src_x);
        read_coord_field(c, f, 7, d, o.src_y);
        return sink(o);
    }
    case 0x09: {
        auto& o = line_to;
        if (has_field(f, 1)) c.skip(2);  // BackMode
        rect4(2, o.x_start, o.y_start, o.x_end, o.y_end);
        read_color_field(c, f, 6, o.back_color);
        byte(7, o.rop2);
        byte(8, o.pen_style);
        byte(9, o.pen_width);
        read_color_field(c, f, 10, o.pen_color);
        return sink(o);
    }
    case 0x0A: {
        auto& o = opaque_rect;
        rect4(1, o.left, o.top, o.width, o.height);
        read_split_color(c, f, o.color);
        return sink(o);
    }
    case 0x0D:
    case 0x0E: {
        const bool three = last_order_type == 0x0E;
        std::uint16_t cache_id = three ? mem3_blt.cache_id : mem_blt.cache_id;
        if (has_field(f, 1)) cache_id = c.read_u16_le() & 0xFF;  // the high byte is the colour table
        auto read_common = [&](auto& o) {
            o.cache_id = cache_id;
            rect4(2, o.left, o.top, o.width, o.height);
            byte(6, o.rop);
            read_coord_field(c, f, 7, d, o.src_x);
            read_coord_field(c, f, 8, d, o.src_y);
        };
        if (!three) {
            read_common(mem_blt);
            if (has_field(f, 9)) mem_blt.cache_index = c.read_u16_le();
            return sink(mem_blt);
        }
        read_common(mem3_blt);
        read_color_field(c, f, 9, mem3_blt.back_color);
        read_color_field(c, f, 10, mem3_blt.fore_color);
        read_brush(c, (f >> 10) & 0x1F, mem3_blt.brush);
        if (has_field(f, 16)) mem3_blt.cache_index = c.read_u16_le();
        return sink(mem3_blt);
    }
    case 0x12: {
        auto& b = multi_opaque_bounds;
        auto& o = multi_opaque_rect;
        rect4(1, b.left, b.top, b.width, b.height);
        read_split_color(c, f, o.color);
        std::size_t count = o.rects.size();
        if (has_field(f, 8)) count = c.read_u8();
        if (has_field(f, 9)) {
            c.skip(2);  // cbData
            o.rects = read_delta_rects(c, count);
        } else {
            if (count > o.rects.size()) fail(RdpError::Protocol, "multi opaque rect count out of range: {}", count);
            o.rects.resize(count);
        }
        return sink(o);
    }
    case 0x16: {
        auto& o = polyline;
        read_coord_field(c, f, 1, d, o.x_start);
        read_coord_field(c, f, 2, d, o.y_start);
        byte(3, o.rop2);
        if (has_field(f, 4)) c.skip(2);  // BrushCacheEntry
        read_color_field(c, f, 5, o.pen_color);
        std::size_t count = o.points.size();
        if (has_field(f, 6)) count = c.read_u8();
        if (has_field(f, 7)) {
            if (count == 0) fail(RdpError::Protocol, "polyline point count is zero");
            c.skip(1);  // cbData
            o.points = read_delta_points(c, count);
        } else {
            if (count > o.points.size()) fail(RdpError::Protocol, "polyline point count out of range: {}", count);
            o.points.resize(count);
        }
        return sink(o);
    }
    case 0x13: {
        auto& g = fast_index;
        read_glyph_common(c, g, false);
        if (has_field(f, 15)) g.data = read_glyph_data(c);
        return sink(g);
    }
    case 0x18: {
        auto& g = fast_glyph;
        read_glyph_common(c, g, true);
        if (!has_field(f, 15)) return sink(g);
        Bytes bytes = read_glyph_data(c);
        if (bytes.empty()) fail(RdpError::Protocol, "FastGlyph data is empty");
        std::uint8_t index = bytes[0];
        if (bytes.size() > 1) {
            ReadCursor r(ByteView(bytes).subspan(1));
            CachedGlyph glyph;
            glyph.x = read_2byte_signed(r);
            glyph.y = read_2byte_signed(r);
            glyph.cx = read_2byte_unsigned(r);
            glyph.cy = read_2byte_unsigned(r);
            if (glyph.cx == 0 || glyph.cy == 0)
                fail(RdpError::Protocol, "FastGlyph glyph size is zero: {}x{}", glyph.cx, glyph.cy);
            auto rest = r.rest();
            glyph.data.assign(rest.begin(), rest.end());
            glyph.cache_index = index;
            g.glyph = std::move(glyph);
        }
        g.data = {index, 0};
        return sink(g);
    }
    case 0x1B: {
        auto& g = glyph_index;
        byte(1, g.cache_id);
        byte(2, g.fl_accel);
        byte(3, g.ul_char_inc);
        if (has_field(f, 4)) g.op_redundant = c.read_u8() != 0;
        read_color_field(c, f, 5, g.back_color);
        read_color_field(c, f, 6, g.fore_color);
        std::int32_t* abs[] = {&g.bk_left, &g.bk_top, &g.bk_right, &g.bk_bottom,
                               &g.op_left, &g.op_top, &g.op_right, &g.op_bottom};
        for (int k = 7; k <= 14; ++k)
            if (has_field(f, k)) *abs[k - 7] = std::int16_t(c.read_u16_le());
        OrderBrush scratch;
        read_brush(c, (f >> 14) & 0x1F, scratch);
        if (has_field(f, 20)) g.x = std::int16_t(c.read_u16_le());
        if (has_field(f, 21)) g.y = std::int16_t(c.read_u16_le());
        if (has_field(f, 22)) g.data = read_glyph_data(c);
        g.glyph.reset();
        return sink(g);
    }
    default: unimplemented_primary(last_order_type);
    }
}

}  // namespace velmora::rdp
