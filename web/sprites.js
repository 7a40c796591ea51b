// The page clock and the sprite characters: the one ticker every moving thing steps on, the
// Play button's pulse, the mascot, the still actors and the scenes. Loaded before page.js, whose
// start-up starts the clock; it reads the page's state (theme, language) only when called.
'use strict';

// ---------------------------------------------------------------- clock

// One clock for everything that moves on the page once it is shown: sprite frames, walkers,
// fades, the Play pulse and the scenes' pauses. A window painted on the processor pays for a
// repaint mostly per frame sent to the screen, hardly per pixel, so changes that land on the same
// tick share one repaint, and between ticks the page is left alone. Ticks fall on multiples of
// TICK_MS of the page's clock, so strips with the same frame time change together.
const TICK_MS = 50;
// Walkers, fades, the Play pulse and strips with frames of 100 ms or more step on every second
// tick, the frame time of most strips: pixel art stepping 10 times a second still reads as
// walking, and the window repaints half as often.
const MOVE_MS = 2 * TICK_MS;
const ticker = {
  jobs: new Map(),  // job → { grid: the multiple of TICK_MS it runs on, moves: whether it animates }
  timer: 0,
  at: 0,            // the tick the timer is set for
  // While paused, the jobs that animate (frames, walkers, the scenes' pauses) wait and the scene
  // stands still; showing a strip's first frame goes on. The scene clock leaves the pause out,
  // so a walker resumes where it stopped instead of jumping to its goal.
  paused: false,
  pausedAt: 0,
  pausedFor: 0,
  sceneNow() { return (this.paused ? this.pausedAt : performance.now()) - this.pausedFor; },
  pause(on) {
    if (on === this.paused) return;
    const now = performance.now();
    if (on) this.pausedAt = now; else this.pausedFor += now - this.pausedAt;
    this.paused = on;
    this.arm();
  },
  // fn(now) runs on every tick that is a multiple of grid until it returns true; the result
  // cancels it. Only the ticks some job needs wake the page. A job that moves something waits
  // while the ticker is paused.
  every(fn, grid = MOVE_MS, moves = true) {
    this.jobs.set(fn, { grid, moves });
    this.arm();
    return () => { this.jobs.delete(fn); };
  },
  // fn() runs on the first walker step at or after ms of scene time from now.
  after(ms, fn) {
    const due = this.sceneNow() + ms;
    return this.every(() => {
      if (this.sceneNow() < due) return false;
      fn();
      return true;
    });
  },
  arm() {
    const now = performance.now();
    let next = Infinity;
    for (const { grid, moves } of this.jobs.values()) {
      if (!(moves && this.paused)) next = Math.min(next, (Math.floor(now / grid) + 1) * grid);
    }
    if (next === Infinity) { clearTimeout(this.timer); this.timer = 0; return; }
    if (this.timer && this.at <= next) return;
    clearTimeout(this.timer);
    this.at = next;
    this.timer = setTimeout(() => this.run(), next - now);
  },
  run() {
    this.timer = 0;
    // A timer fires a little early or late; the tick is still the one it was set for.
    const now = this.at;
    for (const [fn, { grid, moves }] of [...this.jobs]) {
      if (now % grid !== 0 || (moves && this.paused)) continue;
      let end = true;
      try { end = fn(now); } catch (e) { console.error('tick:', e); }
      if (end) this.jobs.delete(fn);
    }
    this.arm();
  },
};

function sleep(ms) { return new Promise(r => ticker.after(ms, r)); }

// Runs f(k) every MOVE_MS for ms, k going from 0 to 1; f may end it early by returning true.
function tween(ms, f) {
  const t0 = ticker.sceneNow();
  return new Promise(res => ticker.every(() => {
    const k = Math.min(1, Math.max(0, (ticker.sceneNow() - t0) / ms));
    if (f(k) !== true && k < 1) return false;
    res();
    return true;
  }));
}

