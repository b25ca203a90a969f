// Plays the engine's samples through an AudioContext at the engine's own rate (44,100 Hz; where
// the device runs at another the browser resamples), by an audio worklet that is fed blocks as
// it plays them: a second or so ahead, never the whole tape.
//
// Usage:
//   const player = new TapePlayer(engine, { onPosition(sample, level) {}, onEnd() {}, onHalt(sample) {} });
//   await player.play(startSample, { gate });   // gate: a sample to halt at (pause between files)
//   player.pause(); player.resume(); player.stop();
(function (root) {
  "use strict";

  const kBlock = 8192;       // samples rendered at a time
  const kFirstBlocks = 2;    // handed over at once when a play starts

  class TapePlayer {
    constructor(engine, callbacks) {
      this.engine = engine;
      this.callbacks = callbacks;
      this.context = null;
      this.node = null;
      this.state = "stopped";  // "playing", "paused", "stopped"
      this.startSample = 0;    // the tape sample the current run of blocks started at
      this.fedTo = 0;          // the tape sample the next block starts at
      this.gate = Infinity;    // no samples from here on (the end of a file, when halting there)
      this.ended = false;
      this.keep = false;       // the worklet keeps what it played (tests)
      this.keptWaiters = [];
      this.run = 0;            // numbers the plays, so that late messages of an old one are ignored
      this.playAt = 0;         // performance.now() when the last play was asked for
      this.firstSampleAt = 0;  // ... and when the worklet played its first sample
    }

    // Makes the audio context and loads the worklet (once): done when a tape is opened, so that
    // Play has nothing to wait for but its first blocks.
    async prepare() {
      this.preparing ??= this.makeContext().catch(error => { this.preparing = null; throw error; });
      return this.preparing;
    }

    async ensureContext() {
      await this.prepare();
    }

    async makeContext() {
      if (this.context) return;
      const Context = root.AudioContext || root.webkitAudioContext;
      const context = new Context({ sampleRate: CassabelEngine.sampleRate, latencyHint: "interactive" });
      // The worklet's code comes from the page itself. A page opened from disk has no origin
      // that a blob: URL of it could be loaded from, so it is given as a data: URL there; a
      // served page gives a blob: URL first, which every browser with worklets loads.
      const source = document.getElementById("worklet-source").textContent;
      const dataUrl = `data:text/javascript;base64,${btoa(unescape(encodeURIComponent(source)))}`;
      const blobUrl = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
      const urls = location.protocol === "file:" ? [dataUrl, blobUrl] : [blobUrl, dataUrl];
      try {
        for (let i = 0; ; ++i) {
          try {
            await context.audioWorklet.addModule(urls[i]);
            break;
          } catch (error) {
            if (i + 1 === urls.length) throw error;
          }
        }
      } catch (error) {
        context.close();
        throw error;
      } finally {
        URL.revokeObjectURL(blobUrl);
      }
      this.context = context;
      this.node = new AudioWorkletNode(this.context, "cassabel-tape", { numberOfInputs: 0, outputChannelCount: [1] });
      this.node.port.onmessage = event => this.receive(event.data);
      this.node.connect(this.context.destination);
    }

    // Renders the next block (up to the gate) as floats for the worklet; null at the end.
    nextBlock() {
      const want = Math.min(kBlock, this.gate - this.fedTo);
      if (want <= 0) return null;
      const samples = this.engine.render(want);
      if (samples.length === 0) return null;
      this.fedTo += samples.length;
      const block = new Float32Array(samples.length);
      for (let i = 0; i < samples.length; ++i) block[i] = samples[i] / 32768;
      return block;
    }

    feed(count) {
      if (this.ended) return;
      const blocks = [];
      for (let i = 0; i < count; ++i) {
        const block = this.nextBlock();
        if (!block) { this.ended = true; break; }
        blocks.push(block);
      }
      this.node.port.postMessage({ blocks, end: this.ended }, blocks.map(b => b.buffer));
    }

    receive(message) {
      if (message.kept) {
        for (const waiter of this.keptWaiters) waiter(message.kept);
        this.keptWaiters = [];
        return;
      }
      if (this.state === "stopped" || message.run !== this.run) return;
      if (message.first) this.firstSampleAt = performance.now();
      if (message.need !== undefined) this.feed(2);
      if (message.played !== undefined) this.callbacks.onPosition(this.startSample + message.played, message.level);
      if (message.drained) {
        if (this.fedTo >= this.gate && this.gate !== Infinity) {
          // Halted at the end of a file: play on from here when asked.
          this.state = "paused";
          this.context.suspend();
          this.callbacks.onHalt(this.fedTo);
        } else {
          this.state = "stopped";
          this.callbacks.onEnd(this.fedTo);
        }
      }
    }

    // Starts playing at a tape sample; false when the tape cannot be opened.
    async play(sample, options = {}) {
      this.playAt = performance.now();
      this.firstSampleAt = 0;
      await this.ensureContext();
      this.node.port.postMessage({ flush: true, keep: this.keep, run: ++this.run });
      if (!this.engine.start(sample)) return false;
      this.startSample = this.engine.position();
      this.fedTo = this.startSample;
      this.gate = options.gate ?? Infinity;
      this.ended = false;
      this.state = "playing";
      this.feed(kFirstBlocks);
      await this.context.resume();
      return true;
    }

    // Lets a play halted at a gate go on to the next gate.
    async passGate(gate) {
      this.node.port.postMessage({ flush: true, keep: this.keep, run: ++this.run });
      this.startSample = this.fedTo;
      this.gate = gate ?? Infinity;
      this.ended = false;
      this.state = "playing";
      this.feed(kFirstBlocks);
      await this.context.resume();
    }

    async pause() {
      if (this.state !== "playing") return;
      this.state = "paused";
      await this.context.suspend();
    }

    async resume() {
      if (this.state !== "paused") return;
      this.state = "playing";
      await this.context.resume();
    }

    stop() {
      this.state = "stopped";
      if (this.node) this.node.port.postMessage({ flush: true, run: ++this.run });
      if (this.context) this.context.suspend();
      this.engine.stop();
    }

    // What the worklet played since the play started (when keep was set before it).
    kept() {
      return new Promise(resolve => {
        this.keptWaiters.push(resolve);
        this.node.port.postMessage({ sendKept: true });
      });
    }
  }

  root.TapePlayer = TapePlayer;
})(typeof globalThis !== "undefined" ? globalThis : this);
