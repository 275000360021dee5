// Download throughput from the agent into headless Chromium over a real "arquivos" session, and
// the agent's memory while it runs, on loopback inside a network namespace of its own (as the
// end-to-end tests set it up). Printed, not judged.
//
//   node bench/baixar_chromium.mjs [MB]   (default 200; run as root, after building)

import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import {
  Rede,
  abrirNavegador,
  abrirSessao,
  cadastrarEParear,
  iniciarAgente,
  iniciarEncontro,
  motivoParaPular,
} from "../e2e/arquivos/apoio.mjs";

const mb = Number(process.argv[2] || 200);
const motivo = motivoParaPular();
if (motivo) {
  console.error(motivo);
  process.exit(1);
}

const kb = (pid, campo) => {
  const m = new RegExp(`${campo}:\\s+(\\d+) kB`).exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : 0;
};

const rede = new Rede();
let contexto;
try {
  const base = await iniciarEncontro(rede);
  const agente = iniciarAgente(rede, base);
  const arquivo = path.join(agente.downloads, "grande.bin");
  const fd = fs.openSync(arquivo, "w");
  const bloco = Buffer.alloc(1024 * 1024);
  for (let i = 0; i < mb; i++) fs.writeSync(fd, crypto.randomFillSync(bloco));
  fs.closeSync(fd);

  contexto = await abrirNavegador(rede);
  const { pagina, pc } = await cadastrarEParear(contexto, base, agente);
  await abrirSessao(pagina, pc, "arquivos");
  const antes = kb(agente.proc.pid, "VmRSS");

  let pico = antes;
  const amostra = setInterval(() => (pico = Math.max(pico, kb(agente.proc.pid, "VmRSS"))), 50);
  const r = await pagina.evaluate(async (caminho) => {
    const inicio = performance.now();
    const { bytes } = await window.VOQ.Painel.arquivos.baixar(caminho);
    return { bytes, segundos: (performance.now() - inicio) / 1000 };
  }, arquivo);
  clearInterval(amostra);

  console.log(`arquivo: ${mb} MB (${r.bytes} bytes recebidos)`);
  console.log(`tempo: ${r.segundos.toFixed(2)} s, vazão: ${(r.bytes / 1048576 / r.segundos).toFixed(1)} MB/s`);
  console.log(`memória do agente: ${(antes / 1024).toFixed(0)} MB antes, pico ${(pico / 1024).toFixed(0)} MB durante`);
} finally {
  await contexto?.close();
  await rede.fechar();
}
