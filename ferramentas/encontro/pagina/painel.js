// Painel: the page's session panel — open a "tela" or "arquivos" session with a PC of the list, say
// where it stands and why it ended, reconnect when the picture stops, browse the PC's folders,
// download and upload files with their progress.
// Depends on Tela, Textos, Guardado (controle.js), Sessao (sessao.js) and Arquivos (arquivos.js).
'use strict';

// Human sizes and dates, as a Brazilian file manager writes them.
const Formato = {
  numero: new Intl.NumberFormat('pt-BR', { maximumFractionDigits: 1 }),
  tamanho(bytes) {
    if (!(bytes >= 0)) return '';
    if (bytes < 1024) return bytes === 1 ? '1 byte' : `${bytes} bytes`;
    const unidades = ['KB', 'MB', 'GB', 'TB'];
    let v = bytes / 1024, i = 0;
    while (v >= 1024 && i < unidades.length - 1) { v /= 1024; i++; }
    return `${this.numero.format(v)} ${unidades[i]}`;
  },
  taxa(bytesPorSegundo) { return `${this.tamanho(Math.round(bytesPorSegundo))}/s`; },
  data(texto) {
    const d = new Date(texto);
    if (isNaN(d)) return '';
    return d.toLocaleString('pt-BR', { dateStyle: 'short', timeStyle: 'short' });
  },
};

