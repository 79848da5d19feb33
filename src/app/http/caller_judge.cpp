#include "app/http/caller_judge.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/http/peer_owner.hpp"
#include "base/runtime.hpp"

namespace velmora::http::caller_judge {
namespace {

using sandbox_namespaces::Caller;

struct Question {
    unsigned long socket;
    std::uint16_t port;
    std::function<void(Caller)> answer;
};

// Questions answered together: a walk looks for all at once.
constexpr std::size_t kBatch = 256;

class Lane {
public:
    Lane(const char* name, bool remembered) : name_(name), remembered_(remembered) {}
    void put(Question q) {
        std::lock_guard lock(mu_);
        if (!started_) {
            runtime::start_thread(name_, 1u << 20, [this] { run(); }, true);
            started_ = true;
        }
        queue_.push_back(std::move(q));
        ready_.notify_one();
    }

private:
    std::vector<Question> take() {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        std::vector<Question> batch;
        const auto n = std::min(queue_.size(), kBatch);
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
        queue_.erase(queue_.begin(), queue_.begin() + n);
        return batch;
    }
    void run();

    const char* name_;
    bool remembered_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::vector<Question> queue_;
    bool started_ = false;
};

Lane& rest() {
    static auto* lane = new Lane("velmora-callers", false);
    return *lane;
}
Lane& remembered() {
    static auto* lane = new Lane("velmora-known", true);
    return *lane;
}

void Lane::run() {
    for (;;) {
        auto batch = take();
        // One listener port at a time: the numbers are checked against its connections.
        std::stable_sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
        for (std::size_t from = 0; from < batch.size();) {
            const auto port = batch[from].port;
            std::size_t to = from;
            std::vector<unsigned long> sockets;
            while (to < batch.size() && batch[to].port == port) sockets.push_back(batch[to++].socket);
            std::vector<std::optional<Caller>> out(sockets.size());
            const sandbox_namespaces::SharedNumbers shared = [port](std::span<const unsigned long> s, std::span<bool> f) {
                shared_numbers(port, s, f);
            };
            try {
                if (remembered_) sandbox_namespaces::judge_remembered(sockets, out, shared);
                else sandbox_namespaces::judge_rest(sockets, out, shared);
            } catch (const std::exception& e) {
                spdlog::warn("[web] the look for a caller's process failed: {}", e.what());
            }
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                auto& q = batch[from + i];
                if (out[i]) q.answer(*out[i]);
                else if (remembered_) rest().put(std::move(q));
                else q.answer(Caller::unheld);
            }
            from = to;
        }
    }
}

}  // namespace

void ask(unsigned long socket, std::uint16_t port, std::function<void(Caller)> answer) {
    try {
        remembered().put({socket, port, answer});
    } catch (const std::exception& e) {
        // No thread to ask on: the caller is not known to be outside.
        spdlog::warn("[web] cannot look for a caller's process: {}", e.what());
        answer(Caller::unheld);
    }
}

}  // namespace velmora::http::caller_judge
