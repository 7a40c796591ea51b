// The launcher page for players who use a screen reader, the keyboard alone, reduced motion or
// need contrast: axe-core over every state, focus and Tab order, the pause of the sprites, the
// built-in palette measured from computed colours, and messages that are never cut off.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, describe, it } from 'node:test';
import { baseState, calls, emit, openPage, startEnv, text, waitMsg } from './harness.mjs';

const require = createRequire(import.meta.url);
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

async function done(page) {
  const errors = page.errors.slice();
  await page.close();
  assert.deepEqual(errors, [], 'page errors');
}

// Takes the loading screen down at once instead of after its 2.4 s, as its ten-second cap does.
async function lift(page) {
  await page.evaluate(() => forceHideLoader());
  await page.waitForFunction(() => !document.getElementById('loader'));
}

const focused = page => page.evaluate(() => {
  const a = document.activeElement;
  return !a || a === document.body ? 'body' : a.id || a.tagName.toLowerCase();
});

// The ids that Tab visits from the start of the page, once round: Tab leaves the page after its
// last control and comes back at the first.
async function tabOrder(page) {
  let seen = null;
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press('Tab');
    const id = await focused(page);
    if (id === 'body') {
      if (seen) return seen;
      seen = [];
    } else if (seen) {
      seen.push(id);
    }
  }
  return seen;
}

// ---------------------------------------------------------------- axe-core

// Best-practice rules that must hold besides every serious or critical finding: landmarks, one
// main, a level-one heading, spoken names that contain the visible label, links told apart by
// more than colour.
const NAMED = ['region', 'landmark-one-main', 'landmark-unique', 'page-has-heading-one', 'heading-order',
  'empty-heading', 'label-content-name-mismatch', 'link-in-text-block', 'aria-allowed-role',
  'presentation-role-conflict'];

async function audit(page, label) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ content: AXE });
  const r = await page.evaluate(() => axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
    rules: { 'label-content-name-mismatch': { enabled: true } },
  }));
  const bad = r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical' || NAMED.includes(v.id));
  assert.deepEqual(bad.map(v => `${v.id} (${v.impact}): ${v.nodes.map(n => n.target.join(' ')).join(', ')}`), [], label);
}

describe('axe-core', () => {
  for (const lang of ['en', 'ar']) {
    it(`finds nothing serious in any state, ${lang}`, async () => {
      let page = await openPage(env, { lang, stateNever: true, keepLoader: true });
      await page.waitForFunction(() => document.getElementById('loaderTip').textContent !== '');
      await audit(page, 'loading');
      await done(page);

      page = await openPage(env, { lang, state: baseState({ lang }) });
      await page.waitForFunction(() => !document.getElementById('play').disabled);
      await lift(page);
      await audit(page, 'ready with news and status');
      await emit(page, 'account', { name: 'Sand Walker' });
      await audit(page, 'signed in');
      await page.evaluate(s => render(s), baseState({ lang, pending: 3, account: { name: 'Sand Walker' } }));
      await emit(page, 'progress', { kind: 'patch', patch: { id: 2, name: 'Item icons' }, index: 2, total: 3,
        phase: 'download', done: 2202009, bytes: 5033165, fraction: 0.42, rate: 1572864 });
      await audit(page, 'downloading');
      await emit(page, 'error', 'download p2.grf: unexpected EOF');
      await audit(page, 'error');
      await emit(page, 'ready', { installed: 2 });
      await page.evaluate(() => signIn(true));
      await audit(page, 'signing in');
      await page.evaluate(s => render(s), baseState({ lang, preview: 'progress', account: { name: 'Sand Walker' } }));
      await audit(page, 'preview bar');
      await done(page);
    });
  }
});

// ---------------------------------------------------------------- screen readers

