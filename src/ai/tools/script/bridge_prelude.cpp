#include "ai/tools/script/bridge_prelude.hpp"

#include <fmt/format.h>

namespace velmora {

// The bridge is on the loopback interface: no proxy may see the token.
const std::string_view BridgePrelude::kPython = R"PY(import json as _velmora_json
import os as _velmora_os
import urllib.request as _velmora_request
_velmora_opener = _velmora_request.build_opener(_velmora_request.ProxyHandler({}))
def _velmora_tool_call(name, args=None):
    body = _velmora_json.dumps({
        "token": _velmora_os.environ["VELMORA_TOOL_BRIDGE_TOKEN"],
        "name": name,
        "args": {} if args is None else args,
    }).encode("utf-8")
    req = _velmora_request.Request(_velmora_os.environ["VELMORA_TOOL_BRIDGE_URL"], data=body, method="POST",
                                   headers={"content-type": "application/json"})
    with _velmora_opener.open(req) as resp:
        answer = _velmora_json.loads(resp.read().decode("utf-8"))
    if answer.get("code") != 200:
        raise RuntimeError("tool {} failed: {}".format(name, answer.get("message") or "unknown error"))
    return answer.get("data")
class _VelmoraTools:
    def __getattr__(self, name):
        return lambda args=None: _velmora_tool_call(name, args)
tools = _VelmoraTools()
)PY";

const std::string_view BridgePrelude::kJavaScript = R"JS(const __velmoraBridgeEnv = (name) => (typeof Deno !== "undefined" ? Deno.env.get(name) : process.env[name]);
const __velmoraBridgeUrl = __velmoraBridgeEnv("VELMORA_TOOL_BRIDGE_URL");
const __velmoraBridgeToken = __velmoraBridgeEnv("VELMORA_TOOL_BRIDGE_TOKEN");
async function __velmoraToolCall(name, args) {
  const response = await fetch(__velmoraBridgeUrl, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ token: __velmoraBridgeToken, name, args: args ?? {} }),
  });
  const answer = await response.json();
  if (answer.code !== 200) throw new Error(`tool ${name} failed: ${answer.message ?? "unknown error"}`);
  return answer.data;
}
globalThis.tools = new Proxy({}, {
  get: (_target, prop) => (args) => __velmoraToolCall(String(prop), args),
});
)JS";

std::string BridgePrelude::wrap(ScriptRuntime runtime, std::string_view script) {
    const std::string_view prelude = runtime == ScriptRuntime::Python ? kPython : kJavaScript;
    return fmt::format("{}\n{}", prelude, script);
}

}  // namespace velmora
