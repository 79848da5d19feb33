// The read-only start of a command: new user, mount and network namespaces,
// every mount read-only, private empty temporary folders, chosen folders
// covered by an empty tmpfs, no network interface up, no new privileges.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace velmora {

// The kernel refused a namespace or mount the sandbox needs; nothing ran.
class SandboxUnavailable : public Error {
public:
    using Error::Error;
};

struct SandboxSpec {
    // Absolute folders the command must not see (the data directory).
    std::vector<std::string> hidden;
};

// The folders that start empty and writable in every sandbox, gone with it.
const std::vector<std::string>& sandbox_private_dirs();

}  // namespace velmora
