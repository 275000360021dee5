"""A controller on another WebRTC stack (aiortc, Debian's python3-aiortc) for the interop test.

It does what a controller application does, with nothing of the reference page: enrols a device
with a P-256 key of its own on the rendezvous server, asks to pair with the PC and approves the
request as the owner does in the window (POST /autorizar on the agent's local page), then opens
sessions proved with passkey assertions it signs itself (relying party = the rendezvous origin's
host, user presence and verification):

  arquivos CAMINHO  an "arquivos" session that downloads CAMINHO on a "baixar" channel;
  tela N            a "tela" session that decodes N video frames (and receives Opus sound).

One JSON line per finished step on standard output ({"t": "arquivos"|"tela", ...}, and the
answer's SDP); the first failure ends the program with status 1 and {"t": "erro", "texto"}.

  controlador_aiortc.py BASE AGENTE PASSO [PASSO ...]
BASE is the rendezvous server (http://localhost:PORT), AGENTE the agent's local page
(http://127.0.0.1:PORT). Only loopback is used: aioice leaves 127.0.0.1 out of its host
candidates, so this controller hands it loopback as its one address.
"""

import asyncio
import base64
import hashlib
import json
import os
import sys
import urllib.error
import urllib.request

import aioice.ice
import websockets
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def dizer(**m):
    print(json.dumps(m), flush=True)


def contar(texto):
    """Progress on standard error, for the test's failure message."""
    print("controlador: " + texto, file=sys.stderr, flush=True)


async def ate(aguardavel, limite, oque):
    try:
        return await asyncio.wait_for(aguardavel, limite)
    except asyncio.TimeoutError:
        raise RuntimeError(f"não aconteceu em {limite} s: {oque}") from None


