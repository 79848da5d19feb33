#!/usr/bin/env node
// A scripted MCP server over stdio or streamable HTTP, built on the SDK's
// low-level Server. It appends one JSON line per event to MCP_PEER_LOG:
// {"pid"} and {"env"} at start, {"headers"} per HTTP request, {"message"}
// per JSON-RPC message received.
//
//   node mcp_peer.mjs [--http] [--mode=MODE]
//
// Modes: normal, no-prompts (no prompts capability), prompts-fail,
// tools-hang (tools/list never answered), exit-after-init, slow-init
// (initialize answered after 5 s), chatty (a line that is no JSON first, then
// a ping and an unknown request to the client, their outcomes logged as
// {"ping"} and {"unknown"}). MCP_PEER_ECHO names the environment
// variables to log. Over HTTP the port is printed as {"port":N} on stdout.
import { appendFileSync } from "node:fs";
import { createServer } from "node:http";
import { randomUUID } from "node:crypto";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import {
  CallToolRequestSchema,
  GetPromptRequestSchema,
  ListPromptsRequestSchema,
  ListRootsResultSchema,
  ListToolsRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";

const http = process.argv.includes("--http");
const mode = (process.argv.find((a) => a.startsWith("--mode=")) || "--mode=normal").slice(7);
const logFile = process.env.MCP_PEER_LOG;
const record = (entry) => {
  if (logFile) appendFileSync(logFile, JSON.stringify(entry) + "\n");
};

record({ pid: process.pid, argv: process.argv.slice(2) });
const echoed = {};
for (const name of (process.env.MCP_PEER_ECHO || "").split(",").filter(Boolean)) echoed[name] = process.env[name] ?? null;
record({ env: echoed });

const schema = (p) => ({ type: "object", properties: { [p]: { type: "string" } } });
const pages = [
  { tools: [{ name: "alpha", description: "first", inputSchema: schema("a") }, { name: "twin", description: "one", inputSchema: schema("b") }], nextCursor: "p2" },
  { tools: [{ name: "bare", inputSchema: schema("c") }], nextCursor: "p3" },
  { tools: [{ name: "twin", description: "two", inputSchema: schema("d") }] },
];
const prompts = [
  { name: "greet", description: "says hello", arguments: [{ name: "who", description: "whom", required: true }, { name: "tone" }] },
  { name: "plain" },
];

function makeServer() {
  const capabilities = { tools: {} };
  if (mode !== "no-prompts") capabilities.prompts = {};
  const server = new Server({ name: "mcp-peer", version: "1.0.0" }, { capabilities });
  server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    if (mode === "tools-hang") return new Promise(() => {});
    const at = { p2: 1, p3: 2 }[req.params?.cursor] ?? 0;
    return pages[at];
  });
  server.setRequestHandler(CallToolRequestSchema, async (req) => ({
    content: [{ type: "text", text: JSON.stringify(req.params.arguments ?? {}) }],
  }));
  if (mode !== "no-prompts") {
    server.setRequestHandler(ListPromptsRequestSchema, async () => {
      if (mode === "prompts-fail") throw new Error("prompts are broken");
      return { prompts };
    });
    server.setRequestHandler(GetPromptRequestSchema, async (req) => ({
      messages: [{ role: "user", content: { type: "text", text: req.params.name } }],
    }));
  }
  server.oninitialized = () => {
    if (mode === "chatty") {
      server.ping().then((r) => record({ ping: r }), (e) => record({ ping: String(e) }));
      server
        .request({ method: "x/unknown" }, ListRootsResultSchema)
        .then((r) => record({ unknown: r }), (e) => record({ unknown: { code: e.code } }));
    }
  };
  return server;
}

// Every message the transport hands to the server is logged first.
async function attach(server, transport) {
  await server.connect(transport);
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    record({ message });
    // Gone before anything that follows the handshake is read.
    if (mode === "exit-after-init" && message.method === "notifications/initialized") process.exit(0);
    if (mode === "slow-init" && message.method === "initialize") {
      setTimeout(() => deliver(message, extra), 5000);
      return;
    }
    deliver(message, extra);
  };
}

if (!http) {
  if (mode === "chatty") process.stdout.write("not json\n");
  await attach(makeServer(), new StdioServerTransport());
} else {
  const sessions = new Map();
  const listener = createServer(async (req, res) => {
    record({ headers: req.headers, method: req.method });
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString();
    const body = text ? JSON.parse(text) : undefined;
    let transport = sessions.get(req.headers["mcp-session-id"]);
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      await attach(makeServer(), transport);
    }
    await transport.handleRequest(req, res, body);
  });
  listener.listen(0, "127.0.0.1", () => {
    process.stdout.write(JSON.stringify({ port: listener.address().port }) + "\n");
  });
}
