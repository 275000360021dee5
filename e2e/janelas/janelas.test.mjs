// The real windows on Linux: `voq-pelumo janela` and `voq-pelumo faixa` as WebKitGTK windows on a
// private Xvfb desktop with openbox, talking to 127.0.0.1:7820 inside a network namespace of the
// test's own (run through e2e/janelas/rodar, as root), with /opt on a private tmpfs so that
// "installed" can be made and unmade. Every screen is screenshotted into e2e/artefatos/ (janelas-*).
//
// What is checked from outside the page, as a person would see it: window geometry and hints read
// back from X, colours of the screenshot where the screens differ, process exits, and what reached
// the agent and the rendezvous stub.

import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const aqui = path.dirname(fileURLToPath(import.meta.url));
const raiz = path.resolve(aqui, "..", "..");
const artefatos = path.resolve(aqui, "..", "artefatos");
const INSTALADO = "/opt/voq-pelumo/voq-pelumo";
const LISTA = JSON.stringify({
  v: 1,
  conta: "c1",
  ap: [{ id: "a1", nome: "Celular da Ana", cred: "k1", pub: "p1", alg: -7 }],
});

const binario = process.env.VOQ_PELUMO;
const dormir = (ms) => new Promise((r) => setTimeout(r, ms));

// Skipped unless run inside the namespace the wrapper makes (port 7820 and /opt are ours there).
const pronto = binario && process.env.VOQ_JANELAS_NS === "1";

// The screen as it was when a wait failed, for the person reading the failure.
let aoFalhar = null;

async function esperar(cond, ms, oque) {
  const fim = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > fim) {
      if (aoFalhar) aoFalhar(oque);
      assert.fail("tempo esgotado esperando: " + oque);
    }
    await dormir(50);
  }
}

let tela; // the X display, ":N"
const procs = [];

function x(cmd, args) {
  return execFileSync(cmd, args, { env: { ...process.env, DISPLAY: tela }, stdio: ["ignore", "pipe", "pipe"], timeout: 10000 })
    .toString();
}

// A stand-in for pkexec first on the windows' PATH: it records what the install request asked to
// run elevated and answers as a declined prompt (126), so no installation ever runs here.
const bin = path.join(process.env.VOQ_RUN || os.tmpdir(), "bin");
const pedidos = path.join(process.env.VOQ_RUN || os.tmpdir(), "pkexec.txt");

function ambiente() {
  return {
    PATH: bin + ":" + process.env.PATH,
    HOME: process.env.VOQ_CASA,
    DISPLAY: tela,
    XDG_RUNTIME_DIR: process.env.VOQ_RUN,
    XDG_CACHE_HOME: path.join(process.env.VOQ_CASA, ".cache"),
    // Xvfb has no GPU: the view paints in software.
    WEBKIT_DISABLE_COMPOSITING_MODE: "1",
    LIBGL_ALWAYS_SOFTWARE: "1",
  };
}

// A window process; `fim` resolves with its exit code.
function janela(palavra, exe = binario) {
  const p = spawn(exe, [palavra], { env: ambiente(), stdio: ["ignore", "ignore", "pipe"] });
  let saida = "";
  p.stderr.on("data", (c) => (saida += c));
  p.fim = new Promise((r) => p.on("exit", (c) => r(c)));
  p.saida = () => saida;
  procs.push(p);
  return p;
}

async function encerrar(p) {
  if (p.exitCode === null && p.signalCode === null) p.kill("SIGTERM");
  await p.fim;
}

// Top-level client windows titled exactly `titulo`.
function acharJanelas(titulo) {
  try {
    const ids = x("xdotool", ["search", "--onlyvisible", "--name", `^${titulo}$`]).trim().split("\n").filter(Boolean);
    return ids.length ? ids : null;
  } catch (_) {
    return null;
  }
}

function geometria(id) {
  const s = x("xwininfo", ["-id", id]);
  const n = (r) => Number(s.match(r)[1]);
  return {
    x: n(/Absolute upper-left X:\s+(-?\d+)/),
    y: n(/Absolute upper-left Y:\s+(-?\d+)/),
    l: n(/Width:\s+(\d+)/),
    a: n(/Height:\s+(\d+)/),
    visivel: /Map State: IsViewable/.test(s),
  };
}

function propriedade(id, nome) {
  try {
    return x("xprop", ["-id", id, nome]);
  } catch (_) {
    return "";
  }
}

