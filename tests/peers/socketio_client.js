// Drives the server's socket.io endpoint with the real socket.io client.
// usage: node socketio_client.js <url> <polling|websocket|connect> [origin]
// "connect" only connects (both transports) and reports the upgrade; after the
// upgrade, "polling" also polls with the session's id and reports the answer.
// Prints one JSON line with what happened; exits 0 unless something failed.
// With RUN_AS=<uid>:<gid> (started as root) it becomes that user once its
// modules are loaded, before it connects: the user need not reach the checkout.
const { io } = require("socket.io-client");

if (process.env.RUN_AS) {
  const [uid, gid] = process.env.RUN_AS.split(":").map(Number);
  process.setgroups([]);
  process.setgid(gid);
  process.setuid(uid);
}

const [url, mode, origin] = process.argv.slice(2);
const transports = mode === "websocket" ? ["websocket"] : ["polling", "websocket"];
const extraHeaders = origin ? { origin } : {};
const socket = io(url, { transports, extraHeaders, reconnection: false, timeout: 5000, forceNew: true });

const result = { connected: false, transport: null, text: null, binary: null, error: null };
const done = (code) => {
  console.log(JSON.stringify(result));
  socket.close();
  process.exit(code);
};
setTimeout(() => { result.error = "timeout"; done(1); }, 10000);

socket.on("connect_error", (err) => {
  result.error = String(err && err.message);
  done(origin ? 0 : 1);
});

socket.on("connect", () => {
  result.connected = true;
  if (mode === "connect") {
    const report = () => { result.transport = socket.io.engine.transport.name; done(0); };
    if (socket.io.engine.transport.name === "polling") socket.io.engine.once("upgrade", report);
    else report();
    return;
  }
  const replies = [];
  socket.on("msg", (data) => {
    replies.push(data);
    if (replies.length === 1) {
      result.text = data;
      socket.emit("msg", { type: 81, session_id: "s2", payload: Buffer.from([0, 1, 2, 255]) });
    } else {
      result.binary = { type: data.type, session_id: data.session_id, bytes: [...new Uint8Array(data.payload)] };
      result.transport = socket.io.engine.transport.name;
      done(0);
    }
  });
  const send = () => socket.emit("msg", { type: 22, session_id: "s1", payload: { data: "héllo" } });
  // Over polling, wait for the upgrade so that both transports carry traffic;
  // then a poll with the session's id, on the side, is refused and changes nothing.
  const stalePoll = () => {
    const target = `${url}/socket.io/?EIO=4&transport=polling&sid=${socket.io.engine.id}`;
    fetch(target).then(async (r) => { result.stale_poll = `${r.status} ${await r.text()}`; send(); },
                       (err) => { result.error = String(err); done(1); });
  };
  if (mode !== "polling") send();
  else if (socket.io.engine.transport.name === "polling") socket.io.engine.once("upgrade", stalePoll);
  else stalePoll();
});
