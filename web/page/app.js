// The station's page: a card per pump that follows the station's events over a WebSocket,
// and the station's commands sent over its API. Nothing is fetched from anywhere else.

const keyName = 'dosix-key';
// The station says it is there every so often (alive's every_ms, 10 s unless it says
// otherwise); two and a half times that without a word and it is taken for gone.
let silenceMs = 25000;
const cards = new Map(); // pump number -> card
let socket = null;
let live = false;
let retryMs = 500;
let retryTimer = 0;
let silenceTimer = 0;

const $ = (selector, root = document) => root.querySelector(selector);

// --- the API -----------------------------------------------------------------------------

function key() {
  return sessionStorage.getItem(keyName) || '';
}

class KeyNeeded extends Error {}

async function api(path, options = {}) {
  const headers = new Headers(options.headers || {});
  if (key()) headers.set('Authorization', 'Bearer ' + key());
  const response = await fetch('/api/' + path, { ...options, headers, cache: 'no-store' });
  if (response.status === 401) {
    askForKey(key() ? 'The key is wrong.' : '');
    throw new KeyNeeded('a key is needed');
  }
  return response;
}

async function apiJson(path, options) {
  const response = await api(path, options);
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  return { status: response.status, body };
}

// Sends a command to a pump; the answer comes when the pump has answered.
async function command(pump, cmd, extra = {}) {
  const card = cards.get(pump);
  say(card, `${label(cmd)}…`);
  try {
    const { status, body } = await apiJson(`pumps/${pump}/commands`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd, ...extra }),
    });
    // A dose tells what it gave, ended or not.
    const given = body && 'given' in body ? `${ul(body.given)} of ${ul(body.target)} ul given` : '';
    if (body && body.ok) say(card, `${label(cmd)}: ${given || 'done'}`);
    else {
      say(card, `${label(cmd)}: ${body && body.error ? body.error : 'refused (' + status + ')'}`, true);
      // A speed the station refused is not kept for the next click.
      if ('speed' in extra) resetSpeed(card);
    }
    return body && body.ok;
  } catch (error) {
    if (!(error instanceof KeyNeeded)) say(card, `${label(cmd)}: the station did not answer`, true);
    return false;
  }
}

async function stopAll() {
  const said = $('#said');
  said.textContent = 'Stopping every pump…';
  try {
    const { body } = await apiJson('stop', { method: 'POST' });
    said.textContent = body && body.ok ? 'Every pump stopped.' : `Stop all: ${body ? body.error : 'refused'}`;
  } catch (error) {
    if (!(error instanceof KeyNeeded)) said.textContent = 'Stop all: the station did not answer';
  }
}

const labels = {
  fast_pump: 'Fast pump', pump: 'Pump', drain: 'Drain', fast_drain: 'Fast drain', stop: 'Stop',
  pause: 'Pause', resume: 'Resume', speed: 'Set speed', zero: 'Zero the volume', run: 'Run',
  stop_script: 'Stop script', dose: 'Dose', refilled: 'Refilled', tubing_changed: 'Tubing changed',
  acknowledge: 'Acknowledge',
};
function label(cmd) {
  return labels[cmd] || cmd;
}

function say(card, text, error = false) {
  if (!card) return;
  const message = $('.message', card.root);
  message.textContent = text;
  message.classList.toggle('error', error);
}

// A volume for people, to a tenth of a microlitre: "12.5", "1,250".
function ul(value) {
  return Number(value).toLocaleString(undefined, { maximumFractionDigits: 1 });
}

// --- the alarms ---------------------------------------------------------------------------

// Each alarm of each pump once: raised, then cleared in the same place. What it asks of the
// operator is a button beside it; what is over may be dismissed.
const alarms = new Map(); // "pump:kind" -> its item
const alarmActions = {
  limit: 'acknowledge', 'reservoir low': 'refilled', 'reservoir empty': 'refilled',
  'tubing worn': 'tubing_changed', 'tubing spent': 'tubing_changed',
};

