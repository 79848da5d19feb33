/*
 * Turns audio channel messages into replies and PCM frames for a playback thread. A format list
 * from the server is reduced to its PCM entries, and later waves pick one of these by index. Waves
 * arrive either whole or split over two messages, with RdpsndState carrying the first part across
 * calls; both ways end in treat_wave, which converts the samples, queues or drops them, and
 * confirms the wave. Playback is the only part shared between threads, and its mutex guards the
 * queue and the two flags.
 */
#include "protocol/rdp/channel/rdpsnd.hpp"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>

namespace velmora::rdp::rdpsnd {

// Owns the output device and the thread that opens, feeds and closes it. The thread captures this,
// so the object must stay at one address while it runs; RdpsndState therefore holds it by pointer.
class Playback {
public:
    explicit Playback(std::unique_ptr<AudioOutput> output) : output_(std::move(output)) {}
    // Blocks until the thread has played the frames still queued, because run leaves its loop only
    // when the queue is empty. Without a started thread there is nothing to join.
    ~Playback() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    // Starts the thread; the future carries its start report.
    std::future<std::optional<std::string>> start() {
        // Shared with the thread so that the promise outlives this call.
        auto report = std::make_shared<std::promise<std::optional<std::string>>>();
        auto future = report->get_future();
        thread_ = std::thread([this, report] { run(*report); });
        return future;
    }

    // Never waits for the device.
    void push(PcmFrame frame) {
        {
            std::lock_guard lock(mutex_);
            // After a failed open nobody takes frames out any more, so queueing them would only
            // grow memory.
            if (closed_ || failed_) return;
            frames_.push_back(std::move(frame));
        }
        ready_.notify_one();
    }

private:
    void run(std::promise<std::optional<std::string>>& report) {
        ::pthread_setname_np(::pthread_self(), "rdpsnd");
        auto failure = output_->open();
        if (failure) {
            {
                std::lock_guard lock(mutex_);
                // Set before the report is given, so a push made after seeing the failure is
                // already dropped. Frames queued while the device was opening are discarded as
                // well.
                failed_ = true;
                frames_.clear();
            }
            report.set_value(failure);
            // The device is released on the thread that opened it, here and at the normal end of
            // the loop.
            output_.reset();
            return;
        }
        report.set_value(std::nullopt);
        while (true) {
            PcmFrame frame;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return closed_ || !frames_.empty(); });
                // The wait ends on a frame or on closing, so an empty queue here means closed with
                // nothing left to play.
                if (frames_.empty()) break;
                frame = std::move(frames_.front());
                frames_.pop_front();
            }
            // AudioOutput::play is promised a frame with channels and a rate, and the server's
            // format may carry zeros for both.
            if (frame.channels == 0 || frame.sample_rate == 0) continue;
            output_->play(frame);
        }
        output_.reset();
    }

    std::unique_ptr<AudioOutput> output_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<PcmFrame> frames_;
    bool closed_ = false;
    bool failed_ = false;
};

// Defined here because the header only forward-declares Playback, while destroying the unique_ptr
// needs the complete type.
RdpsndState::RdpsndState() = default;
RdpsndState::RdpsndState(RdpsndState&&) noexcept = default;
RdpsndState& RdpsndState::operator=(RdpsndState&&) noexcept = default;
RdpsndState::~RdpsndState() = default;

// Returns a usable state even on failure: without playback, waves are still checked and confirmed,
// just not heard.
std::pair<RdpsndState, std::optional<std::string>> RdpsndState::start(const AudioOutputFactory& make_output) {
    RdpsndState st;
    auto output = make_output ? make_output() : nullptr;
    if (!output) return {std::move(st), "open audio output failed: no audio output"};
    auto playback = std::make_unique<Playback>(std::move(output));
    std::future<std::optional<std::string>> report;
    try {
        report = playback->start();
    } catch (const std::system_error&) {
        return {std::move(st), "spawn rdpsnd playback thread failed"};
    }
    // Bounds the wait for a slow device. After 800 ms without a report the playback is kept, and
    // frames pushed meanwhile wait in its queue; a failure that comes later is not reported to the
    // caller.
    if (report.wait_for(std::chrono::milliseconds(800)) == std::future_status::ready) {
        if (auto failure = report.get()) return {std::move(st), failure};
    }
    st.playback = std::move(playback);
    return {std::move(st), std::nullopt};
}

