/*
 * Drives the sound channel with hand-built server messages and checks its replies, the errors and
 * the audio that reaches an output device. The device is an in-memory one that records frames into
 * a shared Played object, written by the playback side and read by the test under its mutex.
 * Formats have to be negotiated before waves, because waves refer to formats by number. The
 * recorded frames are examined only after the state has been destroyed, which is when the queue is
 * known to be played out.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "protocol/rdp/channel/rdpsnd.hpp"
#include "rdp_test_util.hpp"

namespace velmora::rdp {
namespace rdpsnd_test {

using namespace rdpsnd;
using test::bytes;
using test::concat;
using test::u32le;

// What the in-memory device was given.
struct Played {
    std::mutex mutex;
    std::vector<PcmFrame> frames;
    bool opened = false;
};

// Stands in for a real device. A failure text makes open report that text; without one, open
// succeeds and each frame is recorded.
class MemoryOutput : public AudioOutput {
public:
    MemoryOutput(std::shared_ptr<Played> played, std::optional<std::string> failure)
        : played_(std::move(played)), failure_(std::move(failure)) {}
    std::optional<std::string> open() override {
        std::lock_guard lock(played_->mutex);
        played_->opened = !failure_;
        return failure_;
    }
    void play(const PcmFrame& frame) override {
        std::lock_guard lock(played_->mutex);
        played_->frames.push_back(frame);
    }

private:
    // Shared with the test, so the record outlives this device, which goes away with its playback.
    std::shared_ptr<Played> played_;
    std::optional<std::string> failure_;
};

AudioOutputFactory memory(std::shared_ptr<Played> played, std::optional<std::string> failure = std::nullopt) {
    // Captures by copy, so the factory can still be called after memory has returned.
    return [=] { return std::make_unique<MemoryOutput>(played, failure); };
}

// The length leaves out the 4-byte header.
Bytes pdu(std::uint8_t type, const Bytes& body) {
    return concat(bytes({type, 0, int(body.size() & 0xFF), int(body.size() >> 8)}), body);
}

// Byte rate and block size are derived from the other values: 44100 Hz, 2 channels and 16 bits
// give 176400 and 4. The last two zeros say that no extra format data follows.
Bytes format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes f = bytes({tag & 0xFF, tag >> 8, channels, 0});
    f = concat(f, u32le(rate));
    f = concat(f, u32le(rate * channels * bits / 8));
    return concat(f, bytes({channels * bits / 8, 0, bits, 0, 0, 0}));
}

Bytes server_formats(std::uint16_t version, std::initializer_list<Bytes> formats) {
    Bytes body(14, 0);
    body = concat(body, bytes({int(formats.size()), 0, 0, version & 0xFF, version >> 8, 0}));
    for (const auto& f : formats) body = concat(body, f);
    return pdu(0x07, body);
}

// Twelve bytes come before the samples: time stamp, format number, block number and seven zeros.
Bytes wave2(std::uint16_t stamp, std::uint16_t format_no, std::uint8_t block, const Bytes& data) {
    Bytes body = bytes({stamp & 0xFF, stamp >> 8, format_no & 0xFF, format_no >> 8, block, 0, 0, 0, 0, 0, 0, 0});
    return pdu(0x0D, concat(body, data));
}

TEST(Rdpsnd, FormatsAndTraining) {
    RdpsndState st;
    // Only the PCM format is accepted; tag 2 is left out of the answer. The length 38 is 20 bytes
    // of fields plus one 18-byte format.
    auto out = process(st, server_formats(6, {format(1, 2, 44100, 16), format(2, 2, 44100, 4)}));
    ASSERT_EQ(out.messages.size(), 2u);
    Bytes expected = concat(bytes({0x07, 0, 38, 0, 3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 1, 0, 0, 8, 0, 0}),
                            format(1, 2, 44100, 16));
    EXPECT_EQ(out.messages[0], expected);
    EXPECT_EQ(out.messages[1], bytes({0x0C, 0, 4, 0, 2, 0, 0, 0}));
    // The second message, sent to a version 6 server, is not sent to version 5.
    EXPECT_EQ(process(st, server_formats(5, {format(1, 2, 44100, 16)})).messages.size(), 1u);

    EXPECT_EQ(process(st, pdu(0x06, bytes({0x34, 0x12, 0x00, 0x04}))).messages.at(0),
              bytes({0x06, 0x00, 0x04, 0x00, 0x34, 0x12, 0x00, 0x04}));

    process(st, server_formats(6, {format(1, 2, 44100, 16), format(2, 2, 44100, 4)}));
    // The server offered two formats, but wave numbers index the accepted list, which holds one.
    // So 1 is already out of range.
    EXPECT_RDP_ERROR(process(st, wave2(0, 1, 0, bytes({0, 0, 0, 0}))), RdpError::Protocol,
                     "rdpsnd format number out of range: 1");
    EXPECT_RDP_ERROR(process(st, wave2(0, 0, 0, bytes({0, 0, 0}))), RdpError::Protocol, "rdpsnd PCM16 length is odd: 3");
    EXPECT_RDP_ERROR(process(st, pdu(0x0D, bytes({1, 2, 3}))), RdpError::Protocol, "rdpsnd Wave2 too short: 3");
    EXPECT_RDP_ERROR(process(st, pdu(0x02, bytes({1, 2, 3}))), RdpError::Protocol, "rdpsnd Wave too short: 3");
    EXPECT_RDP_ERROR(process(st, bytes({0x06, 0, 9, 0, 1})), RdpError::Underrun, "need 9 bytes, have 1");
}

TEST(Rdpsnd, WavesPlayedPacedAndConfirmedOnce) {
    auto played = std::make_shared<Played>();
    {
        auto started = RdpsndState::start(memory(played));
        auto& st = started.first;
        EXPECT_FALSE(started.second);
        ASSERT_TRUE(st.playback);
        process(st, server_formats(6, {format(1, 1, 8000, 8), format(1, 2, 48000, 16)}));

        // WaveInfo then its Wave PDU, whose first four bytes come from the WaveInfo.
        Bytes info = bytes({0x10, 0x00, 0, 0, 5, 0, 0, 0, 0x80, 0x81, 0x7F, 0x00});
        // The length 14 means 8 bytes of fields and 6 of audio. Four audio bytes are in the
        // WaveInfo; the two zeros only fill the message and are never played. Nothing is confirmed
        // until the rest arrives.
        EXPECT_TRUE(process(st, pdu(0x02, concat(info, Bytes(2, 0)))).messages.empty());
        auto out = process(st, bytes({0, 0, 0, 0, 0xFF, 0x00}));
        ASSERT_EQ(out.messages.size(), 1u);
        EXPECT_EQ(out.messages[0][0], 0x05);
        EXPECT_EQ(out.messages[0][6], 5);  // block number

        // Three 100 ms waves at once on a fresh clock: the third runs ahead and is dropped.
        st.clock_start.reset();
        // 100 ms at 48000 frames per second and 4 bytes per frame are 19200 bytes.
        Bytes hundred_ms(48000 * 4 / 10, 0);
        for (int i = 0; i < 3; ++i) {
            auto c = process(st, wave2(std::uint16_t(100 * i), 1, std::uint8_t(i), hundred_ms));
            // The dropped wave is confirmed as well, with its own block number.
            ASSERT_EQ(c.messages.size(), 1u) << i;
            EXPECT_EQ(c.messages[0][6], i);
        }
        play_beep(st.playback.get(), 440, 100);
        // A beep of zero length is accepted but queues no frame, as the total of four below shows.
        play_beep(st.playback.get(), 440, 0);
        EXPECT_RDP_ERROR(play_beep(st.playback.get(), 24000, 10), RdpError::Protocol,
                         "PLAY_SOUND invalid frequency: 24000 Hz");
        EXPECT_RDP_ERROR(play_beep(st.playback.get(), 440, 10001), RdpError::Protocol,
                         "PLAY_SOUND invalid duration: 10001 ms");
    }  // dropping the state plays what is queued and ends the thread
    std::lock_guard lock(played->mutex);
    // One 8-bit wave, two of the three long ones and one beep.
    ASSERT_EQ(played->frames.size(), 4u);
    // Unsigned 8-bit samples are centred on 0x80 and scaled by 256: 0x81 gives 256, 0xFF gives 127
    // * 256 = 32512 and 0x00 gives -32768.
    EXPECT_EQ(played->frames[0].samples, (std::vector<std::int16_t>{0, 256, -256, -32768, 32512, -32768}));
    EXPECT_EQ(played->frames[0].sample_rate, 8000u);
    EXPECT_EQ(played->frames[1].channels, 2u);
    // The count covers both channels: 4800 frames make 9600 samples.
    EXPECT_EQ(played->frames[1].samples.size(), 48000u * 2 / 10);
    const auto& tone = played->frames[3];
    EXPECT_EQ(tone.samples.size(), 4800u);
    EXPECT_EQ(tone.sample_rate, 48000u);
    EXPECT_EQ(tone.samples[0], 0);
    // Sample 27 is close to the first peak, as a 440 Hz cycle is about 109 samples long. The peak
    // of 8191.75 is a quarter of 32767.
    EXPECT_EQ(tone.samples[27], std::int16_t(std::sin(2 * 3.14159265358979323846 * 440 * 27 / 48000) * 8191.75));
}

TEST(Rdpsnd, WithoutOutputTheChannelStillNegotiates) {
    auto played = std::make_shared<Played>();
    auto started = RdpsndState::start(memory(played, "open audio output failed: no such device"));
    auto& st = started.first;
    EXPECT_EQ(started.second, "open audio output failed: no such device");
    EXPECT_FALSE(st.playback);
    process(st, server_formats(6, {format(1, 1, 8000, 8)}));
    // The wave is confirmed although there is nothing to play it on.
    EXPECT_EQ(process(st, wave2(1, 0, 1, Bytes(8, 0x80))).messages.size(), 1u);
    // A null playback is accepted, and the beep is silently skipped.
    play_beep(st.playback.get(), 440, 10);
    EXPECT_TRUE(played->frames.empty());
}

}  // namespace
}  // namespace velmora::rdp
