// The scripted RDP peer (tests/peers/rdp_script_peer.py), one script per connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process_peer.hpp"

namespace velmora::test {

// Starts the Python peer with the scripts as its arguments and takes the port to connect to from
// the first line it prints.
class ScriptPeer {
public:
    explicit ScriptPeer(std::vector<std::string> scripts) {
        std::vector<std::string> args = {"python3", std::string(VELMORA_SOURCE_DIR) + "/tests/peers/rdp_script_peer.py"};
        args.insert(args.end(), scripts.begin(), scripts.end());
        proc_ = std::make_unique<ProcessPeer>(args);
        std::string line = proc_->first_line();
        // An empty line leaves port() at 0; text without a leading number makes std::stoi throw.
        if (!line.empty()) port_ = std::uint16_t(std::stoi(line));
    }
    std::uint16_t port() const { return port_; }

private:
    std::unique_ptr<ProcessPeer> proc_;
    std::uint16_t port_ = 0;
};

}  // namespace velmora::test
