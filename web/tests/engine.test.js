// The engine compiled to WebAssembly, under Node, against the native build of the same sources:
// the samples of `cassabel play -o x.wav` (whole files compared, header and all) for tapes of
// both editions' rules with the options that change the sound, plays started part way into a
// tape, the catalogue that `cassabel info --json` gives, and the messages for what is no tape.
//
//   CASSABEL_WEB_BUILD=build/web CASSABEL_NATIVE_BUILD=build/native node --test web/tests/
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const zlib = require("node:zlib");
const { execFileSync } = require("node:child_process");

const root = path.resolve(__dirname, "../..");
const webBuild = path.resolve(process.env.CASSABEL_WEB_BUILD || path.join(root, "build/web"));
const nativeBuild = path.resolve(process.env.CASSABEL_NATIVE_BUILD || path.join(root, "build/native"));
const cassabel = path.join(nativeBuild, "host/cassabel");
const mktape = path.join(nativeBuild, "examples/cassabel-mktape");
const fixtures = path.join(nativeBuild, "tests/plugin_fixtures");

const createCassabelEngine = require(path.join(webBuild, "cassabel-engine.js"));
const CassabelEngine = require(path.join(root, "web/engine.js"));

const work = fs.mkdtempSync(path.join(os.tmpdir(), "cassabel-web-"));
process.on("exit", () => fs.rmSync(work, { recursive: true, force: true }));

// Tapes written by cassabel-mktape: BASIC programs and bytes as cassette files, in UEF 0.9 and
// with the 0.10 chunks (300 baud, another data format, security cycles, base frequencies).
const program = path.join(work, "hello.bas");
fs.writeFileSync(program, '10 PRINT "HELLO"\n20 GOTO 10\n');
const data = path.join(work, "data.bin");
fs.writeFileSync(data, Buffer.from(Array.from({ length: 700 }, (_, i) => (i * 37 + 11) & 0xff)));
function makeTape(name, args) {
  const out = path.join(work, name);
  execFileSync(mktape, [...args, out]);
  return out;
}
const tapes = {
  "two files, 0.9": makeTape("two.uef", ["--basic", program, "--binary", data, "--name", "HELLO,DATA", "--load", "1900,3000"]),
  "0.10 at 1200,300 baud": makeTape("baud.uef", ["--uef-version", "0.10", "--basic", program, "--binary", data, "--baud", "1200,300"]),
  "0.10 8E1 with security cycles": makeTape("secure.uef", ["--uef-version", "0.10", "--binary", data, "--format", "8E1", "--security-cycles", "--phase", "180"]),
  "0.10 base frequencies, float gaps": makeTape("freq.uef", ["--uef-version", "0.10", "--binary", data, "--base-frequency", "1195,1230.07", "--float-gaps", "--repeat", "2"]),
  "MakeUEF origin, 0x0104": makeTape("makeuef.uef", ["--uef-version", "0.10", "--binary", data, "--format", "8O1", "--origin", "MakeUEF V2.1"]),
};
for (const name of ["short.uef", "mixed.uef", "long.uef"]) tapes[`fixture ${name}`] = path.join(fixtures, name);
for (const name of ["archive.uef", "archive-long.uef", "archive-hostile.uef"]) tapes[`fixture ${name}`] = path.join(fixtures, "archive", name);
// The same tape plain, not gzip-compressed: both are read through zlib alike.
const plain = path.join(work, "two-plain.uef");
fs.writeFileSync(plain, zlib.gunzipSync(fs.readFileSync(tapes["two files, 0.9"])));
tapes["two files, 0.9, plain"] = plain;

function nativeWav(tape, args) {
  const out = path.join(work, "native.wav");
  execFileSync(cassabel, ["play", "-q", ...args, "-o", out, tape]);
  const bytes = fs.readFileSync(out);
  fs.unlinkSync(out);
  return bytes;
}

