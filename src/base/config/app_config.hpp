// The application data directory, the first component to start.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/base_app.hpp"

namespace velmora {

// Where the per-user data directory is; the desktop shell provides it.
class AppDataDirResolver {
public:
    virtual ~AppDataDirResolver() = default;
    // Throws Error when the directory cannot be determined.
    virtual std::filesystem::path app_data_dir() const = 0;
};

class AppConfig : public BaseApp {
public:
    explicit AppConfig(std::shared_ptr<const AppDataDirResolver> resolver);

    std::int16_t phase() const override { return 5; }
    std::string_view name() const override { return "AppConfig"; }
    boost::asio::awaitable<void> start() override;

    // The directory stored by a successful start; before that a fatal error.
    std::filesystem::path data_dir() const;

private:
    struct Slot {
        std::mutex mutex;
        std::optional<std::filesystem::path> path;
    };
    std::shared_ptr<const AppDataDirResolver> resolver_;
    std::shared_ptr<Slot> slot_;
};

}  // namespace velmora
