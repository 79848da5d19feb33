// Server graphics updates: fast-path reassembly, the fast- and slow-path
// update decoders, and the routing of cache orders into the caches.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/rdp/codec/bitmap.hpp"
#include "protocol/rdp/codec/bulk.hpp"
#include "protocol/rdp/gdi/cache.hpp"
#include "protocol/rdp/orders/orders.hpp"
#include "protocol/rdp/update/pointer.hpp"
#include "protocol/rdp/update/surface.hpp"

namespace velmora::rdp {

struct FastPathUpdate {
    std::uint8_t code = 0;
    Bytes data;
};

// A complete update without a copy of its bytes: they lie in the payload,
// the decompressor's output or the reassembly buffer, and stay valid only
// during the call that receives them.
struct FastPathView {
    std::uint8_t code = 0;
    ByteView data;
};

class FastPathAssembler {
public:
    // Whatever the server negotiates, reassembly never holds more than this.
    static constexpr std::uint32_t kMaxLimit = 32u << 20;

    explicit FastPathAssembler(std::uint32_t max_len = 0) : max_len(std::min(max_len, kMaxLimit)) {}

    // The fpOutputUpdates of one fast-path PDU, security already removed.
    std::vector<FastPathUpdate> push(ByteView payload, BulkContext& bulk);
    // The same, each complete update handed to `on_update` as it is found.
    void push(ByteView payload, BulkContext& bulk, const std::function<void(const FastPathView&)>& on_update);

    Bytes buffer;
    std::uint32_t max_len = 0;
    bool in_progress = false;
    std::uint8_t code = 0;
};

struct UpdateState {
    UpdateState();
    GlyphCache glyph_cache;
    OrderState order_state;
    OrderList orders;  // the last Orders update
    RfxContext rfx;
    BitmapCache bitmap_cache;
    BrushCache brush_cache;
    PointerCache pointer_cache;
    Palette palette;
};

struct UpdateOutcome {
    struct Bitmaps {
        std::vector<BitmapRect> rects;
    };
    struct Cursor {
        CursorMessage message;
    };
    // The state's list: valid until the next Orders update decoded with it.
    struct Orders {
        const OrderList& orders;
    };
    struct SurfaceCommands {
        std::vector<SurfaceCommand> commands;
    };
    struct Ignored {};
    // An Orders update that was dropped: nothing of it was drawn.
    struct Unreadable {
        std::string reason;
    };
    std::variant<Bitmaps, Cursor, Orders, SurfaceCommands, Ignored, Unreadable> value;
};

namespace update {

UpdateOutcome decode_fastpath(const FastPathUpdate& update, UpdateState& state, const Rect& desktop);
UpdateOutcome decode_fastpath(std::uint8_t code, ByteView data, UpdateState& state, const Rect& desktop);
UpdateOutcome decode_slowpath(std::uint16_t update_type, ReadCursor& r, UpdateState& state);
UpdateOutcome decode_pointer(ReadCursor& r, UpdateState& state);
// The order to paint (the argument itself, so that no order is copied or
// moved on its way to the painter), or null when it only filled a cache.
const Order* consume_order(const Order& order, UpdateState& state);
// Whether the item is painted: a draw order held in the item always is.
inline bool consume_order(const OrderItem& item, UpdateState& state) {
    if (auto* s = std::get_if<StoredOrder>(&item.order)) [[unlikely]]
        return consume_order(*s->order, state) != nullptr;
    return true;
}
// The cache orders of a list, in order, for a consumer that paints nothing:
// the items' draw orders leave the caches alone.
void consume_orders(const OrderList& list, UpdateState& state);
CursorMessage store_cursor(PointerCache& cache, std::uint16_t index, const PointerImage& image);

}  // namespace update
}  // namespace velmora::rdp
