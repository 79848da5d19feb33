// The transfer engine: copies named entries of one folder, trees included,
// from one side to a folder of another (or the same) side. The whole plan is
// made before anything is written; existing targets are overwritten, skipped
// or put to the user through the conflict hook; a cancel stops it at its
// next check.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "remote/sftp/handle_sftp.hpp"

namespace velmora {

struct TransferCoreInput {
    std::vector<std::string> names;
    std::string transfer_id;
    std::string source_path;
    std::string target_path;
    std::string client_transfer_id;  // the target side's
};

struct TransferCoreHooks {
    std::function<boost::asio::awaitable<void>(RespEventSftp)> on_event;
    // Gives 0 overwrite, 1 overwrite all, 2 skip, 3 skip all.
    std::function<boost::asio::awaitable<std::uint8_t>(std::string)> resolve_conflict;
};

// base without its trailing "/" characters, "/", name.
std::string join_path(std::string_view base, std::string_view name);

// A requested or listed name that would leave its folder (empty, ".", "..",
// or holding "/" or NUL) fails the run: "{run} invalid entry name: {name}".
void check_entry_name(std::string_view run, const std::string& name);

// A name that creation may take as a path below its folder ("d1/d2", missing
// folders made): refused when it holds NUL or a ".." step, or names nothing
// below the folder (only "" and "." steps); the same text as above.
void check_relative_name(std::string_view run, const std::string& name);

// `force_overwrite`: true overwrites every existing target, false refuses
// one, absent asks `resolve_conflict`.
boost::asio::awaitable<void> execute_transfer_core(const SessionClient& source, const SessionClient& target,
                                                   TransferCoreInput input, std::optional<bool> force_overwrite,
                                                   std::shared_ptr<CancelSession> cancel,
                                                   const TransferCoreHooks& hooks);

}  // namespace velmora
