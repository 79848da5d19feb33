// Terminal recordings: one asciicast v2 file and one `session_record` row per
// recorded terminal session, started, fed and finished by the terminal
// handlers; listed and deleted through the recording routes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/config/app_config.hpp"
#include "base/dao/dao_session_record.hpp"

namespace velmora {

class SessionRecordService {
public:
    using Model = entity::session_record::Model;
    struct ActiveRecording;

    SessionRecordService(std::shared_ptr<AppConfig> config, std::shared_ptr<SessionRecordDao> dao);
    ~SessionRecordService();

    // Finishes a recording still running under `session_id`, then starts a new
    // one; failures are logged, never returned.
    boost::asio::awaitable<void> start(std::string session_id, std::string protocol, std::string device_name,
                                       std::uint16_t cols, std::uint16_t rows);
    void append(std::string_view session_id, std::string_view bytes);
    // A typed input marks the recording as worth keeping; the text is not stored.
    void mark_input(std::string_view session_id, std::string_view text);
    boost::asio::awaitable<void> stop(std::string session_id);

    // Copies of every row, in the order the table gives them.
    boost::asio::awaitable<std::vector<Model>> find_all();
    boost::asio::awaitable<Model> find_record(std::string id);
    boost::asio::awaitable<void> remove(std::string id);
    boost::asio::awaitable<std::uint64_t> delete_batch(std::vector<std::string> ids);
    // The recordings folder, created when missing. Throws Error.
    std::filesystem::path record_dir() const;
    // The file of a row, inside the recordings folder; a stored name that is
    // not a plain file name is refused.
    std::filesystem::path record_path(const Model& row) const;

private:
    boost::asio::awaitable<void> do_start(const std::string& session_id, const std::string& protocol,
                                          const std::string& device_name, std::uint16_t cols, std::uint16_t rows);
    boost::asio::awaitable<void> finish(std::shared_ptr<ActiveRecording> rec);
    // Queues one event for the recording's writer.
    void write_event(std::string_view session_id, std::shared_ptr<ActiveRecording> rec, const char* kind,
                     std::string_view text);

    struct Active;
    std::shared_ptr<AppConfig> config_;
    std::shared_ptr<SessionRecordDao> dao_;
    std::shared_ptr<Active> active_;
};

}  // namespace velmora
