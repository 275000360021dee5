// The fault table: the real agent (`voq-pelumo servir -dev`, test mode) and the real rendezvous
// server (voq-encontro), in a network namespace with only lo up, put through the faults a PC meets:
// kill -9 in the middle of saves, a full disk, a read-only data folder, the rendezvous server killed,
// stopped, restarted and restarted with its state lost, idle connections taking the descriptors,
// FFmpeg killed in the middle of a "tela" session and the controller's browser vanishing. Each
// asserts that nothing is lost and that the agent is back online within its reconnect wait (1 s
// doubling to 30 s). Needs root (ip netns, mounts); skipped otherwise.

import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  Rede,
  abrirSessao,
  cadastrarEParear,
  esperar,
  motivoParaPular,
  raiz,
} from "../arquivos/apoio.mjs";
import { argsChromium, programa } from "../apoio/programas.mjs";
import { chromium } from "playwright-core";

const aqui = path.dirname(fileURLToPath(import.meta.url));
const cliente = path.join(aqui, "cliente.mjs");
const pular = motivoParaPular();

const voqPelumo = () => programa("VOQ_PELUMO", "voq-pelumo");
const voqEncontro = () => programa("VOQ_ENCONTRO", "ferramentas/encontro/voq-encontro");

// The longest the agent may take to be back once the fault is gone: the reconnect wait's cap and
// a registration's time budget.
const kDeVolta = 55000;
// Ports below the system's ephemeral range, as the product's 7820 is: a client that keeps
// connecting to a port in that range while nothing listens can be given that very port as its own
// and connect to itself, and the leftover blocks the agent's listening for a minute.
const kPortaEncontro = 7810;
const kPortaJanela = 7820;

// Every process a test starts is ended after it, whatever the test's outcome.
function iniciar(rede, ...args) {
  const p = rede.iniciar(...args);
  vivos.push(p);
  return p;
}

// voq-encontro on a fixed port (the namespace is ours, so it is free), its state in `estado`.
const vivos = [];
async function encontro(rede, estado) {
  const enc = iniciar(rede, voqEncontro(), ["--porta", String(kPortaEncontro), "--estado", estado]);
  await new Promise((resolve, reject) => {
    let saida = "";
    enc.stdout.on("data", (c) => {
      saida += c;
      if (saida.includes("\n")) resolve();
    });
    enc.on("exit", () => reject(new Error("voq-encontro terminou: " + enc.saida)));
  });
  return enc;
}
const base = `http://localhost:${kPortaEncontro}`;

// The agent on `dados`; `antes` goes in front of the program (a mount, a descriptor limit).
function agente(rede, dados, { antes = [], env = {} } = {}) {
  const casa = path.join(path.dirname(dados), "casa");
  fs.mkdirSync(path.join(casa, "Downloads"), { recursive: true });
  const args = ["servir", "-dev", base, "-dados", dados, "-porta", String(kPortaJanela)];
  const [prog, ...resto] = antes.length ? [...antes, voqPelumo(), ...args] : [voqPelumo(), ...args];
  return iniciar(rede, prog, resto, { env: { PATH: process.env.PATH, HOME: casa, LANG: "C.UTF-8", ...env } });
}

// The data folder on a tmpfs of `tamanho` of its own, seen by the agent alone (a private mount
// namespace); from outside it is /proc/<pid>/root/<dados>.
const emTmpfs = (tamanho, dados) => [
  "unshare", "-m", "--propagation", "private", "sh", "-c",
  'mount -t tmpfs -o size="$1",mode=0700 voq-falha "$2" && shift 2 && exec "$@"', "sh", tamanho, dados,
];

function chamar(rede, ...args) {
  try {
    return rede.rodar(process.execPath, [cliente, ...args.map(String)], { timeout: 20000 });
  } catch (_) {
    return null;
  }
}
const estado = (rede) => {
  const t = chamar(rede, "estado", kPortaJanela);
  return t ? JSON.parse(t) : null;
};
const postar = (rede, rota) => {
  const t = chamar(rede, "postar", kPortaJanela, rota) || "0 ";
  const i = t.indexOf(" ");
  return { status: Number(t.slice(0, i)), corpo: t.slice(i + 1) };
};

