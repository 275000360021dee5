// The PC's desktop from the reference controller page: in one "tela" session from headless
// Chromium through the real agent, the page sees both monitors, hears what the PC plays, drives
// the pointer, buttons, wheel and keys, exchanges clipboard text and locks the PC; the automatic
// bitrate steps down on loss reports, a killed screen encoder is replaced without the browser
// seeing the stream's numbering jump, and an agent killed outright takes its encoders with it.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Mesa, abrirSessao, ate, corNoQuadro, esperar, motivoParaPular, parecida, recepcao } from "./mesa.mjs";

const pular = motivoParaPular();
// A skipped suite counts as no test at all; this one shows the reason and counts as skipped.
if (pular) test("a mesa do PC pela página de controle", { skip: pular }, () => {});

const VERMELHO = [255, 0, 0];
const AZUL = [0, 0, 255];
// Two windows of our own: a red one on the first monitor, a blue recorder on the second (started
// last, so it holds the keyboard focus).
const JANELA0 = { x: 200, y: 150, l: 600, a: 400 };
const JANELA1 = { x: 1920 + 300, y: 200, l: 800, a: 500 };

describe("a mesa do PC pela página de controle", { skip: pular || false }, () => {
  const m = new Mesa();
  let pagina, gravador;

  const naTela = (j) => ({ x: (j.x % 1920) + j.l / 2, y: j.y + j.a / 2 });
  // The text and clipboard tools fold under a toolbar button.
  const abrirTexto = () => pagina.evaluate(() => {
    if (document.getElementById("mesa-texto-caixa").hidden) document.getElementById("mesa-texto-abrir").click();
  });
  const quadros = async () => (await recepcao(pagina)).video?.framesDecoded || 0;
  const maisQuadros = async (n = 10) => {
    const antes = await quadros();
    await ate(async () => (await quadros()) >= antes + n, `${n} quadros novos`, 30000);
  };

  before(async () => {
    await m.abrir();
    pagina = m.pagina;
    await m.contexto.grantPermissions(["clipboard-read", "clipboard-write"], { origin: m.base });
    await m.janela("gravar", ...Object.values(JANELA0).map(String), "ff0000");
    gravador = await m.janela("gravar", ...Object.values(JANELA1).map(String), "0000ff");
    await pagina.evaluate(() => {
      window.clips = [];
      const abrir = window.VOQ.Sessao.prototype.abrir;
      window.VOQ.Sessao.prototype.abrir = function (...a) {
        this.on("clip", (t) => window.clips.push({ t, em: Date.now() }));
        return abrir.apply(this, a);
      };
    });
    await abrirSessao(pagina, m.pc, "tela");
    await pagina.waitForSelector("#mesa:not([hidden])");
  });

  after(async () => {
    await m.fechar();
  });

  test("vê o primeiro monitor em 1920×1080 e o segundo depois do comando tela", async () => {
    await ate(async () => (await quadros()) > 0, "o primeiro quadro", 60000);
    const v = (await recepcao(pagina)).video;
    assert.equal(v.frameWidth, 1920);
    assert.equal(v.frameHeight, 1080);
    const p = naTela(JANELA0);
    await ate(async () => parecida(await corNoQuadro(pagina, p.x, p.y), VERMELHO), "a janela vermelha no quadro");
    assert.equal(await pagina.$$eval("#mesa-telas option", (o) => o.length), 2);

    await pagina.selectOption("#mesa-telas", "1");
    const q = naTela(JANELA1);
    await ate(async () => parecida(await corNoQuadro(pagina, q.x, q.y), AZUL), "a janela azul do segundo monitor");
  });

  test("ouve um tom tocado no PC, depois de um clique no som", async () => {
    await pagina.click("#mesa-som");
    // The session's sound comes from an Opus encoder the agent starts once connected.
    await ate(() => m.filhos().find((f) => f.args.includes("libopus")), "o codificador de som do agente", 10000);
    const energia = async () => (await recepcao(pagina)).audio?.totalAudioEnergy || 0;
    await ate(async () => (await recepcao(pagina)).audio?.packetsReceived > 50, "pacotes de som");
    // Silence first: the PC sends zeros while nothing plays.
    const e0 = await energia();
    await esperar(1000);
    const silencio = (await energia()) - e0;

    const tom = path.join(m.pastaMesa, "tom.wav");
    m.x("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=4",
      "-ar", "48000", "-ac", "2", tom]);
    const tocando = m.rede.iniciar("paplay", [tom], { env: { ...process.env, ...m.env } });
    const e1 = await energia();
    // The sine's amplitude is 1/8: a level near 0.09, an energy near 0.008 per second.
    await ate(async () => (await energia()) - e1 > 0.003, "energia de som no navegador", 15000, 100);
    const nivel = await ate(async () => (await recepcao(pagina)).audio?.audioLevel, "nível de som", 5000);
    assert.ok(nivel > 0.01, `nível ${nivel}`);
    assert.ok(silencio < 0.001, `silêncio com energia ${silencio}`);
    await tocando.terminou;
  });

  test("o ponteiro vai ao pixel certo de cada monitor", async () => {
    const casos = [[0, 0], [1, 1], [0.5, 0.5], [0.25, 0.75]];
    for (const n of [0, 1]) {
      await pagina.selectOption("#mesa-telas", String(n));
      for (const [fx, fy] of casos) {
        await pagina.evaluate(([x, y]) => window.VOQ.Mesa.mover(x, y), [fx, fy]);
        const ex = 1920 * n + Math.round(1919 * fx), ey = Math.round(1079 * fy);
        let p;
        await ate(() => {
          p = m.ponteiro();
          return Math.abs(p.x - ex) <= 1 && Math.abs(p.y - ey) <= 1;
        }, `monitor ${n} (${fx}, ${fy}) em ${ex},${ey}; está em ${JSON.stringify(p)}`, 10000);
      }
    }
    // A real mouse over the picture: the PC pixel under it.
    await maisQuadros();
    const caixa = await pagina.locator("#video").boundingBox();
    const px = caixa.x + caixa.width * 0.4, py = caixa.y + caixa.height * 0.6;
    await pagina.mouse.move(px, py);
    const ex = 1920 + Math.floor(((px - caixa.x) / caixa.width) * 1920);
    const ey = Math.floor(((py - caixa.y) / caixa.height) * 1080);
    await ate(() => {
      const p = m.ponteiro();
      return Math.abs(p.x - ex) <= 3 && Math.abs(p.y - ey) <= 3;
    }, `o ponteiro sob o mouse da página (${ex}, ${ey})`, 10000);
  });

  test("cliques, roda, teclas e texto chegam a uma janela do PC", async () => {
    await pagina.selectOption("#mesa-telas", "1");
    const caixa = await pagina.locator("#video").boundingBox();
    // The page point over the recorder's centre, and that centre in root pixels.
    const alvo = { x: JANELA1.x + JANELA1.l / 2, y: JANELA1.y + JANELA1.a / 2 };
    const px = caixa.x + ((alvo.x - 1920 + 0.5) / 1920) * caixa.width;
    const py = caixa.y + ((alvo.y + 0.5) / 1080) * caixa.height;
    await pagina.mouse.click(px, py);
    await pagina.mouse.click(px, py, { button: "right" });
    await pagina.mouse.click(px, py, { button: "middle" });
    await pagina.mouse.wheel(0, 100);   // one notch toward the user: X button 5
    await pagina.mouse.wheel(0, -100);  // one notch away: button 4
    // Keys while the picture has the focus (the click gave it), by their codes.
    await pagina.keyboard.press("KeyA");
    await pagina.keyboard.press("Shift+Digit1");  // the recorder shows unshifted symbols
    await pagina.keyboard.press("ArrowUp");
    // Typing from the page's field, whatever the PC's layout, then Enter as a key.
    await abrirTexto();
    await pagina.fill("#mesa-texto", "ação ✓ 😀");
    await pagina.click("#mesa-digitar");
    await pagina.locator("#video").focus();
    await pagina.keyboard.press("Enter");
    // The browser's clipboard pasted as typing.
    await pagina.evaluate(() => navigator.clipboard.writeText("colado"));
    await pagina.click("#mesa-colar");

    const esperado = "a<Shift_L>1<Up>ação ✓ 😀<Return>colado";
    const texto = () => gravador.linhas.filter((l) => l.startsWith("tecla ")).map((l) => l.slice(6)).join("");
    await ate(() => texto().length >= esperado.length, `o texto ${esperado}; chegou ${texto()}`, 15000);
    assert.equal(texto(), esperado);

    const botoes = gravador.linhas.filter((l) => l.startsWith("botao ")).map((l) => l.split(" ").map(Number));
    assert.deepEqual(botoes.map((b) => b[1]), [1, 3, 2, 5, 4]);
    for (const b of botoes) {
      assert.ok(Math.abs(b[2] - alvo.x) <= 3 && Math.abs(b[3] - alvo.y) <= 3, `clique em ${b[2]},${b[3]}`);
    }
  });

  test("clipboard: do controlador sem eco, do PC em seguida, texto grande demais não", async (t) => {
    await abrirTexto();
    await pagina.fill("#mesa-texto", "do controlador ✓");
    await pagina.click("#mesa-copiar");
    await ate(() => m.clipboard() === "do controlador ✓", "o texto no clipboard do PC");
    await esperar(1500);  // several turns of the PC's clipboard watcher
    const clips = () => pagina.evaluate(() => window.clips);
    assert.ok(!(await clips()).some((c) => c.t === "do controlador ✓"), "o texto do controlador voltou");

    const copiado = Date.now();
    m.copiar("copiado no PC ✓");
    const c = await ate(async () => (await clips()).find((c) => c.t === "copiado no PC ✓"), "o texto do PC");
    t.diagnostic(`clipboard do PC ao controlador em ${c.em - copiado} ms`);
    assert.equal(await pagina.textContent("#mesa-clip"), "copiado no PC ✓");

    const grande = "g".repeat(49153);
    m.copiar(grande);
    await ate(() => m.clipboard()?.length === grande.length, "o texto grande no PC");
    await esperar(1500);  // the watcher has had its turns with the big text on the clipboard
    m.copiar("depois do grande");
    await ate(async () => (await clips()).some((c) => c.t === "depois do grande"), "o texto depois do grande");
    assert.ok(!(await clips()).some((c) => c.t.length > 49152), "um texto de 49153 bytes chegou");
  });

  test("o botão de bloquear chega ao PC", async () => {
    await pagina.click("#mesa-bloquear");
    // The test desktop has no login session to lock, so the agent reports the refusal.
    await ate(() => m.log().includes("bloquear: o Windows recusou"), "a linha de bloquear no registro:\n" + m.log().slice(-2000), 10000);
  });

  test("a taxa de vídeo desce um degrau depois de relatos de perda", async (t) => {
    const degraus = [800, 1500, 3000, 6000, 10000, 16000];
    const taxa = () => {
      const f = m.ffmpegDaTela();
      const i = f ? f.args.indexOf("-b:v") : -1;
      return i >= 0 ? parseInt(f.args[i + 1], 10) : 0;
    };
    const bytes = async () => (await recepcao(pagina)).video?.bytesReceived || 0;
    const medir = async () => {
      const b0 = await bytes(), t0 = Date.now();
      await esperar(3000);
      return ((await bytes()) - b0) * 8 / (Date.now() - t0);  // kbit/s
    };
    await pagina.evaluate(() => { window.VOQ.Mesa.relatar = false; });
    const ruido = await m.janela("ruido", "1920", "0", "1920", "1080");
    try {
      const antes = await ate(taxa, "o FFmpeg da tela");
      await maisQuadros(30);
      const kbpsAntes = await medir();
      const i = degraus.indexOf(antes);
      assert.ok(i >= 1, `taxa inicial ${antes}`);
      // Reports keep coming as a controller sends them; the 4 s hold after the last change
      // makes the first ones count for nothing.
      await ate(async () => {
        await pagina.evaluate(() => window.VOQ.Painel.sessao.comando({ t: "rede", perda: 0.3, rtt: 0.05 }));
        return taxa() !== antes && taxa();
      }, "um FFmpeg novo com outra taxa", 20000, 500);
      assert.equal(taxa(), degraus[i - 1]);
      await maisQuadros(30);
      const kbpsDepois = await medir();
      t.diagnostic(`taxa recebida: ${kbpsAntes.toFixed(0)} kbit/s com ${antes}k, ${kbpsDepois.toFixed(0)} kbit/s com ${degraus[i - 1]}k`);
      assert.ok(kbpsDepois < kbpsAntes, `${kbpsDepois} não é menor que ${kbpsAntes}`);
    } finally {
      await ruido.fechar();
      await pagina.evaluate(() => { window.VOQ.Mesa.relatar = true; });
    }
  });

  test("um FFmpeg morto no meio é trocado e a numeração vista pelo navegador não salta", async () => {
    // The RTP timestamp of every frame shown, as the browser got it.
    await pagina.evaluate(() => {
      const v = document.getElementById("video");
      window.marcas = [];
      const quadro = (_, md) => {
        if (md.rtpTimestamp !== undefined) window.marcas.push(md.rtpTimestamp);
        if (window.marcas) v.requestVideoFrameCallback(quadro);
      };
      v.requestVideoFrameCallback(quadro);
    });
    await maisQuadros();
    const velho = await ate(() => m.ffmpegDaTela(), "o FFmpeg da tela");
    const antes = (await recepcao(pagina)).video;
    process.kill(velho.pid, "SIGKILL");
    const novo = await ate(() => {
      const f = m.ffmpegDaTela();
      return f && f.pid !== velho.pid && f;
    }, "um FFmpeg novo", 20000);
    assert.ok(novo);
    const mostrados = () => pagina.evaluate(() => window.marcas.length);
    const mostradosAntes = await mostrados();
    await maisQuadros(30);
    // The frame callback runs at the compositor's pace, which falls behind the decoder on a
    // busy machine: wait for the frames of the new stream to be shown as well.
    await ate(async () => (await mostrados()) >= mostradosAntes + 30, "30 quadros mostrados do FFmpeg novo", 30000);
    const depois = (await recepcao(pagina)).video;
    // A new stream with its own random numbers would show as thousands of lost (or negative)
    // packets, or as frames that stop decoding.
    const perdidos = depois.packetsLost - antes.packetsLost;
    assert.ok(perdidos >= 0 && perdidos < 100, `pacotes perdidos: ${perdidos}`);
    // ...and as a timestamp thrown back or hours ahead: the relay carries the clock on across
    // the restart (the new stream starts where the old one stopped plus the time in between).
    const marcas = await pagina.evaluate(() => { const m = window.marcas; window.marcas = null; return m; });
    assert.ok(marcas.length > 30, `${marcas.length} quadros com marca de tempo`);
    for (let i = 1; i < marcas.length; i++) {
      const d = (marcas[i] - marcas[i - 1] + 2 ** 32) % 2 ** 32;
      assert.ok(d > 0 && d < 10 * 90000, `o relógio RTP saltou ${d} entre os quadros ${i - 1} e ${i}`);
    }
    assert.ok(depois.framesDecoded > antes.framesDecoded + 30);
  });
  // Last: it ends the agent. Killed with SIGKILL, the agent runs nothing of its own on the way
  // out; its screen and sound encoders must still end with it instead of capturing on as orphans.
  test("kill -9 do agente no meio da sessão não deixa FFmpeg para trás", async () => {
    const video = await ate(() => m.ffmpegDaTela(), "o FFmpeg da tela");
    const som = await ate(() => m.filhos().find((f) => f.args.includes("libopus")), "o FFmpeg do som", 10000);
    const vivo = (pid) => {
      try {
        // A zombie is gone for our purpose: it runs nothing and waits only to be reaped.
        const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
        return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
      } catch (_) {
        return false;
      }
    };
    assert.ok(vivo(video.pid) && vivo(som.pid));
    process.kill(m.agente.proc.pid, "SIGKILL");
    await m.agente.proc.terminou;
    await ate(() => !vivo(video.pid) && !vivo(som.pid), "o fim dos FFmpeg do agente morto", 5000);
  });
});
