// The MCP tools of the real tl-anpr-server with the shipped models, driven by the official MCP
// TypeScript client: the catalogue, detections from base64 and from a loopback image host, the
// detection showing in the history and the status counters, the refused internal addresses, the error
// results, the worker pool keeping the server responsive, and the token off loopback.
// Usage: node tests/mcp/mcp_server_test.mjs <build dir>
import { spawn, spawnSync } from "node:child_process";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { check, report } from "./check.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const buildDir = path.resolve(process.argv[2] ?? "build");
const serverPath = path.join(buildDir, "bin", "tl-anpr-server");
const samples = path.join(repo, "samples");
const knownPlates = JSON.parse(fs.readFileSync(path.join(repo, "tests", "data", "cli", "sample_plates.json"), "utf8"));
const catalogue = JSON.parse(fs.readFileSync(path.join(repo, "tests", "mcp", "tool_catalogue.json"), "utf8"));
const internalDetail = "URLs pointing to private/internal networks are not allowed";

if (!fs.existsSync(path.join(repo, "models", "manifest.json"))) {
  console.log("skipped: the shipped models are not in models/");
  process.exit(0);
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "tl-mcp-"));
const modelHome = path.join(scratch, "model_home");
const installed = spawnSync("bash", [path.join(repo, "scripts", "install-models.sh"), path.join(repo, "models"), modelHome]);
assert.equal(installed.status, 0, String(installed.stderr));

// A loopback image host: the sample photos, a redirect, a 404 and an address that answers only when
// the test lets it.
const held = [];
const imageHost = http.createServer((request, response) => {
  if (request.url === "/redirect") {
    response.writeHead(302, { location: "/car_dzvg49.jpg", "content-length": 0 });
    response.end();
    return;
  }
  if (request.url === "/held") {
    held.push(() => response.writeHead(404).end());
    return;
  }
  const file = path.join(samples, path.basename(request.url));
  if (!fs.existsSync(file)) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { "content-type": "image/jpeg" }).end(fs.readFileSync(file));
});
await new Promise((resolve) => imageHost.listen(0, "127.0.0.1", resolve));
const imagePort = imageHost.address().port;

async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

