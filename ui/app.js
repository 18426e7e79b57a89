// The page: a thin view of the engine's state record. It polls
// "GET /api/state", draws what it says and turns every click into one call of
// the local JSON API. The only state of its own is which screen is open and
// what the user is typing. Every text that comes from the portal, a device or
// the engine goes into the page as text, never as markup.
"use strict";

const POLL_MS = 1500;
const TICK_MS = 30000;
const MOVE_MS = 40;

const S = {
  state: null,
  view: "home",
  busy: false,
  lastError: "",
  historyRows: null,
  lastKey: "",
  drawnView: "",
  holding: false,
  noteDraft: "",
  emailDraft: null,
  lostFocus: "",
  started: false,
  viewer: null, // { key, node, img } of the screen viewer, kept across redraws
};

// ---- reading the state record defensively (missing members, nulls) ----

function str(v) {
  if (typeof v === "string") return v;
  if (typeof v === "number" && isFinite(v)) return String(v);
  return "";
}
function list(v) {
  return Array.isArray(v) ? v.filter((x) => x && typeof x === "object") : [];
}
function num(v) {
  return typeof v === "number" && isFinite(v) ? v : 0;
}
function obj(v) {
  return v && typeof v === "object" && !Array.isArray(v) ? v : null;
}

// ---- calls to the engine ----

async function call(method, path, body) {
  const opts = {
    method,
    headers: { "X-Vantrel": "1", "content-type": "application/json" },
    cache: "no-store",
  };
  if (body !== undefined) opts.body = JSON.stringify(body);
  const res = await fetch(path, opts);
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    data = null;
  }
  if (!res.ok) {
    const text = data && typeof data.error === "string" && data.error ? data.error : "";
    throw new Error(text || (res.status === 403 ? "no autorizado" : "Algo salió mal."));
  }
  return data;
}

function errText(e) {
  // A fetch that never reached the engine fails with the browser's own
  // (English) text; the user sees ours.
  return e instanceof Error && !(e instanceof TypeError) && e.message ? e.message : "Algo salió mal.";
}

async function action(path, body) {
  if (S.busy) return false;
  S.busy = true;
  S.lastError = "";
  draw(true);
  let ok = false;
  try {
    const st = await call("POST", path, body || {});
    if (obj(st)) S.state = st;
    ok = true;
  } catch (e) {
    S.lastError = errText(e);
  }
  S.busy = false;
  draw(true);
  return ok;
}

// Fire and forget: the mode preference and screen input.
function post(path, body, keepalive) {
  fetch(path, {
    method: "POST",
    headers: { "X-Vantrel": "1", "content-type": "application/json" },
    cache: "no-store",
    keepalive: !!keepalive,
    body: JSON.stringify(body),
  }).catch(() => {});
}

function applyFirst(st) {
  if (S.started) return;
  S.started = true;
  if (st.lastMode === "usb" || st.lastMode === "obd") S.view = st.lastMode;
}

async function poll() {
  try {
    const st = await call("GET", "/api/state");
    if (obj(st)) {
      S.state = st;
      applyFirst(st);
      draw(false);
    }
  } catch (e) {
    // The engine may be restarting or busy: keep the last drawing.
  }
  setTimeout(poll, POLL_MS);
}

async function start() {
  try {
    const st = await call("GET", "/api/state");
    if (obj(st)) {
      S.state = st;
      applyFirst(st);
      draw(false);
    }
  } catch (e) {
    // Drawn by the first poll that gets an answer.
  }
  setTimeout(poll, POLL_MS);
  setInterval(() => {
    if (S.state && S.state.loggedIn) draw(false);
  }, TICK_MS);
}

async function loadHistory() {
  S.historyRows = null;
  draw(true);
  try {
    const got = await call("GET", "/api/history");
    S.historyRows = got && Array.isArray(got.sessions) ? got.sessions : [];
  } catch (e) {
    S.historyRows = [];
    S.lastError = errText(e);
  }
  draw(true);
}

function go(view) {
  S.view = view;
  S.lastError = "";
  if (view === "history") {
    loadHistory();
    return;
  }
  draw(true);
}

// ---- building elements ----

// el("div", {className, ...props, "aria-x": v, on: {click}}, kids...): strings
// and numbers become text nodes; null, false and "" are skipped.
function el(tag, props, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "on") {
      for (const [ev, fn] of Object.entries(v)) e.addEventListener(ev, fn);
    } else if (k === "k") {
      e.dataset.k = v;
    } else if (k.startsWith("aria-") || k === "role" || k === "for") {
      e.setAttribute(k, v === true ? "true" : String(v));
    } else {
      e[k] = v;
    }
  }
  for (const c of kids.flat()) {
    if (c === null || c === undefined || c === false || c === "") continue;
    e.append(c instanceof Node ? c : String(c));
  }
  return e;
}

// Appends like el() does: null, false and "" are skipped, the rest is text
// or nodes.
function add(parent, ...kids) {
  for (const c of kids.flat()) {
    if (c === null || c === undefined || c === false || c === "") continue;
    parent.append(c instanceof Node ? c : String(c));
  }
  return parent;
}

function button(text, opts, fn) {
  const o = opts || {};
  return el(
    "button",
    {
      type: "button",
      className: o.className || "btn",
      disabled: !!o.disabled,
      k: o.k,
      "aria-label": o.label,
      on: { click: fn },
    },
    text
  );
}

function actionButton(text, path, body, opts) {
  const o = Object.assign({}, opts || {});
  o.disabled = o.disabled || S.busy;
  return button(o.busyText && S.busy ? o.busyText : text, o, () => action(path, body));
}

