// The engine as the page and the tests use it: a tape's bytes go into the module's file system
// (memory) under their name, and the engine reads them from there as it reads any file.
//
// Usage:
//   const engine = await CassabelEngine.create(createCassabelEngine);
//   const tape = engine.load(bytes, "game.uef", {archive: true});   // tape.ok, tape.files, ...
//   engine.start(tape.files[1].start_sample);
//   const block = engine.render(4096);   // Int16Array, shorter only at the end of the tape
//   const wav = new Blob(CassabelEngine.wavParts([block, ...]));
(function (root) {
  "use strict";

  const kSampleRate = 44100;
  const kRenderLimit = 1 << 16;  // samples rendered in one call into the module's buffer

  class CassabelEngine {
    static async create(factory) {
      const module = await factory({ print: () => {}, printErr: () => {} });
      return new CassabelEngine(module);
    }

    constructor(module) {
      this.module = module;
      this.loadTape = module.cwrap("cb_load", "string", ["string", "number", "number", "number", "number"]);
      this.startPlay = module.cwrap("cb_start", "number", ["number"]);
      this.renderInto = module.cwrap("cb_render", "number", ["number", "number"]);
      this.positionOf = module.cwrap("cb_position", "number", []);
      this.setFilter = module.cwrap("cb_set_filter", null, ["number", "number", "number"]);
      this.stopPlay = module.cwrap("cb_stop", null, []);
      this.closeTape = module.cwrap("cb_close", null, []);
      this.buffer = module._malloc(kRenderLimit * 2);
      this.path = null;
      this.name = null;
      try { module.FS.mkdir("/tapes"); } catch (e) { /* there already */ }
    }

    // Puts the tape's bytes into the file system (replacing the last tape) and examines it with
    // the options: archive (true) or the design's edition, the loading aids (carrierStretch 1-8,
    // carrierMin seconds, parity "auto"|"keep"|"swap") and the filter (gainDb, invert, square).
    // Returns what the engine says of it: {ok, message} or the report and catalogue.
    load(bytes, name, options = {}) {
      this.closeTape();
      if (this.path) {
        try { this.module.FS.unlink(this.path); } catch (e) { /* gone */ }
      }
      // The file's own name is kept only for the messages; the path is always the same.
      this.path = "/tapes/tape";
      this.module.FS.writeFile(this.path, bytes);
      this.name = name;
      return this.reload(options);
    }

    // Examines the tape loaded last again, with other options.
    reload(options = {}) {
      const parity = { auto: 0, keep: 1, swap: 2 }[options.parity || "auto"] ?? 0;
      this.setFilter(Number(options.gainDb) || 0, options.invert ? 1 : 0, options.square ? 1 : 0);
      const json = this.loadTape(this.path, options.archive === false ? 0 : 1,
        Number(options.carrierStretch) || 1, Number(options.carrierMin) || 0, parity);
      const tape = JSON.parse(json);
      // The engine's messages name the path; people know the tape by its own name.
      if (!tape.ok) {
        tape.message = tape.message.includes(this.path)
          ? tape.message.split(this.path).join(this.name) : `${this.name}: ${tape.message}`;
      }
      if (tape.warnings) tape.warnings = tape.warnings.map(w => w.split(this.path).join(this.name));
      return tape;
    }

    // Starts a play at a sample of the tape; false when it cannot be opened.
    start(sample = 0) {
      return this.startPlay(Math.max(0, Math.floor(sample))) === 0;
    }

    // The next count samples of the play (fewer only at the end of the tape: none once it ended).
    render(count) {
      const parts = [];
      let total = 0;
      while (total < count) {
        const want = Math.min(kRenderLimit, count - total);
        const made = this.renderInto(this.buffer, want);
        if (made <= 0) break;
        parts.push(new Int16Array(this.module.HEAP16.buffer, this.buffer, made).slice());
        total += made;
        if (made < want) break;
      }
      if (parts.length === 1) return parts[0];
      const out = new Int16Array(total);
      let at = 0;
      for (const part of parts) { out.set(part, at); at += part.length; }
      return out;
    }

    // The tape sample the next render gives.
    position() { return this.positionOf(); }

    // Ends the play; the tape stays loaded, to start again.
    stop() { this.stopPlay(); }

    // Ends the play and gives up the tape.
    close() { this.closeTape(); }

    // A WAV file (16-bit mono at 44100 Hz, the canonical 44-byte header) of the sample blocks,
    // as an array of parts for a Blob (or to join).
    static wavParts(blocks) {
      let samples = 0;
      for (const block of blocks) samples += block.length;
      return [CassabelEngine.wavHeader(samples), ...blocks.map(sampleBytes)];
    }

    // The header of a WAV file of count samples.
    static wavHeader(count) {
      const dataBytes = count * 2;
      const header = new DataView(new ArrayBuffer(44));
      const text = (at, s) => { for (let i = 0; i < s.length; ++i) header.setUint8(at + i, s.charCodeAt(i)); };
      text(0, "RIFF");
      header.setUint32(4, 36 + dataBytes, true);
      text(8, "WAVE");
      text(12, "fmt ");
      header.setUint32(16, 16, true);
      header.setUint16(20, 1, true);   // PCM
      header.setUint16(22, 1, true);   // mono
      header.setUint32(24, kSampleRate, true);
      header.setUint32(28, kSampleRate * 2, true);
      header.setUint16(32, 2, true);
      header.setUint16(34, 16, true);
      text(36, "data");
      header.setUint32(40, dataBytes, true);
      return new Uint8Array(header.buffer);
    }
  }

  const littleEndianMachine = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

  // A block's samples as the bytes of a WAV file (little-endian whatever the machine).
  function sampleBytes(block) {
    if (littleEndianMachine) return new Uint8Array(block.buffer, block.byteOffset, block.byteLength);
    const bytes = new Uint8Array(block.length * 2);
    const view = new DataView(bytes.buffer);
    for (let i = 0; i < block.length; ++i) view.setInt16(i * 2, block[i], true);
    return bytes;
  }
  CassabelEngine.sampleBytes = sampleBytes;

  CassabelEngine.sampleRate = kSampleRate;
  root.CassabelEngine = CassabelEngine;
  if (typeof module !== "undefined" && module.exports) module.exports = CassabelEngine;
})(typeof globalThis !== "undefined" ? globalThis : this);
