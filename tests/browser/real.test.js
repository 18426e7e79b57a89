// The page of two real engines, clicked through as the shop user and the
// technician would: sign-in, role, sharing the practice car with automatic
// acceptance off, the request box, the connection and its quick scan, the
// shop cutting the link, history, a role change, and an engine that stops
// answering for a while. Started by browser.sh, which passes the engines'
// first page addresses and process ids.
"use strict";

const fs = require("node:fs");
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { launch, newPage, noErrors, axe, shot, sane } = require("./lib");

const env = process.env;
const WRONG = [/status of 400/];
let browser;
let shop;
let tech;
let car = "";

function password(email) {
  const line = fs
    .readFileSync(env.PASSWORDS, "utf8")
    .split("\n")
    .find((l) => l.startsWith(email + " "));
  return line.split(" ")[1];
}

// Screenshots light, dark and at 700 px, and the accessibility check in
// both schemes.
async function look(page, name) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await shot(page, `real-${name}-${scheme}`);
    await axe(page, `${name} ${scheme}`);
    await sane(page, name);
  }
  await page.emulateMedia({ colorScheme: "light" });
  const size = page.viewportSize();
  await page.setViewportSize({ width: 700, height: 800 });
  await shot(page, `real-${name}-700`);
  await page.setViewportSize(size);
}

function nav(page, name) {
  return page.getByRole("navigation").getByRole("button", { name, exact: true }).click();
}

async function signIn(page, url, email, roleButton) {
  await page.goto(url);
  await page.getByRole("heading", { name: "Entrar" }).waitFor();
  await page.getByLabel("Correo").fill(email);
  await page.getByLabel("Contraseña").fill(password(email));
  await page.getByRole("button", { name: "Entrar" }).click();
  await page.getByRole("heading", { name: "¿Qué es esta computadora?" }).waitFor();
  await page.getByRole("button", { name: new RegExp("^" + roleButton) }).click();
}

before(async () => {
  browser = await launch();
  shop = await newPage(browser);
  tech = await newPage(browser);
});
after(async () => {
  await browser.close();
});

test("sign-in: a wrong password shows the error box and keeps the form; the right one, then the role", async () => {
  await shop.goto(env.SHOP_URL);
  await shop.getByRole("heading", { name: "Entrar" }).waitFor();
  await shop.getByLabel("Correo").fill("taller@e2e.test");
  await shop.getByLabel("Contraseña").fill("no-es-esta");
  await shop.getByRole("button", { name: "Entrar" }).click();
  const box = shop.getByRole("alert");
  await box.waitFor();
  assert.ok((await box.textContent()).length > 0);
  assert.equal(await shop.getByLabel("Correo").inputValue(), "taller@e2e.test");
  await look(shop, "signin-error");

  // Polls do not rebuild the form while the user types.
  await shop.getByLabel("Contraseña").fill(password("taller@e2e.test"));
  for (let i = 0; i < 2; i++) await shop.waitForResponse((r) => r.url().endsWith("/api/state"));
  assert.equal(await shop.getByLabel("Contraseña").inputValue(), password("taller@e2e.test"));
  await shop.getByLabel("Contraseña").press("Enter");
  await shop.getByRole("heading", { name: "¿Qué es esta computadora?" }).waitFor();
  await look(shop, "role");
  await shop.getByRole("button", { name: /^La del taller/ }).click();
  await shop.getByRole("heading", { name: "¿Qué quieres compartir hoy?" }).waitFor();
  await shop.getByText("Computadora del taller").waitFor();
  await look(shop, "shop-home");

  await signIn(tech, env.TECH_URL, "tecnico@e2e.test", "La mía, de técnico");
  await tech.getByRole("heading", { name: "¿Cómo te quieres conectar?" }).waitFor();
  // The avatar's initials come from the name, markup and all.
  assert.equal(await tech.locator(".avatar").textContent(), "TB");
  await look(tech, "tech-home");
  noErrors(shop, WRONG);
  noErrors(tech);
});

test("the shop shares the practice car and keeps automatic acceptance off, with the keyboard", async () => {
  await nav(shop, "OBD compartido");
  const sw = shop.getByRole("switch", { name: /^Compartir / });
  await sw.waitFor();
  car = (await sw.getAttribute("aria-label")).replace(/^Compartir /, "");
  assert.equal(await sw.getAttribute("aria-checked"), "false");
  await sw.click();
  await shop.getByText("Compartido · esperando técnico").waitFor();
  assert.equal(await shop.getByRole("switch", { name: "Compartir " + car }).getAttribute("aria-checked"), "true");
  await look(shop, "shop-obd-shared");

  await nav(shop, "Ajustes");
  const auto = shop.getByRole("switch", { name: "Aceptar sin preguntar" });
  assert.equal(await auto.getAttribute("aria-checked"), "false");
  await auto.focus();
  await shop.keyboard.press("Space");
  await shop.locator('[role=switch][aria-checked="true"]').waitFor();
  // The focus stays on the switch across the redraw, so Space again.
  await shop.keyboard.press("Space");
  await shop.locator('[role=switch][aria-checked="false"]').waitFor();
  await look(shop, "shop-settings");
  await nav(shop, "OBD compartido");
  noErrors(shop, WRONG);
});

