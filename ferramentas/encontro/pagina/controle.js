// Reference controller page for voq-encontro. Plain JavaScript, no build step.
// Three parts, each an object of its own:
//   Servidor — the WebSocket to the server's /controle endpoint (requests, answers, events);
//   Digital  — WebAuthn: enrolling a passkey and signing a text with it;
//   Tela     — the page itself: forms, lists, messages.
// The protocol is described in README.md of voq-encontro. Sessions, video and files live beside
// this file (sessao.js, arquivos.js, painel.js) and talk to the server only through Servidor.
'use strict';

// ---- base64url without padding, the encoding of every binary member of the protocol ----
const B64 = {
  de(bytes) {
    const b = new Uint8Array(bytes instanceof ArrayBuffer ? bytes : bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
    let s = '';
    for (let i = 0; i < b.length; i++) s += String.fromCharCode(b[i]);
    return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  },
  para(texto) {
    const s = atob(texto.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((texto.length + 3) % 4));
    const b = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) b[i] = s.charCodeAt(i);
    return b;
  },
};

// ---- what this browser remembers: the device it entered as ----
const Guardado = {
  chave: 'voq-aparelho',
  ler() {
    try { return JSON.parse(localStorage.getItem(this.chave)) || null; } catch { return null; }
  },
  gravar(ap) { localStorage.setItem(this.chave, JSON.stringify(ap)); },
  apagar() { localStorage.removeItem(this.chave); },
};

// ---- Servidor: one WebSocket, reconnected after every loss ----
const Servidor = {
  ws: null,
  conectado: false,
  proximaRef: 1,
  pendentes: new Map(),   // ref → {resolve, reject}
  ouvintes: new Map(),    // kind "t" → [functions] for messages nobody asked for
  espera: 1000,

  url() { return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/controle'; },

  // Registers fn for unsolicited messages of a kind ("aviso", "pareado", "soltou", "s", and
  // the pseudo-kinds "conectado" / "desconectado").
  on(tipo, fn) {
    if (!this.ouvintes.has(tipo)) this.ouvintes.set(tipo, []);
    this.ouvintes.get(tipo).push(fn);
  },
  emitir(tipo, msg) { (this.ouvintes.get(tipo) || []).forEach((fn) => fn(msg)); },

  conectar() {
    const ws = new WebSocket(this.url());
    this.ws = ws;
    ws.onopen = () => {
      this.conectado = true;
      this.espera = 1000;
      this.emitir('conectado', {});
    };
    ws.onmessage = (ev) => {
      let msg;
      try { msg = JSON.parse(ev.data); } catch { return; }
      if (msg.ref !== undefined && this.pendentes.has(msg.ref)) {
        const p = this.pendentes.get(msg.ref);
        this.pendentes.delete(msg.ref);
        if (msg.t === 'erro') p.reject(new Error(msg.texto)); else p.resolve(msg);
        return;
      }
      this.emitir(msg.t, msg);
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.conectado = false;
      for (const p of this.pendentes.values()) p.reject(new Error('sem conexão com o servidor'));
      this.pendentes.clear();
      this.emitir('desconectado', {});
      setTimeout(() => this.conectar(), this.espera);
      this.espera = Math.min(this.espera * 2, 15000);
    };
  },

  // Sends a request and resolves with its answer (rejects with the server's "erro" text).
  pedir(msg) {
    if (!this.conectado) return Promise.reject(new Error('sem conexão com o servidor'));
    const ref = this.proximaRef++;
    return new Promise((resolve, reject) => {
      this.pendentes.set(ref, { resolve, reject });
      this.ws.send(JSON.stringify({ ...msg, ref }));
    });
  },

  // Sends without waiting for an answer (session messages "s").
  mandar(msg) {
    if (this.conectado) this.ws.send(JSON.stringify(msg));
  },
};

// ---- Digital: passkeys for this origin (relying party = this host) ----
const Digital = {
  disponivel() { return !!(window.PublicKeyCredential && navigator.credentials); },

  // Makes a passkey and gives the device record the server and the PC keep:
  // {cred, pub (DER SubjectPublicKeyInfo, base64url), alg (-7 or -257)}.
  async criar(nome) {
    const cred = await navigator.credentials.create({
      publicKey: {
        rp: { id: location.hostname, name: 'VOQ Pelumo' },
        user: { id: crypto.getRandomValues(new Uint8Array(16)), name: nome, displayName: nome },
        // The server does not check the attestation; the challenge only has to be fresh.
        challenge: crypto.getRandomValues(new Uint8Array(32)),
        pubKeyCredParams: [{ type: 'public-key', alg: -7 }, { type: 'public-key', alg: -257 }],
        authenticatorSelection: { userVerification: 'required', residentKey: 'preferred' },
        attestation: 'none',
        timeout: 120000,
      },
    });
    const pub = cred.response.getPublicKey ? cred.response.getPublicKey() : null;
    if (!pub) throw new Error('este navegador não entrega a chave pública da digital');
    return { cred: cred.id, pub: B64.de(pub), alg: cred.response.getPublicKeyAlgorithm() };
  },

  // Signs a text (a list change "voq-lista\n…" or a session's control text): the challenge is
  // the SHA-256 digest of its UTF-8 bytes. Gives the assertion {id, ad, cd, sig}.
  async assinar(texto, cred) {
    const desafio = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(texto));
    const a = await navigator.credentials.get({
      publicKey: {
        challenge: desafio,
        rpId: location.hostname,
        allowCredentials: [{ type: 'public-key', id: B64.para(cred) }],
        userVerification: 'required',
        timeout: 120000,
      },
    });
    return {
      id: a.id,
      ad: B64.de(a.response.authenticatorData),
      cd: B64.de(a.response.clientDataJSON),
      sig: B64.de(a.response.signature),
    };
  },
};

