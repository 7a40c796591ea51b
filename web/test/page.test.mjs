// Browser tests of the launcher page: headless Chromium, the staged page, a stand-in host.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  LRI, PDI, SHOTS, baseState, builtinTheme, calls, emit, openPage, startEnv, text, waitMsg,
} from './harness.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const HINT_FIRST = ' Press Play: the first time, the launcher asks you to sign in on the website.';
const HINT = ' Click Play to start the game.';

async function done(page) {
  const errors = page.errors.slice();
  await page.close();
  assert.deepEqual(errors, [], 'page errors');
}

// A page whose run is under way, so events decide what the message line says.
async function runningPage(extra = {}, lang = 'en') {
  const page = await openPage(env, { lang, state: baseState({ lang, pending: 2, ...extra }) });
  await page.waitForFunction(() => window.__calls.some(c => c[0] === 'roStart'));
  return page;
}

describe('loading screen', () => {
  it('stays at least 2400 ms even when the state is there at once', async () => {
    const page = await openPage(env, { clock: true });
    await page.clock.runFor(100);
    assert.equal(await text(page, '#msg'), 'Client is up to date.' + HINT_FIRST);
    await page.clock.runFor(2200);
    assert.equal(await page.$eval('#loader', el => el.classList.contains('hide')), false);
    await page.clock.runFor(200);
    assert.equal(await page.$eval('#loader', el => el.classList.contains('hide')), true);
    await page.clock.runFor(600);
    assert.equal(await page.$('#loader'), null);
    await done(page);
  });

  it('goes after 10 s when the state never comes', async () => {
    const page = await openPage(env, { clock: true, stateNever: true });
    await page.clock.runFor(9900);
    assert.equal(await page.$eval('#loader', el => el.classList.contains('hide')), false);
    await page.clock.runFor(200);
    assert.equal(await page.$eval('#loader', el => el.classList.contains('hide')), true);
    await done(page);
  });

  it('is in the staged language from the first paint, with a tip and the idle mascot', async () => {
    const page = await openPage(env, { lang: 'ar', stateNever: true });
    assert.equal(await page.getAttribute('html', 'dir'), 'rtl');
    assert.equal(await text(page, '.loader-tip b'), 'نصيحة');
    assert.ok((await text(page, '#loaderTip')).length > 10);
    await page.waitForFunction(() => document.getElementById('loaderPoring').style.backgroundImage.includes('poring_idle'));
    await done(page);
  });
});

describe('render', () => {
  it('shows an up-to-date client with the play hint that fits the account', async () => {
    for (const [account, hint] of [[null, HINT_FIRST], [{ name: 'Sand Walker' }, HINT]]) {
      const page = await openPage(env, { state: baseState({ account }) });
      assert.equal(await waitMsg(page, 'Client is up to date.' + hint), 'Client is up to date.' + hint);
      assert.equal(await page.$eval('#play', b => b.disabled), false);
      // Focus lands on Play once the loading screen has lifted.
      await page.waitForFunction(() => document.activeElement.id === 'play', null, { timeout: 5000 }).catch(() => {});
      assert.equal(await page.evaluate(() => document.activeElement.id), 'play');
      assert.equal(await text(page, '#pct'), '100%');
      assert.equal(await page.$eval('#msgIcon', i => i.dataset.kind), 'ok');
      assert.equal(await text(page, '#acct'), account ? 'Playing as Sand Walker · Sign out' : '');
      assert.equal(await text(page, '#ver'), 'v1.4.2 · Game 20260401');
      assert.equal(await page.title(), 'Zorva RO');
      assert.equal((await calls(page, 'roStart')).length, 0);
      await done(page);
    }
  });

  it('starts the run for pending steps with the install message', async () => {
    const cases = [
      [{ pending: 1 }, '1 patch to install…'],
      [{ pending: 3 }, '3 patches to install…'],
      [{ pending: 4, needBase: true, download: 1610612736 },
        'No game here yet: downloading the full game (1.50 GB) and 3 updates…'],
      [{ pending: 2, needBase: true, download: 1048576 }, 'No game here yet: downloading the full game (1.0 MB) and 1 update…'],
      [{ pending: 1, needBase: true, download: 1024 }, 'No game here yet: downloading the full game (1 KB)…'],
    ];
    const page = await openPage(env, { stateNever: true });
    let runs = 0;
    for (const [extra, msg] of cases) {
      await page.evaluate(s => render(s), baseState(extra));
      assert.equal(await text(page, '#msg'), msg);
      assert.equal((await calls(page, 'roStart')).length, ++runs);
      assert.equal(await page.$eval('#play', b => b.disabled), true);
      assert.equal(await page.$eval('#repair', b => b.disabled), true);
      assert.equal(await page.$eval('#bar', b => b.className), 'bar busy');
      assert.equal(await text(page, '#pct'), '');
    }
    await done(page);
  });

  it('runs at once when a newer launcher is announced', async () => {
    const page = await runningPage({ pending: 0, update: '1.5.0' });
    assert.equal((await calls(page, 'roStart')).length, 1);
    await done(page);
  });

  it('lists news in order and patches newest first, with the empty texts', async () => {
    let page = await openPage(env);
    await waitMsg(page, 'Client is up to date.' + HINT_FIRST);
    assert.deepEqual(await page.$$eval('#news li b', b => b.map(x => x.textContent)), ['Weekend double drops', 'Welcome']);
    assert.deepEqual(await page.$$eval('#notes li b', b => b.map(x => x.textContent)), ['Item icons', 'Skin cleanup']);
    await done(page);
    page = await openPage(env, { state: baseState({ news: null, patches: [] }) });
    await waitMsg(page, 'Client is up to date.' + HINT_FIRST);
    assert.equal(await text(page, '#news'), 'No news yet.');
    assert.equal(await text(page, '#notes'), 'No patches published yet.');
    await done(page);
  });

  it('escapes engine text in the lists', async () => {
    const page = await openPage(env, { state: baseState({ news: [{ id: 1, title: '<img src=x onerror=alert(1)>', body: 'a & b' }] }) });
    await waitMsg(page, 'Client is up to date.' + HINT_FIRST);
    assert.equal(await page.$$eval('#news img', i => i.length), 0);
    assert.equal(await text(page, '#news b'), '<img src=x onerror=alert(1)>');
    await done(page);
  });
});

