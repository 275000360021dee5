// Screen latency on the test desktop, printed (not a test): the PC's wall clock drawn as a bar code
// on the first monitor (tests/mesa_e2e/janela_mesa relogio) and read back from every decoded frame
// in headless Chromium (canvas pixels, requestVideoFrameCallback), capture to decoded, p50/p95 in
// ms, at 1080p30 and 720p60:
//   - through the agent: a "tela" session of the reference controller page;
//   - bare: FFmpeg x11grab with the agent's own command line → RTP → the same WebRTC wrapper's
//     track (bench_latencia_crua), no agent, so the agent's own cost shows as a ratio;
// plus "ola" → first decoded frame over 10 sessions, and the CPU of the agent, of its FFmpeg and of
// the bare sender while streaming. Everything runs in a network namespace with only lo up (root).
//
//   node bench/latencia.mjs [amostras por medida, 300]
// Binaries as in e2e/ (VOQ_PELUMO, VOQ_ENCONTRO, VOQ_JANELA_MESA, VOQ_LATENCIA_CRUA, else the
// newest build*/).

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Mesa, abrirSessao, ate, esperar, motivoParaPular, raiz } from "../e2e/mesa/mesa.mjs";

const AMOSTRAS = Number(process.argv[2] || 300);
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
const crua =
  process.env.VOQ_LATENCIA_CRUA ||
  fs.readdirSync(raiz)
    .filter((n) => n.startsWith("build"))
    .map((n) => path.join(raiz, n, "bench", "bench_latencia_crua"))
    .filter((p) => fs.existsSync(p))
    .sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs)[0];
if (!crua) {
  console.log("latencia: bench_latencia_crua não encontrado (compile o alvo)");
  process.exit(0);
}

const pct = (v, p) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
};

// In the page: reads the clock from `n` decoded frames of a video element; gives the ages in ms.
async function lerRelogio(pagina, seletor, n) {
  return pagina.evaluate(
    ([seletor, n, BITS, BLOCO]) =>
      new Promise((ok) => {
        const v = document.querySelector(seletor);
        const c = document.createElement("canvas");
        const g = c.getContext("2d", { willReadFrequently: true });
        const idades = [];
        let ruins = 0;
        const quadro = () => {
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
          let valor = 0, ok_ = true;
          for (let b = 0; b < BITS; b++) {
            const x = (b + 0.5) * BLOCO * k;
            const cima = luz(x, 0.5 * BLOCO * k), baixo = luz(x, 1.5 * BLOCO * k);
            if (cima === baixo) ok_ = false;
            valor = valor * 2 + (cima ? 1 : 0);
          }
          if (ok_) {
            const mod = 1 << BITS;
            idades.push((((agora % mod) - valor) % mod + mod) % mod);
          } else ruins++;
          if (idades.length >= n) ok({ idades, ruins });
          else v.requestVideoFrameCallback(quadro);
        };
        v.requestVideoFrameCallback(quadro);
      }),
    [seletor, n, BITS, BLOCO],
  );
}

// CPU share of a core for each pid while f runs.
async function cpuDurante(pids, f) {
  const c0 = pids.map(Mesa.cpu), t0 = Date.now();
  const r = await f();
  const s = (Date.now() - t0) / 1000;
  return { r, cpu: pids.map((p, i) => (Mesa.cpu(p) - c0[i]) / s) };
}

