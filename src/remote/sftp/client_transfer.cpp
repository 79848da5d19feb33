#include "remote/sftp/client_transfer.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/sync.hpp"
#include "base/task_hub.hpp"
#include "core/error.hpp"
#include "core/race.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

constexpr std::size_t kNameMax = 255;

DeleteProgressCallback noop_delete_progress() {
    static const DeleteProgressCallback noop =
        std::make_shared<const std::function<asio::awaitable<void>(RespSftpDeleteProgress)>>(
            [](RespSftpDeleteProgress) -> asio::awaitable<void> { co_return; });
    return noop;
}

// The temporary file as any client keeps it: by its name.
class PartByName final : public StagedFile {
public:
    PartByName(const ClientTransfer& client, std::unique_ptr<AsyncWriter> writer, std::string part, std::string target)
        : client_(client), writer_(std::move(writer)), part_(std::move(part)), target_(std::move(target)) {}

    AsyncWriter& writer() override { return *writer_; }

    asio::awaitable<void> commit(std::optional<std::uint32_t> mode) override {
        if (mode) {
            std::vector<std::string> one{part_};
            co_await client_.chmod(one, *mode);
        }
        co_await client_.replace(part_, target_);
    }

    // When the transfer's connection is the reason it ended, a fresh one
    // removes the file.
    asio::awaitable<std::optional<std::string>> discard() override {
        std::vector<PlannedDelete> one{PlannedDelete{part_, FileKind::File}};
        auto op = client_.remove(std::move(one), std::nullopt, noop_delete_progress());
        auto failure = co_await failure_of(std::move(op));
        if (!failure) co_return std::nullopt;
        auto again = client_.remove_anew(part_);
        auto second = co_await failure_of(std::move(again));
        if (!second) co_return std::nullopt;
        co_return *failure + "; over a new connection: " + *second;
    }

private:
    const ClientTransfer& client_;
    std::unique_ptr<AsyncWriter> writer_;
    std::string part_;
    std::string target_;
};

}  // namespace

namespace transfer_rules {

std::string part_path(const std::string& target, int attempt) {
    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // Formatted: "." + a new string makes gcc 12 at -O3 warn falsely in that
    // operator's insert at the front.
    const std::string suffix = attempt == 0 ? std::string(".velmora-part") : fmt::format(".{}.velmora-part", attempt);
    const std::size_t room = kNameMax - 1 - suffix.size();
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return folder + "." + name + suffix;
}

}  // namespace transfer_rules

SftpEventCallback noop_open_events() {
    static const SftpEventCallback noop =
        std::make_shared<const std::function<asio::awaitable<void>(RespEventSftp)>>(
            [](RespEventSftp) -> asio::awaitable<void> { co_return; });
    return noop;
}

asio::awaitable<void> remove_over(const ClientTransfer& fresh, asio::awaitable<void> opening,
                                  std::function<void()> give_up, std::string path) {
    CancelToken done;
    TaskGroup::global().spawn([](CancelToken done, std::function<void()> give_up) -> asio::awaitable<void> {
        using namespace velmora::race_ops;
        asio::steady_timer timer(co_await asio::this_coro::executor, transfer_rules::kAnewLimit);
        co_await (expiry(timer) || done.wait());
        if (!done.is_cancelled()) give_up();
    }(done, std::move(give_up)));
    std::optional<std::string> failure;
    try {
        co_await std::move(opening);
        co_await fresh.ClientTransfer::remove_anew(std::move(path));
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    done.cancel();
    auto closing = fresh.close();
    co_await failure_of(std::move(closing));
    if (failure) throw Error(*failure);
}

asio::awaitable<void> ClientTransfer::remove_anew(std::string path) const {
    std::vector<PlannedDelete> one{PlannedDelete{std::move(path), FileKind::File}};
    co_await remove(std::move(one), std::nullopt, noop_delete_progress());
}

// A name already taken is left alone and the next one tried.
asio::awaitable<std::unique_ptr<StagedFile>> ClientTransfer::open_staged(std::string target,
                                                                         std::optional<std::uint64_t> size) const {
    std::optional<std::uint64_t> no_resume;
    auto quiet = noop_transfer_handler();
    for (int attempt = 0; attempt < transfer_rules::kPartAttempts; ++attempt) {
        std::string part = transfer_rules::part_path(target, attempt);
        std::optional<Error> failure;
        try {
            auto writer = co_await open_write(part, no_resume, false, size, quiet);
            co_return std::make_unique<PartByName>(*this, std::move(writer), std::move(part), std::move(target));
        } catch (const Error& e) {
            failure = e;
        } catch (const std::exception& e) {
            failure.emplace(e.what());
        }
        if (!co_await exists(part)) throw *failure;
    }
    throw Error("sftp transfer no free temporary name for: " + target);
}

}  // namespace velmora
