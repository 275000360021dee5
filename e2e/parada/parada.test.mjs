// The agent's orderly stop, as the service manager asks for it: SIGTERM to `voq-pelumo servir` in
// the middle of a "tela" session (the test desktop's screen streaming to the reference controller
// page in headless Chromium, inside a network namespace with only lo up). The controller gets the
// PC's "fim", the history closes the session, the process exits with 0 and leaves no FFmpeg behind.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Mesa, abrirSessao, esperar, motivoParaPular, recepcao } from "../mesa/mesa.mjs";

const pular = motivoParaPular();

const quadros = async (pagina) => (await recepcao(pagina)).video?.framesDecoded ?? -1;

// The FFmpeg processes the agent started, by pid.
const ffmpegsDe = (pid) =>
  execFileSync("ps", ["-o", "pid=,args=", "--ppid", String(pid)])
    .toString()
    .split("\n")
    .filter((l) => /ffmpeg/.test(l))
    .map((l) => Number(l.trim().split(/\s+/)[0]));

// Alive and not a zombie waiting for its parent.
const vivo = (pid) => {
  try {
    return !/^\d+ \(.*\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch (_) {
    return false;
  }
};

describe("parada ordenada do agente", { skip: pular || false }, () => {
  const mesa = new Mesa();

  before(async () => {
    await mesa.abrir();
  });

  after(async () => {
    await mesa.fechar();
  });

  test("SIGTERM no meio da tela: fim para o controlador, a linha do histórico, saída 0, nenhum FFmpeg", async () => {
    const { pagina, pc, agente } = mesa;
    await abrirSessao(pagina, pc, "tela");
    for (let i = 0; (await quadros(pagina)) <= 0; i++) {
      assert.ok(i < 300, "o vídeo não chegou");
      await esperar(100);
    }
    const ffmpegs = ffmpegsDe(agente.proc.pid);
    assert.ok(ffmpegs.length > 0, "o agente não tem FFmpeg rodando");

    // The page lets go of its session object once it has ended; keep a hold on it.
    await pagina.evaluate(() => (window.sessaoParada = window.VOQ.Painel.sessao));
    const t0 = Date.now();
    agente.proc.kill("SIGTERM");
    const codigo = await Promise.race([agente.proc.terminou, esperar(30000).then(() => "não saiu")]);
    const ms = Date.now() - t0;
    assert.equal(codigo, 0, agente.proc.saida);

    // The PC's own "fim" ended the page's session, not the connection's loss.
    await pagina.waitForFunction(() => window.sessaoParada.terminada === true, null, { timeout: 10000 });
    assert.equal(await pagina.evaluate(() => window.sessaoParada.quem), "pc");

    const linhas = fs.readFileSync(path.join(agente.dados, "historico.jsonl"), "utf8").trim().split("\n");
    assert.match(JSON.parse(linhas.at(-1)).tipo, /^parou de controlar \(\d/, linhas.join("\n"));

    // Whatever the agent started went with it (init reaps an orphan's leftovers at once).
    for (let i = 0; ffmpegs.some(vivo) && i < 20; i++) await esperar(100);
    assert.deepEqual(ffmpegs.filter(vivo), [], "FFmpeg sobreviveu ao agente");
    console.log(`# parada: SIGTERM → saída 0 em ${ms} ms (${ffmpegs.length} FFmpeg)`);
  });
});
