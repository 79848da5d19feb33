// The local default sound device for the audio channel.
#pragma once

#include <memory>

#include "protocol/rdp/channel/rdpsnd.hpp"

namespace velmora::rdp::rdpsnd {

// ALSA's "default" device; opened on the playback thread.
std::unique_ptr<AudioOutput> make_default_audio_output();

}  // namespace velmora::rdp::rdpsnd
