// The audio worklet that plays the engine's samples: the page hands it blocks as they are
// rendered and it plays them in order, asking for more while less than its reserve is queued.
// Messages in: {blocks: [Float32Array]}, {end: true} (no more come), {flush: true, run} (drop
// all, as at a seek or stop; what follows belongs to play number run), {keep: true} (keep what
// is played, for the tests), {sendKept: true}. Messages out: {need: samplesQueued}, {played,
// level} about every 50 ms, {first: true} at the first sample of a play, {drained: true} once
// the end was played, {kept: Int16Array}.
class TapeProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.queue = [];
    this.offset = 0;        // into queue[0]
    this.queued = 0;        // samples waiting
    this.played = 0;        // samples played since the last flush
    this.ending = false;
    this.asked = false;
    this.peak = 0;
    this.sinceReport = 0;
    this.kept = null;
    this.run = 0;             // the play the messages out belong to, as the page numbers them
    this.reserve = sampleRate;  // a second ahead
    this.port.onmessage = event => this.receive(event.data);
  }

  receive(message) {
    if (message.flush) {
      this.run = message.run || 0;
      this.queue = [];
      this.offset = 0;
      this.queued = 0;
      this.played = 0;
      this.ending = false;
      this.asked = false;
    }
    if (message.keep) this.kept = [];
    if (message.sendKept) {
      const parts = this.kept || [];
      let total = 0;
      for (const part of parts) total += part.length;
      const out = new Int16Array(total);
      let at = 0;
      for (const part of parts) { out.set(part, at); at += part.length; }
      this.port.postMessage({ kept: out });
    }
    if (message.blocks) {
      for (const block of message.blocks) {
        this.queue.push(block);
        this.queued += block.length;
      }
      this.asked = false;
    }
    if (message.end) this.ending = true;
  }

  process(inputs, outputs) {
    const out = outputs[0][0];
    let written = 0;
    while (written < out.length && this.queue.length > 0) {
      const block = this.queue[0];
      const count = Math.min(out.length - written, block.length - this.offset);
      const part = block.subarray(this.offset, this.offset + count);
      out.set(part, written);
      for (let i = 0; i < count; ++i) {
        const level = Math.abs(part[i]);
        if (level > this.peak) this.peak = level;
      }
      if (this.kept) {
        const samples = new Int16Array(count);
        for (let i = 0; i < count; ++i) samples[i] = Math.round(part[i] * 32768);
        this.kept.push(samples);
      }
      written += count;
      this.offset += count;
      if (this.offset >= block.length) {
        this.queue.shift();
        this.offset = 0;
      }
    }
    if (this.played === 0 && written > 0) this.port.postMessage({ first: true, run: this.run });
    out.fill(0, written);
    for (let c = 1; c < outputs[0].length; ++c) outputs[0][c].set(out);
    this.queued -= written;
    this.played += written;
    this.sinceReport += out.length;
    if (!this.ending && !this.asked && this.queued < this.reserve) {
      this.asked = true;
      this.port.postMessage({ need: this.queued, run: this.run });
    }
    if (this.sinceReport >= sampleRate / 20 || (this.ending && this.queued === 0)) {
      this.port.postMessage({ played: this.played, level: this.peak, run: this.run });
      this.sinceReport = 0;
      this.peak = 0;
    }
    if (this.ending && this.queued === 0) {
      this.ending = false;
      this.port.postMessage({ drained: true, run: this.run });
    }
    return true;
  }
}

registerProcessor("cassabel-tape", TapeProcessor);
