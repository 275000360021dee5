#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ (committed; run again only to change them).

The seeds are small well-formed inputs of each parser, and for the trust targets the real
assertions of tests/dados/passkeys (made by Chromium's virtual authenticator)."""
import glob
import json
import os

raiz = os.path.dirname(os.path.abspath(__file__))
dados = os.path.join(raiz, '..', 'tests', 'dados')
base = os.path.join(raiz, 'corpus')


def put(alvo, nome, conteudo):
    d = os.path.join(base, alvo)
    os.makedirs(d, exist_ok=True)
    if isinstance(conteudo, str):
        conteudo = conteudo.encode()
    with open(os.path.join(d, nome), 'wb') as f:
        f.write(conteudo)


def compacto(v):
    return json.dumps(v, separators=(',', ':'), ensure_ascii=False)


def caso(nome):
    with open(os.path.join(dados, 'passkeys', nome + '.json')) as f:
        return json.load(f)


for i, s in enumerate(['', 'QUJD', 'QUJDRA', 'QUJDRA==', '-_-_',
                       '{"a":[1,2.5,-0.0,1e300,"x\\u00e9"],"B":null,"c":true}', '[[[[]]]]',
                       '"\\ud83d\\ude00"']):
    put('base64_json', f'semente{i}', s)

for i, s in enumerate(['{"t":"m","x":0.5,"y":0.25,"tela":0}', '{"t":"b","b":0,"d":true}',
                       '{"t":"w","x":0,"y":-120}', '{"t":"k","c":"KeyA","d":true}', '{"t":"u","s":"olá"}',
                       '{"t":"clip","s":"texto"}', '{"t":"soltar"}', '{"t":"bloquear"}',
                       '{"T":"M","X":1e308}']):
    put('comando', f'semente{i}', s)

for f in sorted(glob.glob(os.path.join(dados, 'ofertas', '*.sdp'))):
    with open(f, 'rb') as g:
        put('sdp', os.path.basename(f)[:-4], g.read())

for i, s in enumerate(['C:\\Users\\..\\Windows', '/:/x', '\\\\?\\C:\\x', 'C:\\a.txt:x', '/home/../etc//passwd',
                       'a\\..\\C:\\x', 'relatório (1).pdf', 'CON.txt', ' . .', 'a/b:c.txt']):
    put('caminhos', f'semente{i}', s)

mensagens = [
    {"t": "ola", "ses": "abc"},
    {"t": "oferta", "sdp": {"type": "offer", "sdp": "v=0\r\n"}, "modo": "tela", "prova": "x" * 43},
    {"t": "c", "c": {"candidate": "candidate:1 1 udp 1 127.0.0.1 5000 typ host", "sdpMid": "0",
                     "sdpMLineIndex": 0, "usernameFragment": None}},
    {"t": "oferta", "sdp": {"type": "offer", "sdp": "v=0"}, "modo": "arquivos",
     "ass": {"id": "a", "ad": "b", "cd": "c", "sig": "d"}},
    {"t": "tchau"}, {"t": "fim", "texto": "cancelado"},
    {"T": "C", "C": {"candidate": "x", "sdpMLineIndex": 65536}},
]
for i, m in enumerate(mensagens):
    put('sinal', f'semente{i}', compacto(m))

# The passkey check: the two devices the target knows, real assertions and a few refused ones.
es = caso('ok_es256_lista')['dispositivo']['cred']
rs = caso('ok_rs256_lista')['dispositivo']['cred']
escolhidos = {'assinatura_byte_trocado_es256', 'origem_https', 'desafio_outro_nonce', 'biometria_flag_uv_zerada'}
for f in sorted(glob.glob(os.path.join(dados, 'passkeys', '*.json'))):
    nome = os.path.basename(f)[:-5]
    d = caso(nome)
    if 'assercao' not in d or 'texto' not in d or d['dispositivo'].get('cred') not in (es, rs):
        continue
    if not (nome.startswith('ok_') or nome in escolhidos):
        continue
    put('digital', nome, compacto({"d": 0 if d['dispositivo']['cred'] == es else 1, "texto": d['texto'],
                                   "ass": d['assercao']}))

# Signed changes to list number 4, and the bare lists.
for nome in ('ok_es256_lista', 'ok_rs256_lista'):
    d = caso(nome)
    j = d['texto_partes']['lista_json']
    put('lista', nome, compacto({"json": j, "ass": d['assercao']}))
    put('lista', nome + '_so_lista', j)

d = caso('ok_es256_lista')
lista1 = compacto({"v": 1, "conta": "c", "ap": [{"id": "a", "nome": "Ana", "cred": "k", "pub": "p", "alg": -7}]})
envelopes = [
    {"t": "lista", "json": d['texto_partes']['lista_json'], "ass": d['assercao']},
    {"t": "parear", "de": "Maria", "lista": lista1}, {"t": "soltar"}, {"t": "acordar", "mac": "AA:BB:CC:DD:EE:FF"},
    {"t": "s", "s": "sessao1", "ap": "a", "m": {"t": "ola"}}, {"t": "x"},
]
for i, e in enumerate(envelopes):
    put('envelope', f'semente{i}', compacto(e))

# File channels. FuzzedDataProvider takes whole numbers from the end of the input and strings from
# its front (a string ends at a backslash followed by another character). The last byte picks the
# kind: even, a "pasta" request (the rest of the input); odd, a run of "enviar" messages.
for nome, pedido in (('pasta_vazia', '{"n":1,"p":""}'), ('pasta_raiz', '{"n":2,"p":"/"}'),
                     ('pasta_ruim', '{"n":3,"p":"../.."}')):
    put('arquivos', nome, pedido.encode() + b'\x00')


def envio(mensagens):
    frente, marcas = b'', b''
    for binario, m in mensagens:
        frente += m.replace(b'\\', b'\\\\') + b'\\x'
        marcas = bytes([1 if binario else 0]) + marcas
    return frente + marcas + b'\x01'


put('arquivos', 'enviar_um', envio([(False, b'{"nome":"a.txt","bytes":5}'), (True, b'abcde')]))
put('arquivos', 'enviar_vazio', envio([(False, b'{"nome":"vazio","bytes":0}')]))
put('arquivos', 'enviar_demais', envio([(False, b'{"nome":"../x.txt","bytes":2}'), (True, b'abc')]))
put('arquivos', 'enviar_meio', envio([(False, b'{"nome":"r.pdf","bytes":10}'), (True, b'abc')]))

# The page server: "127.0.0.1:7820" stands for the real listening address.
H = 'Host: 127.0.0.1:7820\r\n'
P = 'Origin: http://127.0.0.1:7820\r\nX-VOQ: 1\r\n'
pedidos = [
    'GET / HTTP/1.1\r\n' + H + '\r\n',
    'GET /estado HTTP/1.1\r\n' + H + 'Sec-Fetch-Site: same-origin\r\n\r\nGET /icone.png HTTP/1.1\r\n' + H + '\r\n',
    'POST /recusar HTTP/1.1\r\n' + H + P + 'Content-Length: 11\r\n\r\n{"ID":"x1"}',
    'POST /encerrar HTTP/1.1\r\n' + H + P + 'Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n',
    'POST /autorizar HTTP/1.1\r\n' + H + P + 'Expect: 100-continue\r\nContent-Length: 4\r\n\r\n{"a"',
    'GET /estado HTTP/1.0\r\nHost: localhost:7820\r\n\r\n',
]
for i, r in enumerate(pedidos):
    put('pagina', f'semente{i}', r)
