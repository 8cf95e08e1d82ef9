// ---- shared by the dashboard and its records reader (data_reader.js, the worker): the records ----
// Needs num and str (pages.js, or the reader's own).
const DAY_MS = 86400000;
// The local calendar day of a time in milliseconds, as days since the epoch: the day of this computer's time
// zone, with its daylight-saving changes, as the server counts "today". The records come in time order, so
// the bounds of the last day asked for answer almost every call without a date.
let knownDay = NaN, knownFrom = 0, knownTo = -1;
function dayIndex(ms) {
  if (ms >= knownFrom && ms < knownTo) return knownDay;
  const day = Math.floor((ms - new Date(ms).getTimezoneOffset() * 60000) / DAY_MS);
  if (!Number.isFinite(day)) return day;
  knownDay = day; knownFrom = dayStart(day); knownTo = dayStart(day + 1);
  if (!(ms >= knownFrom && ms < knownTo)) { knownFrom = 0; knownTo = -1; }
  return day;
}
// The first instant of local day `day` (days since the epoch): its midnight, or where the clocks skip
// midnight, the moment they jump to.
function dayStart(day) {
  const civil = new Date(day * DAY_MS), local = new Date(0);
  local.setFullYear(civil.getUTCFullYear(), civil.getUTCMonth(), civil.getUTCDate());
  local.setHours(0, 0, 0, 0);
  return local.getTime();
}
// The local day `day` as a date whose UTC fields are its year, month and day.
function dayDate(day) { return new Date(day * DAY_MS); }

// ---- the records, kept compactly ----
// Every record of /api/data with the changes pushed since applied, ascending by time, is kept as columns:
// the agent id, the time, the three token counts, and the model, session and project as indexes into tables
// that hold each distinct text once. A year of a million records takes some 33 MB so, where as many objects
// took several hundred.
const decoder = new TextDecoder();

// The distinct texts of one field. Texts read from /api/data are looked up by their bytes, so that the
// millions of texts of a year's body are not each decoded into a string of their own.
class TextTable {
  constructor() {
    this.list = [];            // index → text
    this.byText = new Map();   // text → index
    this.slots = new Int32Array(256).fill(-1);   // open addressing on the bytes' hash: a key, or -1
    this.keyHash = []; this.keyAt = []; this.keyLength = []; this.keyIndex = [];
    this.pool = new Uint8Array(1024); this.poolUsed = 0;
    this.lastKey = -1;
  }
  // A table of the texts `list` (index → text), to be looked up by text.
  static fromList(list) {
    const table = new TextTable();
    table.list = list;
    for (let id = 0; id < list.length; id++) table.byText.set(list[id], id);
    return table;
  }
  idOfText(text) {
    let id = this.byText.get(text);
    if (id === undefined) { id = this.list.length; this.list.push(text); this.byText.set(text, id); }
    return id;
  }
  // The index of the text whose UTF-8 bytes (without escapes) are bytes[from, to).
  idOfBytes(bytes, from, to) { return this.idOfHashed(bytes, from, to, bytesHash(bytes, from, to)); }
  // The same, with the bytes' hash (bytesHash) taken already.
  idOfHashed(bytes, from, to, h) {
    // Records in a row often share their texts: the last one is tried first.
    const last = this.lastKey;
    if (last >= 0 && this.keyHash[last] === h && this.sameBytes(last, bytes, from, to)) return this.keyIndex[last];
    const mask = this.slots.length - 1;
    let s = h & mask;
    for (let key = this.slots[s]; key >= 0; s = (s + 1) & mask, key = this.slots[s])
      if (this.keyHash[key] === h && this.sameBytes(key, bytes, from, to)) { this.lastKey = key; return this.keyIndex[key]; }
    const id = this.idOfText(decoder.decode(bytes.subarray(from, to)));
    this.lastKey = this.addKey(h, bytes, from, to, id, s);
    return id;
  }
  sameBytes(key, bytes, from, to) {
    const length = to - from;
    if (this.keyLength[key] !== length) return false;
    const at = this.keyAt[key], pool = this.pool;
    for (let k = 0; k < length; k++) if (pool[at + k] !== bytes[from + k]) return false;
    return true;
  }
  addKey(h, bytes, from, to, id, slot) {
    const length = to - from;
    if (this.poolUsed + length > this.pool.length) {
      const grown = new Uint8Array(Math.max(this.pool.length * 2, this.poolUsed + length));
      grown.set(this.pool.subarray(0, this.poolUsed));
      this.pool = grown;
    }
    this.pool.set(bytes.subarray(from, to), this.poolUsed);
    const key = this.keyHash.length;
    this.keyHash.push(h); this.keyAt.push(this.poolUsed); this.keyLength.push(length); this.keyIndex.push(id);
    this.poolUsed += length;
    this.slots[slot] = key;
    if (2 * this.keyHash.length > this.slots.length) this.rehash();
    return key;
  }
  rehash() {
    const slots = new Int32Array(this.slots.length * 2).fill(-1), mask = slots.length - 1;
    for (let key = 0; key < this.keyHash.length; key++) {
      let s = this.keyHash[key] & mask;
      while (slots[s] >= 0) s = (s + 1) & mask;
      slots[s] = key;
    }
    this.slots = slots;
  }
}

