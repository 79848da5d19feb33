/*
 * Turns a delete request into a flat list of paths that can be removed one after another. The
 * requested names are checked and matched against a single listing of their parent, and the
 * matches then seed a walk that lists the folders it meets. A folder enters the plan only after
 * its contents, and a throw abandons the whole plan, so the caller gets no partial one.
 */
#include "remote/sftp/delete_plan.hpp"

#include <algorithm>

#include "remote/sftp/transfer_engine.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {
constexpr std::string_view kRun = "sftp delete";
}  // namespace

asio::awaitable<std::vector<FileEntry>> resolve_delete_roots(const SessionClient& side, std::string parent,
                                                             std::vector<std::string> names,
                                                             std::optional<CancelNotify> cancel) {
    // Checked before the listing, so a bad name fails without the side being asked.
    for (const auto& name : names) check_entry_name(kRun, name);
    auto listed = co_await side->list_dir_for_transfer_plan(parent, cancel);
    std::vector<FileEntry> roots;
    roots.reserve(names.size());
    for (const auto& name : names) {
        auto it = std::find_if(listed.begin(), listed.end(), [&](const FileEntry& e) { return e.name == name; });
        if (it == listed.end()) throw Error("sftp delete source entry not found: " + name);
        roots.push_back(*it);
    }
    co_return roots;
}

asio::awaitable<std::vector<PlannedDelete>> collect_delete_plan(const SessionClient& side,
                                                                std::vector<FileEntry> roots,
                                                                std::optional<CancelNotify> cancel) {
    // An explicit stack: a folder goes after everything below it.
    std::vector<std::pair<FileEntry, bool>> stack;
    stack.reserve(roots.size());
    // Pushed in reverse because the stack pops from the back: roots a, b go in as b, a, and a is
    // planned first.
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.emplace_back(std::move(*it), false);
    std::vector<PlannedDelete> plan;
    while (!stack.empty()) {
        auto [entry, expanded] = std::move(stack.back());
        stack.pop_back();
        if (cancel && cancel->is_cancelled()) throw cancelled();
        if (entry.kind == FileKind::Directory && !expanded) {
            auto children = co_await side->list_dir_for_transfer_plan(entry.path, cancel);
            // A listed "../x" would reach outside the folder: the whole run
            // fails while planning, before anything is removed.
            for (const auto& child : children) check_entry_name(kRun, child.name);
            // The folder goes back below its children with the flag set. For d holding x and y the
            // stack becomes d, y, x and the plan x, y, d.
            stack.emplace_back(std::move(entry), true);
            for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(std::move(*it), false);
            continue;
        }
        plan.push_back(PlannedDelete{std::move(entry.path), entry.kind});
    }
    co_return plan;
}

}  // namespace velmora