async function startServer(name, host, env = {}) {
  const home = path.join(scratch, name);
  fs.mkdirSync(home);
  fs.symlinkSync(path.join(modelHome, "models"), path.join(home, "models"));
  const config = path.join(scratch, `${name}.yaml`);
  fs.writeFileSync(config, "mmc:\n  enabled: false\nhealth:\n  enabled: true\nmodels:\n  region: \"eup\"\n");
  const port = await freePort();
  const child = spawn(serverPath, ["--host", host, "--port", String(port), "--config", config], {
    env: { ...process.env, TOLVANE_ANPR_HOME: home, TZ: "UTC", TOLVANE_URL_INPUT_LOOPBACK_PORT: String(imagePort), ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const output = [];
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const listening = new Promise((resolve, reject) => {
    for (const stream of [child.stdout, child.stderr]) {
      readline.createInterface({ input: stream }).on("line", (line) => {
        output.push(line);
        if (line.startsWith("Listening on http://")) resolve();
      });
    }
    exited.then((code) => reject(new Error(`server ended early with status ${code}:\n${output.join("\n")}`)));
  });
  await listening;
  return { child, exited, output, home, base: `http://127.0.0.1:${port}` };
}

async function stopServer(server) {
  server.child.kill("SIGTERM");
  return server.exited;
}

async function connect(base, headers = {}) {
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp/`), { requestInit: { headers } });
  const client = new Client({ name: "tolvane-mcp-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

// The parsed JSON of a tool result, after checking its form: one text item, never a protocol error.
async function callJson(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return JSON.parse(result.content[0].text);
}


const server = await startServer("loopback", "127.0.0.1");
const client = await connect(server.base);

await check("initialize and the exact tool catalogue", async () => {
  assert.equal(client.getServerVersion().name, "tolvane-anpr");
  const { tools } = await client.listTools();
  assert.deepEqual(tools, catalogue);
  // Byte for byte on the wire, key order included.
  const rpcHeaders = { "content-type": "application/json", accept: "application/json, text/event-stream" };
  let reply = await fetch(`${server.base}/mcp/`, { method: "POST", headers: rpcHeaders, body: JSON.stringify({
    jsonrpc: "2.0", id: 1, method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "1" } } }) });
  const session = reply.headers.get("mcp-session-id");
  await reply.text();
  reply = await fetch(`${server.base}/mcp/`, { method: "POST", headers: { ...rpcHeaders, "mcp-session-id": session },
    body: JSON.stringify({ jsonrpc: "2.0", id: 2, method: "tools/list" }) });
  const data = (await reply.text()).split("\n").find((line) => line.startsWith("data: ")).slice(6);
  assert.equal(JSON.stringify(JSON.parse(data).result.tools), JSON.stringify(catalogue));
});

await check("an initialize whose protocol version is neither text nor a whole number is refused, with no session made", async () => {
  const rpcHeaders = { "content-type": "application/json", accept: "application/json, text/event-stream" };
  const numbered = await fetch(`${server.base}/mcp/`, { method: "POST", headers: rpcHeaders, body: JSON.stringify({
    jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: 20250326, capabilities: {} } }) });
  assert.equal(numbered.status, 200);
  const answer = JSON.parse((await numbered.text()).split("\n").find((line) => line.startsWith("data: ")).slice(6));
  assert.equal(answer.result.protocolVersion, "2025-11-25");
  for (const protocolVersion of [2.5, null, { a: 1 }]) {
    const reply = await fetch(`${server.base}/mcp/`, { method: "POST", headers: rpcHeaders, body: JSON.stringify({
      jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion, capabilities: {} } }) });
    assert.equal(reply.status, 400);
    assert.equal(reply.headers.get("mcp-session-id"), null);
    const body = await reply.json();
    assert.equal(body.error.code, -32602);
    assert.equal(body.error.message, "Validation error: protocolVersion must be a string or an integer");
  }
});

await check("detect_plate reads the sample's plate; history and status show it", async () => {
  const before = await callJson(client, "server_status", {});
  const name = "car_ja62uar.jpg";
  const image = fs.readFileSync(path.join(samples, name)).toString("base64");
  const summary = await callJson(client, "detect_plate", { image_base64: image });
  assert.deepEqual(Object.keys(summary), ["plates", "count", "processing_time_ms", "detector_time_ms", "ocr_time_ms"]);
  assert.equal(summary.count, summary.plates.length);
  const plate = summary.plates.find((entry) => entry.plate_text === knownPlates[name].text);
  assert.ok(plate, JSON.stringify(summary));
  assert.deepEqual(Object.keys(plate), ["plate_text", "confidence", "detection_confidence", "bbox"]);
  assert.equal(plate.bbox.length, 4);

  const history = await callJson(client, "get_history", { limit: 1 });
  assert.equal(history.length, 1);
  assert.ok(history[0].plates.includes(knownPlates[name].text), JSON.stringify(history[0]));
  assert.equal(history[0].num_plates, summary.count);

  const after = await callJson(client, "server_status", {});
  assert.deepEqual(Object.keys(after), ["status", "sdk_version", "models_loaded", "uptime_seconds", "requests_served",
    "errors", "detector_version", "ocr_version", "region", "health"]);
  assert.equal(after.status, "online");
  assert.equal(after.models_loaded, true);
  assert.equal(after.region, "eup");
  assert.equal(after.requests_served, before.requests_served + 1);
  assert.equal(after.health.requests_served, after.requests_served);
});

await check("detect_plate_url fetches from the image host; redirects and 404s fail", async () => {
  const name = "car_ja62uar.jpg";
  const summary = await callJson(client, "detect_plate_url", { image_url: `http://127.0.0.1:${imagePort}/${name}`, region: "euplus" });
  assert.ok(summary.plates.some((entry) => entry.plate_text === knownPlates[name].text), JSON.stringify(summary));
  const history = await callJson(client, "get_history", {});
  assert.ok(history.length >= 2 && history.length <= 20);
  assert.ok(history[0].plates.includes(knownPlates[name].text));

  for (const failing of ["/redirect", "/missing.jpg"]) {
    const reply = await callJson(client, "detect_plate_url", { image_url: `http://127.0.0.1:${imagePort}${failing}` });
    assert.deepEqual(Object.keys(reply), ["error"]);
    assert.ok(reply.error.length > 0);
  }
});

await check("detect_plate_url refuses internal addresses without contacting them", async () => {
  const refused = [
    "http://127.0.0.1/", `http://127.0.0.1:${imagePort + 1}/car.jpg`, "http://localhost/", "http://LOCALHOST:8000/",
    "http://localhost.example./x", "http://10.1.2.3/", "http://user:pw@192.168.1.1:8080/", "http://[::1]/",
    "http://[fe80::1]/", "http://169.254.169.254/latest/meta-data/", "http://0.0.0.0/", "http://127.1/",
    "http://2130706433/", "http://0x7f.1/", "http://010.0.0.1/", "file:///etc/passwd", "gopher://127.0.0.1/",
  ];
  for (const url of refused) {
    assert.deepEqual(await callJson(client, "detect_plate_url", { image_url: url }), { error: internalDetail }, url);
  }
});

await check("errors are tool results", async () => {
  assert.deepEqual(await callJson(client, "no_such_tool", {}), { error: "Unknown tool: no_such_tool" });
  assert.deepEqual(await callJson(client, "detect_plate", {}), { error: "'image_base64'" });
  assert.deepEqual(await callJson(client, "detect_plate_url", {}), { error: "'image_url'" });
  assert.deepEqual(await callJson(client, "detect_plate", { image_base64: "QQ" }), { error: "Incorrect padding" });
  assert.deepEqual(await callJson(client, "get_history", { limit: "5" }), { error: "limit must be an integer" });
  assert.equal((await callJson(client, "get_history", { limit: 0 })).length, 1);
  assert.deepEqual(await callJson(client, "list_regions", {}), { major_regions: ["euplus", "na", "korea", "china", "japan", "univ"] });
  const notImage = await callJson(client, "detect_plate", { image_base64: Buffer.from("not an image").toString("base64") });
  assert.deepEqual(Object.keys(notImage), ["error"]);
  const oversized = Buffer.alloc((32 << 20) + 1).toString("base64");
  assert.deepEqual(await callJson(client, "detect_plate", { image_base64: oversized }), { error: "Image exceeds 32 MiB" });
});

await check("tool failures go to the tool server's own log; detections to the server's log", async () => {
  assert.ok(server.output.includes("MCP tool error: Unknown tool: no_such_tool"), server.output.join("\n"));
  const logs = await (await fetch(`${server.base}/api/logs?limit=500`)).json();
  assert.ok(!logs.some((entry) => /^MCP(: Tool| tool error)/.test(entry.message)));
  assert.ok(logs.some((entry) => entry.message.includes(knownPlates["car_ja62uar.jpg"].text)), JSON.stringify(logs));
});

await check("detections wait on the workers, not on the server", async () => {
  // More held downloads than the server has I/O threads; the server still answers.
  const pending = [0, 1, 2, 3].map(() => callJson(client, "detect_plate_url", { image_url: `http://127.0.0.1:${imagePort}/held` })
    .catch((error) => ({ failed: String(error) })));
  try {
    // Both bounds stay under the download time-out (30 s), after which held threads would come free.
    const deadline = Date.now() + 10000;
    while (held.length < pending.length && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(held.length, pending.length, "every download is in flight at once");
    const health = await fetch(`${server.base}/api/health`, { signal: AbortSignal.timeout(10000) });
    assert.equal(health.status, 200);
  } finally {
    held.splice(0).forEach((release) => release());
  }
  for (const reply of await Promise.all(pending)) assert.deepEqual(Object.keys(reply), ["error"]);
});

await client.close();
assert.equal(await stopServer(server), 0);

await check("off loopback the endpoint needs the token", async () => {
  const open = await startServer("network", "0.0.0.0");
  try {
    const token = fs.readFileSync(path.join(open.home, "server", "api_token"), "utf8").trim();
    const refused = await fetch(`${open.base}/mcp/`, { method: "POST",
      headers: { "content-type": "application/json", accept: "application/json, text/event-stream" },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize",
        params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "1" } } }) });
    assert.equal(refused.status, 401);
    await assert.rejects(connect(open.base, { authorization: "Bearer wrong-token" }));
    const authed = await connect(open.base, { authorization: `Bearer ${token}` });
    assert.deepEqual(await callJson(authed, "list_regions", {}), { major_regions: ["euplus", "na", "korea", "china", "japan", "univ"] });
    await authed.close();
  } finally {
    assert.equal(await stopServer(open), 0);
  }
});

imageHost.close();
fs.rmSync(scratch, { recursive: true, force: true });
report();