function nativeInfo(tape, args = []) {
  return JSON.parse(execFileSync(cassabel, ["info", "--json", ...args, tape], { encoding: "utf8" }));
}

let enginePromise = null;
function engine() {
  enginePromise ??= CassabelEngine.create(createCassabelEngine);
  return enginePromise;
}

// The page's WAV of a play from start: count samples, or to the end of the tape.
function webWav(e, start = 0, count = Infinity) {
  assert.ok(e.start(start), "the play opens");
  const blocks = [];
  let left = count;
  while (left > 0) {
    const block = e.render(Math.min(left, 1 << 18));
    if (block.length === 0) break;
    blocks.push(block);
    left -= block.length;
  }
  return Buffer.concat(CassabelEngine.wavParts(blocks));
}

// Where two WAV files first differ, for a message that says more than "not equal".
function sameWav(actual, expected, what) {
  if (Buffer.compare(actual, expected) === 0) return;
  let at = 0;
  while (at < actual.length && at < expected.length && actual[at] === expected[at]) ++at;
  assert.fail(`${what}: ${actual.length} bytes against the native ${expected.length}, first differing at byte ${at}`);
}

// The options that change the samples: the page's names and cassabel play's.
const optionSets = [
  { name: "as written", page: {}, cli: [] },
  { name: "strict (design edition)", page: { archive: false }, cli: ["--strict"], designOnly: true },
  { name: "square, inverted, -6 dB", page: { square: true, invert: true, gainDb: -6 }, cli: ["--wave", "square", "--invert", "--gain", "-6"] },
  { name: "carrier x3, at least 1.5 s", page: { carrierStretch: 3, carrierMin: 1.5 }, cli: ["--carrier-stretch", "3", "--carrier-min", "1.5"] },
  { name: "parity swapped", page: { parity: "swap" }, cli: ["--parity", "swap"] },
  { name: "parity kept, gain -20.5 dB", page: { parity: "keep", gainDb: -20.5 }, cli: ["--parity", "keep", "--gain", "-20.5"] },
];

test("whole plays equal the native WAV", async t => {
  const e = await engine();
  for (const [tapeName, tape] of Object.entries(tapes)) {
    const bytes = fs.readFileSync(tape);
    const design = nativeInfo(tape, ["--strict"]).playable;
    for (const options of optionSets) {
      if (options.designOnly && !design) continue;
      await t.test(`${tapeName}, ${options.name}`, () => {
        const loaded = e.load(bytes, path.basename(tape), options.page);
        assert.equal(loaded.ok, true, loaded.message);
        const wav = webWav(e);
        sameWav(wav, nativeWav(tape, options.cli), `${tapeName}, ${options.name}`);
        assert.equal(loaded.totalSamples, (wav.length - 44) / 2, "the length the catalogue gives is what plays");
      });
    }
  }
});