// The Play button's ring pulses every 3.6 s: it grows and fades back in six 200 ms steps and is
// still until the next pulse. Each step costs the window a repaint as wide as the bottom row, so
// the ring repaints under twice a second where one that never rests would repaint five times.
// The steps fall on ticks of the sprite frames (the ring's size and colour are custom properties
// of ui.css).
const PULSE = [0, 1 / 3, 2 / 3, 1, 2 / 3, 1 / 3];  // then 0 for the rest of the cycle
const PULSE_CYCLE = 18;  // steps of 2 * MOVE_MS
function pulsePlay() {
  const btn = $('play');
  const still = matchMedia('(prefers-reduced-motion: reduce)');
  let shown = -1;
  ticker.every(now => {
    const step = Math.floor(now / (2 * MOVE_MS)) % PULSE_CYCLE;
    const k = btn.disabled || still.matches || ticker.paused ? -1 : PULSE[step] || 0;
    if (k === shown) return false;
    shown = k;
    if (k < 0) {
      btn.style.removeProperty('--pulse-spread');
      btn.style.removeProperty('--pulse-mix');
      return false;
    }
    btn.style.setProperty('--pulse-spread', (8 * k).toFixed(1) + 'px');
    btn.style.setProperty('--pulse-mix', (45 * (1 - k)).toFixed(1) + '%');
    return false;
  }, 2 * MOVE_MS, false);
}

// ---------------------------------------------------------------- pausing

// Moving pictures that go on for minutes are a barrier to players who cannot read or
// concentrate beside them: the system's reduced-motion setting stills the scene, and the
// title strip's pause button lets anyone still it (or start it again).
const reducedMotion = matchMedia('(prefers-reduced-motion: reduce)');
let motionChoice = null;  // the player's own choice, which wins over the system setting

function motionPaused() { return motionChoice !== null ? motionChoice : reducedMotion.matches; }

function setMotionPaused(on) {
  motionChoice = !!on;
  applyMotion();
}

function applyMotion() {
  const on = motionPaused();
  ticker.pause(on);
  document.body.classList.toggle('still', on);
  const b = document.getElementById('motion');
  if (b) b.setAttribute('aria-pressed', String(on));
}
reducedMotion.addEventListener('change', applyMotion);
function rnd(a, b) { return a + Math.random() * (b - a); }
function coin() { return Math.random() < 0.5; }

// ---------------------------------------------------------------- sprites

// Moves a strip's background one frame every ms on the page clock, touching the style only when
// the frame changes. Frames are counted from the clock's zero, not from the start, so every strip
// with the same frame time steps on the same tick. Shaped like an Animation: cancel, onfinish.
function stepFrames(el, n, h, ms, once) {
  let first = -1, shown = 0;
  // A frame time of MOVE_MS or more changes frames only with the walkers; a frame may then stay
  // a tick longer than asked, but the strip keeps its pace.
  const grid = ms >= MOVE_MS ? MOVE_MS : TICK_MS;
  const a = { onfinish: null, cancel() { stop(); } };
  const stop = ticker.every(now => {
    const f = Math.floor(now / ms);
    if (first < 0) first = f;
    let i = f - first;
    if (once && i >= n) {
      if (a.onfinish) a.onfinish();
      return true;
    }
    i %= n;
    if (i !== shown) {
      shown = i;
      el.style.backgroundPosition = -(i * h) + 'px 0px';
    }
    return false;
  }, grid);
  return a;
}

// Strip sizes by address: characters change clips all the time, and every new image is a load.
const stripSizes = new Map();
function stripSize(url) {
  let p = stripSizes.get(url);
  if (!p) {
    p = new Promise(res => {
      const img = new Image();
      img.onload = () => res({ w: img.naturalWidth, h: img.naturalHeight });
      img.onerror = () => { stripSizes.delete(url); res(null); };
      img.src = url;
    });
    stripSizes.set(url, p);
  }
  return p;
}

