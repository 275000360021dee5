// The PC's desktop for the "tela" end-to-end runs and the latency bench: the test desktop, the
// rendezvous server, the agent and headless Chromium in one network namespace with only lo up
// (e2e/arquivos/apoio.mjs), plus what the tests look at on the PC's side: small X windows of
// their own (tests/mesa_e2e/janela_mesa), the X pointer, the clipboard, the agent's children and
// its log, and the browser's receive statistics.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  Rede,
  abrirNavegador,
  abrirSessao,
  cadastrarEParear,
  esperar,
  iniciarAgente,
  iniciarEncontro,
  motivoParaPular as motivoDaSessao,
  raiz,
} from "../arquivos/apoio.mjs";
import { programa } from "../apoio/programas.mjs";

export { abrirSessao, esperar, raiz };

export const janelaMesa = () => programa("VOQ_JANELA_MESA", "tests/mesa_e2e/janela_mesa");

export function motivoParaPular() {
  const m = motivoDaSessao();
  if (m) return m;
  if (!janelaMesa()) return "janela_mesa não encontrada: compile o alvo janela_mesa ou defina VOQ_JANELA_MESA";
  for (const p of ["xdotool", "xclip", "paplay", "ffmpeg"]) {
    try {
      execFileSync("sh", ["-c", `command -v ${p}`]);
    } catch (_) {
      return `sem o programa ${p}`;
    }
  }
  return "";
}

// Waits until f() gives something truthy; the limit only keeps a broken run from hanging.
export async function ate(f, descricao, limite = 20000, passo = 50) {
  const fim = Date.now() + limite;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > fim) assert.fail("não aconteceu: " + descricao);
    await esperar(passo);
  }
}

// Everything of one run. `abrir()` starts it all and pairs the page with the agent's PC.
export class Mesa {
  async abrir({ mesa = {} } = {}) {
    this.rede = new Rede();
    this.pastaMesa = this.rede.pasta("voq-e2e-mesa-");
    const atribuicoes = this.rede.rodar(path.join(raiz, "e2e", "mesa-de-teste"), ["iniciar", this.pastaMesa], {
      env: { ...process.env, ...mesa },
    });
    this.env = {};
    for (const m of atribuicoes.matchAll(/^export (\w+)=(.*)$/gm)) this.env[m[1]] = m[2];
    assert.ok(this.env.DISPLAY, atribuicoes);
    this.base = await iniciarEncontro(this.rede);
    this.agente = iniciarAgente(this.rede, this.base, this.env);
    this.contexto = await abrirNavegador(this.rede);
    ({ pagina: this.pagina, pc: this.pc, aut: this.aut } = await cadastrarEParear(this.contexto, this.base, this.agente));
    return this;
  }

  // Every step runs even when one before it failed, so no desktop or namespace is left behind.
  async fechar() {
    try {
      await this.contexto?.close();
    } catch (_) {
      // the browser is gone already
    }
    try {
      if (this.pastaMesa) this.rede.rodar(path.join(raiz, "e2e", "mesa-de-teste"), ["parar", this.pastaMesa]);
    } finally {
      await this.rede?.fechar();
    }
  }

  // A program of the test desktop inside the namespace (X and PulseAudio tools), its output.
  x(programa, args, opcoes = {}) {
    return this.rede.rodar(programa, args, { env: { ...process.env, ...this.env }, ...opcoes });
  }

  // One of our X windows; resolves once it is mapped. Its stdout lines are kept in `linhas`.
  async janela(...args) {
    const p = this.rede.iniciar(janelaMesa(), args, {
      env: { ...process.env, ...this.env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    p.linhas = [];
    let resto = "";
    p.stdout.on("data", (c) => {
      resto += c;
      const partes = resto.split("\n");
      resto = partes.pop();
      p.linhas.push(...partes);
    });
    await ate(() => p.linhas.includes("pronta") || p.exitCode !== null, "janela_mesa " + args.join(" "));
    assert.ok(p.linhas.includes("pronta"), p.saida);
    p.fechar = async () => {
      if (p.exitCode === null) p.kill("SIGTERM");
      await p.terminou;
    };
    return p;
  }

  ponteiro() {
    const s = this.x("xdotool", ["getmouselocation", "--shell"]);
    return { x: Number(/X=(\d+)/.exec(s)[1]), y: Number(/Y=(\d+)/.exec(s)[1]) };
  }

  clipboard() {
    try {
      return this.x("xclip", ["-o", "-selection", "clipboard"], { stdio: ["ignore", "pipe", "ignore"] });
    } catch (_) {
      return null;  // nobody owns the selection yet
    }
  }

  // Copies a text on the PC as a program would. xclip stays in the foreground as the selection's
  // owner until another copy takes it.
  copiar(texto) {
    const arq = path.join(this.pastaMesa, `copia-${Date.now()}.txt`);
    fs.writeFileSync(arq, texto);
    this.rede.iniciar("xclip", ["-quiet", "-selection", "clipboard", "-i", arq], {
      env: { ...process.env, ...this.env },
      stdio: ["ignore", "ignore", "pipe"],
    });
  }

  // The agent's log: in test mode it stays on standard error.
  log() {
    return this.agente.proc.saida;
  }

  // The agent's descendants as {pid, args}, from /proc.
  filhos() {
    const pais = new Map();
    for (const n of fs.readdirSync("/proc")) {
      if (!/^\d+$/.test(n)) continue;
      try {
        const stat = fs.readFileSync(`/proc/${n}/stat`, "utf8");
        const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
        pais.set(Number(n), ppid);
      } catch (_) {
        // gone meanwhile
      }
    }
    const meus = new Set([this.agente.proc.pid]);
    let mudou = true;
    while (mudou) {
      mudou = false;
      for (const [pid, ppid] of pais)
        if (!meus.has(pid) && meus.has(ppid)) {
          meus.add(pid);
          mudou = true;
        }
    }
    meus.delete(this.agente.proc.pid);
    const r = [];
    for (const pid of meus) {
      try {
        r.push({ pid, args: fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean) });
      } catch (_) {
        // gone meanwhile
      }
    }
    return r;
  }

  // The agent's screen encoder (the FFmpeg child that reads x11grab), or undefined.
  ffmpegDaTela() {
    return this.filhos().find((f) => f.args.includes("x11grab"));
  }

  // CPU seconds (user + system) a process has used so far.
  static cpu(pid) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const c = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      return (Number(c[11]) + Number(c[12])) / 100;  // clock ticks of 1/100 s on Linux
    } catch (_) {
      return NaN;
    }
  }
}

// The session's inbound video and audio statistics (the "inbound-rtp" records), from the page.
export const recepcao = (pagina) =>
  pagina.evaluate(async () => {
    const s = window.VOQ.Painel.sessao;
    const r = { video: null, audio: null };
    if (!s || !s.pc) return r;
    (await s.pc.getStats()).forEach((x) => {
      if (x.type === "inbound-rtp") r[x.kind] = x;
    });
    return r;
  });

// The colour [r, g, b] of the decoded picture at a pixel of the picture.
export const corNoQuadro = (pagina, x, y) =>
  pagina.evaluate(
    ([x, y]) => {
      const v = document.getElementById("video");
      if (!v.videoWidth) return null;
      const c = document.createElement("canvas");
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      const g = c.getContext("2d", { willReadFrequently: true });
      g.drawImage(v, 0, 0);
      return Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
    },
    [x, y],
  );

// Close enough to a colour after H.264's 4:2:0 and limited range.
export const parecida = (cor, alvo) => cor && cor.every((v, i) => Math.abs(v - alvo[i]) < 40);
