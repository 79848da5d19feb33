// The decode thread "rdp-decode" and the encode thread "rdp-encode" of a
// session, and the frame sender they share.
#include <spdlog/spdlog.h>

#include "base/task_hub.hpp"
#include "protocol/rdp/core/rdpgfx.hpp"
#include "protocol/rdp/gdi/painter.hpp"
#include "remote/rdp/client_rdp_reader.hpp"

namespace velmora::rdp {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFlushPeriod = std::chrono::milliseconds(16);
constexpr auto kEncodeWait = std::chrono::milliseconds(33);
constexpr std::uint64_t kEncodeWaitNs = 33'000'000;
// More dirty pixels than this and the whole desktop goes as H.264, where
// H.264 codes a desktop of its size.
constexpr std::uint32_t kPatchPixelLimit = 131'071;

std::uint64_t unix_ms() {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

RdpProtocolError as_rdp_error(const std::exception& e, RdpError kind) {
    if (auto* rdp = dynamic_cast<const RdpProtocolError*>(&e)) return *rdp;
    return RdpProtocolError(kind, e.what());
}

// Offered without waiting; dropped when the viewer's queue is full.
void offer_error(const EventSender& events, std::string text) {
    if (!events) return;
    RespEventRdp ev{RespEventRdp::Error{std::move(text)}};
    (void)events.offer(ev);
}

}  // namespace

bool send_frame(const EventSender& events, std::atomic<std::uint64_t>& last_sent_ms, Bytes payload) {
    if (payload.empty()) return true;
    const std::uint64_t stamp = unix_ms();
    std::vector<std::uint8_t> message(8 + payload.size());
    for (int i = 0; i < 8; ++i) message[std::size_t(i)] = std::uint8_t(stamp >> (8 * i));
    std::copy(payload.begin(), payload.end(), message.begin() + 8);
    RespEventRdp ev{RespEventRdp::Frame{std::move(message)}};
    if (!events || events.offer(ev) != Offer::Queued) return false;
    last_sent_ms.exchange(stamp);
    return true;
}

void emit_required(const EventSender& events, RespEventRdp event) {
    if (!events || !events.send_wait(std::move(event))) fail(RdpError::Protocol, "rdp event channel closed");
}

RespEventRdp desktop_size_event(std::uint16_t width, std::uint16_t height) {
    RespRdpDesktopSize size{width, height, std::nullopt};
    if (!encode::OutputEncoder::takes(width, height)) size.codec = "jpeg";
    return RespEventRdp{RespEventRdp::DesktopSize{std::move(size)}};
}

// ---- decode thread ----

DecodeWorker::DecodeWorker(QueueSender<EncodeJob> encode_tx_, std::shared_ptr<std::atomic<bool>> busy,
                           QueueSender<DecodeEvent> decode_events_, const PipelineSetup& setup)
    : encode_tx(std::move(encode_tx_)), framebuffer(setup.width, setup.height), focus_region(setup.focus_region),
      encode_busy(std::move(busy)), frame_stats(setup.frame_stats), events(setup.events),
      decode_events(std::move(decode_events_)), color_depth(setup.color_depth) {}

// Asked again at the next flush while the reader's queue is full.
void DecodeWorker::ask_refresh() {
    if (!refresh_wanted) return;
    DecodeEvent ask{DecodeEvent::Refresh{}};
    if (decode_events.offer(ask) == Offer::Queued) refresh_wanted = false;
}

void DecodeWorker::report(DecodeEvent event) {
    if (decode_events.offer(event) != Offer::Queued) fail(RdpError::Protocol, "rdp decode event channel closed");
}

void DecodeWorker::run(QueueReceiver<DecodeJob> jobs) {
    auto safe_flush = [this] {
        try {
            return flush();
        } catch (const std::exception& e) {
            spdlog::warn("[rdp] decode flush failed err={}", e.what());
            return false;
        }
    };
    // A flush runs 16 ms after the last one, and at once after a job when
    // nothing was handed on in the last 16 ms: a change that follows an idle
    // flush goes out as it arrives instead of waiting out that flush's
    // period, so each server update can make a frame of its own while
    // frames stay at least 16 ms apart.
    auto last_flush = Clock::now();
    auto last_handed = last_flush - kFlushPeriod;
    auto flush_now = [&] {
        const std::uint64_t before = handed_on;
        if (!safe_flush()) return false;
        last_flush = Clock::now();
        if (handed_on != before) last_handed = last_flush;
        return true;
    };
    for (;;) {
        const auto elapsed = Clock::now() - last_flush;
        const auto wait = elapsed >= kFlushPeriod ? Clock::duration::zero() : kFlushPeriod - elapsed;
        auto got = jobs.receive_for(wait);
        if (!got.item) {
            if (got.closed) return;
            if (!flush_now()) return;
            continue;
        }
        try {
            handle(std::move(*got.item));
        } catch (const std::exception& e) {
            DecodeEvent failed{DecodeEvent::Failed{as_rdp_error(e, RdpError::Protocol)}};
            (void)decode_events.offer(failed);
            return;
        }
        const auto now = Clock::now();
        if (now - last_flush >= kFlushPeriod || now - last_handed >= kFlushPeriod) {
            if (!flush_now()) return;
        }
    }
}

void DecodeWorker::handle(DecodeJob job) {
    std::visit(
        [this](auto& j) {
            using J = std::decay_t<decltype(j)>;
            if constexpr (std::is_same_v<J, DecodeJob::Gfx>) {
                Bytes plain = zgfx::decompress(zgfx, j.pdu);
                GfxOutcome out = rdpgfx::process(surfaces, framebuffer, plain);
                if (surfaces.last_codec_id != 0 && surfaces.last_codec_id != logged_codec) {
                    logged_codec = surfaces.last_codec_id;
                    spdlog::info("[rdp] gfx-codec=0x{:04x}", logged_codec);
                }
                if (!out.replies.empty()) report(DecodeEvent{DecodeEvent::GfxReplies{std::move(out.replies)}});
                if (out.reset) {
                    auto [w, h] = *out.reset;
                    if (framebuffer.resize(w, h)) emit_required(events, desktop_size_event(w, h));
                    report(DecodeEvent{DecodeEvent::DesktopSize{w, h}});
                }
            } else if constexpr (std::is_same_v<J, DecodeJob::Pointer>) {
                ReadCursor r(j.body);
                apply(update::decode_pointer(r, update_state));
            } else if constexpr (std::is_same_v<J, DecodeJob::Resize>) {
                if (framebuffer.resize(j.width, j.height)) emit_required(events, desktop_size_event(j.width, j.height));
            } else if constexpr (std::is_same_v<J, DecodeJob::PersistentKeys>) {
                PersistKeys keys = update_state.bitmap_cache.persist_cells();
                if (!j.reply || j.reply.offer(keys) != Offer::Queued)
                    fail(RdpError::Protocol, "rdp persist reply channel closed");
            } else if constexpr (std::is_same_v<J, DecodeJob::Update>) {
                ReadCursor r(j.data);
                apply(update::decode_slowpath(j.update_type, r, update_state));
            } else {
                for (const FastPathUpdate& u : j.updates) apply(update::decode_fastpath(u, update_state, j.desktop));
            }
        },
        job.value);
}

void DecodeWorker::apply(UpdateOutcome event) {
    std::visit(
        [this](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, UpdateOutcome::Bitmaps>) {
                for (const BitmapRect& b : e.rects) framebuffer.blit_bitmap(b);
            } else if constexpr (std::is_same_v<E, UpdateOutcome::Cursor>) {
                if (!e.message) return;
                RespEventRdp ev{RespEventRdp::Pointer{std::vector<std::uint8_t>(e.message->begin(), e.message->end())}};
                if (!events || events.offer(ev) == Offer::Closed) fail(RdpError::Protocol, "rdp event channel closed");
            } else if constexpr (std::is_same_v<E, UpdateOutcome::Orders>) {
                for (const OrderItem& o : e.orders)
                    if (update::consume_order(o, update_state))
                        painter::apply(framebuffer, o, color_depth, update_state.palette, update_state.bitmap_cache,
                                       update_state.brush_cache, update_state.glyph_cache);
            } else if constexpr (std::is_same_v<E, UpdateOutcome::SurfaceCommands>) {
                for (SurfaceCommand& c : e.commands) {
                    if (auto* b = std::get_if<SurfaceCommand::Bitmap>(&c.value)) {
                        BitmapRect r{b->left, b->top, b->right, b->bottom, b->width, b->height, std::move(b->pixels)};
                        framebuffer.blit_bitmap(r);
                    } else if (auto* m = std::get_if<SurfaceCommand::FrameMarker>(&c.value); m && m->action == 1) {
                        report(DecodeEvent{DecodeEvent::FrameDone{m->frame_id}});
                    }
                }
            } else if constexpr (std::is_same_v<E, UpdateOutcome::Unreadable>) {
                if (!std::exchange(dropped_logged, true))
                    spdlog::warn("[rdp] an unreadable update was dropped, the desktop is asked for again: {}", e.reason);
                refresh_wanted = true;
                ask_refresh();
            }
        },
        event.value);
}

