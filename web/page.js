// The page: opens a tape or a CSW recording (file button, drop, a zip's list, ?tape=URL), shows
// its header line, metadata and files (a recording's facts), plays it through TapePlayer with a timeline marked at each file, writes
// the WAV of the tape or of one file, and keeps its settings between visits.
(function () {
  "use strict";

  const rate = CassabelEngine.sampleRate;
  const $ = id => document.getElementById(id);
  const settingsKey = "cassabel.settings";
  const defaults = { wave: "sine", gain: "0", invert: false, pause: false, stretch: "1", min: "0", parity: "auto", strict: false };

  let engine = null;
  let player = null;
  let tape = null;        // what the engine said of the loaded tape
  let tapeBytes = null;
  let tapeName = "";
  let recording = false;  // the tape at hand is a CSW recording: no loading aids, no files listed
  let zip = null;         // the zip whose list is shown
  let position = 0;       // the tape sample being heard (about)
  let playingFile = -1;
  let wakeLock = null;
  let busy = false;       // a download is being rendered

  // --- settings ------------------------------------------------------------------------------
  function loadSettings() {
    let saved = {};
    try { saved = JSON.parse(localStorage.getItem(settingsKey) || "{}") || {}; } catch (e) { saved = {}; }
    return Object.assign({}, defaults, saved);
  }
  function saveSettings(settings) {
    try { localStorage.setItem(settingsKey, JSON.stringify(settings)); } catch (e) { /* private mode */ }
  }
  const controls = { wave: "set-wave", gain: "set-gain", invert: "set-invert", pause: "set-pause", stretch: "set-stretch", min: "set-min", parity: "set-parity", strict: "set-strict" };
  function showSettings(settings) {
    for (const [key, id] of Object.entries(controls)) {
      const control = $(id);
      if (control.type === "checkbox") control.checked = !!settings[key]; else control.value = String(settings[key]);
    }
  }
  function readSettings() {
    const settings = {};
    for (const [key, id] of Object.entries(controls)) {
      const control = $(id);
      settings[key] = control.type === "checkbox" ? control.checked : control.value;
    }
    return settings;
  }
  // The engine's options for the settings. A CSW recording plays as it was recorded: the loading
  // aids, which rewrite a UEF tape's tones, are left out for one (the engine refuses them, as
  // the command line does).
  function engineOptions(settings = readSettings(), forRecording = recording) {
    const aids = forRecording ? { carrierStretch: 1, carrierMin: 0, parity: "auto" }
      : { carrierStretch: Number(settings.stretch), carrierMin: Number(settings.min), parity: settings.parity };
    return Object.assign({
      archive: !settings.strict,
      square: settings.wave === "square",
      invert: settings.invert,
      gainDb: Number(settings.gain),
    }, aids);
  }
  // The settings of the loading aids (and the pause between files, which needs the files a
  // recording does not list) are out of use while a recording is at hand; they stay saved.
  const aidControls = ["set-stretch", "set-min", "set-parity", "set-pause"];
  function showAidsInUse() {
    for (const id of aidControls) $(id).disabled = recording;
    $("aids-off").hidden = !recording;
  }
  function aidsAsked(settings = readSettings()) {
    return Number(settings.stretch) > 1 || Number(settings.min) > 0 || settings.parity !== "auto" || settings.pause;
  }

  // --- text ----------------------------------------------------------------------------------
  function clock(samples, tenths) {
    const total = samples / rate;
    const h = Math.floor(total / 3600);
    const m = Math.floor(total / 60) % 60;
    const s = tenths ? (total % 60).toFixed(1).padStart(4, "0") : String(Math.floor(total % 60)).padStart(2, "0");
    return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
  }
  function counted(count, what) {
    return count === 0 ? `no ${what}s` : `${count} ${what}${count === 1 ? "" : "s"}`;
  }
  function hex(value) { return (value >>> 0).toString(16).toUpperCase().padStart(8, "0"); }
  function showMessage(text) {
    const message = $("message");
    message.textContent = text;
    message.hidden = !text;
  }

  // --- opening -------------------------------------------------------------------------------
  async function openBytes(bytes, name) {
    showMessage("");
    let input;
    try {
      input = await TapeInput.read(bytes, name);
    } catch (error) {
      showMessage(error instanceof TapeInput.TapeInputError ? error.message : `${name} cannot be read: ${error.message}`);
      return;
    }
    if (input.kind === "zip") {
      showZip(input);
      if (input.members.length === 1) await openMember(input.members[0]);
      return;
    }
    $("members").hidden = true;
    zip = null;
    loadTape(input.bytes, name);
  }

  function showZip(input) {
    zip = input;
    $("zip-name").textContent = input.name;
    const list = $("member-list");
    list.textContent = "";
    for (const member of input.members) {
      const item = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = member;
      button.addEventListener("click", () => openMember(member));
      item.append(button);
      list.append(item);
    }
    $("members").hidden = false;
  }

  async function openMember(member) {
    showMessage("");
    try {
      const bytes = await TapeInput.member(zip, member);
      loadTape(bytes, member.split("/").pop());
      for (const button of $("member-list").querySelectorAll("button")) {
        button.classList.toggle("current", button.textContent === member);
      }
    } catch (error) {
      showMessage(error instanceof TapeInput.TapeInputError ? error.message : `${member} cannot be unpacked: ${error.message}`);
    }
  }

  async function openFile(file) {
    if (file.size > TapeInput.limit) {
      showMessage(`${file.name} is over 256 MiB: that is no tape.`);
      return;
    }
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (error) {
      showMessage(`${file.name} cannot be read: ${error.message}`);
      return;
    }
    await openBytes(bytes, file.name);
  }

  async function openUrl(url) {
    const name = decodeURIComponent(new URL(url, location.href).pathname.split("/").pop() || "tape");
    let bytes;
    try {
      const response = await fetch(url);
      if (!response.ok) throw new Error(`the server answered ${response.status}`);
      const length = Number(response.headers.get("content-length"));
      if (length > TapeInput.limit) throw new Error("it is over 256 MiB");
      bytes = new Uint8Array(await response.arrayBuffer());
    } catch (error) {
      showMessage(`The tape at ${url} cannot be fetched (${error.message}). Save it and open it from the file button instead.`);
      return;
    }
    await openBytes(bytes, name);
  }

  // Hands the tape to the engine; what it says is shown, a tape that cannot play as a message.
  function loadTape(bytes, name) {
    stop();
    const isRecording = TapeInput.isRecording(bytes);
    const loaded = engine.load(bytes, name, engineOptions(readSettings(), isRecording));
    if (!loaded.ok) {
      showMessage(loaded.message);
      if (!tape) $("deck").hidden = true;
      if (tapeBytes) engine.load(tapeBytes, tapeName, engineOptions());  // the tape before stays at hand
      return;
    }
    tape = loaded;
    tapeBytes = bytes;
    tapeName = name;
    recording = isRecording;
    showAidsInUse();
    position = 0;
    showTape();
    player.prepare().catch(() => { /* Play says why */ });
  }

  // The tape again with other settings of the loading aids or the edition, from where it was.
  function reloadTape() {
    if (!tapeBytes) return;
    const wasPlaying = player.state === "playing";
    const at = position;
    stop();
    const loaded = engine.reload(engineOptions());
    if (!loaded.ok) {
      // The tape stays at hand: other settings may play it again.
      showMessage(loaded.message);
      tape = null;
      $("deck").hidden = true;
      return;
    }
    showMessage("");
    tape = loaded;
    showTape();
    position = Math.min(at, tape.totalSamples);
    showPosition(position);
    if (wasPlaying) play(position);
  }

  function showTape() {
    $("deck").hidden = false;
    $("tape-name").textContent = tapeName;
    const csw = tape.recording;
    const parts = csw
      ? [`CSW ${tape.version}`, csw.compression === "Z-RLE" ? "Z-RLE" : "run-length", `${csw.rate} Hz`, counted(csw.pulses, "pulse"),
        `${tape.edition} edition`, `plays ${clock(tape.totalSamples, true)}`]
      : [`UEF ${tape.version}`, tape.compressed ? "gzip-compressed" : "not compressed",
        tape.exactEngine ? "UEF 0.10 engine" : `${tape.edition} edition`, `plays ${clock(tape.totalSamples, true)}`,
        `${tape.files.length} ${tape.files.length === 1 ? "file" : "files"}`];
    if (tape.warnings.length) parts.push(`${tape.warnings.length} ${tape.warnings.length === 1 ? "warning" : "warnings"}`);
    $("tape-line").textContent = parts.join(", ");
    const meta = $("tape-meta");
    meta.textContent = "";
    const lines = tape.metadata.map(m => `${m.kind}: ${m.text}`);
    if (csw) {
      // What cassabel info says of a recording after its header line.
      lines.push(`encoder: ${csw.encoder || "(none named)"}`);
      lines.push(`flags: 0x${csw.flags.toString(16).padStart(2, "0")} (first pulse ${csw.first_pulse_high ? "high" : "low"})`);
      if (csw.pulses_declared !== null) lines.push(`pulses declared: ${csw.pulses_declared}`);
      if (csw.extension_bytes > 0) lines.push(`header extension: ${csw.extension_bytes} bytes "${csw.extension_text}"`);
      lines.push(`recorded length: ${csw.recorded_seconds.toFixed(6)} s (${csw.recorded_samples} samples at ${csw.rate} Hz)`);
      if (aidsAsked()) lines.push("loading aids: not used, a CSW recording plays as it was recorded");
    }
    if (tape.aids) lines.push(`loading aids: ${tape.aids}`);
    if (tape.blocks.some(b => b.chunk_id === 0x0104)) lines.push(`parity of 0x0104 blocks: ${tape.parity}`);
    for (const warning of tape.warnings) lines.push(`warning: ${warning}`);
    for (const line of lines) {
      const item = document.createElement("li");
      item.textContent = line;
      meta.append(item);
    }
    $("length").textContent = clock(tape.totalSamples, false);

    const body = $("files").tBodies[0];
    body.textContent = "";
    const marks = $("marks");
    marks.textContent = "";
    tape.files.forEach((file, index) => {
      const row = body.insertRow();
      row.dataset.file = String(index);
      const cells = [String(file.number), file.name, hex(file.load), hex(file.exec), String(file.length), clock(file.start_sample, true)];
      cells.forEach((text, i) => {
        const cell = row.insertCell();
        cell.textContent = text;
        if (i === 2 || i === 3) cell.className = "wide";
      });
      if (!file.crc_good || !file.complete) row.classList.add("damaged");
      const actions = row.insertCell();
      const playButton = document.createElement("button");
      playButton.type = "button";
      playButton.textContent = "▶";
      playButton.title = `Play from ${file.name}`;
      playButton.setAttribute("aria-label", `Play from ${file.name}`);
      playButton.addEventListener("click", () => playFile(index));
      const saveButton = document.createElement("button");
      saveButton.type = "button";
      saveButton.textContent = "WAV";
      saveButton.title = `Download the WAV of ${file.name} alone`;
      saveButton.setAttribute("aria-label", `Download the WAV of ${file.name}`);
      saveButton.addEventListener("click", () => download(index));
      actions.append(playButton, saveButton);

      const mark = document.createElement("button");
      mark.type = "button";
      mark.className = "mark";
      mark.dataset.file = String(index);
      mark.dataset.label = String(file.number);
      mark.style.left = `${(100 * file.start_sample) / Math.max(1, tape.totalSamples)}%`;
      mark.title = `${file.name} at ${clock(file.start_sample, true)}`;
      mark.setAttribute("aria-label", `Play from ${file.name}`);
      mark.addEventListener("click", event => { event.stopPropagation(); playFile(index); });
      marks.append(mark);
    });
    $("no-files").textContent = csw
      ? "The cassette files in a recording are not listed here (cassabel info finds them); it plays as it was recorded."
      : "No cassette files were found on this tape; it plays as it is.";
    $("no-files").hidden = tape.files.length > 0;
    $("files").hidden = tape.files.length === 0;
    showPosition(0);
    setMediaMetadata();
  }

  function fileAt(sample) {
    let found = -1;
    tape.files.forEach((file, index) => { if (file.start_sample <= sample) found = index; });
    return found;
  }

  function showPosition(sample, level) {
    position = sample;
    $("time").textContent = clock(sample, true);
    const percent = (100 * sample) / Math.max(1, tape ? tape.totalSamples : 1);
    $("progress").style.width = `${Math.min(100, percent)}%`;
    $("timeline").setAttribute("aria-valuenow", String(Math.round(percent)));
    if (level !== undefined) $("level").value = level;
    const file = tape ? fileAt(sample) : -1;
    if (file !== playingFile) {
      playingFile = file;
      for (const row of $("files").tBodies[0].rows) row.classList.toggle("playing", Number(row.dataset.file) === file);
      for (const mark of $("marks").children) mark.classList.toggle("playing", Number(mark.dataset.file) === file);
      $("now-playing").textContent = file >= 0 ? `File ${tape.files[file].number}: ${tape.files[file].name}` : "";
    }
  }

  // --- playing -------------------------------------------------------------------------------
  // The end of the file being played at sample, where a play halts with pause between files.
  function gateAfter(sample) {
    if (!readSettings().pause || !tape) return undefined;
    for (const file of tape.files) {
      const end = file.start_sample + file.samples;
      if (end > sample) return end;
    }
    return undefined;
  }

  async function play(sample) {
    if (!tape || busy) return;
    try {
      const started = await player.play(sample, { gate: gateAfter(sample) });
      if (!started) { showMessage(`${tapeName} cannot be played.`); return; }
    } catch (error) {
      showMessage(`The sound cannot start: ${error.message}`);
      return;
    }
    showPosition(sample);
    playing(true);
  }

  function playFile(index) {
    play(tape.files[index].start_sample);
  }

  async function playPause() {
    if (!tape) return;
    if (player.state === "playing") {
      await player.pause();
      playing(false);
    } else if (player.state === "paused") {
      if (player.fedTo >= player.gate) await player.passGate(gateAfter(player.fedTo));
      else await player.resume();
      playing(true);
    } else {
      play(position >= tape.totalSamples ? 0 : position);
    }
  }

  function stop() {
    if (player) player.stop();
    playing(false);
    if (tape) showPosition(0);
  }

  function playing(on) {
    $("play").textContent = on ? "Pause" : "Play";
    $("play").setAttribute("aria-label", on ? "Pause" : "Play");
    document.body.classList.toggle("is-playing", on);
    keepAwake(on);
    if ("mediaSession" in navigator) {
      navigator.mediaSession.playbackState = on ? "playing" : player && player.state === "paused" ? "paused" : "none";
    }
  }

  // The screen stays on while the tape plays: a phone that sleeps stops the sound.
  async function keepAwake(on) {
    if (!("wakeLock" in navigator)) return;
    try {
      if (on && !wakeLock) {
        wakeLock = await navigator.wakeLock.request("screen");
        wakeLock.addEventListener("release", () => { wakeLock = null; });
      } else if (!on && wakeLock) {
        await wakeLock.release();
        wakeLock = null;
      }
    } catch (error) {
      wakeLock = null;  // refused (battery saver, a hidden page): the sound plays on regardless
    }
  }

  function setMediaMetadata() {
    if (!("mediaSession" in navigator) || typeof MediaMetadata === "undefined") return;
    navigator.mediaSession.metadata = new MediaMetadata({ title: tape.title || tapeName, artist: "Cassabel tape deck", album: tape.origin || "" });
  }

  function setupMediaSession() {
    if (!("mediaSession" in navigator)) return;
    const handlers = {
      play: () => { if (player.state !== "playing") playPause(); },
      pause: () => { if (player.state === "playing") playPause(); },
      stop: () => stop(),
      previoustrack: () => {
        if (!tape || !tape.files.length) return;
        // Back to the start of the file playing, or to the one before when that has just begun.
        const current = fileAt(position);
        const begun = current >= 0 && position - tape.files[current].start_sample > 2 * rate;
        playFile(Math.max(0, begun ? current : current - 1));
      },
      nexttrack: () => { if (tape && fileAt(position) + 1 < tape.files.length) playFile(fileAt(position) + 1); },
      seekto: details => { if (tape) play(Math.floor(details.seekTime * rate)); },
    };
    for (const [action, handler] of Object.entries(handlers)) {
      try { navigator.mediaSession.setActionHandler(action, handler); } catch (e) { /* not offered here */ }
    }
  }

  function updatePositionState() {
    if (!tape || !("mediaSession" in navigator) || !navigator.mediaSession.setPositionState) return;
    try {
      navigator.mediaSession.setPositionState({ duration: tape.totalSamples / rate, position: Math.min(position, tape.totalSamples) / rate, playbackRate: 1 });
    } catch (e) { /* a duration of 0 */ }
  }

  // --- the WAV -------------------------------------------------------------------------------
  // Renders the tape (or one file, as `cassabel play --only` plays it) into a WAV file, in
  // slices between which the page stays responsive, and offers it as a download.
  async function download(fileIndex) {
    if (!tape || busy) return;
    stop();
    busy = true;
    const file = fileIndex === undefined ? null : tape.files[fileIndex];
    const start = file ? file.start_sample : 0;
    const total = file ? file.samples : tape.totalSamples;
    const state = $("download-state");
    // A WAV file's sizes are 32 bits: about 13.5 hours of this sound at most.
    if (total * 2 + 36 > 0xffffffff) {
      busy = false;
      showMessage(`${tapeName} plays too long for a WAV file (${clock(total, false)}); download one file of it instead.`);
      return;
    }
    try {
      if (!engine.start(start)) throw new Error("the tape cannot be opened");
      const parts = [];
      let done = 0;
      while (done < total) {
        const block = engine.render(Math.min(total - done, 1 << 20));
        if (block.length === 0) break;
        parts.push(CassabelEngine.sampleBytes(block));
        done += block.length;
        state.textContent = `rendering ${Math.floor((100 * done) / Math.max(1, total))}%`;
        await new Promise(resolve => setTimeout(resolve, 0));
      }
      engine.stop();
      const blob = new Blob([CassabelEngine.wavHeader(done), ...parts], { type: "audio/wav" });
      const link = document.createElement("a");
      link.href = URL.createObjectURL(blob);
      const base = tapeName.replace(/\.(uef|gz|uefz|csw)$/gi, "").replace(/\.uef$/i, "");
      link.download = file ? `${base}-${file.number}-${file.name.replace(/[^\w.-]+/g, "_") || "file"}.wav` : `${base}.wav`;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
      state.textContent = `${link.download}: ${clock(done, true)}`;
    } catch (error) {
      state.textContent = "";
      showMessage(`The WAV cannot be made: ${error.message}`);
    } finally {
      busy = false;
    }
  }

  // --- wiring --------------------------------------------------------------------------------
  function setup() {
    showSettings(loadSettings());
    $("file-input").addEventListener("change", event => {
      const file = event.target.files[0];
      if (file) openFile(file);
      event.target.value = "";
    });
    document.addEventListener("dragover", event => { event.preventDefault(); document.body.classList.add("dropping"); });
    document.addEventListener("dragleave", () => document.body.classList.remove("dropping"));
    document.addEventListener("drop", event => {
      event.preventDefault();
      document.body.classList.remove("dropping");
      const file = event.dataTransfer.files[0];
      if (file) openFile(file);
    });
    $("play").addEventListener("click", playPause);
    $("stop").addEventListener("click", stop);
    $("download").addEventListener("click", () => download());
    const timeline = $("timeline");
    timeline.addEventListener("click", event => {
      if (!tape) return;
      const box = timeline.getBoundingClientRect();
      const fraction = Math.min(1, Math.max(0, (event.clientX - box.left) / box.width));
      play(Math.floor(fraction * tape.totalSamples));
    });
    timeline.addEventListener("keydown", event => {
      if (!tape) return;
      const step = event.key === "ArrowRight" ? 5 * rate : event.key === "ArrowLeft" ? -5 * rate : 0;
      if (step) { event.preventDefault(); play(Math.min(tape.totalSamples, Math.max(0, position + step))); }
    });
    for (const id of Object.values(controls)) {
      $(id).addEventListener("change", () => {
        const settings = readSettings();
        saveSettings(settings);
        if (!tapeBytes) return;
        const aidsChanged = ["set-stretch", "set-min", "set-parity", "set-strict"].includes(id);
        if (aidsChanged || !tape) { reloadTape(); return; }
        engine.setFilter(Number(settings.gain), settings.invert ? 1 : 0, settings.wave === "square" ? 1 : 0);
        // What the worklet holds was rendered before the change: the play goes on from the
        // sample being heard, rendered anew.
        if (player.state === "playing") play(position);
      });
    }
    // Space plays and pauses, unless a control has the keyboard.
    document.addEventListener("keydown", event => {
      if (event.key !== " " || event.target.closest("button, input, select, summary, a, #timeline")) return;
      event.preventDefault();
      playPause();
    });
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible" && player.state === "playing") keepAwake(true);
    });
    setupMediaSession();
  }

  async function start() {
    setup();
    try {
      engine = await CassabelEngine.create(createCassabelEngine);
    } catch (error) {
      showMessage(`The tape engine cannot start in this browser: ${error.message}`);
      return;
    }
    player = new TapePlayer(engine, {
      onPosition(sample, level) { showPosition(sample, level); updatePositionState(); },
      onEnd(sample) { showPosition(Math.min(sample, tape.totalSamples)); playing(false); },
      onHalt(sample) { showPosition(sample); playing(false); navigator.mediaSession && (navigator.mediaSession.playbackState = "paused"); },
    });
    // The tests reach the page's parts through this.
    window.cassabel = { engine, player, get tape() { return tape; }, get position() { return position; }, openBytes, play, playFile, download };
    const url = new URLSearchParams(location.search).get("tape");
    if (url) await openUrl(url);
    document.body.dataset.ready = "true";
  }

  start();
})();
