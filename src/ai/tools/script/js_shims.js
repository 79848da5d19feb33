// The globals scripts of the in-process runtime see beside the language's own.
(function () {
  "use strict";
  const g = globalThis;
  g.window = g;
  g.self = g;
  g.global = g;

  const MARK = "\u0000ERR:";
  function host(value) {
    if (typeof value === "string" && value.startsWith(MARK)) throw new Error(value.slice(MARK.length));
    return value;
  }

  function line(args) {
    return Array.prototype.map.call(args, (a) => String(a)).join(" ");
  }
  g.console = {
    log: function () { __print(line(arguments)); },
    info: function () { __print(line(arguments)); },
    warn: function () { __print("WARN " + line(arguments)); },
    error: function () { __print("ERROR " + line(arguments)); },
    debug: function () {},
  };

  // Delays are ignored: every queued callback runs in the next drain, in order.
  g.__timers = [];
  g.setTimeout = function (callback) {
    g.__timers.push(callback);
    return g.__timers.length;
  };
  g.setImmediate = function (callback) { return g.setTimeout(callback, 0); };
  g.setInterval = function () { return 0; };
  g.clearTimeout = function () {};
  g.clearInterval = function () {};
  g.__drainTimers = function () {
    const taken = g.__timers;
    g.__timers = [];
    for (const callback of taken) {
      if (typeof callback === "function") callback();
    }
    return taken.length;
  };

  function utf8Encode(text) {
    const out = [];
    for (let i = 0; i < text.length; i++) {
      let c = text.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
        const d = text.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
          i++;
        }
      }
      if (c < 0x80) out.push(c);
      else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
      else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    }
    return new Uint8Array(out);
  }
  function utf8Decode(bytes) {
    const units = [];
    let text = "";
    for (let i = 0; i < bytes.length;) {
      const b = bytes[i];
      let c;
      if (b < 0x80) { c = b; i += 1; }
      else if (b < 0xe0) { c = ((b & 31) << 6) | (bytes[i + 1] & 63); i += 2; }
      else if (b < 0xf0) { c = ((b & 15) << 12) | ((bytes[i + 1] & 63) << 6) | (bytes[i + 2] & 63); i += 3; }
      else {
        c = ((b & 7) << 18) | ((bytes[i + 1] & 63) << 12) | ((bytes[i + 2] & 63) << 6) | (bytes[i + 3] & 63);
        i += 4;
      }
      if (c > 0xffff) {
        c -= 0x10000;
        units.push(0xd800 + (c >> 10), 0xdc00 + (c & 1023));
      } else {
        units.push(c);
      }
      if (units.length >= 8192) {
        text += String.fromCharCode.apply(null, units);
        units.length = 0;
      }
    }
    return text + String.fromCharCode.apply(null, units);
  }

  const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const VALUES = new Int16Array(128).fill(-1);
  for (let i = 0; i < ALPHABET.length; i++) VALUES[ALPHABET.charCodeAt(i)] = i;
  function base64Encode(bytes) {
    let out = "";
    let i = 0;
    for (; i + 2 < bytes.length; i += 3) {
      const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      out += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + ALPHABET[(n >> 6) & 63] + ALPHABET[n & 63];
    }
    if (i < bytes.length) {
      const n = (bytes[i] << 16) | ((i + 1 < bytes.length ? bytes[i + 1] : 0) << 8);
      out += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63];
      out += i + 1 < bytes.length ? ALPHABET[(n >> 6) & 63] + "=" : "==";
    }
    return out;
  }
  // Characters outside the alphabet, padding included, are skipped.
  function base64Decode(text) {
    const out = [];
    let bits = 0;
    let count = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      const v = c < 128 ? VALUES[c] : -1;
      if (v < 0) continue;
      bits = (bits << 6) | v;
      count += 6;
      if (count >= 8) {
        count -= 8;
        out.push((bits >> count) & 0xff);
      }
    }
    return new Uint8Array(out);
  }

  g.TextEncoder = class TextEncoder {
    get encoding() { return "utf-8"; }
    encode(input) { return utf8Encode(input === undefined ? "" : String(input)); }
  };
  g.TextDecoder = class TextDecoder {
    get encoding() { return "utf-8"; }
    decode(input) {
      if (input === undefined) return "";
      return utf8Decode(input instanceof Uint8Array ? input : new Uint8Array(input));
    }
  };
  g.btoa = (text) => base64Encode(utf8Encode(String(text)));
  g.atob = (text) => utf8Decode(base64Decode(String(text)));

  g.__describeError = function (error) {
    if (!error) return "unknown error";
    if (typeof error !== "object" && typeof error !== "function") return String(error);
    let text = "";
    if (error.name !== undefined && error.name !== null && String(error.name) !== "") text += String(error.name) + ": ";
    text += error.message === undefined ? String(error) : String(error.message);
    if (error.stack) text += "\n" + String(error.stack);
    return text;
  };

  function bytesOf(data) {
    if (data instanceof Uint8Array) return data;
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (data !== null && typeof data === "object" && data.buffer instanceof ArrayBuffer) return new Uint8Array(data.buffer);
    if (data === null || (typeof data !== "object" && typeof data !== "function")) return utf8Encode(String(data));
    throw new Error("unsupported data type for workspace.write");
  }
  g.workspace = {
    write: (path, data) => host(__write_file(String(path), base64Encode(bytesOf(data)))),
    writeBase64: (path, text) => host(__write_file(String(path), String(text))),
    read: (path) => base64Decode(host(__read_file(String(path)))),
    readText: (path) => utf8Decode(base64Decode(host(__read_file(String(path))))),
  };

  g.saveDocx = async function (path, doc) {
    const text = await g.docx.Packer.toBase64String(doc);
    return g.workspace.writeBase64(path, text);
  };
  g.savePptx = async function (path, presentation) {
    const text = await presentation.write({ outputType: "base64" });
    return g.workspace.writeBase64(path, text);
  };
})();