function showAlarm(pump, notice) {
  const key = `${pump}:${notice.kind}`;
  const over = notice.cleared || notice.alarm === false;
  const words = `Pump ${pump} · ${notice.kind}${notice.cleared ? ' cleared' : ''}: ${notice.text}`;
  let item = alarms.get(key);
  if (item && item.dataset.words === words) return;
  if (!item) {
    item = document.createElement('li');
    alarms.set(key, item);
    $('#alarm-list').append(item);
  }
  item.dataset.words = words;
  item.className = over ? 'alarm over' : 'alarm';
  const buttons = [];
  const action = !over && alarmActions[notice.kind];
  if (action) buttons.push(alarmButton(label(action), pump, () => command(pump, action)));
  if (over) buttons.push(alarmButton('Dismiss', pump, () => dismissAlarm(key)));
  item.replaceChildren(paragraph(words), ...buttons);
  $('#alarms').hidden = false;
}

function alarmButton(text, pump, act) {
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = text;
  button.setAttribute('aria-label', `${text}, pump ${pump}`);
  button.addEventListener('click', act);
  return button;
}

function dismissAlarm(key) {
  const item = alarms.get(key);
  if (item) item.remove();
  alarms.delete(key);
  $('#alarms').hidden = alarms.size === 0;
}

// The first state a connection brings: the pump's alarms as they are now (raised or cleared
// while this page was away). Later ones come as events.
function syncAlarms(pump, active) {
  const now = new Map(active.map((alarm) => [alarm.kind, alarm]));
  for (const [key, item] of alarms) {
    const [of, kind] = [Number(key.slice(0, key.indexOf(':'))), key.slice(key.indexOf(':') + 1)];
    if (of === pump && !now.has(kind) && !item.classList.contains('over'))
      showAlarm(pump, { kind, text: 'over', cleared: true });
  }
  for (const alarm of active) showAlarm(pump, { ...alarm, cleared: false, alarm: true });
}

// --- the key -----------------------------------------------------------------------------

function askForKey(problem) {
  sessionStorage.removeItem(keyName);
  const form = $('#key-form');
  form.hidden = false;
  $('#key-error').textContent = problem;
  $('#key').focus();
}

$('#key-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const input = $('#key');
  sessionStorage.setItem(keyName, input.value.trim());
  input.value = '';
  $('#key-form').hidden = true;
  start();
});

// --- the cards ---------------------------------------------------------------------------

function cardOf(pump) {
  let card = cards.get(pump);
  if (card) return card;
  const root = $('#pump-card').content.firstElementChild.cloneNode(true);
  const id = `pump${pump}`;
  root.id = id;
  $('.name', root).id = `${id}-name`;
  $('.name', root).textContent = `Pump ${pump}`;
  root.setAttribute('aria-labelledby', `${id}-name`);
  for (const button of root.querySelectorAll('button[data-cmd]')) {
    button.id = `${id}-${button.dataset.cmd.replace('_', '-')}`;
    button.addEventListener('click', () => clicked(pump, button.dataset.cmd));
  }
  $('.stop.big', root).setAttribute('aria-label', `Stop pump ${pump}`);
  $('.speed-input', root).id = `${id}-speed-input`;
  $('.run-named', root).addEventListener('click', () => runNamed(pump));
  $('.run-file', root).addEventListener('click', () => runFile(pump));
  $('.script-file', root).addEventListener('change', () => checkFile(pump));
  $('.dose-input', root).id = `${id}-dose-input`;
  card = { pump, root, state: null, run: null, fileLines: null, loading: false, runSeen: false,
    alarmsSynced: false };
  cards.set(pump, card);
  const main = $('#pumps');
  const later = [...main.children].find((other) => Number(other.id.slice(4)) > pump);
  main.insertBefore(root, later || null);
  enableButtons(card);
  return card;
}

