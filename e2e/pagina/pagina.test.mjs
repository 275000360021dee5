// The reference controller page as a person uses it, in headless Chromium against the real agent
// on the test desktop (all inside a network namespace with only lo up): the screen fitted, 1:1
// and in full screen with the pointer on the right pixel, the key that leaves the picture, the
// picture that stops and comes back through the kept session key, every end of a session with its
// reason, the PC switched off, files with their start folder, order, sizes and progress, errors in
// Portuguese, devices removed and forgotten only after a confirmation, labels and status lines, the
// phone layout. Screenshots at 1280×800 and 390×844 go to e2e/artefatos/.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Mesa, ate, esperar, motivoParaPular, raiz } from "../mesa/mesa.mjs";
import { abrirSessao, encerrarSessao, esperarTexto, noPC } from "../arquivos/apoio.mjs";

const pular = motivoParaPular();
if (pular) test("a página de controle como produto", { skip: pular }, () => {});

const artefatos = path.join(raiz, "e2e", "artefatos");
const GRANDE = 200 * 1024 * 1024;

describe("a página de controle como produto", { skip: pular || false }, () => {
  const m = new Mesa();
  let pagina, gravador;

  const foto = async (nome) => {
    fs.mkdirSync(artefatos, { recursive: true });
    await pagina.screenshot({ path: path.join(artefatos, `pagina-${nome}.png`) });
  };
  const quadros = () => pagina.evaluate(async () => {
    const s = window.VOQ.Painel.sessao;
    let n = 0;
    if (s && s.pc) (await s.pc.getStats()).forEach((r) => { if (r.type === "inbound-rtp" && r.kind === "video") n = r.framesDecoded || 0; });
    return n;
  });
  const maisQuadros = async (n = 10) => {
    const antes = await quadros();
    await ate(async () => (await quadros()) >= antes + n, `${n} quadros novos`, 30000);
  };
  const caixa = (sel) => pagina.locator(sel).boundingBox();
  // Every text the session's status lines have shown, in order (the fast ones too).
  const vistos = () => pagina.evaluate(() => window.vistos.splice(0));
  const semIngles = (t) => assert.doesNotMatch(t, /\b(the|was|not allowed|failed|operation|error|undefined|null)\b/i, t);

  before(async () => {
    await m.abrir();
    pagina = m.pagina;
    // The page's own errors and messages, for the failure messages of the run.
    pagina.on("pageerror", (e) => process.stderr.write(`página: ${e.stack || e}\n`));
    pagina.on("console", (c) => { if (c.type() === "error" || process.env.VOQ_E2E_LOG) process.stderr.write(`console: ${c.text()}\n`); });
    await pagina.setViewportSize({ width: 1280, height: 800 });
    gravador = await m.janela("gravar", "300", "200", "800", "500", "0000ff");
    await pagina.evaluate(() => {
      window.vistos = [];
      const obs = new MutationObserver(() => {
        for (const id of ["sessao-estado", "mesa-aviso", "transferencias", "envio-estado", "pasta-estado"]) {
          const t = document.getElementById(id)?.textContent;
          if (t && window.vistos[window.vistos.length - 1] !== t) window.vistos.push(t);
        }
      });
      obs.observe(document.body, { subtree: true, childList: true, characterData: true });
    });
  });

  after(async () => {
    await m.fechar();
  });

  test("rótulos, linhas de estado, foco, sem jargão; pareado de novo diz que já está", async () => {
    // Every field and chooser has a label a screen reader reads; status lines are live regions.
    const semRotulo = await pagina.$$eval("input, select", (es) =>
      es.filter((e) => !(e.labels && e.labels.length) && !e.getAttribute("aria-label")).map((e) => e.id));
    assert.deepEqual(semRotulo, []);
    const vivos = await pagina.$$eval("[aria-live]", (es) => es.map((e) => e.id));
    for (const id of ["conexao", "cadastro-estado", "parear-estado", "sessao-estado", "envio-estado", "pasta-estado", "mesa-aviso"])
      assert.ok(vivos.includes(id), `${id} em ${vivos}`);
    const texto = await pagina.textContent("body");
    assert.doesNotMatch(texto, /identificador|passkey|digital \(/i);

    await pagina.fill("#numero-pc", m.pc);
    await pagina.click("#parear");
    await esperarTexto(pagina, "#parear-estado", "já está pareado");
    assert.doesNotMatch(await pagina.textContent("#parear-estado"), /recusou/);
    await foto("inicio-1280");
  });

  test("a tela: ajustada à janela, 1:1 com rolagem e em tela cheia, o ponteiro no pixel certo", async (t) => {
    await abrirSessao(pagina, m.pc, "tela");
    await pagina.waitForSelector("#mesa:not([hidden])");
    await ate(async () => (await quadros()) > 0, "o primeiro quadro", 60000);
    await maisQuadros();

    // The PC pixel under a page point of the picture, and where the X pointer went.
    const confere = async (rotulo, px, py, esperado) => {
      await pagina.mouse.move(px, py);
      let p;
      const perto = () => {
        p = m.ponteiro();
        return Math.abs(p.x - esperado.x) <= 1 && Math.abs(p.y - esperado.y) <= 1;
      };
      for (const fim = Date.now() + 10000; !perto() && Date.now() < fim;) await esperar(50);
      assert.ok(perto(), `${rotulo}: o ponteiro em ${JSON.stringify(esperado)}; está em ${JSON.stringify(p)}`);
    };
    const noQuadro = (c, fx, fy) => ({ x: c.x + c.width * fx, y: c.y + c.height * fy });
    const pixel = (c, px, py) => ({ x: Math.floor(((px - c.x) / c.width) * 1920), y: Math.floor(((py - c.y) / c.height) * 1080) });

    // Fitted: the whole picture inside the window, its aspect kept, the toolbar above it.
    await pagina.evaluate(() => document.getElementById("mesa").scrollIntoView());
    let v = await caixa("#video");
    const barra = await caixa("#mesa-barra");
    assert.ok(barra.y + barra.height <= v.y + 0.5, "a barra cobre a imagem");
    assert.ok(barra.y >= -0.5 && v.y + v.height <= 800.5, `a barra e a imagem não cabem na janela: ${JSON.stringify([barra, v])}`);
    assert.ok(Math.abs(v.width / v.height - 16 / 9) < 0.01, `proporção ${v.width}×${v.height}`);
    // A point inside, and the top-right corner one page pixel in (the picture is scaled down,
    // so a page pixel covers more than one PC pixel).
    for (const p of [noQuadro(v, 0.25, 0.75), { x: v.x + v.width - 1, y: v.y + 1 }])
      await confere(`ajustada (${p.x}, ${p.y})`, p.x, p.y, pixel(v, p.x, p.y));
    await foto("tela-1280");

    // 1:1: one PC pixel per screen pixel, scrolled; the point maps through the scroll.
    await pagina.click("#mesa-tamanho");
    await ate(async () => Math.round((await caixa("#video")).width) === 1920, "a imagem em 1920 pixels");
    const rolou = await pagina.evaluate(() => {
      const q = document.getElementById("mesa-quadro");
      q.scrollLeft = 700;
      q.scrollTop = 200;
      return { l: q.scrollLeft, a: q.scrollTop, cabe: q.scrollWidth > q.clientWidth };
    });
    assert.ok(rolou.cabe && rolou.l === 700, JSON.stringify(rolou));
    v = await caixa("#video");
    const q = await caixa("#mesa-quadro");
    const p1 = { x: q.x + 100.5, y: q.y + 50.5 };
    await confere("1:1 rolada", p1.x, p1.y, { x: Math.floor(p1.x - v.x), y: Math.floor(p1.y - v.y) });
    await foto("tela-1a1-1280");
    await pagina.click("#mesa-tamanho");

    // Full screen, from the toolbar; its button is the documented way out.
    await pagina.click("#mesa-cheia");
    await ate(() => pagina.evaluate(() => document.fullscreenElement?.id === "mesa"), "a tela cheia");
    assert.equal(await pagina.textContent("#mesa-cheia"), "Sair da tela cheia");
    const trava = await pagina.evaluate(() => !!(navigator.keyboard && navigator.keyboard.lock));
    t.diagnostic(`teclado preso disponível: ${trava}`);
    await esperar(300);
    v = await caixa("#video");
    const b2 = await caixa("#mesa-barra");
    assert.ok(b2.y + b2.height <= v.y + 0.5, "a barra cobre a imagem em tela cheia");
    const p2 = noQuadro(v, 0.6, 0.4);
    await confere("tela cheia", p2.x, p2.y, pixel(v, p2.x, p2.y));
    await foto("tela-cheia");
    await pagina.click("#mesa-cheia");
    await ate(() => pagina.evaluate(() => !document.fullscreenElement), "a saída da tela cheia");
    assert.equal(await pagina.textContent("#mesa-cheia"), "Tela cheia");
  });

  test("Tab e Esc vão ao PC; Ctrl+Alt+Home tira o teclado da imagem", async () => {
    const v = await caixa("#video");
    // The recorder's centre (300 + 400, 200 + 250 on the first monitor).
    await pagina.mouse.click(v.x + (700.5 / 1920) * v.width, v.y + (450.5 / 1080) * v.height);
    await pagina.keyboard.press("Tab");
    await pagina.keyboard.press("Escape");
    assert.equal(await pagina.evaluate(() => document.activeElement.id), "video");
    await pagina.keyboard.press("Control+Alt+Home");
    assert.equal(await pagina.evaluate(() => document.activeElement.id), "mesa-cheia");
    await pagina.keyboard.press("KeyX");  // on the toolbar now: not for the PC
    const teclas = () => gravador.linhas.filter((l) => l.startsWith("tecla ")).map((l) => l.slice(6));
    await ate(() => teclas().includes("<Escape>"), `Tab e Esc no PC; chegou ${teclas()}`);
    await esperar(500);
    assert.ok(teclas().includes("<Tab>"), teclas().join(""));
    assert.ok(!teclas().includes("<Home>") && !teclas().includes("x"), teclas().join(""));
  });

  test("colar sem permissão diz o que fazer", async () => {
    await m.contexto.clearPermissions();
    await pagina.click("#mesa-texto-abrir");
    await pagina.click("#mesa-colar");
    await esperarTexto(pagina, "#mesa-texto-estado", "não deixou ler a área de transferência");
    await pagina.click("#mesa-texto-abrir");
  });

  test("imagem parada: “sem imagem, reconectando…” em cerca de 2 s e volta pela chave guardada", async (t) => {
    await maisQuadros();
    const antes = await m.aut.assinaturas();
    await vistos();
    // The agent frozen: no frame, no answer, while its link to the server stays up.
    const agente = m.agente.proc.pid;
    const parou = Date.now();
    process.kill(agente, "SIGSTOP");
    try {
      await esperarTexto(pagina, "#mesa-aviso", "Sem imagem, reconectando…", 10000);
      const ms = Date.now() - parou;
      t.diagnostic(`“sem imagem” ${ms} ms depois de o agente parar`);
      assert.ok(ms < 3500, `${ms} ms`);
      // The page has given up on the old session and asked for a new one.
      await ate(() => pagina.evaluate(() => window.VOQ.Painel.tentativas >= 1), "a reconexão", 15000);
    } finally {
      process.kill(agente, "SIGCONT");
    }
    await esperarTexto(pagina, "#sessao-estado", "com a chave da sessão anterior", 30000);
    await maisQuadros();
    assert.equal(await m.aut.assinaturas(), antes, "a reconexão pediu a chave de acesso");
    const seq = await vistos();
    assert.ok(seq.some((s) => /Sem imagem, reconectando/.test(s)), seq.join(" | "));
  });

  test("o dono encerra o controle no PC: a página diz por quê e apaga o que não funciona mais", async () => {
    assert.deepEqual(await noPC(m.contexto, m.agente, "/encerrar"), { ok: true });
    await esperarTexto(pagina, "#sessao-estado", "o dono encerrou o controle");
    assert.equal(await pagina.isHidden("#mesa"), true);
    assert.equal(await pagina.isHidden("#arquivos"), true);
    assert.equal(await pagina.isVisible("#abrir-tela"), true);
  });

  test("arquivos: pasta inicial, ordem, tamanhos, progresso com cancelar, envio e onde ficou", async () => {
    const dl = m.agente.downloads;
    const escondida = dl + ".fora";
    fs.mkdirSync(path.join(dl, "Alfa"));
    fs.mkdirSync(path.join(dl, "zeta"));
    fs.writeFileSync(path.join(dl, "b10.txt"), "x");
    fs.writeFileSync(path.join(dl, "b9.txt"), Buffer.alloc(2048));
    fs.writeFileSync(path.join(dl, "A.txt"), "");
    fs.closeSync(fs.openSync(path.join(dl, "grande.bin"), "w"));
    fs.truncateSync(path.join(dl, "grande.bin"), GRANDE);

    // Downloads gone: the home folder, and the page says which folder did not open.
    fs.renameSync(dl, escondida);
    try {
      await pagina.click(`#pcs li[data-pc="${m.pc}"] button[data-modo="arquivos"]`);
      await pagina.waitForFunction(() => document.getElementById("sessao-estado").dataset.conectado === "1", null, { timeout: 30000 });
      await esperarTexto(pagina, "#pasta-estado", `A pasta Downloads do PC (${dl}) não abriu`);
      assert.equal(await pagina.textContent("#pasta-atual"), m.agente.casa);
    } finally {
      fs.renameSync(escondida, dl);
    }
    await pagina.click("#ir-downloads");
    await pagina.waitForSelector('#itens button[data-nome="grande.bin"]');
    const linhas = await pagina.$$eval("#itens button", (bs) => bs.map((b) => [b.dataset.nome, b.querySelector(".tam").textContent]));
    assert.deepEqual(linhas, [
      ["Alfa", "pasta"], ["zeta", "pasta"], ["A.txt", "0 bytes"], ["b9.txt", "2 KB"], ["b10.txt", "1 byte"], ["grande.bin", "200 MB"],
    ]);
    assert.match(await pagina.textContent('#itens button[data-nome="b9.txt"] .data'), /^\d\d\/\d\d\/\d{2,4},? \d\d:\d\d$/);

    // A download with its name, percent and rate; a second one cancelled midway.
    await vistos();
    await pagina.click('#itens button[data-nome="grande.bin"]');
    await esperarTexto(pagina, "#transferencias", /grande\.bin baixado \(200 MB\)/, 120000);
    const seq = (await vistos()).join("\n");
    assert.match(seq, /Baixando grande\.bin: \d+% de 200 MB · [\d,]+ (KB|MB|GB)\/s/, seq.slice(0, 2000));
    await pagina.click('#itens button[data-nome="grande.bin"]');
    await esperarTexto(pagina, "#transferencias li:first-child", /Baixando grande\.bin: \d+%/);
    await pagina.click('#transferencias li:first-child button:text("Cancelar")');
    await esperarTexto(pagina, "#transferencias li:first-child", "Download de grande.bin cancelado.");

    // Uploads land where the PC keeps them; the page says so and opens that folder on request.
    const recebidos = path.join(dl, "VOQ Pelumo");
    const local = m.rede.pasta("voq-e2e-envio-");
    const pequeno = path.join(local, "notas.txt");
    fs.writeFileSync(pequeno, Buffer.alloc(30 * 1024 * 1024, 7));
    await pagina.setInputFiles("#enviar-arquivo", pequeno);
    await esperarTexto(pagina, "#envio-estado", `Salvo no PC em ${path.join(recebidos, "notas.txt")}`, 60000);
    const envio = (await vistos()).join("\n");
    assert.match(envio, /Enviando notas\.txt: \d+% de 30 MB/, envio.slice(0, 2000));
    await pagina.click('#transferencias button:text("Abrir a pasta")');
    await pagina.waitForSelector('#itens button[data-nome="notas.txt"]');
    assert.equal(await pagina.textContent("#pasta-atual"), recebidos);

    // A big upload cancelled: nothing stays on the PC.
    const grande = path.join(local, "filme.bin");
    fs.closeSync(fs.openSync(grande, "w"));
    fs.truncateSync(grande, GRANDE);
    await pagina.setInputFiles("#enviar-arquivo", grande);
    await esperarTexto(pagina, "#transferencias li:first-child", /Enviando filme\.bin: \d+%/, 20000);
    await pagina.click('#transferencias li:first-child button:text("Cancelar")');
    await esperarTexto(pagina, "#transferencias li:first-child", "Envio de filme.bin cancelado; nada ficou no PC.");
    await ate(() => !fs.readdirSync(recebidos).some((n) => n.startsWith("filme")), "o arquivo parcial apagado no PC", 10000);

    // A bad path says what a path looks like; nothing in English anywhere.
    await pagina.fill("#ir-para", "relativa");
    await pagina.click("#ir");
    await esperarTexto(pagina, "#pasta-estado", "não é um caminho completo");
    for (const id of ["#pasta-estado", "#transferencias", "#sessao-estado"]) semIngles(await pagina.textContent(id));

    await pagina.setViewportSize({ width: 390, height: 844 });
    await pagina.evaluate(() => document.getElementById("arquivos").scrollIntoView());
    await foto("arquivos-390");
    await pagina.setViewportSize({ width: 1280, height: 800 });
    await foto("arquivos-1280");
    await encerrarSessao(pagina);
  });

  test("só com o teclado: abrir os arquivos, entrar numa pasta, voltar, encerrar", async () => {
    fs.mkdirSync(path.join(m.agente.downloads, "Teclado"), { recursive: true });
    fs.writeFileSync(path.join(m.agente.downloads, "Teclado", "dentro.txt"), "x");
    // Tab (or Shift+Tab) until the element matching `seletor` has the focus; Enter presses it.
    const tabAte = async (seletor, tecla = "Tab", limite = 60) => {
      for (let i = 0; i < limite; i++) {
        if (await pagina.evaluate((s) => document.activeElement?.matches(s), seletor)) return;
        await pagina.keyboard.press(tecla);
      }
      assert.fail(`o Tab não chegou a ${seletor}`);
    };
    await pagina.evaluate(() => { document.activeElement?.blur(); window.scrollTo(0, 0); });
    await tabAte(`#pcs li[data-pc="${m.pc}"] button[data-modo="arquivos"]`);
    await pagina.keyboard.press("Enter");
    await pagina.waitForFunction(() => document.getElementById("sessao-estado").dataset.conectado === "1", null, { timeout: 30000 });
    assert.equal(await pagina.evaluate(() => document.activeElement.id), "sessao-titulo", "o foco vai para a sessão aberta");
    await tabAte('#itens button[data-nome="Teclado"]');
    await pagina.keyboard.press("Enter");
    await pagina.waitForSelector('#itens button[data-nome="dentro.txt"]');
    // The folder opened takes the focus to its first entry.
    assert.equal(await pagina.evaluate(() => document.activeElement.dataset.nome), "dentro.txt");
    await tabAte("#acima", "Shift+Tab");
    await pagina.keyboard.press("Enter");
    await pagina.waitForSelector('#itens button[data-nome="Teclado"]');
    await tabAte("#encerrar");
    await pagina.keyboard.press("Enter");
    await esperarTexto(pagina, "#sessao-estado", "Sessão encerrada");
  });

  test("celular (390×844): nada transborda e todo alvo tem ao menos 44 px", async () => {
    await pagina.setViewportSize({ width: 390, height: 844 });
    try {
      await abrirSessao(pagina, m.pc, "tela");
      await pagina.waitForSelector("#mesa:not([hidden])");
      await maisQuadros();
      const medidas = await pagina.evaluate(() => {
        const pequenos = [];
        for (const e of document.querySelectorAll("button, input, select, label.botao")) {
          const r = e.getBoundingClientRect();
          if (!r.width || !r.height || e.classList.contains("escondido")) continue;  // hidden, or stands behind its label
          if (r.height < 44 || r.width < 44) pequenos.push(`${e.id || e.textContent.trim()} ${Math.round(r.width)}×${Math.round(r.height)}`);
        }
        const largos = [...document.querySelectorAll("body *")].filter((e) => e.getBoundingClientRect().right > 390.5)
          .map((e) => `${e.tagName.toLowerCase()}#${e.id}.${e.className} ${Math.round(e.getBoundingClientRect().right)}`);
        return { largura: document.documentElement.scrollWidth, largos, pequenos, video: document.getElementById("video").getBoundingClientRect().width };
      });
      assert.ok(medidas.largura <= 390, `a página tem ${medidas.largura} px de largura: ${medidas.largos.slice(0, 8).join(", ")}`);
      assert.deepEqual(medidas.pequenos, []);
      assert.ok(medidas.video >= 340, `a imagem tem ${medidas.video} px`);
      await pagina.evaluate(() => document.getElementById("mesa").scrollIntoView());
      await foto("tela-390");
      await pagina.evaluate(() => window.scrollTo(0, 0));
      await foto("inicio-390");
    } finally {
      await pagina.setViewportSize({ width: 1280, height: 800 });
    }
    await encerrarSessao(pagina);
  });

  test("a chave de acesso recusada no aparelho é explicada em português", async () => {
    const { cdp, authenticatorId } = m.aut;
    await pagina.evaluate((pc) => window.VOQ.Chaves.apagar(pc), m.pc);
    await cdp.send("WebAuthn.setUserVerified", { authenticatorId, isUserVerified: false });
    try {
      await pagina.click(`#pcs li[data-pc="${m.pc}"] button[data-modo="tela"]`);
      await esperarTexto(pagina, "#sessao-estado", "Não deu para conectar", 30000);
      const t = await pagina.textContent("#sessao-estado");
      assert.match(t, /chave de acesso foi cancelada ou passou do tempo\. Tente abrir a sessão de novo/);
      semIngles(t);
      assert.equal(await pagina.isVisible("#abrir-tela"), true);
    } finally {
      await cdp.send("WebAuthn.setUserVerified", { authenticatorId, isUserVerified: true });
    }
  });

  test("remover um aparelho e esquecer este pedem confirmação", async () => {
    // A second device of the account, which this one adds to the PC's list with a signed change.
    await pagina.evaluate(async () => {
      const { Digital, Servidor, Tela, Guardado } = window.VOQ;
      const registro = await Digital.criar("Tablet da sala");
      await Servidor.pedir({ t: "cadastrar", nome: "Tablet da sala", ...registro });
      const conta = await Servidor.pedir({ t: "conta" });
      const pc = conta.pcs[0];
      const lista = JSON.parse(pc.lista);
      const novo = conta.aparelhos.find((a) => a.nome === "Tablet da sala");
      const json = JSON.stringify({ ...lista, v: lista.v + 1, ap: [...lista.ap, novo] });
      const ass = await Digital.assinar("voq-lista\n" + json, Guardado.ler().cred);
      await Servidor.pedir({ t: "lista", pc: pc.pc, json, ass });
      await Tela.atualizarConta();
    });
    const tablet = () => fs.readFileSync(path.join(m.agente.dados, "pc.json"), "utf8").includes("Tablet da sala");
    await ate(tablet, "o tablet na lista do PC");
    await pagina.waitForSelector('#aparelhos button[aria-label="Remover Tablet da sala"]');

    // Cancelled first: nothing changes.
    await pagina.click('#aparelhos button[aria-label="Remover Tablet da sala"]');
    assert.equal(await pagina.evaluate(() => document.getElementById("confirmar").open), true);
    await foto("confirmar-1280");
    await pagina.click("#confirmar-nao");
    await esperar(500);
    assert.ok(tablet(), "removido sem confirmação");

    await pagina.click('#aparelhos button[aria-label="Remover Tablet da sala"]');
    await pagina.click("#confirmar-sim");
    await esperarTexto(pagina, "#aparelhos-estado", "“Tablet da sala” foi removido de");
    await ate(() => !tablet(), "o tablet fora da lista do PC");
    await esperarTexto(pagina, "#aparelhos", "Tablet da sala — sem acesso a nenhum PC");

    // The sessions so far left notices: title and text apart, no doubled colon.
    const avisos = await pagina.textContent("#avisos");
    assert.match(avisos, /começou a controlar/);
    assert.doesNotMatch(avisos, /: PC:/);

    // "Esquecer este aparelho aqui": cancelled, it stays.
    await pagina.click("#esquecer");
    assert.equal(await pagina.evaluate(() => document.getElementById("confirmar").open), true);
    await pagina.keyboard.press("Escape");
    assert.ok(await pagina.evaluate(() => !!window.VOQ.Guardado.ler()), "esquecido sem confirmação");
  });

  test("o dono retira o acesso: a página diz por quê e o PC sai da lista com explicação", async () => {
    await abrirSessao(pagina, m.pc, "tela");
    assert.deepEqual(await noPC(m.contexto, m.agente, "/soltar"), { ok: true });
    await esperarTexto(pagina, "#sessao-estado", "o dono do PC retirou o acesso desta conta");
    await esperarTexto(pagina, "#pcs-estado", "o acesso desta conta foi retirado");
    assert.equal(await pagina.$(`#pcs li[data-pc="${m.pc}"]`), null);

    // Paired again, as a person would: the number, the request, the owner's approval.
    await pagina.fill("#numero-pc", m.pc);
    await pagina.click("#parear");
    await esperarTexto(pagina, "#parear-estado", "Pedido enviado");
    assert.deepEqual(await noPC(m.contexto, m.agente, "/autorizar"), { ok: true });
    await esperarTexto(pagina, "#parear-estado", "pareado");
    await pagina.waitForSelector(`#pcs li[data-pc="${m.pc}"] button[data-modo="tela"]:not([disabled])`);
  });

  test("o PC desligado: “sem imagem” em cerca de 2 s, o PC aparece desligado, e volta com a chave de acesso", async (t) => {
    await abrirSessao(pagina, m.pc, "tela");
    await pagina.waitForSelector("#mesa:not([hidden])");
    await ate(async () => (await quadros()) > 0, "o primeiro quadro", 60000);
    await maisQuadros();
    const morreu = Date.now();
    m.agente.proc.kill("SIGKILL");
    await esperarTexto(pagina, "#mesa-aviso", "Sem imagem", 10000);
    const ms = Date.now() - morreu;
    t.diagnostic(`“sem imagem” ${ms} ms depois de o agente morrer`);
    assert.ok(ms < 3500, `${ms} ms`);
    await esperarTexto(pagina, "#sessao-estado", "o PC foi desligado ou ficou sem internet");
    await esperarTexto(pagina, `#pcs li[data-pc="${m.pc}"]`, "desligado");
    assert.equal(await pagina.isDisabled(`#pcs li[data-pc="${m.pc}"] button[data-modo="tela"]`), true);
    await foto("desligado-1280");

    // Back on: the page retries by itself; the restarted agent no longer knows the session key,
    // so the person is asked to confirm with the passkey.
    await m.agente.proc.terminou;
    m.agente.reiniciar();
    await esperarTexto(pagina, "#sessao-estado", "toque em “Reconectar” e confirme com a sua chave de acesso", 30000);
    await pagina.click("#reconectar");
    await esperarTexto(pagina, "#sessao-estado", "Conectado ao PC", 30000);
    await ate(async () => (await quadros()) > 0, "quadros depois de reconectar", 60000);
    await encerrarSessao(pagina);
  });

  test("uma sessão de arquivos com o PC desligado diz que ele saiu do ar, e o fim depois", async () => {
    await abrirSessao(pagina, m.pc, "arquivos");
    await pagina.waitForSelector("#itens button");
    m.agente.proc.kill("SIGKILL");
    await esperarTexto(pagina, "#sessao-estado", "O PC saiu do ar (desligado ou sem internet)", 10000);
    // The browser gives the connection up after its own time-out: the end says why.
    await esperarTexto(pagina, "#sessao-estado", /Sessão encerrada: (a conexão com o PC caiu|o PC foi desligado)/, 60000);
    assert.equal(await pagina.isHidden("#arquivos"), true);
  });
});