// FNV-1a of bytes[from, to).
function bytesHash(bytes, from, to) {
  let h = 0x811c9dc5;
  for (let k = from; k < to; k++) h = Math.imul(h ^ bytes[k], 16777619);
  return h;
}

const FIELD_SUMS = 4;   // per agent or model of a day: records, input, output, cached

// The records and their sums per local calendar day, per agent and per model, which every range is
// added up from: a change of the records changes its day's sums, and no range sums its records again.
const COLUMNS = ['a', 't', 'i', 'o', 'c', 'm', 's', 'p'];
class RecordStore {
  // The store that storeMessage made the message of.
  static fromMessage(message) {
    const store = new RecordStore(0);
    for (const name of COLUMNS) store[name] = message.columns[name];
    store.n = message.n; store.capacity = message.columns.a.length; store.wide = message.columns.i instanceof Float64Array;
    store.models = TextTable.fromList(message.models);
    store.sessions = TextTable.fromList(message.sessions);
    store.projects = TextTable.fromList(message.projects);
    store.days = message.days;
    return store;
  }
  constructor(capacity) {
    this.n = 0;
    this.models = new TextTable(); this.sessions = new TextTable(); this.projects = new TextTable();
    this.days = new Map();     // day index → { agents: Map(agent → sums), models: Map(model index → sums) }
    this.lastDay = NaN; this.lastSums = null;
    this.wide = false;
    this.allocate(Math.max(1024, capacity | 0));
  }
  // The token counts take 32 bits each until one of them does not fit (`wide`), and then 64.
  allocate(capacity) {
    const n = this.n, old = this, Counts = this.wide ? Float64Array : Uint32Array;
    const column = (Type, from) => { const c = new Type(capacity); if (from) c.set(from.subarray(0, n)); return c; };
    this.a = column(Uint8Array, old.a); this.t = column(Float64Array, old.t);
    this.i = column(Counts, old.i); this.o = column(Counts, old.o); this.c = column(Counts, old.c);
    this.m = column(Uint32Array, old.m); this.s = column(Uint32Array, old.s); this.p = column(Uint32Array, old.p);
    this.capacity = capacity;
  }
  // Makes room for the record (a, t, i, o, c, …) at the end.
  makeRoom(i, o, c) {
    if (!this.wide && ((i >>> 0) !== i || (o >>> 0) !== o || (c >>> 0) !== c)) {
      this.wide = true;
      this.allocate(this.capacity);
    }
    if (this.n === this.capacity) this.allocate(Math.ceil(this.capacity * 1.5));
  }
  // Gives back the room beyond what the records, `room` more and some growth need, or makes room for them.
  trim(room = 0) {
    const wanted = this.n + room + 4096;
    if (this.capacity < this.n + room || this.capacity > wanted * 1.25) this.allocate(wanted);
  }
  // Appends a record that is not older than the last one.
  push(a, t, i, o, c, m, s, p) {
    this.makeRoom(i, o, c);
    const k = this.n++;
    this.a[k] = a; this.t[k] = t; this.i[k] = i; this.o[k] = o; this.c[k] = c; this.m[k] = m; this.s[k] = s; this.p[k] = p;
    this.fold(k, 1);
  }
  // Puts a record in at index k, moving the later ones up.
  insertAt(k, a, t, i, o, c, m, s, p) {
    this.makeRoom(i, o, c);
    for (const column of [this.a, this.t, this.i, this.o, this.c, this.m, this.s, this.p]) column.copyWithin(k + 1, k, this.n);
    this.n++;
    this.a[k] = a; this.t[k] = t; this.i[k] = i; this.o[k] = o; this.c[k] = c; this.m[k] = m; this.s[k] = s; this.p[k] = p;
    this.fold(k, 1);
  }
  // Takes out the records at [from, to).
  removeRange(from, to) {
    if (to <= from) return;
    for (let k = from; k < to; k++) this.fold(k, -1);
    for (const column of [this.a, this.t, this.i, this.o, this.c, this.m, this.s, this.p]) column.copyWithin(from, to, this.n);
    this.n -= to - from;
  }
  // Adds (sign 1) or takes away (sign -1) record k in its day's sums.
  fold(k, sign) {
    const day = dayIndex(this.t[k]);
    let sums = day === this.lastDay ? this.lastSums : this.days.get(day);
    if (!sums) { sums = { agents: new Map(), models: new Map() }; this.days.set(day, sums); }
    this.lastDay = day; this.lastSums = sums;
    const i = this.i[k], o = this.o[k], c = this.c[k];
    addSums(sums.agents, this.a[k], sign, i, o, c);
    addSums(sums.models, this.m[k], sign, i, o, c);
    if (sign < 0 && !sums.agents.size) { this.days.delete(day); this.lastDay = NaN; }
  }
  // The first index whose record is at `t` or later.
  firstAt(t) {
    let lo = 0, hi = this.n;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (this.t[mid] < t) lo = mid + 1; else hi = mid; }
    return lo;
  }
  // The index of a record equal to `r` (a record as the stream sends it), or -1.
  find(r) {
    const m = this.models.byText.get(str(r.m)), s = this.sessions.byText.get(str(r.s)), p = this.projects.byText.get(str(r.p));
    if (m === undefined || s === undefined || p === undefined) return -1;
    const i = num(r.i), o = num(r.o), c = num(r.c);
    for (let k = this.firstAt(r.t); k < this.n && this.t[k] === r.t; k++)
      if (this.a[k] === r.a && this.i[k] === i && this.o[k] === o && this.c[k] === c && this.m[k] === m &&
          this.s[k] === s && this.p[k] === p) return k;
    return -1;
  }
  // Inserts a pushed record in time order. The store never holds one record twice, so a record that is
  // already here (sent both in /api/data and on the stream around the moment the list was fetched) is skipped.
  insert(r) {
    if (this.find(r) >= 0) return false;
    let k = this.firstAt(r.t);
    while (k < this.n && this.t[k] === r.t) k++;
    this.insertAt(k, r.a, r.t, num(r.i), num(r.o), num(r.c), this.models.idOfText(str(r.m)),
                  this.sessions.idOfText(str(r.s)), this.projects.idOfText(str(r.p)));
    return true;
  }
  // Removes one record equal to `r`; false when there is none.
  remove(r) {
    const k = this.find(r);
    if (k < 0) return false;
    this.removeRange(k, k + 1);
    return true;
  }
  dropBefore(t) { this.removeRange(0, this.firstAt(t)); }
  // Record k as the stream sends one.
  record(k) {
    return { a: this.a[k], m: this.models.list[this.m[k]], t: this.t[k], i: this.i[k], o: this.o[k], c: this.c[k],
             s: this.sessions.list[this.s[k]], p: this.projects.list[this.p[k]] };
  }
  // Puts the records of `later` after these, which all come before `bound`. `later` holds the records from
  // `bound` on, and perhaps some older ones that pushed changes put in after these were asked for: each of
  // those is put in among these unless an equal one is here already. Its texts join this store's tables.
  // Gives how many of those were here already.
  joinLater(later, bound) {
    if (this.n && this.t[this.n - 1] >= bound) throw new Error('records out of order');
    const ids = (own, theirs) => Uint32Array.from(theirs.list, text => own.idOfText(text));
    const m = ids(this.models, later.models), s = ids(this.sessions, later.sessions), p = ids(this.projects, later.projects);
    const from = later.firstAt(bound), count = later.n - from, at = this.n;
    if (later.wide && !this.wide) { this.wide = true; this.allocate(this.capacity); }
    if (at + count > this.capacity) this.allocate(at + count + 4096);
    for (const name of ['a', 't', 'i', 'o', 'c']) this[name].set(later[name].subarray(from, later.n), at);
    for (let k = 0; k < count; k++) {
      this.m[at + k] = m[later.m[from + k]]; this.s[at + k] = s[later.s[from + k]]; this.p[at + k] = p[later.p[from + k]];
    }
    this.n += count;
    // The day sums of `later` are added to these, with its older records taken out of them first: this
    // costs its number of days, where summing its records again would cost their number.
    for (let k = 0; k < from; k++) later.fold(k, -1);
    for (const [day, sums] of later.days) {
      let own = this.days.get(day);
      if (!own) { own = { agents: new Map(), models: new Map() }; this.days.set(day, own); }
      for (const [agent, figures] of sums.agents) addAllSums(own.agents, agent, figures);
      for (const [model, figures] of sums.models) addAllSums(own.models, m[model], figures);
    }
    let held = 0;
    for (let k = 0; k < from; k++) if (!this.insert(later.record(k))) held++;
    return held;
  }
}
function addSums(map, key, sign, i, o, c) {
  let sums = map.get(key);
  // A plain array: the sums of a year are thousands of them, which a typed array each would make dear to
  // keep and to send from the reader to the page.
  if (!sums) { sums = [0, 0, 0, 0]; map.set(key, sums); }
  sums[0] += sign; sums[1] += sign * i; sums[2] += sign * o; sums[3] += sign * c;
  if (sums[0] === 0) map.delete(key);
}
function addAllSums(map, key, figures) {
  const sums = map.get(key);
  if (!sums) { map.set(key, figures.slice()); return; }
  for (let k = 0; k < FIELD_SUMS; k++) sums[k] += figures[k];
}
function validRecord(r) {
  return r && typeof r === 'object' && Number.isInteger(r.a) && r.a >= 0 && r.a <= 255 && typeof r.t === 'number';
}