// Waits until the agent is online with a PC number (`id`, when given, that one); gives the state
// and how long it took.
async function online(rede, proc, id, limite = kDeVolta) {
  const t0 = Date.now();
  for (;;) {
    const e = estado(rede);
    if (e && e.online && /^\d{9}$/.test(e.id) && (!id || e.id === id)) return { e, ms: Date.now() - t0 };
    if (proc.exitCode !== null) assert.fail("o agente terminou: " + proc.saida.slice(-2000));
    if (Date.now() - t0 > limite) assert.fail(`o agente não voltou em ${limite} ms: ${JSON.stringify(e)}`);
    await esperar(200);
  }
}

async function matar(proc, sinal = "SIGKILL") {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  proc.kill(sinal);
  await proc.terminou;
}

const lerJson = (p) => JSON.parse(fs.readFileSync(p, "utf8"));
const tempos = [];
const anotar = (linha) => {
  tempos.push(linha);
  process.stderr.write(`falhas: ${linha}\n`);
};

describe("tabela de falhas: agente e ponto de encontro reais", { skip: pular || false }, () => {
  let rede;
  before(() => {
    rede = new Rede();
  });
  afterEach(async () => {
    while (vivos.length) await matar(vivos.pop());
  });
  after(async () => {
    await rede?.fechar();
  });

  test("kill -9 no meio de gravações: pc.json sempre inteiro, a identidade nunca se perde", async () => {
    const pasta = rede.pasta("voq-falhas-kill-");
    const enc = await encontro(rede, path.join(pasta, "encontro.json"));
    const dados = path.join(pasta, "dados");
    let proc = agente(rede, dados);
    const { e: inicio } = await online(rede, proc);
    const id0 = lerJson(path.join(dados, "pc.json"));
    assert.equal(id0.id, inicio.id);

    let gravacoes = 0;
    for (let rodada = 0; rodada < 25; rodada++) {
      // Every POST /soltar saves pc.json; the kill lands at a random point among them.
      const martelo = iniciar(rede, process.execPath, [cliente, "martelar", kPortaJanela, "/soltar", "4000"]);
      let contagem = "";
      const primeira = new Promise((r) =>
        martelo.stdout.on("data", (c) => {
          contagem += c;
          if (contagem.includes("+")) r();
        }),
      );
      const fechou = new Promise((r) => martelo.on("close", r));
      await Promise.race([primeira, fechou]);
      await esperar(Math.floor(Math.random() * 300));
      await matar(proc);
      await fechou;
      const n = JSON.parse(contagem.split("\n").filter((l) => l.startsWith("{")).pop() || '{"ok":0}');
      gravacoes += n.ok;
      const d = lerJson(path.join(dados, "pc.json"));  // never empty, never half-written
      assert.equal(d.id, id0.id);
      assert.equal(d.token, id0.token);
      // As the service does: start again, and again 3 s later while the port is still held.
      for (let tentativa = 0; ; tentativa++) {
        proc = agente(rede, dados);
        try {
          const { ms } = await online(rede, proc, id0.id);
          if (rodada === 0) anotar(`kill -9: de volta em ${ms} ms`);
          break;
        } catch (err) {
          if (tentativa > 5 || !/Address already in use/.test(proc.saida)) throw err;
          anotar(`kill -9: a porta ainda estava tomada: ${rede.rodar("ss", ["-tanpe"]).split("\n").filter((l) => l.includes(":" + kPortaJanela)).join(" | ")}`);
          await esperar(3000);
        }
      }
    }
    assert.ok(gravacoes >= 25, `poucas gravações: ${gravacoes}`);
    anotar(`kill -9: 25 rodadas, ${gravacoes} gravações completas, pc.json sempre legível`);
    await matar(proc);
    await matar(enc);
  });

  test("disco cheio e pasta somente leitura: o pc.json fica como estava e nada sobra", async () => {
    const pasta = rede.pasta("voq-falhas-disco-");
    const enc = await encontro(rede, path.join(pasta, "encontro.json"));
    const dados = path.join(pasta, "dados");
    fs.mkdirSync(dados);
    const proc = agente(rede, dados, { antes: emTmpfs("256k", dados) });
    const { e } = await online(rede, proc);
    const visto = `/proc/${proc.pid}/root${dados}`;
    const antes = fs.readFileSync(path.join(visto, "pc.json"), "utf8");

    // Fill the disk.
    const enchimento = path.join(visto, "enchimento");
    const fd = fs.openSync(enchimento, "w");
    try {
      for (;;) fs.writeSync(fd, Buffer.alloc(4096, 1));
    } catch (err) {
      assert.equal(err.code, "ENOSPC");
    }
    fs.closeSync(fd);
    let r = postar(rede, "/soltar");
    assert.equal(r.status, 400, r.corpo);
    assert.match(r.corpo, /pc\.json\.novo/);
    assert.equal(fs.readFileSync(path.join(visto, "pc.json"), "utf8"), antes);
    assert.ok(!fs.existsSync(path.join(visto, "pc.json.novo")), "sobrou pc.json.novo");
    assert.equal((await online(rede, proc, e.id, 1000)).e.id, e.id);
    fs.unlinkSync(enchimento);
    assert.equal(postar(rede, "/soltar").status, 200);

    // Read-only.
    execFileSync("nsenter", ["-t", String(proc.pid), "-m", "mount", "-o", "remount,ro", dados]);
    r = postar(rede, "/soltar");
    assert.equal(r.status, 400, r.corpo);
    assert.equal(fs.readFileSync(path.join(visto, "pc.json"), "utf8"), antes);
    assert.equal((await online(rede, proc, e.id, 1000)).e.id, e.id);
    execFileSync("nsenter", ["-t", String(proc.pid), "-m", "mount", "-o", "remount,rw", dados]);
    assert.equal(postar(rede, "/soltar").status, 200);
    anotar("disco cheio e somente leitura: 400 com o erro, pc.json intacto, nenhum pc.json.novo, sempre online");
    await matar(proc);
    await matar(enc);
  });

  test("ponto de encontro morto, parado, reiniciado e reiniciado sem estado", async () => {
    const pasta = rede.pasta("voq-falhas-encontro-");
    const arquivo = path.join(pasta, "encontro.json");
    let enc = await encontro(rede, arquivo);
    const dados = path.join(pasta, "dados");
    const proc = agente(rede, dados);
    const { e } = await online(rede, proc);

    // Killed, restarted with its state: the same number comes back.
    await matar(enc);
    await esperar(3000);
    enc = await encontro(rede, arquivo);
    let volta = await online(rede, proc, e.id);
    anotar(`encontro morto 3 s e reiniciado: de volta em ${volta.ms} ms com o mesmo número`);

    // Stopped for a while, then let go.
    process.kill(enc.pid, "SIGSTOP");
    await esperar(8000);
    process.kill(enc.pid, "SIGCONT");
    volta = await online(rede, proc, e.id);
    anotar(`encontro parado 8 s: de volta em ${volta.ms} ms`);

    // Restarted with its state lost: the old credential is refused and the PC registers anew.
    await matar(enc);
    fs.rmSync(arquivo, { force: true });
    enc = await encontro(rede, arquivo);
    volta = await online(rede, proc);
    assert.notEqual(volta.e.id, e.id);
    assert.equal(lerJson(path.join(dados, "pc.json")).id, volta.e.id);
    anotar(`encontro sem estado: novo número ${volta.e.id} em ${volta.ms} ms, gravado no pc.json`);
    await matar(proc);
    await matar(enc);
  });

  test("conexões paradas não esgotam os descritores: o agente volta depois do encontro reiniciado", async () => {
    const pasta = rede.pasta("voq-falhas-descritores-");
    const arquivo = path.join(pasta, "encontro.json");
    let enc = await encontro(rede, arquivo);
    const dados = path.join(pasta, "dados");
    const limite = 256;
    const proc = agente(rede, dados, { antes: ["prlimit", `--nofile=${limite}:${limite}`] });
    const { e } = await online(rede, proc);

    const segura = iniciar(rede, process.execPath, [cliente, "segurar", kPortaJanela, "2000"]);
    await new Promise((resolve) => {
      let s = "";
      segura.stdout.on("data", (c) => {
        s += c;
        if (s.includes("abertas")) resolve();
      });
    });
    const abertos = fs.readdirSync(`/proc/${proc.pid}/fd`).length;
    assert.ok(abertos < limite - 64, `o agente tem ${abertos} descritores abertos de ${limite}`);

    await matar(enc);
    await esperar(2000);
    enc = await encontro(rede, arquivo);
    const volta = await online(rede, proc, e.id);
    assert.equal(postar(rede, "/encerrar").status, 200);
    assert.match(proc.saida, /janela: limite de 64 conexões abertas atingido/);
    anotar(`2000 conexões paradas, ${abertos} descritores no agente; de volta em ${volta.ms} ms`);
    await matar(segura);
    await matar(proc);
    await matar(enc);
  });
});

