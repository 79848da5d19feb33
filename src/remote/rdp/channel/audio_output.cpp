/*
 * Plays PCM frames on ALSA's default device with blocking writes. open must succeed before play is
 * used; the device is set up when the first frame arrives, and again whenever the channel count or
 * rate changes.
 */
#include "remote/rdp/channel/audio_output.hpp"

#include <alsa/asoundlib.h>

#include <fmt/format.h>

namespace velmora::rdp::rdpsnd {

namespace {

class AlsaOutput : public AudioOutput {
public:
    ~AlsaOutput() override {
        if (pcm_) {
            // Draining lets queued sound finish before the device closes.
            snd_pcm_drain(pcm_);
            snd_pcm_close(pcm_);
        }
    }

    std::optional<std::string> open() override {
        int rc = snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, 0);
        if (rc < 0) {
            pcm_ = nullptr;
            return fmt::format("open audio output failed: {}", snd_strerror(rc));
        }
        return std::nullopt;
    }

    void play(const PcmFrame& frame) override {
        if (frame.channels != channels_ || frame.sample_rate != rate_) {
            // A new format: the device is set up again for it.
            snd_pcm_drain(pcm_);
            // Interleaved 16-bit samples, with resampling allowed and a latency of 500000
            // microseconds, half a second.
            int rc = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, frame.channels,
                                        frame.sample_rate, 1, 500000);
            if (rc < 0) {
                // Forgetting the channel count makes the next frame try the setup again.
                channels_ = 0;
                return;
            }
            channels_ = frame.channels;
            rate_ = frame.sample_rate;
        }
        const std::int16_t* data = frame.samples.data();
        // ALSA counts one sample per channel as a frame: 960 stereo samples are 480 frames.
        snd_pcm_uframes_t left = frame.samples.size() / frame.channels;
        while (left > 0) {
            snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, left);
            if (n < 0) {
                // After a successful recovery, such as from an underrun, the same samples are
                // written again; otherwise the rest of the frame is dropped.
                if (snd_pcm_recover(pcm_, int(n), 1) < 0) return;
                continue;
            }
            data += std::size_t(n) * frame.channels;
            left -= snd_pcm_uframes_t(n);
        }
    }

private:
    snd_pcm_t* pcm_ = nullptr;
    std::uint16_t channels_ = 0;
    std::uint32_t rate_ = 0;
};

}  // namespace

std::unique_ptr<AudioOutput> make_default_audio_output() { return std::make_unique<AlsaOutput>(); }

}  // namespace velmora::rdp::rdpsnd
