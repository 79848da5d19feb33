// The in-process JavaScript runtime of the script tool: one fresh engine per
// run on a blocking worker, with console output, file access relative to the
// working directory (writes through the path guard), timers, text and base64
// helpers and the Word and PowerPoint libraries; no process or network access.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/tools/script/js_engine.hpp"
#include "base/sync.hpp"

namespace velmora::js_runtime {

inline constexpr std::uint32_t kMaxTimerRounds = 100000;
inline constexpr std::uint32_t kHeapLimit = 536870912;

// The working directory: the trimmed text, or the process's own ("current dir: {}").
std::filesystem::path resolve_cwd(const std::optional<std::string>& cwd);

// One run: the result line "exit_code=0 runtime=js", "exit_code=error
// runtime=js\n{}" or "exit_code=cancelled runtime=js", after all printed
// output has reached the sink. Never fails.
boost::asio::awaitable<std::string> execute(std::string script, std::optional<std::string> cwd,
                                            std::optional<std::vector<std::string>> args, ChunkCallback sink,
                                            CancelToken call_token, CancelToken run_token,
                                            std::chrono::milliseconds limit = std::chrono::seconds(600));

// The blocking runner: success, or the error text. `print` takes each printed
// line (with its line feed); `cancel` stops the script at its next check.
std::optional<std::string> run_blocking(const std::string& script, const std::filesystem::path& cwd,
                                        const std::vector<std::string>& args,
                                        const std::function<void(std::string)>& print,
                                        js_engine::Interrupter& cancel);

}  // namespace velmora::js_runtime
