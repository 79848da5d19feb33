// Runs blocking database work off the asynchronous workers.
#pragma once

#include "base/runtime.hpp"

namespace velmora::db {

// Every blocking SQLite call of the DAOs and the migrator goes through here.
template <class F>
auto offload(F f) {
    return runtime::blocking(std::move(f));
}

}  // namespace velmora::db