function errorBox(text) {
  return text ? el("div", { className: "box error", role: "alert" }, text) : null;
}
function infoBox(...kids) {
  return el("div", { className: "box info" }, ...kids);
}
function noteBox(...kids) {
  return el("div", { className: "box note" }, ...kids);
}
function step(title, text, warn) {
  return el(
    "div",
    { className: warn ? "step warn" : "step" },
    el("span", { className: "step-dot", "aria-hidden": "true" }),
    el("div", {}, el("strong", {}, title), text ? el("p", {}, text) : null)
  );
}

// The five line icons (constant content, currentColor strokes).
const ICONS = {
  usb: [
    "M12 3v14",
    "M9 6l3-3 3 3",
    "M12 17a2 2 0 1 0 0 4a2 2 0 1 0 0-4",
    "M12 13l-5-3V8",
    "M12 11l5-3V6.5",
    "M5.5 6.5h3v2h-3z",
    "M17 5a1.25 1.25 0 1 0 0 2.5a1.25 1.25 0 1 0 0-2.5",
  ],
  obd: ["M4 8h16l-2 9H6z", "M8 11h.01", "M12 11h.01", "M16 11h.01", "M9 14h.01", "M15 14h.01", "M9 8V5h6v3"],
  shop: ["M3 10l1.5-5h15L21 10", "M3 10a3 3 0 0 0 6 0a3 3 0 0 0 6 0a3 3 0 0 0 6 0", "M5 12v8h14v-8", "M10 20v-5h4v5"],
  tech: ["M12 4a4 4 0 1 0 0 8a4 4 0 1 0 0-8", "M4 21c0-4 3.6-7 8-7s8 3 8 7"],
  screen: ["M3 5h18v11H3z", "M8 20h8", "M12 16v4"],
};
function icon(name, cls) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("class", "icon" + (cls ? " " + cls : ""));
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  for (const d of ICONS[name] || []) {
    const p = document.createElementNS(ns, "path");
    p.setAttribute("d", d);
    add(svg, p);
  }
  return svg;
}
function modeIcon(mode, cls) {
  return icon(mode === "usb" ? "usb" : mode === "screen" ? "screen" : "obd", cls);
}

// ---- names and small texts ----

function modeName(mode) {
  if (mode === "usb") return "USB compartido";
  if (mode === "screen") return "Telvisto (pantalla)";
  return "OBD compartido";
}
function accent(mode) {
  if (mode === "usb") return "acc-usb";
  if (mode === "screen") return "acc-screen";
  return "acc-obd";
}

function initials(text) {
  const parts = str(text)
    .trim()
    .split(/[^A-Za-zÁÉÍÓÚÑáéíóúñÜü]+/)
    .filter((p) => p);
  let out = "";
  if (parts[0]) out += parts[0][0];
  if (parts[1]) out += parts[1][0];
  return out ? out.toUpperCase() : "?";
}

function since(ms) {
  const at = num(ms);
  if (!at) return "";
  const mins = Math.max(0, Math.round((Date.now() - at) / 60000));
  return mins < 1 ? "hace un momento" : "hace " + mins + " min";
}

function signal(rttMs) {
  const r = num(rttMs);
  if (r <= 0) return { name: "Midiendo…", bars: 0 };
  if (r < 80) return { name: "Buena", bars: 4 };
  if (r < 200) return { name: "Regular", bars: 3 };
  return { name: "Débil", bars: 1 };
}
// Seconds without an answered ping once a link has gone quiet (5 s or
// more), else 0: the link still counts as answering.
function silentFor(pingAgeMs) {
  const a = num(pingAgeMs);
  return a >= 5000 ? Math.floor(a / 1000) : 0;
}
function meter(rttMs, silent) {
  const s = silent ? { name: "sin respuesta", bars: 0 } : signal(rttMs);
  const m = el("div", { className: "meter" + (silent ? " off" : ""), role: "img", "aria-label": "Señal: " + s.name });
  for (let i = 1; i <= 4; i++) add(m, el("span", { className: "bar b" + i + (i <= s.bars ? " lit" : "") }));
  return m;
}

function volts(v) {
  const n = num(v);
  return n ? n.toFixed(1) + " V" : "";
}

// ---- drawing ----

function drawKey() {
  const st = S.state;
  // Only the gate box shows a relative time; its text is part of the key so
  // that the 30-second timer redraws when it changes.
  const gate = obj(st.conn) && obj(st.conn.gate);
  return JSON.stringify([st, S.view, S.busy, S.lastError, S.historyRows, gate ? since(gate.at) : ""]);
}

function draw(force) {
  if (!S.state) return;
  const key = drawKey();
  if (!force) {
    if (key === S.lastKey) return;
    if (!S.state.loggedIn && document.getElementById("password")) {
      // Somebody may be typing: the form stays as it is.
      S.lastKey = key;
      return;
    }
    if (document.activeElement && document.activeElement.id === "gate-note") return;
    if (S.holding) return;
  }
  S.lastKey = key;
  const root = document.getElementById("root");
  const oldMain = root.querySelector(".main");
  // The main area scrolls in the wide layout, the window in the narrow one.
  const scroll = oldMain ? oldMain.scrollTop : 0;
  const winScroll = window.scrollY;
  // The focus moves to the same control in the new drawing; a control that
  // was disabled while an action ran gets it back when the action is over.
  const act = document.activeElement;
  let focused = act && act.dataset && act.dataset.k ? act.dataset.k : "";
  if (!focused && (!act || act === document.body)) focused = S.lostFocus;
  S.lostFocus = "";
  const emailIn = document.getElementById("email");
  S.emailDraft = emailIn ? emailIn.value : null;

  let page;
  let focusFirst = null;
  const st = S.state;
  const sc = obj(st.screenConn);
  if (S.viewer && !(sc && active(sc) && S.viewer.key === str(sc.station) + "/" + str(sc.device))) dropViewer();
  root.className = "";
  if (!st.loggedIn) {
    const f = signInScreen();
    page = f.page;
    focusFirst = f.focus;
  } else if (st.pcRole !== "taller" && st.pcRole !== "tecnico") {
    page = roleScreen();
  } else {
    page = appLayout();
  }
  root.replaceChildren(page);
  const main = root.querySelector(".main");
  if (S.drawnView === S.view) {
    if (main) main.scrollTop = scroll;
    window.scrollTo(0, winScroll);
  }
  S.drawnView = S.view;
  if (focusFirst) {
    focusFirst.focus();
  } else if (focused) {
    const again = root.querySelector('[data-k="' + CSS.escape(focused) + '"]');
    if (again && !again.disabled) again.focus({ preventScroll: true });
    else if (again) S.lostFocus = focused;
  }
}

