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
// {"ping"} and {"unknown"}), silent (initialize never answered), deaf (stops
// reading its input at the listing of prompts, the end of a connect), kit (the
// tools and prompts below in place of the paging ones; the words after the
// options name the kit tools to list, a name not below answering "called
// {name}"). MCP_PEER_ECHO names
// the environment variables to log; MCP_PEER_TOOLS, when set, the kit tools
// to list; MCP_PEER_MANY=N lists N tools named MCP_PEER_PREFIX followed by
// their index instead. Over HTTP the port is printed as {"port":N} on stdout.
//
// Kit tools: echo (the arguments as JSON text), slow (answers after `ms`,
// 3000 by default), fail (isError "boom"), image (one image part), structured
// (structuredContent only), pair (text parts "a" and "b"), tool_search (named
// like a built-in tool). Kit prompts: greet(who, mood), img (an image
// message), res (an embedded text resource).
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

// A name of its own in the process list: a server in a PID namespace cannot tell its pid out there.
const instance = `mcp-peer-${process.pid}-${Date.now()}-${Math.random().toString(36).slice(2)}`;
process.title = instance;
record({ pid: process.pid, instance, argv: process.argv.slice(2) });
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

const pixel = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const kitBase = [
  { name: "echo", description: "repeats its arguments", inputSchema: schema("text") },
  { name: "slow", description: "answers late", inputSchema: { type: "object", properties: { ms: { type: "number" } } } },
  { name: "fail", description: "always fails", inputSchema: schema("x") },
  { name: "image", inputSchema: schema("x") },
  { name: "structured", description: "structured only", inputSchema: schema("x") },
  { name: "pair", description: "two text parts", inputSchema: schema("x") },
  { name: "tool_search", description: "named like a built-in tool", inputSchema: schema("query") },
];
const named = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const kitTools = named.length
  ? named.map((n) => kitBase.find((t) => t.name === n) ?? { name: n, description: "tool " + n, inputSchema: schema("text") })
  : kitBase.filter((t) => !process.env.MCP_PEER_TOOLS || process.env.MCP_PEER_TOOLS.split(",").includes(t.name));
if (process.env.MCP_PEER_MANY) {
  kitTools.length = 0;
  for (let i = 0; i < Number(process.env.MCP_PEER_MANY); i++) {
    kitTools.push({ name: (process.env.MCP_PEER_PREFIX || "t") + i, description: "tool " + i, inputSchema: schema("text") });
  }
}
const kitPrompts = [
  { name: "greet", description: "greets someone", arguments: [{ name: "who", required: true }, { name: "mood" }] },
  { name: "img", description: "an image" },
  { name: "res", description: "a text resource" },
];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function kitCall(name, args) {
  switch (name) {
    case "echo": return { content: [{ type: "text", text: "echoed " + JSON.stringify(args ?? {}) }] };
    case "slow": await sleep(args?.ms ?? 3000); return { content: [{ type: "text", text: "slow done" }] };
    case "fail": return { isError: true, content: [{ type: "text", text: "boom" }] };
    case "image": return { content: [{ type: "image", data: pixel, mimeType: "image/png" }] };
    case "structured": return { content: [], structuredContent: { a: 1, b: [true, "x"] } };
    case "pair": return { content: [{ type: "text", text: "a" }, { type: "text", text: "b" }] };
    default: return { content: [{ type: "text", text: "called " + name }] };
  }
}

function kitPrompt(name, args) {
  switch (name) {
    case "greet":
      return { messages: [
        { role: "user", content: { type: "text", text: `greet ${args?.who ?? "-"} ${args?.mood ?? "-"}` } },
        { role: "assistant", content: { type: "text", text: "glad to" } },
      ] };
    case "img": return { messages: [{ role: "user", content: { type: "image", data: pixel, mimeType: "image/png" } }] };
    case "res":
      return { messages: [{ role: "user", content: { type: "resource", resource: { uri: "mem://r", mimeType: "text/plain", text: "resource text" } } }] };
    default: throw new Error("no prompt " + name);
  }
}

function makeServer() {
  const capabilities = { tools: {} };
  if (mode !== "no-prompts") capabilities.prompts = {};
  const server = new Server({ name: "mcp-peer", version: "1.0.0" }, { capabilities });
  server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    if (mode === "tools-hang") return new Promise(() => {});
    if (mode === "kit") return { tools: kitTools };
    const at = { p2: 1, p3: 2 }[req.params?.cursor] ?? 0;
    return pages[at];
  });
  server.setRequestHandler(CallToolRequestSchema, async (req) => {
    if (mode === "kit") return kitCall(req.params.name, req.params.arguments);
    return { content: [{ type: "text", text: JSON.stringify(req.params.arguments ?? {}) }] };
  });
  if (mode !== "no-prompts") {
    server.setRequestHandler(ListPromptsRequestSchema, async () => {
      if (mode === "prompts-fail") throw new Error("prompts are broken");
      return { prompts: mode === "kit" ? kitPrompts : prompts };
    });
    server.setRequestHandler(GetPromptRequestSchema, async (req) => {
      if (mode === "kit") return kitPrompt(req.params.name, req.params.arguments);
      return { messages: [{ role: "user", content: { type: "text", text: req.params.name } }] };
    });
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
    if (mode === "deaf" && message.method === "prompts/list") process.stdin.pause();
    if (mode === "silent" && message.method === "initialize") return;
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
