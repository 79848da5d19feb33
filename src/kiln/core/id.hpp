// Minted identifiers of the model client: 21 characters of a URL-safe alphabet.
#pragma once

#include <string>

namespace velmora::kiln_core::id {

inline constexpr const char* kAlphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::size_t kLength = 21;

// A fresh id from the calling thread's fast generator (seeded once per thread).
std::string generate();

}  // namespace velmora::kiln_core::id