describe('progress events', () => {
  const item = { id: 7, name: 'Item icons', name_ar: 'أيقونات العناصر' };
  const map = { id: 8, name: 'Map fixes' };
  const P = (o) => ({ kind: '', patch: null, name: '', index: 0, total: 0, phase: '', done: 0, bytes: 0,
    fraction: 0, rate: 0, message: '', ...o });
  const cases = [
    [P({ kind: 'patch', patch: item, index: 3, total: 12, phase: 'download', done: 2202009, bytes: 5033165 }),
      '[3/12] Downloading Item icons (2.1 MB / 4.8 MB)', 'new'],
    [P({ kind: 'base', index: 1, total: 4, phase: 'download', done: 1073741824, bytes: 1610612736 }),
      '[1/4] Downloading the full game (1.00 GB / 1.50 GB)', 'new'],
    [P({ kind: 'launcher', phase: 'download', done: 1048576, bytes: 5242880 }),
      'Downloading the launcher update (1.0 MB / 5.0 MB)', 'new'],
    [P({ kind: 'patch', patch: map, index: 2, total: 3, phase: 'verify', done: 512, bytes: 2048 }),
      '[2/3] Verifying Map fixes (512 B / 2 KB)', 'wait'],
    [P({ phase: 'verify', message: 'Checking the patch archive (1 / 10 files)' }),
      'Checking the patch archive (1 / 10 files)', 'wait'],
    [P({ kind: 'base', index: 1, total: 2, phase: 'extract', done: 10, bytes: 20 }),
      '[1/2] Unpacking the full game (10 B / 20 B)', 'new'],
    [P({ kind: 'patch', patch: map, index: 2, total: 2, phase: 'apply' }), '[2/2] Installing Map fixes', 'new'],
    [P({ kind: 'patch', patch: map, index: 2, total: 2, phase: 'done' }), '[2/2] Installed Map fixes', 'new'],
    [P({ phase: 'done', index: 2, total: 2, message: 'Client pointed at the local server' }),
      'Client pointed at the local server', 'new'],
    [P({ phase: 'done' }), 'Everything is installed.', 'new'],
    [P({ phase: 'plan', message: 'Planning' }), 'Planning', 'new'],
    [P({ kind: 'patch', patch: item, index: 1, phase: 'apply' }), 'Installing Item icons', 'new'],
    [P({ kind: 'patch', patch: item, index: 1, total: 2, phase: 'download', bytes: 0 }),
      '[1/2] Downloading Item icons', 'new'],
  ];

  it('composes the message for every phase, with and without kind and total', async () => {
    const page = await runningPage();
    for (const [payload, expected, icon] of cases) {
      await emit(page, 'progress', payload);
      assert.equal(await text(page, '#msg'), expected, JSON.stringify(payload));
      assert.equal(await page.$eval('#msgIcon', i => i.dataset.kind), icon);
    }
    await done(page);
  });

  it('moves the bar, the percentage, the speed and the mascot', async () => {
    const page = await runningPage();
    await emit(page, 'progress', P({ kind: 'patch', patch: item, index: 1, total: 2, phase: 'download',
      done: 5, bytes: 10, fraction: 0.456, rate: 3565158 }));
    assert.equal(await text(page, '#pct'), '46%');
    assert.equal(await page.$eval('#bar > i', i => i.style.width), '46%');
    assert.equal(await page.$eval('#bar', b => b.className), 'bar');
    assert.equal(await text(page, '#speed'), '3.4 MB/s');
    await page.waitForFunction(() => document.getElementById('mascot').style.backgroundImage.includes('poring_walk'));
    await emit(page, 'progress', P({ phase: 'done', fraction: 1 }));
    assert.equal(await text(page, '#speed'), '');
    await page.waitForFunction(() => document.getElementById('mascot').style.backgroundImage.includes('poring_idle'));
    await done(page);
  });

  it('says the launcher restarts', async () => {
    const page = await runningPage();
    await emit(page, 'restart', null);
    assert.equal(await text(page, '#msg'), 'The launcher was updated and is starting again…');
    assert.equal(await text(page, '#pct'), '100%');
    await done(page);
  });
});