namespace {

Bytes confirm(std::uint16_t time_stamp, std::uint8_t block_no) {
    WriteCursor w;
    w.write_u8(0x05);
    w.write_u8(0);
    w.write_u16_le(4);
    w.write_u16_le(time_stamp);
    w.write_u8(block_no);
    w.write_u8(0);
    return w.take();
}

std::int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

RdpsndOutcome process(RdpsndState& st, ByteView message) {
    // Second part of a split wave: this message has no header and is all audio, so it must be
    // caught before any header is parsed. The flag is cleared first, so a failure below does not
    // make the next message count as audio too.
    if (st.expect_wave) {
        st.expect_wave = false;
        if (message.size() < 4) fail(RdpError::Protocol, "rdpsnd Wave body too short: {}", message.size());
        if (message.size() < st.wave_length)
            fail(RdpError::Protocol, "rdpsnd Wave body underrun: need {} have {}", st.wave_length, message.size());
        Bytes data(message.begin(), message.begin() + st.wave_length);
        // The first four bytes of this message are filler, and the real ones came with the first
        // part. A wave_head of 0x44332211 puts back 11 22 33 44.
        for (std::size_t i = 0; i < 4 && i < data.size(); ++i) data[i] = std::uint8_t(st.wave_head >> (8 * i));
        return treat_wave(st, data);
    }
    ReadCursor c(message);
    std::uint8_t type = c.read_u8();
    c.read_u8();
    std::uint16_t body_size = c.read_u16_le();
    // Handled before the sub-cursor below, because this body size also counts audio that only
    // comes with the next message. A size of 1032 gives a wave_length of 1024, the first four
    // audio bytes included.
    if (type == 0x02) {
        if (body_size < 8) fail(RdpError::Protocol, "rdpsnd Wave too short: {}", body_size);
        st.wave_arrival = Clock::now();
        st.time_stamp = c.read_u16_le();
        st.format_no = c.read_u16_le();
        st.block_no = c.read_u8();
        c.skip(3);
        st.wave_head = c.read_u32_le();
        st.wave_length = std::uint16_t(body_size - 8);
        ensure_format(st);
        st.expect_wave = true;
        return {};
    }
    ReadCursor body = c.sub_cursor(body_size);
    switch (type) {
    case 0x03:
        body.skip(4);
        return {};
    case 0x06:
        return process_training(body);
    case 0x07:
        return process_formats(st, body);
    case 0x0D:
        return process_wave2(st, body, body_size);
    default:
        return {};
    }
}

// Stores the PCM formats and answers with the same list in the same order. A wave's format number
// is an index into this list, so filtering or sorting just one of the two would select wrong
// formats.
RdpsndOutcome process_formats(RdpsndState& st, ReadCursor& c) {
    c.skip(14);
    std::uint16_t count = c.read_u16_le();
    std::uint8_t last_block = c.read_u8();
    std::uint16_t version = c.read_u16_le();
    c.read_u8();
    std::vector<AudioFormat> kept;
    for (std::uint16_t i = 0; i < count; ++i) {
        AudioFormat f;
        f.format_tag = c.read_u16_le();
        f.channels = c.read_u16_le();
        f.samples_per_sec = c.read_u32_le();
        f.avg_bytes_per_sec = c.read_u32_le();
        f.block_align = c.read_u16_le();
        f.bits_per_sample = c.read_u16_le();
        std::uint16_t cb = c.read_u16_le();
        // Read for dropped formats too, so that the cursor lands on the next entry.
        f.extra = c.read_vec(cb);
        if (f.format_tag == 1) kept.push_back(std::move(f));
    }
    // The state changes only after the whole list has been read, so a truncated message leaves the
    // old formats in place.
    st.block_no = last_block;
    st.server_version = version;
    st.formats = std::move(kept);
    RdpsndOutcome out;
    out.messages.push_back(build_client_formats(st.formats));
    if (st.server_version > 5) out.messages.push_back(build_quality_mode());
    return out;
}

Bytes build_client_formats(const std::vector<AudioFormat>& formats) {
    // 20 bytes of fixed fields, then 18 plus the extra bytes per format: one plain PCM format
    // gives 38. The sum must fit the 16-bit size field.
    std::uint64_t body_size = 20;
    for (const auto& f : formats) body_size += 18 + f.extra.size();
    if (body_size >= 65536) fail(RdpError::Encoding, "rdpsnd format list too long: {}", body_size);
    if (formats.size() >= 65536) fail(RdpError::Encoding, "rdpsnd too many formats: {}", formats.size());
    WriteCursor w;
    w.write_u8(0x07);
    w.write_u8(0);
    w.write_u16_le(std::uint16_t(body_size));
    w.write_u32_le(3);
    w.write_u32_le(0xFFFFFFFF);
    w.write_u32_le(0);
    w.write_u16_le(0);
    w.write_u16_le(std::uint16_t(formats.size()));
    w.write_u8(0);
    w.write_u16_le(8);
    w.write_u8(0);
    for (const auto& f : formats) {
        if (f.extra.size() >= 65536) fail(RdpError::Encoding, "rdpsnd extra too long: {}", f.extra.size());
        w.write_u16_le(f.format_tag);
        w.write_u16_le(f.channels);
        w.write_u32_le(f.samples_per_sec);
        w.write_u32_le(f.avg_bytes_per_sec);
        w.write_u16_le(f.block_align);
        w.write_u16_le(f.bits_per_sample);
        w.write_u16_le(std::uint16_t(f.extra.size()));
        w.write_slice(f.extra);
    }
    return w.take();
}

Bytes build_quality_mode() { return {0x0C, 0, 4, 0, 2, 0, 0, 0}; }

// Echoes the time stamp and pack size unchanged; data after them is ignored.
RdpsndOutcome process_training(ReadCursor& c) {
    std::uint16_t stamp = c.read_u16_le();
    std::uint16_t pack = c.read_u16_le();
    WriteCursor w;
    w.write_u8(0x06);
    w.write_u8(0);
    w.write_u16_le(4);
    w.write_u16_le(stamp);
    w.write_u16_le(pack);
    RdpsndOutcome out;
    out.messages.push_back(w.take());
    return out;
}

RdpsndOutcome process_wave2(RdpsndState& st, ReadCursor& c, std::uint16_t body_size) {
    // The fields before the audio take 2 + 2 + 1 + 3 + 4 = 12 bytes; whatever follows is the wave
    // itself.
    if (body_size < 12) fail(RdpError::Protocol, "rdpsnd Wave2 too short: {}", body_size);
    st.wave_arrival = Clock::now();
    st.time_stamp = c.read_u16_le();
    st.format_no = c.read_u16_le();
    st.block_no = c.read_u8();
    c.skip(3 + 4);
    ensure_format(st);
    return treat_wave(st, c.rest());
}

void ensure_format(const RdpsndState& st) {
    if (st.format_no >= st.formats.size())
        fail(RdpError::Protocol, "rdpsnd format number out of range: {}", st.format_no);
}

// Estimates how much audio is waiting by comparing the play time of the bytes queued since
// clock_start with the time passed. If the queue ran dry over 10 ms ago, the estimate restarts. If
// the backlog exceeds this wave's own length, the wave is dropped to limit the delay. With three
// 100 ms waves arriving at once, the second meets a backlog of 100 and is queued; the third meets
// 200 and is dropped.
RdpsndOutcome treat_wave(RdpsndState& st, ByteView data) {
    ensure_format(st);
    const AudioFormat& f = st.formats[st.format_no];
    std::uint64_t n = data.size();
    std::uint64_t bps = std::uint64_t(f.samples_per_sec) * f.channels * f.bits_per_sample / 8;
    bool play = true;
    // A format with a zero rate, channel count or depth gives no byte rate to divide by, so the
    // backlog estimate is skipped.
    if (bps != 0) {
        std::int64_t d = std::int64_t(n * 1000 / bps);
        std::int64_t q = std::int64_t(st.queued_bytes * 1000 / bps);
        if (!st.clock_start) {
            st.clock_start = Clock::now();
            st.queued_bytes = n;
        } else {
            std::int64_t e = ms_since(*st.clock_start);
            if (q + 10 < e) {
                st.clock_start = Clock::now();
                st.queued_bytes = n;
            } else {
                std::int64_t backlog = std::max<std::int64_t>(0, q - e);
                if (backlog > d) play = false;
                else st.queued_bytes += n;
            }
        }
    }
    if (play) {
        if (f.format_tag != 1) fail(RdpError::Unsupported, "rdpsnd format 0x{:04x} not implemented", f.format_tag);
        PcmFrame frame;
        frame.sample_rate = f.samples_per_sec;
        frame.channels = f.channels;
        if (f.bits_per_sample == 8) {
            frame.samples.reserve(data.size());
            // Unsigned 8-bit samples are centred on 0x80; flipping the top bit makes them signed:
            // 0x80 becomes 0, 0xFF becomes 0x7F00 and 0 becomes -32768.
            for (std::uint8_t b : data) frame.samples.push_back(std::int16_t(std::uint16_t((b << 8) ^ 0x8000)));
        } else if (f.bits_per_sample == 16) {
            if (data.size() % 2) fail(RdpError::Protocol, "rdpsnd PCM16 length is odd: {}", data.size());
            frame.samples.resize(data.size() / 2);
            std::memcpy(frame.samples.data(), data.data(), data.size());
        } else {
            fail(RdpError::Unsupported, "rdpsnd PCM bit depth not implemented: {}", f.bits_per_sample);
        }
        if (st.playback) st.playback->push(std::move(frame));
    }
    if (!st.wave_arrival) fail(RdpError::Protocol, "rdpsnd WAVE is missing arrival time");
    // One confirm per wave, stamped with the time it was handled.
    std::uint16_t stamp = std::uint16_t((st.time_stamp + ms_since(*st.wave_arrival)) % 65536);
    RdpsndOutcome out;
    // Dropped waves are confirmed as well. The stamp adds the milliseconds since arrival and wraps
    // at 16 bits: 65530 plus 10 ms gives 4. For a split wave, arrival is that of the first part.
    out.messages.push_back(confirm(stamp, st.block_no));
    return out;
}

// Synthesizes a mono sine at 48 kHz and queues it behind waves already waiting. The frequency
// stays below half the sample rate, and the duration limit caps the buffer at 480000 samples. A
// zero duration returns before the frequency is checked.
void play_beep(Playback* playback, std::uint32_t frequency, std::uint32_t duration_ms) {
    if (duration_ms == 0) return;
    if (frequency < 1 || frequency > 23999) fail(RdpError::Protocol, "PLAY_SOUND invalid frequency: {} Hz", frequency);
    if (duration_ms > 10000) fail(RdpError::Protocol, "PLAY_SOUND invalid duration: {} ms", duration_ms);
    PcmFrame frame;
    frame.sample_rate = 48000;
    frame.channels = 1;
    // 48 samples per millisecond, so 100 ms takes 4800.
    std::size_t count = std::size_t(duration_ms) * 48;
    frame.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        frame.samples[i] = std::int16_t(std::sin(2 * std::numbers::pi * frequency * double(i) / 48000) * 8191.75);
    if (playback) playback->push(std::move(frame));
}

}  // namespace velmora::rdp::rdpsnd
