// The control page: the server's public description (/info/server), the state of /control/info,
// the actions of the control API, and the password only when the API asks for it (sent once, to
// pair this browser: the page keeps a device token, never the password). Nothing is loaded from
// anywhere else, and there is no inline script: the page's Content-Security-Policy forbids it.
//
// How it is put together: `state` holds what the page knows; each card is an object in `cards`
// with `setUp()` (wire its controls, once), `render()` (show `state`) and `tick()` (once a
// second, for countdowns), each optional. A new card is a section in index.html and one more
// entry in `cards`. Feedback goes through `toast`, requests through `call`, pairing and
// the token through `credentials`.
'use strict';

const $ = (id) => document.getElementById(id);

const pollInterval = 5000;
const toastTimes = { ok: 4000, error: 10000 }; // ms on screen

const state = {
  server: null, // GET /info/server: computerName, localName, dryRun, version
  tls: null, // GET /info/tls over plain HTTP: mode (off, optional, required); null when unknown
  info: null, // GET /control/info; null while unknown
  // 'loading' before the first answer; 'open' while /control answers; 'unknown' when the first
  // answer was a failure (no answer, busy); 'password' while it waits for one; 'refused' when
  // the browser rule refuses this page's name.
  access: 'loading',
  pending: [], // the scheduled power actions shown, each with its row
};

let serverOffset = 0; // the computer's clock minus this one's, in ms
let pollTimer = 0;
let ticker = 0;

// ---- Pairing: the password is asked for only when the API wants one, and used once ----
//
// The password is sent once, to POST /control/tokens, which answers with a device token for
// this browser; the page keeps the token (localStorage, for this computer's address) and sends
// it instead of the password from then on. The password itself is never kept. A token the
// computer no longer takes (revoked, or the password changed) is dropped and the password
// asked for again.

// Header values travel as bytes: a password goes as its UTF-8 bytes.
function bearer(value) {
  return { Authorization: `Bearer ${String.fromCharCode(...new TextEncoder().encode(value))}` };
}

const credentials = {
  key: 'orv.token',
  memory: '', // where localStorage is not available
  get() {
    try {
      return localStorage.getItem(this.key) || '';
    } catch (e) {
      return this.memory;
    }
  },
  set(value) {
    this.memory = value;
    try {
      if (value) localStorage.setItem(this.key, value);
      else localStorage.removeItem(this.key);
    } catch (e) {
      // memory holds it
    }
  },
  headers() {
    const value = this.get();
    return value ? bearer(value) : {};
  },
  // The name this browser is listed under in `orvane-settings tokens` on the computer, with a
  // few random letters, so that two browsers never replace each other's token.
  deviceName() {
    const random = new Uint8Array(3);
    crypto.getRandomValues(random);
    const suffix = Array.from(random, (b) => b.toString(16).padStart(2, '0')).join('');
    return `browser ${suffix}`;
  },
  // Pairs with the password: { ok } once a token is kept, or what `call` answers. A computer
  // without a password has nothing to pair (409): the API is open, and nothing is kept.
  async pair(password) {
    const result = await call('POST', '/control/tokens', { name: this.deviceName() }, bearer(password));
    if (result.ok && result.data && typeof result.data.token === 'string') {
      this.set(result.data.token);
      return { ok: true };
    }
    if (result.status === 409 && result.data && result.data.error === 'No password is set') return { ok: true };
    if (result.status === 401) return { ok: false, status: 401, text: 'Wrong password.' };
    return result;
  },
};

// ---- Times ----

function two(n) {
  return String(n).padStart(2, '0');
}