// ---- Tela: the page ----
const Tela = {
  el(id) { return document.getElementById(id); },

  mostrar(id, texto, classe) {
    const e = this.el(id);
    e.textContent = texto;
    e.className = classe || 'nota';
  },

  grupos(numero) { return numero.replace(/(\d{3})(?=\d)/g, '$1 '); },

  iniciar() {
    this.el('cadastrar').onclick = () => this.cadastrar();
    this.el('parear').onclick = () => this.parear();
    this.el('esquecer').onclick = () => this.esquecer();
    this.el('numero-pc').onkeydown = (ev) => { if (ev.key === 'Enter') this.parear(); };

    Servidor.on('conectado', () => { this.mostrar('conexao', 'conectado', 'ok'); this.entrar(); });
    Servidor.on('desconectado', () => this.mostrar('conexao', 'sem conexão, tentando de novo…', 'erro'));
    Servidor.on('aviso', (m) => this.aviso(m));
    Servidor.on('pareado', (m) => {
      if (m.sim) this.mostrar('parear-estado', `PC ${this.grupos(m.pc)} pareado.`, 'ok');
      else this.mostrar('parear-estado', `O PC ${this.grupos(m.pc)} recusou o pedido.`, 'erro');
      this.atualizarConta();
    });
    Servidor.on('soltou', () => this.atualizarConta());

    if (!Digital.disponivel()) this.mostrar('cadastro-estado', 'Este navegador não tem suporte a digitais (WebAuthn).', 'erro');
    this.exibirAparelho(Guardado.ler());
    Servidor.conectar();
  },

  exibirAparelho(ap) {
    this.el('sem-aparelho').hidden = !!ap;
    this.el('com-aparelho').hidden = !ap;
    this.el('secao-parear').hidden = !ap;
    this.el('secao-pcs').hidden = !ap;
    if (ap) {
      this.el('aparelho-nome').textContent = ap.nome;
      this.el('aparelho-id').textContent = ap.ap;
    }
  },

  // On every (re)connection: enter as the remembered device.
  async entrar() {
    const ap = Guardado.ler();
    if (!ap) return;
    try {
      await Servidor.pedir({ t: 'entrar', ap: ap.ap, token: ap.token });
      this.atualizarConta();
    } catch (e) {
      this.mostrar('cadastro-estado', 'Não deu para entrar: ' + e.message, 'erro');
    }
  },

  async cadastrar() {
    const nome = this.el('nome').value.trim();
    if (!nome) return this.mostrar('cadastro-estado', 'Dê um nome a este aparelho.', 'erro');
    const botao = this.el('cadastrar');
    botao.disabled = true;
    try {
      this.mostrar('cadastro-estado', 'Confirme com a sua digital…');
      const registro = await Digital.criar(nome);
      const r = await Servidor.pedir({ t: 'cadastrar', nome, ...registro });
      Guardado.gravar({ ap: r.ap, token: r.token, nome: r.nome, conta: r.conta, cred: registro.cred });
      this.exibirAparelho(Guardado.ler());
      this.mostrar('cadastro-estado', 'Digital cadastrada.', 'ok');
      this.atualizarConta();
    } catch (e) {
      this.mostrar('cadastro-estado', 'Não deu para cadastrar: ' + e.message, 'erro');
    } finally {
      botao.disabled = false;
    }
  },

  esquecer() {
    Guardado.apagar();
    location.reload();  // the connection still carries the old login; start clean
  },

  async parear() {
    const pc = this.el('numero-pc').value.replace(/\D/g, '');
    if (pc.length !== 9) return this.mostrar('parear-estado', 'O número do PC tem 9 dígitos.', 'erro');
    try {
      await Servidor.pedir({ t: 'parear', pc });
      this.mostrar('parear-estado', `Pedido enviado. Aprove no PC ${this.grupos(pc)}.`);
    } catch (e) {
      this.mostrar('parear-estado', 'Não deu para pedir: ' + e.message, 'erro');
    }
  },

  async atualizarConta() {
    let conta;
    try { conta = await Servidor.pedir({ t: 'conta' }); } catch { return; }
    const lista = this.el('pcs');
    lista.replaceChildren();
    if (!conta.pcs.length) {
      const li = document.createElement('li');
      li.className = 'nota';
      li.textContent = 'Nenhum PC pareado ainda.';
      lista.append(li);
    }
    for (const pc of conta.pcs) {
      const li = document.createElement('li');
      li.dataset.pc = pc.pc;
      li.textContent = `${this.grupos(pc.pc)} — ${pc.nome || 'sem nome'} (${pc.online ? 'ligado' : 'desligado'})`;
      if (window.VOQ.Painel) window.VOQ.Painel.botoes(li, pc);
      lista.append(li);
    }
  },

  aviso(m) {
    const semAvisos = this.el('sem-avisos');
    if (semAvisos) semAvisos.remove();
    const li = document.createElement('li');
    if (m.avisa) li.className = 'alerta';
    const quando = new Date().toLocaleTimeString('pt-BR');
    li.textContent = `${quando} — ${m.titulo}: ${m.texto}`;
    this.el('avisos').prepend(li);
  },
};

// Reachable from tests and from the parts that later engineers add.
window.VOQ = { B64, Guardado, Servidor, Digital, Tela };
document.addEventListener('DOMContentLoaded', () => Tela.iniciar());