bool DecodeWorker::flush() {
    ask_refresh();
    // Half-drawn pipeline frames are never shown.
    if (surfaces.in_frame) return true;
    auto pass = [this](std::vector<std::pair<Rect, Bytes>>& list, std::uint8_t kind) {
        if (list.empty()) return true;
        auto taken = std::exchange(list, {});
        passthrough_seen = true;
        Bytes records;
        for (auto& [rect, bytes] : taken) {
            try {
                Bytes r = pack_patch(kind, rect, bytes);
                records.insert(records.end(), r.begin(), r.end());
            } catch (const RdpProtocolError& e) {
                offer_error(events, e.message);
                return false;
            }
        }
        (void)send_frame(events, frame_stats->last_sent_ms, std::move(records));
        ++handed_on;
        return true;
    };
    if (!pass(surfaces.passthrough, 5) || !pass(surfaces.passthrough_h264, 4)) return false;
    if (encode_busy->load()) return true;

    std::optional<Rect> seen = focus_region ? focus_region->rect() : std::nullopt;
    if (focus_region) {
        const std::uint64_t gen = focus_region->generation.load();
        if (gen != focus_generation) {
            focus_generation = gen;
            focus = seen;
            focus_changed = true;
        }
    }
    std::optional<Rect> extents = framebuffer.take_dirty_extents();
    const Rect whole{0, 0, framebuffer.width, framebuffer.height};

    std::optional<std::pair<Rect, Bytes>> focus_patch;
    if (!passthrough_seen && focus) {
        const Rect f = Rect::intersect(*focus, whole);
        std::optional<Rect> area;
        if (!f.empty()) {
            if (focus_changed) area = f;
            else if (extents) {
                if (Rect i = Rect::intersect(*extents, f); !i.empty()) area = i;
            }
        }
        if (area) focus_patch.emplace(*area, framebuffer.copy_rgba_rect(*area));
    }
    if (!extents && !focus_patch) {
        focus_changed = false;
        return true;
    }

    const std::uint64_t latency = frame_stats->latency_ms.load();
    EncodeJob job;
    job.quality = suggest_quality(latency);
    job.bitrate = suggest_bitrate(latency);
    job.frame_rect = whole;
    job.focus = std::move(focus_patch);
    if (extents) {
        if (std::uint32_t(extents->width()) * extents->height() > kPatchPixelLimit &&
            encode::OutputEncoder::takes(framebuffer.width, framebuffer.height))
            job.nv12 = framebuffer.copy_nv12_aligned(16);
        else
            job.patches.emplace_back(*extents, framebuffer.copy_rgba_rect(*extents));
    }
    encode_busy->store(true);
    switch (encode_tx.offer(job)) {
    case Offer::Queued:
        ++handed_on;
        focus_changed = false;
        return true;
    case Offer::Full:
        encode_busy->store(false);
        if (extents) framebuffer.invalidate(*extents);
        return true;
    case Offer::Closed: return false;
    }
    return false;
}

