// Shared pieces of the browser tests: Debian's chromium through
// playwright-core, pages that collect script errors, axe-core injected into
// the page, screenshots, and a tiny fake engine that serves the real page
// files with crafted state records.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const assert = require("node:assert/strict");
const { chromium } = require("playwright-core");

const UI = path.resolve(__dirname, "../../ui");
const SHOTS = process.env.VANTREL_SHOTS || path.resolve(__dirname, "../../build/browser-shots");
const CSP =
  "default-src 'self'; img-src 'self' data:; style-src 'self'; connect-src 'self'; frame-ancestors 'none'; " +
  "base-uri 'none'; form-action 'none'";

async function launch() {
  const args = ["--disable-gpu", "--disable-dev-shm-usage"];
  if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({
    executablePath: process.env.VANTREL_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args,
  });
}

// Transitions are off (reduced motion), so that no screenshot catches one
// half-way. A page that keeps every console error and uncaught exception. Failed
// requests that a test provokes show up as "Failed to load resource" lines;
// `errors(page, allow)` leaves out the ones matching `allow`.
async function newPage(browser, opts) {
  const ctx = await browser.newContext(Object.assign({ viewport: { width: 1200, height: 800 }, locale: "es-MX", reducedMotion: "reduce" }, opts || {}));
  const page = await ctx.newPage();
  page.problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") page.problems.push("console: " + m.text());
  });
  page.on("pageerror", (e) => page.problems.push("script: " + e.message));
  return page;
}

function noErrors(page, allow) {
  const left = page.problems.filter((p) => !(allow && allow.some((re) => re.test(p))));
  assert.deepEqual(left, [], "script errors in the page");
}

const AXE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// Serious and critical violations only, as readable lines.
async function axe(page, what) {
  const has = await page.evaluate(() => typeof window.axe !== "undefined");
  // Evaluated through the debugging protocol, which the page's content
  // security policy does not govern (an injected <script> would be refused).
  if (!has) await page.evaluate(AXE);
  const res = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  const bad = res.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${what}: ${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  assert.deepEqual(bad, [], "accessibility violations");
}

// The main area scrolls inside the window, so the window is made as tall as
// its content for the picture, then given its size back.
async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const size = page.viewportSize();
  const tall = await page.evaluate(() => {
    const m = document.querySelector(".main");
    return m ? m.scrollHeight : document.documentElement.scrollHeight;
  });
  if (tall > size.height) await page.setViewportSize({ width: size.width, height: tall });
  await page.screenshot({ path: path.join(SHOTS, name + ".png"), fullPage: true });
  if (tall > size.height) await page.setViewportSize(size);
}

// Nothing sticks out sideways: no element is wider than the window.
async function noOverflow(page, what) {
  const over = await page.evaluate(() => {
    const w = document.documentElement.clientWidth;
    const out = [];
    for (const e of document.querySelectorAll("#root *")) {
      const r = e.getBoundingClientRect();
      if (r.width && (r.right > w + 1 || r.left < -1)) out.push(e.tagName + "." + e.className + " " + Math.round(r.right));
    }
    return { w, scroll: document.documentElement.scrollWidth, out: out.slice(0, 5) };
  });
  assert.ok(over.scroll <= over.w + 1 && over.out.length === 0, `${what}: wider than the window: ${JSON.stringify(over)}`);
}

// No value leaked into the page as "null", "undefined", "NaN" or an object.
async function sane(page, what) {
  const text = await page.locator("#root").innerText();
  assert.doesNotMatch(text, /null|undefined|NaN|\[object /, what);
}

// ---- the fake engine ----

function readUI(name) {
  return fs.readFileSync(path.join(UI, name));
}

// Serves the page files and answers the API from `fake.state`. Every POST
// is kept in `fake.posts`; `fake.hold()` keeps action answers back until
// the returned release function runs. `fake.reply(path, body)` may answer
// a POST itself: return {status, body} or nothing for the default (200 and
// the current state).
function fakeEngine() {
  const fake = {
    state: null,
    history: { sessions: [] },
    posts: [],
    polls: 0,
    waiters: [],
    held: null,
    reply: null,
    checks: [],
  };
  // Resolves once fn() holds, looked at after every request answered.
  fake.until = (fn) =>
    new Promise((resolve) => {
      if (fn()) return resolve();
      fake.checks.push({ fn, resolve });
    });
  const recheck = () => {
    fake.checks = fake.checks.filter((c) => (c.fn() ? (c.resolve(), false) : true));
  };
  fake.hold = () => {
    let release;
    fake.held = new Promise((r) => (release = r));
    return () => {
      fake.held = null;
      release();
    };
  };
  // Resolves once `n` more state polls have been answered.
  fake.nextPolls = (n) =>
    new Promise((resolve) => {
      const want = fake.polls + n;
      fake.waiters.push({ want, resolve });
    });
  fake.postTo = (p) => fake.posts.filter((x) => x.path === p);

  const server = http.createServer((req, res) => {
    res.on("finish", recheck);
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", async () => {
      const url = new URL(req.url, "http://x");
      const p = url.pathname;
      const send = (status, type, data, extra) => {
        res.writeHead(status, Object.assign({ "Content-Type": type, "Cache-Control": "no-store" }, extra || {}));
        res.end(data);
      };
      const json = (status, v) => send(status, "application/json; charset=utf-8", JSON.stringify(v) + "\n");
      if (p === "/api/screen/stream") {
        const svg =
          '<svg xmlns="http://www.w3.org/2000/svg" width="640" height="360"><rect width="640" height="360" fill="#335"/>' +
          '<text x="40" y="190" font-size="40" fill="#fff">escritorio del taller</text></svg>';
        return send(200, "image/svg+xml", svg);
      }
      if (p.startsWith("/api/")) {
        if (req.headers["x-vantrel"] !== "1") return json(403, { error: "no autorizado" });
        if (req.method === "GET" && p === "/api/state") {
          fake.polls++;
          json(200, fake.state);
          fake.waiters = fake.waiters.filter((w) => (fake.polls >= w.want ? (w.resolve(), false) : true));
          return;
        }
        if (req.method === "GET" && p === "/api/history") return json(200, fake.history);
        if (req.method !== "POST") return json(404, { error: "no existe" });
        let parsed = null;
        try {
          parsed = JSON.parse(body);
        } catch (e) {
          parsed = null;
        }
        fake.posts.push({ path: p, body: parsed, headers: req.headers });
        if (p === "/api/screen/input" || p === "/api/mode") return json(200, p === "/api/mode" ? fake.state : { ok: true });
        if (fake.held) await fake.held;
        const r = fake.reply && fake.reply(p, parsed);
        if (r) return json(r.status, r.body);
        return json(200, fake.state);
      }
      const files = { "/": ["index.html", "text/html; charset=utf-8"], "/app.js": ["app.js", "text/javascript; charset=utf-8"], "/app.css": ["app.css", "text/css; charset=utf-8"] };
      const f = files[p];
      if (!f) return send(404, "text/plain", "404 page not found\n");
      send(200, f[1], readUI(f[0]), {
        "Content-Security-Policy": CSP,
        "X-Content-Type-Options": "nosniff",
      });
    });
  });
  fake.start = () =>
    new Promise((resolve) =>
      server.listen(0, "127.0.0.1", () => {
        fake.url = `http://127.0.0.1:${server.address().port}/`;
        resolve(fake);
      })
    );
  fake.stop = () => new Promise((resolve) => server.close(() => resolve()));
  return fake;
}

module.exports = { launch, newPage, noErrors, axe, shot, noOverflow, sane, fakeEngine, SHOTS };
