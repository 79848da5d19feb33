// The command prefixes a chat has allowed for the rest of its session, by
// chat id; kept in memory for the life of the process.
#pragma once

#include <memory>
#include <string>

namespace velmora {

class SessionAllowStore {
public:
    SessionAllowStore();
    bool is_allowed(const std::string& chat_id, const std::string& key) const;
    void remember(const std::string& chat_id, const std::string& key);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
