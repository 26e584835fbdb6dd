#!/usr/bin/env node
// Real-browser test of the panel's path to the agent: the system's Chromium (headless)
// loads a page from an allowed origin and from a second, unlisted origin, both on other
// loopback ports, and both treated by the browser as public sites, like the real panel.
//
// Usage: node run.js <path of orv-kasa-core>
// Needs playwright-core (npm ci in this folder, or NODE_PATH pointing at a node_modules
// that holds it), /usr/bin/chromium and the sqlite3 command.
"use strict";

const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const CHROMIUM = process.env.ORV_CHROMIUM || "/usr/bin/chromium";
const PASSWORD = "Gizli-Parola-2026";
const TEXT =
  "Müvekkil Ayşe Yılmaz (TC 10000000146) için IBAN TR330006100519786457841326, " +
  "e-posta ayse.yilmaz@example.com, tel 0532 123 45 67.";
const REAL_VALUES = ["10000000146", "TR330006100519786457841326", "ayse.yilmaz@example.com", "0532 123 45 67"];

const started = Date.now();
function step(text) {
  console.log(`[${((Date.now() - started) / 1000).toFixed(1)}s] ${text}`);
}

const cleanups = [];
async function cleanup() {
  while (cleanups.length) {
    try {
      await cleanups.pop()();
    } catch (e) {
      console.error("cleanup:", e.message);
    }
  }
}

// A whole run far longer than this means a hang; fail instead of waiting for CTest.
const watchdog = setTimeout(async () => {
  console.error("FAIL: the browser test took too long");
  await cleanup();
  process.exit(1);
}, 120_000);

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A static server for the page; every origin serves the same file.
function servePage(html) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      if (req.method === "GET" && req.url === "/") {
        res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
        res.end(html);
      } else {
        res.writeHead(404).end();
      }
    });
    server.listen(0, "127.0.0.1", () => {
      cleanups.push(() => new Promise((r) => server.close(r)));
      resolve(`http://127.0.0.1:${server.address().port}`);
    });
  });
}

// Plain HTTP from this process (no Origin header), as a non-browser program calls it.
function getJson(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { timeout: 5000 }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (body += d));
      res.on("end", () => {
        try {
          resolve({ status: res.statusCode, body: JSON.parse(body) });
        } catch (e) {
          reject(e);
        }
      });
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", reject);
  });
}

