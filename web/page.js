// The page itself: its state, the calls to the host (window.ro*) and the events back
// (window.roEvent), rendering, the actions of the buttons and the preview bar, and the start-up.
// Loaded last, after texts.js and sprites.js, because its start-up runs at once.
'use strict';

const LOADER_MIN_MS = 2400;
const LOADER_MAX_MS = 10000;

// ---------------------------------------------------------------- page state

let T = EN;
let state = null;
let theme = { assets: {} };
let autoPlay = false;
let busy = false;
let lastProgress = null;
let lastReady = null;
let playAfterSignIn = false;
let msgText = '';
let simKind = '';
const tipIndex = Math.floor(Math.random() * EN.tips.length);
const startedAt = Date.now();
let loaderHiding = false;
let lastStep = '';   // the progress step the message line last spoke
let msgStep = null;  // the progress step of the message being set, if any

const $ = id => document.getElementById(id);

// ---------------------------------------------------------------- small helpers

function esc(s) {
  if (s === null || s === undefined) return '';
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// Engine text is English; inside an Arabic sentence it must keep its own direction.
function iso(s) {
  s = s === null || s === undefined ? '' : String(s);
  return T.dir === 'rtl' && s !== '' ? LRI + s + PDI : s;
}

function hs(n) {
  n = Number(n) || 0;
  if (n >= 1073741824) return (n / 1073741824).toFixed(2) + ' GB';
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
  if (n >= 1024) return Math.round(n / 1024) + ' KB';
  return n + ' B';
}

function fmtDate(d) {
  if (!d) return '';
  const t = new Date(d);
  if (isNaN(t.getTime())) return '';
  try {
    return t.toLocaleDateString(T.locale === 'ar' ? 'ar-u-nu-latn' : 'en-GB',
      { year: 'numeric', month: 'short', day: 'numeric' });
  } catch (e) {
    return t.toISOString().slice(0, 10);
  }
}

function hasHost(name) { return typeof window[name] === 'function'; }

// Every host call answers through a promise; a missing function or a throw becomes a rejection.
// The host functions, their answers and the events that come back through window.roEvent are
// listed in src/app/protocol.h; a word the page compares against is spelled as it is there.
function host(name, ...args) {
  try {
    if (!hasHost(name)) return Promise.reject(new Error(name + ' is not available'));
    return Promise.resolve(window[name](...args));
  } catch (e) {
    return Promise.reject(e);
  }
}

function errText(e) {
  if (e === null || e === undefined) return '';
  if (typeof e === 'string') return e;
  return e.message || String(e);
}

function asset(name) { return (theme && theme.assets && theme.assets[name]) || ''; }

// ---------------------------------------------------------------- language

function tipText() {
  const f = T.tips[tipIndex] || T.tips[0];
  return f((state && state.name) || theme.name || 'Zorva RO');
}

function setLang(code) {
  T = LANGS[code] || EN;
  const root = document.documentElement;
  root.lang = T.locale;
  root.dir = T.dir;
  document.querySelectorAll('[data-i18n]').forEach(el => {
    const v = T[el.dataset.i18n];
    if (typeof v === 'string') el.textContent = v;
  });
  // A control that shows its own words is spoken by them too (speech control users say what they
  // see); the table's title then only explains it.
  document.querySelectorAll('[data-i18n-title]').forEach(el => {
    const v = T[el.dataset.i18nTitle];
    if (typeof v !== 'string') return;
    el.title = v;
    if (el.dataset.i18n) el.removeAttribute('aria-label'); else el.setAttribute('aria-label', v);
  });
  document.querySelectorAll('[data-i18n-label]').forEach(el => {
    const v = T[el.dataset.i18nLabel];
    if (typeof v === 'string') el.setAttribute('aria-label', v);
  });
  // The language button names the other language in that language.
  $('langbtn').lang = T === AR ? EN.locale : AR.locale;
  msgText = T.connecting;
  const tip = $('loaderTip');
  if (tip) tip.textContent = tipText();
  document.querySelectorAll('.actor:not(.scene)').forEach(el => el.remove());
  placeActors(((theme && theme.actors) || []).filter(a => !a.scene));
  setVer();
}

function toggleLang() {
  const code = T.locale === 'ar' ? 'en' : 'ar';
  setLang(code);
  if (state) {
    renderLists(state);
    setStatus(state.status);
    if (state.preview) {
      simulate(simKind || state.preview);
    } else if (lastProgress) {
      window.roEvent('progress', lastProgress);
    } else if (lastReady) {
      setMsg(readyText(lastReady), false, 'ok');
      if (!busy) appendHint();
    }
    setAccount(state.account);
  }
  if (hasHost('roSetLang')) host('roSetLang', code).catch(e => console.warn('roSetLang:', errText(e)));
}

function setVer() {
  const parts = [];
  if (theme && theme.version) parts.push('v' + theme.version);
  if (state && state.client) parts.push(T.gameVer(state.client));
  $('ver').textContent = parts.join(' · ');
}

// ---------------------------------------------------------------- theme

function applyTheme(t) {
  theme = t || { assets: {} };
  if (!theme.assets) theme.assets = {};
  const css = String(theme.css || '').replace(/theme:\/\/([A-Za-z0-9_.-]+)/g,
    (m, name) => theme.assets[name] || m);
  $('theme').textContent = css;
  document.querySelectorAll('img[data-asset]').forEach(img => {
    const url = asset(img.dataset.asset);
    if (url) img.src = url; else img.remove();
  });
  document.body.classList.toggle('frameless', !!(theme.window && theme.window.frameless));
  if (theme.mascot && asset('poring_idle.png')) {
    $('mascot').classList.add('on');
    mascot('idle');
  }
  const lp = $('loaderPoring');
  if (lp && $('loader') && asset('poring_idle.png')) playStrip(lp, asset('poring_idle.png'), 100);
  placeActors(theme.actors || []);
  setVer();
}

// ---------------------------------------------------------------- loading screen

function hideLoader() {
  const el = $('loader');
  if (!el) { unblockShell(); return; }
  if (loaderHiding) return;
  const left = LOADER_MIN_MS - (Date.now() - startedAt);
  if (left > 0) { setTimeout(hideLoader, left); return; }
  liftLoader(el);
}

// The page under the loading screen is inert until it lifts: nothing there can be reached or
// pressed by a player who cannot see it. Focus then goes where the state wants it.
function liftLoader(el) {
  loaderHiding = true;
  el.classList.add('hide');
  el.removeAttribute('aria-busy');
  unblockShell();
  setTimeout(() => el.remove(), 500);
}

function unblockShell() {
  const shell = document.querySelector('.shell');
  if (!shell.inert) return;
  shell.inert = false;
  focusHome();
}

// ---------------------------------------------------------------- focus

function usable(el) {
  return !!el && el.isConnected && !el.disabled && !el.closest('[inert]') && el.getClientRects().length > 0;
}

// Moves focus to el unless the player is busy with another control.
function focusIfIdle(el) {
  const a = document.activeElement;
  if (!a || a === document.body || a === $('msg') || a === $('play') || !usable(a)) {
    if (usable(el)) el.focus({ preventScroll: true });
  }
}

// Where focus belongs in the current state: the control the player most likely wants next, else
// the message line, which says what is going on.
function focusHome() {
  if (document.querySelector('.shell').inert) return;
  const el = ['cancelSignIn', 'play', 'retry'].map($).find(usable) || $('msg');
  el.focus({ preventScroll: true });
}

// A control that disappears or is disabled while focused drops focus onto the document, where
// a keyboard or screen reader user is lost; it goes back into the page instead.
let lastFocused = null;
function watchFocus() {
  document.addEventListener('focusin', e => { lastFocused = e.target; });
  const check = () => {
    const a = document.activeElement;
    if (a && a !== document.body && usable(a)) return;
    if (!lastFocused || usable(lastFocused)) return;
    lastFocused = null;
    focusHome();
  };
  new MutationObserver(check).observe(document.querySelector('.shell'),
    { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled', 'hidden'] });
}

// ---------------------------------------------------------------- announcements

// The message line changes with every progress tick; a screen reader hears it once per step,
// errors at once, everything else politely. A region is emptied first so that the same words
// said twice are heard twice.
let sayTimer = 0;
function announce(text, urgent) {
  const say = $('say'), alert = $('alert');
  clearTimeout(sayTimer);
  say.textContent = '';
  alert.textContent = '';
  if (!text) return;
  sayTimer = setTimeout(() => { (urgent ? alert : say).textContent = text; }, 50);
}

// ---------------------------------------------------------------- message, bar, speed

function setMsg(text, tone, kind) {
  msgText = text === null || text === undefined ? '' : String(text);
  const m = $('msg');
  const quiet = msgStep !== null && msgStep === lastStep;
  lastStep = msgStep === null ? '' : msgStep;
  if (!quiet) announce(msgText, tone === true);
  m.textContent = msgText;
  m.classList.toggle('err', tone === true);
  m.classList.toggle('warn', tone === 'warn');
  const k = kind || (tone === true ? 'err' : tone === 'warn' ? 'warn' : 'wait');
  const icon = $('msgIcon');
  const url = asset('emo_' + k + '.png');
  icon.dataset.kind = k;
  if (url) { icon.src = url; icon.hidden = false; } else { icon.removeAttribute('src'); icon.hidden = true; }
}

function setBar(fraction, isBusy, error) {
  const bar = $('bar');
  const f = Math.max(0, Math.min(1, Number(fraction) || 0));
  const p = Math.round(f * 100);
  bar.classList.toggle('busy', !!isBusy);
  bar.classList.toggle('err', !!error);
  bar.firstElementChild.style.width = (isBusy ? 100 : p) + '%';
  // A busy bar has no value to read out.
  if (isBusy) bar.removeAttribute('aria-valuenow'); else bar.setAttribute('aria-valuenow', String(p));
  $('pct').textContent = isBusy ? '' : p + '%';
  if (isBusy) setSpeed(0);
  mascot(isBusy || (f > 0 && f < 1) ? 'walk' : 'idle');
}

function setSpeed(rate) {
  rate = Number(rate) || 0;
  $('speed').textContent = rate > 0 ? iso(hs(rate) + '/s') : '';
}

function setBusy(b) {
  busy = !!b;
  $('repair').disabled = busy;
  $('play').disabled = busy || !state || (state.pending || 0) > 0;
}

// ---------------------------------------------------------------- status, account

function setStatus(st) {
  const dot = $('dot'), stat = $('stat');
  dot.className = 'dot';
  if (!st) { stat.textContent = T.statusNA; return; }
  const s = st.state || (st.online ? 'up' : 'down');
  const players = Number(st.players) || 0;
  if (s === 'up') { dot.classList.add('on'); stat.textContent = T.online(players); }
  else if (s === 'partial') { dot.classList.add('some'); stat.textContent = T.partial(players); }
  else { dot.classList.add('off'); stat.textContent = T.offline; }
}

function setAccount(account) {
  account = account && account.name !== undefined ? account : null;
  if (state) state.account = account;
  const el = $('acct');
  if (!account) { el.innerHTML = ''; return; }
  // A button that looks like a link: Enter and Space both sign out.
  el.innerHTML = esc(T.signedInAs) + ' <b>' + esc(iso(account.name)) + '</b> · <button type="button" id="signout" class="link">' +
    esc(T.signOut) + '</button>';
  $('signout').addEventListener('click', signOut);
}

function playHint() { return state && state.account ? T.clickPlay : T.clickPlayFirst; }

// ---------------------------------------------------------------- state

function render(s) {
  state = s || {};
  autoPlay = !!state.autoPlay;
  setLang(state.lang);
  hideLoader();
  $('name').textContent = state.name || '';
  document.title = state.name || '';
  setAccount(state.account);
  setStatus(state.status);
  renderLists(state);
  if (state.preview) {
    $('previewbar').hidden = false;
    simulate(state.preview);
    return;
  }
  if (state.error) { failed(iso(state.error)); return; }
  setVer();
  if (state.update) { startPatch(); return; }
  if (!state.pending) {
    lastProgress = null;
    lastReady = { installed: 0 };
    setMsg(T.upToDate, false, 'ok');
    setBar(1, false, false);
    ready();
    return;
  }
  if (state.needBase) setMsg(T.freshInstall(iso(hs(state.download)), state.pending - 1), false, 'new');
  else setMsg(T.toInstall(state.pending), false, 'new');
  startPatch();
}

function renderLists(s) {
  const ar = T.locale === 'ar';
  const item = (title, titleAr, body, bodyAr, date) => {
    const useAr = ar && !!titleAr;
    const t = useAr ? titleAr : title;
    const b = useAr ? (bodyAr || body) : body;
    const dirAttr = ar && !titleAr ? ' dir="ltr" lang="en"' : '';
    // The date is in the page's language even inside a left-to-right item.
    return '<li' + dirAttr + '><div class="head"><b>' + esc(t) + '</b><time dir="' + T.dir + '">' + esc(fmtDate(date)) +
      '</time></div>' + (b ? '<p>' + esc(b) + '</p>' : '') + '</li>';
  };
  const news = (s && s.news) || [];
  $('news').innerHTML = news.length
    ? news.map(n => item(n.title, n.title_ar, n.body, n.body_ar, n.date)).join('')
    : '<li class="empty">' + esc(T.noNews) + '</li>';
  const patches = ((s && s.patches) || []).slice().reverse();
  $('notes').innerHTML = patches.length
    ? patches.map(p => item(p.name, p.name_ar, p.notes, p.notes_ar, p.created)).join('')
    : '<li class="empty">' + esc(T.noPatches) + '</li>';
}

function failed(text) {
  setMsg(text, true);
  setBar(0, false, true);
  setSpeed(0);
  $('retry').hidden = false;
  setBusy(false);
  $('play').disabled = true;
  focusIfIdle($('retry'));
}

// ---------------------------------------------------------------- actions

async function startPatch() {
  $('retry').hidden = true;
  setBusy(true);
  setBar(0, true, false);
  let r;
  try { r = await host('roStart'); } catch (e) { r = errText(e); }
  if (r !== 'ok' && r !== 'already running') failed(iso(String(r)));
}

async function repair() {
  if (state && state.preview) { simulate('verify'); return; }
  if (!window.confirm(T.confirmRepair)) return;
  $('retry').hidden = true;
  setBusy(true);
  setBar(0, true, false);
  setMsg(T.checkingGrf, false, 'wait');
  let r;
  try { r = await host('roRepair'); } catch (e) { r = errText(e); }
  if (r !== 'ok' && r !== 'already running') failed(iso(String(r)));
}

function appendHint() {
  if (state && state.status && state.status.online === false) {
    setMsg(msgText + T.serverDown, 'warn');
  } else {
    setMsg(msgText + playHint(), false, 'ok');
    $('play').focus();
  }
}

function ready() {
  if (state) state.pending = 0;
  setBusy(false);
  if (autoPlay) {
    setMsg(T.starting, false, 'done');
    setTimeout(play, 600);
    return;
  }
  appendHint();
}

async function play() {
  $('play').disabled = true;
  setMsg(T.starting, false, 'done');
  let r;
  if (state && state.preview) r = 'ok';
  else {
    try { r = await host('roPlay'); } catch (e) { r = errText(e); }
  }
  if (r === 'ok') return;
  if (r === 'signin') { signIn(true); return; }
  if (r === 'blocked') setMsg(T.blocked, true, 'help');
  else setMsg(iso(String(r)), true, 'help');
  $('play').disabled = false;
}

async function signIn(thenPlay) {
  playAfterSignIn = !!thenPlay;
  $('play').disabled = true;
  $('cancelSignIn').hidden = false;
  focusIfIdle($('cancelSignIn'));
  setMsg(T.signingIn, false, 'wait');
  let r;
  try { r = await host('roSignIn'); } catch (e) { r = errText(e); }
  if (r !== 'ok' && r !== 'already') signInFailed(String(r));
}

function signInFailed(why) {
  playAfterSignIn = false;
  $('cancelSignIn').hidden = true;
  $('play').disabled = busy;
  if (why === 'denied' || why === 'cancelled') setMsg(T.signinDenied, 'warn', 'help');
  else if (why === 'timeout') setMsg(T.signinTimeout, true, 'help');
  else setMsg(T.signinFailed + iso(why), true, 'help');
}

async function signOut() {
  try { await host('roSignOut'); } catch (e) { console.warn('roSignOut:', errText(e)); }
  setAccount(null);
  setMsg(T.signedOut, false, 'ok');
}

function readyText(p) {
  if (p.repaired) return T.repaired(p.installed || 0);
  if (p.base) return T.freshDone(p.installed || 0);
  if ((p.installed || 0) > 0) return T.installedN(p.installed);
  return T.upToDate;
}

// ---------------------------------------------------------------- events

function progressText(p) {
  let name = '';
  if (p.kind === 'base') name = T.fullClient;
  else if (p.kind === 'launcher') name = T.launcherUpdate;
  else if (p.patch) name = T.locale === 'ar' && p.patch.name_ar ? p.patch.name_ar : iso(p.patch.name || '');
  const bytes = Number(p.bytes) || 0;
  const bytePart = bytes > 0 ? ' ' + iso('(' + hs(p.done) + ' / ' + hs(bytes) + ')') : '';
  const prefix = p.total && p.kind ? iso('[' + p.index + '/' + p.total + ']') + ' ' : '';
  let text;
  switch (p.phase) {
    case 'download': text = T.phDownload(name) + bytePart; break;
    case 'verify': text = p.kind ? T.phVerify(name) + bytePart : iso(p.message); break;
    case 'extract': text = T.phExtract(name) + bytePart; break;
    case 'apply': text = T.phApply(name); break;
    case 'done': text = p.kind ? T.phInstalled(name) : (p.message ? iso(p.message) : T.allDone); break;
    default: text = iso(p.message);
  }
  return prefix + text;
}

window.roEvent = function (kind, payload) {
  switch (kind) {
    case 'progress': {
      const p = payload || {};
      lastProgress = p;
      lastReady = null;
      const text = progressText(p);
      setBar(Number(p.fraction) || 0, false, false);
      setSpeed(p.rate);
      // Only a new step is spoken, not every byte count of the same one.
      const step = [p.phase, p.kind, p.index, p.total, p.patch && p.patch.id, p.kind ? '' : p.message].join('|');
      msgStep = step;
      try { setMsg(text, false, p.phase === 'verify' ? 'wait' : 'new'); } finally { msgStep = null; }
      break;
    }
    case 'restart':
      setBar(1, false, false);
      setSpeed(0);
      setMsg(T.restarting, false, 'done');
      break;
    case 'error':
      failed(iso(typeof payload === 'string' ? payload : errText(payload)));
      break;
    case 'account':
      $('cancelSignIn').hidden = true;
      setAccount(payload);
      if (playAfterSignIn) { playAfterSignIn = false; play(); }
      else {
        setMsg(T.signedIn(iso(payload && payload.name)), false, 'ok');
        $('play').disabled = busy;
      }
      break;
    case 'signin_error':
      signInFailed(typeof payload === 'string' ? payload : errText(payload));
      break;
    case 'ready': {
      const p = payload || {};
      lastProgress = null;
      lastReady = p;
      setBar(1, false, false);
      setSpeed(0);
      setMsg(readyText(p), false, 'ok');
      ready();
      break;
    }
  }
};

// ---------------------------------------------------------------- preview

function simulate(kind) {
  simKind = kind;
  document.querySelectorAll('#previewbar [data-sim]').forEach(b => b.classList.toggle('on', b.dataset.sim === kind));
  $('retry').hidden = true;
  if (state) state.pending = 0;
  lastProgress = null;
  lastReady = null;
  const down = kind === 'offline', part = kind === 'warn';
  setStatus({ state: down ? 'down' : part ? 'partial' : 'up', online: !down && !part, players: 42 });
  switch (kind) {
    case 'pending':
      setBusy(true); setBar(0, false, false); setSpeed(0); setMsg(T.smPending, false, 'new'); break;
    case 'progress':
      setBusy(true); setBar(0.45, false, false); setSpeed(3.4 * 1048576); setMsg(T.smProgress, false, 'new'); break;
    case 'install':
      setBusy(true); setBar(0, true, false); setMsg(T.smInstall, false, 'new'); break;
    case 'verify':
      setBusy(true); setBar(0.6, false, false); setSpeed(0); setMsg(T.smVerify, false, 'wait'); break;
    case 'error':
      failed(T.smError); break;
    case 'offline':
      failed(T.smOffline); break;
    default:
      if (state) state.status = kind === 'warn' ? { online: false, players: 0 } : { online: true, players: 42 };
      lastReady = { installed: 0 };
      setBar(1, false, false);
      setSpeed(0);
      setMsg(T.upToDate, false, 'ok');
      ready();
  }
}

// ---------------------------------------------------------------- start-up

(async function start() {
  setLang(document.documentElement.dataset.lang || 'en');
  setTimeout(forceHideLoader, LOADER_MAX_MS);
  applyMotion();
  pulsePlay();

  $('titlebar').addEventListener('mousedown', e => {
    if (e.button !== 0 || e.target.closest('button') || !document.body.classList.contains('frameless')) return;
    host('roDrag').catch(() => {});
  });
  $('min').addEventListener('click', () => host('roMinimize').catch(() => {}));
  $('close').addEventListener('click', () => host('roClose').catch(() => {}));
  $('langbtn').addEventListener('click', toggleLang);
  $('retry').addEventListener('click', startPatch);
  $('repair').addEventListener('click', repair);
  $('folder').addEventListener('click', () => host('roOpenFolder').catch(e => console.warn('roOpenFolder:', errText(e))));
  $('play').addEventListener('click', play);
  $('cancelSignIn').addEventListener('click', () => host('roCancelSignIn').catch(() => {}));
  document.addEventListener('keydown', e => {
    if (e.key === 'Escape' && usable($('cancelSignIn'))) { e.preventDefault(); $('cancelSignIn').click(); }
  });
  $('motion').addEventListener('click', () => setMotionPaused(!motionPaused()));
  watchFocus();
  document.querySelectorAll('#previewbar [data-sim]').forEach(b =>
    b.addEventListener('click', () => simulate(b.dataset.sim)));

  try { applyTheme(await host('roTheme')); } catch (e) { console.error('roTheme:', errText(e)); }

  let s;
  try {
    s = await host('roState');
  } catch (e) {
    hideLoader();
    failed(T.launcherError + iso(errText(e)));
    return;
  }
  render(s);
})();

// The ten-second cap wins over the minimum time.
function forceHideLoader() {
  const el = $('loader');
  if (!el) { unblockShell(); return; }
  if (el.classList.contains('hide')) return;
  liftLoader(el);
}
