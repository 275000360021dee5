// Files of the PC from the reference controller page in headless Chromium, against the real agent
// and rendezvous server, all inside a network namespace with only lo up: enrol, pair, a "tela"
// session that hands out the session key, an "arquivos" session proved with that key alone, a
// folder listing, a 200 MB download checked by its digest, and uploads (name collisions, an empty
// file).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import {
  Rede,
  abrirNavegador,
  abrirSessao,
  cadastrarEParear,
  encerrarSessao,
  esperarTexto,
  iniciarAgente,
  iniciarEncontro,
  motivoParaPular,
} from "./apoio.mjs";

const pular = motivoParaPular();
const GRANDE = 200 * 1024 * 1024;

describe("arquivos do PC pela página de controle", { skip: pular || false }, () => {
  let rede, contexto, agente, pagina, pc, aut, digestoGrande;

  before(async () => {
    rede = new Rede();
    const base = await iniciarEncontro(rede);
    agente = iniciarAgente(rede, base);
    // The big file, written in pieces of random bytes, and its digest.
    const hash = crypto.createHash("sha256");
    const fd = fs.openSync(path.join(agente.downloads, "grande.bin"), "w");
    const bloco = Buffer.alloc(4 * 1024 * 1024);
    for (let feito = 0; feito < GRANDE; feito += bloco.length) {
      crypto.randomFillSync(bloco);
      fs.writeSync(fd, bloco);
      hash.update(bloco);
    }
    fs.closeSync(fd);
    digestoGrande = hash.digest("hex");
    fs.mkdirSync(path.join(agente.downloads, "fotos"));
    fs.writeFileSync(path.join(agente.downloads, "fotos", "praia.jpg"), "não é uma foto");
    fs.writeFileSync(path.join(agente.downloads, ".escondido"), "x");

    contexto = await abrirNavegador(rede);
    ({ pagina, pc, aut } = await cadastrarEParear(contexto, base, agente));
  });

  after(async () => {
    await contexto?.close();
    await rede?.fechar();
  });

  test("a chave de uma sessão de tela abre a de arquivos sem digital", async () => {
    const antes = await aut.assinaturas();
    await abrirSessao(pagina, pc, "tela");
    assert.equal(await aut.assinaturas(), antes + 1, "a sessão de tela pede a digital");
    // "inicio" brought the key, and the page kept it.
    await pagina.waitForFunction((p) => !!window.VOQ.Chaves.ler(p), pc, { timeout: 10000 });
    const chave = await pagina.evaluate((p) => window.VOQ.Chaves.ler(p), pc);
    assert.equal(chave.ses.length, 16);
    assert.equal(chave.chave.length, 43);
    await encerrarSessao(pagina);

    const estado = await abrirSessao(pagina, pc, "arquivos");
    assert.match(estado, /com a chave da sessão anterior/);
    assert.equal(await aut.assinaturas(), antes + 1, "sem digital desta vez");
  });

  test("lista a pasta, entra numa subpasta e volta", async () => {
    await pagina.waitForSelector('#itens button[data-nome="grande.bin"]');
    assert.equal(await pagina.textContent("#pasta-atual"), agente.downloads);
    const nomes = await pagina.$$eval("#itens button", (bs) => bs.map((b) => b.dataset.nome));
    assert.deepEqual(nomes, ["fotos", "grande.bin"], "pastas primeiro, sem os ocultos");
    await pagina.click('#itens button[data-nome="fotos"]');
    await pagina.waitForSelector('#itens button[data-nome="praia.jpg"]');
    await pagina.click("#acima");
    await pagina.waitForSelector('#itens button[data-nome="grande.bin"]');

    const erro = await pagina.evaluate(() => window.VOQ.Painel.arquivos.listar("relativa").catch((e) => e.message));
    assert.equal(erro, "caminho inválido");
  });

  test("baixa 200 MB com o digesto certo", async () => {
    const r = await pagina.evaluate(async (caminho) => {
      const inicio = performance.now();
      const { nome, bytes, blob } = await window.VOQ.Painel.arquivos.baixar(caminho);
      const segundos = (performance.now() - inicio) / 1000;
      const d = new Uint8Array(await crypto.subtle.digest("SHA-256", await blob.arrayBuffer()));
      return { nome, bytes, segundos, hex: [...d].map((b) => b.toString(16).padStart(2, "0")).join("") };
    }, path.join(agente.downloads, "grande.bin"));
    assert.equal(r.nome, "grande.bin");
    assert.equal(r.bytes, GRANDE);
    assert.equal(r.hex, digestoGrande);
    // Figures, not assertions: the rate into the page and the agent's peak memory so far.
    const pico = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${agente.proc.pid}/status`, "utf8"));
    console.log(
      `# download de 200 MB: ${r.segundos.toFixed(1)} s, ${(GRANDE / 1048576 / r.segundos).toFixed(0)} MB/s; ` +
        `pico de memória do agente: ${pico ? (Number(pico[1]) / 1024).toFixed(0) + " MB" : "?"}`,
    );

    const erro = await pagina.evaluate(
      (p) => window.VOQ.Painel.arquivos.baixar(p).catch((e) => e.message),
      path.join(agente.downloads, "fotos"),
    );
    assert.equal(erro, "não é um arquivo");
  });

  test("envia arquivos: nomes repetidos numerados, arquivo vazio, pela escolha de arquivos", async () => {
    const recebidos = path.join(agente.downloads, "VOQ Pelumo");
    const r = await pagina.evaluate(async () => {
      const dados = new Uint8Array(300 * 1024).map((_, i) => (i * 7) & 0xff);
      const a = window.VOQ.Painel.arquivos;
      return [
        await a.enviar(new Blob([dados]), "relatório.pdf"),
        await a.enviar(new Blob([dados]), "relatório.pdf"),
        await a.enviar(new Blob([]), "vazio.txt"),
        await a.enviar(new Blob(["x"]), "a/b:c.txt"),
      ];
    });
    assert.deepEqual(r, [
      path.join(recebidos, "relatório.pdf"),
      path.join(recebidos, "relatório (1).pdf"),
      path.join(recebidos, "vazio.txt"),
      path.join(recebidos, "a_b_c.txt"),
    ]);
    const esperado = Buffer.from(Uint8Array.from({ length: 300 * 1024 }, (_, i) => (i * 7) & 0xff));
    assert.ok(fs.readFileSync(r[0]).equals(esperado));
    assert.ok(fs.readFileSync(r[1]).equals(esperado));
    assert.equal(fs.statSync(r[2]).size, 0);

    // Through the page's own file input, as a person would.
    const escolhido = path.join(rede.pasta("voq-e2e-escolha-"), "notas.txt");
    fs.writeFileSync(escolhido, "notas do controle");
    await pagina.setInputFiles("#enviar-arquivo", escolhido);
    await esperarTexto(pagina, "#envio-estado", `Salvo no PC em ${path.join(recebidos, "notas.txt")}`);
    assert.equal(fs.readFileSync(path.join(recebidos, "notas.txt"), "utf8"), "notas do controle");
  });

  test("o fim da sessão pelo controle", async () => {
    await encerrarSessao(pagina);
    const historico = fs.readFileSync(path.join(agente.dados, "historico.jsonl"), "utf8");
    const tipos = historico.trim().split("\n").map((l) => JSON.parse(l).tipo);
    for (const t of ["começou a controlar", "começou a ver os arquivos", "baixou grande.bin", "enviou relatório (1).pdf"])
      assert.ok(tipos.includes(t), `${t} em ${tipos.join(", ")}`);
  });
});
