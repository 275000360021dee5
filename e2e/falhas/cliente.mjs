// A small client of the agent's page server, run inside the test's network namespace:
//   node cliente.mjs estado PORTA             prints /estado's JSON
//   node cliente.mjs postar PORTA ROTA         prints the status and the body of the POST
//   node cliente.mjs martelar PORTA ROTA MS    POSTs again and again for MS ms; prints "+" after the
//                                              first success and the counts at the end
//   node cliente.mjs segurar PORTA N           opens N connections that never send a byte and keeps
//                                              them; prints how many opened, then waits to be killed
import http from "node:http";
import net from "node:net";

const [modo, portaTexto, ...resto] = process.argv.slice(2);
const porta = Number(portaTexto);
const host = `127.0.0.1:${porta}`;

function pedir(metodo, rota, corpo = "") {
  return new Promise((resolve) => {
    const req = http.request(
      {
        host: "127.0.0.1",
        port: porta,
        method: metodo,
        path: rota,
        agent: false,
        headers: metodo === "POST" ? { Host: host, Origin: `http://${host}`, "X-VOQ": "1" } : { Host: host },
      },
      (res) => {
        let b = "";
        res.on("data", (c) => (b += c));
        res.on("end", () => resolve({ status: res.statusCode, corpo: b }));
      },
    );
    req.setTimeout(5000, () => req.destroy(new Error("tempo")));
    req.on("error", (e) => resolve({ status: 0, corpo: e.message }));
    req.end(corpo);
  });
}

if (modo === "estado") {
  const r = await pedir("GET", "/estado");
  if (r.status !== 200) process.exit(1);
  process.stdout.write(r.corpo);
} else if (modo === "postar") {
  const r = await pedir("POST", resto[0], "{}");
  process.stdout.write(`${r.status} ${r.corpo}`);
} else if (modo === "martelar") {
  const fim = Date.now() + Number(resto[1]);
  const n = { ok: 0, erro: 0, falha: 0 };
  while (Date.now() < fim) {
    const r = await pedir("POST", resto[0], "{}");
    if (r.status === 200 && n.ok++ === 0) process.stdout.write("+\n");
    else if (r.status === 400) n.erro++;
    else n.falha++;
  }
  process.stdout.write(JSON.stringify(n) + "\n");
} else if (modo === "segurar") {
  const quantas = Number(resto[0]);
  const guardadas = [];
  let abertas = 0;
  for (let i = 0; i < quantas; i++) {
    await new Promise((resolve) => {
      const s = net.connect(porta, "127.0.0.1", () => {
        abertas++;
        resolve();
      });
      s.on("error", resolve);
      s.on("close", () => {});
      guardadas.push(s);
    });
  }
  process.stdout.write(`abertas ${abertas}\n`);
  setInterval(() => {}, 1 << 30);
} else {
  process.exit(2);
}