describe('ready', () => {
  it('shows the ready message that fits the payload, then the hint', async () => {
    const cases = [
      [{ installed: 0, base: false }, 'en', 'Client is up to date.' + HINT_FIRST],
      [{ installed: 1, base: false }, 'en', 'Installed 1 patch.' + HINT_FIRST],
      [{ installed: 4, base: false }, 'en', 'Installed 4 patches.' + HINT_FIRST],
      [{ installed: 5, base: false, repaired: true }, 'en', 'Repair finished: reinstalled 5 patches.' + HINT_FIRST],
      [{ installed: 1, base: false, repaired: true }, 'en', 'Repair finished: reinstalled 1 patch.' + HINT_FIRST],
      [{ installed: 0, base: true }, 'en', 'The game is installed.' + HINT_FIRST],
      [{ installed: 2, base: true }, 'en', 'The game is installed with 2 updates.' + HINT_FIRST],
      [{ installed: 5, base: false, repaired: true }, 'ar',
        'اكتمل الإصلاح: تمت إعادة تثبيت 5 تحديثات. عند الضغط على «بدء اللعب» أول مرة، يطلب المشغّل تسجيل الدخول عبر الموقع.'],
      [{ installed: 2, base: true }, 'ar',
        'تم تثبيت اللعبة مع تحديثين. عند الضغط على «بدء اللعب» أول مرة، يطلب المشغّل تسجيل الدخول عبر الموقع.'],
    ];
    for (const lang of ['en', 'ar']) {
      const page = await runningPage({}, lang);
      for (const [payload, , expected] of cases.filter(c => c[1] === lang)) {
        await page.evaluate(() => { state.pending = 2; setBusy(true); });
        assert.equal(await page.$eval('#play', b => b.disabled), true);
        await emit(page, 'ready', { autoPlay: false, ...payload });
        assert.equal(await text(page, '#msg'), expected);
        assert.equal(await page.$eval('#play', b => b.disabled), false);
        assert.equal(await page.$eval('#repair', b => b.disabled), false);
      }
      await done(page);
    }
  });

  it('warns instead of hinting when the game server is down', async () => {
    const page = await runningPage({ status: { online: false, players: 0 } });
    await emit(page, 'ready', { installed: 2, base: false, autoPlay: false });
    assert.equal(await text(page, '#msg'), 'Installed 2 patches. The game server is offline right now; try again in a bit.');
    assert.equal(await page.$eval('#msg', m => m.className), 'msg warn');
    await done(page);
  });

  it('plays by itself 600 ms after an up-to-date state with autoPlay', async () => {
    const page = await openPage(env, { state: baseState({ autoPlay: true }), clock: true });
    await page.clock.runFor(100);
    assert.equal(await text(page, '#msg'), 'Starting the game…');
    await page.clock.runFor(450);
    assert.equal((await calls(page, 'roPlay')).length, 0);
    await page.clock.runFor(100);
    assert.equal((await calls(page, 'roPlay')).length, 1);
    await done(page);
  });
});

