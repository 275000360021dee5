// Files of the PC over a session's data channels:
//   listar(p)          — "pasta": one request {n, p}, an answer in base64 pieces {n, fim, b};
//   baixar(caminho)    — one "baixar" channel per file: path, {nome, bytes}, binary pieces, {fim};
//   enviar(blob, nome) — the "enviar" channel: header {nome, bytes}, {pode}, pieces, {salvo}.
// Transfers take an optional progress callback and an AbortSignal; a cancelled one rejects with an
// error whose `cancelado` is set. A cancelled upload closes its channel, which is how the PC learns
// of it (the partly received file is then deleted there); a cancelled download is dropped here as
// it arrives (see baixar).
// Depends on Sessao (sessao.js).
'use strict';

const PEDACO_ENVIO = 64 * 1024;        // the PC takes messages of up to 64 KiB and a bit
const FILA_ENVIO = 4 * 1024 * 1024;    // keep at most this much queued in the channel
// Downloaded pieces are gathered into a Blob every this many bytes while the file arrives, so
// that the copy into the browser's blob storage overlaps the transfer instead of all happening
// after the last piece (about a quarter of a second for 200 MB), and the pieces' own buffers
// can go as soon as each part is made.
const PARTE_BAIXADA = 16 * 1024 * 1024;

class Arquivos {
  constructor(sessao) {
    this.sessao = sessao;
    this.proximo = 1;
    this.pedidos = new Map();   // n → {pedacos, ok, erro}
    this.filaEnvio = Promise.resolve();
    const pasta = sessao.canais.pasta;
    pasta.onmessage = (ev) => this.pedaco(ev.data);
    this.pronto = aberto(pasta);
  }

  // Resolves with the listing {pasta, acima, itens, discos, casa}.
  async listar(p = '') {
    await this.pronto;
    const n = this.proximo++;
    return new Promise((ok, erro) => {
      this.pedidos.set(n, { pedacos: [], ok, erro });
      try {
        this.sessao.canais.pasta.send(JSON.stringify({ n, p }));
      } catch {
        this.pedidos.delete(n);
        erro(new Error('a sessão terminou antes do fim'));  // the channel closed under us
      }
    });
  }

  pedaco(dados) {
    let m;
    try { m = JSON.parse(dados); } catch { return; }
    const pedido = this.pedidos.get(m.n);
    if (!pedido) return;
    if (m.erro !== undefined) {
      this.pedidos.delete(m.n);
      pedido.erro(new Error(m.erro));
      return;
    }
    // Pieces cut the JSON text by bytes: join the bytes, then read the text.
    pedido.pedacos.push(deBase64(m.b));
    if (!m.fim) return;
    this.pedidos.delete(m.n);
    const texto = new TextDecoder().decode(juntar(pedido.pedacos));
    try { pedido.ok(JSON.parse(texto)); } catch (e) { pedido.erro(e); }
  }

  // Resolves with {nome, bytes, blob}; `progresso(recebidos, total, nome)` is called along the way.
  baixar(caminho, progresso, sinal) {
    const c = this.sessao.canal('baixar');
    return new Promise((ok, erro) => {
      // A cancelled download keeps its channel until the PC's {"fim"} and throws the rest away:
      // closing a channel while the PC is still writing into it stops every data channel of the
      // session on the PC's side (its SCTP sender halts on the first write to a reset stream), so
      // the folders, the other transfers and the keyboard would die with it.
      let cancelada = false;
      if (sinal) sinal.addEventListener('abort', () => {
        cancelada = true;
        partes.length = 0;
        pedacos = [];
        erro(cancelado());
      }, { once: true });
      let cabecalho = null;
      const partes = [];     // Blobs of about PARTE_BAIXADA bytes each, in order
      let pedacos = [];      // the pieces that came after the last part
      let naParte = 0;
      let recebidos = 0;
      c.onopen = () => c.send(caminho);
      c.onmessage = (ev) => {
        if (cancelada) {
          if (typeof ev.data === 'string') {
            const m = JSON.parse(ev.data);
            if (m.fim || m.erro !== undefined) c.close();
          }
          return;
        }
        if (typeof ev.data !== 'string') {
          pedacos.push(ev.data);
          naParte += ev.data.byteLength;
          recebidos += ev.data.byteLength;
          if (naParte >= PARTE_BAIXADA) {
            partes.push(new Blob(pedacos));
            pedacos = [];
            naParte = 0;
          }
          if (progresso && cabecalho) progresso(recebidos, cabecalho.bytes, cabecalho.nome);
          return;
        }
        const m = JSON.parse(ev.data);
        if (m.erro !== undefined) { c.close(); erro(new Error(m.erro)); return; }
        if (m.nome !== undefined) {
          cabecalho = m;
          if (progresso) progresso(0, m.bytes, m.nome);
          return;
        }
        if (m.fim) {
          c.close();
          ok({ nome: cabecalho.nome, bytes: recebidos, blob: new Blob([...partes, ...pedacos]) });
        }
      };
      c.onclose = () => erro(new Error(this.sessao.terminada ? 'a sessão terminou antes do fim' : 'a transferência parou antes do fim'));
    });
  }

