// Reference for bench/baixar_chromium.mjs: the same kind of transfer between two headless
// Chromium browsers (49152-byte messages, 512 KiB low mark, 4 MiB high mark), in a loopback-only
// network namespace of its own, with the busiest threads of the browsers while it runs. It shows
// what Chromium itself takes in through a data channel on this machine, with no agent involved.
// Printed, not judged.
//
//   node bench/canal_chromium.mjs [MB]   (default 200; run as root)

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { argsChromium } from "../e2e/apoio/programas.mjs";
import { Rede } from "../e2e/arquivos/apoio.mjs";

// Playwright is installed for the end-to-end tests, beside them.
const { chromium } = createRequire(new URL("../e2e/arquivos/apoio.mjs", import.meta.url))("playwright-core");

const mb = Number(process.argv[2] || 200);
const PEDACO = 49152;

if (process.getuid?.() !== 0) {
  console.error("precisa de root (ip netns)");
  process.exit(1);
}
const real = process.env.VOQ_CHROMIUM || execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();

// A browser whose page may gather host candidates: with only lo in the namespace there is no
// default route, so Chromium offers no address to a page without media permission.
async function navegador(rede) {
  const perfil = rede.pasta("voq-bench-chromium-");
  const lancador = path.join(rede.pasta("voq-bench-lancador-"), "chromium");
  fs.writeFileSync(lancador, `#!/bin/sh\nexec ip netns exec ${rede.nome} ${real} "$@"\n`, { mode: 0o755 });
  const contexto = await chromium.launchPersistentContext(perfil, {
    executablePath: lancador,
    headless: true,
    args: [
      ...argsChromium,
      "--allow-loopback-in-peer-connection",
      "--use-fake-ui-for-media-stream",
      "--use-fake-device-for-media-stream",
    ],
  });
  const pagina = contexto.pages()[0] || (await contexto.newPage());
  await pagina.route("http://localhost/**", (r) => r.fulfill({ body: "<p>bench</p>", contentType: "text/html" }));
  await pagina.goto("http://localhost/");
  await pagina.evaluate(async () => {
    const m = await navigator.mediaDevices.getUserMedia({ audio: true });
    m.getTracks().forEach((t) => t.stop());
    window.pc = new RTCPeerConnection();
    window.candidatos = [];
    pc.onicecandidate = (e) => e.candidate && candidatos.push(e.candidate.toJSON());
  });
  return { contexto, pagina };
}

// CPU time of every thread of the processes whose command line names the bench's profiles.
function tempos() {
  const r = new Map();
  for (const p of fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    let cmd;
    try {
      cmd = fs.readFileSync(`/proc/${p}/cmdline`, "utf8");
    } catch (_) {
      continue;
    }
    if (!cmd.includes("voq-bench-chromium-")) continue;
    const tipo = /--utility-sub-type=([\w.]+)/.exec(cmd)?.[1] || /--type=(\w+)/.exec(cmd)?.[1] || "browser";
    let tarefas = [];
    try {
      tarefas = fs.readdirSync(`/proc/${p}/task`);
    } catch (_) {}
    for (const t of tarefas) {
      try {
        const s = fs.readFileSync(`/proc/${p}/task/${t}/stat`, "utf8");
        const f = s.slice(s.lastIndexOf(")") + 2).split(" ");
        r.set(`${p}/${t}`, { nome: `${tipo} ${s.slice(s.indexOf("(") + 1, s.lastIndexOf(")"))}`, t: Number(f[11]) + Number(f[12]) });
      } catch (_) {}
    }
  }
  return r;
}

const rede = new Rede();
let a, b;
try {
  a = await navegador(rede);
  b = await navegador(rede);
  const oferta = await a.pagina.evaluate(async () => {
    window.canal = pc.createDataChannel("baixar");
    await pc.setLocalDescription();
    return pc.localDescription.toJSON();
  });
  const resposta = await b.pagina.evaluate(async ([o, total]) => {
    window.fim = new Promise((ok) => {
      pc.ondatachannel = (ev) => {
        const c = ev.channel;
        c.binaryType = "arraybuffer";
        let n = 0;
        let inicio = 0;
        c.onmessage = (m) => {
          if (!inicio) inicio = performance.now();
          n += m.data.byteLength;
          if (n >= total) ok((performance.now() - inicio) / 1000);
        };
      };
    });
    await pc.setRemoteDescription(o);
    await pc.setLocalDescription();
    return pc.localDescription.toJSON();
  }, [oferta, mb * 1048576]);
  await a.pagina.evaluate((r) => pc.setRemoteDescription(r), resposta);
  for (let i = 0; i < 100; i++) {
    const n = await Promise.all([a, b].map((x) => x.pagina.evaluate(() => candidatos.length)));
    if (n[0] && n[1]) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  const [ca, cb] = await Promise.all([a, b].map((x) => x.pagina.evaluate(() => candidatos)));
  await b.pagina.evaluate(async (cs) => { for (const c of cs) await pc.addIceCandidate(c); }, ca);
  await a.pagina.evaluate(async (cs) => { for (const c of cs) await pc.addIceCandidate(c); }, cb);
  await a.pagina.evaluate(() => new Promise((ok) => (canal.readyState === "open" ? ok() : (canal.onopen = ok))));

  const antes = tempos();
  const envio = a.pagina.evaluate(async ([total, pedaco]) => {
    const buf = new Uint8Array(pedaco);
    crypto.getRandomValues(buf);
    canal.bufferedAmountLowThreshold = 512 * 1024;
    for (let enviados = 0; enviados < total; ) {
      if (canal.bufferedAmount > 4 * 1048576) {
        await new Promise((ok) => (canal.onbufferedamountlow = ok));
        continue;
      }
      const n = Math.min(pedaco, total - enviados);
      canal.send(n === pedaco ? buf : buf.subarray(0, n));
      enviados += n;
    }
  }, [mb * 1048576, PEDACO]);
  const inicio = Date.now();
  await envio;
  const segundos = await b.pagina.evaluate(() => fim);
  const depois = tempos();
  const decorrido = (Date.now() - inicio) / 1000;
  const hz = 100; // USER_HZ on Linux
  const threads = [...depois]
    .map(([k, v]) => ({ nome: v.nome, cpu: (v.t - (antes.get(k)?.t || 0)) / hz / decorrido }))
    .sort((x, y) => y.cpu - x.cpu)
    .slice(0, 4);

  console.log(`chromium para chromium: ${mb} MB em ${segundos.toFixed(2)} s, vazão: ${(mb / segundos).toFixed(1)} MB/s`);
  console.log(`threads mais ocupadas: ${threads.map((t) => `${t.nome} ${(100 * t.cpu).toFixed(0)}%`).join(", ")}`);
} finally {
  await a?.contexto.close();
  await b?.contexto.close();
  await rede.fechar();
}