describe('failures', () => {
  it('shows a run error with Retry, and Retry starts the run again', async () => {
    const page = await runningPage();
    await emit(page, 'error', 'download p2.grf: unexpected EOF');
    assert.equal(await text(page, '#msg'), 'download p2.grf: unexpected EOF');
    assert.equal(await page.$eval('#msg', m => m.className), 'msg err');
    assert.equal(await page.$eval('#bar', b => b.className), 'bar err');
    assert.equal(await text(page, '#pct'), '0%');
    assert.equal(await page.$eval('#retry', b => b.hidden), false);
    assert.equal(await page.$eval('#play', b => b.disabled), true);
    assert.equal(await page.$eval('#repair', b => b.disabled), false);
    await page.click('#retry');
    assert.equal((await calls(page, 'roStart')).length, 2);
    assert.equal(await page.$eval('#retry', b => b.hidden), true);
    await done(page);
  });

  it('treats every start answer but ok and already running as a failure', async () => {
    const page = await runningPage();
    for (const [answer, failedRun] of [['ok', false], ['already running', false], ['disk full', true],
      [{ reject: 'bridge gone' }, true]]) {
      await page.evaluate(a => { window.roStart = () => (a && a.reject ? Promise.reject(new Error(a.reject)) : Promise.resolve(a)); }, answer);
      await emit(page, 'error', 'first');
      await page.click('#retry');
      await page.waitForTimeout(50);
      assert.equal(await page.$eval('#retry', b => b.hidden), !failedRun, String(answer));
      assert.equal(await text(page, '#msg'), failedRun ? (answer.reject || answer) : 'first');
    }
    await done(page);
  });

  it('shows a state error and a failed state call', async () => {
    let page = await openPage(env, { state: baseState({ error: 'get manifest.json: 503 Service Unavailable', pending: 0 }) });
    assert.equal(await waitMsg(page, 'get manifest.json: 503 Service Unavailable'), 'get manifest.json: 503 Service Unavailable');
    assert.equal(await page.$eval('#retry', b => b.hidden), false);
    assert.equal(await page.$eval('#play', b => b.disabled), true);
    await done(page);
    page = await openPage(env, { stateError: 'bridge closed' });
    assert.equal(await waitMsg(page, 'Launcher error: bridge closed'), 'Launcher error: bridge closed');
    await done(page);
  });

  it('keeps the plain look when the theme call fails', async () => {
    const page = await openPage(env, { themeError: 'no theme' });
    await waitMsg(page, 'Client is up to date.' + HINT_FIRST);
    assert.equal(await page.$eval('#theme', s => s.textContent), '');
    assert.equal(await page.$$eval('img[data-asset]', i => i.length), 9);
    assert.equal(await page.$$eval('img[data-asset][src]', i => i.length), 0);
    assert.equal(await page.$eval('#msgIcon', i => i.hidden), true);
    page.errors = page.errors.filter(e => !e.startsWith('roTheme:'));
    await done(page);
  });

  it('hides the message icon when the theme has no such emotion', async () => {
    const theme = builtinTheme();
    delete theme.assets['emo_ok.png'];
    const page = await openPage(env, { theme });
    await waitMsg(page, 'Client is up to date.' + HINT_FIRST);
    assert.equal(await page.$eval('#msgIcon', i => i.hidden), true);
    await emit(page, 'error', 'x');
    assert.equal(await page.$eval('#msgIcon', i => i.hidden), false);
    await done(page);
  });
});

describe('repair', () => {
  it('asks first; yes checks the archive through the host, no does nothing', async () => {
    for (const accept of [false, true]) {
      const page = await openPage(env);
      await waitMsg(page, 'Client is up to date.' + HINT_FIRST);
      let asked = '';
      page.once('dialog', d => { asked = d.message(); return accept ? d.accept() : d.dismiss(); });
      await page.click('#repair');
      assert.equal(asked, 'Check the client files and reinstall every patch?\nThis downloads all patch files again.');
      assert.equal((await calls(page, 'roRepair')).length, accept ? 1 : 0);
      if (accept) {
        assert.equal(await text(page, '#msg'), 'Checking the patch archive…');
        assert.equal(await page.$eval('#play', b => b.disabled), true);
      }
      await done(page);
    }
  });
});

