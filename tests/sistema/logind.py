#!/usr/bin/python3
"""Drives python-dbusmock's logind template on the bus named by DBUS_SYSTEM_BUS_ADDRESS.

  logind.py esperar                          until the mock owns org.freedesktop.login1
  logind.py sessao ID UID NOME DISPLAY LIDER  a new x11 session on seat0, which becomes active
  logind.py ativar ID [CAMINHO]              seat0's active session (with another's object: an id
                                             that logind no longer knows)
  logind.py nenhuma                          seat0 without an active session
  logind.py remover ID                       the session is gone
"""

import os
import sys
import time

import dbus

NOME = "org.freedesktop.login1"
PROPS = "org.freedesktop.DBus.Properties"
MOCK = "org.freedesktop.DBus.Mock"
SEAT0 = "/org/freedesktop/login1/seat/seat0"


def caminho(sessao):
    return "/org/freedesktop/login1/session/" + sessao


def ativar(bus, sessao, obj):
    assento = bus.get_object(NOME, SEAT0)
    assento.Set("org.freedesktop.login1.Seat", "ActiveSession",
                dbus.Struct((sessao, dbus.ObjectPath(obj)), signature="so"), dbus_interface=PROPS)


def main():
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    acao, args = sys.argv[1], sys.argv[2:]
    if acao == "esperar":
        for _ in range(200):
            if bus.name_has_owner(NOME):
                return
            time.sleep(0.05)
        sys.exit("o logind falso não apareceu")
    gerente = dbus.Interface(bus.get_object(NOME, "/org/freedesktop/login1"), MOCK)
    if acao == "sessao":
        sessao, uid, nome, display, lider = args
        obj = gerente.AddSession(sessao, "seat0", dbus.UInt32(int(uid)), nome, True)
        dbus.Interface(bus.get_object(NOME, obj), MOCK).UpdateProperties(
            "org.freedesktop.login1.Session",
            {"Display": display, "Type": "x11", "Leader": dbus.UInt32(int(lider))})
        ativar(bus, sessao, obj)
    elif acao == "ativar":
        ativar(bus, args[0], args[1] if len(args) > 1 else caminho(args[0]))
    elif acao == "nenhuma":
        ativar(bus, "", "/")
    elif acao == "remover":
        gerente.RemoveObject(caminho(args[0]))
    else:
        sys.exit("ação desconhecida: " + acao)


if __name__ == "__main__":
    main()