// "4:59" or "1:04:59".
function countdown(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

// How long something has lasted, never more than it has: "42 s", "5 min", "1 h 1 min".
function elapsed(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  const m = Math.floor((s % 3600) / 60);
  return m ? `${Math.floor(s / 3600)} h ${m} min` : `${Math.floor(s / 3600)} h`;
}

// "30 s", "5 min", "2 h", "1 h 30 min".
function span(seconds) {
  if (seconds < 60) return `${seconds} s`;
  if (seconds < 3600) return `${Math.ceil(seconds / 60)} min`;
  const h = Math.floor(seconds / 3600);
  const m = Math.round((seconds % 3600) / 60);
  return m ? `${h} h ${m} min` : `${h} h`;
}

function clock(date) {
  return date.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
}

// Seconds from now (on the computer's clock) until an ISO time.
function secondsUntil(iso) {
  return (Date.parse(iso) - (Date.now() + serverOffset)) / 1000;
}

// ---- Feedback: a toast at the bottom of the screen, over the page, which it never moves ----

const toast = {
  timer: 0,
  lasting: false, // it shows a condition found by polling, until polling finds it gone
  show(text, { ok = false, lasting = false } = {}) {
    const box = $('message');
    clearTimeout(this.timer);
    box.textContent = text;
    box.hidden = false;
    box.classList.toggle('ok', ok);
    this.lasting = lasting;
    if (!lasting) this.timer = setTimeout(() => this.clear(), ok ? toastTimes.ok : toastTimes.error);
  },
  clear() {
    clearTimeout(this.timer);
    $('message').hidden = true;
    $('message').textContent = '';
    this.lasting = false;
  },
  // Ends a condition that polling showed (and nothing an action said).
  settle() {
    if (this.lasting) this.clear();
  },
};

// ---- Requests ----

// The address to give a person whose page was opened by a name the computer does not know:
// the name the computer answers to on the network, on this page's port.
function ownAddress() {
  const port = location.port ? `:${location.port}` : '';
  const name = (state.server && state.server.localName) || 'NAME.local';
  return `${location.protocol}//${name}${port}/`;
}

function explain(response, data) {
  const said = data && (typeof data.error === 'string' ? data.error : data.reason);
  const wait = Number.parseInt(response.headers.get('Retry-After'), 10);
  const later = Number.isFinite(wait) ? ` Try again in ${span(wait)}.` : '';
  switch (response.status) {
    case 401:
      return credentials.get()
        ? 'This computer no longer knows this browser: its password pairs it again.'
        : 'This computer asks for a password.';
    case 403:
      return `The computer takes no commands from a page opened as ${location.host}. ` +
        `Open this page by the computer's own name, ${ownAddress()}, or by its IP address.`;
    case 429:
      return `${said && said !== 'Too Many Requests' ? said : 'Too many attempts'}.${later}`;
    case 503:
      if (said === 'No active user session') return "Nobody is logged in at the computer's screen.";
      // A route's own reason ({"status":false,"error":...}), or the server's "busy".
      if (data && typeof data.error === 'string') return `${said}.`;
      return `The computer is busy.${later}`;
    default:
      return `${said || `Error ${response.status}`}.`;
  }
}

// One request to the API: { ok, status, data, text } where text explains a failure.
// `headers` instead of the token's (pairing sends the password).
async function call(method, path, body, headers = credentials.headers()) {
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let response;
  try {
    response = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
      // The page itself sends no referrer, but under that policy some browsers would write
      // "Origin: null" on our own requests, which the daemon refuses.
      referrerPolicy: 'same-origin',
    });
  } catch (e) {
    return { ok: false, status: 0, text: 'The computer does not answer.' };
  }
  let data = null;
  try {
    data = await response.json();
  } catch (e) {
    // no JSON body
  }
  const date = Date.parse(response.headers.get('Date'));
  if (Number.isFinite(date)) serverOffset = date - Date.now();
  if (response.ok) return { ok: true, status: response.status, data };
  return { ok: false, status: response.status, data, text: explain(response, data) };
}

// ---- Access: what the controls may do ----

function setAccess(access) {
  state.access = access;
  if (access !== 'open') state.info = null;
  // Until /control answers, every control waits (the fieldset disables them all).
  $('controls').disabled = access !== 'open';
  renderAll();
}

// A refusal of /control, from polling or from an action.
function failed(result, fromPoll) {
  if (result.status === 401) {
    loginCard.ask(result.text);
    toast.settle();
    return;
  }
  if (result.status === 403) {
    stopPolling();
    setAccess('refused');
    toast.show(result.text, { lasting: true });
    return;
  }
  // Nothing known yet: the state is unknown, and the controls wait for an answer.
  if (state.access === 'loading') setAccess('unknown');
  toast.show(result.text, { lasting: fromPoll });
}

// ---- The cards ----

const headerCard = {
  render() {
    const server = state.server;
    const name = (server && server.computerName) || 'Orvane Server';
    $('name').textContent = name;
    document.title = server ? `${name} · Orvane Server` : 'Orvane Server';
    $('address').textContent = location.host;
    if (server) $('version').textContent = `Orvane Server ${server.version}`;
    $('test-mode').hidden = !(server && server.dryRun);
  },
};

