// Planning a delete: the named entries of one folder, then everything below
// the named folders, each folder after its contents.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "remote/sftp/handle_sftp.hpp"

namespace velmora {

// The listed entries of `parent` named by `names`, in the names' order (exact
// match, case included); a missing name is "sftp delete source entry not
// found: {}" and nothing is planned.
boost::asio::awaitable<std::vector<FileEntry>> resolve_delete_roots(const SessionClient& side, std::string parent,
                                                                    std::vector<std::string> names,
                                                                    std::optional<CancelNotify> cancel);

// Depth first in listing order; only entries listed as folders are entered.
// A listed name that would leave its folder fails the plan with "sftp delete
// invalid entry name: {}", as does such a requested name in
// `resolve_delete_roots`.
boost::asio::awaitable<std::vector<PlannedDelete>> collect_delete_plan(const SessionClient& side,
                                                                       std::vector<FileEntry> roots,
                                                                       std::optional<CancelNotify> cancel);

}  // namespace velmora
