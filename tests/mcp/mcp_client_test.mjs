// Drives the MCP endpoint of the HTTP layer's test application with the official MCP TypeScript
// client (StreamableHTTPClientTransport): initialize, list the tools, call one, see a tool failure,
// ping, end the session; then checks the transport's refusals with plain fetch.
// Usage: node tests/mcp/mcp_client_test.mjs <build dir>
import { spawn } from "node:child_process";
import assert from "node:assert/strict";
import path from "node:path";
import readline from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { check, report } from "./check.mjs";

const buildDir = path.resolve(process.argv[2] ?? "build");
const appPath = path.join(buildDir, "tests", "tl-http-test-app");

function startApp(args) {
  const child = spawn(appPath, ["--port", "0", ...args], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  const port = new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      const match = /^listening on (\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
    });
    child.on("exit", (code) => reject(new Error(`test app ended early with status ${code}`)));
  });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return { child, port, exited };
}

async function stopApp(app) {
  app.child.kill("SIGTERM");
  return app.exited;
}


const app = startApp(["--mcp-max-sessions", "2"]);
const port = await app.port;
const base = `http://127.0.0.1:${port}`;

await check("official client: initialize, list tools, call, failure, ping, terminate", async () => {
  // "/mcp" is redirected to "/mcp/" (307); the client follows it.
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`));
  const client = new Client({ name: "tolvane-test-client", version: "1.0.0" });
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, "tolvane-anpr");
  assert.ok(transport.sessionId && /^[0-9a-f]{32}$/.test(transport.sessionId));
  assert.deepEqual(client.getServerCapabilities().tools, { listChanged: false });

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), ["echo", "fail"]);

  const echoed = await client.callTool({ name: "echo", arguments: { text: "서울 12가 3456" } });
  assert.equal(echoed.isError, false);
  assert.deepEqual(echoed.content, [{ type: "text", text: "서울 12가 3456" }]);

  const failed = await client.callTool({ name: "fail", arguments: {} });
  assert.equal(failed.isError, true);
  assert.match(failed.content[0].text, /Unknown tool: fail/);

  await client.ping();
  const sessionId = transport.sessionId;
  await transport.terminateSession();
  await client.close();

  const after = await fetch(`${base}/mcp/`, {
    method: "POST",
    headers: { "content-type": "application/json", accept: "application/json, text/event-stream", "mcp-session-id": sessionId },
    body: JSON.stringify({ jsonrpc: "2.0", id: 9, method: "ping" }),
  });
  assert.equal(after.status, 404);
});

const rpcHeaders = { "content-type": "application/json", accept: "application/json, text/event-stream" };
const initialize = { jsonrpc: "2.0", id: 1, method: "initialize",
  params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "1" } } };

await check("transport refusals", async () => {
  const post = (headers, body) => fetch(`${base}/mcp/?pretty=false`, { method: "POST", headers, body });
  let reply = await post({ "content-type": "application/json", accept: "application/json" }, JSON.stringify(initialize));
  assert.equal(reply.status, 406);
  reply = await post({ ...rpcHeaders, "content-type": "text/plain" }, JSON.stringify(initialize));
  assert.equal(reply.status, 415);
  reply = await post(rpcHeaders, "{not json");
  assert.equal(reply.status, 400);
  assert.equal((await reply.json()).error.code, -32700);
  reply = await post(rpcHeaders, JSON.stringify({ jsonrpc: "2.0", id: 2, method: "tools/list" }));
  assert.equal(reply.status, 400);
  assert.equal((await reply.json()).error.message, "Bad Request: Missing session ID");

  reply = await post(rpcHeaders, JSON.stringify(initialize));
  assert.equal(reply.status, 200);
  assert.equal(reply.headers.get("content-type"), "text/event-stream");
  const sessionId = reply.headers.get("mcp-session-id");
  const text = await reply.text();
  assert.match(text, /^event: message\r\ndata: \{"jsonrpc":"2\.0","id":1,"result":\{"protocolVersion":"2025-06-18"/);
  const withSession = { ...rpcHeaders, "mcp-session-id": sessionId };

  reply = await post(withSession, JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }));
  assert.equal(reply.status, 202);
  reply = await post({ ...withSession, "mcp-protocol-version": "1999-01-01" }, JSON.stringify({ jsonrpc: "2.0", id: 3, method: "ping" }));
  assert.equal(reply.status, 400);
  reply = await post(withSession, JSON.stringify({ jsonrpc: "2.0", id: 4, method: "resources/list" }));
  assert.match(await reply.text(), /"error":\{"code":-32601,"message":"Method not found"\}/);

  // One standing GET stream per session.
  const controller = new AbortController();
  const stream = await fetch(`${base}/mcp/`, { headers: { accept: "text/event-stream", "mcp-session-id": sessionId }, signal: controller.signal });
  assert.equal(stream.status, 200);
  let second;
  for (let attempt = 0; attempt < 50; attempt++) {
    second = await fetch(`${base}/mcp/`, { headers: { accept: "text/event-stream", "mcp-session-id": sessionId } });
    if (second.status === 409) break;
    second.body?.cancel();
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.equal(second.status, 409);
  // Ending the session ends its stream.
  reply = await fetch(`${base}/mcp/`, { method: "DELETE", headers: { "mcp-session-id": sessionId } });
  assert.equal(reply.status, 200);
  const rest = await stream.text();
  assert.equal(rest, "");
  reply = await fetch(`${base}/mcp/`, { method: "PUT", headers: rpcHeaders, body: "{}" });
  assert.equal(reply.status, 405);
  assert.equal(reply.headers.get("allow"), "GET, POST, DELETE");
});

await check("session cap: a newcomer is refused while the sessions in place are in use", async () => {
  const ids = [];
  const statuses = [];
  for (let i = 0; i < 3; i++) {
    const reply = await fetch(`${base}/mcp/`, { method: "POST", headers: rpcHeaders, body: JSON.stringify(initialize) });
    ids.push(reply.headers.get("mcp-session-id"));
    statuses.push(reply.status);
    await reply.text();
  }
  const ping = (id) => fetch(`${base}/mcp/`, { method: "POST", headers: { ...rpcHeaders, "mcp-session-id": id },
    body: JSON.stringify({ jsonrpc: "2.0", id: 5, method: "ping" }) });
  assert.equal(statuses[2], 503);
  assert.equal((await ping(ids[0])).status, 200);
  assert.equal((await ping(ids[1])).status, 200);
});

assert.equal(await stopApp(app), 0);

const idle = startApp(["--mcp-idle-ms", "200"]);
const idlePort = await idle.port;
await check("idle sessions expire", async () => {
  const reply = await fetch(`http://127.0.0.1:${idlePort}/mcp/`, { method: "POST", headers: rpcHeaders, body: JSON.stringify(initialize) });
  const id = reply.headers.get("mcp-session-id");
  await reply.text();
  await new Promise((resolve) => setTimeout(resolve, 600));
  const later = await fetch(`http://127.0.0.1:${idlePort}/mcp/`, { method: "POST", headers: { ...rpcHeaders, "mcp-session-id": id },
    body: JSON.stringify({ jsonrpc: "2.0", id: 6, method: "ping" }) });
  assert.equal(later.status, 404);
});
assert.equal(await stopApp(idle), 0);

report();