// The speed box back at the pump's own speed.
function resetSpeed(card) {
  if (card && card.state) $('.speed-input', card.root).value = card.state.speed;
}

function clicked(pump, cmd) {
  const card = cards.get(pump);
  const extra = {};
  if (cmd === 'pump' || cmd === 'drain' || cmd === 'speed' || cmd === 'dose') {
    const input = $('.speed-input', card.root);
    const speed = Number(input.value);
    const inRange = Number.isInteger(speed) && speed >= Number(input.min) && speed <= Number(input.max);
    if (input.value !== '' && inRange) extra.speed = speed;
    else if (input.value !== '' || cmd === 'speed') {
      // Never sent, and not kept: the next click sends the pump's own speed.
      resetSpeed(card);
      return say(card, `${label(cmd)}: give a whole number of ul/min from ${input.min} to ${input.max}`, true);
    }
  }
  if (cmd === 'dose') {
    const input = $('.dose-input', card.root);
    const volume = Number(input.value);
    // Never sent: the station would refuse it.
    if (input.value === '' || !Number.isFinite(volume) || volume <= 0 || volume > Number(input.max))
      return say(card, `${label(cmd)}: give a volume in ul, more than 0 and at most ${ul(input.max)}`, true);
    extra.volume = volume;
    extra.direction = $('.dose-direction', card.root).value;
  }
  command(pump, cmd, extra);
}

function timeText(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const two = (n) => String(n).padStart(2, '0');
  return h ? `${h}:${two(m)}:${two(s % 60)}` : `${two(m)}:${two(s % 60)}`;
}

function show(pump, state) {
  const card = cardOf(pump);
  const before = card.state;
  card.state = state;
  const root = card.root;
  const connection = state.connection === 'answering' ? 'answering' : state.connection;
  $('.port', root).textContent = `${state.port || 'no port'} · ${connection}`;
  root.dataset.connection = state.connection;
  $('.status', root).textContent = state.status || '—';
  $('.motion', root).textContent = state.motion;
  root.dataset.motion = state.motion;
  $('.speed', root).textContent = `${state.speed} ul/min`;
  // A dose counts up to its volume: "12.5 of 250 ul".
  $('.volume', root).textContent = state.dose
    ? `${ul(state.dose.given)} of ${ul(state.dose.target)} ul`
    : `${state.volume.toLocaleString()} ul`;
  showUpkeep(card, state);
  if (!card.alarmsSynced && Array.isArray(state.alarms)) {
    card.alarmsSynced = true;
    syncAlarms(pump, state.alarms);
  }
  const input = $('.speed-input', root);
  input.max = state.max_speed;
  if (document.activeElement !== input && (!before || input.value === '' || Number(input.value) === before.speed))
    input.value = state.speed;
  const run = state.run;
  $('.run', root).textContent = run
    ? `${run.script}: step ${run.step} of ${run.steps} · ${timeText(run.left)} left`
    : 'none running';
  if (run && (!card.run || card.run.ended || card.run.script !== run.script ||
              (before && before.run && run.step < before.run.step)))
    loadRun(card);
  if (run) addCounted(card);
  else if (card.run && !card.run.ended) {
    card.run.ended = true;
    loadRecords(); // the run's record is whole now
  }
  drawChart(card);
}

// Totals in ml as the operator sets them; what is not set says so.
function ml(value) {
  return `${(Number(value) / 1000).toLocaleString(undefined, { maximumFractionDigits: 1 })} ml`;
}

function showUpkeep(card, state) {
  const root = card.root;
  $('.total', root).textContent = ml(state.total ?? 0);
  const tubing = state.tubing || {};
  $('.tubing', root).textContent = `${ml(tubing.volume ?? 0)}` + (tubing.life ? ` of ${ml(tubing.life)}` : '');
  const reservoir = state.reservoir;
  $('.reservoir', root).textContent = reservoir ? `${ml(reservoir.left)} of ${ml(reservoir.volume)} left` : 'none set';
  const limits = state.limits || {};
  const set = [];
  if (limits.time) set.push(`${limits.time} s a drain`);
  if (limits.run) set.push(`${ml(limits.run)} a run`);
  if (limits.hour) set.push(`${ml(limits.hour)} an hour`);
  $('.limits', root).textContent = set.length ? set.join(' · ') : 'none set';
  $('[data-cmd="refilled"]', root).hidden = !reservoir;
}

