// An in-process socket for the manager's and handles' unit tests: it keeps
// every event it was asked to send (the end-to-end tests use the real client).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/web/ws/ws_socket.hpp"
#include "support/async.hpp"

namespace velmora::test {

class FakeSocket : public WsSocket {
public:
    explicit FakeSocket(std::string id) : id_(std::move(id)) {}
    const std::string& id() const override { return id_; }
    bool connected() const override { return connected_; }
    void emit(std::string_view event, std::string_view data) const override {
        std::lock_guard lock(mutex_);
        if (!connected_) throw Error("socket closed");
        if (full_) {
            --full_;
            throw Error("send queue full");
        }
        sent_.push_back(nlohmann::json::parse(data));
        if (on_sent) on_sent(sent_.back());
    }
    void emit_binary(std::string_view, std::string_view data, std::vector<std::string> att) const override {
        std::lock_guard lock(mutex_);
        auto j = nlohmann::json::parse(data);
        j["attachment"] = att.at(0);
        sent_.push_back(std::move(j));
        if (on_sent) on_sent(sent_.back());
    }
    std::vector<nlohmann::json> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<int> types() const {
        std::vector<int> out;
        for (auto& j : sent()) out.push_back(j["type"].get<int>());
        return out;
    }
    // The bytes of every output event (`type`) of one session.
    std::string bytes_of(int type, const std::string& session) const {
        std::string out;
        for (auto& j : sent()) {
            if (j["type"] != type || j["session_id"] != session) continue;
            for (auto& b : j["payload"]) out.push_back(static_cast<char>(b.get<int>()));
        }
        return out;
    }
    bool wait_for(int type, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return eventually(
            [&] {
                for (int t : types()) {
                    if (t == type) return true;
                }
                return false;
            },
            limit);
    }
    void disconnect() { connected_ = false; }
    // Runs on each event sent, under the socket's lock; set it before traffic.
    std::function<void(const nlohmann::json&)> on_sent;
    void refuse_next(int n) { full_ = n; }

private:
    std::string id_;
    bool connected_ = true;
    mutable int full_ = 0;
    mutable std::mutex mutex_;
    mutable std::vector<nlohmann::json> sent_;
};

}  // namespace velmora::test
