// Interop: a controller on a WebRTC stack that is not Chromium's (aiortc, Debian's python3-aiortc,
// e2e/interop/controlador_aiortc.py) pairs with the agent, downloads a file in an "arquivos"
// session and decodes the screen in a "tela" session. aiortc gives every m-section its own ICE
// credentials inside one BUNDLE group; the answer must accept that. Runs on the test desktop
// inside a network namespace with only lo up (root); skipped when something it needs is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { Rede, iniciarAgente, iniciarEncontro, motivoParaPular, raiz } from "../arquivos/apoio.mjs";

const controlador = path.join(raiz, "e2e", "interop", "controlador_aiortc.py");

// Debian's python3 (the one python3-aiortc is installed for), else the one on PATH.
function python() {
  for (const p of ["/usr/bin/python3", "python3"]) {
    try {
      execFileSync(p, ["-c", "import aiortc, websockets, cryptography"], { stdio: "ignore" });
      return p;
    } catch (_) {
      // not this one
    }
  }
  return "";
}

const py = python();
const motivo = motivoParaPular() || (py ? "" : "sem python3 com aiortc e websockets (python3-aiortc, python3-websockets)");

// Runs the controller inside the namespace; gives its JSON lines, or fails with its last words.
async function controlar(rede, base, agente, passos) {
  const p = rede.iniciar(py, [controlador, base, agente.url, ...passos], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { PATH: process.env.PATH, LANG: "C.UTF-8" },
  });
  let saida = "";
  p.stdout.on("data", (c) => { saida += c; });
  let relogio;
  const limite = new Promise((r) => { relogio = setTimeout(() => r("tempo"), 300000); });
  const codigo = await Promise.race([p.terminou, limite]);
  clearTimeout(relogio);  // a pending timer would hold the test run open until it fires
  if (codigo === "tempo") p.kill("SIGKILL");
  const linhas = saida.split("\n").filter(Boolean).map((l) => JSON.parse(l));
  const erro = linhas.find((l) => l.t === "erro");
  assert.ok(codigo === 0 && !erro, `controlador aiortc: ${codigo} ${erro ? erro.texto : ""}\n${p.saida.slice(-3000)}\nagente:\n${agente.proc.saida.slice(-3000)}`);
  return linhas;
}

// The answer's media sections: their kind, msid and fmtp lines.
function secoes(sdp) {
  return sdp.split(/\r?\nm=/).slice(1).map((s) => ({
    tipo: s.split(" ")[0],
    msid: (/\r?\na=msid:([^\r\n]*)/.exec(s) || [])[1],
    fmtp: [...s.matchAll(/\r?\na=fmtp:\d+ ([^\r\n]*)/g)].map((m) => m[1]),
  }));
}

test("controlador aiortc: arquivos com download e tela com quadros", { skip: motivo || false, timeout: 360000 }, async () => {
  const rede = new Rede();
  const pastaMesa = rede.pasta("voq-e2e-mesa-");
  try {
    const atribuicoes = rede.rodar(path.join(raiz, "e2e", "mesa-de-teste"), ["iniciar", pastaMesa]);
    const env = {};
    for (const m of atribuicoes.matchAll(/^export (\w+)=(.*)$/gm)) env[m[1]] = m[2];
    const base = await iniciarEncontro(rede);
    const agente = iniciarAgente(rede, base, env);

    const arquivo = path.join(agente.casa, "interop.bin");
    const dados = crypto.randomBytes(1024 * 1024 + 1234);
    fs.writeFileSync(arquivo, dados);
    const digesto = crypto.createHash("sha256").update(dados).digest("hex");

    const linhas = await controlar(rede, base, agente, ["arquivos", arquivo, "tela", "20"]);
    const arq = linhas.find((l) => l.t === "arquivos");
    assert.deepEqual(
      { nome: arq.nome, bytes: arq.bytes, recebidos: arq.recebidos, sha256: arq.sha256 },
      { nome: "interop.bin", bytes: dados.length, recebidos: dados.length, sha256: digesto },
    );

    const tela = linhas.find((l) => l.t === "tela");
    assert.equal(tela.quadros, 20);
    assert.ok(tela.largura > 0 && tela.altura > 0, JSON.stringify(tela));
    assert.ok(tela.telas >= 1, "o inicio traz as telas");
    assert.ok(tela.sons > 0, "o som chega e se decodifica");
    // What the answer says about the tracks: stream "pc", track ids "video" and "audio", and no
    // format parameter twice.
    const s = secoes(tela.resposta);
    assert.deepEqual(s.filter((x) => x.tipo !== "application").map((x) => [x.tipo, x.msid]), [
      ["video", "pc video"],
      ["audio", "pc audio"],
    ]);
    for (const x of s)
      for (const f of x.fmtp) {
        const nomes = f.split(";").map((p) => p.split("=")[0].trim());
        assert.equal(new Set(nomes).size, nomes.length, `parâmetro repetido em ${x.tipo}: ${f}`);
      }
  } finally {
    try {
      rede.rodar(path.join(raiz, "e2e", "mesa-de-teste"), ["parar", pastaMesa]);
    } finally {
      await rede.fechar();
    }
  }
});