const ativa = () => {
  const m = x("xprop", ["-root", "_NET_ACTIVE_WINDOW"]).match(/0x[0-9a-f]+/);
  return m ? parseInt(m[0], 16) : 0;
};

// The screen's pixels in a rectangle, as RGB bytes, and a PNG of the same area for a person.
function captura(r) {
  return execFileSync("ffmpeg", [
    "-loglevel", "error", "-f", "x11grab", "-video_size", `${r.l}x${r.a}`, "-i", `${tela}+${r.x},${r.y}`,
    "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-",
  ], { maxBuffer: 64 << 20 });
}

function foto(nome, r) {
  fs.mkdirSync(artefatos, { recursive: true });
  execFileSync("ffmpeg", [
    "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", `${r.l}x${r.a}`, "-i", `${tela}+${r.x},${r.y}`,
    "-frames:v", "1", path.join(artefatos, `janelas-${nome}.png`),
  ]);
}

// The colour at (px, py) of a window's client area (the whole area is grabbed: x11grab misreads
// tiny frames).
function cor(g, px, py) {
  const b = captura(g);
  const i = (py * g.l + px) * 3;
  return [b[i], b[i + 1], b[i + 2]];
}
const perto = (c, alvo, tol = 24) => c.every((v, i) => Math.abs(v - alvo[i]) <= tol);
const LARANJA = [255, 115, 0];
const FUNDO = [11, 15, 31];
const BOTAO = [27, 35, 64];

// Where the screens differ: the main button's middle (install screens), the two request buttons,
// the number card (normal screen).
// Points inside the buttons but off their labels.
const emBaixo = (g) => cor(g, 50, 556);
const recusarEm = (g) => cor(g, 50, 556);
const autorizarEm = (g) => cor(g, 380, 556);

// A person's click: the pointer comes to rest first (WebKit drops a press that arrives with the
// move), and leaves afterwards so that no hover colour stays on the button.
async function clicar(g, px, py) {
  x("xdotool", ["mousemove", String(g.x + px), String(g.y + py)]);
  await dormir(300);
  x("xdotool", ["click", "1"]);
  await dormir(100);
  x("xdotool", ["mousemove", "0", "0"]);
}

// Whether any pixel of the band of rows [y0, y1) of a window has colour `alvo`.
function temCor(g, y0, y1, alvo) {
  const b = captura(g);
  for (let y = y0; y < y1; y++)
    for (let px = 0; px < g.l; px++) {
      const i = (y * g.l + px) * 3;
      if (perto([b[i], b[i + 1], b[i + 2]], alvo, 10)) return true;
    }
  return false;
}
const ERRO = [255, 154, 138];

// /estado and the page from a stand-in for the agent on 127.0.0.1:7820. It runs in a process of
// its own: this test's synchronous screen grabs would otherwise hold up its answers past the
// banner's 2 s probe limit. `mudar` rewrites the members it serves.
async function agenteFalso(estado) {
  const arquivo = path.join(process.env.VOQ_RUN, "estado.json");
  const escrever = (e) =>
    fs.writeFileSync(arquivo, JSON.stringify({ versao: "2.0", id: "123456789", pc: "pc", online: true, quem: [], pedido: null, controlando: "", ...e }));
  escrever(estado);
  const codigo = `
    const http = require("node:http"), fs = require("node:fs");
    const pagina = fs.readFileSync(${JSON.stringify(path.join(raiz, "src/local/janela/janela.html"))});
    http.createServer((req, res) => {
      if (req.url === "/estado") {
        res.setHeader("Content-Type", "application/json");
        res.end(fs.readFileSync(${JSON.stringify(arquivo)}));
      } else {
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        res.end(pagina);
      }
    }).listen(7820, "127.0.0.1", () => console.log("pronto"));`;
  const p = spawn(process.execPath, ["-e", codigo], { stdio: ["ignore", "pipe", "inherit"] });
  p.fim = new Promise((r) => p.on("exit", r));
  procs.push(p);
  await new Promise((r, j) => {
    p.stdout.once("data", r);
    p.once("exit", () => j(new Error("o agente falso terminou")));
  });
  return {
    mudar: escrever,
    fechar: async () => {
      p.kill("SIGTERM");
      await p.fim;
    },
  };
}

