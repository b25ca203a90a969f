// The page in a real browser: Debian's Chromium, headless, driven by puppeteer-core. The page is
// opened from disk with every request outside its own file refused; tapes go in through its file
// input; what it plays and what it downloads are compared with the native build's samples.
// Screenshots at 360x740 and 1280x800 are kept in CASSABEL_WEB_SHOTS (default build/web/screenshots).
//
//   CASSABEL_WEB_BUILD=build/web CASSABEL_NATIVE_BUILD=build/native node --test web/tests/
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const zlib = require("node:zlib");
const { execFileSync, spawnSync } = require("node:child_process");
const puppeteer = require("puppeteer-core");
const fflate = require("fflate");

const root = path.resolve(__dirname, "../..");
const webBuild = path.resolve(process.env.CASSABEL_WEB_BUILD || path.join(root, "build/web"));
const nativeBuild = path.resolve(process.env.CASSABEL_NATIVE_BUILD || path.join(root, "build/native"));
const shots = path.resolve(process.env.CASSABEL_WEB_SHOTS || path.join(webBuild, "screenshots"));
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
const cassabel = path.join(nativeBuild, "host/cassabel");
const mktape = path.join(nativeBuild, "examples/cassabel-mktape");
const bbcLoads = process.env.BBC_LOADS || path.resolve(root, "../shared/emulator/bbc-loads");
const pageFile = path.join(webBuild, "cassabel.html");
const pageUrl = `file://${pageFile}`;
const rate = 44100;

const work = fs.mkdtempSync(path.join(os.tmpdir(), "cassabel-browser-"));
process.on("exit", () => fs.rmSync(work, { recursive: true, force: true }));
fs.mkdirSync(shots, { recursive: true });

// A file of size bytes that takes no room on disk.
function sparse(name, size) {
  const out = path.join(work, name);
  fs.writeFileSync(out, "");
  fs.truncateSync(out, size);
  return out;
}
function file(name, contents) {
  const out = path.join(work, name);
  fs.writeFileSync(out, contents);
  return out;
}
const hello = file("hello.bas", '10 PRINT "HELLO"\n20 GOTO 10\n');
const data = file("data.bin", Buffer.from(Array.from({ length: 600 }, (_, i) => (i * 53 + 7) & 0xff)));
function makeTape(name, args) {
  const out = path.join(work, name);
  execFileSync(mktape, [...args, out]);
  return out;
}
// Two files, and a 0.10 tape whose second file comes at 300 baud with security cycles.
const twoFiles = makeTape("two.uef", ["--basic", hello, "--binary", data, "--name", "HELLO,DATA", "--block-tone", "300"]);
const archive = makeTape("archive.uef", ["--uef-version", "0.10", "--basic", hello, "--binary", data, "--name", "FIRST,SECOND",
  "--baud", "1200,300", "--security-cycles", "--block-tone", "300"]);

// A CSW recording of the 0.10 tape, as cassabel play writes one.
const recording = path.join(work, "rec.csw");
execFileSync(cassabel, ["play", "-q", "--wave", "square", "-o", recording, archive]);

function nativeRaw(tape, args = []) {
  const raw = execFileSync(cassabel, ["play", "-q", ...args, "-o", "-", tape], { maxBuffer: 1 << 30 });
  return new Int16Array(raw.buffer, raw.byteOffset, raw.length / 2);
}
function nativeWav(tape, args = []) {
  const out = path.join(work, "native.wav");
  execFileSync(cassabel, ["play", "-q", ...args, "-o", out, tape]);
  return fs.readFileSync(out);
}
function nativeInfo(tape) {
  return JSON.parse(execFileSync(cassabel, ["info", "--json", tape], { encoding: "utf8" }));
}

// Where the samples the page played first differ from the native ones, or -1.
function firstDifference(played, native) {
  const count = Math.min(played.length, native.length);
  for (let i = 0; i < count; ++i) if (played[i] !== native[i]) return i;
  return played.length > native.length ? native.length : -1;
}

let browser = null;
const refused = [];

test.before(async () => {
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ["--no-sandbox", "--autoplay-policy=no-user-gesture-required", "--disable-dev-shm-usage"],
  });
});
test.after(async () => {
  if (browser) await browser.close();
});