describe('what a screen reader hears', () => {
  const P = o => ({ kind: 'patch', patch: { id: 2, name: 'Item icons' }, index: 2, total: 3, phase: 'download',
    done: 0, bytes: 5033165, fraction: 0, rate: 0, message: '', ...o });
  const heard = page => page.evaluate(() => [document.getElementById('say').textContent,
    document.getElementById('alert').textContent]);
  const settle = page => page.waitForTimeout(150);

  it('hears each step once, errors at once and the ready message with Play', async () => {
    const page = await openPage(env, { state: baseState({ pending: 2 }) });
    await page.waitForFunction(() => window.__calls.some(c => c[0] === 'roStart'));
    await emit(page, 'progress', P({ done: 1048576, fraction: 0.1 }));
    await settle(page);
    assert.deepEqual(await heard(page), ['[2/3] Downloading Item icons (1.0 MB / 4.8 MB)', '']);
    assert.equal(await page.getAttribute('#bar', 'role'), 'progressbar');
    assert.equal(await page.getAttribute('#bar', 'aria-valuenow'), '10');
    // Later ticks of the same download move the bar but are not read out.
    await emit(page, 'progress', P({ done: 2202009, fraction: 0.45 }));
    await settle(page);
    assert.deepEqual(await heard(page), ['[2/3] Downloading Item icons (1.0 MB / 4.8 MB)', '']);
    assert.equal(await page.getAttribute('#bar', 'aria-valuenow'), '45');
    await emit(page, 'progress', P({ phase: 'apply', fraction: 0.5 }));
    await settle(page);
    assert.deepEqual(await heard(page), ['[2/3] Installing Item icons', '']);

    await emit(page, 'error', 'download p2.grf: unexpected EOF');
    await settle(page);
    assert.deepEqual(await heard(page), ['', 'download p2.grf: unexpected EOF']);
    // The same error after Retry is heard again.
    await page.click('#retry');
    assert.equal(await page.getAttribute('#bar', 'aria-valuenow'), null, 'a busy bar has no value');
    await emit(page, 'error', 'download p2.grf: unexpected EOF');
    await page.waitForFunction(() => document.getElementById('alert').textContent !== '');
    assert.deepEqual(await heard(page), ['', 'download p2.grf: unexpected EOF']);

    await emit(page, 'ready', { installed: 2 });
    await settle(page);
    assert.deepEqual(await heard(page),
      ['Installed 2 patches. Press Play: the first time, the launcher asks you to sign in on the website.', '']);
    assert.equal(await page.$eval('.status', s => s.getAttribute('role')), 'status');
    await done(page);
  });

  it('names controls by their visible words, marks the other language and hides the sprites', async () => {
    for (const lang of ['en', 'ar']) {
      const page = await openPage(env, { lang, state: baseState({ lang }) });
      await page.waitForFunction(() => document.querySelectorAll('.actor').length >= 3);
      const repair = await page.$eval('#repair', b => [b.getAttribute('aria-label'), b.title !== '']);
      assert.deepEqual(repair, [null, true]);
      assert.equal(await page.getAttribute('#langbtn', 'lang'), lang === 'en' ? 'ar' : 'en');
      assert.equal(await page.$$eval('.actor:not([aria-hidden="true"])', a => a.length), 0);
      assert.equal(await page.getAttribute('#stage', 'aria-hidden'), 'true');
      assert.equal(await text(page, 'h1'), 'Zorva RO');
      if (lang === 'ar') {
        assert.deepEqual(await page.$$eval('#news li', l => l.map(x => x.getAttribute('lang'))), [null, 'en']);
      }
      await done(page);
    }
  });
});

// ---------------------------------------------------------------- keyboard

