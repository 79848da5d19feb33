// Terminal output through the socket as the npm socket.io client receives
// it, every event parsed: opens a local shell, gives it a known prompt,
// types `cat FILE` and counts output bytes until EXPECTED have come.
// usage: node terminal_node_client.js PORT FILE EXPECTED
const path = require("path");
const { io } = require(path.join(__dirname, "..", "tests", "peers", "node_modules", "socket.io-client"));

const [port, file, expected] = [process.argv[2], process.argv[3], Number(process.argv[4])];
const socket = io(`http://127.0.0.1:${port}`, { transports: ["websocket"], reconnection: false, forceNew: true });
const session = "n" + process.pid;
const size = { dpi: 96, cols: 200, rows: 50, pixel_width: 0, pixel_height: 0 };
let typed = false;
let seen = "";
let got = 0;
let events = 0;
let start = 0n;
let cpu = null;

socket.on("connect", () => {
  socket.emit("msg", { type: 0, session_id: session, payload: { data: { shellId: "linux.bash", size } } });
  socket.emit("msg", { type: 2, session_id: session, payload: { data: "PS1='$ '\r" } });
});
socket.on("msg", (m) => {
  if (m.type !== 3 || m.session_id !== session) return;
  if (!typed) {
    for (const b of m.payload) seen += String.fromCharCode(b);
    if (seen.endsWith("$ ")) {
      typed = true;
      setTimeout(() => socket.emit("msg", { type: 2, session_id: session, payload: { data: `cat ${file}\r` } }), 300);
    }
    return;
  }
  if (!start) {
    start = process.hrtime.bigint();
    cpu = process.cpuUsage();
  }
  got += m.payload.length;
  events += 1;
  if (got >= expected) {
    const secs = Number(process.hrtime.bigint() - start) / 1e9;
    // Near 100%: the client, not the program, sets the rate.
    const used = process.cpuUsage(cpu);
    const busy = ((used.user + used.system) / 1e6 / secs) * 100;
    console.log(
      `node_client_mib_s ${(got / 1048576 / secs).toFixed(1)} events ${events} of ${(got / 1024 / events).toFixed(1)} KiB` +
        `, client CPU ${busy.toFixed(0)}% of the transfer`
    );
    socket.emit("msg", { type: 1, session_id: session });
    setTimeout(() => process.exit(0), 100);
  }
});
socket.on("connect_error", (err) => {
  console.log(`node client failed: ${err.message}`);
  process.exit(1);
});