// A strip is N square frames side by side; stepping the background keeps every frame on the pixel grid.
function playStrip(el, url, ms, done, once) {
  const token = {};
  el._strip = token;
  stripSize(url).then(size => {
    if (!size) {
      if (el._strip === token && done) done(0);
      return;
    }
    const show = () => {
      if (el._strip !== token) return;
      const { w, h } = size;
      const n = Math.max(1, Math.round(w / h));
      el.style.width = h + 'px';
      el.style.height = h + 'px';
      el.style.backgroundImage = 'url("' + url + '")';
      el.style.backgroundSize = w + 'px ' + h + 'px';
      el.style.backgroundRepeat = 'no-repeat';
      el.style.backgroundPosition = '0px 0px';
      if (el._anim) { el._anim.cancel(); el._anim = null; }
      ms = Number(ms) || 0;
      if (n > 1 && ms > 0) {
        const anim = stepFrames(el, n, h, ms, once);
        el._anim = anim;
        if (once) {
          anim.onfinish = () => {
            if (el._anim === anim) { el.style.backgroundPosition = -((n - 1) * h) + 'px 0px'; el._anim = null; }
            if (done) done(h);
          };
          return;
        }
      }
      if (done) done(h);
    };
    // Shown with the next step of the walkers, together with whatever else changes then.
    ticker.every(() => {
      show();
      return true;
    }, MOVE_MS, false);
  });
}

let mascotMode = '';
function mascot(mode) {
  if (!theme.mascot) return;
  const file = mode === 'walk' ? 'poring_walk.png' : 'poring_idle.png';
  const url = asset(file);
  if (!url || mode === mascotMode) return;
  mascotMode = mode;
  const prop = getComputedStyle(document.documentElement)
    .getPropertyValue(mode === 'walk' ? '--mascot-walk-ms' : '--mascot-idle-ms').trim();
  const ms = parseFloat(prop);
  playStrip($('mascot'), url, isNaN(ms) ? (mode === 'walk' ? 40 : 100) : ms);
}

function actorHost(a) {
  if (a.onPlay) return $('perch');
  switch (a.at) {
    case 'news': return $('newsPanel');
    case 'notes': return $('notesPanel');
    case 'play': return $('perch');
    case 'shell': return document.querySelector('.shell');
    default: return $('stage');
  }
}

function placeActors(list) {
  const rtl = T.dir === 'rtl';
  for (const a of list || []) {
    if (!a) continue;
    if (a.scene) { runScene(a); continue; }
    const url = asset(a.file);
    if (!url) continue;
    const hostEl = actorHost(a);
    if (!hostEl) continue;
    const el = document.createElement('div');
    el.className = 'actor';
    el.setAttribute('aria-hidden', 'true');
    if (!!a.flip !== rtl) el.classList.add('flip');
    if (a.behind) el.classList.add('behind');
    const start = a.start || a.left, end = a.end || a.right;
    if (start) el.style[rtl ? 'right' : 'left'] = start;
    if (end) el.style[rtl ? 'left' : 'right'] = end;
    if (a.top) el.style.top = a.top;
    if (a.bottom) el.style.bottom = a.bottom;
    else if (a.top) el.style.bottom = 'auto';
    el.dataset.file = a.file;
    hostEl.appendChild(el);
    const perch = hostEl.id === 'perch';
    playStrip(el, url, a.ms, frame => {
      if (perch && frame) document.documentElement.style.setProperty('--perch-gap', Math.max(0, frame + 12) + 'px');
    });
  }
}

// Frame time of a clip: the actor's own table, then the theme's clip timings, then the table's default.
function clipMs(name, clip, table) {
  if (table && table[clip] !== undefined) return table[clip];
  const c = theme.clips && theme.clips[name];
  if (c && c[clip] !== undefined) return c[clip];
  return (table && table.default) || 0;
}

const emotesBusy = new Set();
const onStage = new Set();

