// Where the master key of field encryption is kept.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Holds one secret text: the master key in base64. Failures throw `Error`.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // Names the store in error messages; never includes the secret.
    virtual std::string location() const = 0;
    // The stored secret, or nothing when no key has been stored yet.
    virtual std::optional<std::string> read() = 0;
    // Stores the secret unless one exists already; false (and the existing one
    // kept) when it does, so that a new key never replaces a stored one.
    virtual bool create(std::string_view secret) = 0;
    // Replaces the stored secret (recovery phrase import).
    virtual void replace(std::string_view secret) = 0;
};

// `master.key` in a directory, readable and writable by its owner only
// (mode 0600). Writes go through a temporary file, so a crash never leaves a
// half-written key behind.
class FileKeyStore final : public KeyStore {
public:
    static constexpr std::string_view kFileName = "master.key";

    explicit FileKeyStore(std::filesystem::path dir);
    const std::filesystem::path& file() const { return file_; }

    std::string location() const override;
    std::optional<std::string> read() override;
    bool create(std::string_view secret) override;
    void replace(std::string_view secret) override;

private:
    std::filesystem::path write_temp(std::string_view secret);

    std::filesystem::path dir_;
    std::filesystem::path file_;
};

// A store in memory, for tests.
class MemoryKeyStore final : public KeyStore {
public:
    MemoryKeyStore() = default;
    explicit MemoryKeyStore(std::string secret) : secret_(std::move(secret)) {}

    std::string location() const override { return "in-memory key store"; }
    std::optional<std::string> read() override;
    bool create(std::string_view secret) override;
    void replace(std::string_view secret) override;

private:
    std::mutex mutex_;
    std::optional<std::string> secret_;
};

}  // namespace velmora
