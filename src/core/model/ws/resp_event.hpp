// Events the process sends to the interface on its own initiative, and their
// conversion into outbound envelopes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/ws/socket_context.hpp"

namespace velmora {

// Main window events, session "main": 93 maximized (bool), 94 close requested,
// 95 navigate (number), 96 open here ({"path", "seq"}).
struct RespEventWindow {
    struct Maximized { bool value = false; };
    struct CloseRequested {};
    struct Navigate { std::int16_t value = 0; };
    struct OpenHere {
        std::string path;
        std::uint64_t seq = 0;
    };
    std::variant<Maximized, CloseRequested, Navigate, OpenHere> kind;
    RespSocketContext to_resp() const;
};

// Signed-in state, session "account": 140 login (token text), 141 logout,
// 143 login error (message text).
struct RespEventAccount {
    struct Login { std::string token; };
    struct Logout {};
    struct LoginError { std::string message; };
    std::variant<Login, Logout, LoginError> kind;
    RespSocketContext to_resp() const;
};

// Code 120, session "": the serial port names as a JSON array.
struct RespEventSerialPorts {
    std::vector<std::string> ports;
    RespSocketContext to_resp() const;
};

// A change of an assistant row: base code + kind (0 changed, 1 deleted);
// the row id is both session id and payload.
struct RespEventRowChange {
    enum class Kind : std::uint8_t { Changed = 0, Deleted = 1 };
    std::int16_t base_code = 0;
    Kind kind = Kind::Changed;
    std::string id;
    RespSocketContext to_resp() const;

    static RespEventRowChange ai_chat(Kind kind, std::string id) { return {90, kind, std::move(id)}; }
    static RespEventRowChange ai_project(Kind kind, std::string id) { return {92, kind, std::move(id)}; }
};

// Records that carry one row id (session id and payload).
struct RespEventId {
    std::int16_t code = 0;
    std::string id;
    RespSocketContext to_resp() const;

    static RespEventId job_discover(std::string id) { return {92, std::move(id)}; }
    static RespEventId job_alert(std::string id) { return {96, std::move(id)}; }
    static RespEventId ai_file_change(std::string id) { return {97, std::move(id)}; }
    static RespEventId ai_plan(std::string id) { return {104, std::move(id)}; }
};

// Code 105: an entity type's notify code as session id text and payload number.
struct RespEventEntityNotify {
    std::int32_t code = 0;
    RespSocketContext to_resp() const;
};

// Events of one serial line: 100 opened, 101 closed, 102 failed (text),
// 103 data (bytes as numbers).
struct RespEventSerial {
    struct Opened {};
    struct Closed {};
    struct Failed { std::string text; };
    struct Data { std::string bytes; };
    std::variant<Opened, Closed, Failed, Data> kind;
    std::int16_t code() const { return static_cast<std::int16_t>(100 + kind.index()); }
    std::optional<json::Value> payload() const;
};

// Events of a local shell, numbered by kind: 0 opened, 1 closed, 2 text,
// 3 output (bytes as numbers), 4 exit (code or null), 5 snapshot request.
struct RespEventShell {
    struct Opened {};
    struct Closed {};
    struct Text { std::string text; };
    struct Output { std::string bytes; };
    struct Exit { std::optional<std::int32_t> code; };
    struct SnapshotRequest {};
    std::variant<Opened, Closed, Text, Output, Exit, SnapshotRequest> kind;
    std::int16_t code() const { return static_cast<std::int16_t>(kind.index()); }
    std::optional<json::Value> payload() const;
};

// Bytes as a JSON array of numbers 0..255.
json::Value bytes_to_json(std::string_view bytes);
// Compact text of that array, written without building a tree.
void append_bytes_json(std::string& out, std::string_view bytes);

}  // namespace velmora