const Painel = {
  sessao: null,
  arquivos: null,
  pc: '',            // the PC of the session shown
  modo: '',
  listagem: null,    // the folder on screen {pasta, acima, itens, discos, casa}
  downloads: '',     // the PC's Downloads folder, once a listing of it has worked
  online: new Map(), // PC number → online, from the account
  semImagemDesde: 0,
  reconexao: null,   // timer of the automatic reconnection
  tentativas: 0,
  esperaPC: false,   // reconnect as soon as the PC is back online
  reconectarApos: 8000,

  el(id) { return document.getElementById(id); },

  iniciar() {
    this.el('encerrar').onclick = () => this.encerrar();
    this.el('reconectar').onclick = () => this.reconectar(false);
    for (const b of [this.el('abrir-tela'), this.el('abrir-arquivos')])
      b.onclick = () => this.abrir(this.pc, b.dataset.modo);
    this.el('acima').onclick = () => { if (this.listagem && this.listagem.acima) this.listar(this.listagem.acima); };
    this.el('ir-casa').onclick = () => { if (this.listagem) this.listar(this.listagem.casa); };
    this.el('ir-downloads').onclick = () => this.listar('');
    this.el('ir').onclick = () => this.irPara();
    this.el('ir-para').onkeydown = (ev) => { if (ev.key === 'Enter') this.irPara(); };
    this.el('ordem').onchange = () => { if (this.listagem) this.mostrarPasta(this.listagem); };
    this.el('enviar-arquivo').onchange = (ev) => this.enviarEscolhidos([...ev.target.files]);
  },

  // The buttons of one PC in the list.
  botoes(li, pc) {
    this.online.set(pc.pc, pc.online);
    for (const [modo, rotulo] of [['tela', 'Ver a tela'], ['arquivos', 'Arquivos']]) {
      const b = document.createElement('button');
      b.className = 'secundario';
      b.dataset.modo = modo;
      b.textContent = rotulo;
      b.disabled = !pc.online;
      b.setAttribute('aria-label', `${rotulo} do PC ${Tela.grupos(pc.pc)}${pc.nome ? ' ' + pc.nome : ''}`);
      b.onclick = () => this.abrir(pc.pc, modo);
      li.append(b);
    }
  },

  // The account changed (a PC went on or off line, or left the account).
  contaMudou(conta) {
    const meu = conta.pcs.find((p) => p.pc === this.pc);
    const ligado = !!(meu && meu.online);
    this.online.set(this.pc, ligado);
    if (this.esperaPC && ligado) {
      this.esperaPC = false;
      this.reconectar(true);
    }
    if (this.semImagemDesde && !ligado && this.sessao) {
      this.estado('Sem imagem: o PC foi desligado ou ficou sem internet. A sessão volta sozinha quando ele voltar; você também pode tentar “Reconectar”.', 'erro');
      this.mesaAviso('Sem imagem: o PC foi desligado ou ficou sem internet.');
    }
    this.avisarConexao();
  },

  // A files session has no picture to watch: what the server says of the PC and the connection's
  // own state tell the person that transfers will not go on.
  avisarConexao() {
    const s = this.sessao;
    if (!s || !s.conectou || this.semImagemDesde) return;
    const desligado = this.online.get(this.pc) === false;
    const instavel = ['disconnected', 'failed'].includes(s.pc && s.pc.connectionState);
    if (desligado) this.estado('O PC saiu do ar (desligado ou sem internet): as pastas e as transferências não andam até ele voltar. Se ele não voltar, a sessão termina sozinha.', 'erro');
    else if (instavel) this.estado('A conexão com o PC está falhando; esperando ela voltar…', 'erro');
    else if (this.el('sessao-estado').classList.contains('erro'))
      this.estado(`Conectado ao PC ${Tela.nomeDoPC(this.pc)}.`, 'ok');
  },

  estado(texto, classe) { Tela.mostrar('sessao-estado', texto, classe); },
  mesaAviso(texto) { this.el('mesa-aviso').textContent = texto; },

  acoes({ reconectar = false, abrir = false } = {}) {
    this.el('reconectar').hidden = !reconectar;
    this.el('abrir-tela').hidden = !abrir;
    this.el('abrir-arquivos').hidden = !abrir;
    this.el('sessao-acoes').hidden = !reconectar && !abrir;
  },

  // Everything of an earlier session leaves the screen.
  limpar() {
    this.pararReconexao();
    this.semImagemDesde = 0;
    this.tentativas = 0;
    this.esperaPC = false;
    this.arquivos = null;
    this.listagem = null;
    this.el('arquivos').hidden = true;
    this.el('mesa').hidden = true;
    this.el('itens').replaceChildren();
    this.el('transferencias').replaceChildren();
    this.el('pasta-atual').textContent = '';
    this.el('sessao-telas').textContent = '';
    for (const id of ['envio-estado', 'pasta-estado', 'sessao-estado']) Tela.mostrar(id, '');
    this.mesaAviso('');
    this.acoes();
  },

  // Opens a session. `reconexao`: the picture stopped and the kept session key is tried alone.
  async abrir(pc, modo, { reconexao = false } = {}) {
    const anterior = this.sessao;
    this.sessao = null;
    if (anterior) anterior.encerrar();
    const ap = Guardado.ler();
    if (!ap || !pc) return;
    if (!reconexao) this.limpar();
    else this.pararReconexao();
    const s = new Sessao(pc, modo);
    this.sessao = s;
    this.pc = pc;
    this.modo = modo;
    delete this.el('sessao-estado').dataset.conectado;
    this.el('secao-sessao').hidden = false;
    this.el('sessao-modo').textContent = modo === 'tela' ? 'de tela' : 'de arquivos';
    this.el('sessao-pc').textContent = Tela.nomeDoPC(pc);
    this.el('encerrar').disabled = false;
    if (!reconexao) this.el('sessao-titulo').focus();
    s.on('estado', (t) => { if (this.sessao === s && !reconexao) this.estado(t); });
    // An end while the session is being opened comes back as the failure of `abrir` below.
    let aberta = false;
    s.on('fim', (motivo, quem) => { if (this.sessao === s && aberta) this.fim(s, motivo, quem); });
    s.on('conexao', () => { if (this.sessao === s && aberta) this.avisarConexao(); });
    try {
      await s.abrir(ap.cred, [], { soChave: reconexao });
      aberta = true;
    } catch (e) {
      if (this.sessao !== s) return;
      this.sessao = null;
      this.falhouAoAbrir(s, e, reconexao);
      return;
    }
    if (this.sessao !== s) return;
    this.semImagemDesde = 0;
    this.tentativas = 0;
    this.acoes();
    this.mesaAviso('');
    this.estado(s.porChave ? `Conectado (com a chave da sessão anterior) ao PC ${Tela.nomeDoPC(pc)}.` : `Conectado ao PC ${Tela.nomeDoPC(pc)}.`, 'ok');
    this.el('sessao-estado').dataset.conectado = '1';
    this.arquivos = new Arquivos(s);
    this.el('arquivos').hidden = false;
    if (reconexao && this.listagem) this.listar(this.listagem.pasta, { quieto: true });
    else this.listarInicio();
  },

  falhouAoAbrir(s, e, reconexao) {
    let texto;
    if (e.precisaDigital) texto = 'O PC não aceitou mais a chave da sessão anterior (ele pode ter sido reiniciado). Para continuar, toque em “Reconectar” e confirme com a sua chave de acesso.';
    else if (e.quem === 'pc') texto = 'Não deu para conectar: ' + Textos.doPC(e.motivo);
    else if (e.quem === 'rede') texto = 'Não deu para conectar: a conexão com o PC falhou. Confira a internet dos dois lados e tente de novo.';
    else if (e.name) texto = 'Não deu para conectar. ' + Textos.doNavegador(e, 'abrir a sessão');
    else texto = 'Não deu para conectar: ' + Textos.doServidor(e.message);
    if (reconexao && e.message === 'o PC está fora do ar') {
      this.esperaPC = true;
      texto = 'Sem imagem: o PC foi desligado ou ficou sem internet. A sessão volta sozinha quando ele voltar; você também pode tentar “Reconectar”.';
    }
    this.el('mesa').hidden = true;
    this.el('arquivos').hidden = true;
    this.mesaAviso('');
    this.estado(texto, 'erro');
    this.acoes({ reconectar: reconexao || !!e.precisaDigital, abrir: !reconexao && !e.precisaDigital });
    if (!reconexao) this.el('abrir-' + (s.modo === 'tela' ? 'tela' : 'arquivos')).textContent = 'Tentar de novo';
  },

  // The session ended: say why, and take down what no longer works.
  async fim(s, motivo, quem) {
    this.sessao = null;
    this.pararReconexao();
    this.el('mesa').hidden = true;
    this.el('arquivos').hidden = true;
    this.el('encerrar').disabled = true;
    delete this.el('sessao-estado').dataset.conectado;
    this.el('abrir-tela').textContent = 'Ver a tela de novo';
    this.el('abrir-arquivos').textContent = 'Abrir os arquivos de novo';
    if (quem === 'aqui' && !motivo) {
      this.estado('Sessão encerrada.', 'nota');
      this.acoes({ abrir: true });
      return;
    }
    if (motivo && quem === 'pc') {
      this.estado('Sessão encerrada: ' + Textos.doPC(motivo), 'erro');
      this.acoes({ abrir: true });
      return;
    }
    if (quem === 'rede') {
      this.estado(this.online.get(s.pcId) === false
        ? 'Sessão encerrada: o PC foi desligado ou ficou sem internet. Quando ele voltar a aparecer como ligado, abra de novo.'
        : 'Sessão encerrada: a conexão com o PC caiu. Confira a internet dos dois lados e abra de novo.', 'erro');
      this.acoes({ abrir: true });
      return;
    }
    // The PC ended it without a reason: the owner ended control, the access was withdrawn or
    // this device was taken off the PC's list, or another device took the screen. The account,
    // asked a moment later, tells most of these apart.
    this.estado('Sessão encerrada pelo PC. Vendo por quê…', 'erro');
    await new Promise((r) => setTimeout(r, 800));
    let conta = null;
    try { conta = await Servidor.pedir({ t: 'conta' }); } catch { /* no answer: say what is known */ }
    if (this.sessao) return;  // a new session has begun meanwhile
    const meu = conta && conta.pcs.find((p) => p.pc === s.pcId);
    const eu = Guardado.ler();
    let texto, abrir = true;
    if (conta && !meu) {
      texto = 'Sessão encerrada: o dono do PC retirou o acesso desta conta. Para voltar, peça o pareamento de novo e aprove no PC.';
      abrir = false;
    } else if (meu && eu && !Tela.listaDoPC(meu).some((a) => a.id === eu.ap)) {
      texto = 'Sessão encerrada: este aparelho foi removido da lista do PC. Para voltar, peça o pareamento de novo.';
      abrir = false;
    } else if (meu && !meu.online) {
      texto = 'Sessão encerrada: o PC foi desligado ou ficou sem internet. Quando ele voltar a aparecer como ligado, abra de novo.';
    } else {
      const outro = Tela.avisosRecentes.find((a) => a.pc === s.pcId && Date.now() - a.em < 15000 &&
        / começou a controlar$/.test(a.titulo) && !(eu && a.titulo.startsWith(eu.nome + ' ')));
      texto = outro
        ? `Sessão encerrada: ${outro.titulo.replace(/ começou a controlar$/, '')} passou a ver a tela deste PC (só um aparelho por vez). Abra de novo para retomar.`
        : 'Sessão encerrada pelo PC: o dono encerrou o controle (ou outro aparelho passou a ver a tela). Abra de novo quando quiser continuar.';
    }
    this.estado(texto, 'erro');
    this.acoes({ abrir });
    Tela.atualizarConta();
  },

  encerrar() {
    if (this.sessao) this.sessao.encerrar();
    else this.limpar();
  },

  // ---- a picture that stopped ----

  // Called by Mesa when no frame has been decoded for a while on a connected "tela" session.
  semImagem(s) {
    if (this.sessao !== s || this.semImagemDesde) return;
    this.semImagemDesde = Date.now();
    const desligado = this.online.get(this.pc) === false;
    const texto = desligado ? 'Sem imagem: o PC foi desligado ou ficou sem internet. A sessão volta sozinha quando ele voltar; você também pode tentar “Reconectar”.'
      : 'Sem imagem, reconectando… (a imagem do PC parou de chegar)';
    this.estado(texto, 'erro');
    this.mesaAviso(desligado ? 'Sem imagem: o PC foi desligado ou ficou sem internet.' : 'Sem imagem, reconectando…');
    this.acoes({ reconectar: true });
    if (desligado) this.esperaPC = true;
    else this.vigiarConexao(s);
  },

  // The PC restarting its encoder (after a monitor, quality or bitrate change, or a crash) stops
  // the picture for a moment while the connection stays up: the session is replaced only once
  // the connection itself looks lost, or the picture has been gone for 8 s.
  vigiarConexao(s) {
    const perdida = () => ['disconnected', 'failed', 'closed'].includes(s.pc && s.pc.iceConnectionState);
    const olhar = () => {
      this.reconexao = null;
      if (this.sessao !== s || !this.semImagemDesde) return;
      if (perdida() || Date.now() - this.semImagemDesde >= this.reconectarApos) this.reconectar(true);
      else this.reconexao = setTimeout(olhar, 250);
    };
    this.reconexao = setTimeout(olhar, 250);
  },

  voltouImagem(s) {
    if (this.sessao !== s || !this.semImagemDesde) return;
    this.semImagemDesde = 0;
    this.pararReconexao();
    this.esperaPC = false;
    this.acoes();
    this.mesaAviso('');
    this.estado(`Conectado ao PC ${Tela.nomeDoPC(this.pc)}.`, 'ok');
  },

  pararReconexao() {
    if (this.reconexao) clearTimeout(this.reconexao);
    this.reconexao = null;
  },

  // A new session in place of the current one: `automatica` tries the kept session key only.
  async reconectar(automatica) {
    this.pararReconexao();
    if (!this.pc) return;
    if (automatica && this.tentativas >= 3) {
      this.estado('Sem imagem: não deu para reconectar depois de 3 tentativas. Confira se o PC está ligado e toque em “Reconectar”.', 'erro');
      this.acoes({ reconectar: true });
      return;
    }
    this.tentativas = automatica ? this.tentativas + 1 : 0;
    this.estado(automatica ? 'Sem imagem, reconectando…' : 'Reconectando…', 'erro');
    await this.abrir(this.pc, this.modo, { reconexao: automatica });
  },

  // ---- files ----

  sep() {
    const p = (this.listagem && this.listagem.pasta) || this.downloads;
    return /^[A-Za-z]:\\/.test(p) ? '\\' : '/';
  },

  // A child of the listed folder, in the PC's own path style.
  juntar(pasta, nome) {
    const sep = /^[A-Za-z]:\\/.test(pasta) ? '\\' : '/';
    return pasta.endsWith(sep) ? pasta + nome : pasta + sep + nome;
  },

  // The first folder: the user's Downloads, else the home folder, else the drive list; says which
  // folder could not be opened. The PC tells its home folder in every listing, so when Downloads
  // fails a root is listed first to learn it ("/" on a Linux PC, "C:\" on Windows).
  async listarInicio() {
    const a = this.arquivos;
    try {
      const l = await a.listar('');
      if (this.arquivos !== a) return;
      this.downloads = l.pasta;
      this.mostrarPasta(l);
      return;
    } catch (e) {
      if (this.arquivos !== a) return;
      if (e.message !== 'não consegui abrir a pasta') return this.erroDePasta('', e);
    }
    const raizes = await Promise.allSettled(['/', 'C:\\'].map((p) => a.listar(p)));
    if (this.arquivos !== a) return;
    const raiz = raizes.find((r) => r.status === 'fulfilled');
    if (!raiz) {
      Tela.mostrar('pasta-estado', 'Não deu para abrir nenhuma pasta do PC. Digite um caminho completo em “Ir para a pasta”.', 'erro');
      return;
    }
    const l0 = raiz.value;
    const downloads = this.juntar(l0.casa, 'Downloads');
    try {
      const l = await a.listar(l0.casa);
      if (this.arquivos !== a) return;
      this.mostrarPasta(l);
      Tela.mostrar('pasta-estado', `A pasta Downloads do PC (${downloads}) não abriu: ela não existe ou o PC não deixa abrir. Mostrando a pasta pessoal.`, 'erro');
    } catch {
      if (this.arquivos !== a) return;
      this.mostrarPasta(l0);
      Tela.mostrar('pasta-estado', `Nem a pasta Downloads (${downloads}) nem a pasta pessoal (${l0.casa}) do PC abriram. Escolha um disco.`, 'erro');
    }
  },

  irPara() {
    const p = this.el('ir-para').value.trim();
    if (p) this.listar(p);
  },

  async listar(p, { quieto = false } = {}) {
    if (!this.arquivos || !this.sessao) return this.semSessao();
    const a = this.arquivos;
    try {
      const l = await a.listar(p);
      if (this.arquivos !== a) return;
      this.mostrarPasta(l);
      if (!quieto) this.el('itens').querySelector('button')?.focus();
    } catch (e) {
      if (this.arquivos === a) this.erroDePasta(p, e);
    }
  },

  erroDePasta(p, e) {
    const nome = p || 'Downloads';
    let texto;
    if (e.message === 'não consegui abrir a pasta') texto = `Não deu para abrir a pasta ${nome}: ela não existe ou o PC não deixa abrir. Escolha outra pasta.`;
    else if (e.message === 'caminho inválido') texto = `“${nome}” não é um caminho completo de pasta do PC (por exemplo C:\\Users ou /home).`;
    else texto = `Não deu para abrir a pasta ${nome}: ${this.porQueFalhou(e)}`;
    Tela.mostrar('pasta-estado', texto, 'erro');
  },

  semSessao() {
    Tela.mostrar('envio-estado', 'A sessão terminou. Abra uma nova sessão para continuar.', 'erro');
  },

  ordenar(itens) {
    const porNome = (a, b) => a.Nome.localeCompare(b.Nome, 'pt-BR', { numeric: true, sensitivity: 'base' });
    const ordem = this.el('ordem').value;
    const criterio = ordem === 'data' ? (a, b) => (Date.parse(b.Quando) - Date.parse(a.Quando)) || porNome(a, b)
      : ordem === 'tamanho' ? (a, b) => (b.Bytes - a.Bytes) || porNome(a, b)
      : porNome;
    return [...itens].sort((a, b) => (a.Pasta !== b.Pasta ? (a.Pasta ? -1 : 1) : criterio(a, b)));
  },

  mostrarPasta(l) {
    this.listagem = l;
    this.el('enviar-pasta').textContent = `Downloads${this.sep()}VOQ Pelumo`;
    this.el('pasta-atual').textContent = l.pasta;
    this.el('ir-para').value = '';
    this.el('acima').disabled = !l.acima;
    this.el('ir-casa').disabled = !l.casa || l.casa === l.pasta;
    const discos = this.el('discos');
    discos.replaceChildren();
    for (const d of l.discos || []) {
      const b = document.createElement('button');
      b.className = 'secundario';
      b.textContent = d === '/' ? 'Raiz (/)' : `Disco ${d}`;
      b.onclick = () => this.listar(d);
      discos.append(b);
    }
    const lista = this.el('itens');
    lista.replaceChildren();
    const itens = this.ordenar(l.itens || []);
    for (const item of itens) {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.dataset.nome = item.Nome;
      b.dataset.pasta = item.Pasta ? '1' : '0';
      const nome = document.createElement('span');
      nome.className = 'nome';
      nome.textContent = item.Pasta ? `📁 ${item.Nome}` : item.Nome;
      const tam = document.createElement('span');
      tam.className = 'tam';
      tam.textContent = item.Pasta ? 'pasta' : Formato.tamanho(item.Bytes);
      const data = document.createElement('span');
      data.className = 'data';
      data.textContent = Formato.data(item.Quando);
      b.append(nome, tam, data);
      b.setAttribute('aria-label', item.Pasta ? `Pasta ${item.Nome}, abrir` : `${item.Nome}, ${tam.textContent}, ${data.textContent}, baixar`);
      const caminho = this.juntar(l.pasta, item.Nome);
      b.onclick = () => (item.Pasta ? this.listar(caminho) : this.baixar(caminho, item.Nome));
      li.append(b);
      lista.append(li);
    }
    const n = itens.length;
    Tela.mostrar('pasta-estado', n ? `${n === 1 ? '1 item' : n + ' itens'}${n >= 1000 ? ' (o PC mostra no máximo 1000)' : ''}.` : 'Pasta vazia.');
  },

  // One line of the transfer list: name, percent, rate, a cancel button. Gives its updater.
  transferencia(nome, verbo) {
    const li = document.createElement('li');
    const desc = document.createElement('span');
    desc.className = 'desc';
    const barra = document.createElement('progress');
    barra.max = 100;
    barra.value = 0;
    barra.setAttribute('aria-label', `${verbo} ${nome}`);
    const cancelar = document.createElement('button');
    cancelar.className = 'secundario';
    cancelar.textContent = 'Cancelar';
    cancelar.setAttribute('aria-label', `Cancelar: ${verbo.toLowerCase()} ${nome}`);
    const controle = new AbortController();
    cancelar.onclick = () => controle.abort();
    li.append(desc, barra, cancelar);
    this.el('transferencias').prepend(li);
    const inicio = performance.now();
    let titulo = nome, mostrado = -1, acabou = false;
    desc.textContent = `${verbo} ${nome}…`;
    return {
      sinal: controle.signal,
      li,
      // Pieces come hundreds of times a second: the line changes at most every 100 ms.
      progresso: (feito, total, n) => {
        if (acabou) return;
        if (n) titulo = n;
        const agora = performance.now();
        if (mostrado >= 0 && agora - mostrado < 100 && feito < total) return;
        mostrado = agora;
        const pct = total > 0 ? Math.floor((100 * feito) / total) : 100;
        const s = (agora - inicio) / 1000;
        barra.value = pct;
        desc.textContent = `${verbo} ${titulo}: ${pct}% de ${Formato.tamanho(total)}` + (s > 0.3 ? ` · ${Formato.taxa(feito / s)}` : '');
      },
      fim: (texto, classe) => {
        acabou = true;
        desc.textContent = texto;
        desc.className = 'desc ' + (classe || 'nota');
        barra.remove();
        cancelar.remove();
      },
    };
  },

  async baixar(caminho, nome) {
    if (!this.arquivos || !this.sessao) return this.semSessao();
    const t = this.transferencia(nome, 'Baixando');
    Tela.mostrar('envio-estado', `Baixando ${nome}…`);
    try {
      const r = await this.arquivos.baixar(caminho, t.progresso, t.sinal);
      const a = document.createElement('a');
      a.href = URL.createObjectURL(r.blob);
      a.download = r.nome;
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 60000);
      t.fim(`${r.nome} baixado (${Formato.tamanho(r.bytes)}); está nos downloads deste navegador.`, 'ok');
      Tela.mostrar('envio-estado', `${r.nome} baixado.`, 'ok');
    } catch (e) {
      const texto = e.cancelado ? `Download de ${nome} cancelado.` : `Não deu para baixar ${nome}: ${this.porQueFalhou(e)}`;
      t.fim(texto, e.cancelado ? 'nota' : 'erro');
      Tela.mostrar('envio-estado', texto, e.cancelado ? 'nota' : 'erro');
    }
  },

  porQueFalhou(e) {
    const mapa = {
      'arquivo não encontrado': 'o arquivo não existe mais ou o PC não deixa abrir. Atualize a pasta.',
      'não é um arquivo': 'isso não é um arquivo comum.',
      'a leitura falhou no meio': 'a leitura do arquivo no PC falhou no meio. Tente de novo.',
      'nome de arquivo inválido': 'o PC não aceita esse nome de arquivo. Mude o nome e envie de novo.',
      'não consegui criar a pasta': 'o PC não conseguiu criar a pasta Downloads\\VOQ Pelumo.',
      'não consegui gravar': 'o PC não conseguiu gravar o arquivo (disco cheio ou sem permissão).',
      'a sessão terminou antes do fim': 'a sessão terminou antes do fim. Abra uma nova sessão e tente de novo.',
      'a transferência parou antes do fim': 'a transferência parou antes do fim. Tente de novo.',
      'a sessão já terminou': 'a sessão terminou. Abra uma nova sessão e tente de novo.',
      'canal fechado': 'a ligação de arquivos com o PC fechou. Abra uma nova sessão e tente de novo.',
    };
    if (mapa[e.message]) return mapa[e.message];
    // A browser exception here means the channel went away under the transfer.
    if (e instanceof DOMException) return mapa['a transferência parou antes do fim'];
    return Textos.doServidor(e.message);
  },

  async enviarEscolhidos(arquivos) {
    this.el('enviar-arquivo').value = '';
    if (!this.arquivos || !this.sessao) return this.semSessao();
    const a = this.arquivos;
    const pastas = new Set();
    await Promise.all(arquivos.map(async (f) => {
      const t = this.transferencia(f.name, 'Enviando');
      try {
        const salvo = await a.enviar(f, f.name, t.progresso, t.sinal);
        const pasta = salvo.slice(0, Math.max(salvo.lastIndexOf('\\'), salvo.lastIndexOf('/')));
        pastas.add(pasta);
        t.fim(`Salvo no PC em ${salvo}`, 'ok');
        Tela.mostrar('envio-estado', `Salvo no PC em ${salvo}`, 'ok');
        if (this.listagem && this.listagem.pasta !== pasta) {
          const b = document.createElement('button');
          b.className = 'secundario';
          b.textContent = 'Abrir a pasta';
          b.setAttribute('aria-label', `Abrir a pasta ${pasta}`);
          b.onclick = () => this.listar(pasta);
          t.li.append(b);
        }
      } catch (e) {
        const texto = e.cancelado ? `Envio de ${f.name} cancelado; nada ficou no PC.` : `Não deu para enviar ${f.name}: ${this.porQueFalhou(e)}`;
        t.fim(texto, e.cancelado ? 'nota' : 'erro');
        Tela.mostrar('envio-estado', texto, e.cancelado ? 'nota' : 'erro');
      }
    }));
    if (this.arquivos === a && this.listagem && pastas.has(this.listagem.pasta)) this.listar(this.listagem.pasta, { quieto: true });
  },
};

window.VOQ.Painel = Painel;
window.VOQ.Formato = Formato;
document.addEventListener('DOMContentLoaded', () => Painel.iniciar());
