// Where the end-to-end tests and the benches find what they run: the repository's own programs
// (an environment variable, else the newest build*/ folder that has one), the system's commands,
// and the Chromium switches every headless run of theirs starts with.

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const raiz = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

// The newest executable file at `relativo` inside one of the repository's build folders, or
// undefined.
export function daCompilacao(relativo) {
  const candidatos = fs
    .readdirSync(raiz)
    .filter((n) => n.startsWith("build"))
    .map((n) => path.join(raiz, n, relativo))
    .filter((p) => {
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return fs.statSync(p).isFile();
      } catch (_) {
        return false;
      }
    })
    .sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
  return candidatos[0];
}

// The program named by the environment variable `env`, else daCompilacao(relativo).
export const programa = (env, relativo) => process.env[env] || daCompilacao(relativo);

// The command's path on PATH, or "".
export function acharNoPath(nome) {
  try {
    return execFileSync("sh", ["-c", `command -v ${nome}`]).toString().trim();
  } catch (_) {
    return "";
  }
}

// Headless Chromium kept to the test: no background traffic, updates, sync or QUIC, no first-run
// pages, no GPU, and host candidates as addresses rather than mDNS names.
export const argsChromium = [
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-quic",
  "--no-first-run",
  "--disable-gpu",
  "--disable-features=WebRtcHideLocalIpsWithMdns",
];
