// Drives the server's socket.io endpoint with the real Engine.IO client and
// Socket.IO packets written by hand, for what the socket.io client never does.
// usage: node engineio_client.js <url> <polling|websocket> <rejoin|silent>
//   rejoin  connects to "/", leaves it ("41"), connects again and sends an
//           event on the new connection; reports both connection ids
//   silent  never connects to the namespace (pings are still answered) and
//           waits for the server to close the session
// Prints one JSON line with what happened; exits 0 unless something failed.
const { Socket } = require("engine.io-client");

const [url, transport, mode] = process.argv.slice(2);
const socket = new Socket(url, { transports: [transport], upgrade: false, path: "/socket.io/" });

const result = { opened: false, sids: [], echo: null, closed: null, transport };
const done = (code) => {
  console.log(JSON.stringify(result));
  socket.close();
  process.exit(code);
};
setTimeout(() => { result.error = "timeout"; done(1); }, 10000);

socket.on("open", () => {
  result.opened = true;
  if (mode === "rejoin") socket.send("0");
});
socket.on("close", (reason) => {
  result.closed = reason;
  if (mode === "silent") done(0);
});
socket.on("error", (err) => { result.error = String(err && err.message); done(1); });
socket.on("message", (data) => {
  if (mode !== "rejoin") return;
  if (data.startsWith("0")) {
    result.sids.push(JSON.parse(data.slice(1)).sid);
    if (result.sids.length === 1) {
      socket.send("1");
      socket.send("0");
    } else {
      socket.send('2["msg","again"]');
    }
  } else if (data.startsWith("2")) {
    result.echo = JSON.parse(data.slice(1));
    done(0);
  }
});
