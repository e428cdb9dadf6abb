// The control page: the state of /control/info, the actions of the control API, and the
// password only when the API asks for it (kept for this tab only). Nothing is loaded from
// anywhere else, and there is no inline script: the page's Content-Security-Policy forbids it.
'use strict';

const $ = (id) => document.getElementById(id);

const passwordKey = 'orv.password';
const pollInterval = 5000;
const power = {
  lock: { confirm: '', doing: 'Locking the screen' },
  sleep: { confirm: 'Put the computer to sleep', doing: 'Going to sleep' },
  reboot: { confirm: 'Restart the computer', doing: 'Restarting' },
  shutdown: { confirm: 'Shut the computer down', doing: 'Shutting down' },
};
const actionNames = { lock: 'Lock', sleep: 'Sleep', reboot: 'Restart', shutdown: 'Shut down' };

let info = null;
let serverOffset = 0; // the computer's clock minus this one's, in ms
let pending = [];
let pollTimer = 0;
let ticker = 0;
let waiting = false; // polling waits for the person: a password, or another address
let pollMessage = false; // the message shown came from polling, not from an action
let memoryPassword = ''; // where sessionStorage is not available

function storedPassword() {
  try {
    return sessionStorage.getItem(passwordKey) || '';
  } catch (e) {
    return memoryPassword;
  }
}

function storePassword(value) {
  memoryPassword = value;
  try {
    if (value) sessionStorage.setItem(passwordKey, value);
    else sessionStorage.removeItem(passwordKey);
  } catch (e) {
    // memoryPassword holds it
  }
}

// Header values travel as bytes: the password goes as its UTF-8 bytes.
function headerText(text) {
  return String.fromCharCode(...new TextEncoder().encode(text));
}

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

function say(text, ok) {
  const box = $('message');
  box.textContent = text || '';
  box.hidden = !text;
  box.classList.toggle('ok', Boolean(ok));
  pollMessage = false;
}

function computerName() {
  let host = location.hostname.replace(/\.$/, '');
  if (host.toLowerCase().endsWith('.local')) host = host.slice(0, -6);
  return host || 'Orvane Server';
}

function explain(response, data) {
  const said = data && (typeof data.error === 'string' ? data.error : data.reason);
  const wait = Number.parseInt(response.headers.get('Retry-After'), 10);
  const later = Number.isFinite(wait) ? ` Try again in ${span(wait)}.` : '';
  switch (response.status) {
    case 401:
      return storedPassword() ? 'Wrong password.' : 'This computer asks for a password.';
    case 403:
      return `The computer takes no commands from a page opened as ${location.host}. ` +
        `Open it by the computer's name (${location.protocol}//NAME.local:${location.port || 80}/) or IP address, ` +
        `or add ${location.origin} to ORV_ALLOWED_ORIGINS on the computer.`;
    case 429:
      return `${said && said !== 'Too Many Requests' ? said : 'Too many attempts'}.${later}`;
    case 503:
      if (said === 'No active user session') return "Nobody is logged in at the computer's screen.";
      return `The computer is busy.${later}`;
    default:
      return `${said || `Error ${response.status}`}.`;
  }
}

