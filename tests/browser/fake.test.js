// The page against a tiny fake engine serving crafted state records: every
// screen of both roles (screenshots light, dark and narrow; accessibility),
// the keyboard, typing kept across polls, actions in flight, the screen
// viewer's input, and records a broken engine might send.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launch, newPage, noErrors, axe, shot, noOverflow, sane, fakeEngine } = require("./lib");
const S = require("./states");

let browser;
let fake;

before(async () => {
  browser = await launch();
  fake = await fakeEngine().start();
});
after(async () => {
  await browser.close();
  await fake.stop();
});

const NAV = { usb: "USB compartido", obd: "OBD compartido", screen: "Telvisto", history: "Historial", settings: "Ajustes" };

// Opens the page on `state` and goes to `view` through the sidebar.
async function open(page, state, view) {
  fake.state = state;
  fake.history = S.historyRows;
  await page.goto(fake.url);
  await page.locator("#root:not(.boot)").waitFor();
  if (view && view !== "home" && state.loggedIn && state.pcRole) {
    await page.getByRole("navigation").getByRole("button", { name: NAV[view], exact: true }).click();
    if (view === "history") await page.getByText("Cargando…").waitFor({ state: "detached" });
  }
}

test("every screen: screenshots light, dark and narrow, no serious accessibility violation", async () => {
  const page = await newPage(browser);
  for (const [name, state, view] of S.screens()) {
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      await page.setViewportSize({ width: 1200, height: 800 });
      await open(page, state, view);
      await shot(page, `fake-${name}-${scheme}`);
      await sane(page, name);
      await noOverflow(page, `${name} ${scheme}`);
      await axe(page, `${name} ${scheme}`);
      if (scheme === "light") {
        await page.setViewportSize({ width: 700, height: 800 });
        await shot(page, `fake-${name}-700`);
        await noOverflow(page, `${name} 700 px`);
      }
    }
  }
  noErrors(page);
  await page.context().close();
});

test("switches and buttons all have names; keyboard alone: Tab order, Space and Enter, visible focus", async () => {
  const page = await newPage(browser);
  const st = S.base("taller", {
    requests: [{ id: "r1", techName: "Ana Ruiz", deviceName: S.car.name, mode: "obd" }],
    local: [S.car, S.vci],
  });
  await open(page, st, "obd");
  const unnamed = await page.evaluate(() =>
    [...document.querySelectorAll("button, [role=switch], input, textarea")]
      .filter((e) => !(e.getAttribute("aria-label") || e.textContent.trim() || (e.labels && e.labels.length)))
      .map((e) => e.outerHTML)
  );
  assert.deepEqual(unnamed, []);

  // From the top of the page: the sidebar first, then the request box, then
  // the device list.
  await page.evaluate(() => {
    document.body.tabIndex = -1;
    document.body.focus();
  });
  const order = [];
  for (let i = 0; i < 14; i++) {
    await page.keyboard.press("Tab");
    order.push(await page.evaluate(() => {
      const e = document.activeElement;
      return e.getAttribute("aria-label") || e.textContent.trim();
    }));
  }
  assert.deepEqual(order.slice(0, 7), ["Inicio1 solicitud", "USB compartido", "OBD compartido", "Telvisto", "Historial", "Ajustes", "Salir"]);
  assert.deepEqual(order.slice(7, 12), ["Aceptar", "Rechazar", "Cambiar modo", "Compartir Carro de práctica", "Compartir VCM II"]);

  // Visible focus on the switch, then Space toggles it through the API.
  const sw = page.getByRole("switch", { name: "Compartir VCM II" });
  await sw.focus();
  const outline = await sw.evaluate((e) => getComputedStyle(e).outlineStyle + " " + getComputedStyle(e).outlineWidth);
  assert.match(outline, /^solid [1-9]/);
  fake.posts = [];
  await page.keyboard.press("Space");
  await page.waitForFunction(() => !document.querySelector("button:disabled"));
  assert.deepEqual(fake.postTo("/api/share").map((p) => p.body), [{ id: S.vci.id, on: true }]);
  // The redraw after the action keeps the focus where it was.
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Compartir VCM II");

  // Enter on "Aceptar".
  await page.getByRole("button", { name: "Aceptar" }).focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => !document.querySelector("button:disabled"));
  assert.deepEqual(fake.postTo("/api/answer").map((p) => p.body), [{ id: "r1", accept: true }]);
  for (const p of fake.posts) assert.equal(p.headers["x-vantrel"], "1");
  noErrors(page);
  await page.context().close();
});

