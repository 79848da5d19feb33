// A scripted socket.io client for the terminal tests.
// usage: node terminal_client.js <url>
// Reads one JSON command per line on stdin:
//   {"emit": <value>}   sends the value as a "msg" event
//   {"close": true}     disconnects and exits
//   {"stats": true}     reports the largest packet received so far and the
//                       payload limit the server announced
//   {"report": {"session_id": s, "data": d}}
//                       answers every screen request (type 5) of view s at
//                       once with a screen report (type 4) of payload data d
// Prints one JSON line per happening: {"connected": id}, {"msg": data},
// {"disconnected": reason}, {"error": text}, {"stats": {...}}.
const { io } = require("socket.io-client");
const readline = require("readline");

const socket = io(process.argv[2], { transports: ["websocket"], reconnection: false, forceNew: true });
const print = (o) => process.stdout.write(JSON.stringify(o) + "\n");

socket.on("connect", () => print({ connected: socket.id }));
socket.on("connect_error", (err) => print({ error: String(err && err.message) }));
socket.on("disconnect", (reason) => print({ disconnected: reason }));
const reports = new Map();
socket.on("msg", (data) => {
  const report = data && data.type === 5 ? reports.get(data.session_id) : undefined;
  if (report !== undefined) socket.emit("msg", { type: 4, session_id: data.session_id, payload: { data: report } });
  print({ msg: data });
});
// Bytes of each Engine.IO packet: its type character and its data.
let largest = 0;
socket.io.on("open", () => {
  socket.io.engine.on("packet", (p) => {
    const size = 1 + (typeof p.data === "string" ? Buffer.byteLength(p.data) : p.data ? p.data.byteLength : 0);
    largest = Math.max(largest, size);
  });
});

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  if (!line.trim()) return;
  const cmd = JSON.parse(line);
  if (cmd.emit !== undefined) socket.emit("msg", cmd.emit);
  if (cmd.report) reports.set(cmd.report.session_id, cmd.report.data);
  if (cmd.stats) print({ stats: { largest, maxPayload: socket.io.engine._maxPayload } });
  if (cmd.close) {
    socket.close();
    setTimeout(() => process.exit(0), 50);
  }
});
