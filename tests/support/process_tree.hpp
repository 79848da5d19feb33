// The processes below a test's peer, read from /proc: what a test kills to
// end a peer's sessions while the peer itself goes on serving.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::test {

// The name /proc gives the process `pid`, or "" once it is gone.
inline std::string process_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Every process forked by `root` or below it, parents before their children.
inline std::vector<pid_t> descendants(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            auto name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(e.path() / "stat");
            std::stringstream text;
            text << in.rdbuf();
            const std::string stat = text.str();
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent == tree[i]) tree.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    tree.erase(tree.begin());
    return tree;
}

}  // namespace velmora::test