async function startAgent(binary, env) {
  const agent = spawn(binary, [], { env: { ...process.env, ...env }, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  agent.stderr.on("data", (d) => (stderr += d));
  let exited = null;
  agent.on("exit", (code, signal) => (exited = { code, signal }));
  cleanups.push(
    () =>
      new Promise((resolve) => {
        if (exited) return resolve();
        const hard = setTimeout(() => agent.kill("SIGKILL"), 5000);
        agent.on("exit", () => {
          clearTimeout(hard);
          resolve();
        });
        agent.kill("SIGTERM");
      }),
  );
  const url = `http://127.0.0.1:${env.ORV_AGENT_PORT}`;
  for (let i = 0; i < 500; i++) {
    if (exited) throw new Error(`the agent ended during start-up (${JSON.stringify(exited)}): ${stderr}`);
    try {
      const r = await getJson(`${url}/health`);
      if (r.status === 200) return url;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error("the agent did not answer GET /health in time");
}

// Everything that makes up the vault: its settings and its mappings, as stored.
function vaultRows(dbFile) {
  const query = (sql) => execFileSync("sqlite3", ["-readonly", "-json", dbFile, sql], { encoding: "utf8" }).trim();
  return {
    meta: query("SELECT k, v FROM vault_meta ORDER BY k"),
    mappings: query("SELECT * FROM mappings ORDER BY id"),
  };
}

// Records, per URL, what the browser exchanged with the network, including the answers
// that CORS then kept from the page and the preflights that the page never sees.
async function recordNetwork(context, page) {
  const cdp = await context.newCDPSession(page);
  const byId = new Map();
  const entry = (id) => {
    if (!byId.has(id)) byId.set(id, { preflight: false });
    return byId.get(id);
  };
  cdp.on("Network.requestWillBeSent", (e) => Object.assign(entry(e.requestId), { url: e.request.url, method: e.request.method }));
  cdp.on("Network.requestWillBeSentExtraInfo", (e) => {
    const names = Object.keys(e.headers).map((h) => h.toLowerCase());
    if (names.includes("access-control-request-method")) entry(e.requestId).preflight = true;
  });
  cdp.on("Network.responseReceivedExtraInfo", (e) =>
    Object.assign(entry(e.requestId), { status: e.statusCode, space: e.resourceIPAddressSpace }),
  );
  cdp.on("Network.responseReceived", (e) => {
    const x = entry(e.requestId);
    x.url = x.url || e.response.url;
    if (e.type === "Preflight") x.preflight = true;
  });
  cdp.on("Network.loadingFailed", (e) => (entry(e.requestId).failure = e.corsErrorStatus?.corsError || e.errorText));
  await cdp.send("Network.enable");
  return {
    // The exchanges for URLs that contain `marker`, preflights first.
    exchanges(marker) {
      return [...byId.values()]
        .filter((x) => x.url && x.url.includes(marker))
        .sort((a, b) => Number(b.preflight) - Number(a.preflight));
    },
  };
}

async function main() {
  const binary = process.argv[2];
  assert.ok(binary && fs.existsSync(binary), "usage: node run.js <path of orv-kasa-core>");
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing (scripts/deps installs chromium)`);

  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "orv-browser-"));
  cleanups.push(() => fs.rmSync(scratch, { recursive: true, force: true }));
  const html = fs.readFileSync(path.join(__dirname, "page.html"), "utf8");
  const panelOrigin = await servePage(html);
  const otherOrigin = await servePage(html);

  const dataDir = path.join(scratch, "data");
  const agentUrl = await startAgent(path.resolve(binary), {
    ORV_AGENT_PORT: String(await freePort()),
    ORV_AGENT_DATA: dataDir,
    ORV_AGENT_ORIGINS: `https://orvanta.example, ${panelOrigin}`,
    NER_MODEL_PATH: path.join(scratch, "no-model"), // patterns only: fast and fixed
  });
  const dbFile = path.join(dataDir, "yerel-kasa.db");
  step(`agent ${agentUrl}, panel ${panelOrigin}, other site ${otherOrigin}`);

  // Both page origins count as public sites, so every call to the agent crosses from a
  // public page to the loopback address as the real panel's do, under the browser's
  // local-network access rules.
  const spaceOverrides = [panelOrigin, otherOrigin].map((o) => `${new URL(o).host}=public`).join(",");
  const context = await chromium.launchPersistentContext(path.join(scratch, "profile"), {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60_000,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--ip-address-space-overrides=${spaceOverrides}`,
    ],
  });
  cleanups.push(() => context.close());
  step(`Chromium ${context.browser()?.version() ?? ""} started`);
  // The user's answer to the local-network prompt: yes, for both sites, so that the
  // agent's own origin policy is what stands between the other site and the vault.
  await context.grantPermissions(["local-network-access"], { origin: panelOrigin });
  await context.grantPermissions(["local-network-access"], { origin: otherOrigin });

  const panel = context.pages()[0] || (await context.newPage());
  const other = await context.newPage();
  for (const p of [panel, other]) p.on("pageerror", (e) => console.error("page error:", e.message));
  const otherNet = await recordNetwork(context, other);
  const panelNet = await recordNetwork(context, panel);

  // --- The other site against a new vault, then against the panel's vault ----------------
  const health = async () => (await getJson(`${agentUrl}/health`)).body;
  async function otherSiteChangesNothing(round) {
    const rowsBefore = vaultRows(dbFile);
    const healthBefore = await health();
    await other.goto(`${otherOrigin}/`);
    const results = await other.evaluate(([a, r]) => window.tryFromOtherSite(a, r), [agentUrl, round]);
    // A form submitted the old way, as a navigation of a hidden frame.
    await other.evaluate(
      ([a, r]) =>
        new Promise((resolve) => {
          const frame = document.createElement("iframe");
          frame.name = "sink";
          document.body.append(frame);
          frame.addEventListener("load", resolve, { once: true });
          const form = document.createElement("form");
          Object.assign(form, { method: "POST", target: "sink", enctype: "text/plain" });
          form.action = `${a}/backup/import?attempt=${r}-navigation`;
          const field = document.createElement("input");
          Object.assign(field, { type: "hidden", name: '{"blob": {}, "x": "', value: '"}' });
          form.append(field);
          document.body.append(form);
          form.submit();
          setTimeout(resolve, 5000);
        }),
      [agentUrl, round],
    );

    for (const [name, outcome] of Object.entries(results)) {
      assert.equal(outcome.read, false, `${round}: the other site read the answer of ${name}: ${JSON.stringify(outcome)}`);
      assert.match(outcome.error, /^TypeError/, `${round} ${name}`);
      // The exchanges that got an answer: a request that was never sent has none.
      const seen = otherNet.exchanges(`attempt=${round}-${name}`).filter((x) => x.status !== undefined);
      const summary = JSON.stringify(otherNet.exchanges(`attempt=${round}-${name}`));
      assert.ok(seen.length > 0 && seen.every((x) => x.space === "Loopback"), `${round} ${name}: ${summary}`);
      if (name.endsWith("-json")) {
        // Stopped at the preflight: the request itself was never sent.
        assert.equal(seen.length, 1, `${round} ${name}: ${summary}`);
        assert.equal(seen[0].preflight, true, `${round} ${name}: ${summary}`);
        assert.equal(seen[0].status, 403, `${round} ${name}: ${summary}`);
      } else {
        // Sent (no preflight for these), answered by the agent, withheld by the browser.
        assert.equal(seen.length, 1, `${round} ${name}: ${summary}`);
        assert.equal(seen[0].preflight, false, `${round} ${name}: ${summary}`);
        const expected =
          name === "health" ? 200 : name.startsWith("import-") || !healthBefore.configured ? 415 : undefined;
        if (expected) assert.equal(seen[0].status, expected, `${round} ${name}: ${summary}`);
        else assert.ok(seen[0].status >= 400 && seen[0].status < 500, `${round} ${name}: ${summary}`);
      }
    }
    const nav = otherNet.exchanges(`attempt=${round}-navigation`).filter((x) => x.status !== undefined);
    assert.ok(nav.length === 1 && nav[0].status === 415, `${round} navigation: ${JSON.stringify(nav)}`);

    assert.deepEqual(vaultRows(dbFile), rowsBefore, `${round}: the vault's rows changed`);
    const healthAfter = await health();
    assert.equal(healthAfter.configured, healthBefore.configured);
    assert.equal(healthAfter.unlocked, healthBefore.unlocked);
    step(`other site, ${round}: ${Object.keys(results).length + 1} attempts, none readable, vault unchanged`);
  }

  await otherSiteChangesNothing("new-vault");
  assert.deepEqual(vaultRows(dbFile), { meta: "", mappings: "" });
  assert.equal((await health()).configured, false);

  // --- The panel ----------------------------------------------------------------------
  await panel.goto(`${panelOrigin}/`);
  const flow = await panel.evaluate(([a, p, t]) => window.runPanel(a, p, t, "avukat-1"), [agentUrl, PASSWORD, TEXT]);
  const shown = {};
  for (const id of ["health", "recovery", "masked", "count", "unmasked", "error"]) {
    shown[id] = await panel.locator(`#${id}`).textContent();
  }
  // The recovery code stays out of the log; its shape is enough here.
  step(`panel showed: ${JSON.stringify({ ...shown, recovery: shown.recovery.replace(/[A-Z0-9]/g, "x") })}`);
  assert.equal(shown.error, "");
  assert.equal(shown.health, "configured=false unlocked=false");
  assert.notEqual(shown.recovery, "");
  assert.equal(shown.count, "4");
  for (const token of ["[TCKN_1]", "[IBAN_1]", "[EPOSTA_1]", "[TEL_1]"]) assert.ok(shown.masked.includes(token), token);
  for (const value of REAL_VALUES) assert.ok(!shown.masked.includes(value), value);
  assert.equal(shown.unmasked, TEXT);
  assert.deepEqual(flow.missing, []);
  // Every call went to the agent on the loopback address, none was refused by CORS.
  assert.ok(panelNet.exchanges(panelOrigin).some((x) => x.space === "Public"), "the panel was not a public page");
  const calls = panelNet.exchanges(agentUrl);
  assert.ok(calls.some((x) => x.preflight && x.status === 204), JSON.stringify(calls));
  assert.ok(calls.every((x) => x.space === "Loopback" && !x.failure), JSON.stringify(calls));
  const afterPanel = await health();
  assert.equal(afterPanel.configured, true);
  assert.equal(afterPanel.unlocked, true);
  assert.equal(JSON.parse(vaultRows(dbFile).mappings).length, 4);

  await otherSiteChangesNothing("panel-vault");
  step("PASS");
}

main()
  .then(async () => {
    clearTimeout(watchdog);
    await cleanup();
  })
  .catch(async (e) => {
    clearTimeout(watchdog);
    console.error("FAIL:", e && e.stack ? e.stack : e);
    await cleanup();
    process.exit(1);
  });