// --- the run's chart: planned and counted volume, drawn as SVG ---------------------------

async function loadRun(card) {
  if (card.loading) return;
  card.loading = true;
  // A run this page saw start is counted from its start; one it did not, from now on.
  const seenStart = card.runSeen;
  card.runSeen = false;
  try {
    const { body } = await apiJson(`pumps/${card.pump}/run`);
    if (!body || !body.script) return;
    card.run = {
      script: body.script,
      planned: body.planned, // [[ms, ul], ...]
      startVolume: body.start_volume ?? (card.state ? card.state.volume : 0),
      // The run's clock, on this page's clock.
      startedAt: performance.now() - (body.elapsed_ms ?? 0),
      counted: seenStart ? [[0, 0]] : [],
      ended: false,
    };
    addCounted(card);
    drawChart(card);
  } catch {
    // The next state tries again.
  } finally {
    card.loading = false;
  }
}

function addCounted(card) {
  const run = card.run;
  if (!run || run.ended || !card.state) return;
  const ms = performance.now() - run.startedAt;
  const ul = card.state.volume - run.startVolume;
  const last = run.counted[run.counted.length - 1];
  if (!last || last[1] !== ul || ms - last[0] > 1000) run.counted.push([ms, ul]);
}

const svgNs = 'http://www.w3.org/2000/svg';
function svg(name, attributes) {
  const element = document.createElementNS(svgNs, name);
  for (const [k, v] of Object.entries(attributes)) element.setAttribute(k, v);
  return element;
}

// At most one point per pixel column or so: a long plan stays light to draw.
function thinned(points, most) {
  if (points.length <= most) return points;
  const step = points.length / most;
  const kept = [];
  for (let i = 0; i < most; i++) kept.push(points[Math.floor(i * step)]);
  kept.push(points[points.length - 1]);
  return kept;
}

function drawChart(card) {
  const figure = $('.chart', card.root);
  const run = card.run;
  if (!run || !run.planned || run.planned.length < 2) {
    figure.hidden = true;
    return;
  }
  figure.hidden = false;
  const plot = $('.plot', card.root);
  const width = 360, height = 170, left = 48, right = 8, top = 8, bottom = 18;
  const planned = run.planned;
  const totalMs = Math.max(planned[planned.length - 1][0], 1);
  const values = planned.map((p) => p[1]).concat(run.counted.map((p) => p[1]), [0]);
  let low = Math.min(...values);
  let high = Math.max(...values);
  if (high - low < 1) { high += 1; low -= 1; }
  const x = (ms) => left + (Math.min(ms, totalMs) / totalMs) * (width - left - right);
  const y = (ul) => top + ((high - ul) / (high - low)) * (height - top - bottom);
  const line = (points) => thinned(points, 720).map((p) => `${x(p[0]).toFixed(1)},${y(p[1]).toFixed(1)}`).join(' ');
  plot.replaceChildren(
    svg('line', { x1: left, y1: y(0), x2: width - right, y2: y(0), class: 'axis' }),
    svg('line', { x1: left, y1: top, x2: left, y2: height - bottom, class: 'axis' }),
    text(left - 4, y(high) + 4, `${Math.round(high)} ul`, 'end'),
    text(left - 4, y(low) + 4, `${Math.round(low)} ul`, 'end'),
    text(width - right, height - 4, timeText(totalMs / 1000), 'end'),
    text(left, height - 4, '00:00', 'start'),
    svg('polyline', { points: line(planned), class: 'planned' }),
    svg('polyline', { points: line(run.counted), class: 'counted' }),
  );
  const now = run.counted.length ? run.counted[run.counted.length - 1] : null;
  if (now && !run.ended)
    plot.append(svg('line', { x1: x(now[0]), y1: top, x2: x(now[0]), y2: height - bottom, class: 'now' }));
  const plannedEnd = Math.round(planned[planned.length - 1][1]);
  const words = `Run of ${run.script}: planned ${plannedEnd.toLocaleString()} ul over ${timeText(totalMs / 1000)}` +
    (now ? `; counted ${Math.round(now[1]).toLocaleString()} ul at ${timeText(now[0] / 1000)}` : '');
  plot.setAttribute('aria-label', words);
  $('.chart-caption', card.root).textContent = words + (run.ended ? ' (ended)' : '');
}

