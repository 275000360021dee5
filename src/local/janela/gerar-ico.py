#!/usr/bin/env python3
"""Writes icone.ico, the executable's icon group (256, 64, 48, 32 and 16 pixels), from the same
drawing as icone.png (gerar-icone.py), each size rendered from the drawing itself rather than
scaled from another image. Every image is stored as PNG, which Windows Vista and later read in
icon files. Standard library only. Run from anywhere; writes beside this script."""

import importlib.util
import os
import struct
import zlib

aqui = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("desenho", os.path.join(aqui, "gerar-icone.py"))
desenho = importlib.util.module_from_spec(spec)
spec.loader.exec_module(desenho)

TAMANHOS = (256, 64, 48, 32, 16)


def pixels(lado):
    fator = desenho.LADO / lado
    sub = desenho.SUB
    linhas = []
    for py in range(lado):
        linha = bytearray([0])
        for px in range(lado):
            soma = [0, 0, 0, 0]
            for sy in range(sub):
                for sx in range(sub):
                    r, g, b, a = desenho.cor_em((px + (sx + 0.5) / sub) * fator, (py + (sy + 0.5) / sub) * fator)
                    soma[0] += r * a
                    soma[1] += g * a
                    soma[2] += b * a
                    soma[3] += a
            a = soma[3] / (sub * sub)
            linha += bytes(4) if a == 0 else bytes(round(c / soma[3]) for c in soma[:3]) + bytes([round(a)])
        linhas.append(bytes(linha))
    return b"".join(linhas)


def png(lado):
    cab = struct.pack(">IIBBBBB", lado, lado, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + desenho.bloco(b"IHDR", cab) +
            desenho.bloco(b"IDAT", zlib.compress(pixels(lado), 9)) + desenho.bloco(b"IEND", b""))


def ico():
    imagens = [png(t) for t in TAMANHOS]
    cab = struct.pack("<HHH", 0, 1, len(imagens))
    pos = 6 + 16 * len(imagens)
    dir_ = b""
    for t, img in zip(TAMANHOS, imagens):
        # width/height 0 mean 256
        dir_ += struct.pack("<BBBBHHII", t % 256, t % 256, 0, 0, 1, 32, len(img), pos)
        pos += len(img)
    return cab + dir_ + b"".join(imagens)


if __name__ == "__main__":
    destino = os.path.join(aqui, "icone.ico")
    with open(destino, "wb") as f:
        f.write(ico())
    print(destino)