// A new tab on the page, at the given size, with every request but the page's own refused.
async function openPage(viewport = { width: 360, height: 740, isMobile: true, hasTouch: true }) {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", error => errors.push(error.message));
  await page.setRequestInterception(true);
  page.on("request", request => {
    const url = request.url();
    if (url === pageUrl || url.startsWith("data:") || url.startsWith("blob:")) request.continue();
    else { refused.push(url); request.abort("blockedbyclient"); }
  });
  await page.setViewport(viewport);
  await page.goto(pageUrl);
  await page.waitForSelector("body[data-ready]", { timeout: 30000 });
  page.errors = errors;
  return page;
}

async function giveFile(page, filePath) {
  const input = await page.$("#file-input");
  await input.uploadFile(filePath);
}

async function openTape(page, tape) {
  await page.evaluate(() => { document.getElementById("tape-name").textContent = ""; });
  await giveFile(page, tape);
  await page.waitForFunction(name => document.getElementById("tape-name").textContent === name, { timeout: 30000 }, path.basename(tape));
}

// Plays until at least seconds of sound were played, pauses, and gives what the worklet played.
async function playedSamples(page, seconds, startAction) {
  await page.evaluate(() => { window.cassabel.player.keep = true; });
  await startAction();
  await page.waitForFunction(s => window.cassabel.player.state === "playing" &&
    window.cassabel.position - window.cassabel.player.startSample >= s * 44100, { timeout: 60000, polling: 50 }, seconds);
  await page.click("#play");  // pause
  const kept = await page.evaluate(async () => Array.from(await window.cassabel.player.kept()));
  return Int16Array.from(kept);
}

async function downloaded(page, click) {
  const folder = fs.mkdtempSync(path.join(work, "download-"));
  const session = await browser.target().createCDPSession();
  await session.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: folder });
  await click();
  const deadline = Date.now() + 60000;
  for (;;) {
    const names = fs.readdirSync(folder).filter(n => !n.endsWith(".crdownload"));
    if (names.length > 0) return { name: names[0], bytes: fs.readFileSync(path.join(folder, names[0])) };
    if (Date.now() > deadline) throw new Error("no download came");
    await new Promise(resolve => setTimeout(resolve, 100));
  }
}

test("the tape given through the file input shows its files, and Play gives the native samples", async () => {
  const page = await openPage();
  await openTape(page, twoFiles);
  const rows = await page.$$eval("#files tbody tr", trs => trs.map(tr => Array.from(tr.cells).slice(0, 2).map(c => c.textContent)));
  assert.deepEqual(rows, [["1", "HELLO"], ["2", "DATA"]]);
  assert.match(await page.$eval("#tape-line", e => e.textContent), /^UEF 0\.10, gzip-compressed, .*plays 0:\d\d\.\d, 2 files$/);
  assert.equal(await page.$$eval("#marks .mark", marks => marks.length), 2);

  const played = await playedSamples(page, 1.5, () => page.click("#play"));
  const native = nativeRaw(twoFiles);
  // The lock screen's controls know the tape, and that it is paused now.
  assert.deepEqual(await page.evaluate(() => [navigator.mediaSession.metadata.title, navigator.mediaSession.playbackState]),
    ["two.uef", "paused"]);
  assert.ok(played.length >= 1.5 * rate);
  assert.equal(firstDifference(played, native), -1, "the played samples are the native ones");
  await page.screenshot({ path: path.join(shots, "phone-playing.png"), fullPage: true });
  // Stop goes back to the start of the tape, and Play plays it from there again.
  await page.click("#stop");
  assert.equal(await page.$eval("#time", e => e.textContent), "0:00.0");
  const again = await playedSamples(page, 0.5, () => page.click("#play"));
  assert.equal(firstDifference(again, native), -1, "after Stop, the tape from its start");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a touch on a file's mark plays from that file's start", async () => {
  const page = await openPage();
  await openTape(page, archive);
  const box = await (await page.$('#marks .mark[data-file="1"]')).boundingBox();
  const played = await playedSamples(page, 1, () => page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2));
  assert.equal(await page.$eval("#files tbody tr.playing td:nth-child(2)", td => td.textContent), "SECOND");
  assert.equal(firstDifference(played, nativeRaw(archive, ["--file", "2"])), -1, "the samples of a play from file 2");
  await page.close();
});

