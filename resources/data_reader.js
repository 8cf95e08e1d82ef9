// The dashboard's records reader, a worker: it reads the body of /api/data, which the page fetches and hands
// over piece by piece, into the dashboard's compact store, so that reading a year of records never holds up
// the page. Messages from the page, in this order:
//   { expected: the body's length in bytes, or 0,    a new body begins;
//     room: records to keep room for beside it }
//   a Uint8Array, its buffer handed over              its next bytes;
//   { end: true }                                     the body is whole.
// Answers: { ready: true } once it runs; { back: the Uint8Array } for each piece read, its buffer handed
// back for the page to fill again, so that no piece waits here for a garbage collection to be freed;
// { progress: records read so far } a few times a second; at the end { names, store } (the store as
// storeMessage makes it, its columns handed over) or { error: message }.
'use strict';
// The figures and texts of a record as the pages take them (pages.js, which needs a document).
function num(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }
function str(v) { return typeof v === 'string' ? v : ''; }

// shared: records.js

const PROGRESS_MS = 250;
let reader = null, told = 0;
onmessage = ({ data }) => {
  try {
    if (data instanceof Uint8Array) {
      if (reader) {   // else the rest of a body that failed
        reader.push(data);
        reader.work(Infinity);
        reader.release();
      }
      postMessage({ back: data }, [data.buffer]);
      if (!reader) return;
      const now = performance.now();
      if (now - told >= PROGRESS_MS) { told = now; postMessage({ progress: reader.store.n }); }
    } else if (data && typeof data.expected === 'number') {
      reader = new DataReader(data.expected, typeof data.room === 'number' ? data.room : 0);
      told = performance.now();
    } else if (data && data.end === true && reader) {
      const { names, store } = reader.finish();
      reader = null;
      const [message, handed] = storeMessage(store);
      postMessage({ names, store: message }, handed);
    }
  } catch (e) {
    reader = null;
    postMessage({ error: e instanceof SyntaxError ? 'not JSON' : e && typeof e.message === 'string' ? e.message : String(e) });
  }
};
postMessage({ ready: true });
