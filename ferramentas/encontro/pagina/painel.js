// Painel: the page's session panel — open a "tela" or "arquivos" session with a PC of the list,
// show its video, browse its folders, download and upload files, end it.
// Depends on Tela, Guardado (controle.js), Sessao (sessao.js) and Arquivos (arquivos.js).
'use strict';

const Painel = {
  sessao: null,
  arquivos: null,
  pasta: '',
  acima: '',

  el(id) { return document.getElementById(id); },

  iniciar() {
    this.el('encerrar').onclick = () => this.encerrar();
    this.el('acima').onclick = () => { if (this.acima) this.listar(this.acima); };
    this.el('enviar-arquivo').onchange = (ev) => this.enviarEscolhidos(ev.target.files);
  },

  // The buttons of one PC in the list.
  botoes(li, pc) {
    for (const [modo, rotulo] of [['tela', 'Ver a tela'], ['arquivos', 'Arquivos']]) {
      const b = document.createElement('button');
      b.className = 'secundario';
      b.dataset.modo = modo;
      b.textContent = rotulo;
      b.disabled = !pc.online;
      b.onclick = () => this.abrir(pc.pc, modo);
      li.append(' ', b);
    }
  },

  estado(texto, classe) { Tela.mostrar('sessao-estado', texto, classe); },

  async abrir(pc, modo) {
    if (this.sessao) this.sessao.encerrar();
    const ap = Guardado.ler();
    if (!ap) return;
    const s = new Sessao(pc, modo);
    this.sessao = s;
    this.arquivos = null;
    this.el('secao-sessao').hidden = false;
    this.el('sessao-modo').textContent = modo === 'tela' ? 'de tela' : 'de arquivos';
    this.el('sessao-pc').textContent = Tela.grupos(pc);
    this.el('video').hidden = modo !== 'tela';
    this.el('arquivos').hidden = true;
    this.el('itens').replaceChildren();
    s.on('estado', (t) => this.estado(t));
    s.on('video', (stream) => { this.el('video').srcObject = stream; });
    s.on('inicio', (m) => {
      const n = m.telas ? m.telas.length : 0;
      this.el('sessao-telas').textContent = n === 1 ? '1 monitor' : `${n} monitores`;
    });
    s.on('fim', (motivo) => {
      if (this.sessao !== s) return;
      this.estado(motivo ? 'Sessão encerrada: ' + motivo : 'Sessão encerrada.', motivo ? 'erro' : 'nota');
      this.sessao = null;
    });
    try {
      await s.abrir(ap.cred);
    } catch (e) {
      if (this.sessao === s) this.estado('Não deu para conectar: ' + e.message, 'erro');
      return;
    }
    this.estado(s.porChave ? 'Conectado (com a chave da sessão anterior).' : 'Conectado.', 'ok');
    this.el('sessao-estado').dataset.conectado = '1';
    this.arquivos = new Arquivos(s);
    this.el('arquivos').hidden = false;
    this.listar('');
  },

  encerrar() {
    if (this.sessao) this.sessao.encerrar();
  },

  // A child of the listed folder, in the PC's own path style.
  juntar(pasta, nome) {
    const sep = /^[A-Za-z]:\\/.test(pasta) ? '\\' : '/';
    return pasta.endsWith(sep) ? pasta + nome : pasta + sep + nome;
  },

  async listar(p) {
    let l;
    try {
      l = await this.arquivos.listar(p);
    } catch (e) {
      Tela.mostrar('envio-estado', 'Não deu para abrir a pasta: ' + e.message, 'erro');
      return;
    }
    this.pasta = l.pasta;
    this.acima = l.acima;
    this.el('pasta-atual').textContent = l.pasta;
    this.el('acima').disabled = !l.acima;
    const lista = this.el('itens');
    lista.replaceChildren();
    for (const item of l.itens) {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.className = 'secundario';
      b.dataset.nome = item.Nome;
      b.textContent = item.Pasta ? `📁 ${item.Nome}` : `${item.Nome} (${item.Bytes} bytes)`;
      const caminho = this.juntar(l.pasta, item.Nome);
      b.onclick = () => (item.Pasta ? this.listar(caminho) : this.baixar(caminho));
      li.append(b);
      lista.append(li);
    }
  },

  async baixar(caminho) {
    try {
      const r = await this.arquivos.baixar(caminho, (feito, total) =>
        Tela.mostrar('envio-estado', `Baixando… ${Math.floor((100 * feito) / Math.max(total, 1))}%`));
      const a = document.createElement('a');
      a.href = URL.createObjectURL(r.blob);
      a.download = r.nome;
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 60000);
      Tela.mostrar('envio-estado', `${r.nome} baixado.`, 'ok');
    } catch (e) {
      Tela.mostrar('envio-estado', 'Não deu para baixar: ' + e.message, 'erro');
    }
  },

  async enviarEscolhidos(arquivos) {
    for (const f of arquivos) {
      try {
        Tela.mostrar('envio-estado', `Enviando ${f.name}…`);
        const salvo = await this.arquivos.enviar(f, f.name);
        Tela.mostrar('envio-estado', `Salvo no PC em ${salvo}`, 'ok');
      } catch (e) {
        Tela.mostrar('envio-estado', `Não deu para enviar ${f.name}: ${e.message}`, 'erro');
      }
    }
    this.el('enviar-arquivo').value = '';
    if (this.pasta) this.listar(this.pasta);
  },
};

window.VOQ.Painel = Painel;
document.addEventListener('DOMContentLoaded', () => Painel.iniciar());
