// The engine of the in-process JavaScript runtime: evaluates the stages in
// order in a fresh engine, then runs the event loop (one promise job per
// step, timer rounds when no job is pending) until the script settles.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::js_engine {

struct Stage {
    std::string name;
    std::string source;
};

// The cancel flag of one run; `cancel` may be called from any thread and
// stops running script code at the engine's next interrupt check.
class Interrupter {
public:
    void cancel();
    bool cancelled() const { return flag_.load(); }

private:
    friend struct Attach;
    std::atomic<bool> flag_{false};
    std::mutex mu_;
    void* cx_ = nullptr;
};

// Success, or the error text. Blocking; the engine lives on the calling thread.
std::optional<std::string> run(const std::vector<Stage>& stages, const std::filesystem::path& cwd,
                               const std::function<void(std::string)>& print, Interrupter& cancel,
                               std::uint32_t heap_limit, std::uint32_t max_timer_rounds);

}  // namespace velmora::js_engine
