// The terminal client of one serial line: stored port settings in, line
// events (opened, closed, failed, data) out to the caller's sink.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/entity/config_serial.hpp"
#include "core/model/ws/resp_event.hpp"
#include "core/shared.hpp"
#include "protocol/serial/serial.hpp"

namespace velmora {

using SerialEventSink = std::function<boost::asio::awaitable<void>(RespEventSerial)>;

class ClientSerial {
public:
    ClientSerial();
    ~ClientSerial();

    // The line settings of a stored row; throws Error.
    static serial::SerialConfig build_serial_config(const Shared<entity::config_serial::Model>& row);

    boost::asio::awaitable<void> open(Shared<entity::config_serial::Model> row, SerialEventSink sink);
    boost::asio::awaitable<void> write(std::string bytes);
    boost::asio::awaitable<void> close();
    // Tells the next open of this line's port, at once, that this client lets
    // go of it: that open waits for the port rather than call it busy.
    void give_up();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