test("a change of wave while playing plays on from the sample heard, with the new wave", async () => {
  const page = await openPage();
  await openTape(page, twoFiles);
  await page.evaluate(() => { window.cassabel.player.keep = true; });
  await page.click("#play");
  await page.waitForFunction(() => window.cassabel.position >= 0.5 * 44100, { timeout: 30000, polling: 50 });
  await page.click("#settings summary");
  await page.select("#set-wave", "square");
  await page.waitForFunction(() => window.cassabel.player.startSample > 0 &&
    window.cassabel.position - window.cassabel.player.startSample >= 0.5 * 44100, { timeout: 30000, polling: 50 });
  await page.click("#play");  // pause
  const from = await page.evaluate(() => window.cassabel.player.startSample);
  const kept = Int16Array.from(await page.evaluate(async () => Array.from(await window.cassabel.player.kept())));
  assert.ok(kept.length > 0);
  assert.equal(firstDifference(kept, nativeRaw(twoFiles, ["--wave", "square"]).subarray(from)), -1);
  await page.evaluate(() => localStorage.clear());
  await page.close();
});

test("pause between files halts at the end of the file, to the sample", async () => {
  const page = await openPage();
  await page.click("#settings summary");
  await page.click("#set-pause");
  await openTape(page, twoFiles);
  const info = nativeInfo(twoFiles);
  const end = info.files[0].start_sample + info.files[0].samples;
  const start = end - Math.round(0.4 * rate);
  await page.evaluate(() => { window.cassabel.player.keep = true; });
  await page.evaluate(s => window.cassabel.play(s), start);
  await page.waitForFunction(() => window.cassabel.player.state === "paused", { timeout: 30000, polling: 50 });
  const kept = Int16Array.from(await page.evaluate(async () => Array.from(await window.cassabel.player.kept())));
  assert.equal(kept.length, end - start);
  assert.equal(firstDifference(kept, nativeRaw(twoFiles).subarray(start, end)), -1);
  assert.equal(await page.$eval("#play", b => b.textContent), "Play");
  await page.evaluate(() => localStorage.clear());
  await page.close();
});

test("Download WAV gives the file of cassabel play, with the settings remembered from the last visit", async t => {
  const cases = [
    { name: "as written", set: async () => {}, cli: [] },
    { name: "square wave, carrier x2, other polarity", cli: ["--wave", "square", "--carrier-stretch", "2", "--invert"],
      set: async page => {
        await page.click("#settings summary");
        await page.select("#set-wave", "square");
        await page.select("#set-stretch", "2");
        await page.click("#set-invert");
      } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const first = await openPage();
      await first.evaluate(() => localStorage.clear());
      await first.reload();
      await first.waitForSelector("body[data-ready]");
      await c.set(first);
      await first.close();
      // A new visit: the settings come back from the last one.
      const page = await openPage();
      await openTape(page, archive);
      const whole = await downloaded(page, () => page.click("#download"));
      assert.equal(whole.name, "archive.wav");
      assert.ok(Buffer.compare(whole.bytes, nativeWav(archive, c.cli)) === 0, "the whole tape's WAV");
      const one = await downloaded(page, () => page.click('#files tbody tr[data-file="1"] button[aria-label^="Download"]'));
      assert.ok(Buffer.compare(one.bytes, nativeWav(archive, [...c.cli, "--only", "2"])) === 0, "file 2 alone");
      await page.close();
    });
  }
  const page = await openPage();
  await page.evaluate(() => localStorage.clear());
  await page.close();
});

test("a 0.10 tape under the strict edition gets a message, and plays again without it", async () => {
  const page = await openPage();
  await openTape(page, archive);
  await page.click("#settings summary");
  await page.click("#set-strict");
  await page.waitForSelector("#message:not([hidden])");
  assert.match(await page.$eval("#message", e => e.textContent), /archive\.uef: .*0\.10/);
  assert.equal(await page.$eval("#deck", e => e.hidden), true);
  await page.click("#set-strict");
  await page.waitForSelector("#deck:not([hidden])");
  assert.equal(await page.$eval("#message", e => e.hidden), true);
  const played = await playedSamples(page, 0.3, () => page.click("#play"));
  assert.equal(firstDifference(played, nativeRaw(archive)), -1);
  await page.evaluate(() => localStorage.clear());
  await page.close();
});