test("an action in flight: buttons disabled, busy texts, a second click does nothing, errors shown", async () => {
  const page = await newPage(browser);
  await open(page, S.base("tecnico", { j2534Ready: false, conn: S.conn("obd", "connected", { scan: S.scan }), remote: [S.remote("obd", { mine: true })] }), "obd");
  fake.posts = [];
  const release = fake.hold();
  const install = page.getByRole("button", { name: "Activar escáner virtual" });
  await install.click();
  await page.getByRole("button", { name: "Instalando…" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Instalando…" }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Desconectar" }).isDisabled(), true);
  // A click that reaches a button while the call is in flight is ignored.
  await page.evaluate(() => {
    const b = [...document.querySelectorAll("button")].find((e) => e.textContent === "Desconectar");
    b.disabled = false;
    b.click();
  });
  fake.reply = (p) => (p === "/api/j2534/install" ? { status: 400, body: { error: "Windows no dio permiso." } } : null);
  release();
  await page.getByRole("alert").filter({ hasText: "Windows no dio permiso." }).waitFor();
  fake.reply = null;
  assert.deepEqual(fake.posts.map((p) => p.path), ["/api/j2534/install"]);
  // A refusal without a text, and a lost cookie.
  fake.reply = (p) => (p === "/api/disconnect" ? { status: 500, body: {} } : null);
  await page.getByRole("button", { name: "Desconectar" }).click();
  await page.getByText("Algo salió mal.").waitFor();
  fake.reply = (p) => (p === "/api/disconnect" ? { status: 403, body: "no" } : null);
  await page.getByRole("button", { name: "Desconectar" }).click();
  await page.getByText("no autorizado").waitFor();
  fake.reply = null;
  // Navigation clears the error.
  await page.getByRole("navigation").getByRole("button", { name: "Ajustes" }).click();
  assert.equal(await page.getByText("no autorizado").count(), 0);
  noErrors(page, [/status of (400|403|500)/]);
  await page.context().close();
});

test("a quick scan cut short by the factory software: what it read, and why it stopped", async () => {
  const page = await newPage(browser);
  const cutText = "Escaneo interrumpido: el programa de fábrica tomó el escáner.";
  const cut = Object.assign({}, S.scan, { modules: S.scan.modules.slice(0, 1), dtcs: [], interrupted: true });
  const connected = (scan) => S.base("tecnico", { remote: [S.remote("obd", { mine: true })], conn: S.conn("obd", "connected", { drivers: 1, scan }) });
  await open(page, connected(cut), "obd");
  await page.getByText(cutText).waitFor();
  const facts = await page.locator(".facts-row .fact").allInnerTexts();
  assert.deepEqual(facts.map((t) => t.replace(/\s+/g, " ").trim()), ["1FTFW1E51NFA00001 VIN", "1 módulos", "0 códigos", "12.6 V batería"]);
  // A whole scan says nothing of it; nor does one that never started (an
  // error the shop sent), which shows its own text.
  fake.state = connected(S.scan);
  await page.getByText(cutText).waitFor({ state: "detached" });
  await page.locator(".facts-row").waitFor();
  const notStarted = "No se leyó el carro: el programa de fábrica está usando el escáner.";
  fake.state = connected({ error: notStarted });
  await page.getByRole("alert").filter({ hasText: notStarted }).waitFor();
  assert.equal(await page.getByText(cutText).count(), 0);
  noErrors(page);
  await page.context().close();
});

