// Crafted state records for the fake engine: every screen of both roles,
// and records that a broken or hostile engine might send.
"use strict";

const SHOP_KEY = "a".repeat(64);
const NOW = Date.now();

function base(role, extra) {
  return Object.assign(
    {
      version: "1.1.2",
      loggedIn: true,
      me: { email: role === "taller" ? "taller@demo.test" : "ana@demo.test", name: role === "taller" ? "Taller Norte" : "Ana Ruiz", role },
      email: role === "taller" ? "taller@demo.test" : "ana@demo.test",
      pcRole: role,
      lastMode: "",
      station: "TALLER-PC",
      autoAccept: false,
      usb: { shareReady: true, connectReady: true },
      usbHere: true,
      j2534Ready: true,
      local: [],
      requests: [],
      remote: [],
      conn: null,
      screenConn: null,
    },
    extra || {}
  );
}

const car = { id: "o-0123456789ab", name: "Carro de práctica", mode: "obd", detail: "Vantrel · simulado", shared: true, busy: false };
const vci = { id: "o-ba9876543210", name: "VCM II", mode: "obd", detail: "Ford · USB", shared: false, busy: false };
const screenDev = { id: "p-pantalla", name: "Esta pantalla", mode: "screen", detail: "1920 × 1080", shared: true, busy: false };
const usbDev = { id: "u-1-4", name: "Programador de llaves", mode: "usb", detail: "USB 1-4", shared: false, busy: false };

const scan = {
  vin: "1FTFW1E51NFA00001",
  volts: 12.6,
  modules: [
    { addr: "7E0", answer: "7E8", name: "PCM (powertrain)" },
    { addr: "726", answer: "72E", name: "BCM (body)" },
  ],
  dtcs: [
    { module: "7E0", code: "P0301", kind: "stored" },
    { module: "7E0", code: "P0301-00", status: 47, kind: "uds" },
  ],
};

function conn(mode, status, extra) {
  return Object.assign(
    {
      status,
      station: SHOP_KEY,
      stationName: "Taller Norte",
      device: mode === "screen" ? "p-pantalla" : mode === "usb" ? "u-1-4" : car.id,
      deviceName: mode === "screen" ? "Esta pantalla" : mode === "usb" ? "Programador de llaves" : car.name,
      mode,
      rttMs: status === "connected" ? 42 : 0,
      scanning: false,
      usbOn: false,
      drivers: 0,
      facts: {},
    },
    status === "connected" ? { since: NOW - 60000 } : {},
    extra || {}
  );
}

function remote(mode, extra) {
  const d = mode === "screen" ? screenDev : mode === "usb" ? usbDev : car;
  return Object.assign({ station: SHOP_KEY, stationName: "Taller Norte", id: d.id, name: d.name, mode, busy: false, mine: false }, extra || {});
}

const gateRefused = {
  at: NOW - 5000,
  step: "descargar un programa al módulo",
  allowed: false,
  checks: [
    { label: "Conexión rápida", ok: true, value: "42 ms (máx. 400)" },
    { label: "Conexión estable", ok: true, value: "sin cortes en el último minuto" },
    { label: "Batería", ok: false, value: "10.8 V (mín. 10.9)" },
  ],
  reason: "La batería está baja para programar. Conecta un cargador en el carro, o escribe una nota para seguir bajo tu responsabilidad.",
  canOverride: true,
};

const facts = {
  vin: "1FTFW1E51NFA00001",
  modules: [
    { address: "7E8", codes: ["P0171", "P0301"], parts: ["Número de parte: NL3A-12A650-AB"] },
    { address: "72E" },
  ],
};