function brand() {
  return el(
    "div",
    { className: "brand" },
    el("span", { className: "logo", "aria-hidden": "true" }, "Vt"),
    el("span", { className: "brand-name" }, "Vantrel")
  );
}

function signInScreen() {
  const st = S.state;
  const prefilled = S.emailDraft !== null ? S.emailDraft : str(st.email);
  const email = el("input", {
    id: "email",
    type: "email",
    name: "email",
    autocomplete: "username",
    value: prefilled,
    k: "email",
  });
  const pass = el("input", {
    id: "password",
    type: "password",
    name: "password",
    autocomplete: "current-password",
    k: "password",
  });
  const form = el(
    "form",
    {
      className: "form",
      noValidate: true,
      on: {
        submit: (ev) => {
          ev.preventDefault();
          action("/api/login", { email: email.value, password: pass.value });
        },
      },
    },
    el("label", { for: "email" }, "Correo"),
    email,
    el("label", { for: "password" }, "Contraseña"),
    pass,
    el(
      "button",
      { type: "submit", className: "btn primary wide", disabled: S.busy, k: "login" },
      S.busy ? "Entrando…" : "Entrar"
    )
  );
  const page = el(
    "main",
    { className: "center" },
    el(
      "section",
      { className: "card signin" },
      brand(),
      el("h1", {}, "Entrar"),
      el("p", { className: "hint" }, "El mismo correo y contraseña del portal. Sin códigos."),
      st.notice ? infoBox(str(st.notice)) : null,
      errorBox(S.lastError),
      form,
      el("p", { className: "hint small" }, "La app recuerda tu sesión en esta computadora.")
    )
  );
  return { page, focus: S.busy ? null : prefilled ? pass : email };
}

function roleScreen() {
  const choice = (role, ic, title, text, foot) =>
    el(
      "button",
      {
        type: "button",
        className: "choice",
        disabled: S.busy,
        k: "role-" + role,
        on: { click: () => action("/api/role", { role }) },
      },
      el("span", { className: "choice-icon" }, icon(ic)),
      el("span", { className: "choice-title" }, title),
      el("span", { className: "choice-text" }, text),
      el("span", { className: "choice-foot" }, foot)
    );
  return el(
    "main",
    { className: "center" },
    el(
      "section",
      { className: "card wide" },
      brand(),
      el("h1", {}, "¿Qué es esta computadora?"),
      el("p", { className: "hint" }, "Lo eliges una vez. Lo puedes cambiar después en Ajustes."),
      errorBox(S.lastError),
      el(
        "div",
        { className: "grid2" },
        choice(
          "taller",
          "shop",
          "La del taller",
          "Aquí está el carro y el escáner o el aparato USB. Esta computadora comparte.",
          "Esta es la del taller →"
        ),
        choice(
          "tecnico",
          "tech",
          "La mía, de técnico",
          "Desde aquí me conecto al aparato de un taller y trabajo a distancia.",
          "Esta es la mía →"
        )
      )
    )
  );
}

function isShop() {
  return S.state.pcRole === "taller";
}

function sidebar() {
  const st = S.state;
  const me = obj(st.me) || {};
  const who = str(me.name) || str(me.email) || str(st.email);
  const requests = list(st.requests);
  const nav = el("div", { className: "nav" });
  const item = (view, text, ic, badge) =>
    el(
      "button",
      {
        type: "button",
        className: "nav-item" + (S.view === view ? " current" : ""),
        "aria-current": S.view === view ? "page" : null,
        k: "nav-" + view,
        on: {
          click: () => {
            if (view === "usb" || view === "obd") post("/api/mode", { mode: view });
            go(view);
          },
        },
      },
      ic ? modeIcon(ic) : el("span", { className: "nav-dot", "aria-hidden": "true" }),
      el("span", { className: "nav-text" }, text),
      badge
        ? el(
            "span",
            { className: "badge" },
            String(badge),
            el("span", { className: "sr-only" }, badge === 1 ? " solicitud" : " solicitudes")
          )
        : null
    );
  add(nav, 
    item("home", "Inicio", null, isShop() && requests.length ? requests.length : 0),
    item("usb", "USB compartido", "usb"),
    item("obd", "OBD compartido", "obd"),
    item("screen", "Telvisto", "screen"),
    item("history", "Historial"),
    item("settings", "Ajustes")
  );
  return el(
    "nav",
    { className: "side", "aria-label": "Menú" },
    brand(),
    el(
      "div",
      { className: "user" },
      el("span", { className: "avatar", "aria-hidden": "true" }, initials(who)),
      el(
        "div",
        { className: "user-text" },
        el("div", { className: "user-name" }, who),
        el("div", { className: "small muted" }, isShop() ? "Computadora del taller" : "Técnico")
      )
    ),
    nav,
    el("div", { className: "spacer" }),
    actionButton("Salir", "/api/logout", {}, { className: "btn ghost", k: "logout-side" }),
    el("div", { className: "version small muted" }, "Versión " + str(st.version))
  );
}