test("a tape dropped on the page opens", async () => {
  const page = await openPage();
  const bytes = Array.from(fs.readFileSync(archive));
  await page.evaluate(content => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(content)], "dropped.uef"));
    document.body.dispatchEvent(new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, bytes);
  await page.waitForFunction(() => document.getElementById("tape-name").textContent === "dropped.uef", { timeout: 30000 });
  assert.deepEqual(await page.$$eval("#files tbody tr td:nth-child(2)", tds => tds.map(td => td.textContent)), ["FIRST", "SECOND"]);
  assert.equal(await page.evaluate(() => document.body.classList.contains("dropping")), false);
  await page.close();
});

test("a zip's tapes are listed to pick", async () => {
  const zip = file("tapes.zip", fflate.zipSync({
    "games/two.uef": fs.readFileSync(twoFiles),
    "games/archive.uef": zlib.gunzipSync(fs.readFileSync(archive)),
    "readme.txt": Buffer.from("not a tape"),
  }));
  const page = await openPage();
  await giveFile(page, zip);
  await page.waitForSelector("#members:not([hidden])");
  const members = await page.$$eval("#member-list button", bs => bs.map(b => b.textContent));
  assert.deepEqual(members, ["games/two.uef", "games/archive.uef"]);
  await page.click('#member-list li:nth-child(2) button');
  await page.waitForFunction(() => document.getElementById("tape-name").textContent === "archive.uef");
  const rows = await page.$$eval("#files tbody tr td:nth-child(2)", tds => tds.map(td => td.textContent));
  assert.deepEqual(rows, ["FIRST", "SECOND"]);
  await page.screenshot({ path: path.join(shots, "phone-zip.png"), fullPage: true });
  await page.close();
});