function puppet(name, table, speed) {
  const stage = $('stage');
  const el = document.createElement('div');
  el.className = 'actor scene';
  el.setAttribute('aria-hidden', 'true');
  el.style.visibility = 'hidden';
  el.dataset.name = name;
  stage.appendChild(el);
  const p = {
    name, el, x: 0, h: 0,
    has: clip => !!asset(name + '_' + clip + '.png'),
    loop: clip => new Promise(res => {
      const url = asset(name + '_' + clip + '.png');
      if (!url) { res(); return; }
      playStrip(el, url, clipMs(name, clip, table), h => { if (h) p.h = h; res(); });
    }),
    once: clip => new Promise(res => {
      const url = asset(name + '_' + clip + '.png');
      if (!url) { res(); return; }
      playStrip(el, url, clipMs(name, clip, table), h => { if (h) p.h = h; res(); }, true);
    }),
    place: x => { p.x = x; el.style.left = x + 'px'; el.style.visibility = 'visible'; el.style.opacity = ''; },
    walkTo: async (x, east, west) => {
      await p.loop(x > p.x ? (east || 'walk_e') : (west || 'walk_w'));
      const from = p.x, dist = x - from;
      const dur = Math.abs(dist) / Math.max(1, speed) * 1000;
      if (dur <= 0) return;
      await tween(dur, k => {
        if (!el.isConnected) return true;
        const x = Math.round(from + dist * k);
        if (x !== p.x) { p.x = x; el.style.left = x + 'px'; }
      });
    },
    emote: async wishes => {
      const all = Object.keys(theme.assets).filter(n => /^emote_\d+\.png$/.test(n));
      if (!all.length) return;
      const kept = (wishes || []).map(n => 'emote_' + n + '.png').filter(f => asset(f) && !emotesBusy.has(f));
      const free = all.filter(f => !emotesBusy.has(f));
      const pool = kept.length ? kept : free.length ? free : all;
      const file = pool[Math.floor(Math.random() * pool.length)];
      emotesBusy.add(file);
      setTimeout(() => emotesBusy.delete(file), 6000);
      const b = document.createElement('div');
      b.className = 'emote';
      b.setAttribute('aria-hidden', 'true');
      b.dataset.file = file;
      b.style.left = p.x + 'px';
      b.style.bottom = Math.max(0, (p.h || 48) - 12) + 'px';
      stage.appendChild(b);
      await new Promise(res => playStrip(b, asset(file), 50, res, true));
      b.remove();
    },
    fade: async () => {
      await tween(700, k => { el.style.opacity = String(1 - k); });
      el.style.visibility = 'hidden';
    },
    remove: () => el.remove(),
  };
  return p;
}

function castPool(boss) {
  const names = [];
  for (const file of Object.keys(theme.assets || {})) {
    const m = /^([A-Za-z0-9_.-]+)_stand\.png$/.exec(file);
    if (!m) continue;
    const n = m[1];
    if (!asset(n + '_walk_e.png')) continue;
    if (boss) { if (n.startsWith('boss_')) names.push(n); }
    else if (!n.startsWith('boss_') && !n.startsWith('poring') && asset(n + '_sit.png')) names.push(n);
  }
  return names;
}

function pickFresh(pool) {
  if (!pool || !pool.length) return null;
  const fresh = pool.filter(n => !onStage.has(n));
  const from = fresh.length ? fresh : pool;
  return from[Math.floor(Math.random() * from.length)];
}

async function runScene(actor) {
  if (actor.scene === 'boss') return runBoss(actor);
  await sleep(actor.delay || rnd(500, 4000));
  for (;;) {
    const name = actor.scene === 'random' ? pickFresh(castPool(false)) : actor.scene;
    if (!name) return;
    onStage.add(name);
    const table = Object.assign({ default: 100, stand: 1500, sit: 1500 }, actor.ms_clips || {});
    const p = puppet(name, table, actor.speed || rnd(40, 60));
    if (p.has('stand')) {
      try { await runStory(actor, p); } catch (e) { console.error('scene ' + name + ':', e); }
    }
    p.remove();
    onStage.delete(name);
    await sleep(rnd(3000, 9000));
  }
}