describe('play and sign-in', () => {
  it('signs in through the browser when the host asks, then plays', async () => {
    const page = await openPage(env, { answers: { roPlay: ['signin', 'ok'] } });
    await waitMsg(page, 'Client is up to date.' + HINT_FIRST);
    await page.click('#play');
    assert.equal(await waitMsg(page, 'Finish signing in on the website: your browser has opened.'),
      'Finish signing in on the website: your browser has opened.');
    assert.equal((await calls(page, 'roSignIn')).length, 1);
    assert.equal(await page.$eval('#cancelSignIn', b => b.hidden), false);
    assert.equal(await page.$eval('#play', b => b.disabled), true);
    await emit(page, 'account', { name: 'Sand Walker' });
    assert.equal(await page.$eval('#cancelSignIn', b => b.hidden), true);
    assert.equal(await text(page, '#acct'), 'Playing as Sand Walker · Sign out');
    assert.equal((await calls(page, 'roPlay')).length, 2);
    assert.equal(await text(page, '#msg'), 'Starting the game…');
    await done(page);
  });

  it('shows every sign-in failure with the help icon and enables Play again', async () => {
    const cases = [
      ['denied', 'Sign-in was cancelled.', 'msg warn'],
      ['cancelled', 'Sign-in was cancelled.', 'msg warn'],
      ['timeout', 'Sign-in took too long. Press Play to try again.', 'msg err'],
      ['listen tcp 127.0.0.1:0: no ports', 'Sign-in did not work: listen tcp 127.0.0.1:0: no ports', 'msg err'],
    ];
    const page = await openPage(env, { answers: { roPlay: 'signin' } });
    await waitMsg(page, 'Client is up to date.' + HINT_FIRST);
    let round = 0;
    for (const [why, msg, cls] of cases) {
      round++;
      await page.click('#play');
      await page.waitForFunction(() => !document.getElementById('cancelSignIn').hidden);
      await page.click('#cancelSignIn');
      assert.equal((await calls(page, 'roCancelSignIn')).length, round);
      await emit(page, 'signin_error', why);
      assert.equal(await text(page, '#msg'), msg);
      assert.equal(await page.$eval('#msg', m => m.className), cls);
      assert.equal(await page.$eval('#msgIcon', i => i.dataset.kind), 'help');
      assert.equal(await page.$eval('#cancelSignIn', b => b.hidden), true);
      assert.equal(await page.$eval('#play', b => b.disabled), false);
      // A later account event no longer plays by itself.
      await emit(page, 'account', { name: 'Sand Walker' });
      assert.equal(await text(page, '#msg'), 'Signed in as Sand Walker.');
      assert.equal((await calls(page, 'roPlay')).length, round);
    }
    await done(page);
  });

  it('reports a start answer that fails the sign-in', async () => {
    const page = await openPage(env, { answers: { roPlay: 'signin', roSignIn: 'no browser found' } });
    await waitMsg(page, 'Client is up to date.' + HINT_FIRST);
    await page.click('#play');
    assert.equal(await waitMsg(page, 'Sign-in did not work: no browser found'), 'Sign-in did not work: no browser found');
    await done(page);
  });

  it('shows blocked and other play answers as errors and enables Play again', async () => {
    const page = await openPage(env);
    await waitMsg(page, 'Client is up to date.' + HINT_FIRST);
    for (const [answer, msg] of [['blocked', 'This account may not play right now. Please contact the staff.'],
      ['launch ragnarok.exe: file not found', 'launch ragnarok.exe: file not found']]) {
      await page.evaluate(a => { window.roPlay = () => Promise.resolve(a); }, answer);
      await page.click('#play');
      assert.equal(await waitMsg(page, msg), msg);
      assert.equal(await page.$eval('#msg', m => m.className), 'msg err');
      assert.equal(await page.$eval('#msgIcon', i => i.dataset.kind), 'help');
      assert.equal(await page.$eval('#play', b => b.disabled), false);
    }
    await done(page);
  });

  it('signs out', async () => {
    const page = await openPage(env, { state: baseState({ account: { name: 'Sand Walker' } }) });
    await waitMsg(page, 'Client is up to date.' + HINT);
    await page.click('#signout');
    assert.equal(await waitMsg(page, 'Signed out.'), 'Signed out.');
    assert.equal(await text(page, '#acct'), '');
    assert.equal((await calls(page, 'roSignOut')).length, 1);
    await done(page);
  });

  it('wires the title strip and the folder button to the host', async () => {
    const page = await openPage(env);
    await waitMsg(page, 'Client is up to date.' + HINT_FIRST);
    await page.evaluate(() => forceHideLoader());
    await page.waitForFunction(() => !document.getElementById('loader'));
    await page.click('#min');
    await page.click('#close');
    await page.click('#folder');
    await page.mouse.click(400, 15);
    for (const n of ['roMinimize', 'roClose', 'roOpenFolder', 'roDrag']) assert.equal((await calls(page, n)).length, 1, n);
    await done(page);
  });
});

