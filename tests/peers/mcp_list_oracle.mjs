// The SDK's own client as the reference: connects to a server given in the
// input file ({"command", "args"} for stdio or {"url"}), lists its tools
// and prompts and prints their names in order as {"tools": [...], "prompts": [...]}.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const transport = input.url
  ? new StreamableHTTPClientTransport(new URL(input.url))
  : new StdioClientTransport({ command: input.command, args: input.args, stderr: "ignore" });
const client = new Client({ name: "oracle", version: "1.0.0" });
await client.connect(transport);
const names = async (list, key) => {
  const out = [];
  let cursor;
  do {
    const page = await list(cursor ? { cursor } : {});
    out.push(...page[key].map((item) => item.name));
    cursor = page.nextCursor;
  } while (cursor);
  return out;
};
const tools = await names((p) => client.listTools(p), "tools");
const prompts = client.getServerCapabilities()?.prompts ? await names((p) => client.listPrompts(p), "prompts") : [];
process.stdout.write(JSON.stringify({ tools, prompts }) + "\n");
await client.close();
process.exit(0);
