// What the page is given, turned into a tape's bytes (a UEF tape or a CSW recording) or a list
// of the tapes in a zip; and the
// limits that keep a hostile file from taking the page down: nothing over 256 MiB, whether as
// given, inflated from gzip or unpacked from a zip.
//
// Usage:
//   const input = await TapeInput.read(bytes, "games.zip");
//   input.kind === "tape": input.bytes (TapeInput.isRecording(bytes): a CSW recording);
//   "zip": input.members (names), then
//   const bytes = TapeInput.member(input, name);
// Failures throw a TapeInputError whose message is meant for people.
(function (root) {
  "use strict";

  const kLimit = 256 * 1024 * 1024;
  const kLimitText = "256 MiB";

  class TapeInputError extends Error {}

  function isZip(bytes) {
    return bytes.length >= 4 && bytes[0] === 0x50 && bytes[1] === 0x4b && bytes[2] === 0x03 && bytes[3] === 0x04;
  }
  function isGzip(bytes) {
    return bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b;
  }
  const cswMagic = "Compressed Square Wave\x1a";
  // A CSW recording starts so; the engine reads one only uncompressed.
  function isRecording(bytes) {
    if (bytes.length < cswMagic.length) return false;
    for (let i = 0; i < cswMagic.length; ++i) if (bytes[i] !== cswMagic.charCodeAt(i)) return false;
    return true;
  }
  function tapeName(name) {
    return /\.(uef|uef\.gz|uefz|csw)$/i.test(name) || /\.gz$/i.test(name);
  }

  // Inflates a gzip stream only to count its bytes, up to the limit: a tape that unpacks to
  // more is refused before the engine reads it. Damage is left to the engine, which plays what
  // comes before it and says so.
  async function checkGzipSize(bytes, name) {
    if (typeof DecompressionStream === "undefined") return;
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("gzip"));
    const reader = stream.getReader();
    let total = 0;
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        total += value.length;
        if (total > kLimit) {
          await reader.cancel();
          throw new TapeInputError(`${name} unpacks to more than ${kLimitText}: that is no tape.`);
        }
      }
    } catch (error) {
      if (error instanceof TapeInputError) throw error;
      // Damaged compressed data: the engine's own reading decides what plays.
    }
  }

  // The names of a zip's members that hold tapes, in the zip's order.
  function listZip(bytes, name) {
    const names = [];
    try {
      fflate.unzipSync(bytes, {
        filter(file) {
          if (!file.name.endsWith("/") && tapeName(file.name)) names.push(file.name);
          return false;
        },
      });
    } catch (error) {
      throw new TapeInputError(`${name} is a damaged zip archive (${error.message}).`);
    }
    if (names.length === 0) throw new TapeInputError(`${name} is a zip archive that holds no UEF tape or CSW recording.`);
    return names;
  }

  // One member of a zip, unpacked with the limit watched as it unpacks.
  function unpackMember(bytes, member) {
    let result = null;
    let failure = null;
    const unzip = new fflate.Unzip();
    unzip.register(fflate.UnzipInflate);
    unzip.onfile = file => {
      if (file.name !== member || result || failure) return;
      const parts = [];
      let total = 0;
      file.ondata = (error, chunk, final) => {
        if (failure) return;
        if (error) { failure = new TapeInputError(`${member} in the zip is damaged (${error.message}).`); return; }
        total += chunk.length;
        if (total > kLimit) {
          failure = new TapeInputError(`${member} unpacks to more than ${kLimitText}: that is no tape.`);
          file.terminate();
          return;
        }
        parts.push(chunk);
        if (final) {
          const out = new Uint8Array(total);
          let at = 0;
          for (const part of parts) { out.set(part, at); at += part.length; }
          result = out;
        }
      };
      file.start();
    };
    try {
      unzip.push(bytes, true);
    } catch (error) {
      if (!failure) failure = new TapeInputError(`${member} in the zip is damaged (${error.message}).`);
    }
    if (failure) throw failure;
    if (!result) throw new TapeInputError(`${member} is not in the zip, or is cut short.`);
    return result;
  }

  const TapeInput = {
    limit: kLimit,
    TapeInputError,
    isRecording,

    // bytes: Uint8Array of the file as given; name: its name, for the messages.
    async read(bytes, name) {
      if (bytes.length > kLimit) throw new TapeInputError(`${name} is over ${kLimitText}: that is no tape.`);
      if (bytes.length === 0) throw new TapeInputError(`${name} is empty.`);
      if (isZip(bytes)) return { kind: "zip", name, bytes, members: listZip(bytes, name) };
      if (isGzip(bytes)) await checkGzipSize(bytes, name);
      return { kind: "tape", name, bytes };
    },

    async member(zip, member) {
      const bytes = unpackMember(zip.bytes, member);
      if (isGzip(bytes)) await checkGzipSize(bytes, member);
      return bytes;
    },
  };

  root.TapeInput = TapeInput;
  if (typeof module !== "undefined" && module.exports) module.exports = TapeInput;
})(typeof globalThis !== "undefined" ? globalThis : this);