// ---- reading /api/data as it arrives ----
// The body is read piece by piece into a new store: the envelope's first members (the time and the names)
// are parsed as JSON once the records array begins, and then each record straight from its bytes, with no
// text and no object made of it.
const BRIDGE_BYTES = 4096;
const HEAD = 0, RECORDS = 1, AFTER = 2;
const B_QUOTE = 0x22, B_COMMA = 0x2c, B_COLON = 0x3a, B_OPEN = 0x7b, B_CLOSE = 0x7d, B_LIST = 0x5b, B_END = 0x5d;
const B_SLASH = 0x5c, B_MINUS = 0x2d;
function isSpace(b) { return b === 0x20 || b === 0x0a || b === 0x0d || b === 0x09; }
function concatBytes(x, y) {
  if (!x || !x.length) return y;
  const both = new Uint8Array(x.length + y.length);
  both.set(x); both.set(y, x.length);
  return both;
}
function notJson() { return new Error('not JSON'); }

// A record as the server writes it, {"a":…,"m":"…","t":…,"i":…,"o":…,"c":…,"s":"…","p":"…"} with plain
// integers and texts without escapes, is read in one go; any other form goes through DataReader.record.
const PLAIN_PARTS = ['{"a":', ',"m":"', '","t":', ',"i":', ',"o":', ',"c":', ',"s":"', '","p":"', '"}']
  .map(part => new TextEncoder().encode(part));
