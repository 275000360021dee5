// The control page in headless Chromium against the real agent (`voq-pelumo servir` in test mode,
// on loopback only): every screen, the number grouping, the actions and their requests, the
// two-step withdrawal and the refusal of requests made by other sites.
//
// The agent binary comes from VOQ_PELUMO, else the newest build*/voq-pelumo of the repository.
// Chromium comes from VOQ_CHROMIUM, else the chromium on PATH. Screenshots go to e2e/artefatos/.

import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { argsChromium, daCompilacao } from "../apoio/programas.mjs";

const aqui = path.dirname(fileURLToPath(import.meta.url));
const artefatos = path.resolve(aqui, "..", "artefatos");

const LISTA = JSON.stringify({
  v: 1,
  conta: "c1",
  ap: [
    { id: "a1", nome: "Celular da Ana", cred: "k1", pub: "p1", alg: -7 },
    { id: "a2", nome: "Notebook <Beto>", cred: "k2", pub: "p2", alg: -7 },
  ],
});

function binario() {
  const b = process.env.VOQ_PELUMO || daCompilacao("voq-pelumo");
  if (!b) throw new Error("voq-pelumo não encontrado: compile-o ou defina VOQ_PELUMO");
  return b;
}

// The reference rendezvous server, when built; the one test that needs it is skipped otherwise.
const encontroReal = process.env.VOQ_ENCONTRO || daCompilacao("ferramentas/encontro/voq-encontro");

function navegador() {
  if (process.env.VOQ_CHROMIUM) return process.env.VOQ_CHROMIUM;
  return execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
}

function portaLivre() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A small HTTP server on loopback; `tratar` answers every request.
async function servidor(tratar) {
  const s = http.createServer(tratar);
  await new Promise((r) => s.listen(0, "127.0.0.1", r));
  return {
    porta: s.address().port,
    fechar: () =>
      new Promise((r) => {
        s.close(r);
        s.closeAllConnections();  // the browser keeps its connections alive
      }),
  };
}

function pedirEstado(porta) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port: porta, path: "/estado" }, (res) => {
      let corpo = "";
      res.on("data", (c) => (corpo += c));
      res.on("end", () => {
        try {
          resolve(JSON.parse(corpo));
        } catch (e) {
          reject(e);
        }
      });
    });
    req.on("error", reject);
  });
}

