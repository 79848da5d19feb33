// The serial handle of the socket tests over two stored lines: `line` as
// given, and a copy of it on a device that does not exist. Ports are listed
// from an empty folder, so the port watch sees exactly what a test puts there.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/dao/dao_config_serial.hpp"
#include "base/db_fixture.hpp"
#include "platform/web/ws/handle/handle_serial.hpp"

namespace velmora::test {

struct SerialHandleRig {
    std::filesystem::path dev;  // the folder the port list reads
    std::shared_ptr<HandleSerial> handle;
};

inline SerialHandleRig serial_handle_rig(std::shared_ptr<WsManager> ws, std::shared_ptr<SessionRecordService> records,
                                         std::shared_ptr<ConfigSerialDao> dao, entity::config_serial::Model line,
                                         const std::string& missing_port, const std::filesystem::path& dir,
                                         std::chrono::milliseconds poll) {
    run(dao->insert(line));
    line.port_name = missing_port;
    run(dao->insert(line));
    SerialHandleRig rig{dir / "dev", nullptr};
    std::filesystem::create_directories(rig.dev);
    rig.handle = std::make_shared<HandleSerial>(
        ws, [dao](const std::string& p) { return dao->get_by_port_name(p); }, std::move(records),
        std::make_shared<SerialService>(ws), [dev = rig.dev] { return serial::available_ports_in(dev, ""); }, poll);
    return rig;
}

}  // namespace velmora::test
