/*
 * Applies graphics pipeline commands to off-screen surfaces and composes the mapped ones into the
 * framebuffer. A command finds its surface through get(), has its region checked, and then writes
 * RGBA either through write_rows(), which ends in changed(), or through a decoder that writes the
 * pixels in place. Both routes must leave the NV12 mirror matching and the region dirty, because
 * update() copies only dirty rectangles and takes both pixel forms from the surface. AVC444 data
 * is not decoded here but queued for the viewer. Surfaces and progressive tiles draw on one memory
 * budget, and the bitmap cache has its own.
 */
#include "protocol/rdp/gdi/gfx_surfaces.hpp"

#include <algorithm>
#include <cstring>

#include "protocol/rdp/codec/planar.hpp"
#include "protocol/rdp/codec/worker_pool.hpp"
#include "protocol/rdp/gdi/framebuffer.hpp"

namespace velmora::rdp {

namespace {

// Rounds up to a multiple of 16: 1080 becomes 1088, while 1088 and 0 stay as they are. The 64-bit
// type keeps sizes near 65535 from wrapping.
std::uint64_t align16(std::uint64_t v) { return (v + 15) / 16 * 16; }

// Bounds are those of the padded buffer, not of the visible size, so a codec may write whole
// blocks into the padding. Right and bottom are exclusive, hence equality passes.
void check_inside(const Rect& r, const Surface& s) {
    if (r.right > s.aligned_width || r.bottom > s.aligned_height)
        fail(RdpError::Protocol, "graphics surface region out of bounds: ({},{})-({},{}) exceeds {}x{}", r.left, r.top,
             r.right, r.bottom, s.aligned_width, s.aligned_height);
}

// The rectangle's pixels, tightly packed.
Bytes copy_out(const Surface& s, const Rect& r) {
    // Nothing is checked here; callers run check_inside() first, or the copy would read outside
    // the pixel buffer.
    const std::size_t row = std::size_t(r.width()) * 4;
    Bytes out(row * r.height());
    for (std::size_t i = 0; i < r.height(); ++i)
        std::memcpy(out.data() + i * row, s.pixels.data() + (r.top + i) * s.stride + std::size_t(r.left) * 4, row);
    return out;
}

// Replaces only the A byte of each pixel. NV12 holds no alpha, so the mirror needs no refresh and
// the rectangle is marked dirty directly instead of through changed().
void alpha_codec(Surface& s, const Rect& r, ByteView data, bool surface_alpha) {
    ReadCursor c(data);
    const std::uint16_t sig = c.read_u16_le();
    if (sig != 0x414C) fail(RdpError::Protocol, "invalid graphics alpha codec signature: 0x{:04x}", sig);
    const std::uint16_t compressed = c.read_u16_le();
    const std::size_t w = r.width(), total = w * r.height();
    // Maps the running index i to a pixel of the rectangle in row order. A surface without alpha
    // still consumes the stream but stores 255, so it stays opaque.
    auto put = [&](std::size_t i, std::uint8_t a) {
        const std::size_t x = r.left + i % w, y = r.top + i / w;
        s.pixels[y * s.stride + x * 4 + 3] = surface_alpha ? a : 0xFF;
    };
    if (compressed == 0) {
        ByteView raw = c.read_slice(total);
        for (std::size_t i = 0; i < total; ++i) put(i, raw[i]);
    } else {
        // Runs are a value byte and a length that grows by escapes: a length byte of 0xFF is
        // replaced by a 16-bit length, and 0xFFFF there by a 32-bit one. The bytes 80 FF 00 01
        // thus set 256 pixels to 0x80.
        std::size_t i = 0;
        while (i < total) {
            const std::uint8_t value = c.read_u8();
            std::size_t run = c.read_u8();
            if (run == 0xFF) {
                run = c.read_u16_le();
                if (run == 0xFFFF) run = c.read_u32_le();
            }
            // A run longer than the rectangle is cut at its last pixel, so put() never gets an
            // index outside it.
            const std::size_t end = std::min(total, i + run);
            for (; i < end; ++i) put(i, value);
        }
    }
    if (!r.empty()) s.dirty.union_rect(r);
}

}  // namespace

// Call this after the pixels are written, since the mirror is converted from them. An empty
// rectangle changes nothing.
void Surface::changed(const Rect& r) {
    if (r.empty()) return;
    overwriting();
    // Large areas (a whole H.264 picture) are converted in bands of even
    // rows on the codec pool: bands then never share a 2x2 chroma block.
    constexpr std::uint32_t band = 64;
    if (std::uint32_t(r.width()) * r.height() >= 256 * 1024 && r.height() > band) {
        // Bands start from the even row at or above the top. Rows 101 to 300 give first = 100 and
        // four bands: 101-164, 164-228, 228-292 and 292-300. The inner borders are all even, so no
        // two workers write the same chroma row.
        const std::uint32_t first = r.top & ~1u;
        const std::size_t count = (r.bottom - first + band - 1) / band;
        codec_pool::parallel_for(count, [&](std::size_t i) {
            const auto top = std::uint16_t(std::max<std::uint32_t>(r.top, first + std::uint32_t(i) * band));
            const auto bottom = std::uint16_t(std::min<std::uint32_t>(r.bottom, first + std::uint32_t(i + 1) * band));
            if (top < bottom) nv12.blit_rgba(Rect{r.left, top, r.right, bottom}, pixels, stride, r.left, top);
        });
    } else {
        // Source and destination positions are equal because the surface's own pixels are the
        // source. An odd edge can therefore widen to its real neighbour pixels.
        nv12.blit_rgba(r, pixels, stride, r.left, r.top);
    }
    // Done once on the calling thread, after the bands, because the region is shared and the
    // workers must not touch it.
    dirty.union_rect(r);
}

// Copies rows into the rectangle and then refreshes mirror and dirty region through changed(). All
// size checks come before the first copy, so a refused call leaves the pixels as they were.
void Surface::write_rows(const Rect& r, ByteView source, std::size_t source_stride, bool flip) {
    check_inside(r, *this);
    overwriting();
    // Guards the unsigned subtraction: an inverted rectangle counts as zero rows instead of a huge
    // number.
    const std::size_t n = r.bottom > r.top ? r.bottom - r.top : 0;
    if (n * source_stride > source.size())
        fail(RdpError::Underrun, "graphics surface pixel underrun: need {} have {}", n * source_stride, source.size());
    const std::size_t row = std::size_t(r.width()) * 4;
    // Every caller passes rows at least as wide as the rectangle.
    if (row > source_stride && n > 0)
        fail(RdpError::Underrun, "graphics surface pixel underrun: need {} have {}", n * row, n * source_stride);
    for (std::size_t i = 0; i < n; ++i) {
        // With flip the source is bottom-up: of three rows, destination row 0 takes source row 2
        // and row 2 takes source row 0.
        const std::size_t from = (flip ? n - 1 - i : i) * source_stride;
        std::memcpy(pixels.data() + (r.top + i) * stride + std::size_t(r.left) * 4, source.data() + from, row);
    }
    changed(r);
}

// Looks up without inserting, so an unknown id fails instead of creating an empty surface. The
// reference is valid until the surface is removed.
Surface& GfxSurfaces::get(std::uint16_t id) {
    auto it = surfaces.find(id);
    if (it == surfaces.end()) fail(RdpError::Protocol, "graphics surface does not exist: {}", id);
    return it->second;
}

void GfxSurfaces::create(std::uint16_t id, std::uint16_t width, std::uint16_t height, std::uint8_t format) {
    if (format != 0x20 && format != 0x21)
        fail(RdpError::Protocol, "invalid graphics surface pixel format: 0x{:02x}", format);
    // An existing surface with this id is dropped first, so its memory is given back before the
    // limit is tested. If the test then fails, the old surface is gone all the same.
    remove(id);
    // A 1920x1080 surface is stored as 1920x1088. It needs 8355840 bytes of RGBA, 2088960 of luma
    // and 1044480 of chroma, 11489280 in total.
    const std::uint64_t aw = align16(width), ah = align16(height);
    // RGBA plus the NV12 mirror, counted before either is allocated.
    const std::uint64_t need = aw * 4 * ah + aw * ah + aw * ((ah + 1) / 2);
    if (surface_memory + tile_memory + need > gfx::MAX_SURFACE_MEMORY)
        fail(RdpError::Protocol, "rdpgfx surface memory limit exceeded");
    Surface s;
    s.aligned_width = aw;
    s.aligned_height = ah;
    s.stride = aw * 4;
    s.width = width;
    s.height = height;
    s.alpha = format == 0x21;
    s.pixels.assign(s.stride * ah, 0xFF);
    s.nv12 = Nv12Image(std::uint16_t(aw), std::uint16_t(ah));
    // Counted before the move empties s. remove() subtracts the same memory() value, so the
    // buffers must keep their size for as long as the surface lives.
    surface_memory += s.memory();
    surfaces.emplace(id, std::move(s));
}

void GfxSurfaces::remove(std::uint16_t id) {
    // Progressive tile state is kept by id outside the Surface, so it is deleted even when no
    // surface is found. The tile total is then taken afresh rather than adjusted.
    progressive::delete_surface(progressive, id);
    tile_memory = progressive::tile_memory(progressive);
    auto it = surfaces.find(id);
    if (it == surfaces.end()) return;
    surface_memory -= it->second.memory();
    surfaces.erase(it);
}

void GfxSurfaces::map_to_output(std::uint16_t id, std::uint32_t x, std::uint32_t y) {
    Surface& s = get(id);
    // Checked before the casts below, which would otherwise wrap a large origin back into the
    // picture.
    if (x > 65535 || y > 65535) fail(RdpError::Protocol, "graphics surface output origin out of bounds: ({},{})", x, y);
    s.output_x = std::uint16_t(x);
    s.output_y = std::uint16_t(y);
    s.mapped = true;
    // Mapping starts with nothing dirty, so update() shows only what is drawn from then on.
    s.dirty = Region{};
}

void GfxSurfaces::solid_fill(std::uint16_t id, const std::uint8_t colour[4], const std::vector<Rect>& rects) {
    Surface& s = get(id);
    s.overwriting();
    std::uint32_t pixel;
    // The four bytes are copied in memory order, so the fill comes out the same on any byte order.
    // The alpha byte is stored as given.
    std::memcpy(&pixel, colour, 4);
    for (const Rect& r : rects) {
        // Only the origin is refused; the far edges are clipped below. On a buffer 112 wide,
        // columns 96 to 200 become 96 to 112.
        if (r.left > s.aligned_width || r.top > s.aligned_height)
            fail(RdpError::Protocol, "graphics solid fill region out of bounds: ({},{})", r.left, r.top);
        Rect c = r;
        // The outer max keeps right from falling below left, so an inverted rectangle turns out
        // empty and is skipped.
        c.right = std::uint16_t(std::max<std::uint64_t>(std::min<std::uint64_t>(c.right, s.aligned_width), c.left));
        c.bottom = std::uint16_t(std::max<std::uint64_t>(std::min<std::uint64_t>(c.bottom, s.aligned_height), c.top));
        if (c.empty()) continue;
        for (std::size_t y = c.top; y < c.bottom; ++y) {
            auto* row = s.pixels.data() + y * s.stride;
            for (std::size_t x = c.left; x < c.right; ++x) std::memcpy(row + x * 4, &pixel, 4);
        }
        s.changed(c);
    }
}

void GfxSurfaces::surface_to_surface(std::uint16_t source, std::uint16_t dest, const Rect& rect,
                                     const std::vector<std::pair<std::uint16_t, std::uint16_t>>& points) {
    const Surface& src = get(source);
    check_inside(rect, src);
    // The pixels are taken out before any are written. Source and destination may be the same
    // surface and overlap, and each point must receive the original pixels, not those of an
    // earlier copy.
    const Bytes buffer = copy_out(src, rect);
    Surface& dst = get(dest);
    for (auto [x, y] : points) {
        const Rect to = Rect::from_size(x, y, rect.width(), rect.height());
        dst.write_rows(to, buffer, std::size_t(rect.width()) * 4, false);
    }
}

void GfxSurfaces::surface_to_cache(std::uint16_t id, std::uint16_t slot, const Rect& rect) {
    const Surface& s = get(id);
    check_inside(rect, s);
    // The replaced entry's bytes are credited, so only the difference counts. With 15 MiB in use,
    // replacing a 2 MiB entry by 3 MiB gives exactly 16 MiB and passes.
    const std::uint64_t old = cache.contains(slot) ? cache[slot].data.size() : 0;
    const std::uint64_t need = std::uint64_t(rect.width()) * rect.height() * 4;
    if (cache_memory - old + need > gfx::MAX_CACHE_MEMORY) fail(RdpError::Protocol, "rdpgfx cache size exceeded");
    // The copy is made before the total changes, so a failed allocation leaves the accounting
    // intact.
    SurfaceCacheEntry e{copy_out(s, rect), std::size_t(rect.width()) * 4, rect.width(), rect.height()};
    cache_memory = cache_memory - old + need;
    cache[slot] = std::move(e);
}

void GfxSurfaces::cache_to_surface(std::uint16_t slot, std::uint16_t id,
                                   const std::vector<std::pair<std::uint16_t, std::uint16_t>>& points) {
    auto it = cache.find(slot);
    if (it == cache.end()) fail(RdpError::Protocol, "graphics cache slot is empty: {}", slot);
    Surface& s = get(id);
    const SurfaceCacheEntry& e = it->second;
    for (auto [x, y] : points) {
        const Rect to = Rect::from_size(x, y, e.width, e.height);
        if (to.empty()) continue;
        s.write_rows(to, e.data, e.stride, false);
    }
}

// An empty slot is ignored, unlike in cache_to_surface(), where it is an error.
void GfxSurfaces::evict(std::uint16_t slot) {
    auto it = cache.find(slot);
    if (it == cache.end()) return;
    cache_memory -= it->second.data.size();
    cache.erase(it);
}

// Surfaces keep their buffers, mapping and memory count but turn opaque white; 235 and 128 are
// white in limited-range NV12. Decoders are dropped, and the next AVC420 command creates a new
// one. The bitmap cache and progressive state stay.
void GfxSurfaces::reset() {
    for (auto& [id, s] : surfaces) {
        std::fill(s.pixels.begin(), s.pixels.end(), 0xFF);
        std::fill(s.nv12.luma.begin(), s.nv12.luma.end(), 235);
        std::fill(s.nv12.chroma.begin(), s.nv12.chroma.end(), 128);
        s.dirty = Region{};
        s.decoder.reset();
    }
    if (clear) clear->expected_sequence = 0;
    passthrough.clear();
    passthrough_h264.clear();
}

void GfxSurfaces::surface_command(const WireToSurface& cmd) {
    last_codec_id = cmd.codec_id;
    Surface& s = get(cmd.surface_id);
    const Rect& r = cmd.rect;
    check_inside(r, s);
    // AVC420 is left out because its own decoder does the writing, and calling this would discard
    // its knowledge of what it last wrote.
    if (cmd.codec_id != gfx::CODEC_AVC420) s.overwriting();
    switch (cmd.codec_id) {
    case gfx::CODEC_UNCOMPRESSED: {
        const std::size_t need = std::size_t(r.width()) * r.height() * 4;
        if (cmd.data.size() < need)
            fail(RdpError::Underrun, "graphics uncompressed bitmap data underrun: need {} have {}", need, cmd.data.size());
        Bytes rgba(need);
        // Swaps the wire's B, G, R, A into the surface's R, G, B, A. Alpha is taken only when the
        // command says it carries any.
        for (std::size_t i = 0; i < need; i += 4) {
            rgba[i] = cmd.data[i + 2];
            rgba[i + 1] = cmd.data[i + 1];
            rgba[i + 2] = cmd.data[i];
            rgba[i + 3] = cmd.alpha ? cmd.data[i + 3] : 0xFF;
        }
        s.write_rows(r, rgba, std::size_t(r.width()) * 4, false);
        return;
    }
    case gfx::CODEC_CAVIDEO: {
        const Rect clip{0, 0, std::uint16_t(s.aligned_width), std::uint16_t(s.aligned_height)};
        // Each decoded block is stored bottom-up, hence the flip, and marks its own rectangle
        // dirty.
        for (const auto& b : rfx::decode(rfx_state, cmd.data, r.left, r.top, clip)) {
            const Rect to = Rect::from_size(b.left, b.top, b.width, b.height);
            s.write_rows(to, b.rgba, std::size_t(b.width) * 4, true);
        }
        return;
    }
    case gfx::CODEC_CLEARCODEC: {
        // One context, made on first use, serves all surfaces, since its sequence number runs
        // across commands. The decoder writes straight into the pixels, so changed() must follow.
        if (!clear) clear = std::make_unique<ClearContext>();
        clear::decode(*clear, cmd.data, s.pixels.data(), s.pixels.size(), s.stride, r, std::uint32_t(s.aligned_width),
                      std::uint32_t(s.aligned_height));
        s.changed(r);
        return;
    }
    case gfx::CODEC_PLANAR: {
        planar::decompress_into(cmd.data, r.width(), r.height(), s.alpha, planar_rgba);
        s.write_rows(r, planar_rgba, std::size_t(r.width()) * 4, false);
        // A very large command's buffer is not held on to.
        if (planar_rgba.capacity() > (std::size_t(1) << 22)) Bytes().swap(planar_rgba);
        return;
    }
    case gfx::CODEC_AVC420: {
        ReadCursor c(cmd.data);
        Avc420Stream stream = avc::parse_avc420_cursor(c, cmd.data.size());
        if (!s.decoder) s.decoder = std::make_unique<AvcDecoder>();
        const Rect bounds{0, 0, std::uint16_t(s.aligned_width), std::uint16_t(s.aligned_height)};
        // The decoder writes RGBA and mirror together, so only the dirty region is left to update,
        // and only when blit() reports success. The regions come from the stream and are clipped
        // to the buffer.
        if (s.decoder->blit(stream.bitstream, s.pixels.data(), s.stride, std::uint32_t(s.aligned_width),
                            std::uint32_t(s.aligned_height), stream.regions, &s.nv12))
            for (const Rect& region : stream.regions)
                if (Rect c = Rect::intersect(region, bounds); !c.empty()) s.dirty.union_rect(c);
        return;
    }
    case gfx::CODEC_ALPHA: alpha_codec(s, r, cmd.data, s.alpha); return;
    case gfx::CODEC_AVC444:
    case gfx::CODEC_AVC444V2: {
        // The queued rectangle is in output coordinates, which only a mapped surface has. The sums
        // are made as int and capped: an origin of 65000 plus a width of 1920 ends at 65535.
        if (!s.mapped) fail(RdpError::Protocol, "graphics surface is not mapped to output: {}", cmd.surface_id);
        Bytes packed = avc::pack_avc444_passthrough(cmd.codec_id == gfx::CODEC_AVC444V2, cmd.data);
        const Rect at = Rect::create(s.output_x, s.output_y, std::uint16_t(std::min(65535, s.output_x + s.width)),
                                     std::uint16_t(std::min(65535, s.output_y + s.height)));
        passthrough.emplace_back(at, std::move(packed));
        return;
    }
    case gfx::CODEC_CAPROGRESSIVE: {
        progressive::create_surface(progressive, cmd.surface_id, std::uint16_t(s.aligned_width),
                                    std::uint16_t(s.aligned_height));
        // What is left of the shared budget. The min stops the unsigned subtraction from wrapping
        // to a huge allowance if the total is over the limit.
        std::uint64_t room = gfx::MAX_SURFACE_MEMORY - std::min(gfx::MAX_SURFACE_MEMORY, surface_memory + tile_memory);
        // Tiles made by earlier regions stay made when a later one fails.
        struct Recount {
            GfxSurfaces& g;
            // A destructor runs on the failure path too, so tile_memory matches the tiles that
            // exist however decode() ends.
            ~Recount() { g.tile_memory = progressive::tile_memory(g.progressive); }
        } recount{*this};
        const Region written = progressive::decode(progressive, cmd.surface_id, frame_id, cmd.data, s.pixels, s.stride,
                                                   s.nv12, r.left, r.top, room);
        // The decoder has already written pixels and mirror, so the rectangles go straight to
        // dirty without a second conversion.
        for (const Rect& w : written.rects) s.dirty.union_rect(w);
        return;
    }
    default:
        fail(RdpError::Unsupported, "graphics codec 0x{:04x} not implemented", cmd.codec_id);
    }
}

// Surfaces are drawn in ascending id order, so where two overlap in one update the higher id ends
// on top. Unmapped surfaces keep their dirty region.
void GfxSurfaces::update(Framebuffer& fb) {
    for (auto& [id, s] : surfaces) {
        if (!s.mapped) continue;
        // Clips to the real size, which keeps the alignment padding off the screen.
        const Region visible = s.dirty.intersect_rect(Rect{0, 0, s.width, s.height});
        for (const Rect& r : visible.rects) {
            // Clipped to the framebuffer, never refused: a surface placed
            // near the end of the coordinate range shows what fits, and a
            // failure here would hold back every later frame acknowledgement.
            const std::uint32_t left = std::uint32_t(r.left) + s.output_x, top = std::uint32_t(r.top) + s.output_y;
            // The sums are 32-bit because origin plus offset can pass 65535. A 64-pixel rectangle
            // landing at 1900 on a 1920-wide framebuffer is cut to 20 columns.
            const std::uint32_t right = std::min<std::uint32_t>(left + r.width(), fb.width);
            const std::uint32_t bottom = std::min<std::uint32_t>(top + r.height(), fb.height);
            if (left >= right || top >= bottom) continue;
            const Rect to{std::uint16_t(left), std::uint16_t(top), std::uint16_t(right), std::uint16_t(bottom)};
            fb.blit_surface(to, s.pixels, s.stride, r.left, r.top);
            // The mirror is copied from the surface's own rather than converted again, because
            // blit_surface() handles RGBA only.
            fb.nv12.blit_from(s.nv12, to, r.left, r.top);
        }
        s.dirty = Region{};
    }
}

}  // namespace velmora::rdp
