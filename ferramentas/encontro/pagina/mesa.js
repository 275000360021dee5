// Mesa: the PC's desktop in a "tela" session — the video element becomes the PC's screen.
//   The picture fits the window, or shows the PC's pixels 1:1 with scroll bars; full screen with
//   the keyboard lock where the browser has it (Esc and Alt+Tab then reach the PC; holding Esc or
//   the toolbar's button leaves). The toolbar sits above the picture, never over it.
//   Pointer, buttons and wheel over the picture map to the PC pixel under the mouse in every mode;
//   keys by KeyboardEvent.code while the picture has the focus, except Ctrl+Alt+Home, which takes
//   the focus out of the picture. Typing a text (also the browser's clipboard, "paste as typing"),
//   clipboard text both ways, the monitor and quality choosers, key combinations, the lock, sound.
//   Network reports for the PC's automatic bitrate, and a watch on decoded frames that tells the
//   panel when the picture stops.
// Depends on Sessao (sessao.js), Painel (painel.js) and the elements of #mesa in index.html.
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
  real: false,       // 1:1 instead of fitting the window
  vigia: null,       // timer of the frame watch
  quadros: { n: -1, em: 0, parado: false },
  toleranciaAte: 0,  // a monitor or quality change restarts the PC's encoder: no alarm until then
  semQuadrosMs: 1500,

  el(id) { return document.getElementById(id); },

  montar() {
    if (this.montado) return;
    this.montado = true;
    const video = this.el('video');
    this.el('mesa-telas').onchange = (ev) => this.escolherTela(Number(ev.target.value));
    this.el('mesa-qualidade').onchange = (ev) => this.qualidade(ev.target.value);
    this.el('mesa-som').onclick = () => this.ouvir();
    this.el('mesa-bloquear').onclick = () => this.comando({ t: 'bloquear' });
    this.el('mesa-colar').onclick = () => this.colar();
    this.el('mesa-digitar').onclick = () => this.digitar(this.el('mesa-texto').value);
    this.el('mesa-copiar').onclick = () => this.copiar(this.el('mesa-texto').value);
    this.el('mesa-teclas').onchange = (ev) => { this.combinacao(ev.target.value); ev.target.value = ''; };
    this.el('mesa-cheia').onclick = () => this.telaCheia();
    this.el('mesa-tamanho').onclick = () => this.tamanhoReal(!this.real);
    this.el('mesa-encerrar').onclick = () => Painel.encerrar();
    this.el('mesa-texto-abrir').onclick = () => {
      const caixa = this.el('mesa-texto-caixa');
      caixa.hidden = !caixa.hidden;
      this.el('mesa-texto-abrir').setAttribute('aria-expanded', String(!caixa.hidden));
      if (!caixa.hidden) this.el('mesa-texto').focus();
      this.ajustar();
    };
    document.addEventListener('fullscreenchange', () => this.mudouTelaCheia());
    window.addEventListener('resize', () => this.ajustar());
    video.addEventListener('loadedmetadata', () => this.ajustar());
    video.addEventListener('resize', () => this.ajustar());
    this.ligarEventos(video);
  },

  // Called for every new session, before it connects.
  ligar(s) {
    this.montar();
    if (s.modo !== 'tela') {
      this.desligar();
      return;
    }
    this.desligar();
    // A reconnection to the same PC keeps the monitor that was on screen.
    if (this.pcDoQuadro !== s.pcId) {
      this.telas = [];
      this.atual = 0;
      this.pcDoQuadro = s.pcId;
    }
    this.sessao = s;
    this.clipDoPc = '';
    this.el('mesa-clip').textContent = '';
    this.el('mesa-qualidade').value = 'auto';
    const video = this.el('video');
    video.muted = true;
    this.el('mesa-som').textContent = 'Ouvir o som';
    this.el('mesa-som').setAttribute('aria-pressed', 'false');
    s.on('inicio', (m) => this.inicio(m));
    s.on('clip', (t) => this.clip(t));
    s.on('video', (stream) => { if (this.sessao === s) video.srcObject = stream; });
    s.on('fim', () => { if (this.sessao === s) this.desligar(); });
    s.conectada.then(() => {
      if (this.sessao !== s) return;
      this.el('mesa').hidden = false;
      this.ajustar();
      this.el('mesa').scrollIntoView({ block: 'start' });
      // Pointer moves on a channel of their own that never retransmits: a late move is worthless.
      this.mouse = s.pc.createDataChannel('mouse', { ordered: true, maxRetransmits: 0 });
      this.anterior = null;
      this.relatorio = setInterval(() => this.relatarRede(), 2000);
      this.quadros = { n: -1, em: performance.now(), parado: false };
      this.vigia = setInterval(() => this.vigiar(), 250);
    }, () => {});
  },

  desligar() {
    if (this.relatorio) clearInterval(this.relatorio);
    if (this.vigia) clearInterval(this.vigia);
    this.relatorio = null;
    this.vigia = null;
    this.mouse = null;
    this.pendente = null;
    this.sessao = null;
    const video = this.el('video');
    if (video) video.srcObject = null;
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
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
      o.textContent = `${i + 1} (${t.l}×${t.a})`;
      sel.append(o);
    });
    sel.value = String(this.atual);
    sel.disabled = this.telas.length < 2;
    const n = this.telas.length;
    this.el('sessao-telas') && (this.el('sessao-telas').textContent = n === 1 ? '1 monitor' : `${n} monitores`);
    // A reconnection starts on the first monitor; go back to the one that was on screen.
    if (this.atual) this.comando({ t: 'tela', n: this.atual });
    this.ajustar();
  },

  escolherTela(n) {
    if (!(n >= 0 && n < this.telas.length)) return;
    this.atual = n;
    this.el('mesa-telas').value = String(n);
    this.tolerar();
    this.comando({ t: 'tela', n });
    this.ajustar();
  },

  qualidade(valor) {
    this.tolerar();
    if (valor === 'auto') return this.comando({ t: 'q', q: 0, alt: 0, fps: 60 });
    const [q, alt, fps] = valor.split(',').map(Number);
    this.comando({ t: 'q', q, alt, fps });
  },

  tolerar() { this.toleranciaAte = performance.now() + 5000; },

  // ---- size and full screen ----

  // The PC monitor's size in pixels: from "inicio", else the picture's own.
  tamanho() {
    const t = this.telas[this.atual];
    if (t && t.l > 0 && t.a > 0) return { l: t.l, a: t.a };
    const v = this.el('video');
    return { l: v.videoWidth || 1, a: v.videoHeight || 1 };
  },

  // Sizes the video element to the picture itself (no bars inside it): fitted into the room the
  // page or the screen has, or at one PC pixel per screen pixel.
  ajustar() {
    const v = this.el('video'), quadro = this.el('mesa-quadro'), mesa = this.el('mesa');
    if (!v || mesa.hidden) return;
    const { l, a } = this.tamanho();
    const cheia = document.fullscreenElement === mesa;
    mesa.classList.toggle('real', this.real);
    let largura, altura;
    if (this.real) {
      const dpr = window.devicePixelRatio || 1;
      largura = l / dpr;
      altura = a / dpr;
      const livreA = window.innerHeight - this.el('mesa-barra').offsetHeight - 16;
      quadro.style.height = cheia ? '' : `${Math.max(200, Math.min(altura, livreA))}px`;
    } else {
      quadro.style.height = '';
      const livreL = quadro.clientWidth || mesa.clientWidth;
      // Outside full screen the toolbar and the picture together fit the window.
      const livreA = cheia ? quadro.clientHeight
        : Math.max(200, window.innerHeight - this.el('mesa-barra').offsetHeight - 16);
      const esc = Math.min(livreL / l, livreA / a);
      largura = Math.floor(l * esc);
      altura = Math.floor(a * esc);
    }
    v.style.width = `${largura}px`;
    v.style.height = `${altura}px`;
  },

  tamanhoReal(sim) {
    this.real = sim;
    const b = this.el('mesa-tamanho');
    b.textContent = sim ? 'Ajustar à janela' : 'Tamanho real (1:1)';
    b.setAttribute('aria-pressed', String(sim));
    this.ajustar();
  },

  async telaCheia() {
    const mesa = this.el('mesa');
    if (document.fullscreenElement) {
      await document.exitFullscreen().catch(() => {});
      return;
    }
    try {
      await mesa.requestFullscreen({ navigationUI: 'hide' });
    } catch {
      Painel.mesaAviso('O navegador não deixou abrir a tela cheia. Use “Tamanho real” ou a tecla F11 do navegador.');
      return;
    }
    // With the keyboard lock Esc, Alt+Tab and the Windows key go to the PC; holding Esc leaves.
    if (navigator.keyboard && navigator.keyboard.lock) navigator.keyboard.lock().catch(() => {});
    this.el('video').focus();
  },

  mudouTelaCheia() {
    const cheia = document.fullscreenElement === this.el('mesa');
    const b = this.el('mesa-cheia');
    b.textContent = cheia ? 'Sair da tela cheia' : 'Tela cheia';
    b.setAttribute('aria-pressed', String(cheia));
    if (!cheia && navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
    // The layout of the full screen settles after the event.
    requestAnimationFrame(() => this.ajustar());
  },

  // ---- pointer ----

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
    video.addEventListener('pointermove', (ev) => {
      const p = this.fracao(ev);
      if (p && this.sessao) this.mover(p.x, p.y);
    });
    const botao = (ev, d) => {
      if (!this.sessao || ev.button > 2 || ev.button < 0) return;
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
      // The way out of the picture: the keys pressed so far are released on the PC by the blur.
      if (d && ev.code === 'Home' && ev.ctrlKey && ev.altKey) {
        ev.preventDefault();
        this.sairDaImagem();
        return;
      }
      ev.preventDefault();
      this.comando({ t: 'k', k: ev.code, d });
    };
    video.addEventListener('keydown', (ev) => tecla(ev, true));
    video.addEventListener('keyup', (ev) => tecla(ev, false));
    // Keys and buttons held when the picture loses the focus would stay down on the PC.
    video.addEventListener('blur', () => this.comando({ t: 'soltar' }));
  },

  sairDaImagem() {
    this.el('mesa-cheia').focus();
    Painel.mesaAviso('');
    Tela.mostrar('mesa-texto-estado', '');
  },

  // A key combination from the toolbar: pressed in order, released in reverse.
  combinacao(valor) {
    if (!valor) return;
    const teclas = valor.split(' ');
    for (const k of teclas) this.comando({ t: 'k', k, d: true });
    for (const k of [...teclas].reverse()) this.comando({ t: 'k', k, d: false });
    this.el('video').focus();
  },

  // ---- text and clipboard ----

  digitar(texto) { if (texto) this.comando({ t: 'u', texto }); },

  // The browser's clipboard typed on the PC, whatever the PC's keyboard layout.
  async colar() {
    let texto;
    try {
      texto = await navigator.clipboard.readText();
    } catch {
      Tela.mostrar('mesa-texto-estado', 'O navegador não deixou ler a área de transferência. Permita o acesso (o ícone na barra de endereço) ou cole o texto no campo “Texto para o PC” e use “Digitar no PC”.', 'erro');
      this.el('mesa-texto').focus();
      return;
    }
    if (!texto) return Tela.mostrar('mesa-texto-estado', 'A área de transferência deste aparelho está vazia. Copie um texto e tente de novo.', 'erro');
    this.digitar(texto);
    Tela.mostrar('mesa-texto-estado', `Texto digitado no PC (${texto.length} caracteres).`, 'ok');
  },

  // Puts a text on the PC's clipboard (it does not come back as "clip").
  copiar(texto) {
    if (!texto) return Tela.mostrar('mesa-texto-estado', 'Escreva o texto no campo “Texto para o PC” primeiro.', 'erro');
    this.comando({ t: 'clip', texto });
    Tela.mostrar('mesa-texto-estado', 'Texto posto na área de transferência do PC: cole lá com Ctrl+V.', 'ok');
  },

  clip(texto) {
    this.clipDoPc = texto;
    this.el('mesa-clip').textContent = texto.length > 200 ? texto.slice(0, 200) + '…' : texto;
    if (navigator.clipboard && document.hasFocus()) navigator.clipboard.writeText(texto).catch(() => {});
  },

  // ---- sound ----

  ouvir() {
    const v = this.el('video'), b = this.el('mesa-som');
    v.muted = !v.muted;
    if (!v.muted) v.play().catch(() => {});
    b.textContent = v.muted ? 'Ouvir o som' : 'Silenciar';
    b.setAttribute('aria-pressed', String(!v.muted));
  },

  // ---- the frame watch: the page's own statistics say when the picture stops ----

  async vigiar() {
    const s = this.sessao;
    if (!s || !s.pc || s.terminada) return;
    let n = -1;
    try {
      (await s.pc.getStats()).forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') n = r.framesDecoded || 0;
      });
    } catch { return; }
    if (this.sessao !== s) return;
    const agora = performance.now();
    const q = this.quadros;
    if (n !== q.n) {
      const primeiro = q.n <= 0 && n > 0;
      q.n = n;
      q.em = agora;
      if (q.parado) {
        q.parado = false;
        Painel.voltouImagem(s);
      }
      if (primeiro) this.ajustar();
      return;
    }
    // Before the first frame the encoders are still being tried; after a change the PC restarts
    // its encoder. Neither is a lost picture.
    if (q.n <= 0 || q.parado || agora < this.toleranciaAte) return;
    if (agora - q.em >= this.semQuadrosMs) {
      q.parado = true;
      Painel.semImagem(s);
    }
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
