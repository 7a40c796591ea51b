// Stages the launcher page as the launcher does, serves it on 127.0.0.1, and opens it in
// headless Chromium with a stand-in host: the ro* functions answer from a per-page script and
// record every call, and tests send events through window.roEvent.

import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB = path.resolve(here, '..');
export const SHOTS = process.env.ZORVA_SCREENSHOTS || path.join(here, 'out');
export const LRI = '\u2066';
export const PDI = '\u2069';

const ASSET_EXT = /\.(png|jpg|jpeg|gif|webp|svg|woff2|ttf|otf)$/i;
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8', '.png': 'image/png', '.jpg': 'image/jpeg', '.json': 'application/json', '.md': 'text/markdown',
};

// The theme view as the host builds it from the built-in theme folder.
export function builtinTheme(overrides = {}) {
  const dir = path.join(WEB, 'theme');
  const opts = JSON.parse(fs.readFileSync(path.join(dir, 'theme.json'), 'utf8'));
  const assets = {};
  for (const f of fs.readdirSync(dir)) if (ASSET_EXT.test(f)) assets[f] = 'theme/' + encodeURIComponent(f);
  return {
    name: opts.name, author: opts.author || '', window: opts.window, mascot: !!opts.mascot,
    actors: opts.actors || null, css: fs.readFileSync(path.join(dir, 'theme.css'), 'utf8'), assets,
    clips: JSON.parse(fs.readFileSync(path.join(dir, 'clips.json'), 'utf8')), source: 'built-in',
    version: '1.4.2', ...overrides,
  };
}

// One staging folder per language, like the launcher writes before it navigates.
function stage(root, lang) {
  const dir = path.join(root, lang);
  fs.mkdirSync(dir, { recursive: true });
  const dirAttr = lang === 'ar' ? 'rtl' : 'ltr';
  const page = fs.readFileSync(path.join(WEB, 'index.html'), 'utf8')
    .replace('<html lang="en">', `<html lang="${lang}" dir="${dirAttr}" data-lang="${lang}">`);
  fs.writeFileSync(path.join(dir, 'index.html'), page);
  fs.copyFileSync(path.join(WEB, 'ui.css'), path.join(dir, 'ui.css'));
  // The page's scripts, as the launcher stages them beside it.
  for (const f of fs.readdirSync(WEB)) if (f.endsWith('.js')) fs.copyFileSync(path.join(WEB, f), path.join(dir, f));
  fs.cpSync(path.join(WEB, 'theme'), path.join(dir, 'theme'), { recursive: true });
}

export async function startEnv() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zorva-page-'));
  stage(root, 'en');
  stage(root, 'ar');
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (rel === '/favicon.ico') { res.writeHead(204).end(); return; }
    const file = path.normalize(path.join(root, rel));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise(r => server.listen(0, '127.0.0.1', r));
  // launch() gives every run a fresh temporary profile (--user-data-dir) of its own, and every
  // test its own context, so a fake clock or storage never leaks between tests.
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    browser,
    async close() {
      await browser.close();
      await new Promise(r => server.close(r));
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// The stand-in host, run in the page before its own script.
function hostScript(cfg) {
  window.__calls = [];
  const answers = cfg.answers || {};
  const next = name => {
    const a = answers[name];
    if (Array.isArray(a)) return a.length > 1 ? a.shift() : a[0];
    return a === undefined ? 'ok' : a;
  };
  const plain = ['roStart', 'roRepair', 'roPlay', 'roSignIn', 'roCancelSignIn', 'roSignOut', 'roSetLang',
    'roOpenFolder', 'roDrag', 'roMinimize', 'roClose'];
  for (const name of plain) {
    if ((cfg.without || []).includes(name)) continue;
    window[name] = (...args) => {
      window.__calls.push([name, ...args]);
      const a = next(name);
      return a && a.reject ? Promise.reject(new Error(a.reject)) : Promise.resolve(a);
    };
  }
  window.roTheme = () => {
    window.__calls.push(['roTheme']);
    return cfg.themeError ? Promise.reject(new Error(cfg.themeError)) : Promise.resolve(cfg.theme);
  };
  window.roState = () => {
    window.__calls.push(['roState']);
    if (cfg.stateError) return Promise.reject(new Error(cfg.stateError));
    if (cfg.stateNever) return new Promise(() => {});
    return new Promise(r => setTimeout(() => r(cfg.state), cfg.stateDelay || 0));
  };
}

export function baseState(extra = {}) {
  return {
    server: 'http://127.0.0.1:8080/patch/', dir: '/games/ro', version: '1.4.2', name: 'Zorva RO',
    status: { online: true, players: 42, name: 'Zorva RO' },
    news: [
      { id: 2, title: 'Weekend double drops', body: 'Drops are doubled until Monday.', title_ar: 'مضاعفة الغنائم',
        body_ar: 'الغنائم مضاعفة حتى يوم الاثنين.', date: '2026-05-02T10:00:00Z' },
      { id: 1, title: 'Welcome', body: 'The server is open.', date: '2026-04-20T10:00:00Z' },
    ],
    patches: [
      { id: 1, name: 'Skin cleanup', notes: 'First patch.', file: 'p1.grf', sha256: '', size: 10, files: 1,
        deletes: null, created: '2026-04-01T00:00:00Z' },
      { id: 2, name: 'Item icons', name_ar: 'أيقونات العناصر', notes: 'Icons.', notes_ar: 'أيقونات.', file: 'p2.grf',
        sha256: '', size: 10, files: 1, deletes: null, created: '2026-04-10T00:00:00Z' },
    ],
    pending: 0, applied: 2, autoPlay: false, lang: 'en', needBase: false, download: 0, client: '20260401',
    account: null,
    ...extra,
  };
}

// Opens the staged page with a stand-in host. cfg: lang, state, theme, answers, without,
// themeError, stateError, stateNever, stateDelay, clock (install a fake clock first),
// reducedMotion ('reduce' asks the page for reduced motion).
export async function openPage(env, cfg = {}) {
  const context = await env.browser.newContext({ viewport: { width: 960, height: 720 },
    reducedMotion: cfg.reducedMotion || 'no-preference' });
  const page = await context.newPage();
  page.on('close', () => context.close().catch(() => {}));
  const errors = [];
  page.on('pageerror', e => errors.push(String(e)));
  page.on('console', m => { if (m.type() === 'error') errors.push(m.text()); });
  const full = { theme: builtinTheme(), state: baseState({ lang: cfg.lang || 'en' }), ...cfg };
  if (cfg.clock) {
    // Frozen from the first script on: timers fire only when the test moves the clock.
    await page.clock.install({ time: 1767225600000 });
    await page.clock.pauseAt(1767225601000);
  }
  await page.addInitScript(hostScript, full);
  await page.goto(`${env.base}/${cfg.lang || 'en'}/index.html`);
  // The loading screen covers the page for 2.4 s, and the page under it is inert until it lifts:
  // a test's click waits for that. Clicks pass through the screen as it fades.
  if (!cfg.keepLoader) await page.addStyleTag({ content: '#loader { pointer-events: none !important; }' });
  page.errors = errors;
  return page;
}

export const text = (page, sel) => page.$eval(sel, el => el.textContent);
export const calls = (page, name) => page.evaluate(n => window.__calls.filter(c => c[0] === n), name);
export const emit = (page, kind, payload) => page.evaluate(([k, p]) => window.roEvent(k, p), [kind, payload]);

export async function waitMsg(page, expected) {
  await page.waitForFunction(t => document.getElementById('msg').textContent === t, expected, { timeout: 5000 })
    .catch(() => {});
  return text(page, '#msg');
}