describe('language', () => {
  it('keeps the progress text across a switch, and tells the host', async () => {
    const page = await runningPage();
    await emit(page, 'progress', { kind: 'patch', patch: { id: 2, name: 'Item icons', name_ar: 'أيقونات العناصر' },
      name: 'Item icons', index: 3, total: 12, phase: 'download', done: 2202009, bytes: 5033165, fraction: 0.2,
      rate: 0, message: '' });
    await page.click('#langbtn');
    assert.equal(await page.getAttribute('html', 'dir'), 'rtl');
    assert.equal(await page.getAttribute('html', 'lang'), 'ar');
    assert.equal(await text(page, '#msg'),
      `${LRI}[3/12]${PDI} تنزيل أيقونات العناصر ${LRI}(2.1 MB / 4.8 MB)${PDI}`);
    assert.equal(await text(page, '#langbtn'), 'English');
    assert.equal(await text(page, '#play'), 'بدء اللعب ▶');
    assert.deepEqual(await calls(page, 'roSetLang'), [['roSetLang', 'ar']]);
    await page.click('#langbtn');
    assert.equal(await text(page, '#msg'), '[3/12] Downloading Item icons (2.1 MB / 4.8 MB)');
    assert.equal(await page.getAttribute('html', 'dir'), 'ltr');
    await done(page);
  });

  it('rebuilds the ready message with its hint, and shows the static text after an error', async () => {
    let page = await openPage(env, { state: baseState({ account: { name: 'Sand Walker' } }) });
    await waitMsg(page, 'Client is up to date.' + HINT);
    await page.click('#langbtn');
    assert.equal(await text(page, '#msg'), 'اللعبة محدّثة. يمكنك الضغط على «بدء اللعب» لبدء اللعبة.');
    assert.equal(await text(page, '#acct'), `الحساب: ${LRI}Sand Walker${PDI} · تسجيل الخروج`);
    assert.equal(await text(page, '#stat'), 'متصل · 42 لاعباً الآن');
    await done(page);
    page = await runningPage();
    await emit(page, 'error', 'boom');
    await page.click('#langbtn');
    assert.equal(await text(page, '#msg'), 'جارٍ الاتصال بخادم التحديثات…');
    await done(page);
  });

  it('works without roSetLang on the host', async () => {
    const page = await openPage(env, { without: ['roSetLang'] });
    await waitMsg(page, 'Client is up to date.' + HINT_FIRST);
    await page.click('#langbtn');
    assert.equal(await page.getAttribute('html', 'lang'), 'ar');
    await done(page);
  });

  it('uses the Arabic plural forms', async () => {
    const page = await openPage(env, { lang: 'ar' });
    const counts = [0, 1, 2, 3, 11, 102];
    const got = await page.evaluate(ns => ns.map(n => {
      setStatus({ online: true, players: n });
      return [document.getElementById('stat').textContent, T.toInstall(n), T.installedN(n)];
    }), counts);
    assert.deepEqual(got, [
      ['متصل · لا يوجد لاعبون الآن', 'لا توجد تحديثات بانتظار التثبيت…', 'لم يتم تثبيت أي تحديث.'],
      ['متصل · لاعب واحد الآن', 'تحديث واحد بانتظار التثبيت…', 'تم تثبيت تحديث واحد.'],
      ['متصل · لاعبان الآن', 'تحديثان بانتظار التثبيت…', 'تم تثبيت تحديثين.'],
      ['متصل · 3 لاعبين الآن', '3 تحديثات بانتظار التثبيت…', 'تم تثبيت 3 تحديثات.'],
      ['متصل · 11 لاعباً الآن', '11 تحديثاً بانتظار التثبيت…', 'تم تثبيت 11 تحديثاً.'],
      ['متصل · 102 لاعب الآن', '102 تحديث بانتظار التثبيت…', 'تم تثبيت 102 تحديث.'],
    ]);
    await done(page);
  });

  it('isolates engine text inside Arabic sentences only', async () => {
    for (const lang of ['en', 'ar']) {
      const page = await runningPage({}, lang);
      const wrap = s => (lang === 'ar' ? LRI + s + PDI : s);
      await emit(page, 'error', 'connection refused');
      assert.equal(await text(page, '#msg'), wrap('connection refused'));
      await emit(page, 'progress', { kind: '', phase: 'verify', message: 'p.grf is fine (3 files)', fraction: 0.5, rate: 2048 });
      assert.equal(await text(page, '#msg'), wrap('p.grf is fine (3 files)'));
      assert.equal(await text(page, '#speed'), wrap('2 KB/s'));
      await done(page);
    }
  });

  it('marks news without Arabic as left-to-right in the Arabic page', async () => {
    const page = await openPage(env, { lang: 'ar', state: baseState({ lang: 'ar' }) });
    await page.waitForFunction(() => document.querySelectorAll('#news li b').length === 2);
    assert.deepEqual(await page.$$eval('#news li', l => l.map(x => [x.querySelector('b').textContent, x.getAttribute('dir')])),
      [['مضاعفة الغنائم', null], ['Welcome', 'ltr']]);
    await done(page);
  });
});

describe('small helpers', () => {
  it('hs writes sizes', async () => {
    const page = await openPage(env, { stateNever: true });
    const got = await page.evaluate(() => [0, 1023, 1024, 1536, 1048575, 1048576, 1073741823, 1073741824, 1610612736].map(hs));
    assert.deepEqual(got, ['0 B', '1023 B', '1 KB', '2 KB', '1024 KB', '1.0 MB', '1024.0 MB', '1.00 GB', '1.50 GB']);
    assert.deepEqual(await page.evaluate(() => [esc('<a href="x">&</a>'), esc(null), esc(undefined)]),
      ['&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;', '', '']);
    assert.equal(await page.evaluate(() => fmtDate('not a date')), '');
    await done(page);
  });

  it('status pill classes and texts', async () => {
    const page = await openPage(env, { stateNever: true });
    const cases = [
      [null, 'dot', 'Status unavailable'],
      [{ online: true, players: 5 }, 'dot on', 'Online · 5 playing'],
      [{ online: false, players: 0 }, 'dot off', 'Server offline'],
      [{ state: 'partial', online: true, players: 3 }, 'dot some', 'Partly online · 3 playing'],
      [{ state: 'down', online: true, players: 3 }, 'dot off', 'Server offline'],
      [{ state: 'up', online: false, players: 1 }, 'dot on', 'Online · 1 playing'],
    ];
    for (const [st, cls, msg] of cases) {
      const got = await page.evaluate(s => {
        setStatus(s);
        return [document.getElementById('dot').className, document.getElementById('stat').textContent];
      }, st);
      assert.deepEqual(got, [cls, msg], JSON.stringify(st));
    }
    await done(page);
  });
});

