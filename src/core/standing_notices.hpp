// Which warnings stand: a warning is written when its cause appears and not
// again while that cause lasts, however often the code that meets it runs.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velmora {

class StandingNotices {
public:
    // The keys of `now` that did not stand before; `now` then stands alone.
    std::vector<std::string> arrived(const std::set<std::string>& now);
    // True when `key` did not stand with this `cause` (it then does).
    bool raise(const std::string& key, const std::string& cause);
    // `key` no longer stands: its next raise is written again.
    void clear(const std::string& key);

private:
    std::mutex mu_;
    std::set<std::string> standing_;
    std::map<std::string, std::string> causes_;
};

}  // namespace velmora