// ---- encode thread ----

EncodeWorker::EncodeWorker(std::shared_ptr<std::atomic<bool>> busy, std::shared_ptr<FrameStats> stats,
                           EventSender events_, EncoderFactory make_encoder)
    : encode_busy(std::move(busy)), frame_stats(std::move(stats)), events(std::move(events_)),
      make_encoder_(make_encoder ? std::move(make_encoder) : EncoderFactory(&encode::OutputEncoder::with_bitrate)) {}

void EncodeWorker::run(QueueReceiver<EncodeJob> jobs) {
    for (;;) {
        auto got = jobs.receive_for(kEncodeWait);
        if (!got.item) {
            if (got.closed) return;
            drain(0);
            continue;
        }
        // The decode thread may prepare the next job while this one is encoded.
        encode_busy->store(false);
        encode(std::move(*got.item));
        drain(0);
    }
}

void EncodeWorker::encode(EncodeJob job) {
    frame_rect = job.frame_rect;
    std::optional<Bytes> focus_record;
    if (job.focus) {
        try {
            focus_record = encode_lossless_patch(job.focus->first, job.focus->second);
        } catch (const std::exception& e) {
            spdlog::warn("[rdp] encode-failed path=focus err={}", as_rdp_error(e, RdpError::Encoding).message);
        }
    }
    if (!job.nv12) {
        if (!job.patches.empty()) {
            try {
                Bytes frame = encode_rgba_patches(job.patches, job.quality);
                // The next H.264 frame repaints what the viewer missed.
                if (!send(std::move(frame)) && encoder) encoder->force_keyframe = true;
            } catch (const std::exception& e) {
                const std::string text = as_rdp_error(e, RdpError::Encoding).message;
                spdlog::warn("[rdp] encode-failed path=rgba-patch err={}", text);
                offer_error(events, text);
            }
        }
        if (focus_record) send(std::move(*focus_record));
        return;
    }
    const Nv12Planes& nv = *job.nv12;
    if (!encoder || encoder->width != nv.width || encoder->height != nv.height) {
        drain(kEncodeWaitNs);
        encoder.reset();
        pending.clear();
        try {
            encoder = make_encoder_(nv.width, nv.height, job.bitrate);
            if (!encoder) rdp::fail(RdpError::Encoding, "no H264 encoder for {}x{}", nv.width, nv.height);
            spdlog::info("[rdp] encoder backend={} size={}x{} bitrate={}", encoder->description, nv.width, nv.height,
                         job.bitrate);
        } catch (const std::exception& e) {
            fail("encoder-create", as_rdp_error(e, RdpError::Encoding));
            return;
        }
    } else {
        try {
            encoder->set_bitrate(job.bitrate);
        } catch (const std::exception& e) {
            fail("encoder-create", as_rdp_error(e, RdpError::Encoding));
            return;
        }
    }
    try {
        encoder->submit_nv12(nv.luma, nv.chroma, unix_ms());
    } catch (const std::exception& e) {
        fail("submit-nv12", as_rdp_error(e, RdpError::Encoding));
        return;
    }
    pending.push_back(PendingOutput{std::move(focus_record), frame_rect});
}

