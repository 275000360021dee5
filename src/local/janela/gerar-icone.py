#!/usr/bin/env python3
"""Draws icone.png (192 x 192, RGBA) for the control page: an orange rounded square holding a
dark screen with a white "V". Standard library only (zlib + struct), 4 x 4 supersampling for
smooth edges. Run from anywhere; writes the PNG beside this script."""

import os
import struct
import zlib

LADO = 192
SUB = 4  # samples per pixel side

LARANJA = (0xFF, 0x73, 0x00)
ESCURO = (0x0B, 0x0F, 0x1F)
BRANCO = (0xF7, 0xF7, 0xF7)


def dentro_arredondado(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def perto_do_segmento(x, y, ax, ay, bx, by, meia):
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= meia * meia


def cor_em(x, y):
    """Colour (r, g, b, a) of one sample point, painted back to front."""
    if not dentro_arredondado(x, y, 4, 4, 188, 188, 40):
        return (0, 0, 0, 0)
    cor = LARANJA
    if dentro_arredondado(x, y, 34, 40, 158, 130, 12):
        cor = ESCURO
        if perto_do_segmento(x, y, 70, 62, 96, 110, 9) or perto_do_segmento(x, y, 122, 62, 96, 110, 9):
            cor = BRANCO
    # the screen's stand
    if dentro_arredondado(x, y, 84, 130, 108, 146, 2) or dentro_arredondado(x, y, 62, 144, 130, 156, 6):
        cor = ESCURO
    return cor + (255,)


def pixels():
    linhas = []
    for py in range(LADO):
        linha = bytearray([0])  # filter type "none"
        for px in range(LADO):
            soma = [0, 0, 0, 0]
            for sy in range(SUB):
                for sx in range(SUB):
                    r, g, b, a = cor_em(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
                    soma[0] += r * a
                    soma[1] += g * a
                    soma[2] += b * a
                    soma[3] += a
            n = SUB * SUB
            a = soma[3] / n
            if a == 0:
                linha += bytes(4)
            else:
                linha += bytes(round(c / soma[3]) for c in soma[:3]) + bytes([round(a)])
        linhas.append(bytes(linha))
    return b"".join(linhas)


def bloco(tipo, dados):
    corpo = tipo + dados
    return struct.pack(">I", len(dados)) + corpo + struct.pack(">I", zlib.crc32(corpo) & 0xFFFFFFFF)


def png():
    cabecalho = struct.pack(">IIBBBBB", LADO, LADO, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + bloco(b"IHDR", cabecalho) +
            bloco(b"IDAT", zlib.compress(pixels(), 9)) + bloco(b"IEND", b""))


if __name__ == "__main__":
    destino = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icone.png")
    with open(destino, "wb") as f:
        f.write(png())
    print(destino)
