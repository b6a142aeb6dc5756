// The server's value rule (mcp/browser/ValueMatcher.hpp), made from the data the server hands the
// page with each binding: (rule) => carries(text, value, password), whether `text` carries the
// typed `value`. It reads both as the server does: letters and digits by full case folding (the
// rule's folds, else the lower case), percent-escapes decoded as often as they occur, character
// references as their characters, a short value only where it fills whole parts.
(rule) => {
  const breaks = new Set(Array.from(rule.breaks));
  const letterOrDigit = /^[\p{L}\p{Nd}]$/u;
  const blank = /^\p{White_Space}$/u;
  const hexValue = (byte) => {
    const c = String.fromCharCode(byte);
    return /^[0-9a-fA-F]$/.test(c) ? parseInt(c, 16) : -1;
  };
  // The text with every escape decoded, again wherever decoding makes a new one, and a "+" of the
  // text read as a blank; null when nothing changes.
  const decoded = (text) => {
    if (!/[%+]/.test(text)) return null;
    const out = [];
    let changed = false;
    for (const byte of new TextEncoder().encode(text)) {
      changed = changed || byte === 0x2b;
      out.push(byte === 0x2b ? 0x20 : byte);
      while (out.length >= 3 && out[out.length - 3] === 0x25) {
        const high = hexValue(out[out.length - 2]);
        const low = hexValue(out[out.length - 1]);
        if (high < 0 || low < 0) break;
        out.length -= 3;
        out.push(high * 16 + low);
        changed = true;
      }
    }
    return changed ? new TextDecoder().decode(new Uint8Array(out)) : null;
  };
  // A reading of the text: its key, and where its parts start and end (bounds[i]: before key[i]).
  // `references`: whether character references are read as their characters.
  const reading = (text, byLetters, references = true) => {
    let key = '';
    const bounds = [true];
    const emit = (c) => {
      if (breaks.has(c)) {
        bounds[bounds.length - 1] = true;
        return;
      }
      const folded = Object.hasOwn(rule.folds, c) ? rule.folds[c] : c.toLowerCase();
      for (const g of folded) {
        const kept = byLetters ? letterOrDigit.test(g) : !blank.test(g) && !breaks.has(g);
        if (!kept) continue;
        key += g;
        for (let i = 0; i < g.length; i++) bounds.push(false);
      }
    };
    // A character reference not yet complete: "&", "&#x4", ...
    let pending = [];
    const push = (c) => {
      if (!references) {
        emit(c);
        return;
      }
      if (!pending.length) {
        if (c === '&') {
          pending.push(c);
        } else {
          emit(c);
        }
        return;
      }
      const held = pending.length;
      const hex = held >= 3 && (pending[2] === 'x' || pending[2] === 'X');
      const digits = held >= 2 ? held - 2 - (hex ? 1 : 0) : 0;
      const digit = hex ? /^[0-9a-fA-F]$/.test(c) : /^[0-9]$/.test(c);
      if ((held === 1 && c === '#') || (held === 2 && (c === 'x' || c === 'X')) ||
          (held >= 2 && digit && digits < (hex ? 6 : 7))) {
        pending.push(c);
        return;
      }
      if (held >= 3 && c === ';' && digits > 0) {
        const code = parseInt(pending.slice(held - digits).join(''), hex ? 16 : 10);
        if (code > 0 && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff)) {
          pending = [];
          emit(String.fromCodePoint(code));
          return;
        }
      }
      const flushed = pending;
      pending = [];
      flushed.forEach(emit);
      push(c);
    };
    for (const c of String(text)) push(c);
    const flushed = pending;
    pending = [];
    flushed.forEach(emit);
    bounds[bounds.length - 1] = true;
    return {key, bounds};
  };
  const holds = (read, key, anywhere) => {
    for (let at = read.key.indexOf(key); at >= 0; at = read.key.indexOf(key, at + 1)) {
      if (anywhere || (read.bounds[at] && read.bounds[at + key.length])) return true;
    }
    return false;
  };
  // The keys of a value as typed and, when it differs, as decoded.
  const keysOf = (value, password) => {
    const keys = [];
    const from = password ? rule.passwordAnywhereFrom : rule.anywhereFrom;
    for (const form of [String(value), decoded(String(value))]) {
      if (!form) continue;
      for (const byLetters of [true, false]) {
        const {key} = reading(form, byLetters);
        if (!key) continue;
        keys.push({key, byLetters, anywhere: Array.from(key).length >= from});
        break;
      }
    }
    return keys;
  };
  return (text, value, password) => {
    const keys = keysOf(value, password);
    const forms = [String(text)];
    const once = decoded(String(text));
    if (once !== null) forms.push(once);
    for (const byLetters of [true, false]) {
      const own = keys.filter((k) => k.byLetters === byLetters);
      if (!own.length) continue;
      for (const form of forms) {
        const read = reading(form, byLetters);
        if (own.some((k) => holds(read, k.key, k.anywhere))) return true;
      }
      // A reference the page starts just before a value ("&" and a value that begins "#65;")
      // would take the value's first characters into it.
      const plain = reading(forms[forms.length - 1], byLetters, false);
      if (own.some((k) => holds(plain, k.key, k.anywhere))) return true;
    }
    return false;
  };
}
