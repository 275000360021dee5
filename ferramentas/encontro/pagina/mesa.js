// Mesa: the PC's desktop in a "tela" session — the video element becomes the PC's screen.
//   pointer, buttons and wheel over the picture; keys by KeyboardEvent.code while the picture has
//   the focus; typing a text (also the browser's clipboard, "paste as typing"); clipboard text both
//   ways; the monitor chooser; the lock button; sound after a click (autoplay needs a gesture);
//   network reports for the PC's automatic bitrate.
// Depends on Sessao (sessao.js) and the page's #video and #secao-sessao. Every "tela" session gets
// the desktop when it is opened; its controls are built here, so index.html only loads this file.
'use strict';

const Mesa = {
  sessao: null,      // the "tela" session being shown
  telas: [],         // the PC's monitors from the last "inicio" ({x, y, l, a})
  atual: 0,          // index of the monitor on the picture
  clipDoPc: '',      // the PC's last clipboard text
  mouse: null,       // the "mouse" channel: pointer moves only, unordered-late moves dropped
  pendente: null,    // the latest pointer move not sent yet (one per animation frame)
  relatar: true,     // send "rede" reports every 2 s
  relatorio: null,   // timer of the reports
  anterior: null,    // the last counters behind a report {recebidos, perdidos}

  el(id) { return document.getElementById(id); },

  // The controls beside the video, made once.
  montar() {
    const video = this.el('video');
    if (!video || this.el('mesa')) return;
    const caixa = document.createElement('div');
    caixa.id = 'mesa';
    caixa.hidden = true;
    caixa.innerHTML = `
      <div class="linha">
        <label>Monitor <select id="mesa-telas"></select></label>
        <button id="mesa-som" class="secundario">Ouvir o som</button>
        <button id="mesa-bloquear" class="secundario">Bloquear o PC</button>
        <button id="mesa-colar" class="secundario">Colar como digitação</button>
      </div>
      <div class="linha">
        <input id="mesa-texto" placeholder="Texto para o PC" size="30">
        <button id="mesa-digitar" class="secundario">Digitar</button>
        <button id="mesa-copiar" class="secundario">Copiar no PC</button>
      </div>
      <p class="nota">Área de transferência do PC: <code id="mesa-clip"></code></p>`;
    video.after(caixa);
    video.tabIndex = 0;  // keys go to the PC while the picture has the focus
    this.el('mesa-telas').onchange = (ev) => this.escolherTela(Number(ev.target.value));
    this.el('mesa-som').onclick = () => this.ouvir();
    this.el('mesa-bloquear').onclick = () => this.comando({ t: 'bloquear' });
    this.el('mesa-colar').onclick = () => this.colar();
    this.el('mesa-digitar').onclick = () => this.digitar(this.el('mesa-texto').value);
    this.el('mesa-copiar').onclick = () => this.copiar(this.el('mesa-texto').value);
    this.ligarEventos(video);
  },

  // Called for every new session, before it connects.
  ligar(s) {
    this.montar();
    if (s.modo !== 'tela') {
      if (this.el('mesa')) this.el('mesa').hidden = true;
      return;
    }
    this.desligar();
    this.sessao = s;
    this.telas = [];
    this.atual = 0;
    this.clipDoPc = '';
    this.el('mesa-clip').textContent = '';
    this.el('video').muted = true;
    this.el('mesa-som').disabled = false;
    s.on('inicio', (m) => this.inicio(m));
    s.on('clip', (t) => this.clip(t));
    s.on('fim', () => { if (this.sessao === s) this.desligar(); });
    s.conectada.then(() => {
      if (this.sessao !== s) return;
      this.el('mesa').hidden = false;
      // Pointer moves on a channel of their own that never retransmits: a late move is worthless.
      this.mouse = s.pc.createDataChannel('mouse', { ordered: true, maxRetransmits: 0 });
      this.anterior = null;
      this.relatorio = setInterval(() => this.relatarRede(), 2000);
    }, () => {});
  },

  desligar() {
    if (this.relatorio) clearInterval(this.relatorio);
    this.relatorio = null;
    this.mouse = null;
    this.pendente = null;
    this.sessao = null;
    if (this.el('mesa')) this.el('mesa').hidden = true;
  },

  comando(c) { if (this.sessao) this.sessao.comando(c); },

  inicio(m) {
    this.telas = Array.isArray(m.telas) ? m.telas : [];
    if (this.atual >= this.telas.length) this.atual = 0;
    const sel = this.el('mesa-telas');
    sel.replaceChildren();
    this.telas.forEach((t, i) => {
      const o = document.createElement('option');
      o.value = String(i);
      o.textContent = `${i + 1}: ${t.l}×${t.a}`;
      sel.append(o);
    });
    sel.value = String(this.atual);
    sel.disabled = this.telas.length < 2;
  },

  escolherTela(n) {
    if (!(n >= 0 && n < this.telas.length)) return;
    this.atual = n;
    this.el('mesa-telas').value = String(n);
    this.comando({ t: 'tela', n });
  },

  // ---- pointer ----

  // The PC monitor's size in pixels: from "inicio", else the picture's own.
  tamanho() {
    const t = this.telas[this.atual];
    if (t && t.l > 0 && t.a > 0) return { l: t.l, a: t.a };
    const v = this.el('video');
    return { l: v.videoWidth || 1, a: v.videoHeight || 1 };
  },

  // A point of the page over the picture as the command's fractions, or null outside it. The
  // fraction names the PC pixel under the point: the PC maps x = 1 to its last column.
  fracao(ev) {
    const v = this.el('video');
    const r = v.getBoundingClientRect();
    const vl = v.videoWidth, va = v.videoHeight;
    if (!vl || !va || !r.width || !r.height) return null;
    // The picture keeps its aspect inside the element (letterboxed when they differ).
    const esc = Math.min(r.width / vl, r.height / va);
    const pl = vl * esc, pa = va * esc;
    const fx = (ev.clientX - r.left - (r.width - pl) / 2) / pl;
    const fy = (ev.clientY - r.top - (r.height - pa) / 2) / pa;
    if (fx < 0 || fx > 1 || fy < 0 || fy > 1) return null;
    const { l, a } = this.tamanho();
    return {
      x: l > 1 ? Math.min(Math.floor(fx * l), l - 1) / (l - 1) : 0,
      y: a > 1 ? Math.min(Math.floor(fy * a), a - 1) / (a - 1) : 0,
    };
  },

  // Moves the PC's pointer to fractions of the current monitor (one per animation frame).
  mover(x, y) {
    const agendar = !this.pendente;
    this.pendente = { t: 'm', x, y };
    if (agendar) requestAnimationFrame(() => this.soltarMovimento());
  },

  soltarMovimento() {
    const m = this.pendente;
    this.pendente = null;
    if (!m) return;
    if (this.mouse && this.mouse.readyState === 'open') this.mouse.send(JSON.stringify(m));
    else this.comando(m);
  },

  ligarEventos(video) {
    video.addEventListener('mousemove', (ev) => {
      const p = this.fracao(ev);
      if (p && this.sessao) this.mover(p.x, p.y);
    });
    const botao = (ev, d) => {
      if (!this.sessao || ev.button > 2) return;
      const p = this.fracao(ev);
      if (!p) return;
      ev.preventDefault();
      if (d) video.focus();
      this.pendente = null;  // the button carries the position itself
      this.comando({ t: 'b', b: ev.button, d, x: p.x, y: p.y });
    };
    video.addEventListener('mousedown', (ev) => botao(ev, true));
    video.addEventListener('mouseup', (ev) => botao(ev, false));
    video.addEventListener('contextmenu', (ev) => { if (this.sessao) ev.preventDefault(); });
    video.addEventListener('wheel', (ev) => {
      if (!this.sessao) return;
      ev.preventDefault();
      // Windows' wheel counts 120 per notch, positive away from the user; the browser's delta is
      // positive toward the user (down) and to the right, about 100 pixels or 3 lines per notch.
      const por = ev.deltaMode === 1 ? 40 : ev.deltaMode === 2 ? 120 : 1.2;
      const y = Math.round(-ev.deltaY * por), x = Math.round(ev.deltaX * por);
      if (x || y) this.comando({ t: 'w', x, y });
    }, { passive: false });
    const tecla = (ev, d) => {
      if (!this.sessao || !ev.code) return;
      ev.preventDefault();
      this.comando({ t: 'k', k: ev.code, d });
    };
    video.addEventListener('keydown', (ev) => tecla(ev, true));
    video.addEventListener('keyup', (ev) => tecla(ev, false));
    // Keys and buttons held when the picture loses the focus would stay down on the PC.
    video.addEventListener('blur', () => this.comando({ t: 'soltar' }));
  },

  // ---- text and clipboard ----

  digitar(texto) { if (texto) this.comando({ t: 'u', texto }); },

  // The browser's clipboard typed on the PC, whatever the PC's keyboard layout.
  async colar() {
    try {
      this.digitar(await navigator.clipboard.readText());
    } catch { /* no permission: the text field serves instead */ }
  },

  // Puts a text on the PC's clipboard (it does not come back as "clip").
  copiar(texto) { if (texto) this.comando({ t: 'clip', texto }); },

  clip(texto) {
    this.clipDoPc = texto;
    this.el('mesa-clip').textContent = texto.length > 200 ? texto.slice(0, 200) + '…' : texto;
    if (navigator.clipboard && document.hasFocus()) navigator.clipboard.writeText(texto).catch(() => {});
  },

  // ---- sound ----

  ouvir() {
    const v = this.el('video');
    v.muted = false;
    v.play().catch(() => {});
    this.el('mesa-som').disabled = true;
  },

  // ---- network reports ("rede": lost fraction and round-trip time in seconds) ----

  async relatarRede() {
    const s = this.sessao;
    if (!s || !s.pc || !this.relatar) return;
    let recebidos = 0, perdidos = 0, rtt = 0;
    (await s.pc.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') {
        recebidos = r.packetsReceived || 0;
        perdidos = r.packetsLost || 0;
      }
      if (r.type === 'candidate-pair' && r.nominated && r.currentRoundTripTime !== undefined) rtt = r.currentRoundTripTime;
    });
    const a = this.anterior;
    this.anterior = { recebidos, perdidos };
    if (!a || this.sessao !== s) return;
    const dr = recebidos - a.recebidos, dp = Math.max(0, perdidos - a.perdidos);
    if (dr + dp <= 0) return;
    s.comando({ t: 'rede', perda: dp / (dr + dp), rtt });
  },
};

// Every session of the page passes through here on its way to the PC.
{
  const abrir = Sessao.prototype.abrir;
  Sessao.prototype.abrir = function (...args) {
    Mesa.ligar(this);
    return abrir.apply(this, args);
  };
}

window.VOQ.Mesa = Mesa;
document.addEventListener('DOMContentLoaded', () => Mesa.montar());
