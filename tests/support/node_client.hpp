// Drives tests/peers/terminal_client.js (the real npm socket.io client): the
// test writes commands to it and reads what it saw, one JSON line each.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/client_account.hpp"

namespace velmora::test {

// Forks Node with a pipe on its stdin and another on its stdout, then keeps a reader thread on the
// latter for as long as the object lives. The sending methods write to the pipe from the calling
// thread, while the reader parses each output line and appends it to a shared list under a mutex.
// The waiting and collecting methods search that list from its start and remove nothing, so a line
// that came before the call still counts, and the same wait made twice finds the same line.
class NodeClient {
public:
    static std::filesystem::path peers_dir() { return std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers"; }
    static bool available() { return std::filesystem::exists(peers_dir() / "node_modules" / "socket.io-client"); }

    // When a pipe cannot be made, the descriptors and the pid stay at -1 and no reader starts; the
    // destructor checks for each of these.
    explicit NodeClient(std::uint16_t port) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        auto script = (peers_dir() / "terminal_client.js").string();
        auto url = "http://127.0.0.1:" + std::to_string(port);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            // Runs in the child alone, before the exec, so the test process keeps its own account.
            // Either failed step ends the child with _exit, which skips the exit handlers and
            // stream buffers copied from the test.
            if (!become_client_account()) ::_exit(126);
            ::execlp("node", "node", script.c_str(), url.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        reader_ = std::thread([this] { read_loop(); });
    }
    ~NodeClient() {
        if (to_ >= 0) ::close(to_);
        // SIGKILL also ends a client that pause() left stopped.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // The reader sits in a blocking read until the client's end of the pipe closes, so the
        // join comes after the kill, and from_ is closed only once no thread reads it.
        if (reader_.joinable()) reader_.join();
        if (from_ >= 0) ::close(from_);
    }

    // Stops the client process and lets it go on: a stopped client reads nothing.
    // Never with a pid of -1 or 0: as root, kill(-1, ...) reaches every process of the machine.
    void pause() {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    void resume() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }

    void emit(const nlohmann::json& msg) { command({{"emit", msg}}); }
    // In one write: the client sends them in one go, back to back.
    void emit_together(const std::vector<nlohmann::json>& msgs) {
        std::string lines;
        for (const auto& m : msgs) lines += nlohmann::json{{"emit", m}}.dump() + "\n";
        (void)!::write(to_, lines.data(), lines.size());
    }
    // dump() without an indent escapes line breaks inside strings, so one command is exactly one
    // line.
    void command(const nlohmann::json& cmd) {
        auto line = cmd.dump() + "\n";
        (void)!::write(to_, line.data(), line.size());
    }
    // The first line that `pred` accepts, waiting up to `limit`.
    std::optional<nlohmann::json> wait(std::function<bool(const nlohmann::json&)> pred,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        std::optional<nlohmann::json> found;
        // `pred` runs with mutex_ held: it must not call bytes(), payloads() or lines(), which
        // lock it again.
        cv_.wait_for(lock, limit, [&] {
            for (const auto& l : lines_) {
                if (pred(l)) {
                    found = l;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The first "msg" event of `type` (and session, when given).
    std::optional<nlohmann::json> wait_msg(int type, const std::string& session = {},
                                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return wait(
            [&](const nlohmann::json& l) {
                // contains() comes first because operator[] on a const json must not be given a
                // missing key.
                return l.contains("msg") && l["msg"]["type"] == type &&
                       (session.empty() || l["msg"]["session_id"] == session);
            },
            limit);
    }
    // Output bytes of every message of `type` and `session` so far.
    std::string bytes(int type, const std::string& session) {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& l : lines_) {
            if (!l.contains("msg") || l["msg"]["type"] != type || l["msg"]["session_id"] != session) continue;
            // The payload is an array of byte values: [104, 105] adds "hi".
            for (const auto& b : l["msg"]["payload"]) out.push_back(static_cast<char>(b.get<int>()));
        }
        return out;
    }
    // The payloads of every message of `type` and `session` so far.
    std::vector<nlohmann::json> payloads(int type, const std::string& session) {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto& l : lines_) {
            if (l.contains("msg") && l["msg"]["type"] == type && l["msg"]["session_id"] == session) {
                out.push_back(l["msg"]["payload"]);
            }
        }
        return out;
    }
    // Searches the joined output, so a needle split over two messages ("he", then "llo") is found.
    // A zero `limit` returns false without looking.
    bool wait_bytes(int type, const std::string& session, const std::string& needle,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (bytes(type, session).find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::vector<nlohmann::json> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void read_loop() {
        std::string buf;
        char chunk[65536];
        for (;;) {
            auto n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            // A read may end mid-line or hold several lines: after `{"a":1}\n{"b"` the first is
            // parsed and `{"b"` stays in buf for the next read.
            while ((nl = buf.find('\n')) != std::string::npos) {
                auto parsed = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
                buf.erase(0, nl + 1);
                // Output that is not JSON is skipped; with exceptions off, parse() marks it as
                // discarded.
                if (parsed.is_discarded()) continue;
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(std::move(parsed));
                }
                cv_.notify_all();
            }
        }
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::thread reader_;
    // Guards lines_, which the reader thread appends to while the test searches it.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> lines_;
};

}  // namespace velmora::test