class Controlador:
    def __init__(self, base, agente):
        self.base = base.rstrip("/")
        self.agente = agente.rstrip("/")
        self.chave = ec.generate_private_key(ec.SECP256R1())
        self.cred = b64url(os.urandom(16))
        self.contador = 0
        self.eventos = {}  # t -> queue of server messages
        self.sessoes = {}  # signalling id -> queue of the PC's messages

    # ---- the rendezvous server ----
    async def conectar(self):
        porta = self.base.rsplit(":", 1)[1]
        self.ws = await websockets.connect(f"ws://127.0.0.1:{porta}/controle", max_size=2**20)
        self.leitor = asyncio.ensure_future(self.ler())

    async def ler(self):
        async for texto in self.ws:
            m = json.loads(texto)
            if m.get("t") == "s":
                self.sessoes.setdefault(m["s"], asyncio.Queue()).put_nowait(m["m"])
            else:
                self.eventos.setdefault(m.get("t"), asyncio.Queue()).put_nowait(m)

    async def esperarEvento(self, t, limite=30):
        m = await asyncio.wait_for(self.eventos.setdefault(t, asyncio.Queue()).get(), limite)
        return m

    async def pedir(self, msg, resposta):
        await self.ws.send(json.dumps(msg))
        while True:
            fila_resp = self.eventos.setdefault(resposta, asyncio.Queue())
            fila_erro = self.eventos.setdefault("erro", asyncio.Queue())
            feitos, _ = await asyncio.wait(
                [asyncio.ensure_future(fila_resp.get()), asyncio.ensure_future(fila_erro.get())],
                timeout=30, return_when=asyncio.FIRST_COMPLETED)
            if not feitos:
                raise RuntimeError(f"sem resposta a {msg['t']}")
            m = feitos.pop().result()
            if m.get("t") == "erro":
                raise RuntimeError(f"{msg['t']}: {m.get('texto')}")
            return m

    # ---- the agent's local page (the owner's side) ----
    def estadoDoPc(self):
        try:
            with urllib.request.urlopen(self.agente + "/estado", timeout=5) as r:
                return json.load(r)
        except urllib.error.URLError:
            return {}  # the page server is not up yet

    async def parear(self):
        for _ in range(400):
            e = self.estadoDoPc()
            if e.get("online") and len(e.get("id", "")) == 9:
                break
            await asyncio.sleep(0.05)
        else:
            raise RuntimeError("o agente não se registrou")
        self.pc = e["id"]
        pub = self.chave.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        await self.pedir({"t": "cadastrar", "nome": "Controlador aiortc", "cred": self.cred,
                          "pub": b64url(pub), "alg": -7}, "cadastrado")
        await self.pedir({"t": "parear", "pc": self.pc}, "ok")
        for _ in range(400):
            pedido = self.estadoDoPc().get("pedido")
            if pedido:
                break
            await asyncio.sleep(0.05)
        else:
            raise RuntimeError("o pedido de pareamento não chegou")
        req = urllib.request.Request(self.agente + "/autorizar", method="POST",
                                     data=json.dumps({"id": pedido["id"]}).encode(),
                                     headers={"X-VOQ": "1", "Origin": self.agente})
        with urllib.request.urlopen(req, timeout=5) as r:
            if json.load(r) != {"ok": True}:
                raise RuntimeError("o dono não conseguiu autorizar")
        m = await self.esperarEvento("pareado")
        if not m.get("sim"):
            raise RuntimeError("o PC recusou o pareamento")

    # A WebAuthn assertion over `texto`, as a browser at the rendezvous origin makes it.
    def assinar(self, texto):
        self.contador += 1
        host = self.base.split("://", 1)[1].rsplit(":", 1)[0]
        ad = hashlib.sha256(host.encode()).digest() + b"\x05" + self.contador.to_bytes(4, "big")
        cd = json.dumps({"type": "webauthn.get", "challenge": b64url(hashlib.sha256(texto.encode()).digest()),
                         "origin": self.base, "crossOrigin": False}, separators=(",", ":")).encode()
        sig = self.chave.sign(ad + hashlib.sha256(cd).digest(), ec.ECDSA(hashes.SHA256()))
        return {"id": self.cred, "ad": b64url(ad), "cd": b64url(cd), "sig": b64url(sig)}

    # ---- one session ----
    async def abrir(self, modo, preparar):
        """Signalling up to the connected state. `preparar(pc)` adds the transceivers and channels
        before the offer. Gives the peer connection, the signalling id and the answer's SDP."""
        aberta = await self.pedir({"t": "abrir", "pc": self.pc}, "aberta")
        s = aberta["s"]
        fila = self.sessoes.setdefault(s, asyncio.Queue())
        mandar = lambda m: self.ws.send(json.dumps({"t": "s", "s": s, "m": m}))
        await mandar({"t": "ola"})
        desafio = await ate(fila.get(), 30, "o desafio")
        if desafio.get("t") != "desafio":
            raise RuntimeError(f"esperava o desafio: {desafio}")

        pc = RTCPeerConnection()
        conectado = asyncio.Event()

        @pc.on("connectionstatechange")
        def _():
            if pc.connectionState == "connected":
                conectado.set()

        preparar(pc)
        await pc.setLocalDescription(await pc.createOffer())  # aiortc gathers here
        sdp = pc.localDescription.sdp
        texto = f"voq-controle\n{self.pc}\n{desafio['n']}\n{modo}\n{sdp}"
        await mandar({"t": "oferta", "sdp": {"type": "offer", "sdp": sdp}, "modo": modo,
                      "ass": self.assinar(texto)})
        resposta = None
        contar(f"{modo}: oferta enviada")
        limite = asyncio.get_event_loop().time() + 30
        while not conectado.is_set():
            if asyncio.get_event_loop().time() > limite:
                raise RuntimeError(f"{modo}: não conectou em 30 s")
            try:
                m = await asyncio.wait_for(fila.get(), 0.2)
            except asyncio.TimeoutError:
                continue
            if m.get("t") == "resposta":
                resposta = m["sdp"]["sdp"]
                await pc.setRemoteDescription(RTCSessionDescription(sdp=resposta, type="answer"))
            elif m.get("t") == "c" and m.get("c") and resposta is not None:
                c = m["c"]
                cand = candidate_from_sdp(c["candidate"].split(":", 1)[1])
                cand.sdpMid = c.get("sdpMid")
                cand.sdpMLineIndex = c.get("sdpMLineIndex")
                await pc.addIceCandidate(cand)
            elif m.get("t") == "fim":
                raise RuntimeError(f"o PC encerrou: {m.get('texto', '')}")
        contar(f"{modo}: conectado")
        return pc, s, resposta, mandar

    async def arquivos(self, caminho):
        pc, s, resposta, mandar = await self.abrir("arquivos", lambda pc: pc.createDataChannel("pasta"))
        canal = pc.createDataChannel("baixar")
        fim = asyncio.get_event_loop().create_future()
        recebido = {"cabecalho": None, "dados": bytearray()}

        @canal.on("open")
        def _():
            canal.send(caminho)

        @canal.on("message")
        def _(m):
            if isinstance(m, bytes):
                recebido["dados"] += m
                return
            j = json.loads(m)
            if "erro" in j and not fim.done():
                fim.set_exception(RuntimeError("baixar: " + j["erro"]))
            elif j.get("fim") and not fim.done():
                fim.set_result(True)
            elif "bytes" in j:
                recebido["cabecalho"] = j

        await ate(fim, 120, "o fim do download")
        canal.close()
        d = recebido["dados"]
        dizer(t="arquivos", nome=recebido["cabecalho"]["nome"], bytes=recebido["cabecalho"]["bytes"],
              recebidos=len(d), sha256=hashlib.sha256(d).hexdigest(), resposta=resposta)
        await mandar({"t": "tchau"})
        await pc.close()

    async def tela(self, n):
        faixas = []
        inicio = asyncio.get_event_loop().create_future()

        def mensagemDeControle(m):
            j = json.loads(m)
            if j.get("t") == "inicio" and not inicio.done():
                inicio.set_result(j)

        def preparar(pc):
            pc.addTransceiver("video", direction="recvonly")
            pc.addTransceiver("audio", direction="recvonly")
            # The handler goes on before the offer: "inicio" comes as soon as the channel opens.
            pc.createDataChannel("controle").on("message", mensagemDeControle)
            pc.createDataChannel("pasta")
            pc.on("track", lambda t: faixas.append(t))

        pc, s, resposta, mandar = await self.abrir("tela", preparar)
        contar("tela: faixas " + " ".join(t.kind for t in faixas))
        video = next(t for t in faixas if t.kind == "video")
        audio = next(t for t in faixas if t.kind == "audio")
        sons = 0

        async def ouvir():
            nonlocal sons
            while True:
                await audio.recv()
                sons += 1

        ouvinte = asyncio.ensure_future(ouvir())
        quadros, tamanho = 0, None
        while quadros < n:
            q = await ate(video.recv(), 30, f"o quadro {quadros + 1}")
            quadros += 1
            tamanho = (q.width, q.height)
        ini = await ate(inicio, 30, "o inicio no canal controle")
        ouvinte.cancel()
        dizer(t="tela", quadros=quadros, largura=tamanho[0], altura=tamanho[1], sons=sons,
              telas=len(ini.get("telas") or []), resposta=resposta)
        await mandar({"t": "tchau"})
        await pc.close()


async def principal(args):
    c = Controlador(args[0], args[1])
    await c.conectar()
    await c.parear()
    passos = args[2:]
    while passos:
        passo, arg, passos = passos[0], passos[1], passos[2:]
        if passo == "arquivos":
            await c.arquivos(arg)
        elif passo == "tela":
            await c.tela(int(arg))
        else:
            raise RuntimeError("passo desconhecido: " + passo)
    await c.ws.close()


if __name__ == "__main__":
    try:
        asyncio.run(principal(sys.argv[1:]))
    except Exception as e:  # the test reads the reason
        dizer(t="erro", texto=f"{type(e).__name__}: {e}")
        sys.exit(1)
