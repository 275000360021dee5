// A "tela" session from the reference controller page in headless Chromium against the real agent,
// with the test desktop (Xvfb with two monitors, PulseAudio) as the PC's screen, all inside a
// network namespace with only lo up: "inicio" with the key and the monitors, the screen video
// (FFmpeg capturing the X display, relayed into the track) decoded by the browser, and the sound.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import {
  Rede,
  abrirNavegador,
  abrirSessao,
  cadastrarEParear,
  encerrarSessao,
  esperar,
  esperarTexto,
  iniciarAgente,
  iniciarEncontro,
  motivoParaPular,
  raiz,
} from "../arquivos/apoio.mjs";

const pular = motivoParaPular();

// Frames the browser has decoded on the session's video track so far, and sound packets received.
const recebido = (pagina) =>
  pagina.evaluate(async () => {
    const s = window.VOQ.Painel.sessao;
    const r = { quadros: -1, som: -1 };
    if (!s) return r;
    (await s.pc.getStats()).forEach((e) => {
      if (e.type === "inbound-rtp" && e.kind === "video") r.quadros = e.framesDecoded || 0;
      if (e.type === "inbound-rtp" && e.kind === "audio") r.som = e.packetsReceived || 0;
    });
    return r;
  });
const quadros = async (pagina) => (await recebido(pagina)).quadros;

describe("sessão de tela pela página de controle", { skip: pular || false }, () => {
  let rede, contexto, pagina, pc, mesa;

  before(async () => {
    rede = new Rede();
    // The test desktop inside the namespace; its assignments go to the agent's environment.
    mesa = rede.pasta("voq-e2e-mesa-");
    const atribuicoes = rede.rodar(path.join(raiz, "e2e", "mesa-de-teste"), ["iniciar", mesa]);
    const env = {};
    for (const m of atribuicoes.matchAll(/^export (\w+)=(.*)$/gm)) env[m[1]] = m[2];
    assert.ok(env.DISPLAY, atribuicoes);
    const base = await iniciarEncontro(rede);
    const agente = iniciarAgente(rede, base, env);
    contexto = await abrirNavegador(rede);
    ({ pagina, pc } = await cadastrarEParear(contexto, base, agente));
  });

  after(async () => {
    await contexto?.close();
    if (mesa) rede.rodar(path.join(raiz, "e2e", "mesa-de-teste"), ["parar", mesa]);
    await rede?.fechar();
  });

  test("inicio traz a chave e os dois monitores; o vídeo da tela chega decodificado", async () => {
    await abrirSessao(pagina, pc, "tela");
    await esperarTexto(pagina, "#sessao-telas", "2 monitores");
    const inicio = await pagina.evaluate(() => window.VOQ.Painel.sessao.inicio);
    assert.equal(inicio.ses.length, 16);
    assert.equal(inicio.chave.length, 43);
    assert.equal(inicio.telas.length, 2);
    assert.ok(inicio.x >= 0 && inicio.x <= 1 && inicio.y >= 0 && inicio.y <= 1);

    // The encoders are tried in their order (the hardware ones fail here), so the first frames
    // may take a few seconds.
    let n = 0;
    for (let i = 0; i < 300 && n <= 0; i++) {
      n = await quadros(pagina);
      if (n <= 0) await esperar(100);
    }
    assert.ok(n > 0, "nenhum quadro decodificado");
    await pagina.waitForFunction(() => document.getElementById("video").videoWidth > 0, null, { timeout: 10000 });
    const largura = await pagina.evaluate(() => document.getElementById("video").videoWidth);
    assert.equal(largura, 1920, "o primeiro monitor, no tamanho dele");

    // Choosing the second monitor restarts the capture on it; frames keep coming.
    await pagina.evaluate(() => window.VOQ.Painel.sessao.comando({ t: "tela", n: 1 }));
    const depois = await quadros(pagina);
    let mais = depois;
    for (let i = 0; i < 200 && mais <= depois; i++) {
      await esperar(100);
      mais = await quadros(pagina);
    }
    assert.ok(mais > depois, "os quadros pararam depois de trocar de monitor");

    // The PC's sound (the test desktop's null sink, silent) still arrives as a steady Opus stream.
    let som = 0;
    for (let i = 0; i < 100 && som <= 0; i++) {
      som = (await recebido(pagina)).som;
      if (som <= 0) await esperar(100);
    }
    assert.ok(som > 0, "nenhum pacote de som");

    await encerrarSessao(pagina);
  });
});