test("the design's edition refuses what the command line refuses", async () => {
  const e = await engine();
  const tape = tapes["0.10 8E1 with security cycles"];
  const loaded = e.load(fs.readFileSync(tape), "secure.uef", { archive: false });
  assert.equal(loaded.ok, false);
  assert.match(loaded.message, /0\.10/);
  assert.doesNotMatch(loaded.message, /\/tapes\//, "the message names the tape, not the engine's path");
});

test("plays from a point equal the native plays from there", async t => {
  const e = await engine();
  const cases = [
    { tape: "two files, 0.9", page: {}, file: 2, cli: [] },
    { tape: "0.10 at 1200,300 baud", page: {}, file: 2, cli: [] },
    { tape: "0.10 8E1 with security cycles", page: { carrierStretch: 2 }, file: 1, cli: ["--carrier-stretch", "2"] },
    { tape: "fixture long.uef", page: { square: true }, time: "0:07.25", cli: ["--wave", "square"] },
    { tape: "fixture archive-long.uef", page: {}, time: "3.3", cli: [] },
    { tape: "0.10 base frequencies, float gaps", page: {}, time: "2", cli: [] },
  ];
  for (const c of cases) {
    await t.test(`${c.tape} from ${c.file ? `file ${c.file}` : c.time}`, () => {
      const tape = tapes[c.tape];
      const loaded = e.load(fs.readFileSync(tape), path.basename(tape), c.page);
      assert.equal(loaded.ok, true, loaded.message);
      // A play to the end first, so that the one from the point starts from a used state.
      webWav(e, 0, 100000);
      let start;
      let cli;
      if (c.file) {
        start = loaded.files[c.file - 1].start_sample;
        cli = ["--file", String(c.file)];
      } else {
        const [m, s] = c.time.includes(":") ? c.time.split(":").map(Number) : [0, Number(c.time)];
        start = Math.round((m * 60 + s) * 44100);
        cli = ["--start", c.time];
      }
      sameWav(webWav(e, start), nativeWav(tape, [...c.cli, ...cli]), "from the point");
    });
  }
  await t.test("a stopped play starts again from the start, with the same samples", () => {
    const tape = tapes["0.10 8E1 with security cycles"];
    const loaded = e.load(fs.readFileSync(tape), "secure.uef", { carrierMin: 1 });
    assert.equal(loaded.ok, true, loaded.message);
    webWav(e, 5000, 30000);
    e.stop();
    assert.equal(e.render(100).length, 0, "nothing plays once stopped");
    sameWav(webWav(e), nativeWav(tape, ["--carrier-min", "1"]), "after a stop");
  });
  await t.test("one file alone, as --only plays it", () => {
    const tape = tapes["0.10 at 1200,300 baud"];
    const loaded = e.load(fs.readFileSync(tape), "baud.uef", {});
    const file = loaded.files[1];
    sameWav(webWav(e, file.start_sample, file.samples), nativeWav(tape, ["--only", "2"]), "--only 2");
  });
});

test("the catalogue is the one cassabel info gives", async t => {
  const e = await engine();
  const cases = [
    { tape: "two files, 0.9", page: {}, cli: [] },
    { tape: "0.10 at 1200,300 baud", page: { carrierMin: 0.5 }, cli: ["--carrier-min", "0.5"] },
    { tape: "MakeUEF origin, 0x0104", page: {}, cli: [] },
    { tape: "fixture archive.uef", page: { parity: "keep" }, cli: ["--parity", "keep"] },
    { tape: "fixture mixed.uef", page: { archive: false }, cli: ["--strict"] },
  ];
  for (const c of cases) {
    await t.test(c.tape, () => {
      const tape = tapes[c.tape];
      const loaded = e.load(fs.readFileSync(tape), path.basename(tape), c.page);
      const info = nativeInfo(tape, c.cli);
      assert.equal(loaded.ok, true, loaded.message);
      assert.deepEqual(loaded.files, info.files);
      assert.deepEqual(loaded.blocks, info.blocks);
      assert.deepEqual(loaded.metadata, info.metadata);
      assert.equal(loaded.version, info.version);
      assert.equal(loaded.compressed, info.compressed);
      assert.equal(loaded.totalSamples, info.aided_total_samples);
      assert.equal(loaded.parity, info.parity_rule);
      assert.deepEqual(loaded.warnings, info.warnings.map(w => w.split(tape).join(path.basename(tape))));
    });
  }
  await t.test("two files with their names, addresses and starts", () => {
    const loaded = e.load(fs.readFileSync(tapes["two files, 0.9"]), "two.uef", {});
    assert.deepEqual(loaded.files.map(f => [f.name, f.load.toString(16), f.complete]),
      [["HELLO", "1900", true], ["DATA", "3000", true]]);
    assert.ok(loaded.files[1].start_sample > loaded.files[0].start_sample + loaded.files[0].samples - 1);
  });
});

test("what is no tape is refused with a message, and the engine goes on", async t => {
  const e = await engine();
  const good = fs.readFileSync(tapes["two files, 0.9"]);
  const header = Buffer.from("UEF File!\0", "latin1");
  const cases = [
    { name: "text", bytes: Buffer.from("this is no tape at all\n"), message: /UEF|tape/i },
    { name: "a header alone", bytes: Buffer.concat([header, Buffer.from([9, 0])]), message: /.+/ },
    { name: "a later major version", bytes: Buffer.concat([header, Buffer.from([0, 1]), Buffer.from([0x00, 0x01, 0, 0, 0, 0])]), message: /version|1\.0/ },
    { name: "gzip of text", bytes: zlib.gzipSync("hello"), message: /.+/ },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const loaded = e.load(c.bytes, "bad.uef", {});
      assert.equal(loaded.ok, false);
      assert.match(loaded.message, c.message);
      assert.match(loaded.message, /bad\.uef/);
      assert.equal(e.start(0), false, "nothing to play");
      const again = e.load(good, "two.uef", {});
      assert.equal(again.ok, true);
      assert.ok(webWav(e, 0, 1000).length > 44);
    });
  }
  await t.test("a gzip cut short plays what it holds, as the command line does", () => {
    const cut = path.join(work, "cut.uef.gz");
    fs.writeFileSync(cut, good.subarray(0, Math.floor(good.length * 0.6)));
    const loaded = e.load(fs.readFileSync(cut), "cut.uef.gz", {});
    let native = null;
    try { native = nativeWav(cut, []); } catch (error) { native = null; }
    if (native === null) {
      assert.equal(loaded.ok, false);
    } else {
      assert.equal(loaded.ok, true, loaded.message);
      sameWav(webWav(e), native, "cut gzip");
      assert.ok(loaded.warnings.length > 0, "the damage is told");
    }
  });
});