test("typing is kept while polls bring changed states: password, e-mail and the gate note", async () => {
  const page = await newPage(browser);
  const out = { version: "1.1.2", loggedIn: false, me: null, email: "ana@demo.test", pcRole: "", local: [], requests: [], remote: [] };
  await open(page, out);
  // The e-mail is pre-filled, so the password field has the focus.
  assert.equal(await page.evaluate(() => document.activeElement.id), "password");
  await page.keyboard.type("secre");
  await page.locator("#email").evaluate((e) => (e.marked = true));
  for (let i = 0; i < 2; i++) {
    fake.state = Object.assign({}, out, { notice: "aviso " + i });
    await fake.nextPolls(1);
  }
  await fake.nextPolls(1);
  assert.equal(await page.locator("#password").inputValue(), "secre");
  assert.equal(await page.locator("#email").evaluate((e) => e.marked === true), true, "the form was rebuilt");

  // A refused sign-in keeps the typed e-mail; the focus goes back to the password.
  await page.locator("#email").fill("otra@demo.test");
  fake.reply = (p) => (p === "/api/login" ? { status: 400, body: { error: "Correo o contraseña incorrectos." } } : null);
  await page.keyboard.press("Enter");
  await page.getByRole("alert").filter({ hasText: "Correo o contraseña incorrectos." }).waitFor();
  fake.reply = null;
  assert.deepEqual(fake.postTo("/api/login").at(-1).body, { email: "otra@demo.test", password: "secre" });
  assert.equal(await page.locator("#email").inputValue(), "otra@demo.test");

  // The gate note: kept while focused, and kept in the draft across redraws.
  const st = S.base("tecnico", { remote: [S.remote("obd", { mine: true })], conn: S.conn("obd", "connected", { scan: S.scan, gate: S.gateRefused }) });
  await open(page, st, "obd");
  const note = page.getByLabel("Seguir con la batería baja, bajo tu responsabilidad");
  await note.click();
  await page.keyboard.type("medí 12.6 V");
  for (let i = 1; i <= 2; i++) {
    fake.state = JSON.parse(JSON.stringify(st));
    fake.state.conn.rttMs = 42 + i;
    await fake.nextPolls(1);
  }
  assert.equal(await note.inputValue(), "medí 12.6 V");
  await page.locator("h1").click();
  await page.getByText("43 ms").or(page.getByText("44")).first().waitFor();
  assert.equal(await note.inputValue(), "medí 12.6 V", "the draft survives a redraw");
  fake.posts = [];
  fake.reply = (p) => (p === "/api/gate/note" ? { status: 200, body: Object.assign({}, fake.state, { conn: Object.assign({}, fake.state.conn, { gate: Object.assign({}, S.gateRefused, { note: "medí 12.6 V" }) }) }) } : null);
  await page.getByRole("button", { name: "Guardar nota y seguir" }).click();
  await page.getByText("Tu nota: medí 12.6 V").waitFor();
  fake.reply = null;
  assert.deepEqual(fake.postTo("/api/gate/note").map((p) => p.body), [{ note: "medí 12.6 V" }]);
  noErrors(page, [/status of 400/]);
  await page.context().close();
});

test("a held pointer holds redraws back until it is released", async () => {
  const page = await newPage(browser);
  const st = S.base("taller", { local: [S.car] });
  await open(page, st, "obd");
  const box = await page.locator(".row").first().boundingBox();
  await page.mouse.move(box.x + 5, box.y + 5);
  await page.mouse.down();
  fake.state = S.base("taller", { local: [Object.assign({}, S.car, { name: "Renombrado" })] });
  await fake.nextPolls(2);
  assert.equal(await page.getByText("Renombrado").count(), 0);
  await page.mouse.up();
  await page.getByText("Renombrado").waitFor();
  noErrors(page);
  await page.context().close();
});

test("start: lastMode usb opens the USB view, screen opens home", async () => {
  const page = await newPage(browser);
  await open(page, S.base("tecnico", { lastMode: "usb" }));
  await page.getByRole("heading", { name: "Aparatos de tus talleres" }).waitFor();
  await open(page, S.base("tecnico", { lastMode: "screen" }));
  await page.getByRole("heading", { name: "¿Cómo te quieres conectar?" }).waitFor();
  // Home's mode card opens the view and stores the mode.
  fake.posts = [];
  await page.getByRole("button", { name: /Elegir Telvisto/ }).click();
  await page.getByRole("heading", { name: "Pantallas de tus talleres" }).waitFor();
  assert.deepEqual(fake.postTo("/api/mode").map((p) => p.body), [{ mode: "screen" }]);
  noErrors(page);
  await page.context().close();
});

