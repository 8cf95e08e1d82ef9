// ---- shared by every page: language, theme, elements, the API, numbers ----
let lang = 'en', themePref = 'auto';
const darkQuery = window.matchMedia ? matchMedia('(prefers-color-scheme: dark)') : null;
function pickLang(pref) {
  if (pref === 'zh' || pref === 'en') return pref;
  const list = navigator.languages && navigator.languages.length ? navigator.languages : (navigator.language ? [navigator.language] : []);
  if (!list.length) return 'zh';
  return String(list[0]).toLowerCase().startsWith('zh') ? 'zh' : 'en';
}
function t(key, vars) {
  let s = (TEXT[lang] && TEXT[lang][key]) || TEXT.en[key] || key;
  if (vars) for (const [k, v] of Object.entries(vars)) s = s.split('{' + k + '}').join(String(v));
  return s;
}
function applyTexts() {
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
  document.title = t('title');
  for (const n of document.querySelectorAll('[data-t]')) n.textContent = t(n.dataset.t);
  for (const n of document.querySelectorAll('[data-tp]')) n.placeholder = t(n.dataset.tp);
}
function isDark() { return themePref === 'dark' || (themePref !== 'light' && !!darkQuery && darkQuery.matches); }
function applyTheme() { document.documentElement.dataset.theme = isDark() ? 'dark' : 'light'; }
function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  if (attrs) for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'style') e.style.cssText = v;
    else if (k === 'onclick') e.addEventListener('click', v);
    else e.setAttribute(k, v);
  }
  for (const k of kids) if (k !== null && k !== undefined) e.append(k instanceof Node ? k : String(k));
  return e;
}
function $(id) { return document.getElementById(id); }
async function api(path, options) {
  const reply = await fetch(path, Object.assign({ cache: 'no-store' }, options));
  const text = await reply.text();
  let body = null;
  try { body = JSON.parse(text); } catch (_) { /* not JSON: reported below */ }
  if (!reply.ok) {
    const why = body && typeof body.error === 'string' ? body.error : text.trim();
    throw new Error(reply.status + (why ? ' ' + why : ''));
  }
  if (body === null) throw new Error('not JSON');
  return body;
}
function post(path, body) {
  return api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body === undefined ? {} : body) });
}
function num(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }
function str(v) { return typeof v === 'string' ? v : ''; }
function fmt(v) { return Math.round(num(v)).toLocaleString('en-US'); }
function bytes(v) {
  v = num(v);
  if (v < 1024) return fmt(v) + ' B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let u = -1;
  do { v /= 1024; u++; } while (v >= 1024 && u < units.length - 1);
  return v.toFixed(v < 10 ? 1 : 0) + ' ' + units[u];
}
function pad(n) { return String(n).padStart(2, '0'); }
// Follows the server's settings: `apply` gets them once they are read and again whenever they change, so a
// change made in the app or on another page reaches this one within a second. Resolves after the first read.
function followSettings(apply) {
  let last = null;
  const read = async () => {
    try {
      const settings = await api('/api/settings');
      const text = JSON.stringify(settings);
      if (text !== last) { last = text; apply(settings); }
    } catch (_) { /* the server is away for now: asked again below */ }
  };
  const again = () => read().finally(() => setTimeout(again, 1000));
  return read().finally(() => setTimeout(again, 1000));
}
// What each box of messages or results shows is kept as the way to draw it, so that a new language draws it
// again (drawAgain).
const drawings = new Map();
function draw(box, paint) { drawings.set(box, paint); box.replaceChildren(); paint(box); }
function drawAgain() { for (const [box, paint] of drawings) { box.replaceChildren(); paint(box); } }
// A message in `box` with the class `cls`: `text` is a text, or a function that gives it in the page's language.
function note(box, cls, text) { draw(box, out => { out.className = cls; out.textContent = typeof text === 'function' ? text() : text; }); }
function emptyRow(tbody, cols) { tbody.append(el('tr', null, el('td', { colspan: String(cols), class: 'muted' }, t('no_rows')))); }
function fact(label, value) { return el('span', null, el('span', { class: 'muted' }, label + ': '), el('b', null, value)); }