// A CSW file as bytes: version 1 (16-bit rate, three reserved bytes) or 2 (32-bit rate, pulse
// count, encoder, extension); pulses as lengths, run-length coded (0 and 32 bits past 255) and,
// with zrle, deflated.
function cswBytes({ major = 2, minor = 0, rate = 44100, flags = 0, encoder = "", extension = [], pulses, zrle = false }) {
  const runs = [];
  for (const length of pulses) {
    if (length >= 1 && length <= 255) { runs.push(length); continue; }
    const long = Buffer.alloc(5);
    long.writeUInt32LE(length, 1);
    runs.push(...long);
  }
  let data = Buffer.from(runs);
  if (zrle) data = zlib.deflateSync(data);
  const magic = Buffer.from("Compressed Square Wave\x1a", "latin1");
  let header;
  if (major === 1) {
    header = Buffer.alloc(9);
    header.writeUInt8(1, 0);
    header.writeUInt8(minor, 1);
    header.writeUInt16LE(rate, 2);
    header.writeUInt8(1, 4);
    header.writeUInt8(flags, 5);
  } else {
    header = Buffer.alloc(29 + extension.length);
    header.writeUInt8(major, 0);
    header.writeUInt8(minor, 1);
    header.writeUInt32LE(rate, 2);
    header.writeUInt32LE(pulses.length, 6);
    header.writeUInt8(zrle ? 2 : 1, 10);
    header.writeUInt8(flags, 11);
    header.writeUInt8(extension.length, 12);
    header.write(encoder, 13, 16, "latin1");
    Buffer.from(extension).copy(header, 29);
  }
  return Buffer.concat([magic, header, data]);
}