describe('keyboard', () => {
  it('reaches nothing under the loading screen', async () => {
    const page = await openPage(env, { stateNever: true, keepLoader: true });
    await page.waitForFunction(() => document.getElementById('loaderTip').textContent !== '');
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'body', `Tab ${i + 1}`);
    }
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    assert.equal((await calls(page, 'roClose')).length, 0);
    assert.equal(await page.$eval('.shell', s => s.inert), true);
    await done(page);
  });

  it('focuses what the state wants when the loading screen lifts', async () => {
    const cases = [
      [{}, null, 'play'],
      [{ error: 'get manifest.json: 503 Service Unavailable' }, null, 'retry'],
      [{ pending: 2 }, null, 'msg'],
    ];
    for (const [extra, , want] of cases) {
      const page = await openPage(env, { state: baseState(extra), clock: true });
      await page.clock.runFor(2500);
      assert.equal(await page.$eval('.shell', s => s.inert), false);
      assert.equal(await focused(page), want, JSON.stringify(extra));
      await done(page);
    }
  });

  it('tabs through each state in reading order', async () => {
    const top = ['langbtn', 'motion', 'min', 'close'];
    const page = await openPage(env);
    await page.waitForFunction(() => !document.getElementById('play').disabled);
    await lift(page);
    assert.deepEqual(await tabOrder(page), [...top, 'repair', 'folder', 'play'], 'ready');
    await emit(page, 'account', { name: 'Sand Walker' });
    assert.deepEqual(await tabOrder(page), [...top, 'repair', 'folder', 'play', 'signout'], 'signed in');
    await page.evaluate(s => render(s), baseState({ pending: 2, account: { name: 'Sand Walker' } }));
    assert.deepEqual(await tabOrder(page), [...top, 'folder', 'signout'], 'downloading');
    await emit(page, 'error', 'boom');
    assert.deepEqual(await tabOrder(page), [...top, 'retry', 'repair', 'folder', 'signout'], 'error');
    await done(page);
  });

  it('keeps focus in the page across sign-in, Cancel, Escape, Retry and Sign out', async () => {
    const page = await openPage(env, { answers: { roPlay: ['signin'] } });
    await page.waitForFunction(() => !document.getElementById('play').disabled);
    await lift(page);
    await page.focus('#play');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('cancelSignIn').hidden);
    assert.equal(await focused(page), 'cancelSignIn', 'Play turned into sign-in');
    await page.keyboard.press('Enter');
    assert.equal((await calls(page, 'roCancelSignIn')).length, 1);
    await emit(page, 'signin_error', 'cancelled');
    assert.equal(await focused(page), 'play', 'after Cancel');

    // Escape cancels from wherever focus is.
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('cancelSignIn').hidden);
    await page.focus('#folder');
    await page.keyboard.press('Escape');
    assert.equal((await calls(page, 'roCancelSignIn')).length, 2);
    await emit(page, 'signin_error', 'cancelled');
    await page.keyboard.press('Escape');
    assert.equal((await calls(page, 'roCancelSignIn')).length, 2, 'Escape with no sign-in does nothing');

    await emit(page, 'account', { name: 'Sand Walker' });
    await page.focus('#signout');
    await page.keyboard.press('Space');
    await waitMsg(page, 'Signed out.');
    assert.equal((await calls(page, 'roSignOut')).length, 1, 'Space signs out');
    assert.equal(await focused(page), 'play', 'after Sign out');

    await emit(page, 'error', 'boom');
    assert.equal(await focused(page), 'retry', 'an error offers Retry');
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'msg', 'after Retry');
    await done(page);
  });
});

// ---------------------------------------------------------------- motion

describe('motion', () => {
  // Every change of a sprite's frame or place over ms of page time.
  async function spriteChanges(page, ms) {
    await page.evaluate(() => {
      window.__moves = [];
      new MutationObserver(ms => ms.forEach(m => {
        const el = m.target;
        if (!el.classList || !(el.classList.contains('actor') || el.classList.contains('emote') || el.id === 'mascot')) return;
        const now = el.style.backgroundPosition + ' ' + el.style.left;
        if (el.__was !== undefined && el.__was !== now) window.__moves.push(now);
        el.__was = now;
      })).observe(document.body, { attributes: true, subtree: true, attributeFilter: ['style'] });
      document.querySelectorAll('.actor, #mascot').forEach(el => { el.__was = el.style.backgroundPosition + ' ' + el.style.left; });
    });
    for (let t = 0; t < ms; t += 100) {
      await page.clock.runFor(100);
      await page.waitForTimeout(2);
    }
    return page.evaluate(() => window.__moves.length);
  }

  it('keeps a still scene when the system asks for reduced motion', async () => {
    const page = await openPage(env, { clock: true, reducedMotion: 'reduce', state: baseState({ pending: 2 }) });
    // Images load in real time, their first frames show on the page clock.
    for (let i = 0; i < 100; i++) {
      await page.clock.runFor(100);
      if (await page.evaluate(() => document.querySelectorAll('.actor').length >= 3 &&
        [...document.querySelectorAll('.actor, #mascot')].every(a => a.style.backgroundImage !== ''))) break;
      await page.waitForTimeout(20);
    }
    assert.equal(await spriteChanges(page, 20000), 0);
    // The still actors show their first frame, and nobody walks on.
    assert.equal(await page.$$eval('.actor', a => a.filter(x => x.style.backgroundImage === '').length), 0);
    assert.equal(await page.$$eval('.actor.scene', a => a.filter(x => x.style.visibility !== 'hidden').length), 0);
    assert.equal(await page.getAttribute('#motion', 'aria-pressed'), 'true');
    await done(page);
  });

  it('pauses and resumes the sprites with the pause button', async () => {
    const page = await openPage(env, { clock: true });
    await page.clock.runFor(3000);
    await page.waitForFunction(() => document.querySelectorAll('.actor').length >= 3);
    assert.ok(await spriteChanges(page, 2000) > 0, 'the sprites move');
    await page.click('#motion');
    assert.equal(await page.getAttribute('#motion', 'aria-pressed'), 'true');
    await page.clock.runFor(200);
    assert.equal(await spriteChanges(page, 15000), 0, 'paused');
    await page.click('#motion');
    assert.equal(await page.getAttribute('#motion', 'aria-pressed'), 'false');
    assert.ok(await spriteChanges(page, 2000) > 0, 'moving again');
    await done(page);
  });
});