function appLayout() {
  const st = S.state;
  const main = el("main", { className: "main" });
  if (isShop()) {
    for (const r of list(st.requests)) add(main, requestBox(r));
  }
  if (st.notice) {
    add(main, 
      el(
        "div",
        { className: "box info notice" },
        el("span", {}, str(st.notice)),
        actionButton("Entendido", "/api/dismiss", {}, { className: "btn ghost", k: "dismiss-notice" })
      )
    );
  }
  add(main, viewContent());
  return el("div", { className: "app" }, sidebar(), main);
}

function requestBox(r) {
  const id = str(r.id);
  return el(
    "div",
    { className: "request " + accent(r.mode), role: "alert" },
    el(
      "div",
      { className: "request-text" },
      el("strong", {}, str(r.techName) + " quiere usar " + str(r.deviceName)),
      el("div", { className: "small muted" }, modeName(r.mode) + " · si aceptas, se conecta ahora")
    ),
    el(
      "div",
      { className: "controls" },
      actionButton("Aceptar", "/api/answer", { id, accept: true }, { className: "btn primary", k: "accept-" + id }),
      actionButton("Rechazar", "/api/answer", { id, accept: false }, { className: "btn ghost", k: "refuse-" + id })
    )
  );
}

function viewContent() {
  switch (S.view) {
    case "usb":
    case "obd":
    case "screen":
      return modeView(S.view);
    case "history":
      return historyView();
    case "settings":
      return settingsView();
    default:
      return homeView();
  }
}

const MODE_INFO = {
  usb: {
    text: "El aparato USB del taller aparece en la computadora del técnico como si estuviera conectado ahí.",
    points: [
      "Para herramientas de marca y programadores de llaves",
      "Funciona con el programa de cada aparato",
      "Necesita buen internet",
    ],
  },
  obd: {
    text: "El programa de fábrica del técnico usa el escáner J2534 del taller como si estuviera en su mesa.",
    points: [
      "Para software de fábrica J2534",
      "Manda menos datos y aguanta mejor una conexión mala",
      "Lee VIN, módulos y códigos al conectar",
    ],
  },
  screen: {
    text: "El técnico ve y controla toda la pantalla del taller; el taller acepta y ve un aviso todo el tiempo.",
    points: ["Cualquier programa", "El técnico mueve el ratón y escribe", "El taller corta cuando quiera"],
  },
};

function homeView() {
  const shop = isShop();
  const cards = el("div", { className: "grid3 modes" });
  for (const mode of ["usb", "obd", "screen"]) {
    const info = MODE_INFO[mode];
    add(cards, 
      el(
        "button",
        {
          type: "button",
          className: "choice mode-card " + accent(mode),
          k: "card-" + mode,
          on: {
            click: () => {
              post("/api/mode", { mode });
              go(mode);
            },
          },
        },
        el("span", { className: "choice-icon" }, modeIcon(mode)),
        el("span", { className: "choice-title" }, modeName(mode)),
        el("span", { className: "choice-text" }, info.text),
        el("span", { className: "points" }, info.points.map((p) => el("span", { className: "point" }, p))),
        el("span", { className: "choice-foot" }, "Elegir " + modeName(mode) + " →")
      )
    );
  }
  return el(
    "section",
    { className: "view" },
    el("h1", {}, shop ? "¿Qué quieres compartir hoy?" : "¿Cómo te quieres conectar?"),
    el(
      "p",
      { className: "lead" },
      shop
        ? "Elige el modo y prende Compartir en el aparato conectado al carro."
        : "Elige el mismo modo que prendió el taller."
    ),
    cards,
    el(
      "p",
      { className: "help" },
      "¿Cuál elijo? El software de fábrica (FDRS, Techline, wiTECH, Techstream, ODIS) va con ",
      el("strong", {}, "OBD compartido"),
      ". Un programa que solo acepta su propio aparato va con ",
      el("strong", {}, "USB compartido"),
      "."
    )
  );
}

function crumb(mode) {
  return el(
    "div",
    { className: "crumb" },
    el("span", { className: "pill " + accent(mode) }, modeIcon(mode, "small"), modeName(mode)),
    el("button", { type: "button", className: "link", k: "crumb-home", on: { click: () => go("home") } }, "Cambiar modo")
  );
}

function modeView(mode) {
  const sec = el("section", { className: "view " + accent(mode) }, crumb(mode));
  if (isShop()) shopList(sec, mode);
  else techList(sec, mode);
  return sec;
}

// ---- shop ----