// A rendezvous stand-in: the PC's WebSocket at /pc, enough of RFC 6455 for text messages.
async function encontroFalso() {
  const recebidas = [];
  let socket = null;
  const s = http.createServer((req, res) => {
    res.statusCode = 404;
    res.end();
  });
  s.on("upgrade", (req, sock) => {
    const chave = crypto.createHash("sha1").update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
    sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${chave}\r\n\r\n`);
    socket = sock;
    let buf = Buffer.alloc(0);
    sock.on("data", (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        if (buf.length < 2) return;
        const op = buf[0] & 15;
        let n = buf[1] & 127, i = 2;
        if (n === 126) { if (buf.length < 4) return; n = buf.readUInt16BE(2); i = 4; }
        else if (n === 127) { if (buf.length < 10) return; n = Number(buf.readBigUInt64BE(2)); i = 10; }
        const mascarado = buf[1] & 128;
        const m = mascarado ? buf.subarray(i, i + 4) : null;
        if (mascarado) i += 4;
        if (buf.length < i + n) return;
        const carga = Buffer.from(buf.subarray(i, i + n));
        if (m) for (let k = 0; k < carga.length; k++) carga[k] ^= m[k & 3];
        buf = buf.subarray(i + n);
        if (op === 1) {
          try { recebidas.push(JSON.parse(carga.toString())); } catch (_) { /* "ping" */ }
        }
      }
    });
    sock.on("error", () => {});
  });
  await new Promise((r) => s.listen(0, "127.0.0.1", r));
  const mandar = (obj) => {
    const c = Buffer.from(JSON.stringify(obj));
    const cab = c.length < 126 ? Buffer.from([0x81, c.length]) : Buffer.from([0x81, 126, c.length >> 8, c.length & 255]);
    socket.write(Buffer.concat([cab, c]));
  };
  return {
    base: `http://localhost:${s.address().port}`,
    recebidas,
    conectado: () => socket !== null && recebidas.some((m) => m.t === "oi"),
    mandar,
    fechar: () => new Promise((r) => {
      socket?.destroy();
      s.close(r);
    }),
  };
}

// The real agent in test mode on 7820.
async function agenteReal(base) {
  const dados = fs.mkdtempSync(path.join(os.tmpdir(), "voq-janelas-dados-"));
  fs.writeFileSync(path.join(dados, "pc.json"), JSON.stringify({ id: "123456789", token: "t", lista: "" }), { mode: 0o600 });
  const p = spawn(binario, ["servir", "-dev", base, "-dados", dados, "-porta", "7820"], { stdio: ["ignore", "ignore", "pipe"] });
  let saida = "";
  p.stderr.on("data", (c) => (saida += c));
  p.fim = new Promise((r) => p.on("exit", r));
  procs.push(p);
  await esperar(async () => {
    if (p.exitCode !== null) assert.fail("o agente terminou: " + saida);
    try {
      return (await fetch("http://127.0.0.1:7820/estado")).ok;
    } catch (_) {
      return false;
    }
  }, 10000, "o agente");
  return {
    async parar() {
      await encerrar(p);
      fs.rmSync(dados, { recursive: true, force: true });
    },
  };
}

describe("janelas reais (WebKitGTK)", { skip: !pronto && "rode por e2e/janelas/rodar, como root" }, () => {
  let xvfb, ob;

  before(async () => {
    fs.mkdirSync(bin, { recursive: true });
    fs.writeFileSync(path.join(bin, "pkexec"), `#!/bin/sh\necho "$@" >> '${pedidos}'\nexit 126\n`, { mode: 0o755 });
    const arq = path.join(process.env.VOQ_RUN, "tela");
    const fd = fs.openSync(arq, "w");
    xvfb = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"], { stdio: ["ignore", "ignore", "ignore", fd] });
    await esperar(() => fs.readFileSync(arq, "utf8").trim(), 10000, "o Xvfb");
    tela = ":" + fs.readFileSync(arq, "utf8").trim();
    aoFalhar = (oque) => {
      try {
        foto("falha-" + oque.replace(/[^a-zA-Z]+/g, "-"), { x: 0, y: 0, l: 1280, a: 800 });
      } catch (_) {}
    };
    ob = spawn("openbox", ["--sm-disable"], { env: { ...process.env, DISPLAY: tela }, stdio: "ignore" });
    await esperar(() => {
      try {
        return x("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"]).includes("window id");
      } catch (_) {
        return false;
      }
    }, 10000, "o openbox");
  });

  afterEach(async () => {
    // A failed test leaves no window behind for the next one to find.
    for (const p of procs) if (p.exitCode === null && p.signalCode === null) p.kill("SIGKILL");
    await Promise.all(procs.map((p) => p.fim));
    procs.length = 0;
    x("xdotool", ["mousemove", "0", "0"]);
  });

  after(async () => {
    for (const p of procs) if (p.exitCode === null && p.signalCode === null) p.kill("SIGKILL");
    ob?.kill();
    xvfb?.kill();
  });

  test("instalar: tela, tamanho e centro, segunda janela levanta a primeira, botão chega ao pedido de instalação", async () => {
    assert.equal(fs.existsSync(INSTALADO), false);
    const j = janela("janela");
    const [id] = await esperar(() => acharJanelas("VOQ Pelumo"), 15000, "a janela");
    const g = geometria(id);
    assert.deepEqual([g.l, g.a], [440, 620]);
    // Centred on the 1280 × 800 screen (the frame's title bar shifts the client down a little).
    assert.ok(Math.abs(g.x + g.l / 2 - 640) <= 2, JSON.stringify(g));
    assert.ok(Math.abs(g.y + g.a / 2 - 400) <= 30, JSON.stringify(g));
    await esperar(() => perto(emBaixo(g), LARANJA), 15000, "o botão Instalar");
    // Fixed size: the window manager is told min = max.
    assert.match(propriedade(id, "WM_NORMAL_HINTS"), /minimum size: 440 by 620[\s\S]*maximum size: 440 by 620/);
    foto("instalar", g);

    // A second start raises the first (also from minimised) and ends at once with 0.
    x("xdotool", ["windowminimize", "--sync", id]);
    const t0 = Date.now();
    const segunda = janela("janela");
    assert.equal(await segunda.fim, 0);
    await esperar(() => geometria(id).visivel && ativa() === parseInt(id, 10), 5000, "a primeira janela de volta");
    const levantou = Date.now() - t0;
    assert.equal(acharJanelas("VOQ Pelumo").length, 1);

    // The button reaches the install request (the elevated "instalar" run of this program, here
    // declined); instalou's message lands in the error line and the button is back.
    await clicar(g, 220, 572);
    await esperar(() => temCor(g, 480, 540, ERRO), 5000, "a mensagem de instalou");
    assert.equal(fs.readFileSync(pedidos, "utf8"), `${binario} instalar\n`);
    foto("instalar-resposta", g);
    assert.ok(perto(emBaixo(g), LARANJA));
    await encerrar(j);
    console.log(`# segunda janela até a primeira levantada: ${levantou} ms`);
  });

  test("atualizar: arquivo instalado presente, sem agente desta versão", async () => {
    fs.mkdirSync(path.dirname(INSTALADO), { recursive: true });
    fs.writeFileSync(INSTALADO, "outra versão");
    try {
      const j = janela("janela");
      const [id] = await esperar(() => acharJanelas("VOQ Pelumo"), 15000, "a janela");
      const g = geometria(id);
      await esperar(() => perto(emBaixo(g), LARANJA), 15000, "o botão Atualizar");
      await dormir(300);
      foto("atualizar", g);
      await encerrar(j);
    } finally {
      fs.rmSync(path.dirname(INSTALADO), { recursive: true, force: true });
    }
  });

  test("abrindo, depois a página normal quando o agente responde; pedido de acesso levanta a janela e o dono autoriza", async () => {
    // The installed copy, recognised by its path even while no agent answers.
    fs.mkdirSync(path.dirname(INSTALADO), { recursive: true });
    fs.copyFileSync(binario, INSTALADO);
    fs.chmodSync(INSTALADO, 0o755);
    const enc = await encontroFalso();
    let agente;
    try {
      const j = janela("janela", INSTALADO);
      const [id] = await esperar(() => acharJanelas("VOQ Pelumo"), 15000, "a janela");
      const g = geometria(id);
      // "Abrindo…": no buttons at the bottom, the page's background there.
      await dormir(1500);
      assert.ok(perto(emBaixo(g), FUNDO), String(emBaixo(g)));
      foto("abrindo", g);

      // The agent comes up: the window goes on to the local page (the number card appears).
      agente = await agenteReal(enc.base);
      await esperar(() => enc.conectado(), 10000, "o agente no ponto de encontro");
      enc.mandar({ t: "eco" });
      await esperar(() => perto(cor(g, 220, 150), [20, 26, 48], 8), 10000, "o cartão do número");
      await dormir(1200);
      foto("normal", g);

      // Something else takes the focus; then a pairing request arrives, and the agent (outside
      // test mode) would start `janela` in the session, which raises this one.
      x("xdotool", ["windowminimize", "--sync", id]);
      const t0 = Date.now();
      enc.mandar({ t: "parear", de: "Maria Souza", lista: LISTA });
      const segunda = janela("janela", INSTALADO);
      assert.equal(await segunda.fim, 0);
      await esperar(() => geometria(id).visivel && perto(autorizarEm(g), LARANJA) && perto(recusarEm(g), BOTAO, 12), 10000, "a tela do pedido");
      const mostrou = Date.now() - t0;
      foto("pedido", g);

      // The owner approves in the window.
      await clicar(g, 360, 572);
      const pareado = await esperar(() => enc.recebidas.find((m) => m.t === "pareado"), 10000, "o pareado");
      assert.equal(pareado.sim, true);
      const quem = await esperar(async () => {
        const e = await (await fetch("http://127.0.0.1:7820/estado")).json();
        return e.quem.length ? e.quem : null;
      }, 5000, "a lista guardada");
      assert.deepEqual(quem, ["Celular da Ana"]);
      await dormir(1200);
      foto("autorizado", g);
      await encerrar(j);
      console.log(`# pedido de acesso até a tela do pedido na janela levantada: ${mostrou} ms`);
    } finally {
      await agente?.parar();
      await enc.fechar();
      fs.rmSync(path.dirname(INSTALADO), { recursive: true, force: true });
    }
  });

  test("faixa: lugar, estilo, sem foco; vem com o controle e some cerca de 3 s depois", async () => {
    const falso = await agenteFalso({ controlando: "Celular da Ana" });
    try {
      const f = janela("faixa");
      const [id] = await esperar(() => acharJanelas("VOQ Pelumo em uso"), 15000, "a faixa");
      await dormir(500);
      const g = geometria(id);
      const area = x("xprop", ["-root", "_NET_WORKAREA"]).match(/= (\d+), (\d+), (\d+), (\d+)/).slice(1).map(Number);
      assert.deepEqual(g, { x: area[0] + area[2] - 380 - 12, y: area[1] + area[3] - 56 - 12, l: 380, a: 56, visivel: true });
      const estado = propriedade(id, "_NET_WM_STATE");
      assert.match(estado, /_NET_WM_STATE_ABOVE/);
      assert.match(estado, /_NET_WM_STATE_SKIP_TASKBAR/);
      assert.match(estado, /_NET_WM_STATE_SKIP_PAGER/);
      assert.doesNotMatch(propriedade(id, "_MOTIF_WM_HINTS"), /^$/);
      // Never given the keyboard (the root property of the active window may still name a closed
      // window whose id the banner now reuses, so the X focus itself is read).
      assert.notEqual(x("xdotool", ["getwindowfocus"]).trim(), id);
      assert.match(propriedade(id, "WM_HINTS"), /accepts input or input focus: False/);
      // The brand-coloured frame and the "Encerrar" button on the banner's dark row.
      await esperar(() => perto(cor(g, 0, 28), LARANJA) && perto(cor(g, 364, 28), BOTAO, 12), 10000, "a faixa pintada");
      foto("faixa", g);

      // Control ends: three probes later the banner is gone and the process ended with 0.
      falso.mudar({ controlando: "" });
      const t0 = Date.now();
      assert.equal(await f.fim, 0);
      const sumiu = Date.now() - t0;
      assert.ok(sumiu >= 2000 && sumiu <= 5000, `${sumiu} ms`);
      assert.equal(acharJanelas("VOQ Pelumo em uso"), null);

      // The agent stops answering: the same three probes.
      falso.mudar({ controlando: "Celular da Ana" });
      const f2 = janela("faixa");
      await esperar(() => acharJanelas("VOQ Pelumo em uso"), 15000, "a faixa de novo");
      await dormir(1500);
      await falso.fechar();
      const t1 = Date.now();
      assert.equal(await f2.fim, 0);
      console.log(`# faixa some depois do fim do controle: ${sumiu} ms; depois do agente parar: ${Date.now() - t1} ms`);
    } finally {
      await falso.fechar();
    }
  });
});
