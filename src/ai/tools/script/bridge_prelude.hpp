// The source put in front of a script that may call tools: `tools.<name>(args)`
// posts the call to the tool-bridge endpoint with the run's token (both from
// the environment) and returns the tool's text or raises its failure.
#pragma once

#include <string>
#include <string_view>

#include "ai/tools/install/script_runtime.hpp"

namespace velmora {

struct BridgePrelude {
    static const std::string_view kPython;
    static const std::string_view kJavaScript;
    // The Python prelude for python, the JavaScript one for every other runtime.
    static std::string wrap(ScriptRuntime runtime, std::string_view script);
};

}  // namespace velmora