function shopList(sec, mode) {
  const st = S.state;
  const usb = obj(st.usb) || {};
  add(sec, 
    el(
      "h1",
      {},
      mode === "usb"
        ? "Aparatos USB en esta computadora"
        : mode === "obd"
          ? "Escáneres J2534 en esta computadora"
          : "Compartir esta pantalla"
    ),
    el(
      "p",
      { className: "lead" },
      mode === "screen"
        ? "Prende Compartir y tu técnico podrá ver y controlar esta pantalla. Tú aceptas cada conexión y la puedes cortar cuando quieras."
        : "Prende Compartir en el que está conectado al carro. Solo tus técnicos lo ven, y tú aceptas cada conexión."
    ),
    errorBox(S.lastError),
    errorBox(str(st.stationErr)),
    errorBox(str(st.localErr))
  );
  if (mode === "usb" && !st.usbHere) {
    add(sec, noteBox("USB compartido funciona en la computadora con Windows."));
    return;
  }
  if (mode === "usb" && !usb.shareReady) {
    add(sec, 
      noteBox(
        el(
          "p",
          {},
          "Para compartir aparatos USB falta un componente gratuito (firmado por Microsoft). Se instala una sola vez; Windows te pedirá permiso."
        ),
        actionButton(
          "Instalar componente USB",
          "/api/usb/install",
          { side: "share" },
          { className: "btn primary", busyText: "Instalando…", k: "usb-install" }
        )
      )
    );
    return;
  }
  const devices = list(st.local).filter((d) => d.mode === mode);
  if (mode === "screen") {
    for (const d of devices.filter((d) => d.busy)) {
      add(sec, 
        el(
          "div",
          { className: "banner", role: "alert" },
          el("span", {}, "👁  " + str(d.user) + " está viendo y controlando esta pantalla ahora"),
          actionButton("Cortar ahora", "/api/kick", { id: str(d.id) }, { className: "btn bad", k: "cut-" + str(d.id) })
        )
      );
    }
  }
  const box = el("div", { className: "list" });
  if (!devices.length) {
    add(box, 
      el(
        "div",
        { className: "empty" },
        mode === "usb"
          ? "No veo aparatos USB. Conecta el aparato con su cable y espera unos segundos."
          : "No veo escáneres J2534. Conecta el escáner y revisa que su programa (driver) esté instalado."
      )
    );
  }
  for (const d of devices) {
    add(box, shopRow(d, mode));
    if (d.notice) add(box, el("div", { className: "row-notice", role: "alert" }, str(d.notice)));
  }
  add(sec, box);
  if (mode === "obd") {
    add(sec, 
      step(
        "Antes de que programen",
        "Llave en ON y un cargador de batería conectado. No apagues esta computadora mientras el técnico trabaja.",
        true
      )
    );
  } else if (mode === "screen") {
    add(sec, 
      step(
        "Tú mandas",
        "Verás un aviso todo el tiempo que te estén viendo, y puedes cortar con un botón. Nadie entra sin que aceptes."
      )
    );
  }
}

function shopRow(d, mode) {
  const id = str(d.id);
  const name = str(d.name);
  const right = el("div", { className: "controls" });
  if (d.busy) {
    let text = (mode === "screen" ? "Viéndola " : "En uso por ") + str(d.user);
    const quiet = silentFor(d.pingAgeMs);
    if (quiet) text += " · sin respuesta del técnico hace " + quiet + " s · reconectando…";
    else if (num(d.rttMs)) text += " · " + num(d.rttMs) + " ms";
    if (d.driver === true) text += " · con su programa de fábrica";
    add(right, 
      el("span", { className: "pill pill-live" }, text),
      actionButton("Desconectar", "/api/kick", { id }, { className: "btn ghost", k: "kick-" + id })
    );
  } else if (d.shared) {
    add(right, 
      el(
        "span",
        { className: "pill" },
        mode === "screen" ? "Compartida · esperando técnico" : "Compartido · esperando técnico"
      )
    );
  }
  add(right, 
    el(
      "button",
      {
        type: "button",
        className: "switch",
        role: "switch",
        "aria-checked": d.shared ? "true" : "false",
        "aria-label": "Compartir " + name,
        disabled: S.busy || !!d.busy,
        k: "share-" + id,
        on: { click: () => action("/api/share", { id, on: !d.shared }) },
      },
      el("span", { className: "knob", "aria-hidden": "true" })
    )
  );
  return el(
    "div",
    { className: "row" + (d.shared ? " on" : "") },
    el("span", { className: "row-icon" }, modeIcon(mode)),
    el("div", { className: "row-text" }, el("div", { className: "row-name" }, name), el("div", { className: "small muted" }, str(d.detail))),
    right
  );
}

// ---- technician ----

function active(c) {
  return !!c && (c.status === "waiting" || c.status === "connecting" || c.status === "connected");
}

function connFor(mode) {
  const st = S.state;
  if (mode === "screen") return obj(st.screenConn);
  const c = obj(st.conn);
  return c && c.mode === mode ? c : null;
}

function techList(sec, mode) {
  const st = S.state;
  const usb = obj(st.usb) || {};
  const conn = connFor(mode);
  add(sec, 
    el(
      "h1",
      {},
      mode === "usb" ? "Aparatos de tus talleres" : mode === "screen" ? "Pantallas de tus talleres" : "Escáneres de tus talleres"
    ),
    el("p", { className: "lead" }, "Aquí salen los que el taller prendió en Compartir. Toca Conectar y el taller acepta."),
    errorBox(S.lastError),
    errorBox(str(st.remoteErr))
  );
  if (mode === "usb" && !st.usbHere) {
    add(sec, noteBox("USB compartido funciona en la computadora con Windows."));
  } else if (mode === "usb" && !usb.connectReady) {
    add(sec, 
      noteBox(
        el(
          "p",
          {},
          "Para recibir aparatos USB falta un componente gratuito (firmado por Microsoft). Se instala una sola vez; Windows te pedirá permiso."
        ),
        actionButton(
          "Instalar componente USB",
          "/api/usb/install",
          { side: "connect" },
          { className: "btn primary", busyText: "Instalando…", k: "usb-install" }
        )
      )
    );
  }
  if (conn) add(sec, connBox(conn, mode));
  else if (mode === "screen") dropViewer();
  const devices = list(st.remote).filter((d) => d.mode === mode);
  const box = el("div", { className: "list" });
  if (!devices.length) {
    const what = mode === "usb" ? "aparatos USB" : mode === "screen" ? "su pantalla" : "escáneres";
    add(box, 
      el(
        "div",
        { className: "empty" },
        "Ningún taller está compartiendo " + what + " ahora. Pídele al taller que abra Vantrel y prenda Compartir."
      )
    );
  }
  const viewActive = active(conn);
  for (const d of devices) {
    const rowConn = d.mode === "screen" ? obj(st.screenConn) : obj(st.conn);
    const right = el("div", { className: "controls" });
    if (d.mine && active(rowConn)) {
      add(right, 
        el("span", { className: "pill pill-live" }, rowConn.status === "connected" ? "Conectado" : "Conectando…")
      );
    } else if (d.busy) {
      add(right, el("span", { className: "pill" }, "Lo está usando otro técnico"));
    } else {
      const station = str(d.station);
      const id = str(d.id);
      add(right, 
        actionButton(
          "Conectar",
          "/api/connect",
          { station, id },
          {
            className: "btn accent",
            disabled: viewActive || (mode === "usb" && !usb.connectReady),
            k: "connect-" + station + "/" + id,
          }
        )
      );
    }
    add(box, 
      el(
        "div",
        { className: "row" + (d.mine ? " on" : "") },
        el("span", { className: "row-icon" }, modeIcon(mode)),
        el(
          "div",
          { className: "row-text" },
          el("div", { className: "row-name" }, str(d.name)),
          el("div", { className: "small muted" }, str(d.stationName))
        ),
        right
      )
    );
  }
  add(sec, box);
}