const CUT = -1, OTHER_FORM = -2;
let plainEnd = 0;   // where the last plainInt or plainText stopped
function partAt(buf, k, part) {
  if (k + part.length > buf.length) return CUT;
  for (let j = 0; j < part.length; j++) if (buf[k + j] !== part[j]) return OTHER_FORM;
  return k + part.length;
}
function plainInt(buf, k) {
  const n = buf.length;
  let v = 0, end = k;
  for (; end < n; end++) {
    const digit = buf[end] - 0x30;
    if (digit < 0 || digit > 9) break;
    v = v * 10 + digit;
  }
  if (end >= n) return CUT;
  if (end === k || end - k > 15) return OTHER_FORM;
  plainEnd = end;
  return v;
}
// Finds the end of a text without escapes, taking its bytesHash (plainHash) on the way.
let plainHash = 0;
function plainText(buf, k) {
  const n = buf.length;
  let end = k, h = 0x811c9dc5;
  for (; end < n; end++) {
    const b = buf[end];
    if (b === B_QUOTE) break;
    if (b === B_SLASH) return OTHER_FORM;
    h = Math.imul(h ^ b, 16777619);
  }
  if (end >= n) return CUT;
  plainEnd = end;
  plainHash = h;
  return 0;
}
// The offset after the plain record at `pos` (put into `store`), CUT when it is not all here yet, or
// OTHER_FORM. Nothing is kept of a record that is cut or of another form.
function plainRecord(buf, pos, store) {
  let k = partAt(buf, pos, PLAIN_PARTS[0]);
  if (k < 0) return k;
  const a = plainInt(buf, k);
  if (a < 0) return a;
  if (a > 255) return OTHER_FORM;
  if ((k = partAt(buf, plainEnd, PLAIN_PARTS[1])) < 0) return k;
  const m = k;
  if ((k = plainText(buf, k)) < 0) return k;
  const mEnd = plainEnd, mHash = plainHash;
  if ((k = partAt(buf, mEnd, PLAIN_PARTS[2])) < 0) return k;
  const t = plainInt(buf, k);
  if (t < 0) return t;
  if ((k = partAt(buf, plainEnd, PLAIN_PARTS[3])) < 0) return k;
  const i = plainInt(buf, k);
  if (i < 0) return i;
  if ((k = partAt(buf, plainEnd, PLAIN_PARTS[4])) < 0) return k;
  const o = plainInt(buf, k);
  if (o < 0) return o;
  if ((k = partAt(buf, plainEnd, PLAIN_PARTS[5])) < 0) return k;
  const c = plainInt(buf, k);
  if (c < 0) return c;
  if ((k = partAt(buf, plainEnd, PLAIN_PARTS[6])) < 0) return k;
  const s = k;
  if ((k = plainText(buf, k)) < 0) return k;
  const sEnd = plainEnd, sHash = plainHash;
  if ((k = partAt(buf, sEnd, PLAIN_PARTS[7])) < 0) return k;
  const p = k;
  if ((k = plainText(buf, k)) < 0) return k;
  const pEnd = plainEnd, pHash = plainHash;
  if ((k = partAt(buf, pEnd, PLAIN_PARTS[8])) < 0) return k;
  store.push(a, t, i, o, c, store.models.idOfHashed(buf, m, mEnd, mHash), store.sessions.idOfHashed(buf, s, sEnd, sHash),
             store.projects.idOfHashed(buf, p, pEnd, pHash));
  return k;
}

