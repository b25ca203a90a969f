// Measures the page in Chromium against the native build, in the same run (a benchmark, run by
// hand; nothing here passes or fails):
//   - render speed: the whole of an hour-long tape rendered by the page's engine, against
//     `cassabel play -o -` of the same tape;
//   - the time from Play to the first sample the worklet plays, from the start and from near the
//     end of that tape (the device's own output latency comes on top, and is printed);
//   - the page's size.
//
//   node web/bench.js [build/web] [build/native]
"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync, spawnSync } = require("node:child_process");
const puppeteer = require("puppeteer-core");

const root = path.resolve(__dirname, "..");
const webBuild = path.resolve(process.argv[2] || path.join(root, "build/web"));
const nativeBuild = path.resolve(process.argv[3] || path.join(root, "build/native"));
const cassabel = path.join(nativeBuild, "host/cassabel");
const mktape = path.join(nativeBuild, "examples/cassabel-mktape");
const pageFile = path.join(webBuild, "cassabel.html");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "cassabel-bench-"));

function seconds(start) { return Number(process.hrtime.bigint() - start) / 1e9; }

(async () => {
  const data = path.join(work, "data.bin");
  fs.writeFileSync(data, Buffer.from(Array.from({ length: 20000 }, (_, i) => (i * 97 + 3) & 0xff)));
  const tape = path.join(work, "hour.uef");
  execFileSync(mktape, ["--uef-version", "0.10", "--binary", data, "--minutes", "60", "--security-cycles",
    "--baud", "1200,300", "--base-frequency", "1195,1230.07", tape]);
  const info = JSON.parse(execFileSync(cassabel, ["info", "--json", tape], { encoding: "utf8", maxBuffer: 1 << 28 }));
  const samples = info.total_samples;
  const tapeBytes = fs.statSync(tape).size;

  let start = process.hrtime.bigint();
  const native = spawnSync(cassabel, ["play", "-q", "-o", "-", tape], { maxBuffer: 1 << 30 });
  const nativeSeconds = seconds(start);
  if (native.status !== 0) throw new Error(`cassabel play failed: ${native.stderr}`);

  const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true,
    args: ["--no-sandbox", "--autoplay-policy=no-user-gesture-required"] });
  const page = await browser.newPage();
  await page.goto(`file://${pageFile}`);
  await page.waitForSelector("body[data-ready]");
  start = process.hrtime.bigint();
  await (await page.$("#file-input")).uploadFile(tape);
  await page.waitForFunction(() => document.getElementById("tape-name").textContent === "hour.uef", { timeout: 300000 });
  const loadSeconds = seconds(start);
  const pageRender = await page.evaluate(() => {
    const engine = window.cassabel.engine;
    const memoryBefore = engine.module.HEAP8.length;
    const t0 = performance.now();
    engine.start(0);
    let total = 0;
    for (;;) {
      const block = engine.render(1 << 20);
      if (block.length === 0) break;
      total += block.length;
    }
    engine.stop();
    return { total, seconds: (performance.now() - t0) / 1000, memoryBefore, memoryAfter: engine.module.HEAP8.length };
  });
  const firsts = [];
  for (const at of [0, samples - 60 * 44100]) {
    const result = await page.evaluate(async sample => {
      const { player } = window.cassabel;
      await window.cassabel.play(sample);
      const deadline = performance.now() + 10000;
      while (!player.firstSampleAt && performance.now() < deadline) await new Promise(r => setTimeout(r, 1));
      const ms = player.firstSampleAt - player.playAt;
      player.stop();
      const t0 = performance.now();
      window.cassabel.engine.start(sample);
      const skipMs = performance.now() - t0;
      const latency = (player.context.baseLatency || 0) + (player.context.outputLatency || 0);
      player.stop();
      return { ms, latency, skipMs };
    }, at);
    firsts.push({ at, ...result });
  }
  await browser.close();
  fs.rmSync(work, { recursive: true, force: true });

  const audio = samples / 44100;
  console.log(`tape: ${(audio / 60).toFixed(1)} min, ${samples} samples, ${tapeBytes} bytes (gzip)`);
  console.log(`native cassabel play -o -: ${nativeSeconds.toFixed(2)} s, ${(audio / nativeSeconds).toFixed(0)}x real time`);
  console.log(`page engine (Chromium):     ${pageRender.seconds.toFixed(2)} s, ${(audio / pageRender.seconds).toFixed(0)}x real time, ` +
    `${(pageRender.seconds / nativeSeconds).toFixed(2)}x the native time (${pageRender.total === samples ? "same" : "DIFFERENT"} length)`);
  console.log(`the engine's memory: ${pageRender.memoryBefore} bytes before the whole tape rendered, ${pageRender.memoryAfter} after`);
  console.log(`page opening the tape (report and catalogue): ${loadSeconds.toFixed(2)} s`);
  for (const f of firsts) {
    console.log(`Play at ${(f.at / 44100 / 60).toFixed(1)} min to the first sample: ${f.ms.toFixed(1)} ms (+ ${(f.latency * 1000).toFixed(1)} ms output latency; ` +
      `the engine's start there alone ${f.skipMs.toFixed(1)} ms)`);
  }
  console.log(`page: ${fs.statSync(pageFile).size} bytes`);
})().catch(error => { console.error(error); process.exit(1); });