test("the technician connects, the shop accepts, quick scan, signal and the device in use", async () => {
  await nav(tech, "OBD compartido");
  const row = tech.locator(".row", { hasText: car });
  await row.waitFor();
  await row.getByRole("button", { name: "Conectar", exact: true }).click();
  await tech.getByText("Esperando que el taller acepte…").waitFor();
  await look(tech, "tech-waiting");

  const req = shop.getByRole("alert").filter({ hasText: "quiere usar" });
  await req.waitFor({ timeout: 30000 });
  assert.equal(await req.locator("strong").textContent(), `${env.TECH_NAME} quiere usar ${car}`);
  assert.equal(await req.locator("b").count(), 0);
  await shop.locator(".badge").waitFor();
  await look(shop, "shop-request");
  await req.getByRole("button", { name: "Aceptar" }).click();

  await tech.getByText("Conectado a " + car).waitFor({ timeout: 60000 });
  await tech.getByRole("img", { name: /^Señal: (Buena|Regular|Débil)$/ }).waitFor({ timeout: 20000 });
  await tech.locator(".fact-value", { hasText: "1FTFW1E51NFA00001" }).waitFor({ timeout: 90000 });
  const facts = await tech.locator(".fact").allInnerTexts();
  assert.deepEqual(
    facts.map((f) => f.replace(/\s+/g, " ").trim()),
    ["1FTFW1E51NFA00001 VIN", "9 módulos", "11 códigos", facts[3].replace(/\s+/g, " ").trim()]
  );
  assert.match(facts[3].replace(/\s+/g, " "), /^(\d+\.\d V|—) batería$/);
  await tech.locator(".row .pill", { hasText: "Conectado" }).waitFor();
  await look(tech, "tech-connected");

  const pill = shop.locator(".row .pill", { hasText: "En uso por " + env.TECH_NAME });
  await pill.waitFor({ timeout: 30000 });
  await look(shop, "shop-in-use");
  noErrors(shop, WRONG);
  noErrors(tech);
});

test("an engine that stops answering leaves the last drawing; the page recovers when it answers", async () => {
  const pid = Number(env.TECH_PID);
  process.kill(pid, "SIGSTOP");
  let resumed = false;
  try {
    // A poll goes out and hangs.
    const pending = await tech.waitForRequest((r) => r.url().endsWith("/api/state"));
    assert.equal(await tech.getByText("Conectado a " + car).count(), 1);
    const answered = tech.waitForResponse((r) => r.request() === pending, { timeout: 30000 });
    process.kill(pid, "SIGCONT");
    resumed = true;
    await answered;
  } finally {
    if (!resumed) process.kill(pid, "SIGCONT");
  }
  // Live again: the shop cuts the link and the page shows the end.
  await shop.locator(".row", { hasText: car }).getByRole("button", { name: "Desconectar" }).click();
  const end = tech.locator(".box", { hasText: "El taller terminó la conexión." });
  await end.waitFor({ timeout: 30000 });
  await look(tech, "tech-ended");
  await end.getByRole("button", { name: "Entendido" }).click();
  await tech.locator(".row", { hasText: car }).getByRole("button", { name: "Conectar", exact: true }).waitFor();
  await shop.getByText("Compartido · esperando técnico").waitFor({ timeout: 30000 });
  noErrors(shop, WRONG);
  noErrors(tech);
});

test("history lists the session; settings change the role and back", async () => {
  // The ends reach the portal in the background: load again until it lists one.
  const row = tech.locator(".row", { hasText: "→ " + car });
  for (let i = 0; i < 20 && !(await row.count()); i++) {
    await nav(tech, "Historial");
    await tech.getByText("Cargando…").waitFor({ state: "detached" });
  }
  await row.first().waitFor();
  assert.match(await row.first().innerText(), /VIN 1FTFW1E51NFA00001/);
  assert.ok((await row.first().innerText()).startsWith(env.TECH_NAME + " → " + car));
  await look(tech, "tech-history");

  await nav(tech, "Ajustes");
  await tech.getByText("Esta computadora es la de técnico").waitFor();
  await look(tech, "tech-settings");
  await tech.getByRole("button", { name: "Cambiar a taller" }).click();
  await tech.getByText("Esta computadora es la del taller").waitFor();
  await tech.getByText("Computadora del taller").waitFor();
  await tech.getByRole("button", { name: "Cambiar a técnico" }).click();
  await tech.getByText("Esta computadora es la de técnico").waitFor();

  await nav(shop, "Historial");
  await shop.locator(".row", { hasText: "→ " + car }).first().waitFor();
  await look(shop, "shop-history");
  noErrors(shop, WRONG);
  noErrors(tech);
});