class DataReader {
  // `room`: the records that are to join the store afterwards, which it keeps room for.
  constructor(expectedBytes, room = 0) {
    // A record of a year's body takes about a hundred bytes.
    this.store = new RecordStore(expectedBytes / 100 + room);
    this.room = room;
    this.phase = HEAD;
    this.buf = new Uint8Array(0); this.pos = 0;
    this.pending = null; this.bridgeFrom = 0; this.bridgeTaken = 0;   // the piece after a bridge, see push
    this.head = null;
    // The members of the record being read: numbers (or null when not a number) and text indexes (or -1).
    this.va = null; this.vt = null; this.vi = 0; this.vo = 0; this.vc = 0; this.vm = -1; this.vs = -1; this.vp = -1;
  }
  // Takes the next bytes of the body. A record cut by the end of the last piece is finished over a short
  // bridge, its start and the new piece's first bytes, so that a piece of megabytes is never copied whole.
  push(chunk) {
    const rest = this.buf.length - this.pos;
    if (rest <= 0) this.buf = chunk;
    else if (this.phase !== RECORDS || rest + BRIDGE_BYTES >= chunk.length) this.buf = concatBytes(this.buf.subarray(this.pos), chunk);
    else {
      const taken = Math.min(chunk.length, Math.max(BRIDGE_BYTES, 2 * rest));
      this.buf = concatBytes(this.buf.subarray(this.pos), chunk.subarray(0, taken));
      this.pending = chunk; this.bridgeFrom = rest; this.bridgeTaken = taken;
    }
    this.pos = 0;
  }
  // Lets go of the pieces pushed, once all of them are read (work gave true), so that their buffers may be
  // filled again: the bytes not read yet, the start of a record cut at the end, are copied.
  release() {
    this.buf = this.buf.slice(this.pos);
    this.pos = 0;
  }
  // Reads what it can of the bytes pushed; false when the slice ended first.
  work(deadline) {
    for (;;) {
      if (!this.scan(deadline)) return false;
      const pending = this.pending;
      if (!pending) return true;
      this.pending = null;
      if (this.pos >= this.bridgeFrom) {
        // Past the bridge's start: the rest is read in the piece itself.
        this.pos = Math.min(pending.length, this.pos - this.bridgeFrom);
        this.buf = pending;
      } else {
        // A record longer than the bridge: it and the rest of the piece are joined after all.
        this.buf = concatBytes(this.buf.subarray(this.pos), pending.subarray(this.bridgeTaken));
        this.pos = 0;
      }
    }
  }
  scan(deadline) {
    if (this.phase === HEAD && !this.readHead()) return true;
    if (this.phase !== RECORDS) { this.pos = this.buf.length; return true; }
    const buf = this.buf, n = buf.length;
    let pos = this.pos, count = 0;
    for (;;) {
      while (pos < n && (isSpace(buf[pos]) || buf[pos] === B_COMMA)) pos++;
      if (pos >= n) break;
      if (buf[pos] === B_END) { this.phase = AFTER; pos = n; break; }
      if (buf[pos] !== B_OPEN) throw notJson();
      let end = plainRecord(buf, pos, this.store);
      if (end === OTHER_FORM) end = this.record(buf, pos);
      if (end < 0) break;
      pos = end;
      if ((++count & 255) === 0 && performance.now() >= deadline) { this.pos = pos; return false; }
    }
    this.pos = pos;
    return true;
  }
  // The envelope up to its records array: kept until the array's "[" arrives, then parsed with the array
  // left out. Until then nothing of the buffer counts as read.
  readHead() {
    const buf = this.buf;
    const at = recordsArrayStart(buf);
    if (at < 0) return false;
    const head = JSON.parse(decoder.decode(buf.subarray(0, at - 1)) + 'null}');
    if (!head || typeof head !== 'object') throw notJson();
    this.head = head;
    this.phase = RECORDS;
    this.pos = at;
    return true;
  }
  // Reads the record object that begins at `pos`; the offset after it, or -1 when it is not all here yet.
  record(buf, pos) {
    const n = buf.length;
    this.va = null; this.vt = null; this.vi = 0; this.vo = 0; this.vc = 0; this.vm = -1; this.vs = -1; this.vp = -1;
    let k = pos + 1;
    for (;;) {
      while (k < n && isSpace(buf[k])) k++;
      if (k >= n) return -1;
      if (buf[k] === B_CLOSE) { k++; break; }
      if (buf[k] !== B_QUOTE) throw notJson();
      // The key: one letter for the members that count; any other key's value is stepped over.
      let keyEnd = k + 1;
      while (keyEnd < n && buf[keyEnd] !== B_QUOTE) keyEnd += buf[keyEnd] === B_SLASH ? 2 : 1;
      if (keyEnd >= n) return -1;
      const key = keyEnd === k + 2 ? buf[k + 1] : 0;
      k = keyEnd + 1;
      while (k < n && isSpace(buf[k])) k++;
      if (k >= n) return -1;
      if (buf[k] !== B_COLON) throw notJson();
      k++;
      while (k < n && isSpace(buf[k])) k++;
      if (k >= n) return -1;
      k = this.value(buf, k, key);
      if (k < 0) return -1;
      while (k < n && isSpace(buf[k])) k++;
      if (k >= n) return -1;
      if (buf[k] === B_COMMA) k++;
      else if (buf[k] !== B_CLOSE) throw notJson();
    }
    if (this.va !== null && Number.isInteger(this.va) && this.va >= 0 && this.va <= 255 && this.vt !== null) {
      const store = this.store;
      store.push(this.va, this.vt, this.vi, this.vo, this.vc, this.vm >= 0 ? this.vm : store.models.idOfText(''),
                 this.vs >= 0 ? this.vs : store.sessions.idOfText(''), this.vp >= 0 ? this.vp : store.projects.idOfText(''));
    }
    return k;
  }
  // Reads one value for the member `key` (a letter's code, 0 for any other); the offset after it, or -1.
  value(buf, k, key) {
    const n = buf.length, b = buf[k];
    if (b === B_QUOTE) {
      let end = k + 1, escaped = false;
      while (end < n && buf[end] !== B_QUOTE) {
        if (buf[end] === B_SLASH) { escaped = true; end++; }
        end++;
      }
      if (end >= n) return -1;
      const table = key === 0x6d ? this.store.models : key === 0x73 ? this.store.sessions : key === 0x70 ? this.store.projects : null;
      const id = !table ? -1 : escaped ? table.idOfText(JSON.parse(decoder.decode(buf.subarray(k, end + 1))))
                                       : table.idOfBytes(buf, k + 1, end);
      this.setValue(key, null, id);
      return end + 1;
    }
    if (b === B_MINUS || (b >= 0x30 && b <= 0x39)) {
      let end = b === B_MINUS ? k + 1 : k, v = 0, digits = 0;
      for (; end < n && buf[end] >= 0x30 && buf[end] <= 0x39; end++, digits++) v = v * 10 + (buf[end] - 0x30);
      let plain = digits > 0 && digits <= 15;
      while (end < n && (buf[end] === 0x2e || buf[end] === 0x65 || buf[end] === 0x45 || buf[end] === 0x2b ||
                         buf[end] === B_MINUS || (buf[end] >= 0x30 && buf[end] <= 0x39))) { end++; plain = false; }
      if (end >= n) return -1;
      let number = b === B_MINUS ? -v : v;
      if (!plain) {
        number = Number(String.fromCharCode.apply(null, buf.subarray(k, end)));
        if (isNaN(number)) throw notJson();
      }
      this.setValue(key, number, -1);
      return end;
    }
    // true, false, null, or an array or object: not a figure this page reads.
    const end = skipValue(buf, k);
    if (end >= 0) this.setValue(key, null, -1);
    return end;
  }
  setValue(key, number, id) {
    switch (key) {
      case 0x61: this.va = number; break;
      case 0x74: this.vt = number; break;
      case 0x69: this.vi = number === null ? 0 : number; break;
      case 0x6f: this.vo = number === null ? 0 : number; break;
      case 0x63: this.vc = number === null ? 0 : number; break;
      case 0x6d: this.vm = id; break;
      case 0x73: this.vs = id; break;
      case 0x70: this.vp = id; break;
    }
  }
  // The names and the store once the whole body was read; throws when it was not a whole reply.
  finish() {
    if (this.phase === HEAD) {
      // No records array where it belongs: the body is read as JSON whole, as it stands.
      const data = JSON.parse(decoder.decode(this.buf));
      if (!data || typeof data !== 'object') throw notJson();
      this.head = data;
      if (Array.isArray(data.records))
        for (const r of data.records) if (validRecord(r)) this.store.insert(r);
    } else if (this.phase !== AFTER) throw notJson();
    this.store.trim(this.room);
    return { names: Array.isArray(this.head.agents) ? this.head.agents.map(String) : [], store: this.store };
  }
}
// The offset after the "[" that opens the envelope's `records` member, or -1 while it has not arrived.
function recordsArrayStart(buf) {
  let depth = 0, key = null, lastString = null;
  for (let k = 0; k < buf.length; k++) {
    const b = buf[k];
    if (b === B_QUOTE) {
      let end = k + 1;
      while (end < buf.length && buf[end] !== B_QUOTE) end += buf[end] === B_SLASH ? 2 : 1;
      if (end >= buf.length) return -1;
      lastString = [k + 1, end];
      k = end;
    } else if (b === B_COLON) {
      if (depth === 1) key = lastString;
    } else if (b === B_OPEN || b === B_LIST) {
      if (depth === 1 && b === B_LIST && key && decoder.decode(buf.subarray(key[0], key[1])) === 'records') return k + 1;
      depth++;
    } else if (b === B_CLOSE || b === B_END) {
      depth--;
    } else if (b === B_COMMA && depth === 1) {
      key = null;
    }
  }
  return -1;
}
// The offset after the value (a literal, an array or an object) that begins at `k`, or -1 when it is cut.
function skipValue(buf, k) {
  let depth = 0;
  for (; k < buf.length; k++) {
    const b = buf[k];
    if (b === B_QUOTE) {
      k++;
      while (k < buf.length && buf[k] !== B_QUOTE) k += buf[k] === B_SLASH ? 2 : 1;
      if (k >= buf.length) return -1;
    } else if (b === B_OPEN || b === B_LIST) depth++;
    else if (b === B_CLOSE || b === B_END) {
      if (depth === 0) return k;
      if (--depth === 0) return k + 1;
    } else if (depth === 0 && (b === B_COMMA || isSpace(b))) return k;
  }
  return -1;
}

// A store as a message from the reader to the page: its columns' buffers are handed over (the list), not
// copied, its texts and day sums copied. RecordStore.fromMessage makes the store again on the other side.
function storeMessage(store) {
  const columns = {};
  for (const name of COLUMNS) columns[name] = store[name];
  return [{ n: store.n, columns, models: store.models.list, sessions: store.sessions.list, projects: store.projects.list,
            days: store.days }, COLUMNS.map(name => store[name].buffer)];
}