function connBox(c, mode) {
  const out = el("div", { className: "conn" });
  const status = str(c.status);
  if (status === "waiting" || status === "connecting") {
    add(out, 
      el(
        "div",
        { className: "live" },
        meter(0),
        el(
          "div",
          { className: "live-text" },
          el("div", { className: "big" }, status === "waiting" ? "Esperando que el taller acepte…" : "Abriendo el túnel cifrado…"),
          el("div", { className: "small muted" }, str(c.deviceName) + " · " + str(c.stationName))
        ),
        actionButton("Cancelar", "/api/disconnect", { mode }, { className: "btn ghost", k: "cancel-" + mode })
      )
    );
    return out;
  }
  if (status !== "connected") {
    // "error", "ended" or anything unknown: the connection is over.
    if (mode === "screen") dropViewer();
    const text = str(c.error) || "La conexión terminó.";
    add(out, 
      el(
        "div",
        { className: "box " + (status === "error" ? "error" : "info") + " ended", role: status === "error" ? "alert" : null },
        el("span", {}, text),
        actionButton("Entendido", "/api/dismiss", {}, { className: "btn ghost", k: "dismiss-conn-" + mode })
      )
    );
    return out;
  }
  const sig = signal(c.rttMs);
  const quiet = silentFor(c.pingAgeMs);
  add(out, 
    el(
      "div",
      { className: "live " + (quiet ? "quiet" : "on") },
      meter(c.rttMs, quiet),
      el(
        "div",
        { className: "live-text" },
        el("div", { className: "big" }, "Conectado a " + str(c.deviceName)),
        quiet
          ? el(
              "div",
              { className: "small muted", role: "status" },
              str(c.stationName) + " · Sin respuesta del taller hace " + quiet + " s · reconectando…"
            )
          : el(
              "div",
              { className: "small muted" },
              str(c.stationName) + " · ",
              el("span", { className: "mono" }, num(c.rttMs) ? String(num(c.rttMs)) : "…"),
              " ms · conexión " + sig.name + " · cifrado de punta a punta"
            )
      ),
      actionButton("Desconectar", "/api/disconnect", { mode }, { className: "btn ghost", k: "disconnect-" + mode })
    )
  );
  if (mode === "usb") {
    if (c.usbErr) add(out, errorBox(str(c.usbErr)));
    else if (c.usbOn)
      add(out, 
        step(
          "Listo. El aparato ya aparece en esta computadora.",
          "Abre el programa del aparato. Lo va a ver como si estuviera conectado aquí con su cable."
        )
      );
    else add(out, step("Conectando el aparato USB…"));
  } else if (mode === "screen") {
    add(out, errorBox(str(c.screenErr)), viewer(c));
  } else {
    obdParts(out, c);
  }
  return out;
}

function obdParts(out, c) {
  const st = S.state;
  if (c.scanning === true) add(out, step("Leyendo el carro…", "VIN, módulos y códigos (solo lectura)."));
  const scan = obj(c.scan);
  if (scan) {
    if (scan.error) {
      add(out, errorBox(str(scan.error)));
    } else {
      const v = volts(c.volts) || volts(scan.volts) || "—";
      const fact = (label, value, cls) =>
        el("div", { className: "fact" + (cls ? " " + cls : "") }, el("div", { className: "fact-value mono" }, value), el("div", { className: "small muted" }, label));
      add(out, 
        el(
          "div",
          { className: "facts-row" },
          fact("VIN", str(scan.vin) || "—", "vin"),
          fact("módulos", String(list(scan.modules).length)),
          fact("códigos", String(list(scan.dtcs).length)),
          fact("batería", v)
        )
      );
      // The factory software took the scan tool in the middle of the scan:
      // what was read before is above.
      if (scan.interrupted === true)
        add(out, step("Escaneo interrumpido: el programa de fábrica tomó el escáner.", "Arriba está lo que se alcanzó a leer.", true));
    }
  }
  if (c.alert) add(out, errorBox(str(c.alert)));
  if (c.j2534Err) {
    add(out, errorBox(str(c.j2534Err)));
  } else if (st.j2534Ready === true) {
    if (num(c.drivers) > 0)
      add(out, 
        step("Tu programa de fábrica está usando el escáner del taller.", "Todo lo que pasa con el carro se graba en esta computadora.")
      );
    else
      add(out, 
        step("Abre tu programa de fábrica.", "En FDRS, Techline, wiTECH, Techstream u ODIS elige «Vantrel» como interfaz J2534.")
      );
  } else {
    add(out, 
      noteBox(
        el(
          "p",
          {},
          el("strong", {}, "Falta el escáner virtual en esta computadora. "),
          "Con él tu programa de fábrica usa el escáner del taller. Se instala una sola vez y Windows te pide permiso."
        ),
        actionButton("Activar escáner virtual", "/api/j2534/install", {}, {
          className: "btn primary",
          busyText: "Instalando…",
          k: "j2534-install",
        })
      )
    );
  }
  const gate = obj(c.gate);
  if (gate) add(out, gateBox(gate));
  const facts = obj(c.facts);
  if (facts && (str(facts.vin) || list(facts.modules).length)) add(out, factsBox(facts));
}

