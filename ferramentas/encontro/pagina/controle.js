// Reference controller page for voq-encontro. Plain JavaScript, no build step.
// Three parts, each an object of its own:
//   Servidor — the WebSocket to the server's /controle endpoint (requests, answers, events);
//   Digital  — WebAuthn: enrolling a passkey and signing a text with it;
//   Textos   — what the page says when something fails, in Portuguese, with what to do next;
//   Dialogo  — the confirmation asked before anything that cannot be undone;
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
      for (const p of this.pendentes.values()) p.reject(new Error(Textos.semServidor));
      this.pendentes.clear();
      this.emitir('desconectado', {});
      setTimeout(() => this.conectar(), this.espera);
      this.espera = Math.min(this.espera * 2, 15000);
    };
  },

  // Sends a request and resolves with its answer (rejects with the server's "erro" text).
  pedir(msg) {
    if (!this.conectado) return Promise.reject(new Error(Textos.semServidor));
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
    if (!pub) throw new Error('este navegador não entrega a chave pública da chave de acesso. Use um Chrome, Edge, Safari ou Firefox atual');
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

// ---- Textos: every failure the page shows, as a sentence a person can act on ----
const Textos = {
  semServidor: 'sem conexão com o servidor',

  // The first letter in capitals and a final full stop, so that pieces join into sentences.
  frase(t) {
    t = String(t || '').trim();
    if (!t) return '';
    t = t[0].toUpperCase() + t.slice(1);
    return /[.!?…]$/.test(t) ? t : t + '.';
  },

  // Errors of the server's requests ("erro" texts) and of the browser, with what to do next.
  doServidor(texto) {
    const t = String(texto || '');
    const mapa = {
      'o PC está fora do ar': 'O PC está desligado ou sem internet. Ligue o PC (ou espere ele voltar) e tente de novo.',
      'PC desconhecido': 'Não existe PC com esse número. Confira os 9 dígitos na janela do VOQ Pelumo no PC.',
      'este PC não é da sua conta': 'Este PC não está pareado com esta conta. Peça o pareamento primeiro.',
      'este PC já está pareado com a sua conta': 'Este PC já está pareado com esta conta: ele está em “Meus PCs”.',
      'este PC já está pareado com outra conta': 'Este PC já está pareado com outra conta. Quem cuida do PC precisa usar “Retirar o acesso” na janela do VOQ Pelumo antes de parear de novo.',
      'aparelho ou senha desconhecidos': 'O servidor não reconhece mais este aparelho. Use “Esquecer este aparelho aqui” e cadastre-o de novo.',
      'entre com o seu aparelho primeiro': 'Este aparelho ainda não entrou no servidor. Recarregue a página.',
      'sessão desconhecida': 'O servidor já encerrou esta sessão. Abra uma nova.',
      [this.semServidor]: 'Sem conexão com o servidor. A página tenta de novo sozinha; confira a internet deste aparelho.',
      'essa credencial já está cadastrada': 'Esta chave de acesso já está cadastrada.',
    };
    return mapa[t] || this.frase(t);
  },

  // WebAuthn and other DOMExceptions: their messages are English and say nothing to a person.
  doNavegador(e, acao) {
    const nome = e && e.name;
    if (nome === 'NotAllowedError' || nome === 'AbortError')
      return `A confirmação com a chave de acesso foi cancelada ou passou do tempo. Tente ${acao} de novo e confirme quando o aparelho pedir.`;
    if (nome === 'InvalidStateError') return 'Este aparelho já tem uma chave de acesso desta página. Use a que já existe, ou apague-a nas configurações do aparelho.';
    if (nome === 'NotSupportedError') return 'Este navegador não consegue criar chaves de acesso. Use um Chrome, Edge, Safari ou Firefox atual.';
    if (nome === 'SecurityError') return 'O navegador recusou a chave de acesso neste endereço. Abra a página pelo endereço “localhost” (ou o nome do servidor), não por um número IP.';
    if (e instanceof DOMException || e instanceof TypeError) return `Algo falhou no navegador (${nome || 'erro'}). Recarregue a página e tente ${acao} de novo.`;
    return this.doServidor(e && e.message);
  },

  // The reason words of a refused passkey (the agent's "digital recusada: …").
  recusas: {
    formato: 'a resposta da chave de acesso veio incompleta',
    origem: 'a página não estava no endereço que o PC conhece',
    desafio: 'a confirmação não era para este pedido',
    biometria: 'a confirmação pessoal (desbloqueio, digital ou rosto) não foi feita',
    chave: 'o PC não conseguiu ler a chave guardada para este aparelho',
    assinatura: 'a assinatura não conferiu com a chave guardada no PC',
  },

  // Reasons the PC gives in "fim".
  doPC(texto) {
    const t = String(texto || '');
    if (t.startsWith('digital recusada: ')) {
      const porque = this.recusas[t.slice(18)] || t.slice(18);
      return `o PC não aceitou a chave de acesso: ${porque}. Tente de novo; se continuar, remova este aparelho e cadastre-o de novo.`;
    }
    const mapa = {
      'este PC ainda não autorizou o seu aparelho': 'este PC ainda não autorizou este aparelho. Peça o pareamento em “Parear com um PC” e aprove no PC.',
      'demorou demais. Tente de novo': 'o PC esperou demais pela resposta. Tente de novo.',
      'cancelado': 'o pedido foi cancelado. Tente de novo.',
      'context canceled': 'o PC interrompeu o pedido antes de terminar (o acesso pode ter mudado). Tente de novo.',
      'pedido inválido': 'o PC não entendeu o pedido. Recarregue a página e tente de novo.',
      'confirme com a digital': 'o PC pediu a confirmação com a chave de acesso. Tente de novo e confirme quando o aparelho pedir.',
      'aparelho removido': 'este aparelho foi removido da lista do PC. Para voltar, peça o pareamento de novo.',
      'a conexão anterior não soltou o PC': 'a sessão anterior ainda não largou o PC. Espere alguns segundos e tente de novo.',
      'a conexão não completou': 'a conexão com o PC não se completou. Confira a internet dos dois lados e tente de novo.',
    };
    return mapa[t] || `o PC encerrou com um erro (${t}). Tente de novo.`;
  },
};

// ---- Dialogo: a confirmation before an action that cannot be undone ----
const Dialogo = {
  // Resolves true when the person confirms.
  perguntar(titulo, texto, sim) {
    const d = document.getElementById('confirmar');
    document.getElementById('confirmar-titulo').textContent = titulo;
    document.getElementById('confirmar-texto').textContent = texto;
    document.getElementById('confirmar-sim').textContent = sim;
    const antes = document.activeElement;
    return new Promise((ok) => {
      const fim = (r) => {
        d.onclose = null;
        if (d.open) d.close();
        if (antes && antes.focus) antes.focus();
        ok(r);
      };
      document.getElementById('confirmar-sim').onclick = () => fim(true);
      document.getElementById('confirmar-nao').onclick = () => fim(false);
      d.onclose = () => fim(false);  // Esc
      d.showModal();
      document.getElementById('confirmar-nao').focus();
    });
  },
};

// ---- Tela: the page ----
const Tela = {
  conta: null,       // the last "conta" answer
  nomes: new Map(),  // PC number → its name, to say which PC went away
  avisosRecentes: [],

  el(id) { return document.getElementById(id); },

  mostrar(id, texto, classe) {
    const e = this.el(id);
    e.textContent = texto;
    e.className = (classe || 'nota') + ' estado';
  },

  grupos(numero) { return String(numero).replace(/(\d{3})(?=\d)/g, '$1 '); },
  nomeDoPC(pc) {
    const nome = this.nomes.get(pc);
    return `${this.grupos(pc)}${nome ? ` (${nome})` : ''}`;
  },

  iniciar() {
    this.el('cadastrar').onclick = () => this.cadastrar();
    this.el('nome').onkeydown = (ev) => { if (ev.key === 'Enter') this.cadastrar(); };
    this.el('parear').onclick = () => this.parear();
    this.el('esquecer').onclick = () => this.esquecer();
    this.el('numero-pc').onkeydown = (ev) => { if (ev.key === 'Enter') this.parear(); };

    Servidor.on('conectado', () => { this.mostrar('conexao', 'conectado', 'ok'); this.entrar(); });
    Servidor.on('desconectado', () => this.mostrar('conexao', 'sem conexão, tentando de novo…', 'erro'));
    Servidor.on('aviso', (m) => this.aviso(m));
    Servidor.on('pareado', (m) => {
      if (m.sim) {
        this.mostrar('parear-estado', `PC ${this.grupos(m.pc)} pareado. Ele já está em “Meus PCs”.`, 'ok');
        this.mostrar('cadastro-estado', '');
      }
      else this.mostrar('parear-estado', `O pedido ao PC ${this.grupos(m.pc)} foi recusado no PC. Se foi engano, peça de novo e aprove na janela do VOQ Pelumo.`, 'erro');
      this.atualizarConta();
    });
    Servidor.on('soltou', (m) => {
      this.mostrar('pcs-estado', `O PC ${this.nomeDoPC(m.pc)} saiu da lista: o acesso desta conta foi retirado. Para voltar a usá-lo, peça o pareamento de novo.`, 'erro');
      this.atualizarConta();
    });
    Servidor.on('pc', () => this.atualizarConta());

    if (!Digital.disponivel()) this.mostrar('cadastro-estado', 'Este navegador não tem chaves de acesso (WebAuthn). Use um Chrome, Edge, Safari ou Firefox atual, pelo endereço localhost.', 'erro');
    this.exibirAparelho(Guardado.ler());
    Servidor.conectar();
  },

  exibirAparelho(ap) {
    this.el('sem-aparelho').hidden = !!ap;
    this.el('com-aparelho').hidden = !ap;
    this.el('secao-parear').hidden = !ap;
    this.el('secao-pcs').hidden = !ap;
    this.el('secao-aparelhos').hidden = !ap;
    if (ap) this.el('aparelho-nome').textContent = ap.nome;
  },

  // On every (re)connection: enter as the remembered device.
  async entrar() {
    const ap = Guardado.ler();
    if (!ap) return;
    try {
      await Servidor.pedir({ t: 'entrar', ap: ap.ap, token: ap.token });
      this.atualizarConta();
    } catch (e) {
      this.mostrar('cadastro-estado', 'Não deu para entrar: ' + Textos.doServidor(e.message), 'erro');
    }
  },

  async cadastrar() {
    const nome = this.el('nome').value.trim();
    if (!nome) {
      this.el('nome').focus();
      return this.mostrar('cadastro-estado', 'Dê um nome a este aparelho (por exemplo “Telefone da Ana”) e toque em “Cadastrar chave de acesso”.', 'erro');
    }
    const botao = this.el('cadastrar');
    botao.disabled = true;
    try {
      this.mostrar('cadastro-estado', 'Confirme no aparelho (desbloqueio da tela, digital ou rosto)…');
      const registro = await Digital.criar(nome);
      const r = await Servidor.pedir({ t: 'cadastrar', nome, ...registro });
      Guardado.gravar({ ap: r.ap, token: r.token, nome: r.nome, conta: r.conta, cred: registro.cred });
      this.exibirAparelho(Guardado.ler());
      this.mostrar('cadastro-estado', 'Chave de acesso cadastrada. Agora peça o pareamento com o seu PC.', 'ok');
      this.atualizarConta();
      this.el('numero-pc').focus();
    } catch (e) {
      this.mostrar('cadastro-estado', 'Não deu para cadastrar. ' + Textos.doNavegador(e, 'cadastrar'), 'erro');
    } finally {
      botao.disabled = false;
    }
  },

  async esquecer() {
    const ap = Guardado.ler();
    const sim = await Dialogo.perguntar(
      'Esquecer este aparelho aqui?',
      `Este navegador deixa de entrar como “${ap ? ap.nome : ''}”. Não dá para desfazer: para usar os PCs daqui de novo, será preciso cadastrar outra chave de acesso e parear outra vez. Os PCs continuam aceitando este aparelho até que ele seja removido em “Aparelhos com acesso aos PCs”.`,
      'Esquecer este aparelho');
    if (!sim) return;
    Guardado.apagar();
    location.reload();  // the connection still carries the old login; start clean
  },

  async parear() {
    const pc = this.el('numero-pc').value.replace(/\D/g, '');
    if (pc.length !== 9) {
      this.el('numero-pc').focus();
      return this.mostrar('parear-estado', 'O número do PC tem 9 dígitos. Confira na janela do VOQ Pelumo no PC.', 'erro');
    }
    if (this.conta && this.conta.pcs.some((p) => p.pc === pc))
      return this.mostrar('parear-estado', `O PC ${this.nomeDoPC(pc)} já está pareado com esta conta: ele está em “Meus PCs”.`, 'ok');
    try {
      await Servidor.pedir({ t: 'parear', pc });
      this.mostrar('parear-estado', `Pedido enviado. Aprove na janela do VOQ Pelumo no PC ${this.grupos(pc)} (o pedido vale 5 minutos).`);
    } catch (e) {
      this.mostrar('parear-estado', 'Não deu para pedir: ' + Textos.doServidor(e.message), e.message.startsWith('este PC já está pareado com a sua') ? 'ok' : 'erro');
    }
  },

  async atualizarConta() {
    let conta;
    try { conta = await Servidor.pedir({ t: 'conta' }); } catch { return; }
    this.conta = conta;
    for (const pc of conta.pcs) if (pc.nome) this.nomes.set(pc.pc, pc.nome);
    const lista = this.el('pcs');
    lista.replaceChildren();
    if (!conta.pcs.length) {
      const li = document.createElement('li');
      li.className = 'nota';
      li.textContent = 'Nenhum PC pareado ainda. Peça o pareamento acima.';
      lista.append(li);
    }
    for (const pc of conta.pcs) {
      const li = document.createElement('li');
      li.dataset.pc = pc.pc;
      li.dataset.online = pc.online ? '1' : '0';
      const quem = document.createElement('span');
      quem.className = 'quem' + (pc.online ? '' : ' desligado');
      quem.textContent = `${this.grupos(pc.pc)} — ${pc.nome || 'sem nome'} (${pc.online ? 'ligado' : 'desligado: ligue o PC para usar'})`;
      li.append(quem);
      if (window.VOQ.Painel) window.VOQ.Painel.botoes(li, pc);
      lista.append(li);
    }
    this.aparelhos(conta);
    if (window.VOQ.Painel) window.VOQ.Painel.contaMudou(conta);
  },

  // The account's devices, and on which PCs each one has access.
  aparelhos(conta) {
    const eu = Guardado.ler();
    const lista = this.el('aparelhos');
    lista.replaceChildren();
    for (const a of conta.aparelhos) {
      const em = conta.pcs.filter((pc) => this.listaDoPC(pc).some((x) => x.id === a.id));
      const li = document.createElement('li');
      li.dataset.ap = a.id;
      const quem = document.createElement('span');
      quem.className = 'quem';
      quem.textContent = `${a.nome}${eu && eu.ap === a.id ? ' (este aparelho)' : ''} — ` +
        (em.length ? 'entra em ' + em.map((pc) => this.nomeDoPC(pc.pc)).join(', ') : 'sem acesso a nenhum PC');
      li.append(quem);
      if (em.length) {
        const b = document.createElement('button');
        b.className = 'secundario';
        b.textContent = 'Remover';
        b.setAttribute('aria-label', `Remover ${a.nome}`);
        b.onclick = () => this.remover(a.id);
        li.append(b);
      }
      lista.append(li);
    }
  },

  listaDoPC(pc) {
    try { return JSON.parse(pc.lista).ap || []; } catch { return []; }
  },

  // Takes a device off every PC of the account that lists it: the next list, without it, signed
  // by this browser's passkey (the PC accepts only a change signed by a device it already lists).
  async remover(id) {
    const eu = Guardado.ler();
    const conta = this.conta;
    const ap = conta && conta.aparelhos.find((a) => a.id === id);
    if (!eu || !ap) return;
    const sim = await Dialogo.perguntar(
      `Remover “${ap.nome}”?`,
      `“${ap.nome}” deixa de entrar nos PCs desta conta${id === eu.ap ? ', inclusive este aparelho' : ''}, e uma sessão dele em andamento termina. Não dá para desfazer: para voltar, ele precisa parear de novo. Você vai confirmar com a sua chave de acesso.`,
      'Remover');
    if (!sim) return;
    const feitos = [], faltam = [];
    for (const pc of conta.pcs) {
      let lista;
      try { lista = JSON.parse(pc.lista); } catch { continue; }
      if (!lista || !Array.isArray(lista.ap) || !lista.ap.some((a) => a.id === id)) continue;
      const nome = this.nomeDoPC(pc.pc);
      if (!pc.online) { faltam.push(`${nome} está desligado; remova de novo quando ele estiver ligado`); continue; }
      if (!lista.ap.some((a) => a.id === eu.ap)) { faltam.push(`${nome} não lista este aparelho, então a remoção precisa ser feita por um aparelho que ele lista`); continue; }
      const resto = lista.ap.filter((a) => a.id !== id);
      if (!resto.length) { faltam.push(`${nome} ficaria sem nenhum aparelho; para isso use “Retirar o acesso” na janela do VOQ Pelumo no PC`); continue; }
      const json = JSON.stringify({ ...lista, v: lista.v + 1, ap: resto });
      try {
        this.mostrar('aparelhos-estado', `Confirme com a sua chave de acesso para remover “${ap.nome}” do PC ${nome}…`);
        const ass = await Digital.assinar('voq-lista\n' + json, eu.cred);
        await Servidor.pedir({ t: 'lista', pc: pc.pc, json, ass });
        feitos.push(nome);
      } catch (e) {
        faltam.push(`${nome}: ${Textos.doNavegador(e, 'remover')}`);
      }
    }
    const partes = [];
    if (feitos.length) partes.push(`“${ap.nome}” foi removido de ${feitos.join(', ')}.`);
    if (faltam.length) partes.push('Não deu em ' + faltam.join('; ') + '.');
    this.mostrar('aparelhos-estado', partes.join(' ') || 'Nada a remover.', faltam.length ? 'erro' : 'ok');
    setTimeout(() => this.atualizarConta(), 500);
  },

  aviso(m) {
    const semAvisos = this.el('sem-avisos');
    if (semAvisos) semAvisos.remove();
    this.avisosRecentes.push({ ...m, em: Date.now() });
    if (this.avisosRecentes.length > 50) this.avisosRecentes.shift();
    const li = document.createElement('li');
    if (m.avisa) li.className = 'alerta';
    const quando = new Date().toLocaleTimeString('pt-BR');
    const titulo = document.createElement('strong');
    titulo.textContent = m.titulo;
    li.append(`${quando} — `, titulo, document.createElement('br'), m.texto);
    // "<device> começou a …": offer to remove that device, unless it is this one.
    const eu = Guardado.ler();
    const ap = m.avisa && this.conta && this.conta.aparelhos.find((a) => m.titulo.startsWith(a.nome + ' começou a '));
    if (ap && (!eu || ap.id !== eu.ap)) {
      const b = document.createElement('button');
      b.className = 'secundario';
      b.textContent = `Remover ${ap.nome}`;
      b.onclick = () => this.remover(ap.id);
      li.append(' ', b);
    }
    this.el('avisos').prepend(li);
  },
};

// Reachable from tests and from the parts that later engineers add.
window.VOQ = { B64, Guardado, Servidor, Digital, Textos, Dialogo, Tela };
document.addEventListener('DOMContentLoaded', () => Tela.iniciar());
