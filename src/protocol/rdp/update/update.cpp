/*
 * Joins fast-path fragments into complete updates and decodes fast-path, slow-path and pointer
 * updates into an UpdateOutcome. FastPathAssembler yields a code and bytes, decode_fastpath picks
 * the reader by that code, and codes 1 and 2 continue in decode_slowpath. Palette, order state and
 * caches live in UpdateState and outlast each update, so updates must be decoded in the order they
 * arrive. Cache orders come back together with the draw orders and take effect only when
 * consume_order is run on them.
 */
#include "protocol/rdp/update/update.hpp"

namespace velmora::rdp {

namespace {

// Shared and constant, so the pointer cache and the outcome can hold the same bytes without a
// copy.
CursorMessage message(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

UpdateOutcome cursor_outcome(CursorMessage m) { return {UpdateOutcome::Cursor{std::move(m)}}; }

// An order the client cannot read costs its update, never the session: the
// orders after it cannot be found, the ones before it are dropped with them.
UpdateOutcome read_orders(ReadCursor& r, UpdateState& state, std::uint16_t count) {
    // Only RdpProtocolError becomes an Unreadable outcome; other exceptions pass through.
    try {
        state.order_state.parse_orders(r, count, state.orders);
    } catch (const RdpProtocolError& e) {
        return {UpdateOutcome::Unreadable{e.message}};
    }
    return {UpdateOutcome::Orders{state.orders}};
}

void apply_palette(ReadCursor& r, Palette& palette) {
    r.skip(2);
    std::uint32_t count = r.read_u32_le();
    // Widened before multiplying: in 32 bits a count of 0x55555556 times 3 would wrap to 2.
    ByteView colors = r.read_slice(std::size_t(count) * 3);
    if (count > 256) fail(RdpError::Protocol, "too many palette entries: {}", count);
    // A palette with fewer than 256 colours leaves the remaining entries as they were.
    for (std::size_t i = 0; i < count; ++i)
        palette.entries[i] = {colors[3 * i], colors[3 * i + 1], colors[3 * i + 2], 255};
    palette.present = true;
}

}  // namespace

UpdateState::UpdateState() {
    // Entries the server has not sent are opaque black.
    for (auto& e : palette.entries) e = {0, 0, 0, 255};
}

std::vector<FastPathUpdate> FastPathAssembler::push(ByteView payload, BulkContext& bulk) {
    std::vector<FastPathUpdate> out;
    // Copied out: the reassembly buffer stays with the connection.
    push(payload, bulk, [&](const FastPathView& u) { out.push_back({u.code, Bytes(u.data.begin(), u.data.end())}); });
    return out;
}

// A fragmented update may span several calls; buffer, code and in_progress carry it from one to
// the next.
void FastPathAssembler::push(ByteView payload, BulkContext& bulk,
                             const std::function<void(const FastPathView&)>& on_update) {
    ReadCursor r(payload);
    auto check_length = [&] {
        // Run after the bytes are added, and only for fragmented updates. With the default max_len
        // of 0, any non-empty fragment fails.
        if (buffer.size() > max_len)
            fail(RdpError::Protocol, "fastpath reassembled length {} exceeds negotiated limit {}", buffer.size(),
                 max_len);
    };
    // Three bytes are the smallest update, a header and a 16-bit size; a shorter tail is ignored.
    while (r.remaining() >= 3) {
        std::uint8_t header = r.read_u8();
        // For example, 0x9B is code 11, fragmentation 1 (last) and compression 2, which means that
        // a flags byte follows.
        std::uint8_t update_code = header & 0x0F;
        std::uint8_t fragmentation = (header >> 4) & 0x03;
        std::uint8_t compression = header >> 6;
        std::uint8_t flags = compression == 2 ? r.read_u8() : 0;
        std::uint16_t size = r.read_u16_le();
        ByteView raw = r.read_slice(size);
        // Each fragment is decompressed by itself, in arrival order, before it is joined; view
        // must not outlive data.
        BulkOutput data = bulk::decompress(bulk, raw, flags);
        ByteView view = data.view();
        switch (fragmentation) {
        case 0:
            if (in_progress)
                fail(RdpError::Protocol, "fastpath received a single-fragment update while reassembly is in progress");
            on_update({update_code, view});
            break;
        case 2:
            if (in_progress)
                fail(RdpError::Protocol, "fastpath received a first fragment while reassembly is in progress");
            in_progress = true;
            code = update_code;
            // Room for the largest update allowed, taken once: growing by
            // doubling would copy the fragments again and touch fresh pages
            // at each step. Only the pages written are ever backed.
            if (buffer.capacity() < max_len) buffer.reserve(max_len);
            buffer.assign(view.begin(), view.end());
            check_length();
            break;
        default:  // 3 NEXT, 1 LAST
            // A continuation needs a first fragment before it, with the same code.
            if (!in_progress || update_code != code) fail(RdpError::Protocol, "fastpath fragment type mismatch");
            buffer.insert(buffer.end(), view.begin(), view.end());
            check_length();
            if (fragmentation == 1) {
                // Cleared before the call, so that a receiver that throws does not leave the
                // assembler waiting for more fragments.
                in_progress = false;
                // Emptied whatever the receiver does; the storage stays for
                // the next update.
                struct Empty {
                    Bytes& b;
                    ~Empty() { b.clear(); }
                } empty{buffer};
                on_update({code, buffer});
            }
            break;
        }
    }
}

namespace update {

CursorMessage store_cursor(PointerCache& cache, std::uint16_t index, const PointerImage& image) {
    CursorMessage m = message(pointer::encode_image(image));
    cache.store(index, m);
    return m;
}

namespace {

UpdateOutcome new_cursor(const pointer::PointerShape& shape, UpdateState& state) {
    // Built before the store, so a shape that fails its checks leaves the cached message alone.
    CursorMessage m = message(pointer::build_cursor_message(shape, state.palette));
    state.pointer_cache.store(shape.index, m);
    return cursor_outcome(std::move(m));
}

}  // namespace

UpdateOutcome decode_fastpath(const FastPathUpdate& u, UpdateState& state, const Rect& desktop) {
    return decode_fastpath(u.code, u.data, state, desktop);
}

UpdateOutcome decode_fastpath(std::uint8_t code, ByteView data, UpdateState& state, const Rect& desktop) {
    ReadCursor r(data);
    switch (code) {
    case 0: {
        std::uint16_t count = r.read_u16_le();
        return read_orders(r, state, count);
    }
    case 1:
    case 2: {
        // The data starts with its own slow-path type, and that type, not the code, decides how it
        // is read.
        std::uint16_t type = r.read_u16_le();
        return decode_slowpath(type, r, state);
    }
    case 3: return {UpdateOutcome::Ignored{}};
    case 4: return {UpdateOutcome::SurfaceCommands{surface::parse_commands(r, state.palette, state.rfx, desktop)}};
    case 5: return cursor_outcome(message(pointer::encode_hidden()));
    case 6: return cursor_outcome(message(pointer::encode_default()));
    case 8: return {UpdateOutcome::Ignored{}};
    case 9: {
        // The attribute form carries no depth, so 24 bits per pixel is supplied here.
        return new_cursor(pointer::read_pointer_attribute(r, 24), state);
    }
    // An index that was never filled fails the update.
    case 10: return cursor_outcome(state.pointer_cache.get(r.read_u16_le()));
    case 11: {
        return new_cursor(pointer::read_new_pointer(r), state);
    }
    case 12: {
        return new_cursor(pointer::read_large_pointer(r), state);
    }
    default: fail(RdpError::Protocol, "unknown fastpath update type: {}", code);
    }
}

// Expects the cursor just past the type field.
UpdateOutcome decode_slowpath(std::uint16_t type, ReadCursor& r, UpdateState& state) {
    switch (type) {
    case 0: {
        r.skip(2);
        std::uint16_t count = r.read_u16_le();
        r.skip(2);
        return read_orders(r, state, count);
    }
    case 1: return {UpdateOutcome::Bitmaps{bitmap::parse_bitmap_update(r, state.palette)}};
    // The palette only changes the state, for later updates to use, so there is nothing to report.
    case 2: apply_palette(r, state.palette); return {UpdateOutcome::Ignored{}};
    case 3: return {UpdateOutcome::Ignored{}};
    default: fail(RdpError::Protocol, "unknown slowpath update type: {}", type);
    }
}

UpdateOutcome decode_pointer(ReadCursor& r, UpdateState& state) {
    std::uint16_t type = r.read_u16_le();
    r.skip(2);
    switch (type) {
    case 1: {
        std::uint32_t system = r.read_u32_le();
        if (system == 0) return cursor_outcome(message(pointer::encode_hidden()));
        if (system == 0x7F00) return cursor_outcome(message(pointer::encode_default()));
        fail(RdpError::Protocol, "unknown system pointer type: 0x{:08x}", system);
    }
    case 3: return {UpdateOutcome::Ignored{}};
    case 6: {
        return new_cursor(pointer::read_pointer_attribute(r, 24), state);
    }
    case 7: return cursor_outcome(state.pointer_cache.get(r.read_u16_le()));
    case 8: {
        return new_cursor(pointer::read_new_pointer(r), state);
    }
    case 9: {
        return new_cursor(pointer::read_large_pointer(r), state);
    }
    default: fail(RdpError::Protocol, "unknown slowpath pointer update type: {}", type);
    }
}

const Order* consume_order(const Order& order, UpdateState& state) {
    if (auto* d = std::get_if<Order::Draw>(&order.value)) {
        // A glyph sent inside a draw order is cached first, so the cache already has it when the
        // order is painted.
        if (auto* g = std::get_if<GlyphOrder>(&d->order); g && g->glyph) state.glyph_cache.store(g->cache_id, *g->glyph);
        return &order;
    }
    // Stored with the palette of this moment, so cache orders must be consumed in sequence with
    // palette updates.
    if (auto* b = std::get_if<Order::CacheBitmap>(&order.value))
        state.bitmap_cache.store(*b, state.palette, state.rfx);
    else if (auto* br = std::get_if<Order::CacheBrush>(&order.value))
        state.brush_cache.store(*br, state.palette);
    else if (auto* cg = std::get_if<Order::CacheGlyph>(&order.value))
        for (const auto& glyph : cg->glyphs) state.glyph_cache.store(cg->cache_id, glyph);
    return nullptr;
}

void consume_orders(const OrderList& list, UpdateState& state) {
    for (std::uint32_t at : list.stored()) consume_order(list[at], state);
}

}  // namespace update
}  // namespace velmora::rdp