// The same host and port over HTTPS (the daemon speaks both on its one port).
function httpsAddress() {
  const address = new URL('/', location.href);
  address.protocol = 'https:';
  address.port = location.port || '80'; // stays as written: 80 is not HTTPS's own port
  return address.href;
}

// Over plain HTTP a password travels in the clear: while one is asked for or in use, and the
// daemon offers TLS, one line says so and where the encrypted page is.
const insecureLine = {
  render() {
    const tls = state.tls;
    const passwordInUse = state.access === 'password' || Boolean(credentials.get());
    const shown = location.protocol === 'http:' && Boolean(tls) && tls.mode !== 'off' && passwordInUse;
    $('insecure').hidden = !shown;
    if (shown) {
      $('insecure-https').href = httpsAddress();
      $('insecure-https').textContent = httpsAddress();
    }
  },
};

const loginCard = {
  setUp() {
    $('login').addEventListener('submit', async (event) => {
      event.preventDefault();
      const value = $('password').value;
      if (!value) return;
      $('password').value = '';
      $('login').hidden = true;
      setAccess('loading');
      const paired = await credentials.pair(value);
      if (!paired.ok) {
        failed(paired, false);
        return;
      }
      // Checked by the next look at /control/info, on the token.
      refresh();
    });
  },
  // The one prompt: the card says what is wanted, the controls wait.
  ask(text) {
    credentials.set('');
    setAccess('password');
    $('login-text').textContent = text;
    $('login').hidden = false;
    $('password').value = '';
    $('password').focus();
  },
  render() {
    if (state.access === 'open') $('login').hidden = true;
  },
};

// What is not known is said so: '…' while the first answer is awaited, 'Unknown' after.
function unknownText() {
  return state.access === 'loading' ? '…' : 'Unknown';
}

const statusCard = {
  renderBattery() {
    const box = $('battery');
    const battery = state.info && state.info.battery;
    box.classList.toggle('unknown', !battery);
    if (!battery) {
      box.textContent = unknownText();
      return;
    }
    if (!battery.available) {
      box.textContent = 'No battery';
      return;
    }
    let text = battery.percent === undefined ? 'Present' : `${battery.percent} %`;
    if (battery.charging) text += ', charging';
    else if (battery.onAcPower) text += ', on power';
    else if (battery.onAcPower === false) text += ', on battery';
    box.textContent = text;
  },
  renderAwake() {
    const box = $('awake');
    const awake = state.info && state.info.keepAwake;
    box.classList.toggle('unknown', !awake);
    if (!awake) {
      box.textContent = unknownText();
    } else if (!awake.active) {
      box.textContent = 'Off';
    } else if (awake.expiresAt) {
      const left = secondsUntil(awake.expiresAt);
      box.textContent = `On, ${countdown(left)} left (until ${clock(new Date(awake.expiresAt))})`;
    } else {
      box.textContent = 'On, without time limit';
    }
  },
  // Who is at the screen, where the daemon says (an older one has no `session`).
  renderPresence() {
    const info = state.info;
    const reported = !info || 'session' in info;
    const session = info ? info.session : undefined;
    $('presence-row').hidden = !reported;
    // Lock state and idle time are about somebody: not shown when nobody is there.
    $('lock-row').hidden = !reported || session === null;
    $('idle-row').hidden = !reported || session === null;
    const show = (id, text, known) => {
      $(id).textContent = text;
      $(id).classList.toggle('unknown', !known);
    };
    if (!info) {
      for (const id of ['presence', 'screen-lock', 'idle']) show(id, unknownText(), false);
      return;
    }
    if (!reported) return;
    if (!session) {
      show('presence', 'Nobody is at the screen', true);
      return;
    }
    show('presence', session.user, true);
    const locked = session.locked;
    show('screen-lock', locked === true ? 'Locked' : locked === false ? 'Unlocked' : 'Unknown',
      typeof locked === 'boolean');
    const idle = session.idleSeconds;
    if (typeof idle !== 'number') show('idle', 'Unknown', false);
    else show('idle', idle > 0 ? elapsed(idle) : 'No, in use', true);
  },
  render() {
    this.renderBattery();
    this.renderAwake();
    this.renderPresence();
  },
  tick() {
    this.renderAwake();
  },
  // When something ends: the keep-awake expiry.
  ends() {
    const awake = state.info && state.info.keepAwake;
    return awake && awake.active && awake.expiresAt ? [awake.expiresAt] : [];
  },
};