const m = new Mesa();
const linhas = [];
try {
  await m.abrir();
  const pagina = m.pagina;
  await m.janela("relogio", "0", "0");
  m.x("xdotool", ["mousemove", "1000", "900"]);  // the drawn pointer stays off the code

  // ---- through the agent ----
  await pagina.evaluate(() => {
    const mandar = window.VOQ.Servidor.mandar.bind(window.VOQ.Servidor);
    window.VOQ.Servidor.mandar = (msg) => {
      if (msg && msg.t === "s" && msg.m && msg.m.t === "ola") window.olaEm = performance.now();
      mandar(msg);
    };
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
  await abrirSessao(pagina, m.pc, "tela");
  // The agent's first session also walks the encoder table down to the one that works here.
  const primeiraDoAgente = await primeiroQuadro();
  await pagina.evaluate(() => { window.VOQ.Mesa.relatar = false; });
  const agente = {};
  for (const modo of MODOS) {
    await pagina.evaluate((q) => window.VOQ.Painel.sessao.comando(q), { t: "q", q: 6000, alt: modo.alt, fps: modo.fps });
    const ff = await ate(() => {
      const f = m.ffmpegDaTela();
      return f && f.args.includes(String(modo.fps)) && (modo.alt === 0 || f.args.some((a) => a.includes(`scale=-2:${modo.alt}`))) && f;
    }, "o FFmpeg de " + modo.nome, 20000);
    await ate(async () => pagina.evaluate((a) => document.getElementById("video").videoHeight === a, modo.a), "o quadro em " + modo.nome);
    await lerRelogio(pagina, "#video", 30);  // settle
    const { r, cpu } = await cpuDurante([m.agente.proc.pid, ff.pid], () => lerRelogio(pagina, "#video", AMOSTRAS));
    agente[modo.nome] = { ...r, cpu };
  }

  // "ola" → first decoded frame, 10 more sessions (proved with the session key of the one before).
  const primeiros = [];
  for (let i = 0; i < 10; i++) {
    await pagina.click("#encerrar");
    await esperar(300);
    await pagina.evaluate(() => { window.olaEm = 0; });
    await abrirSessao(pagina, m.pc, "tela");
    primeiros.push(await primeiroQuadro());
  }
  await pagina.click("#encerrar");

  // ---- bare ----
  const cru = {};
  for (const modo of MODOS) {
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
    await lerRelogio(pagina, "#cru", 30);
    const { r, cpu } = await cpuDurante([p.pid, ff.pid], () => lerRelogio(pagina, "#cru", AMOSTRAS));
    cru[modo.nome] = { ...r, cpu };
    await pagina.evaluate(() => window.cru.close());
    p.stdin.end();
    await p.terminou;
  }

  const f = (x) => (Number.isFinite(x) ? x.toFixed(0) : "-");
  const pc_ = (x) => (Number.isFinite(x) ? (100 * x).toFixed(0) + "%" : "-");
  linhas.push(`latência captura → quadro decodificado (${AMOSTRAS} quadros por medida; ${os.cpus().length} núcleos)`);
  linhas.push("modo      caminho  p50 ms  p95 ms  ilegíveis  CPU processo  CPU FFmpeg");
  for (const modo of MODOS) {
    for (const [nome, r] of [["agente", agente[modo.nome]], ["cru", cru[modo.nome]]]) {
      linhas.push(`${modo.nome.padEnd(9)} ${nome.padEnd(8)} ${f(pct(r.idades, 50)).padStart(6)}  ${f(pct(r.idades, 95)).padStart(6)}  ${String(r.ruins).padStart(9)}  ${pc_(r.cpu[0]).padStart(12)}  ${pc_(r.cpu[1]).padStart(10)}`);
    }
    const a = agente[modo.nome], c = cru[modo.nome];
    linhas.push(`${modo.nome.padEnd(9)} agente/cru p50 ${(pct(a.idades, 50) / pct(c.idades, 50)).toFixed(2)}×, p95 ${(pct(a.idades, 95) / pct(c.idades, 95)).toFixed(2)}×`);
  }
  linhas.push(`"ola" → primeiro quadro decodificado, 10 sessões: p50 ${f(pct(primeiros, 50))} ms (todas: ${primeiros.map(f).join(" ")}); a primeira sessão do agente, com a digital e a troca de codificador: ${f(primeiraDoAgente)} ms`);
} finally {
  await m.fechar();
}
console.log(linhas.join("\n"));
