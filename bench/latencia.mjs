// Screen latency on the test desktop, printed (not a test). The PC's wall clock is drawn as a bar
// code on the first monitor (tests/mesa_e2e/janela_mesa relogio) and read back in headless Chromium
// from every frame as it is presented (requestVideoFrameCallback, which fires when a frame is
// handed to the compositor; canvas pixels): capture to presented, in ms. At 1080p30 and 720p60,
// each in a fresh session of its own that lasts SEGUNDOS (90 by default):
//   - through the agent: a "tela" session of the reference controller page, with its sound;
//   - bare: FFmpeg x11grab with the agent's own command line → RTP → the same WebRTC wrapper's
//     track (bench_latencia_crua), no agent, no audio track, in the same run.
// For each: p50/p95 of the first 10 s and of the steady state (the last 60 s, or all after the
// first 10 s in a shorter session), the receiver's jitter-buffer delay over the same windows
// (getStats: jitterBufferDelay / jitterBufferEmittedCount, video and audio), the CPU while
// streaming (the agent with all its children, among them the screen and the Opus encoders; the
// bare sender with its FFmpeg), and the machine's load beside each figure. Also: "ola" → first
// decoded frame of the agent's first session (its encoder choice included) and of later ones, and
// the agent's own peak RSS. Everything runs in a network namespace with only lo up (root).
//
//   node bench/latencia.mjs [SEGUNDOS, 90] [RODADAS, 1]
// With several rounds the order of agent and bare alternates. Binaries as in e2e/ (VOQ_PELUMO,
// VOQ_ENCONTRO, VOQ_JANELA_MESA, VOQ_LATENCIA_CRUA, else the newest build*/).

import fs from "node:fs";
import os from "node:os";
import { programa } from "../e2e/apoio/programas.mjs";
import { Mesa, abrirSessao, ate, esperar, motivoParaPular } from "../e2e/mesa/mesa.mjs";

const SEGUNDOS = Number(process.argv[2] || 90);
const RODADAS = Number(process.argv[3] || 1);
const INICIO = 10;  // the first window, s
const ESTAVEL = 60;  // the steady window at the end, s
const BITS = 24, BLOCO = 32;  // as janela_mesa draws the clock
const MODOS = [
  { nome: "1080p30", alt: 0, fps: 30, l: 1920, a: 1080 },
  { nome: "720p60", alt: 720, fps: 60, l: 1280, a: 720 },
];

const motivo = motivoParaPular();
if (motivo) {
  console.log("latencia: " + motivo);
  process.exit(0);
}
const crua = programa("VOQ_LATENCIA_CRUA", "bench/bench_latencia_crua");
if (!crua) {
  console.log("latencia: bench_latencia_crua não encontrado (compile o alvo)");
  process.exit(0);
}

const pct = (v, p) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
};
const carga = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ")[0];

