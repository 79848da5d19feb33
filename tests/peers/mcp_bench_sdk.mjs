// The SDK's client against a stdio server, timed inside Node: input
// {"mode": "connect"|"calls", "n", "command", "args"}; prints {"ms": total}.
// connect: n times connect, list every tool and prompt page, close.
// calls: one connect, then n sequential calls of the echo tool.
import { readFileSync } from "node:fs";
import { performance } from "node:perf_hooks";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const open = async () => {
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(new StdioClientTransport({ command: input.command, args: input.args, stderr: "ignore" }));
  return client;
};
const listAll = async (list, key) => {
  let cursor;
  do {
    const page = await list(cursor ? { cursor } : {});
    cursor = page.nextCursor;
  } while (cursor);
};
let ms = 0;
if (input.mode === "connect") {
  for (let i = 0; i < input.n; ++i) {
    const t0 = performance.now();
    const client = await open();
    await listAll((p) => client.listTools(p), "tools");
    if (client.getServerCapabilities()?.prompts) await listAll((p) => client.listPrompts(p), "prompts");
    ms += performance.now() - t0;
    await client.close();
  }
} else {
  const client = await open();
  const t0 = performance.now();
  for (let i = 0; i < input.n; ++i) await client.callTool({ name: "echo", arguments: { message: "x" } });
  ms = performance.now() - t0;
  await client.close();
}
process.stdout.write(JSON.stringify({ ms }) + "\n");
process.exit(0);
