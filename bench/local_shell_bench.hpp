// Shared by the local command benchmarks: a task run on the process runtime
// and the /bin/sh context their commands run in.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "core/model/shell/context_shell.hpp"

namespace velmora::bench {

template <class T>
T on_runtime(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime::io()), std::move(task), boost::asio::use_future).get();
}

inline Shared<ConfigShell> sh() {
    ConfigShell cfg;
    cfg.shell_descr.shell_id = "linux.sh";
    cfg.shell_descr.exe = "/bin/sh";
    cfg.cpu_percent = 100;
    return Shared<ConfigShell>(std::move(cfg));
}

}  // namespace velmora::bench