// CSW recordings: one written by cassabel play from a tape, and small ones built as bytes that
// take each path of the reader (both versions, a rate that is not the output's, a first pulse
// high, a pulse past 255 samples, a header extension, a stream cut inside a long pulse).
function recordings() {
  const made = path.join(work, "two.csw");
  execFileSync(cassabel, ["play", "-q", "--wave", "square", "-o", made, tapes["two files, 0.9"]]);
  const tones = Array.from({ length: 400 }, (_, i) => (i % 50 < 30 ? 18 : 9));
  const built = {
    "version 1, 22050 Hz": cswBytes({ major: 1, minor: 1, rate: 22050, pulses: tones }),
    "version 2, first pulse high, a long pulse": cswBytes({ rate: 44100, flags: 1, encoder: "bytes", pulses: [...tones, 30000, ...tones] }),
    "version 2.1, 48000 Hz, Z-RLE, an extension": cswBytes({ minor: 1, rate: 48000, zrle: true, encoder: "x", extension: [0x41, 0x0a, 0x42], pulses: tones }),
    "version 2, cut inside a long pulse": cswBytes({ pulses: [...tones, 70000] }).subarray(0, -2),
  };
  const out = { "written by cassabel play": made };
  for (const [name, bytes] of Object.entries(built)) {
    const file = path.join(work, `${name.replace(/\W+/g, "-")}.csw`);
    fs.writeFileSync(file, bytes);
    out[name] = file;
  }
  return out;
}

test("CSW recordings play as the native player plays them, and show what info shows", async t => {
  const e = await engine();
  const sound = optionSets.filter(o => !o.designOnly && !o.page.carrierStretch && !o.page.parity);
  for (const [name, file] of Object.entries(recordings())) {
    const bytes = fs.readFileSync(file);
    const info = nativeInfo(file);
    for (const options of sound) {
      await t.test(`${name}, ${options.name}`, () => {
        const loaded = e.load(bytes, "rec.csw", options.page);
        assert.equal(loaded.ok, true, loaded.message);
        const wav = webWav(e);
        sameWav(wav, nativeWav(file, options.cli), `${name}, ${options.name}`);
        assert.equal(loaded.totalSamples, (wav.length - 44) / 2);
      });
    }
    await t.test(`${name}: the facts of info`, () => {
      const loaded = e.load(bytes, "rec.csw", {});
      assert.deepEqual(loaded.recording, info.recording);
      assert.equal(loaded.version, info.version);
      assert.equal(loaded.totalSamples, info.total_samples);
      assert.deepEqual(loaded.warnings, info.warnings.map(w => w.split(file).join("rec.csw")));
      assert.deepEqual(loaded.files, []);
    });
  }
  await t.test("a play from a point equals the native play from there", () => {
    const file = recordings()["written by cassabel play"];
    const loaded = e.load(fs.readFileSync(file), "two.csw", {});
    webWav(e, 0, 5000);
    const start = Math.round(1.5 * 44100);
    assert.ok(loaded.totalSamples > start);
    sameWav(webWav(e, start), nativeWav(file, ["--start", "1.5"]), "from 1.5 s");
  });
  await t.test("what the command line refuses for a recording is refused in words", () => {
    const file = recordings()["version 1, 22050 Hz"];
    const cases = [
      { page: { carrierStretch: 2 }, cli: ["--carrier-stretch", "2"], message: /loading aids/ },
      { page: { carrierMin: 1 }, cli: ["--carrier-min", "1"], message: /loading aids/ },
      { page: { parity: "swap" }, cli: ["--parity", "swap"], message: /loading aids/ },
      { page: { archive: false }, cli: ["--strict"], message: /archive edition/ },
    ];
    for (const c of cases) {
      assert.throws(() => execFileSync(cassabel, ["play", "-q", ...c.cli, "-o", path.join(work, "no.wav"), file], { stdio: "pipe" }),
        undefined, `cassabel play ${c.cli.join(" ")} refuses it`);
      const loaded = e.load(fs.readFileSync(file), "rec.csw", c.page);
      assert.equal(loaded.ok, false, c.cli.join(" "));
      assert.match(loaded.message, c.message);
      assert.match(loaded.message, /^rec\.csw: /);
    }
  });
});
