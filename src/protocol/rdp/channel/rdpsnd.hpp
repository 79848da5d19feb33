// The audio output static virtual channel ("rdpsnd"): PCM format
// negotiation, training, waves to signed 16-bit samples for a playback
// thread of its own, and the Play Sound tone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::rdpsnd {

struct AudioFormat {
    std::uint16_t format_tag = 1;
    std::uint16_t channels = 0;
    std::uint32_t samples_per_sec = 0;
    std::uint32_t avg_bytes_per_sec = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;
    Bytes extra;
};

struct PcmFrame {
    std::vector<std::int16_t> samples;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// The local sound device, driven by the playback thread only.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Nothing on success, else the failure text for the log.
    virtual std::optional<std::string> open() = 0;
    // Plays (queues) one frame; the frame has channels and a rate.
    virtual void play(const PcmFrame& frame) = 0;
};

using AudioOutputFactory = std::function<std::unique_ptr<AudioOutput>()>;

// The sending end of the frame queue and the thread behind it; dropping it
// lets the thread play what is queued, close the device and end.
class Playback;

struct RdpsndOutcome {
    std::vector<Bytes> messages;
};

using Clock = std::chrono::steady_clock;

struct RdpsndState {
    // A new state and, when no audio output could be started, the reason.
    static std::pair<RdpsndState, std::optional<std::string>> start(const AudioOutputFactory& make_output);

    RdpsndState();
    RdpsndState(RdpsndState&&) noexcept;
    RdpsndState& operator=(RdpsndState&&) noexcept;
    ~RdpsndState();

    std::unique_ptr<Playback> playback;
    std::vector<AudioFormat> formats;
    std::optional<Clock::time_point> wave_arrival;
    std::optional<Clock::time_point> clock_start;
    std::uint64_t queued_bytes = 0;
    std::uint32_t wave_head = 0;
    std::uint16_t server_version = 0;
    std::uint16_t time_stamp = 0;
    std::uint16_t format_no = 0;
    std::uint16_t wave_length = 0;
    bool expect_wave = false;
    std::uint8_t block_no = 0;
};

RdpsndOutcome process(RdpsndState& st, ByteView message);
void play_beep(Playback* playback, std::uint32_t frequency, std::uint32_t duration_ms);

RdpsndOutcome process_formats(RdpsndState& st, ReadCursor& body);
Bytes build_client_formats(const std::vector<AudioFormat>& formats);
Bytes build_quality_mode();
RdpsndOutcome process_training(ReadCursor& body);
RdpsndOutcome process_wave2(RdpsndState& st, ReadCursor& body, std::uint16_t body_size);
void ensure_format(const RdpsndState& st);
RdpsndOutcome treat_wave(RdpsndState& st, ByteView data);

}  // namespace velmora::rdp::rdpsnd