// In the page: from now on, the age of every presented frame of the video element and, once a
// second, the receiver's cumulative jitter-buffer figures of `window[pc]`. window.medida.parar()
// ends it and gives {quadros: [[t ms, idade ms]], ruins, stats: [[t, vAtraso, vSaidos, aAtraso,
// aSaidos]]}; t counts from the first frame.
async function comecarMedida(pagina, seletor, pc) {
  await pagina.evaluate(
    ([seletor, pc, BITS, BLOCO]) => {
      const v = document.querySelector(seletor);
      const c = document.createElement("canvas");
      const g = c.getContext("2d", { willReadFrequently: true });
      const m = { quadros: [], ruins: 0, stats: [], t0: null, ativo: true };
      const ler = async () => {
        const t = performance.now() - (m.t0 ?? performance.now());
        const r = [t, NaN, NaN, NaN, NaN];
        (await window[pc]().getStats()).forEach((x) => {
          if (x.type !== "inbound-rtp") return;
          const k = x.kind === "video" ? 1 : 3;
          r[k] = x.jitterBufferDelay;
          r[k + 1] = x.jitterBufferEmittedCount;
        });
        if (m.t0 !== null) m.stats.push(r);
      };
      const relogio = setInterval(ler, 1000);
      const quadro = () => {
        if (!m.ativo) return;
        const k = v.videoWidth / 1920;
        const l = Math.ceil(BITS * BLOCO * k), a = Math.ceil(2 * BLOCO * k);
        c.width = l;
        c.height = a;
        g.drawImage(v, 0, 0, l, a, 0, 0, l, a);
        const d = g.getImageData(0, 0, l, a).data;
        const luz = (x, y) => {
          const i = (Math.floor(y) * l + Math.floor(x)) * 4;
          return d[i] + d[i + 1] + d[i + 2] > 384;
        };
        const agora = Date.now();
        let valor = 0, legivel = true;
        for (let b = 0; b < BITS; b++) {
          const x = (b + 0.5) * BLOCO * k;
          const cima = luz(x, 0.5 * BLOCO * k), baixo = luz(x, 1.5 * BLOCO * k);
          if (cima === baixo) legivel = false;
          valor = valor * 2 + (cima ? 1 : 0);
        }
        if (m.t0 === null) {
          m.t0 = performance.now();
          ler();
        }
        if (legivel) {
          const mod = 1 << BITS;
          m.quadros.push([performance.now() - m.t0, ((((agora % mod) - valor) % mod) + mod) % mod]);
        } else m.ruins++;
        v.requestVideoFrameCallback(quadro);
      };
      v.requestVideoFrameCallback(quadro);
      window.medida = {
        parar: async () => {
          m.ativo = false;
          clearInterval(relogio);
          await ler();
          return { quadros: m.quadros, ruins: m.ruins, stats: m.stats };
        },
      };
    },
    [seletor, pc, BITS, BLOCO],
  );
}

// CPU seconds of a set of pids, summed (pids that are gone count for what they had used when
// last seen).
class Cpu {
  constructor(pids) {
    this.vistos = new Map();
    this.olhar(pids);
  }
  olhar(pids) {
    for (const p of pids) {
      const c = Mesa.cpu(p);
      if (Number.isFinite(c)) this.vistos.set(p, c);
    }
  }
  total() {
    let s = 0;
    for (const c of this.vistos.values()) s += c;
    return s;
  }
}

// Runs one measured session of SEGUNDOS: `pids()` gives the processes whose CPU counts. Gives the
// page's figures plus the CPU shares of the whole and of the steady window, and the loads.
async function medir(pagina, seletor, pc, pids) {
  await comecarMedida(pagina, seletor, pc);
  const cargas = [carga()];
  const cpu = new Cpu(pids());
  let t = Date.now();
  const c0 = cpu.total(), t0 = t;
  let cEstavel = NaN, tEstavel = NaN;
  const inicioEstavel = Math.max(INICIO, SEGUNDOS - ESTAVEL);
  while (Date.now() - t0 < SEGUNDOS * 1000) {
    await esperar(500);
    cpu.olhar(pids());
    t = Date.now();
    if (!Number.isFinite(cEstavel) && t - t0 >= inicioEstavel * 1000) {
      cEstavel = cpu.total();
      tEstavel = t;
      cargas.push(carga());
    }
  }
  cpu.olhar(pids());
  const fim = Date.now();
  cargas.push(carga());
  const r = await pagina.evaluate(() => window.medida.parar());
  return {
    ...r,
    cpuEstavel: (cpu.total() - cEstavel) / ((fim - tEstavel) / 1000),
    cpuTudo: (cpu.total() - c0) / ((fim - t0) / 1000),
    cargas,
    inicioEstavel,
  };
}

// Figures of one window [de, ate) s of a measurement.
function janela(r, de, ate_) {
  const idades = r.quadros.filter(([t]) => t >= de * 1000 && t < ate_ * 1000).map(([, i]) => i);
  const st = r.stats.filter(([t]) => t >= de * 1000 - 500 && t <= ate_ * 1000 + 1000);
  const atraso = (k) => {
    if (st.length < 2) return NaN;
    const a = st[0], b = st[st.length - 1];
    return ((b[k] - a[k]) / (b[k + 1] - a[k + 1])) * 1000;
  };
  return { p50: pct(idades, 50), p95: pct(idades, 95), n: idades.length, jbVideo: atraso(1), jbAudio: atraso(3) };
}