// Every screen that the screenshots and the accessibility check go through:
// [name, state, view].
function screens() {
  const reqs = [
    { id: "r1", techName: "Ana Ruiz", deviceName: car.name, mode: "obd" },
    { id: "r2", techName: "Luis Peña", deviceName: "Esta pantalla", mode: "screen" },
  ];
  const busyCar = Object.assign({}, car, { busy: true, user: "Ana Ruiz", rttMs: 38, since: NOW - 120000, driver: true });
  return [
    ["signin", { version: "1.1.2", loggedIn: false, me: null, email: "", pcRole: "", local: [], requests: [], remote: [], conn: null, screenConn: null }, "home"],
    ["signin-notice", { version: "1.1.2", loggedIn: false, me: null, email: "ana@demo.test", pcRole: "", notice: "Tu sesión terminó. Entra otra vez.", local: [], requests: [], remote: [] }, "home"],
    ["role", base("", { pcRole: "" }), "home"],
    ["shop-home", base("taller", { requests: reqs, notice: "Vantrel se actualizó a la versión 1.1.2." }), "home"],
    ["shop-obd", base("taller", { local: [busyCar, Object.assign({}, vci, { notice: "El técnico pidió conectar el cargador: batería baja." })] }), "obd"],
    ["shop-obd-empty", base("taller", { stationErr: "No hay conexión con el portal: portal: HTTP 502" }), "obd"],
    ["shop-usb", base("taller", { local: [usbDev] }), "usb"],
    ["shop-usb-install", base("taller", { usb: { shareReady: false, connectReady: false } }), "usb"],
    ["shop-usb-nodriver", base("taller", { usbHere: false, usb: { shareReady: false, connectReady: false } }), "usb"],
    ["shop-screen", base("taller", { local: [Object.assign({}, screenDev, { busy: true, user: "Luis Peña", rttMs: 61 })] }), "screen"],
    ["shop-settings", base("taller", { autoAccept: true }), "settings"],
    ["tech-home", base("tecnico"), "home"],
    ["tech-obd-list", base("tecnico", { remote: [remote("obd"), remote("obd", { id: "o-222222222222", name: "VCM II", busy: true })] }), "obd"],
    ["tech-obd-waiting", base("tecnico", { remote: [remote("obd", { mine: true })], conn: conn("obd", "waiting") }), "obd"],
    [
      "tech-obd-connected",
      base("tecnico", {
        j2534Ready: false,
        remote: [remote("obd", { mine: true })],
        conn: conn("obd", "connected", { scan, volts: 12.4, gate: gateRefused, facts, alert: "La batería bajó a 10.5 V durante la programación. Se detuvo: conecta el cargador en el carro." }),
      }),
      "obd",
    ],
    [
      "tech-obd-driver",
      base("tecnico", {
        remote: [remote("obd", { mine: true })],
        conn: conn("obd", "connected", {
          rttMs: 250,
          drivers: 1,
          scan: { error: "El carro no respondió. Revisa que el escáner esté conectado y la llave en ON." },
          gate: Object.assign({}, gateRefused, { allowed: true, reason: undefined, canOverride: undefined, note: "medí 12.6 V con el voltímetro" }),
        }),
      }),
      "obd",
    ],
    [
      "tech-obd-scan-cut",
      base("tecnico", {
        remote: [remote("obd", { mine: true })],
        conn: conn("obd", "connected", { drivers: 1, scan: Object.assign({}, scan, { modules: scan.modules.slice(0, 1), dtcs: [], interrupted: true }) }),
      }),
      "obd",
    ],
    ["tech-obd-scanning", base("tecnico", { remote: [remote("obd", { mine: true })], conn: conn("obd", "connected", { rttMs: 150, scanning: true }) }), "obd"],
    ["tech-obd-quiet", base("tecnico", { remote: [remote("obd", { mine: true })], conn: conn("obd", "connected", { pingAgeMs: 12400 }) }), "obd"],
    ["shop-obd-quiet", base("taller", { local: [Object.assign({}, busyCar, { pingAgeMs: 12400 })] }), "obd"],
    ["tech-obd-ended", base("tecnico", { remote: [remote("obd")], conn: conn("obd", "ended", { error: "El taller terminó la conexión." }) }), "obd"],
    ["tech-obd-error", base("tecnico", { remote: [remote("obd")], conn: conn("obd", "error", { error: "El taller no aceptó la conexión." }) }), "obd"],
    ["tech-usb", base("tecnico", { remote: [remote("usb", { mine: true })], conn: conn("usb", "connected", { usbOn: true }) }), "usb"],
    ["tech-usb-install", base("tecnico", { usb: { shareReady: false, connectReady: false }, remote: [remote("usb")] }), "usb"],
    ["tech-screen", base("tecnico", { remote: [remote("screen", { mine: true })], screenConn: conn("screen", "connected", { screenOn: true }) }), "screen"],
    ["tech-screen-empty", base("tecnico", { remoteErr: "No hay conexión con el portal: portal: HTTP 500" }), "screen"],
    ["tech-history", base("tecnico"), "history"],
    ["tech-settings", base("tecnico"), "settings"],
  ];
}

const historyRows = {
  sessions: [
    { techName: "Ana Ruiz", mode: "obd", device: car.name, vin: "1FTFW1E51NFA00001", startedAt: NOW - 3600000, endedAt: NOW - 3000000 },
    { techName: "", mode: "usb", device: "", vin: "", startedAt: NOW - 600000, endedAt: null },
  ],
};

module.exports = { base, conn, remote, car, vci, screenDev, usbDev, scan, facts, gateRefused, screens, historyRows, SHOP_KEY };