  // Sends one file; resolves with the full path the PC stored it under. Files go one at a time;
  // `progresso(enviados, total)` is called as pieces leave.
  enviar(blob, nome, progresso, sinal) {
    const vez = this.filaEnvio.then(() => {
      if (sinal && sinal.aborted) throw cancelado();
      return this.enviarUm(blob, nome, progresso, sinal);
    });
    this.filaEnvio = vez.catch(() => {});
    return vez;
  }

  async enviarUm(blob, nome, progresso, sinal) {
    let c = this.sessao.canais.enviar;
    if (!c || c.readyState === 'closing' || c.readyState === 'closed') {
      c = this.sessao.canal('enviar');
      c.bufferedAmountLowThreshold = 512 * 1024;
    }
    await aberto(c);
    const respostas = [];
    let acordar = null;
    let parou = null;  // why the wait ends early: cancelled, or the channel closed
    const acorde = () => { if (acordar) acordar(); };
    c.onmessage = (ev) => {
      respostas.push(JSON.parse(ev.data));
      acorde();
    };
    c.onclose = () => { parou = parou || new Error(this.sessao.terminada ? 'a sessão terminou antes do fim' : 'a transferência parou antes do fim'); acorde(); };
    const aoCancelar = () => {
      parou = cancelado();
      // Closing the channel is the only way to tell the PC; it deletes the partial file. The next
      // file gets a channel of its own.
      if (this.sessao.canais.enviar === c) delete this.sessao.canais.enviar;
      c.close();
      acorde();
      if (c.onbufferedamountlow) c.onbufferedamountlow();
    };
    if (sinal) sinal.addEventListener('abort', aoCancelar, { once: true });
    try {
      const proxima = async () => {
        while (!respostas.length && !parou) await new Promise((r) => { acordar = r; });
        acordar = null;
        if (parou) throw parou;
        return respostas.shift();
      };
      c.send(JSON.stringify({ nome, bytes: blob.size }));
      let r = await proxima();
      if (r.erro !== undefined) throw new Error(r.erro);
      if (r.pode) {
        if (progresso) progresso(0, blob.size);
        for (let i = 0; i < blob.size; i += PEDACO_ENVIO) {
          while (c.bufferedAmount > FILA_ENVIO && !parou) await new Promise((ok) => { c.onbufferedamountlow = ok; });
          if (parou) throw parou;
          const pedaco = await blob.slice(i, i + PEDACO_ENVIO).arrayBuffer();
          if (parou) throw parou;
          try {
            c.send(pedaco);
          } catch {
            throw parou || new Error('a transferência parou antes do fim');  // closed under us
          }
          // What has left this browser: sent minus what still waits in the channel's queue.
          if (progresso) progresso(Math.max(0, Math.min(blob.size, i + PEDACO_ENVIO) - c.bufferedAmount), blob.size);
        }
        r = await proxima();
      }
      if (r.erro !== undefined) throw new Error(r.erro);
      if (progresso) progresso(blob.size, blob.size);
      return r.salvo;
    } finally {
      if (sinal) sinal.removeEventListener('abort', aoCancelar);
    }
  }
}

function cancelado() {
  const e = new Error('cancelado');
  e.cancelado = true;
  return e;
}

function aberto(c) {
  if (c.readyState === 'open') return Promise.resolve();
  return new Promise((ok, erro) => {
    c.addEventListener('open', () => ok(), { once: true });
    c.addEventListener('close', () => erro(new Error('canal fechado')), { once: true });
  });
}

// Standard base64 with padding (the listing pieces), to bytes.
function deBase64(texto) {
  const s = atob(texto);
  const b = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) b[i] = s.charCodeAt(i);
  return b;
}

function juntar(pedacos) {
  const total = pedacos.reduce((n, p) => n + p.length, 0);
  const r = new Uint8Array(total);
  let i = 0;
  for (const p of pedacos) { r.set(p, i); i += p.length; }
  return r;
}

window.VOQ.Arquivos = Arquivos;
