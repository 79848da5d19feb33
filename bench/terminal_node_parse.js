// What the npm client alone can take of terminal output: the program's
// output events, built here as it sends them (bytes as a JSON array of
// numbers), run through the client's own packet decoders with no socket,
// at several event sizes. Prints output bytes per second for each size.
// usage: node terminal_node_parse.js [MIB]
const path = require("path");
const peers = path.join(__dirname, "..", "tests", "peers", "node_modules");
const { decodePacket } = require(path.join(peers, "engine.io-parser"));
const { Decoder } = require(path.join(peers, "socket.io-parser"));

const mib = Number(process.argv[2] || 64);
// A line of the benchmark's file as the PTY gives it.
const line = Array.from("x".repeat(99), (c) => c.charCodeAt(0)).concat([13, 10]);

function packet(bytes) {
  const payload = [];
  while (payload.length < bytes) payload.push(...line);
  payload.length = bytes;
  return '42["msg",{"type":3,"session_id":"b1","payload":' + JSON.stringify(payload) + "}]";
}

// Output bytes per event: a read, the PTY's 64 KiB, and the most the
// announced payload limit (1,000,000 characters) holds; twice, the first
// pass warming the decoders up.
for (const bytes of [16384, 65536, 249000, 16384, 65536, 249000]) {
  const text = packet(bytes);
  const events = Math.max(1, Math.round((mib * 1048576) / bytes));
  let got = 0;
  const decoder = new Decoder();
  decoder.on("decoded", (p) => {
    got += p.data[1].payload.length;
  });
  const start = process.hrtime.bigint();
  for (let i = 0; i < events; ++i) {
    const ep = decodePacket(text);
    decoder.add(ep.data);
  }
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(
    `node_parse event_bytes ${bytes} chars ${text.length} (${(text.length / bytes).toFixed(2)}/byte) ` +
      `mib_s ${(got / 1048576 / secs).toFixed(1)}`
  );
}