const m = new Mesa();
const resultados = [];  // {rodada, modo, caminho, inicio, estavel, ruins, cpu, cargas}
let primeiraDoAgente = NaN;
const primeiros = [];
let picoRss = NaN;
const desdeInicio = Date.now();
try {
  await m.abrir();
  const pagina = m.pagina;
  await m.janela("relogio", "0", "0");
  m.x("xdotool", ["mousemove", "1000", "900"]);  // the drawn pointer stays off the code
  await pagina.evaluate(() => {
    const mandar = window.VOQ.Servidor.mandar.bind(window.VOQ.Servidor);
    window.VOQ.Servidor.mandar = (msg) => {
      if (msg && msg.t === "s" && msg.m && msg.m.t === "ola") window.olaEm = performance.now();
      mandar(msg);
    };
    window.pcDaSessao = () => window.VOQ.Painel.sessao.pc;
    window.pcCru = () => window.cru;
  });
  const primeiroQuadro = () => pagina.evaluate(async () => {
    for (;;) {
      let n = 0;
      (await window.VOQ.Painel.sessao.pc.getStats()).forEach((r) => {
        if (r.type === "inbound-rtp" && r.kind === "video") n = r.framesDecoded || 0;
      });
      if (n > 0) return performance.now() - window.olaEm;
      await new Promise((r) => setTimeout(r, 5));
    }
  });
  const pidsDoAgente = () => [m.agente.proc.pid, ...m.filhos().map((f) => f.pid)];

  // A fresh "tela" session in `modo`, measured.
  const peloAgente = async (modo) => {
    await abrirSessao(pagina, m.pc, "tela");
    const primeiro = await primeiroQuadro();
    if (!Number.isFinite(primeiraDoAgente)) primeiraDoAgente = primeiro;
    else primeiros.push(primeiro);
    await pagina.evaluate(() => { window.VOQ.Mesa.relatar = false; });
    await pagina.evaluate((q) => window.VOQ.Painel.sessao.comando(q), { t: "q", q: 6000, alt: modo.alt, fps: modo.fps });
    await ate(() => {
      const f = m.ffmpegDaTela();
      return f && f.args.includes(String(modo.fps)) && (modo.alt === 0 || f.args.some((a) => a.includes(`scale=-2:${modo.alt}`))) && f;
    }, "o FFmpeg de " + modo.nome, 20000);
    await ate(async () => pagina.evaluate((a) => document.getElementById("video").videoHeight === a, modo.a), "o quadro em " + modo.nome);
    const r = await medir(pagina, "#video", "pcDaSessao", pidsDoAgente);
    await pagina.click("#encerrar");
    await esperar(500);
    return r;
  };

  const pelaCrua = async (modo) => {
    const p = m.rede.iniciar(crua, [], { env: { ...process.env, ...m.env }, stdio: ["pipe", "pipe", "pipe"] });
    const msgs = [];
    let resto = "";
    p.stdout.on("data", (c) => {
      resto += c;
      const partes = resto.split("\n");
      resto = partes.pop();
      for (const l of partes) {
        try {
          msgs.push(JSON.parse(l));
        } catch (_) {
          // not one of our lines
        }
      }
    });
    const oferta = await pagina.evaluate(async () => {
      document.getElementById("cru")?.remove();
      const v = document.createElement("video");
      v.id = "cru";
      v.autoplay = true;
      v.muted = true;
      v.playsInline = true;
      document.body.append(v);
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.cru = pc;
      pc.addTransceiver("video", { direction: "recvonly" });
      pc.ontrack = (ev) => { v.srcObject = new MediaStream([ev.track]); };
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((r) => {
        if (pc.iceGatheringState === "complete") r();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && r();
      });
      return pc.localDescription.sdp;
    });
    p.stdin.write(JSON.stringify({ t: "oferta", sdp: oferta, kbps: 6000, alt: modo.alt, fps: modo.fps, x: 0, y: 0, l: 1920, a: 1080 }) + "\n");
    const resposta = await ate(() => msgs.find((x) => x.t === "resposta"), "a resposta do envio cru");
    await pagina.evaluate((sdp) => window.cru.setRemoteDescription({ type: "answer", sdp }), resposta.sdp);
    let usados = 0;
    const ff = await ate(async () => {
      for (; usados < msgs.length; usados++)
        if (msgs[usados].t === "c") await pagina.evaluate((c) => window.cru.addIceCandidate(c), msgs[usados].c);
      return msgs.find((x) => x.t === "ffmpeg");
    }, "o envio cru conectado", 30000);
    await ate(async () => pagina.evaluate((a) => document.getElementById("cru").videoHeight === a, modo.a), "o quadro cru em " + modo.nome, 30000);
    const r = await medir(pagina, "#cru", "pcCru", () => [p.pid, ff.pid]);
    await pagina.evaluate(() => window.cru.close());
    p.stdin.end();
    await p.terminou;
    return r;
  };

  for (let rodada = 1; rodada <= RODADAS; rodada++) {
    for (const modo of MODOS) {
      const caminhos = [["agente", peloAgente], ["cru", pelaCrua]];
      if (rodada % 2 === 0) caminhos.reverse();
      for (const [caminho, f] of caminhos) {
        const r = await f(modo);
        resultados.push({
          rodada, modo: modo.nome, caminho,
          inicio: janela(r, 0, INICIO), estavel: janela(r, r.inicioEstavel, SEGUNDOS),
          ruins: r.ruins, cpu: r.cpuEstavel, cargas: r.cargas, janelaEstavel: SEGUNDOS - r.inicioEstavel,
        });
        console.error(`latencia: rodada ${rodada} ${modo.nome} ${caminho} feito`);
      }
    }
  }
  // Before the end of the run: the agent's own high-water mark, not its children's.
  try {
    picoRss = Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${m.agente.proc.pid}/status`, "utf8"))[1]) / 1024;
  } catch (_) {
    // the agent is gone
  }
} finally {
  await m.fechar();
}

const f = (x) => (Number.isFinite(x) ? x.toFixed(0) : "-");
const pc_ = (x) => (Number.isFinite(x) ? (100 * x).toFixed(0) + "%" : "-");
const linhas = [];
linhas.push(`latência captura → quadro apresentado (requestVideoFrameCallback), ms; sessões de ${SEGUNDOS} s, uma nova por modo;`);
linhas.push(`início = primeiros ${INICIO} s, estável = últimos ${Math.min(ESTAVEL, SEGUNDOS - INICIO)} s; jb = atraso médio do buffer de jitter do receptor (getStats) na mesma janela;`);
linhas.push(`CPU na janela estável: agente com todos os filhos (FFmpeg da tela e do som) / envio cru com o seu FFmpeg; ${os.cpus().length} núcleos; carga = loadavg de 1 min no início, no começo da janela estável e no fim`);
linhas.push("rod modo     caminho  início p50/p95  jb vídeo/som  estável p50/p95  jb vídeo/som  quadros  ilegíveis  CPU   carga");
for (const r of resultados) {
  const i = r.inicio, e = r.estavel;
  linhas.push(
    `${String(r.rodada).padStart(3)} ${r.modo.padEnd(8)} ${r.caminho.padEnd(7)}  ${(f(i.p50) + "/" + f(i.p95)).padStart(14)}  ${(f(i.jbVideo) + "/" + f(i.jbAudio)).padStart(12)}  ` +
    `${(f(e.p50) + "/" + f(e.p95)).padStart(15)}  ${(f(e.jbVideo) + "/" + f(e.jbAudio)).padStart(12)}  ${String(e.n).padStart(7)}  ${String(r.ruins).padStart(9)}  ${pc_(r.cpu).padStart(4)}  ${r.cargas.join(" ")}`,
  );
}
for (const r of resultados.filter((x) => x.caminho === "agente")) {
  const c = resultados.find((x) => x.caminho === "cru" && x.rodada === r.rodada && x.modo === r.modo);
  if (!c) continue;
  linhas.push(`rodada ${r.rodada} ${r.modo.padEnd(8)} agente/cru estável p50 ${(r.estavel.p50 / c.estavel.p50).toFixed(2)}×, p95 ${(r.estavel.p95 / c.estavel.p95).toFixed(2)}×`);
}
linhas.push(`"ola" → primeiro quadro decodificado: primeira sessão do agente ${f(primeiraDoAgente)} ms; as seguintes: ${primeiros.map(f).join(" ")} ms`);
linhas.push(`pico de memória (VmHWM) do processo do agente: ${Number.isFinite(picoRss) ? picoRss.toFixed(0) : "-"} MB; duração do bench ${((Date.now() - desdeInicio) / 1000).toFixed(0)} s`);
console.log(linhas.join("\n"));