function text(xAt, yAt, content, anchor) {
  const element = svg('text', { x: xAt, y: yAt, 'text-anchor': anchor });
  element.textContent = content;
  return element;
}

// --- scripts ------------------------------------------------------------------------------

let scriptNames = [];
async function loadScripts() {
  try {
    const { body } = await apiJson('scripts');
    scriptNames = Array.isArray(body) ? body : [];
  } catch {
    scriptNames = [];
  }
  for (const card of cards.values()) fillScripts(card);
}

function fillScripts(card) {
  const select = $('.script-select', card.root);
  const chosen = select.value;
  select.replaceChildren(...scriptNames.map((name) => new Option(name, name)));
  if (!scriptNames.length) select.append(new Option('(no scripts in the folder)', ''));
  if (scriptNames.includes(chosen)) select.value = chosen;
  $('.run-named', card.root).disabled = !live || !scriptNames.length;
}

async function runNamed(pump) {
  const script = $('.script-select', cards.get(pump).root).value;
  if (script) await command(pump, 'run', { script });
}

async function checkFile(pump) {
  const card = cards.get(pump);
  const input = $('.script-file', card.root);
  const check = $('.check', card.root);
  const run = $('.run-file', card.root);
  card.fileLines = null;
  run.disabled = true;
  check.replaceChildren();
  const file = input.files[0];
  if (!file) return;
  try {
    const { status, body } = await apiJson(`scripts/check?pump=${pump}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream' },
      body: await file.arrayBuffer(),
    });
    if (status !== 200 || !body) {
      check.append(paragraph(body && body.error ? body.error : `The check failed (${status})`, 'error'));
      return;
    }
    check.append(paragraph(`${file.name}: ${body.summary}`));
    if (body.problems.length) {
      const list = document.createElement('ul');
      for (const problem of body.problems) {
        const item = document.createElement('li');
        item.textContent = `line ${problem.line}: ${problem.halts ? '' : 'warning: '}${problem.reason}`;
        item.classList.toggle('error', problem.halts);
        list.append(item);
      }
      check.append(list);
    }
    if (body.runs && body.lines.length) {
      card.fileLines = body.lines;
      run.disabled = !live;
    }
  } catch (error) {
    if (!(error instanceof KeyNeeded)) check.append(paragraph('The station did not answer', 'error'));
  }
}

async function runFile(pump) {
  const card = cards.get(pump);
  if (card.fileLines) await command(pump, 'run', { lines: card.fileLines });
}

function paragraph(content, className) {
  const p = document.createElement('p');
  p.textContent = content;
  if (className) p.className = className;
  return p;
}

// --- records ------------------------------------------------------------------------------

async function loadRecords() {
  const list = $('#records');
  try {
    const { body } = await apiJson('records');
    const records = Array.isArray(body) ? body : [];
    list.replaceChildren(...records.map((record) => {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = `Download ${record.name}`;
      button.addEventListener('click', () => download(record.name));
      const size = document.createElement('span');
      size.textContent = ` ${Math.ceil(record.size / 1024).toLocaleString()} KiB, ${new Date(record.modified).toLocaleString()}`;
      item.append(button, size);
      return item;
    }));
    if (!records.length) list.append(paragraph('No run has been recorded yet.'));
  } catch {
    // Shown again at the next refresh.
  }
}

// The key goes in a header, never in a link: the file is fetched, then saved.
async function download(name) {
  try {
    const response = await api(`records/${encodeURIComponent(name)}`);
    if (!response.ok) return;
    const url = URL.createObjectURL(await response.blob());
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  } catch {
    // Nothing saved.
  }
}

// --- the events ---------------------------------------------------------------------------

// Live: the cards show the station as it is now. Not live: greyed, and every button but the
// Stop buttons off (a Stop is always worth trying).
function setLive(on, text, lost = !on) {
  live = on;
  document.body.classList.toggle('stale', !on);
  $('#offline').hidden = !lost;
  $('#link').textContent = text;
  for (const card of cards.values()) enableButtons(card);
}

function enableButtons(card) {
  for (const button of card.root.querySelectorAll('button:not(.stop)')) button.disabled = !live;
  $('.run-file', card.root).disabled = !live || !card.fileLines;
  fillScripts(card);
}

function connect() {
  clearTimeout(retryTimer);
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(`${scheme}//${location.host}/api/events`);
  socket = ws;
  let heard = false;
  // The states this connection brings first say which alarms are active now.
  for (const card of cards.values()) card.alarmsSynced = false;
  ws.onopen = () => {
    // A browser cannot give a WebSocket a header: the key is the first message.
    ws.send(JSON.stringify({ key: key() }));
  };
  ws.onmessage = (event) => {
    if (ws !== socket) return;
    clearTimeout(silenceTimer);
    silenceTimer = setTimeout(() => silent(ws), silenceMs);
    if (!heard) {
      heard = true;
      retryMs = 500;
      setLive(true, 'Connected to the station');
    }
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    if (message.event === 'alive' && Number.isFinite(message.every_ms) && message.every_ms > 0)
      silenceMs = 2.5 * message.every_ms;
    else if (message.event === 'state') show(message.pump, message.state);
    else if (message.event === 'alarm') showAlarm(message.pump, message);
    else if (message.event === 'run') {
      const card = cardOf(message.pump);
      card.runSeen = true;
      if (card.run) card.run.ended = true;
      loadRun(card);
      loadRecords();
    }
  };
  ws.onclose = (event) => {
    if (ws !== socket) return;
    clearTimeout(silenceTimer);
    setLive(false, 'No connection to the station: trying again');
    if (event.code === 1008) {
      askForKey(key() ? 'The key is wrong.' : '');
      return;
    }
    retryTimer = setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, 5000);
  };
}

// A station that says nothing for too long may hang with its socket open: the cards grey at
// once (a browser may take over a minute to give the socket up), and a new socket is tried.
function silent(ws) {
  if (ws !== socket) return;
  ws.onclose = null;
  ws.onmessage = null;
  ws.close();
  setLive(false, 'No connection to the station: trying again');
  retryTimer = setTimeout(connect, retryMs);
  retryMs = Math.min(retryMs * 2, 5000);
}

async function start() {
  try {
    const { body } = await apiJson('pumps');
    if (Array.isArray(body)) for (const state of body) show(state.pump, state);
  } catch (error) {
    if (error instanceof KeyNeeded) return;
  }
  if (socket) {
    socket.onclose = null;
    socket.close();
  }
  connect();
  loadScripts();
  loadRecords();
}

$('#stop-all').addEventListener('click', stopAll);
$('#records-refresh').addEventListener('click', loadRecords);
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && !event.repeat) {
    event.preventDefault();
    $('#stop-all').click();
  }
});
setLive(false, 'Connecting to the station…', false);
// The page says whether the station asks for a key: nothing is asked of it before the key.
if (document.documentElement.dataset.key === 'needed' && !key()) askForKey('');
else start();
