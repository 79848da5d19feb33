// A scripted socket.io client for the terminal tests.
// usage: node terminal_client.js <url>
// Reads one JSON command per line on stdin:
//   {"emit": <value>}   sends the value as a "msg" event
//   {"close": true}     disconnects and exits
// Prints one JSON line per happening: {"connected": id}, {"msg": data},
// {"disconnected": reason}, {"error": text}.
const { io } = require("socket.io-client");
const readline = require("readline");

const socket = io(process.argv[2], { transports: ["websocket"], reconnection: false, forceNew: true });
const print = (o) => process.stdout.write(JSON.stringify(o) + "\n");

socket.on("connect", () => print({ connected: socket.id }));
socket.on("connect_error", (err) => print({ error: String(err && err.message) }));
socket.on("disconnect", (reason) => print({ disconnected: reason }));
socket.on("msg", (data) => print({ msg: data }));

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  if (!line.trim()) return;
  const cmd = JSON.parse(line);
  if (cmd.emit !== undefined) socket.emit("msg", cmd.emit);
  if (cmd.close) {
    socket.close();
    setTimeout(() => process.exit(0), 50);
  }
});