const actionNames = { lock: 'Lock', sleep: 'Sleep', reboot: 'Restart', shutdown: 'Shut down' };

// The scheduled power actions, where the daemon reports them (an older one does not).
const pendingCard = {
  shown() {
    return Boolean(state.info && 'pendingPower' in state.info);
  },
  build(list) {
    state.pending = list.map((entry) => {
      const row = document.createElement('li');
      const label = document.createElement('span');
      const cancel = document.createElement('button');
      cancel.textContent = 'Cancel';
      cancel.addEventListener('click', () =>
        act(cancel, '/control/power/cancel', { id: entry.id }, 'Cancelled.'));
      row.append(label, cancel);
      return { ...entry, label, row };
    });
    $('pending-list').replaceChildren(...state.pending.map((item) => item.row));
    this.tick();
  },
  async refresh() {
    if (!this.shown()) {
      this.build([]);
      return;
    }
    if (!state.info.pendingPower) {
      this.build([]);
      return;
    }
    const result = await call('GET', '/control/power/pending');
    if (result.ok && result.data && Array.isArray(result.data.pending)) this.build(result.data.pending);
  },
  render() {
    $('pending').hidden = !this.shown();
    if (!this.shown()) this.build([]);
  },
  tick() {
    for (const item of state.pending) {
      const left = secondsUntil(item.dueAt);
      item.label.textContent =
        `${actionNames[item.action] || item.action} in ${countdown(left)} (${clock(new Date(item.dueAt))})`;
    }
    $('pending-none').hidden = state.pending.length > 0;
  },
  ends() {
    return state.pending.map((item) => item.dueAt);
  },
};

const keepAwakeCard = {
  setUp() {
    $('awake-on').addEventListener('click', () => {
      const seconds = Number($('awake-time').value);
      act($('awake-on'), '/control/keepawake', { duration: seconds }, `Keeping the computer awake for ${span(seconds)}.`);
    });
    $('awake-always').addEventListener('click', () =>
      act($('awake-always'), '/control/keepawake', undefined, 'Keeping the computer awake without limit.'));
    $('awake-off').addEventListener('click', () =>
      act($('awake-off'), '/control/keepawake/cancel', undefined, 'Keep-awake is off.'));
  },
};

const powerActions = {
  lock: { confirm: 'Lock the screen', doing: 'Locking the screen' },
  sleep: { confirm: 'Put the computer to sleep', doing: 'Going to sleep' },
  reboot: { confirm: 'Restart the computer', doing: 'Restarting' },
  shutdown: { confirm: 'Shut the computer down', doing: 'Shutting down' },
};

const powerCard = {
  setUp() {
    for (const button of document.querySelectorAll('[data-power]')) {
      button.addEventListener('click', () => this.press(button));
    }
  },
  // Lock now goes at once; every other action, and a delayed lock, is confirmed first. The
  // delay is for one action: it goes back to "now" once the action is sent.
  async press(button) {
    const action = button.dataset.power;
    const delay = Number($('delay').value);
    const when = delay ? ` in ${span(delay)}` : ' now';
    const texts = powerActions[action];
    if ((action !== 'lock' || delay) && !(await confirmed(`${texts.confirm}${when}?`, actionNames[action]))) return;
    $('delay').value = '0';
    await act(button, `/control/${action}`, delay ? { timeout: delay } : undefined, `${texts.doing}${when}.`);
  },
};