// One request to the API: { ok, status, data, text } where text explains a failure.
async function call(method, path, body) {
  const headers = {};
  const password = storedPassword();
  if (password) headers.Authorization = `Bearer ${headerText(password)}`;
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

function showLogin() {
  $('login').hidden = false;
  $('password').value = '';
  $('password').focus();
}

function failed(result, fromPoll) {
  if (result.status === 401) {
    storePassword('');
    showLogin();
  }
  if (result.status === 401 || result.status === 403) {
    waiting = true;
    clearTimeout(pollTimer);
  }
  say(result.text);
  pollMessage = Boolean(fromPoll);
}

function renderAwake() {
  const state = info && info.keepAwake;
  let text = 'Off';
  if (state && state.active) {
    if (state.expiresAt) {
      const left = secondsUntil(state.expiresAt);
      text = `On, ${countdown(left)} left (until ${clock(new Date(state.expiresAt))})`;
    } else {
      text = 'On, without time limit';
    }
  }
  $('awake').textContent = text;
}

function renderBattery() {
  const battery = (info && info.battery) || {};
  if (!battery.available) {
    $('battery').textContent = 'No battery';
    return;
  }
  let text = battery.percent === undefined ? 'Present' : `${battery.percent} %`;
  if (battery.charging) text += ', charging';
  else if (battery.onAcPower) text += ', on power';
  else if (battery.onAcPower === false) text += ', on battery';
  $('battery').textContent = text;
}

function renderPending() {
  for (const item of pending) {
    const left = secondsUntil(item.dueAt);
    item.label.textContent =
      `${actionNames[item.action] || item.action} in ${countdown(left)} (${clock(new Date(item.dueAt))})`;
  }
  $('pending-none').hidden = pending.length > 0;
}

function buildPending(list) {
  pending = list.map((entry) => {
    const row = document.createElement('li');
    const label = document.createElement('span');
    const cancel = document.createElement('button');
    cancel.textContent = 'Cancel';
    cancel.addEventListener('click', () =>
      act(cancel, '/control/power/cancel', { id: entry.id }, 'Cancelled.'));
    row.append(label, cancel);
    return { ...entry, label, row };
  });
  $('pending-list').replaceChildren(...pending.map((item) => item.row));
  renderPending();
}

// The scheduled power actions, where the daemon reports them.
async function refreshPending() {
  const section = $('pending');
  if (!info || !('pendingPower' in info)) {
    section.hidden = true;
    return;
  }
  if (!info.pendingPower) {
    section.hidden = false;
    buildPending([]);
    return;
  }
  const result = await call('GET', '/control/power/pending');
  if (result.ok && result.data && Array.isArray(result.data.pending)) {
    section.hidden = false;
    buildPending(result.data.pending);
  } else if (result.status === 404) {
    section.hidden = true;
  }
}

function schedule() {
  clearTimeout(pollTimer);
  if (!waiting && document.visibilityState === 'visible') pollTimer = setTimeout(refresh, pollInterval);
}

async function refresh() {
  clearTimeout(pollTimer);
  const result = await call('GET', '/control/info');
  if (result.ok && result.data) {
    info = result.data;
    waiting = false;
    $('login').hidden = true;
    if (pollMessage) say('');
    renderBattery();
    renderAwake();
    await refreshPending();
  } else {
    failed(result, true);
  }
  schedule();
}

function tick() {
  renderAwake();
  renderPending();
  const ends = [];
  if (info && info.keepAwake && info.keepAwake.active && info.keepAwake.expiresAt) ends.push(info.keepAwake.expiresAt);
  for (const item of pending) ends.push(item.dueAt);
  // Something just ended: ask at once rather than at the next poll.
  if (!waiting && ends.some((iso) => { const left = secondsUntil(iso); return left <= 0 && left > -1; })) refresh();
}

function startTicking() {
  clearInterval(ticker);
  ticker = setInterval(tick, 1000);
}

async function act(button, path, body, doneText) {
  button.disabled = true;
  const result = await call('POST', path, body);
  button.disabled = false;
  if (result.ok) {
    say(doneText, true);
    waiting = false;
    refresh();
  } else {
    failed(result, false);
  }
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

function setUp() {
  const name = computerName();
  $('name').textContent = name;
  document.title = `${name} · Orvane Server`;

  $('login').addEventListener('submit', (event) => {
    event.preventDefault();
    const value = $('password').value;
    if (!value) return;
    storePassword(value);
    $('login').hidden = true;
    say('');
    waiting = false;
    refresh();
  });

  for (const button of document.querySelectorAll('[data-power]')) {
    button.addEventListener('click', async () => {
      const action = button.dataset.power;
      const delay = Number($('delay').value);
      const when = delay ? ` in ${span(delay)}` : ' now';
      const texts = power[action];
      if (texts.confirm && !(await confirmed(`${texts.confirm}${when}?`, actionNames[action]))) return;
      act(button, `/control/${action}`, delay ? { timeout: delay } : undefined, `${texts.doing}${when}.`);
    });
  }

  $('awake-on').addEventListener('click', () => {
    const seconds = Number($('awake-time').value);
    act($('awake-on'), '/control/keepawake', { duration: seconds }, `Keeping the computer awake for ${span(seconds)}.`);
  });
  $('awake-always').addEventListener('click', () =>
    act($('awake-always'), '/control/keepawake', undefined, 'Keeping the computer awake without limit.'));
  $('awake-off').addEventListener('click', () =>
    act($('awake-off'), '/control/keepawake/cancel', undefined, 'Keep-awake is off.'));

  for (const button of document.querySelectorAll('[data-media]')) {
    button.addEventListener('click', () =>
      act(button, `/control/media/${button.dataset.media}`, undefined, `${button.getAttribute('aria-label')}: sent.`));
  }

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') {
      startTicking();
      if (!waiting) refresh();
    } else {
      clearTimeout(pollTimer);
      clearInterval(ticker);
    }
  });

  call('GET', '/info/version').then((result) => {
    if (result.ok && result.data) $('version').textContent = `Orvane Server ${result.data.version}`;
  });
  if (document.visibilityState === 'visible') startTicking();
  refresh();
}

setUp();