describe('preview', () => {
  it('shows the bar and simulates each state without asking the host to work', async () => {
    const page = await openPage(env, { state: baseState({ preview: 'progress', account: { name: 'Sand Walker' } }) });
    await page.waitForFunction(() => !document.getElementById('previewbar').hidden);
    assert.equal(await text(page, '#msg'), '[3/12] Downloading Item icons (2.1 MB / 4.8 MB)');
    assert.equal(await text(page, '#pct'), '45%');
    assert.equal(await text(page, '#speed'), '3.4 MB/s');
    const cases = [
      ['ready', 'Client is up to date.' + HINT, 'dot on', false],
      ['pending', '3 patches to install…', 'dot on', true],
      ['install', '[3/12] Installing Item icons', 'dot on', true],
      ['verify', 'Checking the patch archive (1240 / 2066 files)', 'dot on', true],
      ['warn', 'Client is up to date. The game server is offline right now; try again in a bit.', 'dot some', false],
      ['error', 'Item icons is corrupt (checksum mismatch); try again', 'dot on', true],
      ['offline', 'Cannot reach the patch server: connection refused (127.0.0.1:3100)', 'dot off', true],
    ];
    for (const [kind, msg, dotCls, playOff] of cases) {
      await page.click(`#previewbar [data-sim="${kind}"]`);
      assert.equal(await text(page, '#msg'), msg, kind);
      assert.equal(await page.$eval('#dot', d => d.className), dotCls, kind);
      assert.equal(await page.$eval('#play', b => b.disabled), playOff, kind);
      assert.equal(await page.$eval('#retry', b => b.hidden), !(kind === 'error' || kind === 'offline'), kind);
    }
    await page.click('#previewbar [data-sim="ready"]');
    await page.click('#repair');
    assert.equal(await text(page, '#msg'), 'Checking the patch archive (1240 / 2066 files)');
    await page.click('#previewbar [data-sim="ready"]');
    await page.click('#play');
    assert.equal(await text(page, '#msg'), 'Starting the game…');
    for (const n of ['roStart', 'roRepair', 'roPlay']) assert.equal((await calls(page, n)).length, 0, n);
    await done(page);
  });
});

