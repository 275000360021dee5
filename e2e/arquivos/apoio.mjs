// Shared by the session end-to-end tests: a network namespace with only lo up, in which the
// rendezvous server (voq-encontro), the agent (`voq-pelumo servir -dev`, test mode) and headless
// Chromium run, so no packet of a session can leave loopback; the reference controller page with a
// CDP virtual authenticator; enrolment and pairing as a person would do them.
//
// Binaries: VOQ_PELUMO and VOQ_ENCONTRO, else the newest build*/ of the repository. Chromium:
// VOQ_CHROMIUM, else the chromium on PATH. Needs root (ip netns); tests skip otherwise.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

import { acharNoPath, argsChromium, programa, raiz } from "../apoio/programas.mjs";

export { raiz };

// Why these tests cannot run here, or "" when they can.
export function motivoParaPular() {
  if (typeof process.getuid !== "function" || process.getuid() !== 0) return "precisa de root (ip netns)";
  if (!acharNoPath("ip")) return "sem o comando ip";
  if (!programa("VOQ_PELUMO", "voq-pelumo")) return "voq-pelumo não encontrado: compile-o ou defina VOQ_PELUMO";
  if (!programa("VOQ_ENCONTRO", "ferramentas/encontro/voq-encontro")) return "voq-encontro não encontrado";
  if (!(process.env.VOQ_CHROMIUM || acharNoPath("chromium"))) return "chromium não encontrado";
  return "";
}

export const esperar = (ms) => new Promise((r) => setTimeout(r, ms));

// A network namespace of our own with only lo up; everything of a test runs inside it.
export class Rede {
  constructor() {
    this.nome = `voq-e2e-${process.pid}-${Math.floor(Math.random() * 1e6)}`;
    execFileSync("ip", ["netns", "add", this.nome]);
    execFileSync("ip", ["-n", this.nome, "link", "set", "lo", "up"]);
    this.processos = [];
    this.pastas = [];
  }

  pasta(prefixo) {
    const p = fs.mkdtempSync(path.join(os.tmpdir(), prefixo));
    this.pastas.push(p);
    return p;
  }

  // Starts a program inside the namespace (`ip netns exec` runs it in its own place, so the pid is
  // the program's). Standard error is kept for the failure messages.
  iniciar(programa, args, opcoes = {}) {
    const proc = spawn("ip", ["netns", "exec", this.nome, programa, ...args], {
      stdio: ["ignore", "pipe", "pipe"],
      ...opcoes,
    });
    proc.saida = "";
    proc.stderr.on("data", (c) => {
      proc.saida += c;
      if (process.env.VOQ_E2E_LOG) process.stderr.write(c);
    });
    proc.terminou = new Promise((r) => proc.on("exit", r));
    this.processos.push(proc);
    return proc;
  }

  rodar(programa, args, opcoes = {}) {
    return execFileSync("ip", ["netns", "exec", this.nome, programa, ...args], opcoes).toString();
  }

  async fechar() {
    for (const p of this.processos.reverse()) {
      if (p.exitCode === null && p.signalCode === null) {
        p.kill("SIGTERM");
        const fim = await Promise.race([p.terminou.then(() => true), esperar(5000).then(() => false)]);
        if (!fim) {
          p.kill("SIGKILL");
          await p.terminou;
        }
      }
    }
    try {
      execFileSync("ip", ["netns", "del", this.nome]);
    } catch (_) {
      // already gone
    }
    for (const p of this.pastas) fs.rmSync(p, { recursive: true, force: true });
  }
}

// voq-encontro inside the namespace; resolves with its base URL (http://localhost:PORT).
export async function iniciarEncontro(rede) {
  const enc = rede.iniciar(programa("VOQ_ENCONTRO", "ferramentas/encontro/voq-encontro"), ["--porta", "0"]);
  return new Promise((resolve, reject) => {
    let saida = "";
    enc.stdout.on("data", (c) => {
      saida += c;
      if (saida.includes("\n")) resolve(saida.split("\n")[0].trim());
    });
    enc.on("exit", () => reject(new Error("voq-encontro terminou: " + enc.saida)));
  });
}

