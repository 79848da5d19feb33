#include "app/http/caller_judge.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/runtime.hpp"

namespace velmora::http::caller_judge {
namespace {

using sandbox_namespaces::Caller;

struct Question {
    unsigned long socket;
    std::function<void(Caller)> answer;
};

struct Live {
    std::mutex mu;
    std::unordered_map<unsigned long, int> count;
};
Live& live() {
    static auto* l = new Live;
    return *l;
}

// A number that another live connection's peer socket carries too.
bool shared_number(unsigned long socket) {
    auto& l = live();
    std::lock_guard lock(l.mu);
    const auto it = l.count.find(socket);
    return it != l.count.end() && it->second > 1;
}

constexpr auto kAwake = std::chrono::microseconds(150);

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
        waiting_.fetch_add(1, std::memory_order_release);
        ready_.notify_one();
    }

private:
    std::vector<Question> take() {
        // A client's connections come close behind each other: the next is
        // waited for a moment awake, since a thread woken from its sleep
        // takes longer than the question. Only where the remembered are
        // looked at: a walk takes longer than a wake.
        const auto until = std::chrono::steady_clock::now() + kAwake;
        while (remembered_ && waiting_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        waiting_.store(0, std::memory_order_relaxed);
        // All that wait, answered together by one walk: however many a sandbox
        // makes, a question waits on the walk under way and its own.
        return std::exchange(queue_, {});
    }
    void run();

    const char* name_;
    bool remembered_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::vector<Question> queue_;
    std::atomic<std::size_t> waiting_{0};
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
        std::vector<unsigned long> sockets;
        for (const auto& q : batch) sockets.push_back(q.socket);
        std::vector<std::optional<Caller>> out(sockets.size());
        // Each answered as soon as it is known, not at the end of the walk.
        const sandbox_namespaces::Answered answered = [&](std::size_t i, Caller caller) { batch[i].answer(caller); };
        try {
            if (remembered_) sandbox_namespaces::judge_remembered(sockets, out, shared_number, answered);
            else sandbox_namespaces::judge_rest(sockets, out, shared_number, answered);
        } catch (const std::exception& e) {
            spdlog::warn("[web] the look for a caller's process failed: {}", e.what());
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (out[i]) continue;
            if (remembered_) rest().put(std::move(batch[i]));
            else batch[i].answer(Caller::unheld);
        }
    }
}

}  // namespace

void ask(unsigned long socket, std::function<void(Caller)> answer) {
    try {
        remembered().put({socket, answer});
    } catch (const std::exception& e) {
        // No thread to ask on: the caller is not known to be outside.
        spdlog::warn("[web] cannot look for a caller's process: {}", e.what());
        answer(Caller::unheld);
    }
}

}  // namespace velmora::http::caller_judge

namespace velmora::http::caller_judge {

void connected(unsigned long socket) {
    auto& l = live();
    std::lock_guard lock(l.mu);
    ++l.count[socket];
}

void disconnected(unsigned long socket) {
    auto& l = live();
    std::lock_guard lock(l.mu);
    if (auto it = l.count.find(socket); it != l.count.end() && --it->second <= 0) l.count.erase(it);
}

}  // namespace velmora::http::caller_judge