// ---------------------------------------------------------------- contrast

// Contrast of every visible text of the page against what lies under it, from the computed
// colours of the built-in theme. Where a layer is see-through over the painting, the painting
// counts as black and as white, and the worse one wins; a gradient counts by each colour.
function contrastReport(root) {
  const cv = document.createElement('canvas');
  cv.width = cv.height = 1;
  const cx = cv.getContext('2d', { willReadFrequently: true });
  const rgba = css => {
    cx.clearRect(0, 0, 1, 1);
    cx.fillStyle = '#000';
    cx.fillStyle = css;
    cx.fillRect(0, 0, 1, 1);
    const d = cx.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2], d[3] / 255];
  };
  const lum = ([r, g, b]) => {
    const f = c => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const over = (top, under) => [0, 1, 2].map(i => top[i] * top[3] + under[i] * (1 - top[3]));
  // The colours a gradient can have over the rows from t0 to t1 of its box (0 top, 1 bottom):
  // a top-to-bottom gradient at those rows and its stops between them, any other all its stops.
  const gradientAt = (g, t0, t1) => {
    const stops = [...g.matchAll(/((?:rgba?|color)\([^()]*\))\s*([\d.]+%)?/g)].map(m => ({ c: rgba(m[1]), p: m[2] }));
    if (!stops.length) return null;
    const head = g.slice(g.indexOf('(') + 1).trim();
    const vertical = /^(rgba?|color)\(/.test(head) || /^(to bottom|180deg)\s*,/.test(head);
    if (!vertical || stops.some(s => s.p === undefined)) return stops.map(s => s.c);
    const at = t => {
      const i = stops.findIndex(s => parseFloat(s.p) / 100 >= t);
      if (i <= 0) return stops[i < 0 ? stops.length - 1 : 0].c;
      const a = stops[i - 1], b = stops[i], pa = parseFloat(a.p) / 100, pb = parseFloat(b.p) / 100;
      const k = pb > pa ? (t - pa) / (pb - pa) : 1;
      return a.c.map((v, j) => v + (b.c[j] - v) * k);
    };
    return [at(t0), at(t1), ...stops.filter(s => { const p = parseFloat(s.p) / 100; return p > t0 && p < t1; }).map(s => s.c)];
  };
  // The colours something could have under el's text: each a solid RGB.
  const backdrops = el => {
    const box = el.getBoundingClientRect();
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      const img = cs.backgroundImage;
      if (img && img !== 'none') {
        const r = e.getBoundingClientRect();
        const t0 = Math.max(0, (box.top - r.top) / r.height), t1 = Math.min(1, (box.bottom - r.top) / r.height);
        for (const m of img.matchAll(/(?:repeating-)?[a-z-]*gradient\((?:[^()]|\((?:[^()]|\([^()]*\))*\))*\)|url\([^)]*\)/g)) {
          const stops = m[0].startsWith('url(') ? null : gradientAt(m[0], t0, t1);
          layers.push(stops ? { stops } : { stops: [[0, 0, 0, 1], [255, 255, 255, 1]], partial: true });
        }
      }
      const bg = rgba(cs.backgroundColor);
      if (bg[3] > 0) layers.push({ stops: [bg] });
      if (bg[3] === 1) break;
    }
    layers.push({ stops: [[255, 255, 255, 1]] });  // the window itself
    // Blend from the bottom up, keeping every possible result.
    let under = [[255, 255, 255]];
    for (const layer of layers.reverse()) {
      const next = [];
      for (const u of under) for (const s of layer.stops) next.push(layer.partial ? s.slice(0, 3) : over(s, u));
      under = next;
    }
    return under;
  };
  const out = [];
  const walk = document.createTreeWalker(document.querySelector(root), NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const el = n.parentElement;
    if (!n.textContent.trim() || !el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
    if (el.closest('.sr-only, [aria-hidden="true"], button:disabled')) continue;
    const cs = getComputedStyle(el);
    const size = parseFloat(cs.fontSize), bold = Number(cs.fontWeight) >= 700;
    const need = size >= 24 || (size >= 18.66 && bold) ? 3 : 4.5;
    const fg = rgba(cs.color);
    const worst = Math.min(...backdrops(el).map(b => ratio(fg[3] < 1 ? over(fg, b) : fg, b)));
    const entry = { text: n.textContent.trim().slice(0, 40), sel: el.id || el.className || el.tagName, ratio: +worst.toFixed(2), need };
    // A link or link-like button inside text is told apart by an underline or by 3:1 to the text.
    if (el.matches('a, .link') && !cs.textDecorationLine.includes('underline')) {
      entry.vsText = +ratio(fg, rgba(getComputedStyle(el.parentElement).color)).toFixed(2);
    }
    out.push(entry);
  }
  return out;
}

