// "Open here": folders handed to the program (its own command line, a second
// launch, the system's open-documents event) are queued with a sequence
// number and announced to the interface, which opens a local terminal there.
// The file-manager menu entry that starts the program is installed here too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base_app.hpp"
#include "platform/web/ws/handle/handle_base.hpp"

namespace velmora {

class WsManager;

class OpenHere {
public:
    // Picks folder requests out of a launch's arguments; safe from any thread,
    // never fails. "--open-here <path>" and "--open-here=<path>" are explicit;
    // other non-option, non-"velmora://" arguments naming a folder, a file in
    // one or a "file:" URL are queued too, except this program's executable.
    static void ingest_open_args(const std::vector<std::string>& args);
    // An explicit path: queued when it resolves to a folder, else a warning.
    static void ingest_explicit(const std::string& text);
    // The canonical folder a text stands for.
    static std::optional<std::string> resolve_path(const std::string& text);
    // Queues the folder with the next sequence number and tells every connection.
    static void push(std::string path);
    // Every queued (path, seq), oldest first; entries are never removed.
    static std::vector<std::pair<std::string, std::uint64_t>> snapshot();

    // The menu label of an interface language (12 or more count as English).
    static std::string label_for(std::int32_t language);
    static const std::vector<std::string>& labels();
    // The menu entry's file for a label, in the user's file-manager actions.
    static std::filesystem::path entry_path(const std::filesystem::path& home, const std::string& label);
    // Installs the entry for `label` after removing every language's entry.
    static void register_menu(const std::string& label);
    static void unregister_os();
    static void sync_menu(bool enabled, std::int32_t language);
};

// Replays the queue to every connection that opens.
class HandleOpenHere : public BaseApp, public HandleBase, public std::enable_shared_from_this<HandleOpenHere> {
public:
    explicit HandleOpenHere(std::shared_ptr<WsManager> ws) : ws_(std::move(ws)) {}
    std::string_view name() const override { return "HandleOpenHere"; }
    boost::asio::awaitable<void> start() override;
    bool contains_type(std::int16_t) const override { return false; }
    boost::asio::awaitable<void> handle_open(WsSocketPtr socket) override;
    boost::asio::awaitable<void> handle_msg(WsSocketPtr, WsMessage) override;

private:
    std::shared_ptr<WsManager> ws_;
};

}  // namespace velmora