describe('sprites', () => {
  it('sizes strips by their height and places still actors by writing direction', async () => {
    for (const lang of ['en', 'ar']) {
      const page = await openPage(env, { lang, state: baseState({ lang }) });
      await page.waitForFunction(() => document.querySelector('#notesPanel .actor') &&
        document.querySelector('#notesPanel .actor').style.width === '48px');
      const priest = await page.$eval('#notesPanel .actor', el => ({ left: el.style.left, right: el.style.right,
        top: el.style.top, bottom: el.style.bottom, cls: el.className }));
      assert.deepEqual(priest, lang === 'en'
        ? { left: '', right: '16px', top: '-47px', bottom: 'auto', cls: 'actor' }
        : { left: '16px', right: '', top: '-47px', bottom: 'auto', cls: 'actor flip' });
      // The assassin is flipped in the theme, so it reads unmirrored in Arabic.
      assert.equal(await page.$eval('.shell > .actor', el => el.className), lang === 'en' ? 'actor flip behind' : 'actor behind');
      await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--perch-gap').trim() === '60px');
      await done(page);
    }
  });

  it('plays a strip frame by frame, still for one frame or frame time 0', async () => {
    const page = await openPage(env, { stateNever: true });
    const got = await page.evaluate(async () => {
      const run = (url, ms) => new Promise(res => {
        const el = document.createElement('div');
        document.body.appendChild(el);
        playStrip(el, url, ms, h => res({ h, w: el.style.width, anim: !!el._anim }));
      });
      return [await run(theme.assets['emote_3.png'], 50), await run(theme.assets['item_loot.png'], 100),
        await run(theme.assets['poring_walk.png'], 0)];
    });
    assert.deepEqual(got, [{ h: 32, w: '32px', anim: true }, { h: 24, w: '24px', anim: false }, { h: 32, w: '32px', anim: false }]);
    await done(page);
  });

  it('skips actors without their file and scenes without a cast', async () => {
    const theme = builtinTheme({ actors: [{ file: 'nope.png', ms: 100, at: 'news' }, { file: '', ms: 0, scene: 'random', delay: 10 },
      { file: '', ms: 0, scene: 'boss', delay: 10 }] });
    theme.assets = { 'emo_ok.png': theme.assets['emo_ok.png'] };
    theme.css = '';
    const page = await openPage(env, { theme });
    await waitMsg(page, 'Client is up to date.' + HINT_FIRST);
    await page.waitForTimeout(300);
    assert.equal(await page.$$eval('.actor', a => a.length), 0);
    await done(page);
  });

  it('builds the cast pools and picks names not on stage', async () => {
    const page = await openPage(env, { stateNever: true });
    const got = await page.evaluate(() => {
      const players = castPool(false).sort();
      const bosses = castPool(true).sort();
      onStage.clear();
      players.slice(1).forEach(n => onStage.add(n));
      const fresh = pickFresh(players);
      onStage.clear();
      return { players, bosses, fresh, none: pickFresh([]) };
    });
    assert.ok(got.players.length >= 12, got.players.join());
    assert.ok(got.players.includes('wizard') && got.players.includes('knight') && got.players.includes('hunter'));
    assert.ok(got.players.every(n => !n.startsWith('boss_') && !n.startsWith('poring')));
    assert.ok(got.bosses.length >= 4 && got.bosses.every(n => n.startsWith('boss_')));
    assert.equal(got.fresh, got.players[0]);
    assert.equal(got.none, null);
    await done(page);
  });

  it('gives two characters asking for the same emote different bubbles', async () => {
    const page = await openPage(env, { stateNever: true });
    const files = await page.evaluate(async () => {
      const a = puppet('wizard', { default: 100 }, 50), b = puppet('knight', { default: 100 }, 50);
      a.place(100); b.place(200);
      const seen = [];
      const obs = new MutationObserver(ms => ms.forEach(m => m.addedNodes.forEach(n => n.classList && n.classList.contains('emote') && seen.push(n.dataset.file))));
      obs.observe(document.getElementById('stage'), { childList: true });
      await Promise.all([a.emote([3]), b.emote([3])]);
      a.remove(); b.remove();
      return seen;
    });
    assert.equal(files.length, 2);
    assert.equal(files[0], 'emote_3.png');
    assert.notEqual(files[1], 'emote_3.png');
    await done(page);
  });

  it('reads clip frame times from the actor, the theme, then the default', async () => {
    const page = await openPage(env, { stateNever: true });
    const got = await page.evaluate(() => [
      clipMs('boss_golem', 'attack', { default: 100 }),
      clipMs('wizard', 'stand', { default: 100, stand: 1500, sit: 1500 }),
      clipMs('wizard', 'walk_e', { default: 100, stand: 1500, sit: 1500 }),
      clipMs('poring', 'walk', { default: 100 }),
      clipMs('item', 'loot', { default: 0 }),
    ]);
    assert.deepEqual(got, [140, 1500, 100, 60, 0]);
    await done(page);
  });

  // The window repaints once per change of the page, so everything that moves shares the ticks
  // of one clock: strips with 100 ms frames, walkers and the Play pulse change on the same
  // multiples of 100 ms, whenever each of them started.
  it('changes strips, walkers and the Play pulse only on shared ticks', async () => {
    const page = await openPage(env, { clock: true, state: baseState() });
    await page.clock.runFor(3000);
    await page.evaluate(() => {
      window.__times = [];
      const a = document.createElement('div'), b = document.createElement('div');
      document.body.append(a, b);
      const walker = puppet('wizard', { default: 100 }, 50);
      walker.place(100);
      window.__walker = walker;
      new MutationObserver(ms => ms.forEach(m => {
        if (m.target === a || m.target === b || m.target === walker.el || m.target.id === 'play') {
          window.__times.push(performance.now());
        }
      })).observe(document.body, { attributes: true, subtree: true, attributeFilter: ['style'] });
      playStrip(a, theme.assets['wizard_walk_e.png'], 100);
      setTimeout(() => playStrip(b, theme.assets['knight_walk_e.png'], 100), 30);
      walker.walkTo(300);
    });
    for (let i = 0; i < 30; i++) {
      await page.clock.runFor(50);
      await page.waitForTimeout(5);
    }
    const got = await page.evaluate(() => ({ times: window.__times, x: window.__walker.x }));
    assert.ok(got.x > 100, 'the walker moved');
    assert.ok(got.times.length > 20, got.times.length + ' changes');
    assert.deepEqual(got.times.filter(t => Math.round(t) % 100 !== 0), []);
    await done(page);
  });
});

describe('screenshots', () => {
  it('writes the English and Arabic pages, ready and downloading', async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    for (const lang of ['en', 'ar']) {
      for (const kind of ['ready', 'downloading']) {
        const state = baseState({ lang, account: { name: 'Sand Walker' }, pending: kind === 'ready' ? 0 : 3 });
        const page = await openPage(env, { lang, state });
        await page.waitForFunction(() => window.__calls.some(c => c[0] === 'roStart') || !document.getElementById('play').disabled);
        if (kind === 'downloading') {
          await emit(page, 'progress', { kind: 'patch', patch: state.patches[1], name: 'Item icons', index: 2, total: 3,
            phase: 'download', done: 2202009, bytes: 5033165, fraction: 0.42, rate: 1572864, message: '' });
        }
        await page.waitForFunction(() => !document.getElementById('loader'), null, { timeout: 6000 });
        await page.waitForTimeout(1500);
        const file = path.join(SHOTS, `page-${lang}-${kind}.png`);
        await page.screenshot({ path: file });
        assert.ok(fs.statSync(file).size > 10000);
        await done(page);
      }
    }
  });
});