async function runBoss(actor) {
  await sleep(actor.delay || rnd(10000, 25000));
  for (;;) {
    const name = pickFresh(castPool(true));
    if (!name) return;
    onStage.add(name);
    const W = $('stage').clientWidth;
    const p = puppet(name, { default: 100 }, actor.speed || rnd(28, 45));
    try {
      p.place(coin() ? -160 : W + 160);
      await p.walkTo(rnd(0.3 * W, 0.7 * W));
      await p.loop('stand');
      await sleep(rnd(800, 1600));
      if (p.has('attack')) {
        let passes = 0;
        do { await p.once('attack'); passes++; } while (passes < Math.round(rnd(1, 3)));
      }
      await p.loop('stand');
      await sleep(rnd(1000, 2500));
      if (coin()) {
        await p.walkTo(rnd(0.2 * W, 0.8 * W));
        if (p.has('attack')) await p.once('attack');
        await p.loop('stand');
        await sleep(rnd(600, 1500));
      }
      await p.walkTo(coin() ? -160 : W + 160);
    } catch (e) {
      console.error('boss ' + name + ':', e);
    }
    p.remove();
    onStage.delete(name);
    await sleep(actor.every || rnd(20000, 60000));
  }
}

async function runStory(actor, p) {
  const W = $('stage').clientWidth;
  const stories = ['rest', 'practice'];
  if (asset('poring_walk.png') && p.has('attack')) stories.push('hunt');
  if (p.has('cast')) stories.push('cast');
  const story = stories[Math.floor(Math.random() * stories.length)];
  p.story = story;

  const fromLeft = actor.start ? actor.start === 'left' : coin();
  const enter = async () => { p.place(fromLeft ? -70 : W + 70); await p.walkTo(rnd(90, W - 240)); };
  const stand = async t => { await p.loop('stand'); await sleep(t); };
  const leave = async () => { await p.walkTo(coin() ? -70 : W + 70); p.el.style.visibility = 'hidden'; };

  switch (story) {
    case 'rest':
      await enter(); await stand(rnd(900, 1800)); await p.emote([2, 10, 1]);
      await p.loop('sit'); await sleep(rnd(4000, 8000));
      if (coin()) await p.emote([2, 5]);
      await sleep(rnd(1000, 3000)); await stand(800); await p.emote([12, 34, 3]);
      await leave();
      break;
    case 'hunt': {
      await enter(); await stand(600);
      const side = p.x < W / 2 ? 1 : -1;
      const mob = puppet('poring', { default: 100 }, 40);
      try {
        mob.place(side > 0 ? W + 40 : -40);
        await p.emote([0]);
        await mob.walkTo(p.x + side * 58, 'walk', 'walk');
        await mob.loop('idle');
        if (p.has('ready')) { await p.loop('ready'); await sleep(700); }
        await p.once('attack');
        if (mob.has('hurt')) await mob.once('hurt');
        if (mob.has('attack') && p.has('hurt')) {
          await mob.once('attack'); await p.once('hurt'); await p.emote([7, 5]);
        }
        for (let i = 0; i < 2; i++) { await p.once('attack'); await mob.once('hurt'); }
        if (mob.has('die')) await mob.once('die');
        await sleep(400);
        const lootX = mob.x;
        await mob.fade();
        mob.remove();
        if (asset('item_loot.png')) {
          const loot = puppet('item', { default: 0 }, 40);
          try {
            await loot.loop('loot');
            loot.place(lootX);
            await tween(350, k => { loot.el.style.transform = 'translate(-50%, ' + Math.round(-26 * (1 - k * k)) + 'px)'; });
            await stand(500);
            await p.walkTo(lootX - side * 22);
            await p.loop('stand');
            if (p.has('pickup')) await p.once('pickup');
            loot.remove();
            await p.emote([9, 3, 12]);
          } finally { loot.remove(); }
        } else {
          await p.loop('stand'); await p.emote([12, 3]);
        }
      } finally { mob.remove(); }
      await stand(rnd(600, 1400)); await leave();
      break;
    }
    case 'practice':
      await enter(); await stand(700); await p.emote([11, 0]);
      if (p.has('ready')) { await p.loop('ready'); await sleep(1200); }
      for (let i = 0; i < 3; i++) await p.once('attack');
      if (p.has('cast')) { await stand(400); await p.once('cast'); await p.emote([5, 15]); }
      await stand(rnd(600, 1500)); await leave();
      break;
    case 'cast':
      await enter(); await stand(600); await p.emote([1]);
      for (let i = 0; i < 2; i++) await p.once('cast');
      await p.emote([12, 34]); await p.loop('sit'); await sleep(rnd(2500, 5000));
      await stand(600); await leave();
      break;
  }
}