function gateBox(g) {
  const allowed = g.allowed === true;
  const box = el("div", { className: "gate " + (allowed ? "ok" : "bad") });
  const when = since(g.at);
  add(box, 
    el("div", { className: "gate-head" }, allowed ? "Se puede programar" : "No se programó"),
    el("div", { className: "small muted" }, "Antes de " + str(g.step) + (when ? " · " + when : ""))
  );
  const checks = el("div", { className: "checks" });
  for (const ch of list(g.checks)) {
    const ok = ch.ok === true;
    add(checks, 
      el(
        "div",
        { className: "check " + (ok ? "ok" : "bad") },
        el("span", { className: "mark", "aria-hidden": "true" }, ok ? "✓" : "!"),
        el("span", { className: "sr-only" }, ok ? "Bien: " : "Falla: "),
        el("strong", {}, str(ch.label)),
        el("span", { className: "mono" }, str(ch.value))
      )
    );
  }
  add(box, checks);
  if (g.reason) add(box, el("p", {}, str(g.reason)));
  if (g.note) {
    add(box, el("p", { className: "small" }, "Tu nota: " + str(g.note)));
  } else if (g.canOverride === true) {
    const area = el("textarea", {
      id: "gate-note",
      rows: 2,
      maxLength: 200,
      placeholder: "Por qué sigues (ej.: medí 12.6 V con el voltímetro)",
      value: S.noteDraft,
      k: "gate-note",
      on: {
        input: (ev) => {
          S.noteDraft = ev.target.value;
        },
      },
    });
    add(box, 
      el("label", { for: "gate-note" }, "Seguir con la batería baja, bajo tu responsabilidad"),
      area,
      button("Guardar nota y seguir", { className: "btn primary", disabled: S.busy, k: "gate-save" }, async () => {
        if (await action("/api/gate/note", { note: S.noteDraft })) {
          S.noteDraft = "";
          draw(true);
        }
      })
    );
  }
  return box;
}

function factsBox(f) {
  const rows = el("div", { className: "kv" });
  if (str(f.vin)) add(rows, el("div", {}, "VIN"), el("div", { className: "mono" }, str(f.vin)));
  for (const m of list(f.modules)) {
    const pieces = [];
    const codes = Array.isArray(m.codes) ? m.codes.map(str).filter((x) => x) : [];
    if (codes.length) pieces.push(codes.join(", "));
    for (const p of Array.isArray(m.parts) ? m.parts : []) if (str(p)) pieces.push(str(p));
    add(rows, el("div", {}, "Módulo " + str(m.address)), el("div", {}, pieces.length ? pieces.join(" · ") : "sin códigos"));
  }
  return el("div", { className: "box info facts" }, el("div", { className: "box-title" }, "Lo que se vio en esta sesión"), rows);
}

// ---- screen viewer ----

const VK = {
  Backspace: 8,
  Tab: 9,
  Enter: 13,
  NumpadEnter: 13,
  Shift: 16,
  ShiftLeft: 16,
  ShiftRight: 16,
  Control: 17,
  ControlLeft: 17,
  ControlRight: 17,
  Alt: 18,
  AltLeft: 18,
  AltRight: 18,
  Escape: 27,
  Space: 32,
  " ": 32,
  PageUp: 33,
  PageDown: 34,
  End: 35,
  Home: 36,
  ArrowLeft: 37,
  ArrowUp: 38,
  ArrowRight: 39,
  ArrowDown: 40,
  Insert: 45,
  Delete: 46,
  Meta: 91,
  MetaLeft: 91,
  MetaRight: 91,
  CapsLock: 20,
};
for (let i = 1; i <= 12; i++) VK["F" + i] = 111 + i;
for (let i = 0; i < 26; i++) VK["Key" + String.fromCharCode(65 + i)] = 65 + i;
for (let i = 0; i < 10; i++) VK["Digit" + i] = 48 + i;

function vkOf(ev) {
  if (ev.code && VK[ev.code]) return VK[ev.code];
  if (ev.key && VK[ev.key]) return VK[ev.key];
  if (ev.key && /^[a-zA-Z]$/.test(ev.key)) return ev.key.toUpperCase().charCodeAt(0);
  if (ev.key && /^[0-9]$/.test(ev.key)) return ev.key.charCodeAt(0);
  return 0;
}

function dropViewer() {
  if (!S.viewer) return;
  S.viewer.img.removeAttribute("src");
  S.viewer = null;
}