void EncodeWorker::drain(std::uint64_t wait_ns) {
    const auto wait = std::chrono::milliseconds(wait_ns / 1'000'000);
    while (encoder && encoder->in_flight > 0) {
        std::optional<Bytes> out;
        try {
            out = encoder->take_output(wait);
        } catch (const std::exception& e) {
            fail("output", as_rdp_error(e, RdpError::Encoding));
            return;
        }
        if (!out) return;
        if (pending.empty()) {
            fail("pack", RdpProtocolError(RdpError::Protocol, "h264 output missing dest"));
            return;
        }
        PendingOutput entry = std::move(pending.front());
        pending.pop_front();
        Bytes record;
        try {
            record = pack_patch(4, entry.frame_rect, *out);
        } catch (const std::exception& e) {
            fail("pack", as_rdp_error(e, RdpError::Encoding));
            return;
        }
        if (!send(std::move(record)) && encoder) encoder->force_keyframe = true;
        if (entry.focus) send(std::move(*entry.focus));
    }
}

void EncodeWorker::fail(const char* stage, const RdpProtocolError& error) {
    encoder.reset();
    pending.clear();
    spdlog::warn("[rdp] encode-failed stage={} err={}", stage, error.message);
    offer_error(events, error.message);
}

// ---- threads ----

FramePipeline start_frame_pipeline(const TaskGroup& tasks, PipelineSetup setup) {
    auto [encode_tx, encode_rx] = make_queue<EncodeJob>(kEncodeQueueCapacity);
    auto [decode_tx, decode_rx] = make_queue<DecodeJob>(kDecodeQueueCapacity);
    auto [events_tx, events_rx] = make_queue<DecodeEvent>(0);
    auto busy = std::make_shared<std::atomic<bool>>(false);
    if (!setup.frame_stats) setup.frame_stats = std::make_shared<FrameStats>();
    auto encoder = std::make_shared<std::unique_ptr<EncodeWorker>>(
        std::make_unique<EncodeWorker>(busy, setup.frame_stats, setup.events, setup.make_encoder));
    auto decoder = std::make_shared<std::unique_ptr<DecodeWorker>>(
        std::make_unique<DecodeWorker>(std::move(encode_tx), busy, std::move(events_tx), setup));
    auto encode_jobs = std::make_shared<QueueReceiver<EncodeJob>>(std::move(encode_rx));
    auto decode_jobs = std::make_shared<QueueReceiver<DecodeJob>>(std::move(decode_rx));
    // Each thread owns its worker and drops it on leaving: the decode
    // worker's end of the encode queue then closes, which ends the encoder.
    tasks.spawn_os_required("rdp-encode", [encoder, encode_jobs] {
        auto worker = std::move(*encoder);
        worker->run(std::move(*encode_jobs));
    });
    tasks.spawn_os_required("rdp-decode", [decoder, decode_jobs] {
        auto worker = std::move(*decoder);
        worker->run(std::move(*decode_jobs));
    });
    return FramePipeline{std::move(decode_tx), std::move(events_rx)};
}

}  // namespace velmora::rdp