describe('contrast of the built-in theme', () => {
  it('meets AA for every text in every state', async () => {
    for (const lang of ['en', 'ar']) {
      const page = await openPage(env, { lang, stateNever: true, keepLoader: true });
      await page.waitForFunction(() => document.getElementById('loaderTip').textContent !== '');
      const seen = new Set();
      const check = async (label, root = 'body') => {
        const got = await page.evaluate(contrastReport, root);
        for (const e of got) {
          seen.add(e.sel);
          assert.ok(e.ratio >= e.need, `${lang} ${label}: "${e.text}" (${e.sel}) is ${e.ratio}:1, needs ${e.need}`);
          if (e.vsText !== undefined) assert.ok(e.vsText >= 3, `${lang} ${label}: link "${e.text}" is ${e.vsText}:1 to its text`);
        }
      };
      await check('loading', '#loader');
      await lift(page);
      await page.evaluate(s => render(s), baseState({ lang, account: { name: 'Sand Walker' },
        status: { online: false, players: 0 } }));
      await check('ready, signed in, server down');
      await page.evaluate(s => render(s), baseState({ lang, pending: 2 }));
      await emit(page, 'progress', { kind: 'patch', patch: { id: 2, name: 'Item icons' }, index: 2, total: 3,
        phase: 'download', done: 2202009, bytes: 5033165, fraction: 0.42, rate: 1572864 });
      await check('downloading');
      await emit(page, 'error', 'download p2.grf: unexpected EOF');
      await check('error');
      await page.evaluate(s => render(s), baseState({ lang, preview: 'ready' }));
      await check('preview bar');
      // The measured texts include the small print the audit found too faint.
      for (const sel of ['caption', 'ver', 'speed', 'signout', 'msg', 'previewLabel', 'TIME', 'B']) {
        assert.ok(seen.has(sel), `${lang}: ${sel} was measured (${[...seen].join(', ')})`);
      }
      await done(page);
    }
  });
});

// ---------------------------------------------------------------- the whole message

describe('message line', () => {
  it('shows every message of both languages whole at the window size', async () => {
    for (const lang of ['en', 'ar']) {
      const page = await openPage(env, { lang, state: baseState({ lang, status: { online: false, players: 0 } }) });
      await page.waitForFunction(() => !document.getElementById('play').disabled);
      const cut = await page.evaluate(() => {
        // The widest the buttons get: Retry and Cancel beside the others.
        document.getElementById('retry').hidden = false;
        document.getElementById('cancelSignIn').hidden = false;
        const args = [[1], [2], [11], [102], ['Item icons'], ['Sand Walker'], ['1.50 GB', 3], ['1.50 GB', 0]];
        const msgs = [];
        for (const [key, v] of Object.entries(T)) {
          if (typeof v === 'string' && key !== 'locale' && key !== 'dir') msgs.push(v);
          if (typeof v === 'function') for (const a of args) msgs.push(String(v(...a)));
        }
        // What the page puts together: a ready text followed by a hint.
        for (const head of [T.upToDate, T.installedN(102), T.repaired(102), T.freshDone(11)]) {
          for (const tail of [T.clickPlay, T.clickPlayFirst, T.serverDown]) msgs.push(head + tail);
        }
        msgs.push(T.signinFailed + 'listen tcp 127.0.0.1:0: no ports left on this machine');
        msgs.push(T.launcherError + 'roState: the bridge to the launcher closed');
        const m = document.getElementById('msg');
        const bad = [];
        for (const s of msgs) {
          setMsg(s, true);
          const cs = getComputedStyle(m);
          if (m.scrollHeight > m.clientHeight + 1 || m.scrollWidth > m.clientWidth + 1 || cs.textOverflow === 'ellipsis') bad.push(s);
        }
        return { bad, count: msgs.length };
      });
      assert.ok(cut.count > 80, `${cut.count} messages`);
      assert.deepEqual(cut.bad, [], lang);
      await done(page);
    }
  });
});