// The agent in test mode with its own data folder, optionally with a "pc.json" already in it.
// The rendezvous base points at a stub on loopback; the page talks only to the agent.
async function iniciarAgente(encontro, dados, porta) {
  const pasta = fs.mkdtempSync(path.join(os.tmpdir(), "voq-e2e-dados-"));
  if (dados) fs.writeFileSync(path.join(pasta, "pc.json"), JSON.stringify(dados), { mode: 0o600 });
  porta = porta || (await portaLivre());
  const proc = spawn(binario(), ["servir", "-dev", encontro, "-dados", pasta, "-porta", String(porta)], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  let saida = "";
  proc.stderr.on("data", (c) => (saida += c));
  const terminou = new Promise((r) => proc.on("exit", r));
  for (let i = 0; ; i++) {
    if (proc.exitCode !== null) throw new Error("o agente terminou: " + saida);
    try {
      await pedirEstado(porta);
      break;
    } catch (_) {
      if (i > 500) throw new Error("o agente não respondeu: " + saida);
      await new Promise((r) => setTimeout(r, 20));
    }
  }
  return {
    porta,
    pasta,
    url: `http://127.0.0.1:${porta}/`,
    estado: () => pedirEstado(porta),
    async parar() {
      if (proc.exitCode === null) {
        proc.kill("SIGTERM");
        await terminou;
      }
      fs.rmSync(pasta, { recursive: true, force: true });
    },
  };
}

// Waits until the element's text is exactly `texto`.
async function esperarTexto(pagina, seletor, texto) {
  try {
    await pagina.waitForFunction(
      ([s, t]) => document.querySelector(s) && document.querySelector(s).textContent === t,
      [seletor, texto],
      { timeout: 10000 },
    );
  } catch (e) {
    const atual = await pagina.evaluate((s) => document.querySelector(s)?.textContent, seletor);
    assert.fail(`${seletor}: esperado ${JSON.stringify(texto)}, encontrado ${JSON.stringify(atual)}`);
  }
}

const texto = (pagina, s) => pagina.evaluate((x) => document.querySelector(x).textContent, s);
const visivel = (pagina, s) =>
  pagina.evaluate((x) => {
    const el = document.querySelector(x);
    return !!el && !el.closest("[hidden]") && getComputedStyle(el).display !== "none";
  }, s);
const telaVisivel = (pagina) =>
  pagina.evaluate(() => [...document.querySelectorAll("section")].filter((s) => !s.hidden).map((s) => s.id));

async function foto(pagina, nome) {
  fs.mkdirSync(artefatos, { recursive: true });
  await pagina.screenshot({ path: path.join(artefatos, nome + ".png") });
}

// Records the page's POSTs with their headers and bodies.
function gravarPosts(pagina) {
  const posts = [];
  pagina.on("request", (r) => {
    if (r.method() === "POST") posts.push({ url: r.url(), cab: r.headers(), corpo: r.postData() });
  });
  return posts;
}

// Serves /estado from the real agent with some members replaced, so that states the agent only
// reaches through the rendezvous server (a pairing request, a controlling session) can be shown.
async function trocarEstado(pagina, mudar) {
  await pagina.route("**/estado", async (rota) => {
    let real;
    try {
      real = await rota.fetch();
    } catch (_) {
      await rota.abort("connectionrefused");  // the agent is gone: the page sees a failed request
      return;
    }
    const e = await real.json();
    await rota.fulfill({ response: real, json: { ...e, ...mudar() } });
  });
}

describe("página de controle", () => {
  let contexto, encontro, perfil;
  const agentes = [];

  before(async () => {
    // A stub rendezvous origin on loopback: nothing in these tests needs it to answer.
    encontro = await servidor((req, res) => {
      res.statusCode = 404;
      res.end();
    });
    perfil = fs.mkdtempSync(path.join(os.tmpdir(), "voq-e2e-chromium-"));
    contexto = await chromium.launchPersistentContext(perfil, {
      executablePath: navegador(),
      headless: true,
      viewport: { width: 440, height: 620 },
      args: argsChromium,
    });
  });

  after(async () => {
    await contexto?.close();
    await encontro?.fechar();
    if (perfil) fs.rmSync(perfil, { recursive: true, force: true });
  });

  afterEach(async () => {
    for (const p of contexto.pages()) await p.close();
    while (agentes.length) await agentes.pop().parar();
  });

  async function agente(dados, base) {
    const a = await iniciarAgente(base || `http://localhost:${encontro.porta}`, dados);
    agentes.push(a);
    return a;
  }

  test("PC sem número e sem acesso; depois o agente para", async () => {
    const a = await agente(null);
    const p = await contexto.newPage();
    await p.goto(a.url);
    await esperarTexto(p, "#situacao", "Sem conexão com a internet");
    assert.deepEqual(await telaVisivel(p), ["tela-normal"]);
    assert.equal(await texto(p, "h1"), "VOQ Pelumo");
    assert.equal(await p.title(), "VOQ Pelumo");
    assert.equal(await texto(p, "#numero"), "…");
    assert.equal(await texto(p, "#acesso"), "Ninguém tem acesso ainda. Passe este número para quem vai acessar o PC.");
    assert.equal(await visivel(p, "#retirar"), false);
    assert.equal(await visivel(p, "#encerrar"), false);
    assert.equal(await p.evaluate(() => getComputedStyle(document.querySelector("#ponto")).backgroundColor), "rgb(123, 133, 168)");
    await foto(p, "normal-sem-acesso");

    // A second agent on the same port cannot listen and ends with status 1.
    const segundo = spawn(binario(), ["servir", "-dev", `http://localhost:${encontro.porta}`, "-dados", a.pasta, "-porta", String(a.porta)], {
      stdio: "ignore",
    });
    assert.equal(await new Promise((r) => segundo.on("exit", r)), 1);

    // The agent stops: the status says so, the rest keeps its last values.
    await a.parar();
    await esperarTexto(p, "#situacao", "O programa está reiniciando…");
    assert.deepEqual(await telaVisivel(p), ["tela-normal"]);
    assert.equal(await texto(p, "#acesso"), "Ninguém tem acesso ainda. Passe este número para quem vai acessar o PC.");
    await foto(p, "reiniciando");
  });

  test("PC com número e acesso: agrupamento, cores e texto de quem tem acesso", async () => {
    const a = await agente({ id: "123456789", token: "t", lista: LISTA });
    const p = await contexto.newPage();
    await p.goto(a.url);
    await esperarTexto(p, "#numero", "123 456 789");
    assert.equal(await texto(p, "#acesso"), "Têm acesso: Celular da Ana, Notebook <Beto>");
    assert.equal(await visivel(p, "#retirar"), true);
    assert.equal(await texto(p, "#retirar"), "Retirar o acesso");
    assert.equal(await visivel(p, "#encerrar"), false);
    const estilo = await p.evaluate(() => {
      const css = (s, prop) => getComputedStyle(document.querySelector(s))[prop];
      return {
        fundo: css("body", "backgroundColor"),
        cor: css("body", "color"),
        fonte: css("body", "fontSize"),
        numero: css("#numero", "fontSize"),
        espaco: css("#numero", "letterSpacing"),
        titulo: css("h1", "fontSize"),
        peso: css("h1", "fontWeight"),
        botao: css("#retirar", "minHeight"),
        canto: css("#retirar", "borderTopLeftRadius"),
        cartao: css(".cartao", "backgroundColor"),
        rolagem: css("body", "overflow"),
      };
    });
    assert.deepEqual(estilo, {
      fundo: "rgb(11, 15, 31)",
      cor: "rgb(247, 247, 247)",
      fonte: "16px",
      numero: "38px",
      espaco: "2px",
      titulo: "22px",
      peso: "650",
      botao: "48px",
      canto: "12px",
      cartao: "rgb(20, 26, 48)",
      rolagem: "hidden",
    });
    await foto(p, "normal-com-acesso");
  });

  test("número de quatro dígitos", async () => {
    const a = await agente({ id: "1234", token: "t", lista: "" });
    const p = await contexto.newPage();
    await p.goto(a.url);
    await esperarTexto(p, "#numero", "123 4");
  });

  test("retirar o acesso em dois passos, com 4000 ms para confirmar", async () => {
    const a = await agente({ id: "123456789", token: "t", lista: LISTA });
    const p = await contexto.newPage();
    const posts = gravarPosts(p);
    await p.clock.install();
    await p.goto(a.url);
    await esperarTexto(p, "#numero", "123 456 789");
    // From here the page's time moves only by runFor: left running, the real time between the
    // steps on a busy machine would be added to the 3900 ms below and end the window early. The
    // clock is the whole browser context's, so it runs again at the end for the later pages.
    await p.clock.pauseAt(await p.evaluate(() => Date.now() + 1));
    try {
      // First click only arms; after 4000 ms it disarms and a click arms again.
      await p.click("#retirar");
      assert.equal(await texto(p, "#retirar"), "Confirmar: ninguém mais acessa este PC");
      await p.clock.runFor(4001);
      assert.equal(await texto(p, "#retirar"), "Retirar o acesso");
      await p.click("#retirar");
      assert.equal(await texto(p, "#retirar"), "Confirmar: ninguém mais acessa este PC");
      assert.equal(posts.length, 0);

      // A click while armed sends "soltar" with an empty id; the agent empties the list.
      await p.clock.runFor(3900);
      const resposta = p.waitForResponse((r) => r.url().endsWith("/soltar"));
      await p.click("#retirar");
      assert.equal((await resposta).status(), 200);
      assert.equal(posts.length, 1);
      assert.equal(posts[0].url, a.url + "soltar");
      assert.equal(posts[0].cab["x-voq"], "1");
      assert.deepEqual(JSON.parse(posts[0].corpo), { ID: "" });
      assert.deepEqual((await a.estado()).quem, []);
      await p.clock.runFor(1000);
      await esperarTexto(p, "#acesso", "Ninguém tem acesso ainda. Passe este número para quem vai acessar o PC.");
      assert.equal(await visivel(p, "#retirar"), false);
    } finally {
      await p.clock.resume();
    }
  });

  test("pedido de acesso: autorizar com o id lembrado e a mensagem do agente sob os botões", async () => {
    const a = await agente({ id: "123456789", token: "t", lista: "" });
    const p = await contexto.newPage();
    const posts = gravarPosts(p);
    await trocarEstado(p, () => ({ pedido: { id: "pedido-abc", de: "Maria <b>Souza</b>" } }));
    await p.goto(a.url);
    await esperarTexto(p, "#pedido-de", "Maria <b>Souza</b>");
    assert.deepEqual(await telaVisivel(p), ["tela-pedido"]);
    assert.equal(await texto(p, "#tela-pedido h1"), "Autorizar o acesso?");
    assert.equal(await p.evaluate(() => document.querySelector("#pedido-de").children.length), 0);
    const larguras = await p.evaluate(() => ["#recusar", "#autorizar"].map((s) => document.querySelector(s).offsetWidth));
    assert.equal(larguras[0], larguras[1]);
    assert.equal(
      await p.evaluate(() => getComputedStyle(document.querySelector("#autorizar")).backgroundColor),
      "rgb(255, 115, 0)",
    );
    await foto(p, "pedido");

    // The agent has no such request, so it answers with its own message.
    await p.click("#autorizar");
    await esperarTexto(p, "#pedido-erro", "o pedido expirou. Peça de novo");
    await p.click("#recusar");
    await esperarTexto(p, "#pedido-erro", "o pedido expirou. Peça de novo");
    assert.deepEqual(
      posts.map((x) => [x.url.slice(a.url.length), x.cab["x-voq"], JSON.parse(x.corpo)]),
      [
        ["autorizar", "1", { ID: "pedido-abc" }],
        ["recusar", "1", { ID: "pedido-abc" }],
      ],
    );
    await foto(p, "pedido-erro");
  });

  test("alguém controlando: a linha de estado e o botão de encerrar", async () => {
    const a = await agente({ id: "123456789", token: "t", lista: LISTA });
    const p = await contexto.newPage();
    const posts = gravarPosts(p);
    await trocarEstado(p, () => ({ controlando: "Celular da Ana" }));
    await p.goto(a.url);
    await esperarTexto(p, "#situacao", "Celular da Ana está usando este PC agora");
    assert.equal(await visivel(p, "#encerrar"), true);
    await foto(p, "normal-controlando");
    const resposta = p.waitForResponse((r) => r.url().endsWith("/encerrar"));
    await p.click("#encerrar");
    assert.equal((await resposta).status(), 200);
    assert.equal(posts[0].url, a.url + "encerrar");
    assert.equal(posts[0].cab["x-voq"], "1");
    assert.equal(await texto(p, "#normal-erro"), "");
  });

  test("faixa: quem está usando, encerrar, e nada muda quando o agente para", async () => {
    const a = await agente({ id: "123456789", token: "t", lista: LISTA });
    const p = await contexto.newPage();
    await p.setViewportSize({ width: 380, height: 56 });
    const posts = gravarPosts(p);
    let controlando = "Celular da Ana";
    await trocarEstado(p, () => ({ controlando }));
    await p.goto(a.url + "#faixa");
    await esperarTexto(p, "#faixa-texto", "Celular da Ana está usando este PC");
    assert.deepEqual(await telaVisivel(p), ["tela-faixa"]);
    assert.equal(await p.evaluate(() => getComputedStyle(document.querySelector("#tela-faixa")).borderTopColor), "rgb(255, 115, 0)");
    await foto(p, "faixa");

    const resposta = p.waitForResponse((r) => r.url().endsWith("/encerrar"));
    await p.click("#faixa-encerrar");
    assert.equal((await resposta).status(), 200);
    assert.equal(posts.length, 1);

    controlando = "";
    await esperarTexto(p, "#faixa-texto", "Ninguém está usando este PC");
    await a.parar();
    const falhou = p.waitForEvent("requestfailed", (r) => r.url().endsWith("/estado"));
    await falhou;
    assert.deepEqual(await telaVisivel(p), ["tela-faixa"]);
    assert.equal(await texto(p, "#faixa-texto"), "Ninguém está usando este PC");
  });

  test("com o ponto de encontro: número recebido, conectado, e depois sem conexão", { skip: !encontroReal }, async () => {
    const enc = spawn(encontroReal, ["--porta", "0"], { stdio: ["ignore", "pipe", "ignore"] });
    const fim = new Promise((r) => enc.on("exit", r));
    try {
      const base = await new Promise((resolve, reject) => {
        let saida = "";
        enc.stdout.on("data", (c) => {
          saida += c;
          if (saida.includes("\n")) resolve(saida.split("\n")[0].trim());
        });
        enc.on("exit", () => reject(new Error("voq-encontro terminou")));
      });
      const a = await agente(null, base);
      const p = await contexto.newPage();
      await p.goto(a.url);
      await esperarTexto(p, "#situacao", "Pronto para receber conexão");
      const { id } = await a.estado();
      assert.match(id, /^\d{9}$/);
      assert.equal(await texto(p, "#numero"), `${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6)}`);
      assert.equal(await p.evaluate(() => getComputedStyle(document.querySelector("#ponto")).backgroundColor), "rgb(61, 220, 132)");
      await foto(p, "normal-online");

      enc.kill("SIGTERM");
      await fim;
      await esperarTexto(p, "#situacao", "Sem conexão com a internet");
      assert.equal(await p.evaluate(() => getComputedStyle(document.querySelector("#ponto")).backgroundColor), "rgb(123, 133, 168)");
    } finally {
      if (enc.exitCode === null) enc.kill("SIGTERM");
    }
  });

  test("telas de abertura e de instalação, pelo atributo data-modo", async () => {
    const a = await agente(null);
    const html = await (await fetch(a.url)).text();
    const comModo = (m) => html.replace('data-modo=""', `data-modo="${m}"`);
    const p = await contexto.newPage();

    await p.setContent(comModo("abrindo"));
    assert.deepEqual(await telaVisivel(p), ["tela-abrindo"]);
    assert.equal(await texto(p, "#tela-abrindo p"), "Abrindo…");
    await foto(p, "abrindo");

    await p.setContent(comModo("instalar"));
    assert.deepEqual(await telaVisivel(p), ["tela-instalar"]);
    assert.equal(
      await texto(p, "#instalar-texto"),
      "Depois de instalar, este PC mostra um número. Só quem você autorizar aqui na tela consegue ver e controlar o computador.",
    );
    assert.equal(await p.evaluate(() => document.querySelector("#tela-instalar p:nth-of-type(2)").innerHTML), "O Windows vai pedir uma permissão. Clique em <b>Sim</b>.");
    assert.equal(await texto(p, "#instalar"), "Instalar neste PC");
    await p.evaluate(() => {
      window.chamadas = 0;
      window.voqInstalar = () => window.chamadas++;
    });
    await p.click("#instalar");
    assert.equal(await texto(p, "#instalar"), "Instalando…");
    assert.equal(await p.evaluate(() => document.querySelector("#instalar").disabled), true);
    assert.equal(await p.evaluate(() => window.chamadas), 1);
    await p.evaluate(() => window.instalou("A instalação foi cancelada."));
    assert.equal(await texto(p, "#instalar-erro"), "A instalação foi cancelada.");
    assert.equal(await texto(p, "#instalar"), "Instalar neste PC");
    assert.equal(await p.evaluate(() => document.querySelector("#instalar").disabled), false);
    assert.equal(await p.evaluate(() => document.querySelector("#instalar-erro").getAttribute("role")), "alert");
    await foto(p, "instalar");

    await p.setContent(comModo("atualizar"));
    assert.equal(await texto(p, "#instalar-texto"), "Já existe outra versão neste PC. A atualização mantém quem já está autorizado.");
    assert.equal(await texto(p, "#instalar"), "Atualizar");
    await foto(p, "atualizar");
  });

  test("pedidos de outros sites são recusados e não fazem nada", async () => {
    const a = await agente({ id: "123456789", token: "t", lista: LISTA });
    // The other site's page tries a plain cross-origin POST (no custom header, so no preflight)
    // to withdraw access, a read of the state and the icon.
    const pagina = `<!DOCTYPE html><script>
      window.resultado = (async () => {
        const r = {};
        try { await fetch("http://127.0.0.1:${a.porta}/soltar", { method: "POST", mode: "no-cors", body: '{"ID":""}' }); r.soltar = "enviado"; } catch (e) { r.soltar = "erro"; }
        try { await fetch("http://127.0.0.1:${a.porta}/estado"); r.estado = "lido"; } catch (e) { r.estado = "bloqueado"; }
        r.icone = await new Promise((ok) => { const i = new Image(); i.onload = () => ok("carregou"); i.onerror = () => ok("falhou"); i.src = "http://127.0.0.1:${a.porta}/icone.png"; });
        return r;
      })();
    </script>`;
    const outro = await servidor((req, res) => {
      res.setHeader("Content-Type", "text/html; charset=utf-8");
      res.end(pagina);
    });
    try {
      // From localhost the request is cross-site; from another port of 127.0.0.1, same-site.
      for (const origem of [`http://localhost:${outro.porta}/`, `http://127.0.0.1:${outro.porta}/`]) {
        const p = await contexto.newPage();
        const soltar = p.waitForResponse((r) => r.url() === a.url + "soltar");
        await p.goto(origem);
        const r = await p.evaluate(() => window.resultado);
        assert.equal(r.estado, "bloqueado", origem);
        assert.equal(r.icone, "falhou", origem);
        // The withdrawal reached the agent, which refused it: a no-cors POST is not stopped by the
        // browser, only by the agent's own check of where it came from.
        const resposta = await soltar;
        // Refused by the gate (no security headers), not by the later check of POST headers.
        assert.equal(resposta.status(), 403, origem);
        assert.equal(resposta.headers()["content-security-policy"], undefined, origem);
        assert.deepEqual((await a.estado()).quem, ["Celular da Ana", "Notebook <Beto>"], origem);
        await p.close();
      }
    } finally {
      await outro.fechar();
    }
  });
});