// Headless Chromium in the namespace whose main process id is known (its launcher writes it).
async function navegador(rede) {
  const perfil = rede.pasta("voq-falhas-chromium-");
  const pasta = rede.pasta("voq-falhas-lancador-");
  const lancador = path.join(pasta, "chromium");
  const real = process.env.VOQ_CHROMIUM || execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
  fs.writeFileSync(lancador, `#!/bin/sh\necho $$ > ${pasta}/pid\nexec ip netns exec ${rede.nome} ${real} "$@"\n`, {
    mode: 0o755,
  });
  const contexto = await chromium.launchPersistentContext(perfil, {
    executablePath: lancador,
    headless: true,
    args: [
      ...argsChromium, "--allow-loopback-in-peer-connection", "--autoplay-policy=no-user-gesture-required",
    ],
  });
  return { contexto, pid: Number(fs.readFileSync(path.join(pasta, "pid"), "utf8")) };
}

const quadros = (pagina) =>
  pagina.evaluate(async () => {
    const s = window.VOQ.Painel.sessao;
    let q = -1;
    if (s) (await s.pc.getStats()).forEach((e) => {
      if (e.type === "inbound-rtp" && e.kind === "video") q = e.framesDecoded || 0;
    });
    return q;
  });

describe("tabela de falhas: sessão de tela", { skip: pular || false }, () => {
  let rede, mesa, proc, enc, nav, pagina, pc, dados;

  before(async () => {
    rede = new Rede();
    mesa = rede.pasta("voq-falhas-mesa-");
    const atribuicoes = rede.rodar(path.join(raiz, "e2e", "mesa-de-teste"), ["iniciar", mesa]);
    const env = {};
    for (const m of atribuicoes.matchAll(/^export (\w+)=(.*)$/gm)) env[m[1]] = m[2];
    const pasta = rede.pasta("voq-falhas-tela-");
    enc = await encontro(rede, path.join(pasta, "encontro.json"));
    dados = path.join(pasta, "dados");
    proc = agente(rede, dados, { env });
    await online(rede, proc);
    nav = await navegador(rede);
    ({ pagina, pc } = await cadastrarEParear(nav.contexto, base, {
      proc,
      porta: kPortaJanela,
      url: `http://127.0.0.1:${kPortaJanela}`,
    }));
  });

  after(async () => {
    try {
      await nav?.contexto.close();
    } catch (_) {
      // the browser was killed by the test
    }
    if (mesa) rede.rodar(path.join(raiz, "e2e", "mesa-de-teste"), ["parar", mesa]);
    await rede?.fechar();
  });

  test("FFmpeg morto no meio da tela: a imagem continua na mesma sessão", async () => {
    await abrirSessao(pagina, pc, "tela");
    for (let i = 0; (await quadros(pagina)) < 30; i++) {
      assert.ok(i < 200, "o vídeo não chegou");
      await esperar(100);
    }
    const filhos = execFileSync("ps", ["-o", "pid=,args=", "--ppid", String(proc.pid)]).toString();
    const linha = filhos.split("\n").find((l) => /ffmpeg/.test(l) && /x11grab/.test(l));
    assert.ok(linha, filhos);
    const q0 = await quadros(pagina);
    process.kill(Number(linha.trim().split(/\s+/)[0]), "SIGKILL");
    const t0 = Date.now();
    for (;;) {
      if ((await quadros(pagina)) > q0 + 60) break;
      assert.ok(Date.now() - t0 < 20000, "a imagem não voltou");
      await esperar(100);
    }
    assert.match(await pagina.textContent("#sessao-estado"), /^Conectado/);
    anotar(`FFmpeg morto: imagem de volta em ${Date.now() - t0} ms, mesma sessão`);
  });

  test("o navegador do controlador some: a sessão termina, fica no histórico, o agente segue online", async () => {
    assert.notEqual((await online(rede, proc)).e.controlando, "");
    process.kill(nav.pid, "SIGKILL");
    const t0 = Date.now();
    for (;;) {
      const e = estado(rede);
      if (e && e.controlando === "") break;
      assert.ok(Date.now() - t0 < 40000, "a sessão não terminou: " + JSON.stringify(e));
      await esperar(250);
    }
    const ms = Date.now() - t0;
    await online(rede, proc);
    const historico = fs.readFileSync(path.join(dados, "historico.jsonl"), "utf8");
    assert.match(historico, /"tipo":"parou de controlar \(/);
    anotar(`navegador morto: sessão encerrada em ${ms} ms, "parou de controlar" no histórico, online`);
  });
});
