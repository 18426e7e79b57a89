// A first, minimal page: sign in, choose the role, sign out, and see the
// state record. Every text from the engine goes in as text, never markup.
"use strict";

let state = null;
let busy = false;
let lastError = "";

async function call(method, path, body) {
  const opts = { method, headers: { "X-Vantrel": "1", "content-type": "application/json" }, cache: "no-store" };
  if (body !== undefined) opts.body = JSON.stringify(body);
  const res = await fetch(path, opts);
  let data = null;
  try { data = await res.json(); } catch (e) { data = null; }
  if (!res.ok) throw new Error((data && data.error) || "Algo salió mal.");
  return data;
}

function el(tag, props, ...kids) {
  const e = document.createElement(tag);
  Object.assign(e, props || {});
  for (const k of kids) e.append(k);
  return e;
}

async function action(path, body) {
  if (busy) return;
  busy = true;
  lastError = "";
  draw();
  try {
    state = await call("POST", path, body || {});
  } catch (e) {
    lastError = e.message;
  }
  busy = false;
  draw();
}

function errorBox() {
  return lastError ? el("div", { className: "error", textContent: lastError }) : "";
}

function signIn() {
  const email = el("input", { type: "email", autocomplete: "username", value: state.email || "" });
  const pass = el("input", { type: "password", autocomplete: "current-password" });
  const form = el("form", {},
    el("label", { textContent: "Correo" }), email,
    el("label", { textContent: "Contraseña" }), pass,
    el("button", { type: "submit", disabled: busy, textContent: busy ? "Entrando…" : "Entrar" }));
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    action("/api/login", { email: email.value, password: pass.value });
  });
  setTimeout(() => (state.email ? pass : email).focus(), 0);
  return el("div", { className: "card" },
    el("h1", { textContent: "Entrar" }),
    el("p", { className: "hint", textContent: "El mismo correo y contraseña del portal. Sin códigos." }),
    state.notice ? el("div", { className: "info", textContent: state.notice }) : "",
    errorBox(), form,
    el("p", { className: "hint", textContent: "La app recuerda tu sesión en esta computadora." }));
}

function roleButton(text, role) {
  const b = el("button", { disabled: busy, textContent: text });
  b.addEventListener("click", () => action("/api/role", { role }));
  return b;
}

function home() {
  const me = state.me || {};
  const out = el("button", { disabled: busy, textContent: "Salir" });
  out.addEventListener("click", () => action("/api/logout"));
  const card = el("div", { className: "card" },
    el("h1", { textContent: me.name || me.email || state.email }),
    el("p", { className: "hint", textContent: state.pcRole === "taller" ? "Computadora del taller" :
      state.pcRole === "tecnico" ? "Técnico" : "¿Qué es esta computadora?" }),
    errorBox());
  if (!state.pcRole) {
    card.append(roleButton("La del taller", "taller"), roleButton("La mía, de técnico", "tecnico"));
  } else {
    card.append(roleButton(state.pcRole === "taller" ? "Cambiar a técnico" : "Cambiar a taller",
      state.pcRole === "taller" ? "tecnico" : "taller"));
  }
  card.append(out);
  return el("div", {}, card,
    el("pre", { textContent: JSON.stringify(state, null, 2) }),
    el("p", { className: "hint", textContent: "Versión " + state.version }));
}

let lastKey = "";
function draw() {
  if (!state) return;
  const key = JSON.stringify([state, busy, lastError]);
  // Keep a half-typed password when a poll brings nothing new to show.
  if (key === lastKey) return;
  if (!state.loggedIn && document.querySelector("input[type=password]") && !busy && !lastError &&
      lastKey && JSON.parse(lastKey)[0].loggedIn === false) {
    lastKey = key;
    return;
  }
  lastKey = key;
  const root = document.getElementById("root");
  root.replaceChildren(state.loggedIn ? home() : signIn());
}

async function poll() {
  try {
    state = await call("GET", "/api/state");
    draw();
  } catch (e) {
    // The engine may be restarting; the next poll tries again.
  }
  setTimeout(poll, 1500);
}

poll();
