// Opens a long-polling session, upgrades it with the npm `ws` client, then
// opens a second WebSocket naming the same sid: that one must be accepted and
// closed while the upgraded one goes on carrying events.
// usage: node second_websocket.js <url>
// Prints one JSON line with what happened; exits 0 unless something failed.
const WebSocket = require("ws");

const [url] = process.argv.slice(2);
const base = `${url}/socket.io/?EIO=4`;
const wsBase = base.replace(/^http/, "ws") + "&transport=websocket";
const result = { upgraded: false, second: null, echo: null };
const done = (code) => {
  console.log(JSON.stringify(result));
  process.exit(code);
};
setTimeout(() => { result.error = "timeout"; done(1); }, 10000);

// Resolves with the next message of `socket`, as text.
const next = (socket) => new Promise((resolve) => socket.once("message", (data) => resolve(String(data))));
// Sends `text` on `socket` and resolves with the first answer that is not a ping.
const echo = async (socket, text) => {
  socket.send(text);
  for (;;) {
    const m = await next(socket);
    if (m !== "2") return m;
    socket.send("3");
  }
};

(async () => {
  const open = await (await fetch(`${base}&transport=polling`)).text();
  const sid = JSON.parse(open.slice(1)).sid;
  const post = await fetch(`${base}&transport=polling&sid=${sid}`, { method: "POST", body: "40" });
  if ((await post.text()) !== "ok") throw new Error("connect refused");
  const ack = await (await fetch(`${base}&transport=polling&sid=${sid}`)).text();
  if (!ack.startsWith("40")) throw new Error(`no connect ack: ${ack}`);

  const first = new WebSocket(`${wsBase}&sid=${sid}`);
  await new Promise((resolve, reject) => { first.once("open", resolve); first.once("error", reject); });
  first.send("2probe");
  if ((await next(first)) !== "3probe") throw new Error("no probe answer");
  first.send("5");
  // An answer on it shows the server has taken the upgrade.
  result.upgraded = (await echo(first, '42["msg","upgraded"]')) === '42["msg","upgraded"]';

  const second = new WebSocket(`${wsBase}&sid=${sid}`);
  result.second = await new Promise((resolve) => {
    const seen = { opened: false, status: null, code: null, messages: [] };
    second.on("unexpected-response", (_req, res) => { seen.status = res.statusCode; resolve(seen); });
    second.on("open", () => { seen.opened = true; });
    second.on("message", (data) => seen.messages.push(String(data)));
    second.on("close", (code) => { seen.code = code; resolve(seen); });
    second.on("error", () => {});
  });

  result.echo = await echo(first, '42["msg","still here"]');
  first.close();
  done(0);
})().catch((e) => { result.error = String(e && e.message); done(1); });