function viewer(c) {
  const key = str(c.station) + "/" + str(c.device);
  if (S.viewer && S.viewer.key === key) return S.viewer.node;
  dropViewer();
  const img = el("img", { alt: "Pantalla del taller", draggable: false, className: "screen-img" });
  img.src = "/api/screen/stream?t=" + Date.now();
  const stage = el(
    "div",
    { className: "stage", tabIndex: 0, role: "application", "aria-label": "Pantalla del taller: haz clic para controlar" },
    img,
    el("div", { className: "stage-hint", "aria-hidden": "true" }, "Haz clic para controlar · tu ratón y teclado van al taller")
  );
  const send = (o) => post("/api/screen/input", o, true);
  const pos = (ev) => {
    const r = img.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return null;
    const clamp = (v) => Math.min(1, Math.max(0, v));
    return { x: clamp((ev.clientX - r.left) / r.width), y: clamp((ev.clientY - r.top) / r.height) };
  };
  const buttonOf = (ev) => (ev.button === 2 ? 2 : ev.button === 1 ? 3 : 1);
  let lastMove = 0;
  img.addEventListener("mousemove", (ev) => {
    const now = Date.now();
    if (now - lastMove < MOVE_MS) return;
    const p = pos(ev);
    if (!p) return;
    lastMove = now;
    send({ kind: "move", x: p.x, y: p.y });
  });
  img.addEventListener("mousedown", (ev) => {
    ev.preventDefault();
    stage.focus({ preventScroll: true });
    const p = pos(ev);
    if (p) send({ kind: "down", x: p.x, y: p.y, button: buttonOf(ev) });
  });
  img.addEventListener("mouseup", (ev) => {
    const p = pos(ev);
    if (p) send({ kind: "up", x: p.x, y: p.y, button: buttonOf(ev) });
  });
  img.addEventListener(
    "wheel",
    (ev) => {
      ev.preventDefault();
      if (!ev.deltaY) return;
      const r = img.getBoundingClientRect();
      if (!(r.width > 0 && r.height > 0)) return;
      const p = pos(ev) || { x: 0.5, y: 0.5 };
      send({ kind: "scroll", x: p.x, y: p.y, scroll: ev.deltaY > 0 ? -1 : 1 });
    },
    { passive: false }
  );
  img.addEventListener("contextmenu", (ev) => ev.preventDefault());
  img.addEventListener("dragstart", (ev) => ev.preventDefault());
  stage.addEventListener("keydown", (ev) => {
    if ([...ev.key].length === 1 && !ev.ctrlKey && !ev.metaKey && !ev.altKey) {
      send({ kind: "text", text: ev.key });
    } else {
      const vk = vkOf(ev);
      if (!vk) return;
      send({ kind: "keydown", key: vk });
    }
    ev.preventDefault();
    ev.stopPropagation();
  });
  stage.addEventListener("keyup", (ev) => {
    const vk = vkOf(ev);
    if (!vk) return;
    send({ kind: "keyup", key: vk });
    ev.preventDefault();
    ev.stopPropagation();
  });
  S.viewer = { key, node: stage, img };
  return stage;
}

// ---- history and settings ----

function historyView() {
  const sec = el(
    "section",
    { className: "view" },
    el("h1", {}, "Historial"),
    el("p", { className: "lead" }, "Quién se conectó, a qué aparato, cuándo y cuánto duró."),
    errorBox(S.lastError)
  );
  const rows = S.historyRows;
  if (rows === null) {
    add(sec, el("p", { className: "muted" }, "Cargando…"));
    return sec;
  }
  const entries = list(rows);
  if (!entries.length) {
    add(sec, el("div", { className: "list" }, el("div", { className: "empty" }, "Todavía no hay conexiones.")));
    return sec;
  }
  const box = el("div", { className: "list" });
  for (const h of entries) {
    const mode = str(h.mode);
    const start = num(h.startedAt);
    const ended = typeof h.endedAt === "number" ? h.endedAt : null;
    const when = start
      ? new Date(start).toLocaleString("es", { dateStyle: "short", timeStyle: "short" })
      : "—";
    const dur = ended === null ? "en curso" : Math.max(1, Math.round((ended - start) / 60000)) + " min";
    let small = modeName(mode) + " · " + when + " · " + dur;
    if (str(h.vin)) small += " · VIN " + str(h.vin);
    add(box, 
      el(
        "div",
        { className: "row" },
        el("span", { className: "row-icon" }, icon(mode === "usb" ? "usb" : "obd")),
        el(
          "div",
          { className: "row-text" },
          el("div", { className: "row-name" }, (str(h.techName) || "Técnico") + " → " + (str(h.device) || modeName(mode))),
          el("div", { className: "small muted" }, small)
        )
      )
    );
  }
  add(sec, box);
  return sec;
}

function settingsView() {
  const st = S.state;
  const shop = isShop();
  const me = obj(st.me) || {};
  const row = (title, small, control) =>
    el(
      "div",
      { className: "row setting" },
      el("div", { className: "row-text" }, el("div", { className: "row-name" }, title), small ? el("div", { className: "small muted" }, small) : null),
      control ? el("div", { className: "controls" }, control) : null
    );
  const box = el(
    "div",
    { className: "list" },
    row(
      "Esta computadora es " + (shop ? "la del taller" : "la de técnico"),
      "Nombre que ven los técnicos: " + str(st.station),
      actionButton(shop ? "Cambiar a técnico" : "Cambiar a taller", "/api/role", { role: shop ? "tecnico" : "taller" }, {
        className: "btn ghost",
        k: "role-switch",
      })
    )
  );
  if (shop) {
    const on = st.autoAccept === true;
    add(box, 
      row(
        "Aceptar a mis técnicos sin preguntar",
        "Si está apagado, cada conexión espera a que alguien toque Aceptar aquí. Telvisto (ver tu pantalla) siempre pregunta, aunque esto esté prendido.",
        el(
          "button",
          {
            type: "button",
            className: "switch",
            role: "switch",
            "aria-checked": on ? "true" : "false",
            "aria-label": "Aceptar sin preguntar",
            disabled: S.busy,
            k: "auto-accept",
            on: { click: () => action("/api/prefs", { autoAccept: !on }) },
          },
          el("span", { className: "knob", "aria-hidden": "true" })
        )
      )
    );
  }
  add(box, 
    row("Cuenta", str(me.email) || str(st.email), actionButton("Salir", "/api/logout", {}, { className: "btn ghost", k: "logout" })),
    row("Versión " + str(st.version), "Vantrel se actualiza solo.")
  );
  return el("section", { className: "view" }, el("h1", {}, "Ajustes"), errorBox(S.lastError), box);
}

// ---- start ----

// A held pointer anywhere on the page holds redraws back, so that a click
// is never cancelled by the page being rebuilt under it.
for (const [type, on] of [
  ["pointerdown", true],
  ["pointerup", false],
  ["pointercancel", false],
]) {
  document.addEventListener(type, () => (S.holding = on), true);
}

start();