// The agent in test mode, with its own data folder and a home folder whose Downloads the file
// channels use. `env` adds to the environment (the test desktop's DISPLAY, for instance).
export function iniciarAgente(rede, base, env = {}) {
  const dados = rede.pasta("voq-e2e-dados-");
  const casa = rede.pasta("voq-e2e-casa-");
  fs.mkdirSync(path.join(casa, "Downloads"));
  const porta = 20000 + Math.floor(Math.random() * 20000);
  const agente = { porta, dados, casa, downloads: path.join(casa, "Downloads"), url: `http://127.0.0.1:${porta}` };
  agente.iniciar = () => {
    agente.proc = rede.iniciar(
      programa("VOQ_PELUMO", "voq-pelumo"),
      ["servir", "-dev", base, "-dados", dados, "-porta", String(porta)],
      { env: { PATH: process.env.PATH, HOME: casa, LANG: "C.UTF-8", ...env } },
    );
  };
  // The same PC again (same data and home folders) after its program ended.
  agente.reiniciar = agente.iniciar;
  agente.iniciar();
  return agente;
}

// Headless Chromium inside the namespace, with a fresh profile. Playwright talks to it over a pipe,
// which `ip netns exec` passes through.
export async function abrirNavegador(rede) {
  const perfil = rede.pasta("voq-e2e-chromium-");
  const lancador = path.join(rede.pasta("voq-e2e-lancador-"), "chromium");
  const real = process.env.VOQ_CHROMIUM || acharNoPath("chromium");
  fs.writeFileSync(lancador, `#!/bin/sh\nexec ip netns exec ${rede.nome} ${real} "$@"\n`, { mode: 0o755 });
  return chromium.launchPersistentContext(perfil, {
    executablePath: lancador,
    headless: true,
    viewport: { width: 900, height: 900 },
    args: [...argsChromium, "--allow-loopback-in-peer-connection", "--autoplay-policy=no-user-gesture-required"],
  });
}

// A virtual authenticator with user verification, as a phone's passkey would be.
export async function autenticador(pagina) {
  const cdp = await pagina.context().newCDPSession(pagina);
  await cdp.send("WebAuthn.enable");
  const { authenticatorId } = await cdp.send("WebAuthn.addVirtualAuthenticator", {
    options: {
      protocol: "ctap2",
      transport: "internal",
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      automaticPresenceSimulation: true,
    },
  });
  return {
    cdp,
    authenticatorId,
    // How many assertions the credential has made so far.
    async assinaturas() {
      const { credentials } = await cdp.send("WebAuthn.getCredentials", { authenticatorId });
      return credentials.reduce((n, c) => n + c.signCount, 0);
    },
  };
}

export async function esperarTexto(pagina, seletor, esperado, timeout = 20000) {
  try {
    await pagina.waitForFunction(
      ([s, t]) => {
        const e = document.querySelector(s);
        return e && (t instanceof RegExp ? t.test(e.textContent) : e.textContent.includes(t));
      },
      [seletor, esperado],
      { timeout },
    );
  } catch (e) {
    const atual = await pagina.evaluate((s) => document.querySelector(s)?.textContent, seletor);
    assert.fail(`${seletor}: esperado ${esperado}, encontrado ${JSON.stringify(atual)}`);
  }
}

// The agent's local page (same origin as the window's), for /estado and the owner's click.
export async function paginaDoAgente(contexto, agente) {
  const p = await contexto.newPage();
  for (let i = 0; ; i++) {
    try {
      await p.goto(agente.url + "/");
      return p;
    } catch (e) {
      if (agente.proc.exitCode !== null || i > 200) throw new Error("o agente não respondeu: " + agente.proc.saida);
      await esperar(50);
    }
  }
}

