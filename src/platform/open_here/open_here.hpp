// Intake of "open here" folder requests from command lines and the shell.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora {

class OpenHere {
public:
    // Picks folder requests out of `args` and queues them; safe from any thread,
    // never fails. "--open-here <path>" and "--open-here=<path>" are explicit;
    // any other non-option, non-"velmora://" text naming an existing folder (or
    // a file, for its folder; or a "file:" URL) is queued too, except this
    // program's own executable.
    static void ingest_open_args(const std::vector<std::string>& args);
    // Takes every queued folder, oldest first.
    static std::vector<std::filesystem::path> take_pending();
};

}  // namespace velmora
