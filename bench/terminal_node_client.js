// Terminal output through the socket as the npm socket.io client receives
// it, every event parsed: waits for the shell's prompt, types `cat FILE` and
// counts output bytes until EXPECTED have come.
// usage: node terminal_node_client.js PORT FILE EXPECTED
const path = require("path");
const { io } = require(path.join(__dirname, "..", "tests", "peers", "node_modules", "socket.io-client"));

const [port, file, expected] = [process.argv[2], process.argv[3], Number(process.argv[4])];
const socket = io(`http://127.0.0.1:${port}`, { transports: ["websocket"], reconnection: false, forceNew: true });
let typed = false;
let prompt = "";
let got = 0;
let start = 0n;

socket.on("msg", (m) => {
  if (m.type !== 3) return;
  if (!typed) {
    for (const b of m.payload) prompt += String.fromCharCode(b);
    if (prompt.includes("$ ")) {
      typed = true;
      setTimeout(() => socket.emit("msg", { type: 2, session_id: "b1", payload: { data: `cat ${file}\r` } }), 300);
    }
    return;
  }
  if (!start) start = process.hrtime.bigint();
  got += m.payload.length;
  if (got >= expected) {
    const secs = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(`node_client_mib_s ${(got / 1048576 / secs).toFixed(1)}`);
    process.exit(0);
  }
});
socket.on("connect_error", (err) => {
  console.log(`node client failed: ${err.message}`);
  process.exit(1);
});
