// The dashboard in a real browser (Debian's chromium driven by playwright-core) against the real
// tl-anpr-server: the loopback dashboard, uploading a photo, a watchlist alert, search, phone width and
// dark mode, and the API pages (an upload tried out there, nothing fetched from elsewhere); then a server
// bound to 0.0.0.0: the sign-in hint, a failed and a working sign-in link. Along the way, what a keyboard
// and a screen reader meet: the drop zone, confirmations and focus after deleting, one toast per burst
// of alerts, the status line of the sign-in page.
// Screenshots go to <build>/test-output/browser/.
// Usage: node tests/browser/dashboard_test.mjs <build dir>
import { spawn, spawnSync } from "node:child_process";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const buildDir = path.resolve(process.argv[2] ?? "build");
const serverPath = path.join(buildDir, "bin", "tl-anpr-server");
const outDir = path.join(buildDir, "test-output", "browser");
const models = process.env.TOLVANE_SHIPPED_MODELS ?? path.join(repo, "models");
const photo = path.join(repo, "samples", "car_ja62uar.jpg");
const plate = JSON.parse(fs.readFileSync(path.join(repo, "tests", "data", "cli", "sample_plates.json"), "utf8"))[
  "car_ja62uar.jpg"].text;
const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";

fs.mkdirSync(outDir, { recursive: true });
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "tl-dashboard-"));
const modelCache = path.join(scratch, "model_home");
fs.mkdirSync(modelCache);
const installed = spawnSync("bash", [path.join(repo, "scripts", "install-models.sh"), models, modelCache]);
assert.equal(installed.status, 0, `installing the models failed: ${installed.stderr}`);

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function startServer(name, host, extraEnv = {}, port = null) {
  const home = path.join(scratch, name);
  if (!fs.existsSync(home)) {
    fs.mkdirSync(home);
    fs.symlinkSync(path.join(modelCache, "models"), path.join(home, "models"));
  }
  const config = path.join(scratch, `${name}.yaml`);
  fs.writeFileSync(config, "mmc:\n  enabled: false\nhealth:\n  enabled: false\n");
  port = port ?? await freePort();
  const env = { ...process.env, TOLVANE_ANPR_HOME: home, TZ: "UTC", ...extraEnv };
  delete env.ANPR_PORT;
  const child = spawn(serverPath, ["--host", host, "--port", String(port), "--config", config],
                      { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => { output += chunk; });
  child.stderr.on("data", (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const deadline = Date.now() + 120000;
  while (!output.includes("Listening on http://")) {
    if (child.exitCode !== null) throw new Error(`server ended early:\n${output}`);
    if (Date.now() > deadline) throw new Error(`server did not start:\n${output}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const token = fs.readFileSync(path.join(home, "server", "api_token"), "utf8").trim();
  return { child, exited, port, token, url: `http://127.0.0.1:${port}`, name, host };
}

// Stops a server and starts it again on the same port with the same data.
async function restartServer(server) {
  await stopServer(server);
  return Object.assign(server, await startServer(server.name, server.host, {}, server.port));
}

const photoBytes = fs.readFileSync(photo);
const otherPhotoBytes = fs.readFileSync(path.join(repo, "samples", "car_dzvg49.jpg"));
async function detect(server, bytes = photoBytes) {
  const reply = await fetch(server.url + "/api/anpr/binary", { method: "POST", body: bytes });
  assert.equal(reply.status, 200);
  return reply.json();
}
async function newestId(server) {
  const rows = await (await fetch(server.url + "/api/history?limit=1")).json();
  return rows.length ? rows[0].id : 0;
}

async function stopServer(server) {
  if (server.child.exitCode === null) server.child.kill("SIGTERM");
  return server.exited;
}

const results = [];
let failed = false;
async function check(name, fn) {
  try {
    await fn();
    results.push(`ok   ${name}`);
  } catch (error) {
    failed = true;
    results.push(`FAIL ${name}\n     ${String(error.stack ?? error).split("\n").slice(0, 6).join("\n     ")}`);
  }
}

const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
const servers = [];
try {
  const local = await startServer("loopback", "127.0.0.1");
  servers.push(local);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  const external = [];
  page.on("request", (request) => {
    if (!request.url().startsWith(local.url)) external.push(request.url());
  });

  await check("a loopback bind shows the dashboard at once", async () => {
    await page.goto(local.url + "/");
    await page.locator("#dashboard-app").waitFor();
    await page.locator("#status", { hasText: "ready" }).waitFor();
    await page.locator("#live-state", { hasText: "live" }).waitFor();
    await page.screenshot({ path: path.join(outDir, "dashboard-empty.png"), fullPage: true });
  });

  await check("the drop zone is a named button, and Space opens the file chooser without scrolling", async () => {
    const drop = page.getByRole("button", { name: "Drop a photo here or choose a file" });
    assert.equal(await drop.count(), 1);
    // the file input's click is what opens the chooser: count it here rather than wait on the browser's dialog
    await page.evaluate(() => {
      const input = document.getElementById("upload-file");
      window.chooserClicks = 0;
      input.click = () => { window.chooserClicks += 1; };
    });
    try {
      await drop.focus();
      const before = await page.evaluate(() => window.scrollY);
      await page.keyboard.press("Space");
      await page.waitForFunction(() => window.chooserClicks === 1, null, { timeout: 5000 });
      await page.waitForTimeout(200);
      assert.equal(await page.evaluate(() => window.scrollY), before);
    } finally {
      await page.evaluate(() => { delete document.getElementById("upload-file").click; });
    }
  });

  await check("a watchlist plate of only spaces is refused beside the form, unsent", async () => {
    let posted = 0;
    const count = (request) => { if (request.method() === "POST" && request.url().endsWith("/api/watchlist")) posted += 1; };
    page.on("request", count);
    try {
      await page.fill("#watch-plate", "   ");
      await page.click("#watchlist-form button[type=submit]");
      await page.locator("#watchlist-note.error", { hasText: "Enter a plate" }).waitFor();
      await page.waitForTimeout(200);
      assert.equal(posted, 0);
    } finally {
      page.off("request", count);
    }
  });

  await check("a watchlist entry added in the page is listed", async () => {
    await page.fill("#watch-plate", plate);
    await page.fill("#watch-label", "stolen van");
    await page.click("#watchlist-form button[type=submit]");
    await page.locator("#watchlist-body .plate", { hasText: plate }).waitFor();
  });

  await check("uploading a photo makes a live row with its plate and thumbnail, and raises the alert", async () => {
    await page.setInputFiles("#upload-file", photo);
    await page.locator("#upload-result .plate", { hasText: plate }).waitFor();
    const row = page.locator("#live-list li", { hasText: plate }).first();
    await row.waitFor({ timeout: 10000 });
    const thumb = row.locator("img.thumb");
    await thumb.waitFor();
    await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await thumb.elementHandle());
    await page.locator("#toast", { hasText: "Watchlist alert" }).waitFor({ timeout: 10000 });
    await page.locator("#alerts-body .plate", { hasText: plate }).waitFor();
    assert.equal(await page.locator("#alert-count").textContent(), "1");
    await page.screenshot({ path: path.join(outDir, "dashboard-alert.png"), fullPage: true });
  });

  await check("marking alerts read clears the unread count", async () => {
    await page.click("#alerts-read");
    await page.locator("#alert-count", { hasText: "0" }).waitFor();
  });

  await check("a batch of watched photos raises one toast, not one per alert", async () => {
    await page.evaluate(() => {
      const toast = document.getElementById("toast");
      window.toastsShown = [];
      new MutationObserver(() => { if (toast.textContent) window.toastsShown.push(toast.textContent); })
        .observe(toast, { childList: true, characterData: true, subtree: true });
    });
    const before = await newestId(local);
    try {
      const form = new FormData();
      for (let i = 0; i < 4; ++i) form.append("images", new Blob([photoBytes], { type: "image/jpeg" }), `car${i}.jpg`);
      const reply = await fetch(local.url + "/api/anpr/batch", { method: "POST", body: form });
      assert.equal(reply.status, 200);
      await page.locator("#alert-count", { hasText: "4" }).waitFor({ timeout: 10000 });
      await page.waitForTimeout(1500);
      const shown = await page.evaluate(() => window.toastsShown);
      assert.deepEqual(shown, [`Watchlist alerts: 4 (${plate})`]);
    } finally {
      for (const row of await (await fetch(local.url + "/api/history?limit=4")).json()) {
        if (row.id > before) await fetch(local.url + "/api/history/" + row.id, { method: "DELETE" });
      }
      await page.click("#alerts-read");
      await page.locator("#alert-count", { hasText: "0" }).waitFor();
    }
  });

  await check("a burst of alerts and watchlist changes is read back once, not once each", async () => {
    const asked = { alerts: 0, watchlist: 0 };
    const count = (request) => {
      const where = new URL(request.url()).pathname;
      if (where === "/api/alerts") asked.alerts += 1;
      if (where === "/api/watchlist") asked.watchlist += 1;
    };
    page.on("request", count);
    try {
      const added = [];
      for (let i = 0; i < 30; ++i) {
        const reply = await fetch(local.url + "/api/watchlist", { method: "POST", headers: { "content-type": "application/json" },
          body: JSON.stringify({ plate, label: `burst ${i}` }) });
        added.push((await reply.json()).id);
      }
      const detected = await detect(local);
      const unread = (await (await fetch(local.url + "/api/alerts/count")).json()).count;
      try {
        await page.locator("#alert-count", { hasText: String(unread) }).waitFor({ timeout: 10000 });
      } catch (error) {
        throw new Error(`page shows ${await page.locator("#alert-count").textContent()}, server ${unread}, asked ${JSON.stringify(asked)}`);
      }
      await page.waitForTimeout(600);
      // A long watchlist scrolls in its own panel instead of pushing the history down the page.
      assert.ok(await page.locator("#watchlist-body tr").count() >= 30);
      const listBox = await page.locator("#watchlist-panel .table-wrap").boundingBox();
      assert.ok(listBox.height <= 440, `watchlist ${listBox.height} px tall`);
      assert.ok(asked.alerts <= 4, JSON.stringify(asked));
      assert.ok(asked.watchlist <= 4, JSON.stringify(asked));
      for (const id of added) await fetch(local.url + "/api/watchlist/" + id, { method: "DELETE" });
      await fetch(local.url + "/api/history/" + detected.detection_id, { method: "DELETE" });
      await page.click("#alerts-read");
      await page.locator("#alert-count", { hasText: "0" }).waitFor();
    } finally {
      page.off("request", count);
    }
  });

  await check("a search finds the plate and a miss finds nothing", async () => {
    // The table may still show rows deleted through the API by the checks above until it is read
    // again, so wait for the one row the server holds.
    const oneRowOf = (text) => page.waitForFunction((t) =>
      [...document.querySelectorAll("#history-body .plate")].filter((e) => e.textContent === t).length === 1, text);
    await page.fill("#search-q", plate.slice(2, 6).toLowerCase());
    await page.click("#search-form button[type=submit]");
    await oneRowOf(plate);
    await page.fill("#search-q", "ZZZZ9");
    await page.click("#search-form button[type=submit]");
    await page.locator("#history-body .empty", { hasText: "No detection matches." }).waitFor();
    // "From" and "To" the minute of the newest detection take in that whole minute
    const [newest] = await (await fetch(local.url + "/api/history?limit=1")).json();
    await page.fill("#search-q", newest.plates[0]);
    await page.fill("#search-form input[name=date_from]", newest.timestamp.slice(0, 16));
    await page.fill("#search-form input[name=date_to]", newest.timestamp.slice(0, 16));
    await page.click("#search-form button[type=submit]");
    await page.locator("#history-body .plate", { hasText: newest.plates[0] }).first().waitFor();
    await page.click("#search-clear");
    await oneRowOf(plate);
  });

  await check("the controls change the worker pool and the region", async () => {
    await page.fill("#threads-input", "3");
    await page.click("#threads-form button[type=submit]");
    await page.locator("#control-note", { hasText: "Workers: " }).waitFor();
    const health = await (await fetch(local.url + "/api/health")).json();
    assert.equal(health.threads, 3);
    await page.selectOption("#region-select", "korea");
    await page.click("#region-form button[type=submit]");
    await page.locator("#control-note", { hasText: "korea" }).waitFor();
  });

  await check("the live list keeps up while detections keep coming", async () => {
    // back to back, the live events come closer together than the page's refresh delay
    let posting = true;
    const poster = (async () => { while (posting) await detect(local); })();
    try {
      for (let i = 0; i < 4; ++i) await detect(local);
      const id = await newestId(local);
      await page.locator(`#live-list li[data-id="${id}"]`).waitFor({ timeout: 2500 });
    } finally {
      posting = false;
      await poster;
    }
  });

  await check("every detection of a burst reaches the live list, however slowly the page reads", async () => {
    // a page that reads the history slowly: the whole batch is stored before its first read comes back
    const history = (url) => url.pathname === "/api/history";
    await page.route(history, async (route) => {
      await new Promise((r) => setTimeout(r, 1000));
      await route.continue();
    });
    try {
      const before = await newestId(local);
      const form = new FormData();
      for (let i = 0; i < 24; ++i) form.append("images", new Blob([photoBytes], { type: "image/jpeg" }), `car${i}.jpg`);
      const reply = await fetch(local.url + "/api/anpr/batch", { method: "POST", body: form });
      assert.equal(reply.status, 200);
      const rows = await (await fetch(local.url + "/api/history?limit=24")).json();
      const ids = rows.map((r) => r.id).filter((id) => id > before);
      assert.equal(ids.length, 24);
      for (const id of ids) await page.locator(`#live-list li[data-id="${id}"]`).waitFor({ timeout: 5000 });
    } finally {
      await page.unrouteAll({ behavior: "wait" });  // reads still held back go on before the next check
    }
  });

  await check("the history row names the vehicle of each plate", async () => {
    const perPlate = [{ mmc_color: "white", mmc_make: "Acme", mmc_model: "One" }, null,
                      { mmc_color: "red", mmc_make: "Acme", mmc_model: "Three" }];
    const planted = spawnSync("/usr/bin/python3", ["-c", `
import json, sqlite3, sys
with sqlite3.connect(sys.argv[1]) as db:
    db.execute("INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, success, mmc_data)"
               " VALUES (?,?,?,?,?,?,?)", ("2001-01-01T00:00:00", 3, json.dumps(["AA1", "BB2", "CC3" + "W" * 60]),
               json.dumps([90, 90, 90]), json.dumps([[1, 2, 3, 4]] * 3), 1, sys.argv[2]))`,
      path.join(scratch, "loopback", "server", "server_history.db"), JSON.stringify({ per_plate: perPlate })]);
    assert.equal(planted.status, 0, String(planted.stderr));
    await page.fill("#search-q", "AA1");
    await page.click("#search-form button[type=submit]");
    const row = page.locator("#history-body tr", { hasText: "AA1" });
    await row.waitFor();
    assert.ok((await row.textContent()).includes("white Acme One, \u2013, red Acme Three"), await row.textContent());
    await page.click("#search-clear");
  });

  await check("a history read that fails says so in place of the rows shown before", async () => {
    const search = (url) => url.pathname === "/api/history/search";
    await page.route(search, (route) => route.abort());
    try {
      await page.fill("#search-q", plate.slice(0, 3));
      await page.click("#search-form button[type=submit]");
      await page.locator("#history-body .empty.error", { hasText: "Could not read the history" }).waitFor();
      assert.equal(await page.locator("#history-body .plate").count(), 0);
    } finally {
      await page.unrouteAll({ behavior: "wait" });
      await page.click("#search-clear");
    }
  });

  await check("a live reload that fails keeps keyboard focus in the history panel", async () => {
    await page.locator("#history-body button.danger").first().focus();
    await page.route((url) => url.pathname === "/api/history", (route) => route.abort());
    let extra = null;
    try {
      extra = await detect(local);
      await page.locator("#history-body .empty.error", { hasText: "Could not read the history" }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.tagName), "H2");
    } finally {
      await page.unrouteAll({ behavior: "wait" });
      if (extra) await fetch(local.url + "/api/history/" + extra.detection_id, { method: "DELETE" });
      await page.click("#search-clear");
    }
  });

  await check("a live row first read before its picture was saved gets the picture on a later read", async () => {
    let stripped = null;
    await page.route((url) => url.pathname === "/api/history" && url.searchParams.get("limit") === "30", async (route) => {
      const response = await route.fetch();
      const rows = await response.json();
      if (stripped === null && rows.length) {
        stripped = rows[0].id;
        rows[0].thumbnail_url = null;
        rows[0].full_image_url = null;
      }
      await route.fulfill({ response, json: rows });
    });
    const added = [];
    try {
      added.push((await detect(local)).detection_id);
      const li = page.locator(`#live-list li[data-id="${added[0]}"]`);
      await li.waitFor();
      assert.equal(stripped, added[0]);
      assert.equal(await li.locator("img.thumb").count(), 0);
      await page.unrouteAll({ behavior: "wait" });
      added.push((await detect(local)).detection_id);
      await li.locator("img.thumb").waitFor({ timeout: 10000 });
    } finally {
      await page.unrouteAll({ behavior: "wait" });
      for (const id of added) await fetch(local.url + "/api/history/" + id, { method: "DELETE" });
    }
  });

  await check("deleting a detection asks first, takes it from the live list too and leaves focus on the next row", async () => {
    await detect(local);
    const [{ id, plates, timestamp }] = await (await fetch(local.url + "/api/history?limit=1")).json();
    const live = page.locator(`#live-list li[data-id="${id}"]`);
    await live.waitFor();
    const row = page.locator(`#history-body tr[data-id="${id}"]`);
    await row.waitFor();
    const button = row.getByRole("button", { name: `Delete detection ${plates.join(", ")}`, exact: true });
    const asked = [];
    page.once("dialog", (dialog) => { asked.push(dialog.message()); dialog.dismiss(); });
    await button.click();
    await page.waitForTimeout(500);
    assert.deepEqual(asked, [`Delete the detection of ${plates.join(", ")} from ${timestamp.replace("T", " ").slice(0, 19)}?`]);
    assert.equal(await live.count(), 1, "a dismissed question deleted the detection");
    // a live update rebuilds the table: focus stays on the button and the page does not move to it
    await page.evaluate(() => window.scrollTo(0, 0));
    const newer = await detect(local);
    await page.locator(`#history-body tr[data-id="${newer.detection_id}"]`).waitFor();
    assert.equal(await page.evaluate(() => window.scrollY), 0, "a live update scrolled the page to the focused row");
    assert.equal(await page.evaluate(() => document.activeElement.closest("tr")?.dataset.id), String(id));
    page.once("dialog", (dialog) => dialog.accept());
    await button.click();
    await live.waitFor({ state: "detached" });
    await row.waitFor({ state: "detached" });
    const focused = await page.evaluate(() => document.activeElement.closest("tr")?.dataset.id ?? document.activeElement.tagName);
    assert.ok(Number(focused) < id, `focus is on ${focused}`);
    await fetch(local.url + "/api/history/" + newer.detection_id, { method: "DELETE" });
  });

  await check("a minimum confidence that no row of a page meets leaves Older open for the older matches", async () => {
    const reset = await fetch(local.url + "/api/region", { method: "PUT", headers: { "Content-Type": "application/json" },
                                                           body: JSON.stringify({ region: "univ" }) });
    assert.equal(reset.status, 200);
    for (let i = 0; i < 2; ++i) await detect(local, photoBytes);
    for (let i = 0; i < 20; ++i) await detect(local, otherPhotoBytes);
    const rows = await (await fetch(local.url + "/api/history?limit=22")).json();
    const surest = Math.max(...rows.slice(0, 20).flatMap((r) => r.confidences));
    const sure = Math.min(...rows.slice(20).flatMap((r) => r.confidences));
    const between = Math.floor(surest) + 1;  // the field takes whole numbers
    assert.ok(between <= sure, `the two photos read at ${sure} and ${surest}: no whole number lies between`);
    await page.fill("#search-q", "");
    await page.fill("#search-form input[name=min_confidence]", String(between));
    await page.click("#search-form button[type=submit]");
    await page.locator("#history-body .empty", { hasText: "Older looks further" }).waitFor();
    assert.equal(await page.locator("#page-next").isDisabled(), false);
    await page.click("#page-next");
    await page.locator("#history-body .plate", { hasText: plate }).first().waitFor();
    await page.click("#search-clear");
  });

  await check("a late reply for the plain history does not overwrite a search made meanwhile", async () => {
    const plain = (url) => url.pathname === "/api/history" && url.searchParams.get("limit") === "20";
    await page.route(plain, async (route) => {
      await new Promise((r) => setTimeout(r, 1500));
      await route.continue();
    });
    try {
      await detect(local, otherPhotoBytes);  // its live event reloads the plain history, slowly
      await page.waitForTimeout(400);
      await page.fill("#search-q", plate.slice(0, 4));
      await page.click("#search-form button[type=submit]");
      await page.locator("#history-body .plate", { hasText: plate }).first().waitFor();
      await page.waitForTimeout(2000);
      const shown = await page.locator("#history-body .plate").allTextContents();
      assert.ok(shown.length > 0 && shown.every((text) => text.includes(plate.slice(0, 4))), `shown: ${shown}`);
    } finally {
      await page.unroute(plain);
      await page.click("#search-clear");
    }
  });

  await check("after the server comes back, the page shows what happened while it was away", async () => {
    await restartServer(local);
    await detect(local);
    const id = await newestId(local);
    await page.locator("#live-state", { hasText: /^live$/ }).waitFor({ timeout: 15000 });
    await page.locator(`#live-list li[data-id="${id}"]`).waitFor({ timeout: 5000 });
  });

  await check("phone width: nothing runs off the side", async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(200);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    const wide = await page.evaluate(() => [...document.querySelectorAll("body *")]
      .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1).slice(0, 12)
      .map((e) => `${e.tagName}#${e.id}.${e.className}:${Math.round(e.getBoundingClientRect().right)}`).join(" "));
    assert.ok(overflow <= 1, `page is ${overflow}px wider than the window; reaching past it: ${wide}`);
    await page.screenshot({ path: path.join(outDir, "dashboard-phone.png"), fullPage: true });
    // a row with a very long plate keeps it on one line; the table scrolls to its Delete button
    await page.fill("#search-q", "AA1");
    await page.click("#search-form button[type=submit]");
    const row = page.locator("#history-body tr", { hasText: "AA1" });
    const button = row.locator("button.danger");
    await button.waitFor();
    const [short, long] = await Promise.all([row.locator(".plate").first().boundingBox(), row.locator(".plate").last().boundingBox()]);
    assert.ok(long.height <= short.height + 1, `the long plate is ${long.height}px high, a short one ${short.height}px`);
    await button.scrollIntoViewIfNeeded();
    const box = await button.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 390, `the Delete button spans ${box.x}-${box.x + box.width}px of 390`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth) <= 1);
    await page.click("#search-clear");
    // the narrowest phones still have every search field
    await page.setViewportSize({ width: 360, height: 740 });
    for (const name of ["q", "mmc_make", "mmc_model", "mmc_color"]) {
      assert.ok(await page.locator(`#search-form input[name=${name}]`).isVisible(), `${name} is hidden at 360px`);
    }
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth) <= 1);
    await page.setViewportSize({ width: 390, height: 844 });
  });

  await check("dark mode follows the system setting", async () => {
    await page.emulateMedia({ colorScheme: "dark" });
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const [r, g, b] = background.match(/\d+/g).map(Number);
    assert.ok(r + g + b < 120, `background ${background} is not dark`);
    await page.screenshot({ path: path.join(outDir, "dashboard-dark-phone.png"), fullPage: true });
  });

  await check("the page ran without script errors and fetched nothing from elsewhere", async () => {
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(external, []);
  });
  await context.close();

  await check("an upload tried out on the API page reads in the server's region", async () => {
    const bytes = fs.readFileSync(path.join(repo, "samples", "car_mh15bd8877.jpg"));
    const platesOf = (envelope) => envelope.results.map((result) => result.plate_text);
    const read = async (query) => platesOf(await (await fetch(local.url + "/api/anpr/binary?store=false" + query,
                                                              { method: "POST", body: bytes })).json());
    const put = await fetch(local.url + "/api/region", {
      method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ region: "korea" }) });
    assert.equal(put.status, 200);
    const inRegion = await read("");
    assert.notDeepEqual(inRegion, await read("&region=univ"), "the photo reads alike in both regions");

    const visitor = await browser.newContext();
    const p = await visitor.newPage();
    await p.goto(local.url + "/docs");
    const block = p.locator("#operations-Detection-anpr_file_api_anpr_post");
    await block.scrollIntoViewIfNeeded();
    await block.locator(".opblock-summary").click();
    await block.locator("button.try-out__btn").click();
    await block.locator("input[type=file]").setInputFiles(path.join(repo, "samples", "car_mh15bd8877.jpg"));
    await block.locator("button.execute").click();
    const body = block.locator(".live-responses-table .response-col_description .microlight").first();
    await body.waitFor({ timeout: 30000 });
    assert.deepEqual(platesOf(JSON.parse(await body.textContent())), inRegion);
    await visitor.close();
  });

  await check("both API pages show the document and fetch nothing from elsewhere", async () => {
    const visitor = await browser.newContext();
    const p = await visitor.newPage();
    // A request the page's policy blocks never leaves the browser; any other one to elsewhere counts,
    // answered or not (this machine may have no route out).
    const elsewhere = new Set();
    p.on("request", (request) => {
      if (!request.url().startsWith(local.url) && !request.url().startsWith("blob:")) elsewhere.add(request);
    });
    p.on("requestfailed", (request) => {
      if (/^csp$|BLOCKED_BY_CSP/i.test(request.failure()?.errorText ?? "")) elsewhere.delete(request);
    });
    await p.goto(local.url + "/docs");
    await p.locator("#operations-Detection-anpr_file_api_anpr_post").waitFor();
    await p.goto(local.url + "/redoc");
    await p.getByText("Anpr Batch").first().waitFor({ state: "attached", timeout: 30000 });
    await p.waitForLoadState("networkidle");
    assert.deepEqual([...elsewhere].map((request) => request.url()), []);
    await visitor.close();
  });

  await check("a region configured by another name is the one shown", async () => {
    const aliased = await startServer("alias", "127.0.0.1", { ANPR_REGION: "eup" });
    servers.push(aliased);
    const visitor = await browser.newContext();
    const p = await visitor.newPage();
    await p.goto(aliased.url + "/");
    await p.locator("#status", { hasText: "ready" }).waitFor();
    await p.waitForFunction(() => document.getElementById("region-select").value !== "");
    assert.equal(await p.locator("#region-select").inputValue(), "eup");
    await visitor.close();
    await stopServer(aliased);
  });

  const open = await startServer("open", "0.0.0.0");
  servers.push(open);

  const viewport = "width=device-width, initial-scale=1";
  await check("a 0.0.0.0 bind shows the sign-in hint", async () => {
    const visitor = await browser.newContext();
    const p = await visitor.newPage();
    await p.goto(open.url + "/");
    await p.getByText("tl-anpr server token").waitFor();
    assert.equal(await p.locator("#dashboard-app").count(), 0);
    assert.equal(await p.locator("html").getAttribute("lang"), "en");
    assert.equal(await p.locator("meta[name=viewport]").getAttribute("content"), viewport);
    await p.screenshot({ path: path.join(outDir, "sign-in-hint.png") });
    await visitor.close();
  });

  await check("a wrong sign-in link shows the failure line", async () => {
    const visitor = await browser.newContext();
    const p = await visitor.newPage();
    await p.goto(open.url + "/login#t=not-the-token");
    await p.getByRole("status").getByText("Sign-in failed. On the server run: tl-anpr server token").waitFor();
    assert.equal(await p.locator("html").getAttribute("lang"), "en");
    assert.equal(await p.locator("meta[name=viewport]").getAttribute("content"), viewport);
    assert.equal((await visitor.cookies()).length, 0);
    await visitor.close();
  });

  await check("the sign-in link lands on the dashboard with an HttpOnly, SameSite=Strict cookie", async () => {
    const visitor = await browser.newContext();
    const p = await visitor.newPage();
    await p.goto(`${open.url}/login#t=${open.token}`);
    await p.waitForURL(open.url + "/");
    await p.locator("#dashboard-app").waitFor();
    assert.equal(await p.evaluate(() => location.hash), "");
    const cookies = await visitor.cookies();
    assert.equal(cookies.length, 1);
    assert.equal(cookies[0].name, "tl_anpr_session");
    assert.equal(cookies[0].httpOnly, true);
    assert.equal(cookies[0].sameSite, "Strict");
    assert.ok(!(await p.evaluate(() => document.cookie)).includes("tl_anpr_session"));
    await p.locator("#status", { hasText: "ready" }).waitFor();
    // A change from the signed-in page works (the page sends X-TL-ANPR beside the cookie).
    await p.fill("#watch-plate", "AB12CDE");
    await p.click("#watchlist-form button[type=submit]");
    await p.locator("#watchlist-body .plate", { hasText: "AB12CDE" }).waitFor();
    await p.screenshot({ path: path.join(outDir, "signed-in.png"), fullPage: true });
    await visitor.close();
  });
} finally {
  await browser.close();
  for (const server of servers) await stopServer(server);
  fs.rmSync(scratch, { recursive: true, force: true });
}

console.log(results.join("\n"));
console.log(`screenshots: ${outDir}`);
process.exit(failed ? 1 : 0);