test("the screen connection's own status marks its row, also without a device connection", async () => {
  const page = await newPage(browser);
  for (const [status, pill] of [
    ["connecting", "Conectando…"],
    ["waiting", "Conectando…"],
    ["connected", "Conectado"],
  ]) {
    await open(page, S.base("tecnico", { remote: [S.remote("screen", { mine: true })], screenConn: S.conn("screen", status) }), "screen");
    await page.locator(".row .pill", { hasText: pill }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Conectar", exact: true }).count(), 0);
  }
  noErrors(page);
  await page.context().close();
});

test("a link that stops answering: both pages say so from 5 s on, without a round-trip figure, the meter greyed", async () => {
  const page = await newPage(browser);
  const tech = (age) =>
    S.base("tecnico", { remote: [S.remote("obd", { mine: true })], conn: S.conn("obd", "connected", { rttMs: 42, pingAgeMs: age }) });
  await open(page, tech(4900), "obd");
  await page.getByText("ms · conexión Buena", { exact: false }).waitFor();
  assert.equal(await page.locator(".meter.off").count(), 0);
  await open(page, tech(12400), "obd");
  await page.getByText("Sin respuesta del taller hace 12 s · reconectando…", { exact: false }).waitFor();
  assert.equal(await page.getByText("ms · conexión", { exact: false }).count(), 0);
  assert.equal(await page.locator(".meter.off").count(), 1);

  const busy = (age) =>
    S.base("taller", { local: [Object.assign({}, S.car, { shared: true, busy: true, user: "Ana Ruiz", rttMs: 38, pingAgeMs: age })] });
  await open(page, busy(1000), "obd");
  await page.locator(".row .pill", { hasText: "En uso por Ana Ruiz · 38 ms" }).waitFor();
  await open(page, busy(12400), "obd");
  await page.locator(".row .pill", { hasText: "En uso por Ana Ruiz · sin respuesta del técnico hace 12 s · reconectando…" }).waitFor();
  assert.equal(await page.locator(".row .pill", { hasText: "38 ms" }).count(), 0);
  noErrors(page);
  await page.context().close();
});

test("texts from the engine are text: markup in names, very long names, 200 devices", async () => {
  const page = await newPage(browser);
  const evil = '<img src=x onerror="window.pwned=1"><b>Escáner</b>';
  const long = "X".repeat(600) + " " + "nombre muy largo ".repeat(30);
  const many = [];
  for (let i = 0; i < 200; i++) many.push({ id: "o-" + String(i).padStart(12, "0"), name: i === 0 ? evil : i === 1 ? long : "Escáner " + i, mode: "obd", detail: evil, shared: i % 2 === 0, busy: i === 3, user: evil });
  const st = S.base("taller", {
    me: { email: "x@y", name: evil, role: "taller" },
    notice: evil,
    stationErr: evil,
    requests: [{ id: "r", techName: evil, deviceName: long, mode: "obd" }],
    local: many,
  });
  await open(page, st, "obd");
  assert.equal(await page.locator(".row").count(), 200);
  assert.equal(await page.locator("#root img, #root b").count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await page.getByText(evil + " quiere usar").first().waitFor();
  await page.getByRole("switch", { name: "Compartir " + evil }).waitFor();
  for (const width of [1200, 700]) {
    await page.setViewportSize({ width, height: 800 });
    await noOverflow(page, `long names at ${width} px`);
  }
  await shot(page, "fake-bad-long-names-700");
  await axe(page, "200 devices");

  const techSt = S.base("tecnico", {
    remote: [S.remote("obd", { name: evil, stationName: long, mine: true })],
    conn: S.conn("obd", "connected", { deviceName: evil, stationName: long, scan: { vin: evil, modules: null, dtcs: null }, facts: { vin: evil, modules: [{ address: evil, codes: [evil], parts: [evil] }] }, gate: Object.assign({}, S.gateRefused, { step: evil, reason: evil, checks: [{ label: evil, ok: false, value: evil }] }) }),
  });
  await open(page, techSt, "obd");
  await page.getByText("Conectado a " + evil).waitFor();
  assert.equal(await page.locator("#root img, #root b:not(.x)").evaluateAll((l) => l.filter((e) => e.textContent.includes("Escáner") && e.tagName !== "STRONG").length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await noOverflow(page, "long technician names at 700 px");
  noErrors(page);
  await page.context().close();
});

test("state records with missing members and nulls draw without script errors", async () => {
  const page = await newPage(browser);
  const broken = [
    { loggedIn: false },
    { loggedIn: true },
    { loggedIn: true, pcRole: "taller" },
    { loggedIn: true, pcRole: "tecnico", me: null, local: null, requests: null, remote: null, usb: null },
    { loggedIn: true, pcRole: "taller", local: [null, 7, { mode: "obd" }, { mode: "obd", name: null, busy: true }], requests: [{}], usb: null },
    {
      loggedIn: true,
      pcRole: "tecnico",
      remote: [{ mode: "obd", mine: true }, {}],
      conn: { status: "connected", mode: "obd", scan: { modules: null, dtcs: null, vin: null }, facts: null, gate: { checks: null } },
      screenConn: { status: "connected" },
    },
    { loggedIn: true, pcRole: "tecnico", conn: { mode: "usb", status: "connected" }, screenConn: { status: "weird" } },
    { loggedIn: true, pcRole: "tecnico", conn: { status: "error" }, remote: [{ mode: "obd", mine: true }] },
  ];
  for (const st of broken) {
    for (const view of ["home", "usb", "obd", "screen", "history", "settings"]) {
      if (view !== "home" && !(st.loggedIn && st.pcRole)) continue;
      fake.history = { sessions: null };
      await open(page, st, view);
      assert.ok((await page.locator("#root").textContent()).length > 0);
      await sane(page, JSON.stringify(st) + " " + view);
    }
  }
  fake.history = { sessions: [{ startedAt: null }, {}, null] };
  await open(page, { loggedIn: true, pcRole: "taller" }, "history");
  noErrors(page);
  await page.context().close();
});

test("history: rows, empty, and a failed load", async () => {
  const page = await newPage(browser);
  await open(page, S.base("taller"), "history");
  await page.getByText("Ana Ruiz → Carro de práctica").waitFor();
  const small = await page.locator(".row .small").allTextContents();
  assert.match(small[0], /^OBD compartido · .+ · 10 min · VIN 1FTFW1E51NFA00001$/);
  assert.match(small[1], /^USB compartido · .+ · en curso$/);
  await page.getByText("Técnico → USB compartido").waitFor();
  fake.history = { sessions: [] };
  await page.getByRole("navigation").getByRole("button", { name: "Historial" }).click();
  await page.getByText("Todavía no hay conexiones.").waitFor();
  noErrors(page);
  await page.context().close();
});

test("screen viewer: one picture stream across redraws, mouse and keyboard mapped to input events", async () => {
  const page = await newPage(browser);
  const st = S.base("tecnico", { remote: [S.remote("screen", { mine: true })], screenConn: S.conn("screen", "connected", { screenOn: true }) });
  const streams = [];
  page.on("request", (r) => {
    if (r.url().includes("/api/screen/stream")) streams.push(r.url());
  });
  await open(page, st, "screen");
  const img = page.getByAltText("Pantalla del taller");
  await page.waitForFunction(() => document.querySelector(".screen-img").naturalWidth > 0);
  // Redraws with changed states keep the same picture stream.
  for (let i = 1; i <= 2; i++) {
    fake.state = JSON.parse(JSON.stringify(st));
    fake.state.screenConn.rttMs = 42 + i;
    await fake.nextPolls(1);
  }
  await page.getByText("44").waitFor();
  assert.equal(streams.length, 1);
  assert.match(streams[0], /\/api\/screen\/stream\?t=\d+$/);

  fake.posts = [];
  const box = await img.boundingBox();
  const at = (fx, fy) => [box.x + box.width * fx, box.y + box.height * fy];
  await page.mouse.move(...at(0.25, 0.5));
  await page.mouse.down({ button: "right" });
  await page.mouse.up({ button: "right" });
  await page.mouse.wheel(0, 120);
  await page.keyboard.type("a");
  await page.keyboard.press("Enter");
  await page.keyboard.press("F5");
  await fake.until(() => fake.postTo("/api/screen/input").filter((p) => p.body.kind !== "move").length >= 9);
  const got = fake.postTo("/api/screen/input").map((p) => p.body);
  const near = (v, want) => Math.abs(v - want) < 0.02;
  const move = got.find((e) => e.kind === "move");
  assert.ok(move && near(move.x, 0.25) && near(move.y, 0.5), JSON.stringify(got));
  const rest = got.filter((e) => e.kind !== "move").map((e) => Object.assign({}, e, e.x !== undefined ? { x: near(e.x, 0.25), y: near(e.y, 0.5) } : {}));
  assert.deepEqual(rest, [
    { kind: "down", x: true, y: true, button: 2 },
    { kind: "up", x: true, y: true, button: 2 },
    { kind: "scroll", x: true, y: true, scroll: -1 },
    { kind: "text", text: "a" },
    { kind: "keyup", key: 65 },
    { kind: "keydown", key: 13 },
    { kind: "keyup", key: 13 },
    { kind: "keydown", key: 116 },
    { kind: "keyup", key: 116 },
  ]);
  // The connection ends: the viewer goes, and a new one makes a new stream.
  fake.state = S.base("tecnico", { remote: [S.remote("screen")], screenConn: S.conn("screen", "ended") });
  await page.getByText("La conexión terminó.").waitFor();
  fake.state = st;
  await page.getByAltText("Pantalla del taller").waitFor();
  assert.equal(streams.length, 2);
  noErrors(page);
  await page.context().close();
});