export const estadoDoAgente = (p) => p.evaluate(async () => (await fetch("/estado")).json());

// Enrols a passkey on the controller page, asks to pair with the agent's PC and approves the
// request as the owner does in the window (POST /autorizar with the page's header). Gives the
// controller page, the PC number and the authenticator.
export async function cadastrarEParear(contexto, base, agente) {
  const janela = await paginaDoAgente(contexto, agente);
  let estado;
  for (let i = 0; ; i++) {
    estado = await estadoDoAgente(janela);
    if (estado.online && /^\d{9}$/.test(estado.id)) break;
    if (i > 400) throw new Error("o agente não se registrou: " + JSON.stringify(estado) + agente.proc.saida);
    await esperar(50);
  }

  const pagina = await contexto.newPage();
  const aut = await autenticador(pagina);
  await pagina.goto(base + "/");
  await esperarTexto(pagina, "#conexao", "conectado");
  await pagina.fill("#nome", "Navegador de teste");
  await pagina.click("#cadastrar");
  await esperarTexto(pagina, "#cadastro-estado", "Chave de acesso cadastrada.");

  await pagina.fill("#numero-pc", estado.id);
  await pagina.click("#parear");
  for (let i = 0; ; i++) {
    estado = await estadoDoAgente(janela);
    if (estado.pedido) break;
    if (i > 400) throw new Error("o pedido de pareamento não chegou");
    await esperar(50);
  }
  const r = await janela.evaluate(async (id) => {
    const res = await fetch("/autorizar", { method: "POST", headers: { "X-VOQ": "1" }, body: JSON.stringify({ id }) });
    return res.json();
  }, estado.pedido.id);
  assert.deepEqual(r, { ok: true });
  await esperarTexto(pagina, "#parear-estado", "pareado");
  await pagina.waitForSelector(`#pcs li[data-pc="${estado.id}"] button[data-modo="arquivos"]:not([disabled])`);
  await janela.close();
  return { pagina, pc: estado.id, aut };
}

// What the owner does on the PC's own window: POST /encerrar ("Encerrar o controle agora"),
// /soltar ("Retirar o acesso"), /autorizar of the pending request.
export async function noPC(contexto, agente, caminho, corpo = {}) {
  const janela = await paginaDoAgente(contexto, agente);
  try {
    if (caminho === "/autorizar") {
      for (let i = 0; ; i++) {
        const e = await estadoDoAgente(janela);
        if (e.pedido) {
          corpo = { id: e.pedido.id };
          break;
        }
        if (i > 400) throw new Error("o pedido de pareamento não chegou");
        await esperar(50);
      }
    }
    return await janela.evaluate(
      async ([c, b]) => (await fetch(c, { method: "POST", headers: { "X-VOQ": "1" }, body: JSON.stringify(b) })).json(),
      [caminho, corpo],
    );
  } finally {
    await janela.close();
  }
}

// Opens a session from the PC's button and waits until it is connected.
export async function abrirSessao(pagina, pc, modo) {
  await pagina.evaluate(() => delete document.getElementById("sessao-estado").dataset.conectado);
  await pagina.click(`#pcs li[data-pc="${pc}"] button[data-modo="${modo}"]`);
  await pagina.waitForFunction(
    () => document.getElementById("sessao-estado").dataset.conectado === "1" ||
      /Não deu/.test(document.getElementById("sessao-estado").textContent),
    null,
    { timeout: 30000 },
  );
  const estado = await pagina.textContent("#sessao-estado");
  assert.match(estado, /^Conectado/, estado);
  return estado;
}

// Ends the current session from the page and waits for the PC's "fim".
export async function encerrarSessao(pagina) {
  await pagina.click("#encerrar");
  await esperarTexto(pagina, "#sessao-estado", "Sessão encerrada");
}