test("bad input gets a message in words, and the page keeps working", async t => {
  const big = Buffer.alloc(257 * 1024 * 1024);
  const cases = [
    { name: "not a tape", file: file("notes.txt", "shopping: milk, bread\n"), message: /notes\.txt: not a UEF tape/ },
    { name: "a damaged zip", file: file("broken.zip", Buffer.concat([Buffer.from("PK\x03\x04"), Buffer.alloc(40, 0xee)])), message: /broken\.zip.*(damaged|no UEF)/ },
    { name: "a gzip that unpacks to over 256 MiB", file: file("bomb.uef.gz", zlib.gzipSync(big, { level: 1 })), message: /bomb\.uef\.gz unpacks to more than 256 MiB/ },
    { name: "a zip member that unpacks to over 256 MiB", file: file("bomb.zip", fflate.zipSync({ "bomb.uef": [big, { level: 1 }] })), pick: true, message: /bomb\.uef unpacks to more than 256 MiB/ },
    { name: "an empty file", file: file("empty.uef", Buffer.alloc(0)), message: /empty\.uef is empty/ },
    { name: "a file over 256 MiB", file: sparse("huge.uef", 256 * 1024 * 1024 + 1), message: /huge\.uef is over 256 MiB/ },
  ];
  const page = await openPage();
  for (const c of cases) {
    await t.test(c.name, async () => {
      await giveFile(page, c.file);
      if (c.pick) {
        await page.waitForSelector("#members:not([hidden])");
      }
      await page.waitForSelector("#message:not([hidden])", { timeout: 60000 });
      assert.match(await page.$eval("#message", e => e.textContent), c.message);
      await openTape(page, twoFiles);
      assert.equal(await page.$eval("#message", e => e.hidden), true, "the message goes with the next tape");
    });
  }
  await giveFile(page, cases[0].file);
  await page.waitForSelector("#message:not([hidden])");
  await page.screenshot({ path: path.join(shots, "phone-bad-file.png"), fullPage: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("at 360x740 nothing scrolls sideways; screenshots at 360x740 and 1280x800", async t => {
  for (const [name, viewport] of [["phone", { width: 360, height: 740, isMobile: true, hasTouch: true }], ["desktop", { width: 1280, height: 800 }]]) {
    await t.test(name, async () => {
      const page = await openPage(viewport);
      await openTape(page, archive);
      await page.click("#settings summary");
      const sizes = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
      assert.ok(sizes[0] <= sizes[1], `the page is ${sizes[0]} px wide in ${sizes[1]} px`);
      const small = await page.$$eval("button, .button, select, summary", elements => elements
        .filter(e => e.offsetParent !== null)
        .map(e => [e.textContent.trim() || e.getAttribute("aria-label") || e.id, e.getBoundingClientRect().height, e.getBoundingClientRect().width])
        .filter(([, height, width]) => height < 44 || width < 44));
      assert.deepEqual(small, [], "touch targets of at least 44 px");
      await page.screenshot({ path: path.join(shots, `${name}-${viewport.width}x${viewport.height}.png`), fullPage: true });
      await page.close();
    });
  }
});

test("the page's WAV of a protected 0.10 tape loads on the emulated machine, by relay and free-running", async t => {
  if (!fs.existsSync(bbcLoads)) {
    t.skip(`no witness at ${bbcLoads}`);
    return;
  }
  const loader = file("loader.bas", '10 PRINT "LOADER"\n20 CHAIN ""\n');
  const main = file("main.bas", Array.from({ length: 40 }, (_, i) => `${(i + 1) * 10} REM line ${i + 1} of the main program ${i * i}`).join("\n") + '\n9000 PRINT "DONE"\n');
  const tape = makeTape("protected.uef", ["--uef-version", "0.10", "--basic", loader, "--basic", main, "--security-cycles",
    "--baud", "1200,300", "--format", "8N1", "--float-gaps", "--base-frequency", "1195.5,1230.07", "--block-tone", "150"]);
  const page = await openPage();
  await openTape(page, tape);
  const wav = await downloaded(page, () => page.click("#download"));
  await page.close();
  const sound = file("protected.wav", wav.bytes);
  for (const mode of ["relay", "free"]) {
    const run = spawnSync(bbcLoads, [sound, tape], {
      encoding: "utf8",
      env: { ...process.env, ORACLE_MODE: mode, ORACLE_WORK: path.join(work, `oracle-${mode}`),
        BBC_LOADS_CACHE: process.env.BBC_LOADS_CACHE || path.join(nativeBuild, "bbc-loads-cache") },
      timeout: 600000,
    });
    if (run.status === 2 && /does not build/.test(run.stdout)) { t.skip("the witness cannot be built"); return; }
    t.diagnostic(`${mode}: ${run.stdout.trim()}`);
    assert.equal(run.status, 0, `${mode}: ${run.stdout}${run.stderr}`);
    assert.match(run.stdout, /^LOADED/m);
  }
});

test("from a static web server, ?tape=URL opens an archive's link", async t => {
  const http = require("node:http");
  const served = { "/cassabel.html": fs.readFileSync(pageFile), "/tapes/two.uef": fs.readFileSync(twoFiles), "/tapes/rec.csw": fs.readFileSync(recording) };
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, "http://localhost").pathname;
    const body = served[name];
    const type = !body ? "text/plain" : name.endsWith(".html") ? "text/html; charset=utf-8" : "application/octet-stream";
    response.writeHead(body ? 200 : 404, { "content-type": type });
    response.end(body || "not here");
  });
  await new Promise(resolve => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  try {
    const cases = [
      { query: "tape=tapes/two.uef", name: "two.uef", tape: twoFiles, rows: 2 },
      { query: "tape=tapes/rec.csw", name: "rec.csw", tape: recording, rows: 0 },
      { query: `tape=${encodeURIComponent(`${origin}/tapes/missing.uef`)}`, message: /missing\.uef cannot be fetched \(the server answered 404\)/ },
    ];
    for (const c of cases) {
      await t.test(c.query, async () => {
        const page = await browser.newPage();
        const elsewhere = [];
        page.on("request", request => { if (!request.url().startsWith(origin)) elsewhere.push(request.url()); });
        await page.setViewport({ width: 360, height: 740, isMobile: true, hasTouch: true });
        await page.goto(`${origin}/cassabel.html?${c.query}`);
        await page.waitForSelector("body[data-ready]", { timeout: 30000 });
        if (c.name) {
          assert.equal(await page.$eval("#tape-name", e => e.textContent), c.name);
          assert.equal(await page.$$eval("#files tbody tr", rows => rows.length), c.rows);
          // A served page loads its worklet another way than one opened from disk.
          const played = await playedSamples(page, 0.3, () => page.click("#play"));
          assert.equal(firstDifference(played, nativeRaw(c.tape)), -1);
        } else {
          assert.match(await page.$eval("#message", e => e.textContent), c.message);
        }
        assert.deepEqual(elsewhere.filter(url => !url.startsWith("data:")), []);
        await page.close();
      });
    }
  } finally {
    server.close();
  }
});

test("a CSW recording opens as a tape, shows its facts, plays and downloads the native samples; the aids stand aside", async t => {
  const first = await openPage();
  await first.evaluate(() => localStorage.clear());
  await first.reload();
  await first.waitForSelector("body[data-ready]");
  await first.click("#settings summary");
  await first.select("#set-stretch", "2");
  await first.click("#set-pause");
  await first.click("#set-invert");
  await first.close();

  const page = await openPage();
  await openTape(page, recording);
  assert.equal(await page.$eval("#message", e => e.hidden), true, "no message: the aids are not used, not refused");
  // The facts cassabel info prints: its header line up to the length, and the lines after it.
  const info = execFileSync(cassabel, ["info", recording], { encoding: "utf8" }).split("\n");
  const header = info[0].slice(`${recording}: `.length).split(", plays ")[0];
  assert.match(await page.$eval("#tape-line", e => e.textContent), new RegExp(`^${header}, plays 0:37\\.6$`));
  const meta = await page.$$eval("#tape-meta li", items => items.map(i => i.textContent));
  assert.deepEqual(meta, [...info.slice(1, info.indexOf("files:")), "loading aids: not used, a CSW recording plays as it was recorded"]);
  assert.equal(await page.$eval("#no-files", e => e.hidden), false);
  await page.click("#settings summary");
  assert.deepEqual(await page.$$eval("#set-stretch, #set-min, #set-parity, #set-pause", cs => cs.map(c => c.disabled)), [true, true, true, true]);
  assert.equal(await page.$eval("#aids-off", e => e.hidden), false);
  await page.screenshot({ path: path.join(shots, "phone-recording.png"), fullPage: true });

  const played = await playedSamples(page, 1, () => page.click("#play"));
  assert.equal(firstDifference(played, nativeRaw(recording, ["--invert"])), -1, "the played samples are the native ones");
  const wav = await downloaded(page, () => page.click("#download"));
  assert.equal(wav.name, "rec.wav");
  assert.ok(Buffer.compare(wav.bytes, nativeWav(recording, ["--invert"])) === 0, "the WAV of cassabel play --invert");

  // A UEF tape after it has the aids back, in use.
  await openTape(page, archive);
  assert.deepEqual(await page.$$eval("#set-stretch, #set-min, #set-parity, #set-pause", cs => cs.map(c => c.disabled)), [false, false, false, false]);
  assert.match(await page.$eval("#tape-meta", e => e.textContent), /loading aids: carrier x2/);
  assert.equal(await page.$eval("#aids-off", e => e.hidden), true);
  await page.evaluate(() => localStorage.clear());

  await t.test("dropped, and as the one recording in a zip", async () => {
    const bytes = Array.from(fs.readFileSync(recording));
    await page.evaluate(content => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(content)], "dropped.csw"));
      document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, bytes);
    await page.waitForFunction(() => document.getElementById("tape-name").textContent === "dropped.csw", { timeout: 30000 });
    assert.match(await page.$eval("#tape-line", e => e.textContent), /^CSW 2\.0, /);
    await giveFile(page, file("recordings.zip", fflate.zipSync({ "side a.csw": fs.readFileSync(recording), "notes.txt": Buffer.from("side a") })));
    await page.waitForFunction(() => document.getElementById("tape-name").textContent === "side a.csw", { timeout: 30000 });
    assert.deepEqual(await page.$$eval("#member-list button", bs => bs.map(b => b.textContent)), ["side a.csw"]);
    const again = await playedSamples(page, 0.3, () => page.click("#play"));
    assert.equal(firstDifference(again, nativeRaw(recording, ["--invert"])), -1, "still with the other polarity");
  });
  await t.test("under the strict edition, the command line's refusal in words", async () => {
    await page.click("#set-strict");
    await page.waitForSelector("#message:not([hidden])");
    assert.match(await page.$eval("#message", e => e.textContent), /side a\.csw: .*archive edition/);
    await page.click("#set-strict");
    await page.waitForSelector("#deck:not([hidden])");
  });
  assert.deepEqual(page.errors, []);
  await page.evaluate(() => localStorage.clear());
  await page.close();
});

test("no request left the page's own file", () => {
  assert.deepEqual(refused, []);
});