// A message to the person at the screen. The daemon's limits are shown as the text is written
// (counted as it counts them, in code points) and the daemon judges what is sent; the text
// stays in its field until it has been shown.
const messageCard = {
  limits: { 'say-title': 100, 'say-text': 1000 },
  length(id) {
    return [...$(id).value].length;
  },
  update() {
    for (const [id, limit] of Object.entries(this.limits)) {
      const count = $(`${id}-count`);
      const length = this.length(id);
      count.textContent = `${length}/${limit}`;
      count.classList.toggle('over', length > limit);
    }
    $('say-send').disabled = !$('say-text').value.trim();
  },
  setUp() {
    for (const id of Object.keys(this.limits)) $(id).addEventListener('input', () => this.update());
    $('say').addEventListener('submit', async (event) => {
      event.preventDefault();
      const text = $('say-text').value;
      if (!text.trim()) return;
      const title = $('say-title').value;
      // Without a title the daemon names the sender.
      const body = title.trim() ? { title, message: text } : { message: text };
      const sent = await act($('say-send'), '/control/notify', body, 'Message shown on the screen.', {
        429: 'Too many messages are waiting to be shown. Try again in a moment.',
      });
      if (sent && $('say-text').value === text) $('say-text').value = '';
      this.update();
    });
    this.update();
  },
};

const mediaCard = {
  setUp() {
    for (const button of document.querySelectorAll('[data-media]')) {
      button.addEventListener('click', () =>
        act(button, `/control/media/${button.dataset.media}`, undefined, `${button.getAttribute('aria-label')}: sent.`));
    }
  },
};

const cards = [headerCard, insecureLine, loginCard, statusCard, pendingCard, keepAwakeCard, powerCard, messageCard, mediaCard];

function renderAll() {
  for (const card of cards) if (card.render) card.render();
}

// ---- Polling and actions ----

function stopPolling() {
  clearTimeout(pollTimer);
}

function schedule() {
  stopPolling();
  if (state.access !== 'password' && state.access !== 'refused' && document.visibilityState === 'visible') {
    pollTimer = setTimeout(refresh, pollInterval);
  }
}

async function refresh() {
  stopPolling();
  const result = await call('GET', '/control/info');
  if (result.ok && result.data) {
    state.info = result.data;
    setAccess('open');
    toast.settle();
    await pendingCard.refresh();
  } else {
    failed(result, true);
  }
  schedule();
}

function tick() {
  const ends = [];
  for (const card of cards) {
    if (card.tick) card.tick();
    if (card.ends) ends.push(...card.ends());
  }
  // Something just ended: ask at once rather than at the next poll.
  if (state.access === 'open' && ends.some((iso) => { const left = secondsUntil(iso); return left <= 0 && left > -1; })) refresh();
}

function startTicking() {
  clearInterval(ticker);
  ticker = setInterval(tick, 1000);
}

// Sends an action and says how it went: whether it was carried out. `texts` puts a refusal of
// this action in its own words, by status.
async function act(button, path, body, doneText, texts = {}) {
  button.disabled = true;
  const result = await call('POST', path, body);
  button.disabled = false;
  if (result.ok) {
    toast.show(doneText, { ok: true });
    refresh();
  } else {
    failed(texts[result.status] ? { ...result, text: texts[result.status] } : result, false);
  }
  return result.ok;
}

function confirmed(text, yes) {
  const dialog = $('confirm');
  if (typeof dialog.showModal !== 'function') return Promise.resolve(window.confirm(text));
  $('confirm-text').textContent = text;
  $('confirm-yes').textContent = yes;
  return new Promise((resolve) => {
    const finish = (answer) => {
      dialog.onclose = null;
      if (dialog.open) dialog.close();
      resolve(answer);
    };
    $('confirm-yes').onclick = () => finish(true);
    $('confirm-no').onclick = () => finish(false);
    dialog.onclose = () => finish(false); // Escape
    dialog.showModal();
  });
}

// The public description first: the name and the test-mode strip are in place before any
// control can be used, so they never move a card under a finger.
async function loadServer() {
  const [server, tls] = await Promise.all([
    call('GET', '/info/server'),
    // Only plain HTTP needs to know whether HTTPS is there (a daemon without TLS has no route).
    location.protocol === 'http:' ? call('GET', '/info/tls') : Promise.resolve({ ok: false }),
  ]);
  if (server.ok && server.data) state.server = server.data;
  if (tls.ok && tls.data && typeof tls.data.mode === 'string') state.tls = tls.data;
  headerCard.render();
  insecureLine.render();
}

async function start() {
  for (const card of cards) if (card.setUp) card.setUp();
  renderAll();
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') {
      startTicking();
      if (state.access !== 'password' && state.access !== 'refused') refresh();
    } else {
      stopPolling();
      clearInterval(ticker);
    }
  });
  await loadServer();
  if (document.visibilityState === 'visible') startTicking();
  refresh();
}

start();
