// Remote sessions with a PC: signalling through Servidor, the peer connection, the proof (a passkey
// assertion or the session key of an earlier "tela" session) and the data channels.
//   Chaves  — the session keys this browser holds, per PC (localStorage, 12 hours);
//   Sessao  — one session: abrir(pc, modo) → connected; canais, video, fim.
// Depends on Servidor, Digital and B64 of controle.js.
'use strict';

// ---- the session keys from "inicio", per PC ----
const Chaves = {
  prefixo: 'voq-chave-',
  validade: 12 * 3600 * 1000,
  ler(pc) {
    try {
      const k = JSON.parse(localStorage.getItem(this.prefixo + pc));
      if (k && k.expira > Date.now()) return k;
    } catch { /* unreadable: none */ }
    return null;
  },
  gravar(pc, ses, chave) {
    localStorage.setItem(this.prefixo + pc, JSON.stringify({ ses, chave, expira: Date.now() + this.validade }));
  },
  apagar(pc) { localStorage.removeItem(this.prefixo + pc); },

  // HMAC-SHA-256 keyed with the secret's own text over the control text, base64url.
  async provar(segredo, texto) {
    const cod = new TextEncoder();
    const k = await crypto.subtle.importKey('raw', cod.encode(segredo), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    return B64.de(await crypto.subtle.sign('HMAC', k, cod.encode(texto)));
  },
};

// ---- one session ----
// Events (on(nome, fn)): "estado" (text for the person), "conexao" (the peer connection's state),
// "inicio" (the PC's monitors and pointer),
// "clip" (the PC's clipboard text), "video" (the MediaStream), "fim" (reason text or "", and who
// ended it: "pc" when the PC sent "fim", "rede" when the connection failed, "aqui" when this page
// ended it).
class Sessao {
  constructor(pc, modo) {
    this.pcId = pc;
    this.modo = modo;
    this.s = null;             // the signalling session id from the server
    this.pc = null;            // RTCPeerConnection
    this.canais = {};          // label → RTCDataChannel opened by us
    this.ouvintes = {};
    this.ofertou = false;      // our candidates wait until the offer is out
    this.retidos = [];
    this.remotos = [];         // the PC's candidates before its answer
    this.respondida = false;
    this.terminada = false;
    this.porChave = false;     // proved with a session key instead of the passkey
    this.inicio = null;        // the last "inicio"
    this.conectou = false;     // the peer connection reached "connected" once
    this.quem = '';            // who ended it (see "fim")
    this.conectada = new Promise((ok, erro) => { this._conectou = ok; this._falhou = erro; });
    this.conectada.catch(() => {});  // whoever awaits it sees the reason; nobody else has to
  }

  on(nome, fn) { (this.ouvintes[nome] = this.ouvintes[nome] || []).push(fn); }
  emitir(nome, ...v) { (this.ouvintes[nome] || []).forEach((fn) => fn(...v)); }

  mandar(m) { Servidor.mandar({ t: 's', s: this.s, m }); }

  // Opens the session; resolves once the peer connection is up. `cred` is the passkey's id. With
  // `soChave` the session is proved with the kept session key only: when the PC does not accept it
  // the session ends and the error has `precisaDigital` set (a reconnection made without the
  // person must not pop up a passkey prompt).
  async abrir(cred, gelo = [], { soChave = false } = {}) {
    const aberta = await Servidor.pedir({ t: 'abrir', pc: this.pcId });
    this.s = aberta.s;
    Sessao.ativas.set(this.s, this);
    const chave = Chaves.ler(this.pcId);
    this.mandar(chave ? { t: 'ola', ses: chave.ses } : { t: 'ola' });
    this.emitir('estado', 'Pedindo acesso ao PC…');
    const desafio = await this.esperarDesafio();
    if (chave && !desafio.vale) Chaves.apagar(this.pcId);  // the PC no longer knows it
    if (soChave && !(chave && desafio.vale)) {
      this.encerrar();
      const e = new Error('a chave da sessão anterior não vale mais');
      e.precisaDigital = true;
      throw e;
    }

    this.pc = new RTCPeerConnection({ iceServers: gelo });
    this.pc.onicecandidate = (ev) => {
      if (!ev.candidate) return;
      const c = { t: 'c', c: ev.candidate.toJSON() };
      if (this.ofertou) this.mandar(c); else this.retidos.push(c);
    };
    this.pc.onconnectionstatechange = () => {
      const e = this.pc.connectionState;
      if (e === 'connected') { this.conectou = true; this._conectou(this); }
      this.emitir('conexao', e);
      if (e === 'failed') this.encerrar('a conexão falhou', 'rede');
    };
    if (this.modo === 'tela') {
      this.pc.addTransceiver('video', { direction: 'recvonly' });
      this.pc.addTransceiver('audio', { direction: 'recvonly' });
      this.pc.ontrack = (ev) => { if (ev.track.kind === 'video') this.emitir('video', ev.streams[0] || new MediaStream([ev.track])); };
      const controle = this.canal('controle');
      controle.onmessage = (ev) => this.mensagemDeControle(ev.data);
    }
    // Files work in both modes; the listing channel is opened up front, the others on demand.
    this.canal('pasta');

    const oferta = await this.pc.createOffer();
    await this.pc.setLocalDescription(oferta);
    const sdp = oferta.sdp;
    const texto = `voq-controle\n${this.pcId}\n${desafio.n}\n${this.modo}\n${sdp}`;
    const msg = { t: 'oferta', sdp: { type: 'offer', sdp }, modo: this.modo };
    if (desafio.vale && chave) {
      msg.prova = await Chaves.provar(chave.chave, texto);
      this.porChave = true;
    } else {
      this.emitir('estado', 'Confirme com a sua chave de acesso (desbloqueio, digital ou rosto)…');
      try {
        msg.ass = await Digital.assinar(texto, cred);
      } catch (e) {
        this.encerrar();  // the PC would wait 120 s for an offer that never comes
        throw e;
      }
    }
    this.mandar(msg);
    this.ofertou = true;
    this.retidos.forEach((c) => this.mandar(c));
    this.retidos = [];
    this.emitir('estado', 'Conectando…');
    return this.conectada;
  }

  esperarDesafio() {
    return new Promise((ok, erro) => { this._desafio = ok; this._semDesafio = erro; });
  }

  // A message of this session from the PC.
  async sinal(m) {
    if (m.t === 'desafio' && this._desafio) {
      this._desafio(m);
      this._desafio = null;
    } else if (m.t === 'resposta') {
      await this.pc.setRemoteDescription(m.sdp);
      this.respondida = true;
      for (const c of this.remotos) await this.pc.addIceCandidate(c).catch(() => {});
      this.remotos = [];
    } else if (m.t === 'c' && m.c) {
      if (this.respondida) await this.pc.addIceCandidate(m.c).catch(() => {});
      else this.remotos.push(m.c);
    } else if (m.t === 'fim') {
      this.terminar(m.texto || '', 'pc');
    }
  }

  mensagemDeControle(dados) {
    let m;
    try { m = JSON.parse(dados); } catch { return; }
    if (m.t === 'inicio') {
      Chaves.gravar(this.pcId, m.ses, m.chave);
      this.inicio = m;
      this.emitir('inicio', m);
    } else if (m.t === 'clip') {
      this.emitir('clip', m.texto);
    }
  }

  // A data channel of ours with this label (binary messages as ArrayBuffer).
  canal(rotulo) {
    if (this.terminada) throw new Error('a sessão já terminou');
    const c = this.pc.createDataChannel(rotulo);
    c.binaryType = 'arraybuffer';
    if (rotulo !== 'baixar') this.canais[rotulo] = c;
    return c;
  }

  // A command record for the PC's input ("m", "b", "k", …), on "controle".
  comando(c) {
    const canal = this.canais.controle;
    if (canal && canal.readyState === 'open') canal.send(JSON.stringify(c));
  }

  // The controller ends the session.
  encerrar(motivo = '', quem = 'aqui') {
    if (this.terminada) return;
    if (this.s) this.mandar({ t: 'tchau' });
    this.terminar(motivo, quem);
  }

  terminar(motivo, quem) {
    if (this.terminada) return;
    this.terminada = true;
    this.quem = quem;
    Sessao.ativas.delete(this.s);
    const erro = new Error(motivo || 'sessão encerrada');
    erro.quem = quem;
    erro.motivo = motivo;
    if (this._semDesafio) this._semDesafio(erro);
    this._falhou(erro);
    if (this.pc) this.pc.close();
    this.emitir('fim', motivo, quem);
  }
}

// Live sessions by signalling id; the server's "s" events are routed here.
Sessao.ativas = new Map();
Servidor.on('s', (msg) => {
  const sessao = Sessao.ativas.get(msg.s);
  if (sessao && msg.m) sessao.sinal(msg.m);
});

window.VOQ.Chaves = Chaves;
window.VOQ.Sessao = Sessao;
